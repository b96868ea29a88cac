// granite-speech front end and conformer encoder: the engine's granite encoder with the
// mid-stack CTC step after half the layers and, for the concatenating models, the listed
// layers' outputs before the final one.

#include <cstdlib>

#include "engine/core/sonus_log.h"
#include "engine/families/granite_speech/granite_speech_impl.h"

// Turns audio samples into feature rows and feature rows into encoder rows, each returned as a
// malloc'd buffer that the caller frees. The encoder entry that takes just a context runs on that
// context's own runtime; the other takes a runtime, so a decoding state can encode over the same
// weights. Encoding tries the one-graph path first and drops to the step path when the graph is
// disabled or fails. Both paths get the same plan and fill the same result, so the code after them
// doesn't care which one ran.
granite_bench_timer::granite_bench_timer(const char* name)
    : core_stage_timer(name, [] {
        // The variable is read once, when the first timer is built; changing it later in the
        // process has no effect.
        static const bool on = core_env_on("GRANITE_BENCH");
        return on;
      }()) {}

void granite_speech_prepare_encoder(granite_speech_context* c) {
  const core_granite_prepared done = core_granite_prepare(c->enc, c->rt);
  if (c->params.verbosity >= 1) {
    const granite_speech_hparams& h = c->hp;
    sonus_log_from(GGML_LOG_LEVEL_INFO, kGraniteTag, "BN folded for %d encoder layers", done.folded);
    sonus_log_from(GGML_LOG_LEVEL_INFO, kGraniteTag, "RPE lookups precomputed (%u × %u × %u, %d/%u layers)",
                   h.enc_context_size, h.enc_context_size, h.enc_head_dim, done.tables, h.enc_n_layers);
  }
}

float* granite_speech_compute_mel(granite_speech_context* c, const float* samples, int n_samples, int* out_width,
                                  int* out_rows) {
  // One sample passes this check but is too short for a row; that case is caught by the T test
  // after the front end has run.
  if (c == nullptr || samples == nullptr || n_samples < 1) return nullptr;
  granite_bench_timer timer("compute_mel");
  int T = 0;
  const std::vector<float> rows = core_granite_mel(c->enc.mel_filters, samples, n_samples, &T);
  if (T < 1) return nullptr;
  if (c->params.verbosity >= 2) {
    const core_value_stats st = core_value_stats_of(rows.data(), rows.size());
    sonus_log(GGML_LOG_LEVEL_INFO, "  mel: (%d, 160) min=%.4f max=%.4f mean=%.6f\n", T, st.lo, st.hi, st.mean);
  }
  if (out_width) *out_width = kGraniteFeatureWidth;
  if (out_rows) *out_rows = T;
  return core_malloc_floats(rows);
}

float* granite_speech_run_encoder(granite_speech_context* c, const float* features, int width, int T, int* out_rows,
                                  int* out_width) {
  return c ? granite_speech_encode_on(c, c->rt, features, width, T, out_rows, out_width) : nullptr;
}

float* granite_speech_encode_on(granite_speech_context* c, core_runtime& rt, const float* features, int width, int T,
                                int* out_rows, int* out_width) {
  if (c == nullptr || features == nullptr || width != kGraniteFeatureWidth || T < 1) return nullptr;
  granite_bench_timer timer("run_encoder");
  const granite_speech_hparams& h = c->hp;
  core_granite_plan plan;
  plan.layers = c->cat_layers;
  // Integer division: 16 layers give 8, and 3 layers give 1.
  plan.self_cond_layer = static_cast<int>(h.enc_n_layers / 2);
  core_granite_result r;
  bool done = false;
  // Looked up on each call, so the path can be switched between two calls on the same context.
  if (!core_env_on("GRANITE_DISABLE_ENCODER_GRAPH")) {
    if (c->params.verbosity >= 1) {
      sonus_log(GGML_LOG_LEVEL_INFO, "  encoder: using ggml graph path%s\n",
                c->cat_layers.empty() ? "" : " (PLUS in-graph concat)");
    }
    // Missing tables don't stop the graph path; the run goes on and the warning is the one sign of
    // the reduced accuracy.
    if (!c->enc.rel.complete()) {
      sonus_log(GGML_LOG_LEVEL_WARN,
                "granite_encoder_graph: rpe_per_layer missing entries — using approximate no-RPE path\n");
    }
    done = core_granite_encoder_graph(c->enc, plan, rt, features, T, r);
    if (!done) sonus_log(GGML_LOG_LEVEL_WARN, "  encoder: graph path failed, falling back to CPU loops\n");
  }
  // Reached with done still false either because the graph was disabled or because it failed.
  if (!done) {
    if (c->params.verbosity >= 1) {
      sonus_log(GGML_LOG_LEVEL_INFO, "  encoder: per-layer processing T=%d d=%u layers=%u ctx=%u\n", T, h.enc_d_model,
                h.enc_n_layers, h.enc_context_size);
    }
    if (!core_granite_encoder_steps(c->enc, plan, rt, features, T, c->params.verbosity, true, r)) return nullptr;
    if (!c->cat_layers.empty()) {
      // A mismatch is only logged here and the rows are still returned; the projector is what
      // refuses them. With d = 1024 and two listed layers the expected width is 1024 × 3 = 3072.
      if (r.width != static_cast<int>(h.proj_encoder_hidden_size)) {
        sonus_log(GGML_LOG_LEVEL_WARN,
                  "granite_speech: cat_layers width mismatch — cat=%d * d=%u + final=%u → %d, but "
                  "proj.encoder_hidden_size = %u\n",
                  static_cast<int>(c->cat_layers.size()), h.enc_d_model, h.enc_d_model, r.width,
                  h.proj_encoder_hidden_size);
      }
      if (c->params.verbosity >= 1)
        sonus_log(GGML_LOG_LEVEL_INFO, "  encoder: PLUS concat output (%d, %d)\n", T, r.width);
    }
  }
  float* out = core_malloc_floats(r.output);
  if (out == nullptr) return nullptr;
  // The counts are written only once the buffer exists, so a failed call leaves the caller's
  // values untouched.
  if (out_rows) *out_rows = T;
  if (out_width) *out_width = r.width;
  return out;
}
