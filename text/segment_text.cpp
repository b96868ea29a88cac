#include "text/segment_text.h"

#include "text/utf8.h"

namespace quorle::text {
namespace {

// Stands for an explicit gap while the text is built, so the CJK pass below
// cannot take it for stray white space.
constexpr char32_t kGap = 0xE000;

bool no_space_punct(char32_t c) {
  return c == 0x3001 || c == 0x3002 || (c >= 0x3008 && c <= 0x3011) || c == 0xFF01 || c == 0xFF08 || c == 0xFF09 ||
         c == 0xFF0C || c == 0xFF1A || c == 0xFF1B || c == 0xFF1F;
}

bool ascii_alnum(char32_t c) { return is_ascii_digit(c) || is_ascii_letter(c); }

bool space_between(char32_t l, char32_t r) {
  if (no_space_punct(l) || no_space_punct(r)) return false;
  const bool lc = is_cjk_char(l), rc = is_cjk_char(r);
  if (lc && rc) return false;
  if (lc != rc) return true;
  return !is_ascii_punct(l) && !is_ascii_punct(r);
}

}  // namespace

std::string segments_text(const std::vector<WordTimestamp>& words) {
  std::u32string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& raw = words[i].word;
    if (raw.empty()) continue;
    const auto t = trim(raw);
    if (t.empty()) {
      if (out.empty() || out.back() != kGap) out.push_back(kGap);
      continue;
    }
    const auto piece = decode(t);
    out += piece;
    if (i + 1 == words.size()) continue;
    const auto next = trim(words[i + 1].word);
    if (next.empty()) continue;
    if (space_between(piece.back(), decode_at(next, 0).c)) out.push_back(U' ');
  }
  if (out.empty()) return {};

  std::size_t n = 0, cjk = 0;
  for (char32_t c : out) {
    if (is_white_space(c)) continue;
    ++n;
    if (is_cjk_char(c)) ++cjk;
  }
  if (n != 0 && !(static_cast<float>(cjk) / static_cast<float>(n) < 0.3f)) {
    std::u32string kept;
    kept.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      const char32_t c = out[i];
      if (is_white_space(c) && i > 0 && i + 1 < out.size()) {
        const char32_t l = out[i - 1], r = out[i + 1];
        if (!ascii_alnum(l) && !ascii_alnum(r) && is_cjk_char(l) && is_cjk_char(r)) continue;
      }
      kept.push_back(c);
    }
    out = std::move(kept);
  }
  for (auto& c : out) {
    if (c == kGap) c = U' ';
  }
  return encode(out);
}

}  // namespace quorle::text
