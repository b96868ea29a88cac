#include "alignment/anchors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <queue>
#include <string_view>
#include <unordered_map>

#include "alignment/similarity.h"

namespace quorle::alignment {

namespace {

constexpr std::size_t kAnchorUnits = 4;
// The most cells one sentence's alignment table holds (a byte each, and two
// rows of costs): far above any real sentence against its span, small
// enough that a huge one cannot take the machine's memory.
constexpr std::size_t kDtwCells = std::size_t(1) << 25;
constexpr double kAnchorMean = 0.6;

struct Place {
  std::size_t segment = 0;
  std::size_t position = 0;
  double mean = 0;
};

// Where each unit text occurs in the segment texts, so that a sentence visits
// only the places where its first units meet something alike: a place whose
// first two units (the first one, for a one-unit sentence) are both unlike
// the sentence's cannot reach the anchor mean, since no unit scores above 1.
class UnitIndex {
 public:
  explicit UnitIndex(const std::vector<Units>& segment_units) {
    std::unordered_map<std::string_view, std::uint32_t> ids;
    segment_start_.reserve(segment_units.size() + 1);
    std::size_t g = 0;
    for (const auto& units : segment_units) {
      segment_start_.push_back(g);
      for (const auto& u : units) {
        auto [it, added] = ids.try_emplace(u, static_cast<std::uint32_t>(texts_.size()));
        if (added) {
          texts_.push_back(u);
          positions_.emplace_back();
        }
        positions_[it->second].push_back(g++);
      }
    }
    segment_start_.push_back(g);
  }

  // The ids of the unit texts alike (similarity above 0) to `unit`.
  const std::vector<std::uint32_t>& alike(const std::string& unit) {
    auto [it, added] = alike_.try_emplace(unit);
    if (added)
      for (std::uint32_t id = 0; id < texts_.size(); ++id)
        if (text_similarity(unit, texts_[id]) > 0) it->second.push_back(id);
    return it->second;
  }
  const std::vector<std::size_t>& positions(std::uint32_t id) const { return positions_[id]; }
  std::size_t segment_start(std::size_t s) const { return segment_start_[s]; }
  std::size_t segment_of(std::size_t g) const {
    return static_cast<std::size_t>(std::upper_bound(segment_start_.begin(), segment_start_.end(), g) -
                                    segment_start_.begin()) -
           1;
  }

