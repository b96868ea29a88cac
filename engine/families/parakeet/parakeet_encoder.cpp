// parakeet's front end and encoder: standardised log-mel features, then the FastConformer
// graph (subsampling, optional √d scaling, conformer blocks) on the context's scheduler.

#include "engine/core/sonus_log.h"
#include "engine/families/parakeet/parakeet_impl.h"

// The frame count is zeroed before anything can fail, so an error leaves an empty vector and a
// count of 0 that agree. The filterbank and the window come from the model file and are not
// computed here.
std::vector<float> parakeet_compute_mel(parakeet_context* c, const float* samples, int n, int* n_frames) {
  *n_frames = 0;
  const parakeet_model& m = c->model;
  if (m.enc.fb == nullptr || m.enc.window == nullptr) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "parakeet: missing preprocessor.fb or preprocessor.window in GGUF\n");
    return {};
  }
  const parakeet_hparams& h = m.hp;
  const core_mel_params p =
      fastconformer_mel_params(static_cast<int>(h.n_fft), static_cast<int>(h.hop_length),
                               static_cast<int>(h.win_length), static_cast<int>(h.n_mels), c->n_threads);
  return fastconformer_features(m.enc.fb, m.enc.window, samples, n, p, n_frames);
}

// Runs on the context's own runtime.
std::vector<float> parakeet_run_encoder(parakeet_context* c, const float* features, int width, int T, int* T_enc) {
  return parakeet_run_encoder_on(c, c->rt, features, width, T, T_enc);
}

// The caller chooses the runtime that executes the graph, while weights and settings still come
// from c. T_enc receives the number of encoder frames, which subsampling makes smaller than T.
std::vector<float> parakeet_run_encoder_on(parakeet_context* c, core_runtime& rt, const float* features, int width,
                                           int T, int* T_enc) {
  const parakeet_model& m = c->model;
  const parakeet_hparams& h = m.hp;
  const fastconformer_encoder_settings e = fastconformer_settings(m.enc, h, h.xscaling);
  return fastconformer_run_encoder(rt, e, features, width, T, T_enc);
}
