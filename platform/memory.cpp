/*
 * Rounds a buffer inward to whole 2 MiB blocks and advises the kernel on those alone.
 */
#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace quorle::platform {

void prefer_huge_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  // 2 MiB starting at 1 MiB gives begin == end; smaller buffers can give end < begin, where the
  // length would wrap.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace quorle::platform
