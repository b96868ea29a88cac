// parakeet's front end and encoder: standardised log-mel features, then the FastConformer
// graph (subsampling, optional √d scaling, conformer blocks) on the context's scheduler.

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

std::vector<float> parakeet_run_encoder(parakeet_context* c, const float* features, int width, int T, int* T_enc) {
  const parakeet_model& m = c->model;
  const parakeet_hparams& h = m.hp;
  const fastconformer_encoder_spec e{&m.pre,
                                     &m.layers,
                                     {static_cast<int32_t>(h.d_model), static_cast<int32_t>(h.n_heads),
                                      static_cast<int32_t>(h.head_dim), static_cast<int32_t>(h.conv_kernel),
                                      kParakeetNormEps},
                                     h.subsampling_channels,
                                     h.n_mels,
                                     h.xscaling,
                                     parakeet_graph_nodes(h.n_layers)};
  return fastconformer_run_encoder(c->rt, e, features, width, T, T_enc);
}
