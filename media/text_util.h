#pragma once
// Small text rules shared by the readers of ffmpeg's and ffprobe's output.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/result.h"

namespace quorle::media {

// Space, tab, line feed, carriage return, vertical tab or form feed.
bool is_ascii_space(char c);

// `s` without ASCII white space at either end.
std::string_view trim(std::string_view s);

// A decimal or exponent float of the whole text (a leading "+" allowed; "inf"
// and "nan" accepted). Errors: "cannot parse float from empty string" or
// "invalid float literal".
Result<double> parse_float(std::string_view s);

// A decimal unsigned 32-bit number of the whole text, a leading "+" allowed.
std::optional<std::uint32_t> parse_u32(std::string_view s);

// The shortest plain decimal text that reads back as `v` ("3" for 3.0).
std::string shortest(double v);

// `v` with exactly two decimals ("3.50").
std::string fixed2(double v);

// The path in double quotes with backslashes, quotes and control characters
// escaped, so odd names show unambiguously in messages.
std::string quoted(const std::filesystem::path& p);

// The part of the file name after its last dot, ASCII lower-cased; empty when
// the name has no dot or its only dot is the first character.
std::string lower_extension(const std::filesystem::path& p);

// The file's size, or 0 when the file system cannot tell it.
std::uint64_t file_size_or_zero(const std::filesystem::path& p);

}  // namespace quorle::media
