#include "alignment/anchors.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "alignment/similarity.h"

namespace quorle::alignment {

namespace {

constexpr std::size_t kAnchorUnits = 4;
constexpr double kAnchorMean = 0.6;

struct Place {
  std::size_t segment = 0;
  std::size_t position = 0;
  double mean = 0;
};

// The best place of one sentence from segment `first` on, or nothing.
std::optional<Place> best_place(const Units& units, const std::vector<Units>& segment_units, std::size_t first) {
  const std::size_t d = std::min(kAnchorUnits, units.size());
  if (d == 0) return std::nullopt;
  std::optional<Place> best;
  for (std::size_t s = first; s < segment_units.size(); ++s) {
    const Units& seg = segment_units[s];
    for (std::size_t p = 0; p < seg.size(); ++p) {
      const std::size_t c = std::min(d, seg.size() - p);
      // What the sum must reach to matter; with a margin so that rounding never
      // drops a place that the full sum would take.
      const double need = (best ? best->mean : kAnchorMean) * static_cast<double>(d) - 1e-9;
      double sum = 0;
      bool hopeless = false;
      for (std::size_t j = 0; j < c; ++j) {
        sum += text_similarity(units[j], seg[p + j]);
        if (sum + static_cast<double>(c - j - 1) < need) {
          hopeless = true;
          break;
        }
      }
      if (hopeless) continue;
      const double mean = sum / static_cast<double>(d);
      if (mean >= kAnchorMean && (!best || mean > best->mean)) {
        best = Place{s, p, mean};
        // Nothing scores above 1.0, and only a greater mean replaces a place.
        if (mean >= 1.0) return best;
      }
    }
  }
  return best;
}

// The word of segment `s` that holds unit position `p` of the segment's text.
std::size_t word_at_unit(const Segment& segment, std::size_t unit_count, std::size_t p) {
  if (!segment.words || segment.words->empty()) return 0;
  const auto& words = *segment.words;
  std::size_t seen = 0;
  for (std::size_t w = 0; w < words.size(); ++w) {
    const std::size_t n =
        std::max<std::size_t>(1, split_match_units(keep_match_chars_and_spaces(convert_chinese_numerals(words[w].word))).size());
    if (p < seen + n) return w;
    seen += n;
  }
  // Past the words' own units: by proportion, never past the last word.
  const double at = static_cast<double>(p) / static_cast<double>(unit_count) * static_cast<double>(words.size());
  return static_cast<std::size_t>(std::floor(std::clamp(at, 0.0, static_cast<double>(words.size() - 1))));
}

}  // namespace

std::vector<SentenceAnchor> find_sentence_anchors(const std::vector<ManuscriptSentence>& sentences,
                                                  const std::vector<Segment>& segments,
                                                  const std::vector<std::size_t>& segment_word_offsets) {
  const std::vector<Units> segment_units = units_of_segment_texts(segments);
  std::vector<SentenceAnchor> anchors;
  std::size_t first = 0;
  for (std::size_t k = 0; k < sentences.size(); ++k) {
    if (first >= segments.size()) continue;
    auto place = best_place(sentences[k].units, segment_units, first);
    if (!place) continue;
    const std::size_t word = word_at_unit(segments[place->segment], segment_units[place->segment].size(), place->position);
    anchors.push_back({k, segment_word_offsets[place->segment] + word, place->mean});
    first = place->segment;
  }
  return anchors;
}

std::vector<DtwStep> dtw_align_sentences(const Units& units, const std::vector<Units>& word_units, std::size_t from,
                                         std::size_t to) {
  const std::size_t n = units.size();
  const std::size_t end = std::min(to, word_units.size());
  if (n == 0 || from >= end) return {};
  std::vector<const std::string*> t;
  std::vector<std::size_t> t_word;
  for (std::size_t w = from; w < end; ++w)
    for (const auto& u : word_units[w]) {
      t.push_back(&u);
      t_word.push_back(w);
    }
  const std::size_t m = t.size();
  if (m == 0) return {};

  const std::size_t cols = m + 1;
  std::vector<double> cost((n + 1) * cols, std::numeric_limits<double>::infinity());
  auto D = [&](std::size_t i, std::size_t j) -> double& { return cost[i * cols + j]; };
  D(0, 0) = 0;
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j)
      D(i, j) = (1.0 - text_similarity(units[i - 1], *t[j - 1])) + std::min({D(i - 1, j - 1), D(i - 1, j), D(i, j - 1)});

  constexpr double eps = std::numeric_limits<double>::epsilon();
  std::vector<DtwStep> steps;
  for (std::size_t i = n, j = m; i > 0 && j > 0;) {
    const double diag = D(i - 1, j - 1), up = D(i - 1, j), left = D(i, j - 1);
    const double v = std::min({diag, up, left});
    // Infinite cells compare by equality: inf - inf is not a number.
    auto at_min = [&](double x) { return x == v || std::abs(x - v) < eps; };
    if (at_min(diag)) {
      steps.push_back({i - 1, t_word[j - 1], text_similarity(units[i - 1], *t[j - 1])});
      --i;
      --j;
    } else if (at_min(up)) {
      --i;
    } else {
      --j;
    }
  }
  std::reverse(steps.begin(), steps.end());
  return steps;
}

}  // namespace quorle::alignment
