#pragma once
// The parakeet context, shared by the family's model, encoder, decoder and result files.

#include <string>
#include <vector>

#include "engine/core/fastconformer.h"
#include "engine/core/runtime.h"
#include "engine/families/parakeet/parakeet.h"

constexpr const char* kParakeetTag = "parakeet";
constexpr int kParakeetMaxDurations = 5;

struct parakeet_hparams : fastconformer_hparams {
  bool xscaling = true;
  uint32_t pred_hidden = 640;
  uint32_t pred_layers = 2;
  uint32_t joint_hidden = 640;
  uint32_t vocab_size = 8192;
  uint32_t blank_id = 8192;
  uint32_t n_tdt_durations = 5;
  uint32_t frame_dur_cs = 8;
  bool has_ctc = false;
  uint32_t ctc_vocab_size = 0;
};

struct parakeet_model {
  parakeet_hparams hp;
  int durations[kParakeetMaxDurations] = {0, 1, 2, 3, 4};
  fastconformer_weights enc;
  ggml_tensor* embed = nullptr;
  ggml_tensor* lstm[2][4] = {};  // per layer: w_ih, w_hh, b_ih, b_hh
  ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr;
  ggml_tensor *joint_pred_w = nullptr, *joint_pred_b = nullptr;
  ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
};

// Host float copies of the decoder weights, made at the first transducer decode.
struct parakeet_pred_cache {
  std::vector<float> embed;
  std::vector<float> lstm[2][4];
  int H = 0;
  bool filled = false;
};

struct parakeet_joint_cache {
  std::vector<float> enc_w, enc_b, pred_w, pred_b, out_w, out_b;
  int J = 0, d_model = 0, H = 0, V = 0;
  bool filled = false;
};

struct parakeet_context {
  parakeet_context_params params{};
  parakeet_model model;
  std::vector<std::string> vocab;
  core_runtime rt;
  parakeet_pred_cache pred;
  parakeet_joint_cache joint;
  int n_threads = 4;
  bool use_ctc = false;
};

struct parakeet_emission {
  int32_t id = 0;
  int32_t start = 0;  // encoder frames; an end may equal T′
  int32_t end = 0;
  float p = 0.0f;
};

// Prediction-network state of one decode.
struct parakeet_pred_state {
  std::vector<float> h[2], c[2];
  std::vector<float> out;
};

bool parakeet_debug();

// Frame-major features (n_mels a frame); empty when a front-end tensor is missing or no frame fits.
std::vector<float> parakeet_compute_mel(parakeet_context* ctx, const float* samples, int n, int* n_frames);
// Encoder frames as T′ rows of d_model; empty after a line on failure.
std::vector<float> parakeet_run_encoder(parakeet_context* ctx, const float* features, int width, int T, int* T_enc);
// The same on another runtime over the context's weights (a decoding state's).
std::vector<float> parakeet_run_encoder_on(parakeet_context* ctx, core_runtime& rt, const float* features, int width,
                                           int T, int* T_enc);
// parakeet_transcribe with the encoder on `rt`; the decoders run on the host.
parakeet_result* parakeet_transcribe_on(parakeet_context* ctx, core_runtime& rt, const float* samples, int n_samples,
                                        int64_t offset_cs);

// f32 values of any tensor type ggml can convert.
std::vector<float> parakeet_tensor_to_floats(const ggml_tensor* t);
void parakeet_cache_predictor(parakeet_context* ctx);
void parakeet_cache_joint(parakeet_context* ctx);

void parakeet_lstm_cell(const float* x, const float* w_ih, const float* b_ih, const float* w_hh, const float* b_hh,
                        float* h, float* c, float* out, int H);
void parakeet_predictor_step(const parakeet_context* ctx, int token, parakeet_pred_state& s);
void parakeet_joint_encoder_proj(const parakeet_joint_cache& j, const float* frame, float* a);
void parakeet_joint_logits(const parakeet_joint_cache& j, const float* a, const float* pred_out, float* logits);

std::vector<parakeet_emission> parakeet_decode_tdt(parakeet_context* ctx, const float* enc, int T, int d);
std::vector<parakeet_emission> parakeet_decode_rnnt(parakeet_context* ctx, const float* enc, int T, int d);
std::vector<parakeet_emission> parakeet_decode_ctc(parakeet_context* ctx, const float* enc, int T, int d);

// Text, tokens and words of the emissions (times in centiseconds plus the offset).
parakeet_result* parakeet_make_result(const std::vector<std::string>& vocab, int frame_dur_cs,
                                      const std::vector<parakeet_emission>& emissions, int64_t offset_cs);
