/*
 * Turns a pasted manuscript into short clauses, one per entry. Markup is removed from the whole
 * text first, then each line is cleaned, cut into sentences and cut again into clauses, all
 * appended to one list in reading order. A last pass drops entries too short or without content.
 */
#include "text/manuscript.h"

#include "text/regex.h"
#include "text/utf8.h"

namespace quorle::text {
namespace {

const RE2& tag_re() { static const RE2& r = rx::compile(R"(<[^>]+>)"); return r; }
const RE2& entity_re() { static const RE2& r = rx::compile(R"(&[a-zA-Z]+;)"); return r; }
const RE2& sentence_end_re() { static const RE2& r = rx::compile(R"([。！？!?])"); return r; }
const RE2& clause_re() { static const RE2& r = rx::compile(R"([，,；;：:])"); return r; }
const RE2& content_re() { static const RE2& r = rx::compile(R"([\x{4e00}-\x{9fa5}a-zA-Z0-9])"); return r; }

std::string remove_all(std::string_view text, const RE2& re) {
  return rx::replace_all(text, re, [](const rx::Match&) { return std::string(); });
}

// `from` must not be empty, or the search position would never advance. Replaced text is not
// searched again.
std::string replace_text(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at; (at = text.find(from, pos)) != std::string_view::npos; pos = at + from.size()) {
    out.append(text.substr(pos, at - pos));
    out += to;
  }
  out.append(text.substr(pos));
  return out;
}

bool is_trailing_break(char32_t c) {
  return std::u32string_view(U"!,:;?！，：；？、。").find(c) != std::u32string_view::npos;
}

std::string_view strip_trailing_breaks(std::string_view s) {
  while (!s.empty()) {
    auto d = decode_before(s, s.size());
    if (!is_trailing_break(d.c)) break;
    s = s.substr(0, d.start);
  }
  return s;
}

bool searches(std::string_view text, const RE2& re) {
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

}  // namespace

// Texts sit at even indexes and delimiters at odd ones, so the count is odd: "a！" gives "a", "！"
// and an empty text. The replacement result is discarded; the call serves only to visit the
// matches.
std::vector<std::string> split_keeping_delimiters(std::string_view text, const RE2& pattern) {
  std::vector<std::string> parts;
  std::size_t last = 0;
  rx::replace_all(text, pattern, [&](const rx::Match& m) {
    parts.emplace_back(text.substr(last, m.begin - last));
    parts.emplace_back(text.substr(m.begin, m.end - m.begin));
    last = m.end;
    return std::string();
  });
  parts.emplace_back(text.substr(last));
  return parts;
}

void split_line_into_clauses(std::string_view line, std::vector<std::string>& out) {
  const auto parts = split_keeping_delimiters(line, sentence_end_re());
  for (std::size_t i = 0; i < parts.size(); i += 2) {
    std::string sentence = parts[i];
    // The sentence mark is joined back on and then stripped together with any other breaks at the
    // end. "你好，世界！" adds "你好" and "世界".
    if (i + 1 < parts.size()) sentence += parts[i + 1];
    auto s = trim(sentence);
    if (s.empty()) continue;
    s = trim(strip_trailing_breaks(s));
    if (s.empty()) continue;
    const auto clauses = split_keeping_delimiters(s, clause_re());
    for (std::size_t k = 0; k < clauses.size(); k += 2) {
      const auto c = trim(clauses[k]);
      if (c.empty()) continue;
      const auto kept = strip_trailing_breaks(c);
      if (!kept.empty()) out.emplace_back(kept);
    }
  }
}

std::vector<std::string> forma_draft(std::string_view text) {
  std::string t = remove_all(utf8::without_bom(text), tag_re());
  // Has to run before the general entity removal, which would otherwise fuse the words on either
  // side. Entities must be gone before the clause split, since their semicolon is a clause mark.
  t = replace_text(t, "&nbsp;", " ");
  t = remove_all(t, entity_re());
  // CRLF goes first so that it becomes one line feed, not two.
  t = replace_text(replace_text(t, "\r\n", "\n"), "\r", "\n");

  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= t.size()) {
    std::size_t end = t.find('\n', pos);
    if (end == std::string::npos) end = t.size();
    // Cleaning needs the whole line: a note such as "画面：" is recognised by its colon, where the
    // clause split would cut.
    const std::string cleaned = clean_manuscript_line(std::string_view(t).substr(pos, end - pos));
    const auto line = trim(cleaned);
    if (!line.empty()) split_line_into_clauses(line, out);
    pos = end + 1;
  }
  // Keeps entries of two characters or more with at least one ideograph, ASCII letter or digit;
  // "5" and "——" are dropped.
  std::erase_if(out, [](const std::string& l) {
    const auto tr = trim(l);
    return count_code_points(tr) < 2 || !searches(tr, content_re());
  });
  return out;
}

}  // namespace quorle::text
