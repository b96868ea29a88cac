/*
 * Looks up Mandarin readings in a generated table and derives syllable lists and initials from
 * them. Every lookup goes through one binary search that yields a slice of the text pool, so the
 * returned views point into static data and need no owner.
 */
#include "ai/pinyin.h"

#include <algorithm>
#include <cstdint>

#include "text/utf8.h"

namespace quorle::ai {

namespace pinyin_data {
// kCodes must be ascending for the binary search. kOffsets has one entry more than kCodes, so
// reading entry i + 1 also works for the last character.
extern const std::uint32_t kCount;
extern const char32_t kCodes[];
extern const std::uint32_t kOffsets[];
extern const char kPool[];
}  // namespace pinyin_data

namespace {

std::string_view readings_text(char32_t c) {
  using namespace pinyin_data;
  const char32_t* end = kCodes + kCount;
  const char32_t* it = std::lower_bound(kCodes, end, c);
  if (it == end || *it != c) return {};
  std::size_t i = static_cast<std::size_t>(it - kCodes);
  return std::string_view(kPool + kOffsets[i], kOffsets[i + 1] - kOffsets[i]);
}

}  // namespace

std::vector<std::string_view> pinyin_readings(char32_t c) {
  std::vector<std::string_view> out;
  std::string_view all = readings_text(c);
  while (!all.empty()) {
    std::size_t space = all.find(' ');
    out.push_back(all.substr(0, space));
    // No space follows the last reading: "hang2 xing2" gives "hang2" by the cut, then "xing2" as
    // the rest.
    if (space == std::string_view::npos) break;
    all.remove_prefix(space + 1);
  }
  return out;
}

std::optional<std::string_view> first_pinyin(char32_t c) {
  std::string_view all = readings_text(c);
  if (all.empty()) return std::nullopt;
  return all.substr(0, all.find(' '));
}

bool contains_chinese_char(std::string_view text) {
  for (char32_t c : text::decode(text))
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) return true;
  return false;
}

std::vector<std::string> pinyin_syllables(std::string_view s) {
  std::vector<std::string> out;
  for (char32_t c : text::decode(s)) {
    if (auto r = first_pinyin(c)) {
      out.emplace_back(*r);
    } else if (!text::is_white_space(c)) {
      std::string one;
      text::append_utf8(one, c);
      out.push_back(std::move(one));
    }
  }
  return out;
}

std::string pinyin_first_letters(std::string_view s) {
  std::string out;
  for (char32_t c : text::decode(s)) {
    if (auto r = first_pinyin(c)) {
      // The generator rejects empty syllables, so a reading has a first letter. "中A1" gives "za".
      out.push_back((*r)[0]);
    } else if (text::is_ascii_letter(c)) {
      out.push_back(static_cast<char>(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c));
    }
  }
  return out;
}

}  // namespace quorle::ai
