// parakeet's front end and encoder: standardised log-mel features, then the FastConformer
// graph (subsampling, optional √d scaling, conformer blocks) on the context's scheduler.

#include <ggml-backend.h>

#include <cmath>

#include "engine/core/conformer.h"
#include "engine/core/sonus_log.h"
#include "engine/families/parakeet/parakeet_impl.h"

std::vector<float> parakeet_compute_mel(parakeet_context* c, const float* samples, int n, int* n_frames) {
  *n_frames = 0;
  const parakeet_model& m = c->model;
  if (m.fb == nullptr || m.window == nullptr) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "parakeet: missing preprocessor.fb or preprocessor.window in GGUF\n");
    return {};
  }
  const parakeet_hparams& h = m.hp;
  const core_mel_params p =
      fastconformer_mel_params(static_cast<int>(h.n_fft), static_cast<int>(h.hop_length),
                               static_cast<int>(h.win_length), static_cast<int>(h.n_mels), c->n_threads);
  return fastconformer_features(m.fb, m.window, samples, n, p, n_frames);
}

namespace {

ggml_tensor* input(ggml_context* ctx, const char* name, int64_t width, int64_t rows) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, rows);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

void build_encoder(const parakeet_context* c, ggml_context* ctx, ggml_cgraph* gf, int T, int64_t T_enc) {
  const parakeet_model& m = c->model;
  const parakeet_hparams& h = m.hp;
  const fastconformer_block_params bp{static_cast<int32_t>(h.d_model), static_cast<int32_t>(h.n_heads),
                                      static_cast<int32_t>(h.head_dim), static_cast<int32_t>(h.conv_kernel),
                                      kParakeetNormEps};
  ggml_tensor* x = fastconformer_encoder(ctx, input(ctx, "mel", h.n_mels, T), input(ctx, "pos_enc", h.d_model, 2 * T_enc - 1),
                                         m.pre, h.subsampling_channels, m.layers, bp, h.xscaling);
  ggml_set_name(x, "enc_out");
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);
}

}  // namespace

std::vector<float> parakeet_run_encoder(parakeet_context* c, const float* features, int width, int T, int* T_enc) {
  *T_enc = 0;
  const parakeet_hparams& h = c->model.hp;
  if (width != static_cast<int>(h.n_mels)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "parakeet: mel feature mismatch (%d vs %d)\n", width, static_cast<int>(h.n_mels));
    return {};
  }
  const int64_t Tp = fastconformer_subsampled(c->model.pre, T, true);
  if (Tp < 1) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "parakeet: %d feature frames are too few for the encoder\n", T);
    return {};
  }
  core_graph g(c->rt, parakeet_graph_nodes(h.n_layers));
  build_encoder(c, g.ctx, g.gf, T, Tp);
  if (parakeet_debug())
    sonus_log(GGML_LOG_LEVEL_INFO, "parakeet: encoder graph of %d nodes\n", ggml_graph_n_nodes(g.gf));
  const std::vector<float> pos = core_rel_pos_sinusoids(static_cast<int>(h.d_model), static_cast<int>(Tp));
  if (!core_runtime_compute(c->rt, g.gf,
                            {{"mel", features, static_cast<size_t>(T) * h.n_mels * sizeof(float)},
                             {"pos_enc", pos.data(), pos.size() * sizeof(float)}},
                            "encoder"))
    return {};
  const size_t count = static_cast<size_t>(Tp) * h.d_model;
  ggml_tensor* out = ggml_graph_get_tensor(g.gf, "enc_out");
  if (out == nullptr || static_cast<size_t>(ggml_nelements(out)) != count) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "parakeet: missing enc_out tensor\n");
    return {};
  }
  std::vector<float> enc(count);
  ggml_backend_tensor_get(out, enc.data(), 0, count * sizeof(float));
  *T_enc = static_cast<int>(Tp);
  return enc;
}