 private:
  std::vector<std::string_view> texts_;
  std::vector<std::vector<std::size_t>> positions_;  // per id, ascending
  std::vector<std::size_t> segment_start_;           // per segment, plus the end
  std::unordered_map<std::string, std::vector<std::uint32_t>> alike_;
};

// The best place of one sentence from segment `first` on, or nothing. Places
// are visited in text order, as a scan over every position would.
std::optional<Place> best_place(const Units& units, const std::vector<Units>& segment_units, std::size_t first,
                                UnitIndex& index) {
  const std::size_t d = std::min(kAnchorUnits, units.size());
  if (d == 0) return std::nullopt;
  // A mean of 0.6 needs all of one unit, both of two, two of three and three
  // of four units alike: one of the first two is always among them.
  const std::size_t leading = d == 1 ? 1 : 2;
  struct Cursor {
    const std::vector<std::size_t>* list;
    std::size_t at, j;
  };
  std::vector<Cursor> cursors;
  const std::size_t from = index.segment_start(first);
  for (std::size_t j = 0; j < leading; ++j)
    for (std::uint32_t id : index.alike(units[j])) {
      const auto& list = index.positions(id);
      const auto at = std::lower_bound(list.begin(), list.end(), from + j) - list.begin();
      cursors.push_back({&list, static_cast<std::size_t>(at), j});
    }
  // Smallest place first; a place reached through both leading units is visited once.
  using Next = std::pair<std::size_t, std::size_t>;  // place, cursor
  std::priority_queue<Next, std::vector<Next>, std::greater<>> queue;
  auto push = [&](std::size_t c) {
    const Cursor& cur = cursors[c];
    if (cur.at < cur.list->size()) queue.push({(*cur.list)[cur.at] - cur.j, c});
  };
  for (std::size_t c = 0; c < cursors.size(); ++c) push(c);

  std::optional<Place> best;
  std::optional<std::size_t> last_visited;
  while (!queue.empty()) {
    const auto [g, c] = queue.top();
    queue.pop();
    ++cursors[c].at;
    push(c);
    if (last_visited == g) continue;
    last_visited = g;
    const std::size_t s = index.segment_of(g);
    const std::size_t p = g - index.segment_start(s);
    // A second unit at a segment's start names the previous segment's last
    // place: a real place too, scored as the scan would.
    if (s < first) continue;
    const Units& seg = segment_units[s];
    const std::size_t cnt = std::min(d, seg.size() - p);
    // What the sum must reach to matter; with a margin so that rounding never
    // drops a place that the full sum would take.
    const double need = (best ? best->mean : kAnchorMean) * static_cast<double>(d) - 1e-9;
    double sum = 0;
    bool hopeless = false;
    for (std::size_t j = 0; j < cnt; ++j) {
      sum += text_similarity(units[j], seg[p + j]);
      if (sum + static_cast<double>(cnt - j - 1) < need) {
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
  UnitIndex index(segment_units);
  std::vector<SentenceAnchor> anchors;
  std::size_t first = 0;
  for (std::size_t k = 0; k < sentences.size(); ++k) {
    if (first >= segments.size()) continue;
    auto place = best_place(sentences[k].units, segment_units, first, index);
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
  std::size_t m = 0;
  for (std::size_t w = from; w < end; ++w) m += word_units[w].size();
  // Not even the narrowest band would fit: a sentence or window of millions
  // of units is no sentence, and is left unaligned.
  if (m == 0 || n + m > kDtwCells) return {};
  std::vector<const std::string*> t;
  std::vector<std::size_t> t_word;
  t.reserve(m);
  t_word.reserve(m);
  for (std::size_t w = from; w < end; ++w)
    for (const auto& u : word_units[w]) {
      t.push_back(&u);
      t_word.push_back(w);
    }

  // Row i of the table covers the columns [lo(i), hi(i)]: all of them, or,
  // when the whole table would pass kDtwCells, a band around the diagonal
  // wide enough that each row meets the one before, so a path always exists.
  // Only the last row's costs are kept; each cell keeps the way the walk back
  // leaves it, decided as the walk would decide it from the same three costs.
  const bool banded = n * m > kDtwCells;
  const std::size_t half = banded ? (kDtwCells - n - m) / (2 * n) : m;
  auto lo = [&](std::size_t i) -> std::size_t {
    const std::size_t centre = (i - 1) * m / n + 1;
    return banded && centre > half + 1 ? centre - half : 1;
  };
  auto hi = [&](std::size_t i) { return banded ? std::min(m, (i * m + n - 1) / n + half) : m; };
  enum Way : std::uint8_t { Diagonal, Up, Left };
  std::vector<std::size_t> row_start(n + 2, 0);
  for (std::size_t i = 1; i <= n; ++i) row_start[i + 1] = row_start[i] + (hi(i) - lo(i) + 1);
  std::vector<std::uint8_t> way(row_start[n + 1]);

  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double eps = std::numeric_limits<double>::epsilon();
  std::vector<double> prev{0.0}, cur;  // row 0: only D[0][0] is finite
  std::size_t prev_lo = 0, prev_hi = 0;
  auto above = [&](std::size_t j) { return j >= prev_lo && j <= prev_hi ? prev[j - prev_lo] : inf; };
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t a = lo(i), b = hi(i);
    cur.assign(b - a + 1, inf);
    std::uint8_t* row_way = way.data() + row_start[i];
    for (std::size_t j = a; j <= b; ++j) {
      const double diag = above(j - 1), up = above(j), left = j > a ? cur[j - 1 - a] : inf;
      const double v = std::min({diag, up, left});
      // Infinite cells compare by equality: inf - inf is not a number.
      auto at_min = [&](double x) { return x == v || std::abs(x - v) < eps; };
      row_way[j - a] = at_min(diag) ? Diagonal : at_min(up) ? Up : Left;
      cur[j - a] = (1.0 - text_similarity(units[i - 1], *t[j - 1])) + v;
    }
    prev.swap(cur);
    prev_lo = a;
    prev_hi = b;
  }

  std::vector<DtwStep> steps;
  for (std::size_t i = n, j = m; i > 0 && j > 0;) {
    if (j < lo(i) || j > hi(i)) break;  // outside the band: no cell of the path
    switch (way[row_start[i] + (j - lo(i))]) {
      case Diagonal:
        steps.push_back({i - 1, t_word[j - 1], text_similarity(units[i - 1], *t[j - 1])});
        --i;
        --j;
        break;
      case Up:
        --i;
        break;
      default:
        --j;
    }
  }
  std::reverse(steps.begin(), steps.end());
  return steps;
}

}  // namespace quorle::alignment
