#pragma once
// Beam search for encoder-decoder and decoder-only families whose decoder state lives in
// one cache inside their context. Every branch resumes from a snapshot of that cache, so
// the search never re-runs a prefix: restore the branch's snapshot, feed its last token,
// snapshot again. Siblings share their parent's post-step snapshot; the last branch to let
// go of a snapshot frees it. The family supplies four hooks and never shows the model.

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include "engine/core/sonus_decode.h"

namespace core_beam_decode {

struct Config {
  int max_tokens = 512;       // the longest branch, end token included
  int eot_id = 2;             // the end token when stop_ids is empty
  std::vector<int> stop_ids;  // when not empty, the end tokens (the first one is carried)
  int vocab_size = 0;         // length of every logits row
  int beam_size = 1;          // below 1 counts as 1
  int pos_offset = 0;         // decoder position of the first emitted token
  int threads = 1;            // threads that rank the branches' rows in the decoding together

  bool is_end(int t) const {
    if (stop_ids.empty()) return t == eot_id;
    return std::find(stop_ids.begin(), stop_ids.end(), t) != stop_ids.end();
  }
  int carried_end() const { return stop_ids.empty() ? eot_id : stop_ids.front(); }
};

struct Result {
  std::vector<int> tokens;
  std::vector<float> probs;
};

namespace detail {

// Owns one snapshot and frees it through the family's hook when the last branch goes.
template <class FreeState>
struct Holder {
  void* state;
  const FreeState* release;
  Holder(void* s, const FreeState* r) : state(s), release(r) {}
  ~Holder() {
    if (state) (*release)(state);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
};

struct Candidate {
  int parent;
  int token;
  double score;
  float prob;
  bool carried;
};

// The `keep` highest-scoring candidates first, in descending score. Equal scores keep
// their order of making, so a run is reproducible.
inline void keep_best(std::vector<Candidate>& cands, size_t keep) {
  std::vector<size_t> order(cands.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [&](size_t a, size_t b) { return cands[a].score > cands[b].score || (cands[a].score == cands[b].score && a < b); });
  std::vector<Candidate> kept;
  kept.reserve(keep);
  for (size_t i = 0; i < keep; ++i) kept.push_back(cands[order[i]]);
  cands = std::move(kept);
}

// The next beam from the `keep` best candidates: a carried one keeps its branch as it is;
// another extends its parent by its token, and `grow(branch, parent)` gives it what the
// parent's step left (its cache state).
template <class Branch, class IsEnd, class Grow>
std::vector<Branch> next_beam(const std::vector<Branch>& beam, std::vector<Candidate>& cands, size_t keep, IsEnd is_end,
                              Grow grow) {
  keep_best(cands, std::min(cands.size(), keep));
  std::vector<Branch> next;
  next.reserve(cands.size());
  for (const Candidate& c : cands) {
    Branch b = beam[static_cast<size_t>(c.parent)];
    if (!c.carried) {
      b.tokens.push_back(c.token);
      b.probs.push_back(c.prob);
      b.score = c.score;
      b.finished = is_end(c.token);
      grow(b, static_cast<size_t>(c.parent));
    }
    next.push_back(std::move(b));
  }
  return next;
}

}  // namespace detail

// save_state(ctx) -> void*; restore_state(ctx, void*); free_state(void*);
// step(ctx, token, position) -> malloc'd logits of vocab_size, or null on failure.
template <class Ctx, class SaveState, class RestoreState, class FreeState, class Step>
Result run_with_probs_branched(Ctx* ctx, const float* first_logits, SaveState save_state, RestoreState restore_state,
                               FreeState free_state, Step step, const Config& cfg) {
  using HolderPtr = std::shared_ptr<detail::Holder<FreeState>>;
  struct Branch {
    std::vector<int> tokens;
    std::vector<float> probs;
    double score = 0.0;
    bool finished = false;
    HolderPtr state;
  };
  Result result;
  if (first_logits == nullptr || cfg.vocab_size <= 0) return result;
  const int k = std::max(1, cfg.beam_size);
  auto is_end = [&](int t) { return cfg.is_end(t); };
  const int carried_end = cfg.carried_end();
  auto hold = [&](void* s) { return std::make_shared<detail::Holder<FreeState>>(s, &free_state); };

  std::vector<Branch> beam;
  {
    HolderPtr root = hold(save_state(ctx));
    std::vector<int32_t> ids;
    std::vector<double> lps;
    sonus_topk_logprobs(first_logits, cfg.vocab_size, k, ids, lps);
    for (size_t j = 0; j < ids.size(); ++j)
      beam.push_back({{ids[j]}, {static_cast<float>(std::exp(lps[j]))}, lps[j], is_end(ids[j]), root});
  }
  if (beam.empty()) return result;

  std::vector<int32_t> ids;
  std::vector<double> lps;
  std::vector<detail::Candidate> cands;
  while (static_cast<int>(beam.front().tokens.size()) < cfg.max_tokens && !beam.front().finished) {
    cands.clear();
    cands.reserve(static_cast<size_t>(k) * static_cast<size_t>(k + 1));
    std::vector<HolderPtr> slots(beam.size());
    for (size_t i = 0; i < beam.size(); ++i) {
      Branch& b = beam[i];
      if (b.finished) {
        cands.push_back({static_cast<int>(i), carried_end, b.score, 1.0f, true});
        continue;
      }
      restore_state(ctx, b.state->state);
      float* logits = step(ctx, b.tokens.back(), cfg.pos_offset + static_cast<int>(b.tokens.size()) - 1);
      if (logits == nullptr) {
        b.finished = true;  // leaves the beam: it makes no candidate
        continue;
      }
      slots[i] = hold(save_state(ctx));
      sonus_topk_logprobs(logits, cfg.vocab_size, k, ids, lps);
      std::free(logits);
      for (size_t j = 0; j < ids.size(); ++j)
        cands.push_back({static_cast<int>(i), ids[j], b.score + lps[j], static_cast<float>(std::exp(lps[j])), false});
    }
    if (cands.empty()) break;
    beam = detail::next_beam(beam, cands, static_cast<size_t>(k), is_end,
                             [&](Branch& b, size_t parent) { b.state = slots[parent]; });
  }
  result.tokens = std::move(beam.front().tokens);
  result.probs = std::move(beam.front().probs);
  return result;
}

// The same search with every live branch's next token decoded in one run. The cache is a
// set of rows: the prompt fills rows [0, first_row), and each fed token takes the next free
// row, so a branch's rows rise in the order it was fed and its keys are read in the order a
// cache of its own would hold them. Branches share the rows of their common prefix; nothing
// is copied. step_rows(ctx, tokens, positions, rows, mask, n_rows) decodes tokens[i] at
// decoder position positions[i] into cache row rows[i], attending to the rows its line of
// `mask` leaves open (n_rows F16 values a token: 0 or -infinity), and returns malloc'd
// logits of vocab_size per token, or null on failure. A search needs at most
// first_row + beam_size * max_tokens rows (row_budget says so).
inline int row_budget(const Config& cfg, int first_row) {
  return first_row + std::max(1, cfg.beam_size) * std::max(1, cfg.max_tokens);
}

template <class Ctx, class StepRows>
Result run_with_probs_batched(Ctx* ctx, const float* first_logits, int first_row, StepRows step_rows,
                              const Config& cfg) {
  struct Branch {
    std::vector<int> tokens;
    std::vector<float> probs;
    double score = 0.0;
    bool finished = false;
    std::shared_ptr<const std::vector<int>> rows;  // cache rows of the tokens fed so far
  };
  Result result;
  if (first_logits == nullptr || cfg.vocab_size <= 0) return result;
  const int k = std::max(1, cfg.beam_size);
  auto is_end = [&](int t) { return cfg.is_end(t); };
  const int carried_end = cfg.carried_end();

  std::vector<Branch> beam;
  {
    auto none = std::make_shared<const std::vector<int>>();
    std::vector<int32_t> ids;
    std::vector<double> lps;
    sonus_topk_logprobs(first_logits, cfg.vocab_size, k, ids, lps);
    for (size_t j = 0; j < ids.size(); ++j)
      beam.push_back({{ids[j]}, {static_cast<float>(std::exp(lps[j]))}, lps[j], is_end(ids[j]), none});
  }
  if (beam.empty()) return result;

  int next_row = first_row;
  std::vector<int32_t> tokens, positions, rows;
  std::vector<std::vector<int32_t>> row_ids;
  std::vector<std::vector<double>> row_lps;
  std::vector<ggml_fp16_t> mask;
  std::vector<detail::Candidate> cands;
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
  while (static_cast<int>(beam.front().tokens.size()) < cfg.max_tokens && !beam.front().finished) {
    std::vector<size_t> fed;  // the branches decoded this round, in beam order
    tokens.clear();
    positions.clear();
    rows.clear();
    for (size_t i = 0; i < beam.size(); ++i) {
      if (beam[i].finished) continue;
      fed.push_back(i);
      tokens.push_back(beam[i].tokens.back());
      positions.push_back(cfg.pos_offset + static_cast<int>(beam[i].tokens.size()) - 1);
      rows.push_back(next_row++);
    }
    std::vector<std::shared_ptr<const std::vector<int>>> grown(beam.size());
    float* logits = nullptr;
    if (!fed.empty()) {
      const int n_rows = next_row;
      mask.assign(fed.size() * static_cast<size_t>(n_rows), shut);
      for (size_t f = 0; f < fed.size(); ++f) {
        ggml_fp16_t* line = mask.data() + f * static_cast<size_t>(n_rows);
        std::fill(line, line + first_row, open);
        for (int r : *beam[fed[f]].rows) line[r] = open;
        line[rows[f]] = open;
        auto mine = std::make_shared<std::vector<int>>(*beam[fed[f]].rows);
        mine->push_back(rows[f]);
        grown[fed[f]] = std::move(mine);
      }
      logits = step_rows(ctx, tokens, positions, rows, mask, n_rows);
    }
    if (logits != nullptr)
      sonus_topk_logprobs_rows(logits, static_cast<int>(fed.size()), cfg.vocab_size, k, row_ids, row_lps, cfg.threads);
    cands.clear();
    cands.reserve(static_cast<size_t>(k) * static_cast<size_t>(k + 1));
    for (size_t i = 0, f = 0; i < beam.size(); ++i) {
      Branch& b = beam[i];
      if (b.finished) {
        cands.push_back({static_cast<int>(i), carried_end, b.score, 1.0f, true});
        continue;
      }
      const size_t row = f++;
      if (logits == nullptr) {
        b.finished = true;  // leaves the beam: it makes no candidate
        continue;
      }
      const std::vector<int32_t>& best = row_ids[row];
      const std::vector<double>& best_lps = row_lps[row];
      for (size_t j = 0; j < best.size(); ++j)
        cands.push_back(
            {static_cast<int>(i), best[j], b.score + best_lps[j], static_cast<float>(std::exp(best_lps[j])), false});
    }
    std::free(logits);
    if (cands.empty()) break;
    beam = detail::next_beam(beam, cands, static_cast<size_t>(k), is_end,
                             [&](Branch& b, size_t parent) { b.rows = grown[parent]; });
  }
  result.tokens = std::move(beam.front().tokens);
  result.probs = std::move(beam.front().probs);
  return result;
}

}  // namespace core_beam_decode
