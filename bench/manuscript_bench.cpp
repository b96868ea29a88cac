// Manuscript matching on long transcripts. The correction with an unrelated
// manuscript of 150 sentences finds no anchor, so the whole manuscript is one
// run searched over every word: it is timed on 1,200 and on 12,000 words, and
// the larger case must stay within 15 times the smaller one (the search grows
// with the words, not with words times candidate spans). A matching one-hour
// case (12,000 words, 1,500 sentences) is timed for both drivers.

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "alignment/matching.h"
#include "bench/bench.h"
#include "text/utf8.h"

namespace {

using quorle::Segment;

std::string ideograph(char32_t c) {
  std::string s;
  quorle::text::append_utf8(s, c);
  return s;
}

// Words of one or two ideographs from [U+4E00, U+4E00 + 500), 12 to a segment.
std::vector<Segment> transcript(std::size_t words, std::mt19937& rng) {
  std::uniform_int_distribution<int> ch(0, 499), len(1, 2);
  return bench::timed_segments(words, 12, [&] {
    std::string w;
    for (int i = len(rng); i > 0; --i) w += ideograph(0x4E00 + ch(rng));
    return w;
  });
}

// 150 sentences of ten ideographs that never occur in the transcript.
std::string unrelated_manuscript(std::mt19937& rng) {
  std::uniform_int_distribution<int> ch(0, 499);
  std::string m;
  for (int s = 0; s < 150; ++s) {
    for (int i = 0; i < 10; ++i) m += ideograph(0x7000 + ch(rng));
    m += "。";
  }
  return m;
}

// The transcript's own words cut into `sentences` sentences, one character in
// twenty changed, as an editor's script differs from what was said.
std::string matching_manuscript(const std::vector<Segment>& segments, std::size_t sentences, std::mt19937& rng) {
  std::vector<std::string> words;
  for (const auto& s : segments)
    for (const auto& w : *s.words) words.push_back(w.word);
  std::uniform_int_distribution<int> change(0, 19), ch(0, 499);
  const std::size_t per = words.size() / sentences;
  std::string m;
  for (std::size_t i = 0; i < words.size(); ++i) {
    m += change(rng) == 0 ? ideograph(0x7000 + ch(rng)) : words[i];
    if ((i + 1) % per == 0) m += "，";
  }
  return m;
}

double time_correction(const std::string& manuscript, const std::vector<Segment>& segments) {
  return bench::median_seconds(3, [&] {
    auto r = quorle::alignment::correct_transcript_by_manuscript(manuscript, segments);
    if (!r) std::printf("correction failed: %s\n", r.error().c_str());
  });
}

}  // namespace

int main() {
  std::mt19937 rng(3);
  const std::string unrelated = unrelated_manuscript(rng);
  const auto small = transcript(1'200, rng);
  const auto large = transcript(12'000, rng);
  const double t_small = time_correction(unrelated, small);
  const double t_large = time_correction(unrelated, large);
  bench::report("correction, unrelated, 1,200 words", t_small, t_small);
  bench::report("correction, unrelated, 12,000 words", t_large, t_small);
  const double ratio = t_large / t_small;
  std::printf("12,000 / 1,200 words: %.2fx (at most 15x): %s\n", ratio, ratio <= 15 ? "ok" : "TOO SLOW");

  const auto hour = transcript(12'000, rng);
  const std::string script = matching_manuscript(hour, 1'500, rng);
  const double t_lines = bench::median_seconds(3, [&] {
    auto r = quorle::alignment::align_manuscript_to_transcript(script, hour);
    if (!r) std::printf("matching failed: %s\n", r.error().c_str());
  });
  const double t_fix = time_correction(script, hour);
  bench::report("one hour, 1,500 sentences: lines", t_lines, t_small);
  bench::report("one hour, 1,500 sentences: correction", t_fix, t_small);
  return ratio <= 15 ? 0 : 1;
}
