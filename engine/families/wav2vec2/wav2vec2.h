#pragma once
// wav2vec2-style CTC recognisers (also hubert and data2vec files in the same layout): a
// convolutional feature encoder over the raw waveform, a feature projection, a grouped
// positional convolution, a transformer encoder and a linear CTC head. The logits drive
// the forced alignment of word times; greedy CTC decoding of them is a transcript.

#include <ggml.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/core/runtime.h"
#include "engine/core/wav_encoder.h"

inline constexpr int kWav2vec2MaxConv = 7;
inline constexpr int kWav2vec2MaxPosParts = 8;

struct wav2vec2_hparams {
  uint32_t vocab_size = 39;
  uint32_t hidden_size = 384;
  uint32_t num_hidden_layers = 10;
  uint32_t num_attention_heads = 6;
  uint32_t intermediate_size = 1536;
  uint32_t num_feat_extract_layers = 7;
  uint32_t num_conv_pos_embeddings = 128;  // kept; the kernel width comes from the weight
  uint32_t num_conv_pos_embedding_groups = 16;
  float layer_norm_eps = 1e-5f;
  uint32_t pad_token_id = 38;           // the CTC blank
  uint32_t feat_extract_norm_type = 0;  // 1: each frame over the channels; else each channel over time
  uint32_t do_stable_layer_norm = 1;    // pre-norm layers
  uint32_t global_ln_before_encoder = 0;
  uint32_t conv_dim[kWav2vec2MaxConv] = {256, 256, 512, 512, 512, 512, 512};
  uint32_t conv_kernel[kWav2vec2MaxConv] = {10, 3, 3, 3, 3, 2, 2};
  uint32_t conv_stride[kWav2vec2MaxConv] = {5, 2, 2, 2, 2, 2, 2};
};

struct wav2vec2_conv_layer {
  ggml_tensor* conv_w = nullptr;
  ggml_tensor* conv_b = nullptr;
  ggml_tensor* norm_w = nullptr;
  ggml_tensor* norm_b = nullptr;
  bool has_norm = false;
};

using wav2vec2_layer = core_wav_layer;

// Which stages run on the host loops instead of ggml graphs; tests compare the two, and
// make every scheduler graph fail to see what a pass does then.
enum : unsigned { kWav2vec2HostConv = 1, kWav2vec2HostPosConv = 2, kWav2vec2HostEncoder = 4, kWav2vec2FailGraphs = 8 };

struct wav2vec2_context {
  wav2vec2_hparams hp;
  wav2vec2_conv_layer conv[kWav2vec2MaxConv];
  ggml_tensor *fp_ln_w = nullptr, *fp_ln_b = nullptr, *fp_w = nullptr, *fp_b = nullptr;
  ggml_tensor *pos_w = nullptr, *pos_b = nullptr;
  ggml_tensor* pos_part_w[kWav2vec2MaxPosParts] = {};
  ggml_tensor* pos_part_b[kWav2vec2MaxPosParts] = {};
  int32_t n_pos_conv_parts = 1;
  ggml_tensor *enc_ln_w = nullptr, *enc_ln_b = nullptr;
  std::vector<wav2vec2_layer> layers;
  ggml_tensor *lm_w = nullptr, *lm_b = nullptr;
  std::vector<std::string> vocab;
  core_runtime rt;                                               // backends, weights, scheduler
  std::map<const ggml_tensor*, std::vector<float>> host_copies;  // device tensors read on the host
  unsigned force_host = 0;                                       // kWav2vec2Host* bits
};

// Defaults into a fresh record.
wav2vec2_context* wav2vec2_default_hparams(wav2vec2_context* ctx);
// Keys, vocabulary and weights; false after "[wav2vec2] ..." lines. Release the record with
// wav2vec2_context_destroy (or wav2vec2_free for a heap record) either way.
bool wav2vec2_init_from_file(const char* path, wav2vec2_context* ctx);
void wav2vec2_context_destroy(wav2vec2_context* ctx);
void wav2vec2_free(wav2vec2_context* ctx);
float wav2vec2_seconds_per_frame(const wav2vec2_context* ctx, int sample_rate);

// T × vocab_size logits, frame-major; empty when the input is shorter than the feature
// encoder's receptive field or a stage failed (after a line).
std::vector<float> wav2vec2_forward(wav2vec2_context* ctx, const float* pcm, int n, int n_threads);

struct wav2vec2_token {
  std::string text;  // " " for the word separator "|"
  int32_t id = 0;
  float p = 0.0f;  // probability at the run's first frame
  int32_t first = 0;
  int32_t last = 0;  // inclusive
};
std::vector<wav2vec2_token> wav2vec2_greedy_decode(const wav2vec2_context* ctx, const float* logits, int T);
