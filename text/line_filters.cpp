#include "text/line_filters.h"

#include "text/regex.h"
#include "text/utf8.h"

namespace quorle::text {

namespace {

// A whole line that is a stage or production note: a label and a colon at its start.
const RE2& stage_note() {
  static const RE2& re = rx::compile(
      R"((?i)^[\s\x{3000}]*[（(【\[]?(画面|镜头|字幕|音效|音乐|BGM|旁白|主持人|解说|配音|内心独白|os|VO|MV|场景|舞台|灯光|特效|cut|fade)[：:].*)");
  return re;
}

// A line of separator characters only, or a bare list number with its mark.
const RE2& decoration() {
  static const RE2& re = rx::compile(R"(^[\s\x{3000}\-—–=_*·•#~]+$|^[\d一二三四五六七八九十]+[、.。）)]\s*$)");
  return re;
}

// A short bracketed remark.
const RE2& bracketed_note() {
  static const RE2& re = rx::compile(R"([（(【\[][^）)\]】]{0,30}[）)\]】])");
  return re;
}

// An inline stage direction, up to a closing bracket or the line's end.
const RE2& inline_direction() {
  static const RE2& re = rx::compile(R"((?i)[（(【\[]?(画面|镜头|音效|BGM|旁白)[：:][^）)\]】\n]*)");
  return re;
}

bool search(std::string_view text, const RE2& re) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::string erase_all(std::string_view text, const RE2& re) {
  return rx::replace_all(text, re, [](const rx::Match&) { return std::string(); });
}

}  // namespace

std::optional<std::string_view> SrtContentLines::next() {
  while (!done_) {
    std::string_view line;
    auto nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      line = rest_;
      done_ = true;
    } else {
      line = rest_.substr(0, nl);
      rest_.remove_prefix(nl + 1);
      done_ = rest_.empty();  // no empty line after a final line feed
    }
    line = trim(line);
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

std::string clean_manuscript_line(std::string_view line) {
  std::string_view t = trim(line);
  if (!t.empty() && t.front() == '#') {
    auto other = t.find_first_not_of('#');
    // "# title" is a heading; "#tag" and "###" go on to the patterns.
    if (other != std::string_view::npos && t[other] == ' ') return {};
  }
  if (search(t, stage_note())) return {};
  if (search(t, decoration())) return {};
  std::string kept = erase_all(erase_all(line, bracketed_note()), inline_direction());
  return std::string(trim(kept));
}

std::optional<std::string> ManuscriptTextLines::next() {
  if (done_) return std::nullopt;
  std::string_view piece;
  auto nl = rest_.find('\n');
  if (nl == std::string_view::npos) {
    piece = rest_;
    done_ = true;
  } else {
    piece = rest_.substr(0, nl);
    rest_.remove_prefix(nl + 1);
  }
  return clean_manuscript_line(piece);
}

std::vector<std::string_view> srt_content_lines(std::string_view text) {
  std::vector<std::string_view> out;
  SrtContentLines lines(text);
  while (auto l = lines.next()) out.push_back(*l);
  return out;
}

std::vector<std::string> manuscript_text_lines(std::string_view text) {
  std::vector<std::string> out;
  ManuscriptTextLines lines(text);
  while (auto l = lines.next()) out.push_back(std::move(*l));
  return out;
}

}  // namespace quorle::text
