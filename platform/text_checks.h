#pragma once
// Small text checks the platform layer needs on outside values (environment
// variables, settings): UTF-8 validity and trimming of Unicode white space.

#include <string>
#include <string_view>

namespace quorle::platform {

bool is_valid_utf8(std::string_view s);
// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// `s` without leading and trailing Unicode White_Space; `s` must be valid UTF-8.
std::string_view trim_white_space(std::string_view s);

}  // namespace quorle::platform
