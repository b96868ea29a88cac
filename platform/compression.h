#pragma once
// Brotli streams (RFC 7932), as the page's files are stored inside the program.

#include <optional>
#include <string>
#include <string_view>

namespace quorle::platform {

// The bytes of one complete Brotli stream; none when the stream is broken,
// truncated or followed by more data.
std::optional<std::string> decode_brotli(std::string_view stream);

}  // namespace quorle::platform
