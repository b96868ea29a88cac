#include "alignment/spans.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "alignment/similarity.h"

namespace quorle::alignment {

namespace {

constexpr double kNone = -std::numeric_limits<double>::infinity();
constexpr std::uint32_t kNoBack = std::numeric_limits<std::uint32_t>::max();

// One column of one 64-row block of the bit-parallel edit distance (Myers):
// `pv`/`mv` mark the rows whose cell is one more / one less than the cell
// above, `eq` the rows whose unit is equal to the column's. `carry` is the
// change along the row above the block (+1 at the table's top row); the
// result is the change along row `out_bit` of the block.
inline int myers_step(std::uint64_t& pv, std::uint64_t& mv, std::uint64_t eq, int carry, unsigned out_bit) {
  const std::uint64_t xv = eq | mv;
  if (carry < 0) eq |= 1;
  const std::uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
  std::uint64_t ph = mv | ~(xh | pv);
  std::uint64_t mh = pv & xh;
  const int out = static_cast<int>((ph >> out_bit) & 1) - static_cast<int>((mh >> out_bit) & 1);
  ph <<= 1;
  mh <<= 1;
  if (carry < 0) mh |= 1;
  if (carry > 0) ph |= 1;
  pv = mh | ~(xv | ph);
  mv = ph & xv;
  return out;
}

// The span score of a plain edit distance between n and m units, which is at
// most the longer length: nothing to clamp.
inline double whole_score(long distance, std::size_t n, std::size_t m) {
  return m == 0 ? 0.0 : 1.0 - static_cast<double>(distance) / static_cast<double>(std::max(n, m));
}

// Shares [start, end) by unit count: each sentence its proportion of the
// whole range, the last one what is left.
void split_span_by_length(const std::vector<std::size_t>& run, std::size_t start, std::size_t end,
                          const std::vector<ManuscriptSentence>& sentences, SpanList& spans) {
  if (run.empty() || end == start) return;
  double total = 0;
  for (auto k : run) total += static_cast<double>(std::max<std::size_t>(sentences[k].units.size(), 1));
  std::size_t pos = start;
  for (std::size_t r = 0; r < run.size(); ++r) {
    const double weight = static_cast<double>(std::max<std::size_t>(sentences[run[r]].units.size(), 1));
    const std::size_t n = r + 1 == run.size()
                              ? end - pos
                              : static_cast<std::size_t>(std::round(weight / total * static_cast<double>(end - start)));
    const std::size_t stop = std::min(end, pos + std::max<std::size_t>(n, 1));
    if (pos < stop) {
      spans[run[r]] = SentenceSpan{pos, stop};
      pos = stop;
    }
  }
}

// Gives the sentences `kept` (all with units) spans that tile [start, end),
// chosen for the highest summed score over every way to tile it.
void search_run(const std::vector<std::size_t>& kept, std::size_t start, std::size_t end,
                const std::vector<ManuscriptSentence>& sentences, SpanScorer& scorer, SpanList& spans) {
  const std::size_t t = kept.size();
  if (end <= start || t == 0) return;
  const std::size_t L = end - start;
  if (L < t) return split_span_by_length(kept, start, end, sentences, spans);

  // best[k][p] rolls over two rows; back keeps every row for the walk back.
  std::vector<double> best(L + 1, kNone), next(L + 1);
  best[0] = 0;
  std::vector<std::uint32_t> back((t + 1) * (L + 1), kNoBack);
  auto offer = [&](std::size_t k, std::size_t p, std::size_t q, double v) {
    if (v > next[q]) {
      next[q] = v;
      back[(k + 1) * (L + 1) + q] = static_cast<std::uint32_t>(p);
    }
  };
  for (std::size_t k = 0; k < t; ++k) {
    const Units& units = sentences[kept[k]].units;
    const std::size_t limit = 2 * units.size() + 6;
    const std::size_t last_end = L - t + k + 1;
    scorer.set_sentence(units);
    std::fill(next.begin(), next.end(), kNone);
    auto open = [&](std::size_t p) { return best[p] != kNone && p + (t - k) <= L; };

    // The stretch to last_end, scored for every start at once.
    std::size_t far_first = L + 1;
    for (std::size_t p = 0; p <= L && far_first > L; ++p)
      if (open(p) && p + limit < last_end) far_first = p;
    std::vector<double> far;
    if (far_first <= L) far = scorer.starts_before(start + far_first, start + last_end);

    for (std::size_t p = 0; p <= L; ++p) {
      if (!open(p)) continue;
      const std::size_t q_max = std::min(p + limit, last_end);
      const auto& near = scorer.ends_after(start + p, q_max - p);
      for (std::size_t q = p + 1; q <= q_max; ++q) offer(k, p, q, near[q - p - 1] + best[p]);
      if (p + limit < last_end) offer(k, p, last_end, far[p - far_first] + best[p]);
    }
    std::swap(best, next);
  }
  if (best[L] == kNone) return split_span_by_length(kept, start, end, sentences, spans);
  std::size_t q = L;
  for (std::size_t k = t; k >= 1; --k) {
    const std::uint32_t p = back[k * (L + 1) + q];
    if (p == kNoBack) break;
    spans[kept[k - 1]] = SentenceSpan{start + p, start + q};
    q = p;
  }
}

// Runs longer than this (sentences times words) are searched in pieces.
constexpr std::size_t kWholeRunCells = 4'000'000;
constexpr std::size_t kPieceCells = 40'000;

// Gives the run's sentences spans that tile [start, end), chosen for the
// highest summed score.
void refine_sentence_matches(const std::vector<std::size_t>& run_sentences, std::size_t start, std::size_t end,
                             const std::vector<ManuscriptSentence>& sentences, SpanScorer& scorer, SpanList& spans) {
  std::vector<std::size_t> kept;
  for (auto k : run_sentences)
    if (!sentences[k].units.empty()) kept.push_back(k);
  const std::size_t t = kept.size();
  if (end <= start || t == 0) return;
  const std::size_t L = end - start;
  if (L < t) return split_span_by_length(kept, start, end, sentences, spans);

  // Nothing of the run alike: every tiling scores 0, and the search keeps the
  // first one it meets, one word to each sentence and the rest to the last.
  std::vector<const Units*> units;
  for (auto k : kept) units.push_back(&sentences[k].units);
  if (!scorer.any_alike(units, start, end)) {
    for (std::size_t i = 0; i + 1 < t; ++i) spans[kept[i]] = SentenceSpan{start + i, start + i + 1};
    spans[kept[t - 1]] = SentenceSpan{start + t - 1, end};
    return;
  }
  if (t * L <= kWholeRunCells) return search_run(kept, start, end, sentences, scorer, spans);

  // A long run without anchors (a script that hardly matches): its sentences
  // and words are cut into pieces in proportion to the sentences' units, and
  // each piece searched on its own, so the work stays near linear.
  const auto pieces = std::min<std::size_t>(
      t, static_cast<std::size_t>(
             std::ceil(std::sqrt(static_cast<double>(t) * static_cast<double>(L) / static_cast<double>(kPieceCells)))));
  std::vector<double> weight_before(t + 1, 0);
  for (std::size_t i = 0; i < t; ++i)
    weight_before[i + 1] = weight_before[i] + static_cast<double>(sentences[kept[i]].units.size());
  std::size_t word = start;
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    const std::size_t first = piece * t / pieces, stop = (piece + 1) * t / pieces;
    const std::size_t word_end =
        piece + 1 == pieces
            ? end
            : start +
                  static_cast<std::size_t>(std::round(weight_before[stop] / weight_before[t] * static_cast<double>(L)));
    const std::vector<std::size_t> part(kept.begin() + static_cast<std::ptrdiff_t>(first),
                                        kept.begin() + static_cast<std::ptrdiff_t>(stop));
    search_run(part, word, std::max(word, word_end), sentences, scorer, spans);
    word = std::max(word, word_end);
  }
}

std::vector<std::size_t> sentence_range(std::size_t from, std::size_t to) {
  std::vector<std::size_t> out;
  for (std::size_t k = from; k < to; ++k) out.push_back(k);
  return out;
}

}  // namespace

