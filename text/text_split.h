#pragma once
// Text cut at line ends or at a separator, and joined back.

#include <string>
#include <string_view>
#include <vector>

namespace quorle::text {

// Lines end at LF, and a CR right before it goes too; a last line without LF
// counts (kept as it is); a final LF adds no empty line.
std::vector<std::string_view> text_lines(std::string_view s);

// A subtitle or manuscript file's text as its readers take it: a leading
// byte-order mark dropped and every CR LF or lone CR made a LF, so files
// from any editor split into the same lines and blocks.
std::string unix_line_ends(std::string_view s);

// Every piece between separators, empty ones included: one piece more than
// there are separators.
std::vector<std::string_view> split_on(std::string_view s, std::string_view sep);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace quorle::text
