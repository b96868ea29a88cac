#pragma once
// Memory hints for large buffers.

#include <cstddef>

namespace quorle::platform {

// Asks for huge pages behind a large buffer not yet written: filling an hour of
// samples page by page costs more in page faults than reading the audio does.
// Only a hint; any failure is ignored.
void prefer_huge_pages(void* data, std::size_t bytes);

}  // namespace quorle::platform