SpanScorer::SpanScorer(const std::vector<Units>& word_units) {
  std::unordered_map<std::string_view, std::uint32_t> ids;
  word_first_unit_.reserve(word_units.size() + 1);
  for (const auto& units : word_units) {
    word_first_unit_.push_back(unit_ids_.size());
    for (const auto& u : units) {
      auto [it, added] = ids.try_emplace(u, static_cast<std::uint32_t>(unit_text_.size()));
      if (added) {
        unit_text_.push_back(u);
        unit_plain_.push_back(plain_char(u));
      }
      unit_ids_.push_back(it->second);
    }
  }
  word_first_unit_.push_back(unit_ids_.size());
}

bool SpanScorer::any_alike(const std::vector<const Units*>& sentence_units, std::size_t first_word,
                           std::size_t end_word) const {
  std::vector<char> present(unit_text_.size(), 0);
  std::vector<std::uint32_t> ids;
  for (std::size_t u = unit_offset(first_word); u < unit_offset(end_word); ++u)
    if (!present[unit_ids_[u]]) {
      present[unit_ids_[u]] = 1;
      ids.push_back(unit_ids_[u]);
    }
  std::unordered_set<std::string_view> seen;
  for (const Units* units : sentence_units)
    for (const auto& u : *units) {
      if (!seen.insert(u).second) continue;
      for (std::uint32_t id : ids)
        if (text_similarity(u, unit_text_[id]) > 0) return true;
    }
  return false;
}

