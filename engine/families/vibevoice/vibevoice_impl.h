#pragma once
// The vibevoice context and the pieces the family's files, tests, qdev and the bench reach
// into: the speech encoders and connectors, the prompt, the language-model step.

#include <string>
#include <vector>

#include "engine/core/decoder.h"
#include "engine/core/runtime.h"
#include "engine/families/vibevoice/vibevoice.h"

constexpr const char* kVibeTag = "vibevoice";
// Samples of 24 kHz audio the encoders' first stages take in one graph (4 s): their
// activations there are about 31 MB a second of input.
constexpr int64_t kVibeEncoderChunk = 96000;
// Samples the stages at the frame rate take in one run (30 s): past it, they and the first
// stages' frames they read would grow by about 2 MB a second of input. A span reads the
// first stages' frames of the pieces one run over the whole input reads, and as many of
// them before its own as its first output reads, so it gives that run's bytes. (f32
// matrices on OpenBLAS are the exception: it cuts a product by its frame count, so there
// the last bits differ.)
constexpr int64_t kVibeEncoderSpan = 720000;

struct vibevoice_hparams {
  int32_t d_lm = 0;
  int32_t n_lm_layers = 0;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t d_ffn = 0;
  int32_t vocab_size = 0;
  int32_t head_dim = 0;
  float rope_theta = 0.0f;
  int32_t vae_dim_acoustic = 0;
  int32_t vae_dim_semantic = 0;
  int32_t n_encoder_stages = 0;
  int32_t n_filters = 0;
  int32_t total_downsample = 0;
  int32_t has_decoder = 0;
  int32_t tts_n_layers = 0;
};

// One ConvNeXt-style block of an encoder stage; null members are absent optional tensors.
struct vibevoice_block {
  ggml_tensor *norm = nullptr, *dw_w = nullptr, *dw_b = nullptr, *gamma = nullptr;
  ggml_tensor *ffn_norm = nullptr, *up_w = nullptr, *up_b = nullptr, *down_w = nullptr, *down_b = nullptr,
              *ffn_gamma = nullptr;
};

struct vibevoice_stage {
  ggml_tensor *ds_w = nullptr, *ds_b = nullptr;  // no downsampling convolution: the rate stays
  int stride = 1;
  std::vector<vibevoice_block> blocks;
};

struct vibevoice_encoder {
  const char* prefix = "";
  std::vector<vibevoice_stage> stages;
  ggml_tensor *norm = nullptr, *head_w = nullptr, *head_b = nullptr;
  int64_t out_dim = 1;  // channels of the encoder's output
};

struct vibevoice_connector {
  const char* prefix = "";
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *norm = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

// The tensors one run reads, found and checked before any graph is built.
struct vibevoice_bound {
  vibevoice_encoder acoustic, semantic;
  vibevoice_connector at_conn, se_conn;
  core_decoder_model lm;
};

struct vibevoice_context {
  vibevoice_context_params params;
  vibevoice_hparams hp;
  std::vector<int32_t> encoder_ratios;
  std::vector<int32_t> encoder_depths;
  std::vector<std::string> tokens;
  core_runtime rt;
  core_kv_cache kv;
  int64_t encoder_chunk = kVibeEncoderChunk;  // tests make these small
  int64_t encoder_span = kVibeEncoderSpan;
};

// Where the layers of a split load go: SONUS_N_GPU_LAYERS (`env`, null when unset) counts
// the layers under `prefix` kept on the main device; `split` only with two distinct backends
// and 0 <= n_gpu < layers.
struct vibevoice_offload {
  const char* prefix = "lm.layers.";
  int32_t layers = 0;
  int32_t n_gpu = -1;
  bool split = false;
};
vibevoice_offload vibevoice_offload_plan(const vibevoice_hparams& h, const char* env, bool distinct_backends);

// The causal convolution's zeros in front (`front`) and behind (`extra`) for kernel k,
// stride s over t frames; the output frame count (below 1: the input is too short).
struct vibevoice_padding {
  int64_t front = 0, extra = 0, frames = 0;
};
vibevoice_padding vibevoice_conv_padding(int64_t k, int64_t s, int64_t t);

// Finds and checks the tensors of a run; false after one line naming the first fault.
bool vibevoice_bind(vibevoice_context* c, vibevoice_bound& b);

// An encoder's output over n samples ([D, T], D fastest) with its width and frame count.
std::vector<float> vibevoice_encode(vibevoice_context* c, const vibevoice_encoder& e, const float* samples, int n,
                                    int64_t* out_dim, int64_t* out_frames, const char* what);
// A connector's projection of T frames of D values into T × d_lm; empty after a line.
std::vector<float> vibevoice_connect(vibevoice_context* c, const vibevoice_connector& k, const float* in, int64_t dim,
                                     int64_t frames);
// Both encoders and connectors summed (or the reference features of VIBEVOICE_REF_FEATURES):
// T × d_lm values; empty after a line.
std::vector<float> vibevoice_speech_features(vibevoice_context* c, const vibevoice_bound& b, const float* samples,
                                             int n, int64_t* out_frames);

// The prompt's ids around T speech placeholders for n samples of 24 kHz audio.
std::vector<int32_t> vibevoice_prompt_ids(int64_t n_samples, int64_t frames);
constexpr int kVibeSpeechStart = 27;  // the first placeholder's position
// The prompt is prefilled in blocks of this many positions (34 s of speech): a block's
// activations take over 100 KB a position at the real widths and its causal mask a row per
// position, so the block, not the prompt, sets what the prefill holds.
constexpr int kVibePrefillBlock = 256;

// The language model's last-position logits over n embeddings at position p (writing the
// cache); empty on failure.
std::vector<float> vibevoice_forward(vibevoice_context* c, const vibevoice_bound& b, const float* embeds, int n, int p);
// Makes sure the cache holds `positions` (f16, reallocated only when smaller), then clears it.
bool vibevoice_cache_ready(vibevoice_context* c, int64_t positions);
