// Transcript correction by manuscript: the transcript keeps its segments,
// times and speakers; the words matched to a manuscript sentence take the
// text of the units aligned with them.

#include <algorithm>
#include <optional>

#include "alignment/anchors.h"
#include "alignment/matching.h"
#include "text/utf8.h"

namespace quorle::alignment {

namespace {

// Both limits are inclusive: a sentence is turned down when it lies below either, so one with 2 of
// its 4 units matched, coverage 0.5, still passes.
constexpr double kAcceptedMean = 0.35;
constexpr double kAcceptedCoverage = 0.5;

bool is_ascii_word_char(char32_t c) {
  return text::is_ascii_letter(c) || text::is_ascii_digit(c) || c == U'%' || c == U'-' || c == U'.';
}

// True for an empty string; join_unit_texts and candidate_text deal with empty text before they
// ask.
bool all_ascii_word_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_word_char(static_cast<unsigned char>(c)); });
}

// Unit texts of one word: ASCII pieces set apart by a space, others run together.
std::string join_unit_texts(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (auto piece : pieces) {
    if (piece.empty()) continue;
    // Looks at the last byte written, so "GPT" and "4" give "GPT 4", while "用" and "GPT" give
    // "用GPT".
    if (!out.empty() && is_ascii_word_char(static_cast<unsigned char>(out.back())) && all_ascii_word_chars(piece))
      out += ' ';
    out += piece;
  }
  return out;
}

// A segment's words: ASCII words set apart, CJK run together, and a space
// between an ASCII word or number and a following letter of any script.
std::string join_word_texts(const std::vector<WordTimestamp>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) {
      const char last = out.back();
      const bool last_ascii = text::is_ascii_letter(static_cast<unsigned char>(last)) ||
                              text::is_ascii_digit(static_cast<unsigned char>(last)) || last == '.' || last == '%';
      const bool starts_letter = !w.word.empty() && text::is_alphabetic(text::decode_at(w.word, 0).c);
      // Unlike join_unit_texts, this puts a space before an ASCII word whatever precedes it: "用",
      // "GPT", "。" become "用 GPT。".
      if (all_ascii_word_chars(w.word) || (last_ascii && starts_letter)) out += ' ';
    }
    out += w.word;
  }
  return out;
}

std::u32string chars_of(std::string_view s) { return text::decode(s); }

// The manuscript text given to each word of one accepted sentence's span
// [s, end): empty where the sentence has nothing for the word.
void assign_sentence_units(const ManuscriptSentence& sentence, const std::vector<DtwStep>& steps, std::size_t s,
                           std::size_t end, std::vector<std::optional<std::string>>& replacements) {
  const std::size_t n = sentence.units.size();
  // Indexed from s, not from the start of the transcript. The steps must come from an alignment
  // over the same [s, end), or word_index - s falls outside the list.
  std::vector<std::vector<std::size_t>> units_of(end - s);
  std::vector<bool> unit_used(n, false);
  for (const auto& st : steps) {
    units_of[st.word_index - s].push_back(st.unit_index);
    unit_used[st.unit_index] = true;
  }
  std::vector<std::size_t> free_units, free_words;
  for (std::size_t u = 0; u < n; ++u)
    if (!unit_used[u]) free_units.push_back(u);
  for (std::size_t w = s; w < end; ++w)
    if (units_of[w - s].empty()) free_words.push_back(w);
  // Left-over units go to the left-over words in order and in proportion.
  if (!free_units.empty() && !free_words.empty()) {
    const std::size_t A = free_units.size(), Z = free_words.size();
    std::size_t b = 0;
    for (std::size_t j = 1; j <= Z; ++j) {
      // The bound is j * A / Z rounded up. Five units over three words give bounds 2, 4, 5, so the
      // words take 2, 2 and 1 units. Two units over three words give 1, 2, 2, and the third word
      // stays empty.
      const std::size_t bound = j == Z ? A : std::min(A, (j * A + Z - 1) / Z);
      if (bound <= b) continue;
      auto& list = units_of[free_words[j - 1] - s];
      for (std::size_t i = b; i < bound; ++i) list.push_back(free_units[i]);
      b = bound;
    }
  }
  // The raw texts can stand in when there are as many of them as units, because the same index is
  // then used for both lists.
  const Units& texts = sentence.raw_units.size() == n ? sentence.raw_units : sentence.units;
  for (std::size_t w = s; w < end; ++w) {
    auto& list = units_of[w - s];
    // Several steps may pair the same word and unit; sorting and removing repeats writes each unit
    // once per word, in manuscript order.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    std::vector<std::string_view> pieces;
    for (auto u : list) pieces.push_back(texts[u]);
    // A word without units gets an empty string, not nullopt. The difference matters in
    // rebuild_segment, which drops the word for an empty string and keeps it as transcribed for
    // nullopt.
    replacements[w] = join_unit_texts(pieces);
  }
}

// The text a word takes: the manuscript's, unless it only repeats part of
// the word as transcribed. Sets `replaced` when the manuscript text is taken.
std::string candidate_text(const std::string& own, const std::string& manuscript, bool& replaced) {
  const std::string a = keep_match_chars(convert_chinese_numerals(own));
  const std::string b = keep_match_chars(manuscript);
  replaced = true;
  if (a.empty() || b.empty()) return manuscript;
  if (all_ascii_word_chars(b) && !all_ascii_word_chars(a)) return manuscript;
  // The comparison is strict: with a "abc" and b "ab" the transcribed word stays, but with equal
  // keys the manuscript's spelling is taken.
  if (a.find(b) != std::string::npos && text::count_code_points(b) < text::count_code_points(a)) {
    replaced = false;
    return own;
  }
  return manuscript;
}

}  // namespace