void SpanScorer::set_sentence(const Units& units) {
  units_ = &units;
  ++sentence_;
  if (sentence_ == 0) {  // wrapped: no entry may look current
    std::fill(known_.begin(), known_.end(), 0);
    sentence_ = 1;
  }
  const std::size_t ids = unit_text_.size(), n = units.size();
  blocks_ = (n + 63) / 64;
  known_.resize(ids, 0);
  sim_.resize(ids * n);
  equal_.resize(ids * blocks_);
  equal_reversed_.resize(ids * blocks_);
  binary_ = true;
  checked_first_ = checked_end_ = 0;
  sentence_plain_.clear();
  for (const auto& u : units) sentence_plain_.push_back(plain_char(u));
}

const double* SpanScorer::similarities(std::uint32_t id) {
  const std::size_t n = units_->size();
  double* s = sim_.data() + id * n;
  if (known_[id] == sentence_) return s;
  known_[id] = sentence_;
  std::uint64_t* eq = equal_.data() + id * blocks_;
  std::uint64_t* eq_rev = equal_reversed_.data() + id * blocks_;
  std::fill(eq, eq + blocks_, 0);
  std::fill(eq_rev, eq_rev + blocks_, 0);
  const char32_t plain = unit_plain_[id];
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t own = sentence_plain_[i];
    s[i] = plain && own ? (plain == own ? 1.0 : 0.0) : text_similarity((*units_)[i], unit_text_[id]);
    if (s[i] == 1.0) {
      eq[i / 64] |= std::uint64_t{1} << (i % 64);
      eq_rev[(n - 1 - i) / 64] |= std::uint64_t{1} << ((n - 1 - i) % 64);
    } else if (s[i] != 0.0) {
      binary_ = false;
    }
  }
  return s;
}

bool SpanScorer::binary_over(std::size_t first_unit, std::size_t end_unit) {
  // The search asks for windows that overlap the one before: only what is new is looked at.
  if (first_unit < checked_first_ || first_unit > checked_end_) checked_first_ = checked_end_ = first_unit;
  for (std::size_t u = checked_end_; u < end_unit && binary_; ++u)
    if (known_[unit_ids_[u]] != sentence_) similarities(unit_ids_[u]);
  if (binary_) checked_end_ = std::max(checked_end_, end_unit);
  return binary_;
}

