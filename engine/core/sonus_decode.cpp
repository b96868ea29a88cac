/*
 * Turns rows of logits into token choices and drives two decode loops, one greedy or sampling and
 * one beam search, over the caller's embed and step callbacks. Both loops embed ids, run a step at
 * a cache position, score the returned row and release both buffers with std::free, so the
 * callbacks must return malloc'd memory. The greedy loop feeds one token at a growing position,
 * while the beam search replays each hypothesis from the same one. A null from a callback ends the
 * greedy loop or that beam, and the tokens decoded so far are still returned.
 */
#include "engine/core/sonus_decode.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "engine/core/workers.h"

int sonus_argmax(const float* logits, int n) {
  if (!logits || n < 2) return 0;
  int best = 0;
  for (int i = 1; i < n; ++i) {
    // The strict comparison keeps the lowest id among equal values.
    if (logits[i] > logits[best]) best = i;
  }
  return best;
}

// Gives the softmax probability of the token whose logit is `reference`, as 1 / Σ exp(logit -
// reference). Logits 2 and 0 with reference 2 give 1 / (1 + 0.135) = 0.88. If the sum overflows to
// infinity, the result is 0.
float sonus_softmax_norm(const float* logits, int n, float reference) {
  if (!logits || n < 1) return 0.0f;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += std::exp(static_cast<double>(logits[i] - reference));
  return sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f;
}

int sonus_sample_token(const float* logits, int n, float temperature, std::mt19937_64& rng) {
  if (!logits || n < 1) return 0;
  // Needs a positive temperature; the greedy loop calls this only in that case.
  const float s = 1.0f / temperature;
  float m = s * logits[0];
  for (int i = 1; i < n; ++i) m = std::max(m, s * logits[i]);
  std::vector<double> w(static_cast<size_t>(n));
  double total = 0.0;
  for (int i = 0; i < n; ++i) {
    // Subtracting the maximum makes the largest weight exp(0) = 1, so large logits cannot
    // overflow.
    const float e = s * logits[i] - m;
    w[static_cast<size_t>(i)] = std::exp(static_cast<double>(e));
    total += w[static_cast<size_t>(i)];
  }
  // Written as a negation so that a NaN total also falls back to the argmax.
  if (!(total > 0.0)) return sonus_argmax(logits, n);
  const uint64_t r = rng();
  // The top 53 bits become a fraction in [0, 1), scaled by the total instead of normalising the
  // weights. With weights 1 and 0.5, a fraction of 0.8 gives u = 1.2 and picks index 1.
  const double u = static_cast<double>(r >> 11) * 0x1.0p-53 * total;
  double running = 0.0;
  for (int i = 0; i < n; ++i) {
    running += w[static_cast<size_t>(i)];
    if (u <= running) return i;
  }
  return n - 1;
}

// Draws from std::rand, so results depend on the process-wide seed. The reported probability
// includes the temperature when sampling and leaves it out in the greedy case.
int glm_asr_sample(const float* logits, int n, float temperature, float* out_prob) {
  if (out_prob) *out_prob = 0.0f;
  if (!logits || n < 1) return 0;
  int best = 0;
  for (int i = 1; i < n; ++i)
    if (logits[i] > logits[best]) best = i;
  const float m = logits[best];
  // Also takes the greedy path for a NaN temperature.
  if (!(temperature > 0.0f)) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += std::exp(logits[i] - m);
    if (out_prob) *out_prob = sum > 0.0f ? 1.0f / sum : 0.0f;
    return best;
  }
  std::vector<float> p(static_cast<size_t>(n));
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += p[static_cast<size_t>(i)] = std::exp((logits[i] - m) / temperature);
  for (float& v : p) v /= sum;
  // over RAND_MAX: a fixed 32767 would put u far above 1 where RAND_MAX is larger, and
  // every draw would land on the last token
  const float u = static_cast<float>(std::rand()) / static_cast<float>(RAND_MAX);
  float running = 0.0f;
  // The last token is the default because u can be exactly 1 while rounding leaves the running sum
  // slightly below it.
  int pick = n - 1;
  for (int i = 0; i < n; ++i) {
    running += p[static_cast<size_t>(i)];
    if (running >= u) {
      pick = i;
      break;
    }
  }
  if (out_prob) *out_prob = p[static_cast<size_t>(pick)];
  return pick;
}

