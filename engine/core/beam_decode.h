#pragma once
// Beam search for encoder-decoder and decoder-only families whose decoder state lives in
// one cache inside their context. Every branch resumes from a snapshot of that cache, so
// the search never re-runs a prefix: restore the branch's snapshot, feed its last token,
// snapshot again. Siblings share their parent's post-step snapshot; the last branch to let
// go of a snapshot frees it. The family supplies four hooks and never shows the model.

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
  auto is_end = [&](int t) {
    if (cfg.stop_ids.empty()) return t == cfg.eot_id;
    return std::find(cfg.stop_ids.begin(), cfg.stop_ids.end(), t) != cfg.stop_ids.end();
  };
  const int carried_end = cfg.stop_ids.empty() ? cfg.eot_id : cfg.stop_ids.front();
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
    detail::keep_best(cands, std::min(cands.size(), static_cast<size_t>(k)));
    std::vector<Branch> next;
    next.reserve(cands.size());
    for (const detail::Candidate& c : cands) {
      const Branch& parent = beam[static_cast<size_t>(c.parent)];
      Branch nb{parent.tokens, parent.probs, parent.score, parent.finished, parent.state};
      if (!c.carried) {
        nb.tokens.push_back(c.token);
        nb.probs.push_back(c.prob);
        nb.score = c.score;
        nb.finished = is_end(c.token);
        nb.state = slots[static_cast<size_t>(c.parent)];
      }
      next.push_back(std::move(nb));
    }
    beam = std::move(next);
  }
  result.tokens = std::move(beam.front().tokens);
  result.probs = std::move(beam.front().probs);
  return result;
}

}  // namespace core_beam_decode