double SpanScorer::score(double distance, std::size_t m) const {
  if (m == 0) return 0.0;
  const double longest = static_cast<double>(std::max(units_->size(), m));
  return std::clamp(1.0 - distance / longest, 0.0, 1.0);
}

std::size_t SpanScorer::unit_offset(std::size_t word) const {
  return word_first_unit_[std::min(word, word_first_unit_.size() - 1)];
}

// The bit-parallel edit distance of Myers, in blocks of 64 rows: bit i of a
// block stands for row i + 1 of the table, `plus_`/`minus_` mark the rows
// whose cell is one more / one less than the cell above. The top row grows by
// one a column, and rows past the sentence's end never match, so they change
// nothing above them.
int SpanScorer::advance(std::uint32_t id, bool reversed) {
  const std::uint64_t* eq = (reversed ? equal_reversed_ : equal_).data() + id * blocks_;
  const auto last = static_cast<unsigned>((units_->size() - 1) % 64);
  int carry = 1;
  for (std::size_t b = 0; b < blocks_; ++b) carry = myers_step(plus_[b], minus_[b], eq[b], carry, b + 1 < blocks_ ? 63 : last);
  return carry;
}

// Column by column: after the units of each word, the last cell is the
// distance of the sentence against the words so far.
const std::vector<double>& SpanScorer::ends_after(std::size_t from, std::size_t count) {
  const std::size_t n = units_->size();
  scores_.clear();
  std::size_t m = 0;
  if (binary_over(unit_offset(from), unit_offset(from + count))) {
    long distance = static_cast<long>(n);
    if (blocks_ == 1) {  // the usual sentence: the whole column in two registers
      std::uint64_t pv = ~std::uint64_t{0}, mv = 0;
      const auto last = static_cast<unsigned>(n - 1);
      for (std::size_t w = from; w < from + count; ++w) {
        for (std::size_t u = unit_offset(w), e = unit_offset(w + 1); u < e; ++u, ++m)
          distance += myers_step(pv, mv, equal_[unit_ids_[u]], 1, last);
        scores_.push_back(whole_score(distance, n, m));
      }
      return scores_;
    }
    plus_.assign(blocks_, ~std::uint64_t{0});
    minus_.assign(blocks_, 0);
    for (std::size_t w = from; w < from + count; ++w) {
      for (std::size_t u = unit_offset(w), e = unit_offset(w + 1); u < e; ++u, ++m)
        distance += advance(unit_ids_[u], false);
      scores_.push_back(whole_score(distance, n, m));
    }
    return scores_;
  }
  column_.resize(n + 1);
  for (std::size_t i = 0; i <= n; ++i) column_[i] = static_cast<double>(i);
  for (std::size_t w = from; w < from + count; ++w) {
    for (std::size_t u = unit_offset(w); u < unit_offset(w + 1); ++u) {
      const double* sim = similarities(unit_ids_[u]);
      double diag = column_[0];
      column_[0] = static_cast<double>(++m);
      for (std::size_t i = 1; i <= n; ++i) {
        const double left = column_[i];
        column_[i] = std::min({column_[i - 1] + 1, left + 1, diag + 1 - sim[i - 1]});
        diag = left;
      }
    }
    scores_.push_back(score(column_[n], m));
  }
  return scores_;
}

// The same table over both unit lists reversed: an edit distance does not
// change when both sides are read backwards, and each word read adds one
// earlier start.
const std::vector<double>& SpanScorer::starts_before(std::size_t first, std::size_t end) {
  const std::size_t n = units_->size();
  scores_.assign(end > first ? end - first : 0, 0.0);
  std::size_t m = 0;
  if (binary_over(unit_offset(first), unit_offset(end))) {
    plus_.assign(blocks_, ~std::uint64_t{0});
    minus_.assign(blocks_, 0);
    long distance = static_cast<long>(n);
    for (std::size_t w = end; w-- > first;) {
      for (std::size_t u = unit_offset(w + 1), b = unit_offset(w); u-- > b; ++m) distance += advance(unit_ids_[u], true);
      scores_[w - first] = whole_score(distance, n, m);
    }
    return scores_;
  }
  column_.resize(n + 1);
  for (std::size_t i = 0; i <= n; ++i) column_[i] = static_cast<double>(i);
  for (std::size_t w = end; w-- > first;) {
    for (std::size_t u = unit_offset(w + 1); u-- > unit_offset(w);) {
      const double* sim = similarities(unit_ids_[u]);
      double diag = column_[0];
      column_[0] = static_cast<double>(++m);
      for (std::size_t i = 1; i <= n; ++i) {
        const double left = column_[i];
        column_[i] = std::min({column_[i - 1] + 1, left + 1, diag + 1 - sim[n - i]});
        diag = left;
      }
    }
    scores_[w - first] = score(column_[n], m);
  }
  return scores_;
}

