/*
 * Maps a model's subtitle lines onto a word list by counting content characters, not by comparing
 * words. The text of words and lines must agree once reduced to those characters; then lines may
 * be merged to suit the language. A table from content character to unit, and from unit to word,
 * turns each line's running character count into the index of its last word. Groups are cut there,
 * and any check that fails gives back the single undivided group.
 */
#include "ai/word_mapping.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "text/utf8.h"

namespace quorle::ai {

namespace {

// Names are compared exactly: "en-US" or "EN" matches none of these and is treated as an unknown
// language, for which the length limit applies.
bool is_chinese(const std::string& l) { return l == "zh" || l == "zh-CN" || l == "zh-TW" || l == "chinese"; }
bool is_english(const std::string& l) { return l == "en" || l == "english"; }
bool is_japanese(const std::string& l) { return l == "ja" || l == "japanese"; }

// Joins the half-open range [from, to), with the separator between lines only.
std::string join(const std::vector<std::string>& lines, std::size_t from, std::size_t to, std::string_view sep) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += sep;
    out += lines[i];
  }
  return out;
}

// Chinese allows two lines: the cut that keeps the longer half shortest, then the most even.
std::vector<std::string> into_two(const std::vector<std::string>& lines) {
  std::size_t best = 1;
  std::uint64_t best_score = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t j = 1; j < lines.size(); ++j) {
    std::uint64_t l = line_length_units(join(lines, 0, j, "")), r = line_length_units(join(lines, j, lines.size(), ""));
    // The weight of 100 puts the longer half first and leaves evenness to break ties. If lengths
    // 4, 3 and 5 add up, cutting after the first scores 100 * 8 + 4 = 804, after the second 100 *
    // 7 + 2 = 702, so the second cut wins.
    std::uint64_t score = 100 * std::max(l, r) + (l > r ? l - r : r - l);
    if (score < best_score) best_score = score, best = j;
  }
  return {join(lines, 0, best, ""), join(lines, best, lines.size(), "")};
}

// English allows three lines.
std::vector<std::string> into_three(const std::vector<std::string>& lines) {
  // Needs at least three lines, since the default cuts 1 and 2 are used as they stand when the
  // loops find nothing.
  const std::size_t n = lines.size();
  std::size_t bi = 1, bk = 2;
  std::int64_t best = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 1; i + 1 < n; ++i)
    for (std::size_t k = i + 1; k < n; ++k) {
      std::int64_t a = line_length_units(join(lines, 0, i, " ")), b = line_length_units(join(lines, i, k, " ")),
                   c = line_length_units(join(lines, k, n, " "));
      // Equals 100 * max + (max - min), the same ranking as for two lines: lengths 10, 8 and 6
      // score 1010 - 6 = 1004.
      std::int64_t score = 101 * std::max({a, b, c}) - std::min({a, b, c});
      if (score < best) best = score, bi = i, bk = k;
    }
  return {join(lines, 0, bi, " "), join(lines, bi, bk, " "), join(lines, bk, n, " ")};
}

struct Unit {
  std::size_t word;
  std::string text;
  bool has_content = false;
};

}  // namespace

std::vector<std::vector<Word>> split_words_by_ai_lines(const std::vector<Word>& words,
                                                       const std::vector<std::string>& model_lines, std::uint32_t max,
                                                       const std::string& language) {
  // The fallback for every check below.
  const std::vector<std::vector<Word>> one{words};
  if (model_lines.empty() || words.empty()) return one;
  auto lines = trim_ai_lines(model_lines);
  if (lines.size() < 2) return one;
  const std::string all_text = append_word_texts(words, {});
  // The cuts below rest on character counts, which mean nothing if the model changed, dropped or
  // added content.
  if (content_text(all_text) != append_lines_for_match(lines, {})) return one;

  if (is_chinese(language) && lines.size() >= 3)
    lines = into_two(lines);
  else if (is_english(language) && lines.size() >= 4)
    lines = into_three(lines);
  else if (is_japanese(language) && lines.size() >= 3 && line_length_units(lines.back()) <= 4) {
    // A very short last line joins the one before, without a space; three lines at the start leave
    // at least two.
    lines[lines.size() - 2] += lines.back();
    lines.pop_back();
  }
  const bool known = is_chinese(language) || is_english(language) || is_japanese(language);
  // Only unknown languages are held to max; the three known ones pass whatever their line lengths.
  if (!known && std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return line_length_units(l) > max; }))
    return one;

  // In CJK text a line may end inside a word; per-character units find that word.
  std::vector<Unit> units;
  const bool cjk = contains_cjk(all_text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto t = word_text(words[i]);
    auto chars = text::decode(t);
    if (cjk && chars.size() > 1) {
      for (char32_t c : chars) {
        std::string one_char;
        text::append_utf8(one_char, c);
        units.push_back({i, std::move(one_char)});
      }
    } else {
      // A word without characters still gets a unit, so no word index is skipped.
      units.push_back({i, std::move(t)});
    }
  }
  std::vector<std::size_t> content_pos;
  for (std::size_t u = 0; u < units.size(); ++u)
    for (char32_t c : text::decode(units[u].text))
      if (is_content_char(c)) {
        // One entry per content character, so a unit "cat" is listed three times and the k-th
        // entry names the unit holding the k-th character.
        content_pos.push_back(u);
        units[u].has_content = true;
      }

  std::vector<std::vector<Word>> groups;
  std::size_t total = 0, begin = 0;
  for (std::size_t l = 0; l + 1 < lines.size(); ++l) {
    std::size_t c = text::decode(content_text(lines[l])).size();
    if (c == 0) return one;
    total += c;
    if (total > content_pos.size()) return one;
    // Starts at the unit with the line's last content character, then passes over units without
    // content, so closing punctuation stays with its line.
    std::size_t u = content_pos[total - 1];
    while (u + 1 < units.size() && !units[u + 1].has_content) ++u;
    // A line ending inside a word takes the whole word. With words 今天, 天气, 好 and lines 今天天, 气好,
    // the count 3 falls in 天气, so the groups are 今天天气 and 好.
    std::size_t end_word = units[u].word;
    // Refuses a line whose end lies in a word already handed out, and a cut that would leave
    // nothing for the last group.
    if (end_word < begin || end_word + 1 >= words.size()) return one;
    groups.emplace_back(words.begin() + static_cast<std::ptrdiff_t>(begin),
                        words.begin() + static_cast<std::ptrdiff_t>(end_word) + 1);
    begin = end_word + 1;
  }
  // The last line is not counted; it takes all remaining words, so each word lands in exactly one
  // group.
  groups.emplace_back(words.begin() + static_cast<std::ptrdiff_t>(begin), words.end());
  log_split_pieces(groups);
  return groups;
}

std::size_t log_split_pieces(const std::vector<std::vector<Word>>& groups) {
  std::string out = "[split_words_by_ai_lines] AI 行文本 拆分结果: " + std::to_string(groups.size()) + " 段\n";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    std::uint64_t units = 0;
    for (const auto& w : groups[i]) units += line_length_units(word_text(w));
    out += "[split_words_by_ai_lines]   AI 行文本 段 " + std::to_string(i) + ": 长度=" + std::to_string(units) +
           ", 文本=\"" + words_text(groups[i]) + "\"\n";
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  return groups.size();
}

}  // namespace quorle::ai