void sonus_topk_logprobs(const float* logits, int n, int k, std::vector<int32_t>& ids, std::vector<double>& logprobs) {
  ids.clear();
  logprobs.clear();
  if (!logits || n < 1 || k < 1) return;
  const int kk = std::min(n, k);
  float m = logits[0];
  if (kk <= 64) {
    // A beam's few best in the same pass as the maximum, the best first: a later value
    // equal to one kept does not displace it, so equal values keep the lower id first. A
    // search calls this for every branch and step over the whole vocabulary, so no index
    // table and no sort.
    for (int i = 0; i < n; ++i) {
      const float v = logits[i];
      m = std::max(m, v);
      // Once the list is full, most values stop at this one comparison with the worst kept. For k
      // = 2 and logits 1, 3, 2 the list goes from [0] to [1, 0], then to [1, 2, 0], and loses its
      // last entry.
      if (static_cast<int>(ids.size()) == kk && !(v > logits[ids.back()])) continue;
      auto at = ids.end();
      while (at != ids.begin() && logits[*(at - 1)] < v) --at;
      ids.insert(at, i);
      if (static_cast<int>(ids.size()) > kk) ids.pop_back();
    }
  } else {
    for (int i = 1; i < n; ++i) m = std::max(m, logits[i]);
    std::vector<int32_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    // Equal values keep the lower id first, so the result does not depend on the sort.
    std::partial_sort(order.begin(), order.begin() + kk, order.end(),
                      [&](int32_t a, int32_t b) { return logits[a] > logits[b] || (logits[a] == logits[b] && a < b); });
    ids.assign(order.begin(), order.begin() + kk);
  }
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += std::exp(static_cast<double>(logits[i]) - m);
  // The log of the softmax denominator over all n logits, not only the k kept. The maximum is
  // taken out before the exponentials and added back here to avoid overflow; two logits of 0 give
  // z = 0.693 and a log-probability of -0.693 each.
  const double z = std::log(sum) + m;
  for (int32_t id : ids) logprobs.push_back(static_cast<double>(logits[id]) - z);
}

void sonus_topk_logprobs_rows(const float* logits, int rows, int n, int k, std::vector<std::vector<int32_t>>& ids,
                              std::vector<std::vector<double>>& logprobs, int threads) {
  rows = std::max(rows, 0);
  // Sized before the parallel loop, so each iteration writes only its own two slots and no lock is
  // needed.
  ids.resize(static_cast<size_t>(rows));
  logprobs.resize(static_cast<size_t>(rows));
  // a row is a pass of exponentials over the vocabulary: the search's one serial stretch
  // between two decode steps once the branches decode together
  const int t = std::max(1, std::min(threads, rows));
  sonus::first_failure failure;  // an exception may not leave the region
#pragma omp parallel for schedule(static) num_threads(t) if (t > 1)
  for (int r = 0; r < rows; ++r)
    failure.run([&] {
      sonus_topk_logprobs(logits + static_cast<size_t>(r) * static_cast<size_t>(n), n, k, ids[static_cast<size_t>(r)],
                          logprobs[static_cast<size_t>(r)]);
    });
  // Raises a recorded failure on the calling thread, after the loop has ended.
  failure.rethrow();
}

// The caller has already chosen first_id, and n_past is the position at which it is fed. That
// token counts towards max_new_tokens, and an end token stays in the output as its last id.
sonus_decoder_output sonus_llm_greedy_decode(void* ctx, int first_id, float first_p, int n_past, sonus_embed_fn embed,
                                             sonus_step_fn step, const sonus_greedy_params& params) {
  sonus_decoder_output out;
  out.ids.push_back(first_id);
  out.probs.push_back(first_p);
  if (first_id == params.eos_id) return out;

  // Seed 0 asks for a random one, built from two 32-bit draws; another value makes sampling
  // repeatable.
  std::mt19937_64 rng(params.seed ? params.seed
                                  : (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}());
  const bool sampling = params.temperature > 0.0f;
  const bool penalty = params.frequency_penalty > 0.0f;
  const int n_vocab = params.n_vocab;
  std::vector<int> seen;
  auto count = [&](int id) {
    if (penalty && id >= 0 && id < n_vocab) ++seen[static_cast<size_t>(id)];
  };
  if (penalty) seen.assign(static_cast<size_t>(std::max(n_vocab, 0)), 0);
  count(first_id);

  int pos = n_past;
  std::vector<float> penalised;
  while (static_cast<int>(out.ids.size()) < params.max_new_tokens && out.ids.back() != params.eos_id) {
    const int32_t last = out.ids.back();
    float* e = embed(ctx, &last, 1);
    if (!e) break;
    float* logits = step(ctx, e, 1, pos, nullptr, nullptr);
    std::free(e);
    if (!logits) break;
    ++pos;
    const float* row = logits;
    if (penalty) {
      // The penalty is worked out on a fresh copy from the total counts, so it does not compound
      // between steps. A token seen twice with a penalty of 0.5 loses 1.0.
      penalised.assign(logits, logits + n_vocab);
      for (int id = 0; id < n_vocab; ++id) {
        penalised[static_cast<size_t>(id)] -=
            static_cast<float>(seen[static_cast<size_t>(id)]) * params.frequency_penalty;
      }
      row = penalised.data();
    }
    const int id = sampling ? sonus_sample_token(row, n_vocab, params.temperature, rng) : sonus_argmax(row, n_vocab);
    // Taken from the penalised row when there is a penalty, but without the temperature, even when
    // the token was sampled.
    const float p = sonus_softmax_norm(row, n_vocab, n_vocab > 0 ? row[id] : 0.0f);
    std::free(logits);
    out.ids.push_back(id);
    out.probs.push_back(p);
    count(id);
  }
  return out;
}

