/*
 * Finds English terms to correct in a subtitle line and puts corrections into a text. Hot words
 * are first reduced to lower-case word sequences by the same normalization the line's words get,
 * so matching ignores ASCII case and the separators between words. Both matchers return
 * corrections with offsets into the untouched line and change nothing themselves.
 * apply_text_corrections then needs that same line, because it checks each wrong text against its
 * offsets.
 */
#include "ai/english_terms.h"

#include <algorithm>

#include "records/utf8.h"

namespace quorle::ai {

namespace {

// Touches only the bytes A to Z, so the length stays the same and multi-byte UTF-8 characters come
// through intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::size_t word_count(std::string_view s) {
  std::size_t n = 0;
  bool in = false;
  for (char c : s) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !in) ++n;
    in = !space;
  }
  return n;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string normalize_english_words(std::string_view text) {
  std::string out;
  for (const auto& w : extract_english_words(text)) {
    if (!out.empty()) out += ' ';
    out += ascii_lower(w.text);
  }
  return out;
}

std::vector<EnglishHotWordTerm> collect_english_terms(const std::vector<HotWordEntry>& entries) {
  std::vector<EnglishHotWordTerm> out;
  for (const auto& entry : entries) {
    if (entry.lang.starts_with("zh")) continue;
    for (const auto& item : entry.hot_words) {
      std::string key = normalize_english_words(item.word);
      if (key.empty()) continue;
      std::vector<std::string> variants{std::move(key)};
      for (const auto& alias : item.aliases) {
        std::string v = normalize_english_words(alias);
        // An alias that normalizes to the word itself or to an earlier alias adds nothing, so each
        // variant is tried once per term.
        if (!v.empty() && std::find(variants.begin(), variants.end(), v) == variants.end())
          variants.push_back(std::move(v));
      }
      // More words come first, so a long variant claims its stretch of the line before a shorter
      // one inside it can. Equal counts fall back to byte order, which keeps the result
      // independent of the alias order.
      std::sort(variants.begin(), variants.end(), [](const std::string& a, const std::string& b) {
        const std::size_t wa = word_count(a), wb = word_count(b);
        return wa != wb ? wa > wb : a < b;
      });
      out.push_back({item.word, std::move(variants)});
    }
  }
  return out;
}

std::vector<WordCorrection> match_english_hot_word_terms(const ProperNounCandidate& candidate,
                                                         const std::vector<EnglishHotWordTerm>& terms) {
  const std::string& line = candidate.target_text;
  const auto words = extract_english_words(line);
  std::vector<WordCorrection> out;
  if (words.empty() || terms.empty()) return out;
  std::vector<std::string> lowered;
  for (const auto& w : words) lowered.push_back(ascii_lower(w.text));
  // Byte ranges already claimed, shared by all terms. An earlier term therefore wins over a later
  // one, even if the later one has the longer variant.
  std::vector<std::pair<std::size_t, std::size_t>> used;
  for (const auto& term : terms) {
    for (const auto& variant : term.variants) {
      const std::size_t m = word_count(variant);
      if (m == 0 || m > words.size()) continue;
      // Slides a window of m words over the line. In "use open ai now" the variant "open ai" has m
      // = 2 and matches at first = 1, giving bytes 4 to 11. The replaced text is cut from the
      // original line, so its case and separators are kept in the correction.
      for (std::size_t first = 0; first + m <= words.size(); ++first) {
        std::string window = lowered[first];
        for (std::size_t k = first + 1; k < first + m; ++k) window += ' ' + lowered[k];
        if (window != variant) continue;
        const std::size_t start = words[first].start, end = words[first + m - 1].end;
        // Ranges are half-open: one ending at 11 and one starting at 11 do not overlap.
        const bool overlaps = std::any_of(used.begin(), used.end(),
                                          [&](const auto& r) { return start < r.second && end > r.first; });
        if (overlaps) continue;
        const std::string wrong = line.substr(start, end - start);
        // Already written as the hot word: nothing to do, and nothing blocked.
        if (wrong == term.word) continue;
        out.push_back({term.word, wrong, start, end});
        used.emplace_back(start, end);
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  return out;
}

std::vector<WordCorrection> fix_cloud_as_claude(const ProperNounCandidate& candidate) {
  std::string context = join(candidate.top_context) + "\n" + candidate.target_text + "\n" +
                        join(candidate.bottom_context);
  // Lower-casing applies to the context only; the word itself is still compared as exactly
  // "Cloud". The hints must stay lower case to be found, and they match as substrings.
  context = ascii_lower(context);
  std::vector<WordCorrection> out;
  for (const auto& w : extract_english_words(candidate.target_text)) {
    if (w.text != "Cloud") continue;
    for (std::string_view hint : {"claude", "code", "模型", "engine", "编程"}) {
      if (context.find(hint) != std::string::npos) {
        out.push_back({"Claude", w.text, w.start, w.end});
        // One hint is enough; without the break a word with several hints would be corrected more
        // than once.
        break;
      }
    }
  }
  return out;
}

// All or nothing: one correction that does not fit discards the whole result. No corrections at
// all give the text back unchanged.
std::optional<std::string> apply_text_corrections(std::string_view text, const std::vector<WordCorrection>& corrections) {
  if (corrections.empty()) return std::string(text);
  auto sorted = corrections;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::string out;
  std::uint64_t cursor = 0;
  for (const auto& c : sorted) {
    // These tests come first because the code below subtracts and cuts with the offsets: a start
    // before the cursor or past the end would wrap the unsigned difference.
    if (c.start < cursor || c.end > text.size() || c.start >= c.end) return std::nullopt;
    if (!utf8::is_boundary(text, c.start) || !utf8::is_boundary(text, c.end)) return std::nullopt;
    if (c.end - c.start != c.wrong.size() || text.substr(c.start, c.end - c.start) != c.wrong) return std::nullopt;
    // Builds a new string, so the offsets stay valid when lengths change. For "use Cloud now" with
    // 4 to 9 it appends "use ", then "Claude", moves the cursor to 9, and the rest " now" follows
    // after the loop.
    out.append(text.substr(cursor, c.start - cursor));
    out += c.correct;
    cursor = c.end;
  }
  out.append(text.substr(cursor));
  return out;
}

}  // namespace quorle::ai
