#include "text/segment_helpers.h"

#include <unicode/uchar.h>

#include "text/utf8.h"

namespace quorle::text {
namespace {

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) ||
         (c >= 0x2B820 && c <= 0x2CEAF) || (c >= 0x2CEB0 && c <= 0x2EBEF);
}

bool is_kept(char32_t c) {
  if (c == U'%' || c == U',' || c == U'.') return true;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::vector<std::string_view> srt_text_lines(std::string_view srt, std::size_t limit) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (out.size() < limit && pos < srt.size()) {
    std::size_t end = srt.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? srt.size() : end + 1;
    if (end == std::string_view::npos) end = srt.size();
    std::string_view line = srt.substr(pos, end - pos);
    if (end < srt.size() && line.ends_with('\r')) line.remove_suffix(1);
    const auto trimmed = trim(line);
    bool has_non_digit = false;
    for (char c : trimmed) has_non_digit = has_non_digit || c < '0' || c > '9';
    if (!trimmed.empty() && has_non_digit && line.find("-->") == std::string_view::npos) out.push_back(line);
    pos = next;
  }
  return out;
}

std::vector<WordTimestamp> collect_nonblank_words(
    std::vector<WordTimestamp> words, const std::function<std::vector<WordTimestamp>(WordTimestamp)>& transform) {
  std::vector<WordTimestamp> out;
  for (auto& w : words) {
    for (auto& piece : transform(std::move(w))) {
      if (!trim(piece.word).empty()) out.push_back(std::move(piece));
    }
  }
  return out;
}

std::size_t count_cjk_ideographs(const std::vector<WordTimestamp>& words, std::size_t start) {
  std::size_t n = start;
  for (const auto& w : words) {
    for (std::size_t i = 0; i < w.word.size();) {
      auto d = decode_at(w.word, i);
      if (is_cjk_ideograph(d.c)) ++n;
      i += d.len;
    }
  }
  return n;
}

std::string_view trim_to_word_chars(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = decode_at(text, begin);
    if (is_kept(d.c)) break;
    begin += d.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    auto d = decode_before(text, end);
    if (is_kept(d.c)) break;
    end = d.start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quorle::text