SpanList assign_sentence_times(std::size_t sentence_count, const std::vector<SentenceAnchor>& anchors,
                               std::size_t word_count, const std::vector<ManuscriptSentence>& sentences,
                               const std::vector<Units>& word_units) {
  SpanList spans(sentence_count);
  if (word_count == 0) return spans;

  std::vector<SentenceAnchor> kept;
  for (const auto& a : anchors) {
    if (!kept.empty() && a.sentence_index == kept.back().sentence_index) {
      if (a.score > kept.back().score) kept.back() = a;
    } else if (kept.empty() || a.word_index >= kept.back().word_index) {
      kept.push_back(a);
    }
  }

  SpanScorer scorer(word_units);
  auto run = [&](std::size_t first_sentence, std::size_t end_sentence, std::size_t start, std::size_t end) {
    refine_sentence_matches(sentence_range(first_sentence, std::min(end_sentence, sentence_count)), start, end,
                            sentences, scorer, spans);
  };
  if (kept.empty()) {
    run(0, sentence_count, 0, word_count);
  } else {
    if (kept[0].sentence_index > 0 && kept[0].word_index > 0) run(0, kept[0].sentence_index, 0, kept[0].word_index);
    for (std::size_t i = 1; i < kept.size(); ++i) {
      const auto &p = kept[i - 1], &c = kept[i];
      if (p.word_index < c.word_index && p.sentence_index < c.sentence_index)
        run(p.sentence_index, c.sentence_index, p.word_index, c.word_index);
    }
    run(kept.back().sentence_index, sentence_count, kept.back().word_index, word_count);
  }

  for (std::size_t k = 0; k < sentence_count; ++k) {
    const std::size_t u = k < sentences.size() ? sentences[k].units.size() : 0;
    if (!spans[k] || u == 0) continue;
    const std::size_t cap = 3 * u < 6 ? 5 : 3 * u;
    if (spans[k]->end_word - spans[k]->first_word > cap) spans[k]->end_word = spans[k]->first_word + cap;
  }
  return spans;
}

void fill_unmatched_gaps(const std::vector<ManuscriptSentence>& sentences, SpanList& spans, std::size_t word_count) {
  // The first timed span from each index on, as the spans stand now: a
  // sentence is filled only after all before it, so what follows it is
  // still unchanged when its turn comes.
  std::vector<std::optional<std::size_t>> next_first(spans.size() + 1);
  for (std::size_t j = spans.size(); j-- > 0;)
    next_first[j] = spans[j] ? std::optional<std::size_t>(spans[j]->first_word) : next_first[j + 1];
  std::optional<std::size_t> prev_end;
  for (std::size_t k = 0; k < spans.size() && k < sentences.size(); ++k) {
    if (!spans[k] && !sentences[k].units.empty()) {
      const std::optional<std::size_t> next_start = next_first[k + 1];
      if (prev_end && next_start) {
        if (*prev_end < *next_start) spans[k] = SentenceSpan{*prev_end, *next_start};
      } else if (prev_end) {
        if (*prev_end < word_count) spans[k] = SentenceSpan{*prev_end, word_count};
      } else if (next_start) {
        if (*next_start > 0) spans[k] = SentenceSpan{0, *next_start};
      }
    }
    if (spans[k]) prev_end = spans[k]->end_word;
  }
}

}  // namespace quorle::alignment