namespace {

// One hypothesis: its generated tokens, a probability for each, and the sum of their
// log-probabilities.
struct Beam {
  std::vector<int32_t> ids;
  std::vector<float> probs;
  double score = 0.0;
  bool done = false;
};

// A possible next step for the beam at index `beam`. With from_done set, the beam is carried over
// unchanged and id and p are not used.
struct Candidate {
  size_t beam;
  int32_t id;
  double score;
  float p;
  bool from_done;
};

}  // namespace

sonus_decoder_output sonus_beam_decode_llm(void* ctx, const float* logits, sonus_embed_fn embed, sonus_step_fn step,
                                           const sonus_beam_params& params) {
  sonus_decoder_output out;
  if (!logits || params.n_vocab < 1) return out;
  const int width = std::max(1, params.beam_width);
  auto is_end = [&](int32_t id) {
    if (params.eos_ids.empty()) return id == params.eos_id;
    return std::find(params.eos_ids.begin(), params.eos_ids.end(), id) != params.eos_ids.end();
  };
  const int32_t first_end = params.eos_ids.empty() ? params.eos_id : params.eos_ids.front();

  std::vector<int32_t> top_ids;
  std::vector<double> top_lp;
  sonus_topk_logprobs(logits, params.n_vocab, width, top_ids, top_lp);
  std::vector<Beam> beams;
  for (size_t i = 0; i < top_ids.size(); ++i) {
    beams.push_back({{top_ids[i]}, {static_cast<float>(std::exp(top_lp[i]))}, top_lp[i], is_end(top_ids[i])});
  }
  if (beams.empty()) return out;

  std::vector<Candidate> cands;
  cands.reserve(static_cast<size_t>(width) * static_cast<size_t>(width + 1));
  // The front beam has the best score. Each further token adds a log-probability of at most 0, so
  // once the front beam is finished the others cannot overtake it: -1.5 can only fall further
  // behind -1.2.
  while (static_cast<int>(beams.front().ids.size()) < params.max_new_tokens && !beams.front().done) {
    cands.clear();
    for (size_t i = 0; i < beams.size(); ++i) {
      Beam& b = beams[i];
      if (b.done) {
        // A finished beam keeps its score and competes for a place with the extensions of the
        // others.
        cands.push_back({i, first_end, b.score, 1.0f, true});
        continue;
      }
      // Each beam's whole suffix is run again: simple, and the cache needs no forking.
      float* e = embed(ctx, b.ids.data(), static_cast<int>(b.ids.size()));
      float* step_logits = e ? step(ctx, e, static_cast<int>(b.ids.size()), params.n_past, nullptr, nullptr) : nullptr;
      std::free(e);
      // A failed beam offers no candidate, so it drops out of the next round. If no beam offers
      // one, the loop ends with the present beams and the best of them is returned.
      if (!step_logits) {
        b.done = true;
        continue;
      }
      sonus_topk_logprobs(step_logits, params.n_vocab, width, top_ids, top_lp);
      std::free(step_logits);
      for (size_t k = 0; k < top_ids.size(); ++k) {
        cands.push_back({i, top_ids[k], b.score + top_lp[k], static_cast<float>(std::exp(top_lp[k])), false});
      }
    }
    if (cands.empty()) break;
    const size_t keep = std::min(static_cast<size_t>(width), cands.size());
    std::vector<size_t> order(cands.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                      [&](size_t a, size_t b) {
                        // Scores are compared without regard to length. Ties go to the earlier
                        // candidate, so the order is repeatable.
                        return cands[a].score > cands[b].score || (cands[a].score == cands[b].score && a < b);
                      });
    std::vector<Beam> next;
    next.reserve(keep);
    for (size_t k = 0; k < keep; ++k) {
      const Candidate& c = cands[order[k]];
      // Copied, not moved, because several candidates may extend the same beam.
      Beam nb = beams[c.beam];
      if (!c.from_done) {
        nb.ids.push_back(c.id);
        nb.probs.push_back(c.p);
        nb.score = c.score;
        nb.done = is_end(c.id);
      }
      next.push_back(std::move(nb));
    }
    beams = std::move(next);
  }
  out.ids = beams.front().ids;
  out.probs = beams.front().probs;
  return out;
}
