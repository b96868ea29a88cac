// granite-nle front end, encoder and CTC heads: the engine's granite encoder with the
// self-conditioning step after a chosen layer and the listed layers' outputs alone, the
// character head's logits, and the BPE head over frames pooled by how unlike a blank each
// one is.

#include <algorithm>
#include <cstdlib>

#include "engine/core/ctc.h"
#include "engine/core/sonus_log.h"
#include "engine/families/granite_nle/granite_nle_impl.h"

// Carries samples to feature rows and features to encoder rows, and decodes or stores what the two
// CTC heads say on the way. granite_nle_encode is the centre: it tries the graph path, falls back
// to the step-by-step one, keeps the character logits in the context and hands the rest to
// bpe_head, which pools frames and scores them. A finished encoder pass replaces the head results
// of the one before, so they must be read before the next run. The stage timer's switch is read
// from the environment once per process.
granite_nle_timer::granite_nle_timer(const char* name)
    : core_stage_timer(name, [] {
        static const bool on = core_env_on("GRANITE_NLE_BENCH");
        return on;
      }()) {}

namespace {

// The BPE draft logits of one run: N = ceil(T / P) rows, or none without the head or the
// self-conditioning probabilities. A failing product leaves zeros, which decode to no draft.
// With `draft` the rows are decoded a group at a time instead of kept.
void bpe_head(granite_nle_context* c, core_runtime& rt, const core_granite_result& r, int T,
              std::vector<int32_t>* draft) {
  // Cleared before the early return, so a run without BPE logits cannot leave an earlier run's
  // rows behind. That return leaves the caller's draft as it was.
  c->bpe_logits.clear();
  c->bpe_windows = 0;
  if (c->bpe_out.w == nullptr || r.mid_probs.empty() || r.final_hidden.empty()) return;
  const int V = static_cast<int>(c->hp.enc_ctc_vocab), d = static_cast<int>(c->hp.enc_d_model);
  const int P = static_cast<int>(c->hp.enc_bpe_pooling_window), B = static_cast<int>(c->hp.enc_bpe_vocab);
  std::vector<float> w(static_cast<size_t>(T));
  // Class 0 is the blank, so index t × V is frame t's blank probability. Two frames with blank at
  // 0.9 and 0.2 weigh 0.1 and 0.8, and the second makes up about 89% of their mean.
  for (int t = 0; t < T; ++t) w[static_cast<size_t>(t)] = 1.0f - r.mid_probs[static_cast<size_t>(t) * V];
  const std::vector<float> pooled = granite_nle_pool_windows(r.final_hidden.data(), w.data(), T, d, P);
  const int N = static_cast<int>(pooled.size() / static_cast<size_t>(d));
  c->bpe_windows = N;
  if (draft == nullptr) {
    c->bpe_logits.assign(static_cast<size_t>(N) * static_cast<size_t>(B), 0.0f);
    core_linear_step(rt, c->bpe_logits.data(), pooled.data(), d, N, c->bpe_out.w, c->bpe_out.b);
    return;
  }
  granite_nle_ctc_stream stream;
  // Class 0 is the blank, so token ids start at class 1 and the offset brings class 1 back to
  // token 0.
  stream.offset = -1;
  std::vector<float> logits;
  const int groups = granite_nle_score_groups(N);
  for (int k = 0; k < groups; ++k) {
    // The last group takes the remainder: 250 rows make two groups, rows 0 to 95 and then 154 rows
    // from 96 on. Fewer than 192 rows make a single group.
    const int first = k * kGraniteNleScoreGroup, rows = k + 1 < groups ? kGraniteNleScoreGroup : N - first;
    logits.assign(static_cast<size_t>(rows) * static_cast<size_t>(B), 0.0f);
    const float* x = pooled.data() + static_cast<size_t>(first) * static_cast<size_t>(d);
    if (!core_linear_step(rt, logits.data(), x, d, rows, c->bpe_out.w, c->bpe_out.b)) {
      stream.ids.clear();  // as zero logits everywhere: no draft
      break;
    }
    stream.add(logits.data(), rows, B);
  }
  *draft = std::move(stream.ids);
}

}  // namespace

std::vector<float> granite_nle_pool_windows(const float* rows, const float* weights, int T, int width, int P) {
  // Rounds up so that leftover frames get a window: T = 10 and P = 4 give three windows, the last
  // with two frames. P must be above zero, which usable_settings ensures for the model's own
  // window.
  const int N = (T + P - 1) / P;
  const auto W = static_cast<size_t>(width);
  std::vector<float> out(static_cast<size_t>(N) * W, 0.0f);
  for (int i = 0; i < N; ++i) {
    const int first = i * P, last = std::min(T, first + P);
    float sum = 0.0f;
    for (int t = first; t < last; ++t) sum += weights[t];
    float* o = out.data() + static_cast<size_t>(i) * W;
    for (int t = first; t < last; ++t) {
      // The small term keeps the division defined when all of a window's weights are zero; such a
      // window comes out as a row of zeros.
      const float a = weights[t] / (sum + 1e-8f);
      const float* x = rows + static_cast<size_t>(t) * W;
      for (size_t j = 0; j < W; ++j) o[j] += a * x[j];
    }
  }
  return out;
}

