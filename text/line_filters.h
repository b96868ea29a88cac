#pragma once
// Line filters that run before SRT parsing and manuscript clean-up. Both hand
// out one line at a time, in order, without copying the whole text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorle::text {

// The non-empty lines of an SRT text, trimmed of Unicode white space (CR of a
// CRLF included). The text must outlive the sequence: lines are slices of it.
class SrtContentLines {
 public:
  explicit SrtContentLines(std::string_view text) : rest_(text), done_(text.empty()) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_;
};

// One cleaned line per line of a manuscript: headings ("# title"), stage and
// production notes, separator lines and bare list numbers become empty texts;
// short bracketed remarks and inline stage directions are cut out of the rest.
// A text that ends with a line feed has a last, empty line.
class ManuscriptTextLines {
 public:
  explicit ManuscriptTextLines(std::string_view text) : rest_(text) {}
  std::optional<std::string> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// One line of a manuscript, cleaned as above.
std::string clean_manuscript_line(std::string_view line);

std::vector<std::string_view> srt_content_lines(std::string_view text);
std::vector<std::string> manuscript_text_lines(std::string_view text);

}  // namespace quorle::text
