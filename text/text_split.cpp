/*
 * Cuts text into lines or pieces and joins pieces again. The cutting functions return views into
 * the caller's text, so that text must outlive them, while unix_line_ends and join build new
 * strings.
 */
#include "text/text_split.h"

#include "records/utf8.h"

namespace quorle::text {

std::vector<std::string_view> text_lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const auto lf = s.find('\n');
    if (lf == std::string_view::npos) {
      out.push_back(s);
      break;
    }
    std::string_view line = s.substr(0, lf);
    // One CR goes at most, so a line ending in CR CR LF keeps its first CR.
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    s.remove_prefix(lf + 1);
  }
  return out;
}

std::string unix_line_ends(std::string_view s) {
  s = utf8::without_bom(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out.push_back(s[i]);
    } else if (i + 1 == s.size() || s[i + 1] != '\n') {
      // A CR before LF is skipped, as the LF is copied on the next turn: a CR LF b CR c becomes a
      // LF b LF c.
      out.push_back('\n');
    }
  }
  return out;
}

std::vector<std::string_view> split_on(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // The separator must not be empty, because the scan moves on by its length.
  std::size_t pos = 0;
  for (std::size_t at; (at = s.find(sep, pos)) != std::string_view::npos; pos = at + sep.size())
    out.push_back(s.substr(pos, at - pos));
  out.push_back(s.substr(pos));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace quorle::text