void granite_nle_ctc_stream::add(const float* logits, int rows, int classes) {
  const std::vector<core_ctc_run> runs = core_ctc_greedy(logits, rows, classes, blank);
  for (const core_ctc_run& run : runs)
    if (run.first != 0 || run.id != prev) ids.push_back(run.id + offset);
  // Runs leave blanks out, so if none reaches the last row, that row was a blank, and the same
  // class at the start of the next group counts as new.
  prev = !runs.empty() && runs.back().last == rows - 1 ? runs.back().id : blank;
}

std::vector<int32_t> granite_nle_ctc_greedy(const float* logits, int frames, int classes, int blank, int offset) {
  std::vector<int32_t> ids;
  for (const core_ctc_run& run : core_ctc_greedy(logits, frames, classes, blank)) ids.push_back(run.id + offset);
  return ids;
}

float* granite_nle_compute_mel(granite_nle_context* c, const float* pcm, int n_samples, int* out_width, int* out_T) {
  if (c == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  granite_nle_timer timer("compute_mel");
  int T = 0;
  const std::vector<float> rows = core_granite_mel(c->enc.mel_filters, pcm, n_samples, &T);
  if (T < 1) return nullptr;
  if (c->params.verbosity >= 2) {
    const core_value_stats st = core_value_stats_of(rows.data(), rows.size());
    sonus_log(GGML_LOG_LEVEL_INFO, "  granite_nle mel: (%d, 160) min=%.4f max=%.4f mean=%.6f\n", T, st.lo, st.hi,
              st.mean);
  }
  if (out_width) *out_width = kGraniteFeatureWidth;
  if (out_T) *out_T = T;
  // Copied out of the vector because the caller releases the array with free.
  return core_malloc_floats(rows);
}

float* granite_nle_run_encoder(granite_nle_context* c, const float* features, int width, int T, int* out_T,
                               int* out_width) {
  // With no draft to fill, the BPE logits of all windows stay in the context.
  return granite_nle_encode(c, features, width, T, out_T, out_width, nullptr);
}

float* granite_nle_encode(granite_nle_context* c, const float* features, int width, int T, int* out_T, int* out_width,
                          std::vector<int32_t>* draft) {
  if (c == nullptr || features == nullptr || width != static_cast<int>(c->hp.enc_input_dim) || T < 1) return nullptr;
  granite_nle_timer timer("run_encoder");
  const granite_nle_hparams& h = c->hp;
  core_granite_plan plan;
  plan.layers = c->layer_list;
  plan.self_cond_layer = static_cast<int>(std::min<uint32_t>(h.enc_self_conditioning_layer, INT32_MAX));
  plan.take_after_self_cond = true;
  // Leaving the final output out keeps the row width at listed layers × d_model, the width
  // usable_settings matched against the projector.
  plan.append_final = false;
  plan.heads = true;
  core_granite_result r;
  bool done = false;
  if (!core_env_on("GRANITE_DISABLE_ENCODER_GRAPH")) {
    if (c->params.verbosity >= 1) sonus_log(GGML_LOG_LEVEL_INFO, "  encoder: using ggml graph path\n");
    done = core_granite_encoder_blocks(c->enc, plan, c->rt, features, T, c->encoder_block_rows, r);
    if (!done) sonus_log(GGML_LOG_LEVEL_WARN, "  encoder: graph path failed, falling back to CPU loops\n");
  }
  // Both paths fill the same result from the same plan, so the code below does not depend on which
  // one ran. If this one fails too, the function returns before the context's logits are touched.
  if (!done) {
    if (c->params.verbosity >= 1) {
      sonus_log(GGML_LOG_LEVEL_INFO, "  encoder: per-layer T=%d d=%u layers=%u ctx=%u self_cond=%u\n", T, h.enc_d_model,
                h.enc_n_layers, h.enc_context_size, h.enc_self_conditioning_layer);
    }
    if (!core_granite_encoder_steps(c->enc, plan, c->rt, features, T, c->params.verbosity, false, r)) return nullptr;
    if (c->params.verbosity >= 1 && !c->layer_list.empty()) {
      sonus_log(GGML_LOG_LEVEL_INFO, "  encoder: concat output (T=%d, %zu × %u = %d)\n", T, c->layer_list.size(),
                h.enc_d_model, r.width);
    }
  }
  c->ctc_logits = std::move(r.ctc_logits);
  c->ctc_frames = c->ctc_logits.empty() ? 0 : T;
  // Reads the middle probabilities and final hidden rows, not the character logits, which were
  // moved out of r just above.
  bpe_head(c, c->rt, r, T, draft);
  float* out = core_malloc_floats(r.output);
  if (out == nullptr) return nullptr;
  timer.stop();
  if (out_T) *out_T = T;
  if (out_width) *out_width = r.width;
  return out;
}
