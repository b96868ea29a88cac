// granite-speech projector: the encoder rows are cut into windows, and in each window a small
// BERT-style query transformer lets the model's learned queries attend to the window's
// rows; each query becomes one audio row of the language model. All windows run as one
// batched graph.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/attention.h"
#include "engine/core/sonus_log.h"
#include "engine/families/granite_speech/granite_speech_impl.h"

namespace {

// Used for every layer norm of the projector. The reference in the tests uses the same 1e-12.
constexpr float kProjNormEps = 1e-12f;

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, const granite_linear& l) {
  return core_linear(ctx, x, l.w, l.b);
}

// A norm without a weight tensor passes its input through unchanged.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, const granite_norm& n) {
  return n.w ? core_layer_norm(ctx, x, n.w, n.b, kProjNormEps) : x;
}

// Builds the graph for B windows at once, with the window index as the batch dimension, so queries
// attend only within their own window. The input and output tensors are found again by name, so
// the names here must match those used by granite_speech_project_on.
ggml_tensor* build_projector(granite_speech_context* c, ggml_context* ctx, ggml_cgraph* gf, int64_t B) {
  const granite_speech_hparams& h = c->hp;
  const granite_projector& P = c->proj;
  // The query count comes from the tensor itself, not from the hyperparameters. With the defaults
  // the head size is e = 1024 / 16 = 64.
  const int64_t n = h.window_size, Q = P.query->ne[1], pd = h.proj_d_model, Hp = h.proj_n_heads, e = pd / Hp;
  ggml_tensor* in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, h.proj_encoder_hidden_size, n, B);
  ggml_set_name(in, "proj_enc_input");
  ggml_set_input(in);
  // Normed once, before the copies for the windows are made.
  ggml_tensor* q = norm(ctx, P.query, P.ln);
  q = ggml_repeat_4d(ctx, q, pd, Q, B, 1);  // the same queries start every window
  for (const granite_proj_layer& L : P.layers) {
    ggml_tensor* o = core_window_attention(ctx, linear(ctx, q, L.sa_query), linear(ctx, q, L.sa_key),
                                           linear(ctx, q, L.sa_value), e, Hp);
    // The sum is normed after the residual is added, here and in the two steps below; moving the
    // norm in front of the attention would change the result.
    q = norm(ctx, ggml_add(ctx, q, linear(ctx, o, L.sa_out)), L.sa_norm);
    // Queries come from q, while keys and values come from the encoder rows, so their weights map
    // from the encoder width and not from proj_d_model.
    o = core_window_attention(ctx, linear(ctx, q, L.ca_query), linear(ctx, in, L.ca_key), linear(ctx, in, L.ca_value),
                              e, Hp);
    q = norm(ctx, ggml_add(ctx, q, linear(ctx, o, L.ca_out)), L.ca_norm);
    ggml_tensor* f = linear(ctx, ggml_gelu_erf(ctx, linear(ctx, q, L.ffn_up)), L.ffn_down);
    q = norm(ctx, ggml_add(ctx, q, f), L.ffn_norm);
  }
  ggml_tensor* out = linear(ctx, q, P.linear);  // [llm.d_model, Q, B]
  ggml_set_name(out, "proj_output");
  ggml_set_output(out);
  ggml_build_forward_expand(gf, out);
  return out;
}

}  // namespace

float* granite_speech_run_projector(granite_speech_context* c, const float* enc, int T, int width, int* out_rows,
                                    int* out_width) {
  return c ? granite_speech_project_on(c, c->rt, enc, T, width, out_rows, out_width) : nullptr;
}

float* granite_speech_project_on(granite_speech_context* c, core_runtime& rt, const float* enc, int T, int width,
                                 int* out_rows, int* out_width) {
  if (c == nullptr || enc == nullptr || T < 1) return nullptr;
  const granite_speech_hparams& h = c->hp;
  // The copy below reads T × width floats and the graph's input has the model's width, so another
  // width must be refused before either is used.
  if (width != static_cast<int>(h.proj_encoder_hidden_size)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "granite_speech: projector expected enc_dim=%d, got %d\n",
              static_cast<int>(h.proj_encoder_hidden_size), width);
    return nullptr;
  }
  granite_bench_timer timer("run_projector");
  const int n = static_cast<int>(h.window_size), Q = static_cast<int>(c->proj.query->ne[1]);
  // Rounds up: with n = 15, T = 15 gives one window and T = 16 gives (16 + 14) / 15 = 2.
  const int B = (T + n - 1) / n, D = static_cast<int>(h.llm_d_model);
  if (c->params.verbosity >= 2) {
    sonus_log(GGML_LOG_LEVEL_INFO, "  projector: enc_len=%d window=%d nblocks=%d n_query=%d total_tokens=%d\n", T, n, B,
              Q, B * Q);
  }
  // the last window is padded with zero rows, which the queries attend to like real ones
  const size_t in_count = static_cast<size_t>(B) * static_cast<size_t>(n) * static_cast<size_t>(width);
  std::vector<float> padded(in_count, 0.0f);
  // Only the T real rows are copied. For T = 16 the buffer holds 30 rows and the last 14 stay
  // zero.
  std::memcpy(padded.data(), enc, static_cast<size_t>(T) * static_cast<size_t>(width) * sizeof(float));
  core_graph g(rt, 4096);
  build_projector(c, g.ctx, g.gf, B);
  if (!core_runtime_compute(rt, g.gf, {{"proj_enc_input", padded.data(), in_count * sizeof(float)}}, "projector"))
    return nullptr;
  const size_t count = static_cast<size_t>(B) * static_cast<size_t>(Q) * static_cast<size_t>(D);
  // The caller owns this buffer and frees it; the graph's own tensors don't have to outlive the
  // call.
  float* out = core_runtime_output(rt, g.gf, "proj_output", count);
  if (out == nullptr) return nullptr;
  if (c->params.verbosity >= 1) {
    sonus_log(GGML_LOG_LEVEL_INFO, "  projector: %d windows × %d queries = %d audio tokens (dim=%d)\n", B, Q, B * Q, D);
  }
  if (c->params.verbosity >= 2) {
    const core_value_stats st = core_value_stats_of(out, count);
    // The guards keep the log from reading past an output of fewer than four values.
    sonus_log(GGML_LOG_LEVEL_INFO, "  projector out: min=%.6f max=%.6f mean=%.6f first_4=[%.6f,%.6f,%.6f,%.6f]\n",
              st.lo, st.hi, st.mean, out[0], count > 1 ? out[1] : 0.0f, count > 2 ? out[2] : 0.0f,
              count > 3 ? out[3] : 0.0f);
  }
  // The padded window counts in full: T = 31 gives 3 windows and, with three queries, 9 rows.
  if (out_rows) *out_rows = B * Q;
  if (out_width) *out_width = D;
  return out;
}