// Builds the new words one by one from the replacements, which are indexed from the segment's own
// first word; a word beyond their end keeps its text. The score is the share of the original words
// that took manuscript text, so dropped words count in the divisor. A segment without words, or
// one left with no visible text, comes back unchanged with score 0.
RebuiltSegment rebuild_segment(const Segment& segment, std::span<const std::optional<std::string>> replacements) {
  if (!segment.words || segment.words->empty()) return {segment, 0.0};
  const auto& words = *segment.words;
  std::vector<WordTimestamp> out;
  std::optional<std::string> previous_own;
  std::size_t replaced_count = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& own = words[i].word;
    const std::string* r = i < replacements.size() && replacements[i] ? &*replacements[i] : nullptr;
    std::string candidate = own;
    if (r && r->empty()) {
      // The dropped word is still remembered, so the next word's natural repeat is measured
      // against its true neighbour in the transcript.
      previous_own = own;
      continue;
    }
    if (r) {
      bool replaced = false;
      candidate = candidate_text(own, *r, replaced);
      replaced_count += replaced;
    }
    // A candidate that only repeats the end of the previous new word is cut,
    // unless the transcript itself has that repeat.
    if (previous_own && !out.empty()) {
      const std::string& last = out.back().word;
      const std::size_t k = suffix_prefix_overlap(last, candidate);
      const std::size_t cand_len = text::count_code_points(candidate);
      // Applies when the whole candidate repeats the end of a longer word. After "今天天气" the
      // candidate "天气" gives k = 2; if the transcript had "今天" then "天气", c = 1 and "气" remains.
      // With c = 0 nothing remains and the word is not added.
      if (k > 0 && k >= cand_len && cand_len < text::count_code_points(last)) {
        const std::size_t c = suffix_prefix_overlap(*previous_own, own);
        if (k > c) candidate = text::encode(chars_of(candidate).substr(k - c));
      }
    }
    previous_own = own;
    if (!candidate.empty()) out.push_back({candidate, words[i].start, words[i].end, words[i].confidence});
  }
  const std::string joined = join_word_texts(out);
  if (out.empty() || !text::first_non_space(joined)) return {segment, 0.0};
  Segment rebuilt{segment.speaker_id, segment.start, segment.end, joined, std::move(out)};
  return {std::move(rebuilt), static_cast<double>(replaced_count) / static_cast<double>(words.size())};
}

std::size_t suffix_prefix_overlap(std::string_view a, std::string_view b) {
  const std::u32string x = chars_of(a), y = chars_of(b);
  // Tries the longest overlap first, so the first hit is the answer. Lengths are in code points,
  // and an empty argument gives 0.
  for (std::size_t n = std::min(x.size(), y.size()); n > 0; --n)
    if (std::u32string_view(x).substr(x.size() - n) == std::u32string_view(y).substr(0, n)) return n;
  return 0;
}

Result<ManuscriptMatchResult> correct_transcript_by_manuscript(std::string_view manuscript,
                                                               const std::vector<Segment>& segments) {
  return within_memory([&]() -> Result<ManuscriptMatchResult> {
    auto prepared = prepare_matching(manuscript, segments, false);
    if (!prepared) return fail(prepared.error());
    const MatchingRun& run = *prepared;
    const std::size_t word_count = run.transcript.words.size();

    // One entry per transcript word across all segments; those never assigned stay nullopt and
    // leave the word as transcribed.
    std::vector<std::optional<std::string>> replacements(word_count);
    for (std::size_t k = 0; k < run.sentences.size(); ++k) {
      const auto& span = run.spans[k];
      const auto& sentence = run.sentences[k];
      if (!span || span->first_word >= span->end_word || span->first_word >= word_count || sentence.units.empty())
        continue;
      const std::size_t end = std::min(span->end_word, word_count);
      const auto steps = dtw_align_sentences(sentence.units, run.transcript.word_units, span->first_word, end);
      if (steps.empty()) continue;
      double total = 0;
      std::vector<bool> seen(sentence.units.size(), false);
      std::size_t covered = 0;
      for (const auto& st : steps) {
        total += st.similarity;
        if (!seen[st.unit_index]) {
          seen[st.unit_index] = true;
          ++covered;
        }
      }
      // The mean is taken over steps, the coverage over distinct units. Three steps of 0.5, 0.5
      // and 0.2 average 0.4 and pass, but if they touch one unit of three the coverage is 0.33 and
      // the sentence changes nothing.
      const double mean = total / static_cast<double>(steps.size());
      const double coverage = static_cast<double>(covered) / static_cast<double>(sentence.units.size());
      if (mean < kAcceptedMean || coverage < kAcceptedCoverage) continue;
      assign_sentence_units(sentence, steps, span->first_word, end, replacements);
    }

    ManuscriptMatchResult result;
    double confidence_sum = 0;
    for (std::size_t s = 0; s < segments.size(); ++s) {
      // Cuts this segment's part out of the transcript-wide list, so rebuild_segment can index it
      // from 0.
      const std::size_t first = run.transcript.segment_word_offsets[s];
      const std::size_t count = segments[s].words ? segments[s].words->size() : 0;
      auto rebuilt = rebuild_segment(segments[s], std::span(replacements).subspan(first, count));
      result.segments.push_back(std::move(rebuilt.segment));
      confidence_sum += rebuilt.score;
    }
    // Unchanged segments add 0 yet count in the divisor: scores of 0.5 and 0 give 0.25.
    result.confidence = segments.empty() ? 0.0 : confidence_sum / static_cast<double>(segments.size());
    return result;
  });
}

}  // namespace quorle::alignment
