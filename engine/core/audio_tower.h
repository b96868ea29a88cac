#pragma once
// A self-contained audio encoder that a model family can use instead of its own: it loads
// the encoder part of a GGUF model, makes log-mel features with the filters and window
// stored in the model, and runs three strided convolutions, a projection, sinusoidal
// positions, transformer layers over fixed chunks and a two-layer output projection,
// giving one embedding per audio token. Arrays it returns are malloc'd; free them with free.

#include <ggml.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/core/runtime.h"

struct audio_tower_params {
  uint32_t n_threads = 4;
  int32_t verbosity = 1;  // above 0: print the load report
  uint8_t use_gpu = 1;
  const char* tensor_prefix = nullptr;  // null or empty: "audio."
  const char* key_prefix = nullptr;     // null or empty: "audio_tower."
  int32_t dialect = 0;                  // 0 means 1, qwen_omni
};

struct audio_tower_context;

audio_tower_params audio_tower_default_params();

// A loaded tower, or null after an "audio_tower:" line on stderr. params may be null.
audio_tower_context* audio_tower_load(const char* path, const audio_tower_params* params);

// n_mels rows of n_frames log-mel values, or null.
float* audio_tower_mel(audio_tower_context* ctx, const float* samples, int n_samples, int* n_mels, int* n_frames);

// n_tokens rows of dim values (padding tokens included), or null.
float* audio_tower_encode(audio_tower_context* ctx, const float* mel, int n_mels, int n_frames, int* n_tokens,
                          int* dim);

void audio_tower_free(audio_tower_context* ctx);

// The tower's runtime: a decoding state forks its own from it (core_runtime_fork) and runs
// audio_tower_encode_on that, so encodings of several states run at once on one copy of the
// tower's weights.
const core_runtime& audio_tower_runtime(const audio_tower_context* ctx);
float* audio_tower_encode_on(audio_tower_context* ctx, core_runtime& rt, const float* mel, int n_mels, int n_frames,
                             int* n_tokens, int* dim);

// The attention mask over all tokens of `n_frames` mel frames (N × N, row-major, 0 allowed,
// -infinity masked). Window mode 1 keeps each real token inside its window of chunks and
// away from padding; any other mode allows everything.
std::vector<float> audio_tower_attention_mask(int n_frames, uint32_t n_window, uint32_t n_window_infer,
                                              uint32_t attn_window_mode, int* n_tokens);

// The encoder itself, for the families whose model file carries this encoder: its
// hyper-parameters, its weights, the shape checks at load, the front end and one run.
struct audio_encoder_hparams {
  uint32_t sample_rate = 16000;
  uint32_t n_mels = 128;
  uint32_t n_fft = 400;
  uint32_t win_length = 400;
  uint32_t hop_length = 160;
  uint32_t n_layers = 18;
  uint32_t d_model = 896;
  uint32_t n_heads = 14;
  uint32_t head_dim = 64;
  uint32_t ff_dim = 3584;
  uint32_t conv_ch = 480;
  uint32_t output_dim = 1024;
  uint32_t max_source_pos = 1500;
  uint32_t n_window = 50;
  uint32_t n_window_infer = 800;
  uint32_t attn_window_mode = 0;
};

struct audio_encoder_layer {
  ggml_tensor *attn_norm_w = nullptr, *attn_norm_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *ffn_norm_w = nullptr, *ffn_norm_b = nullptr;
  ggml_tensor *up_w = nullptr, *up_b = nullptr, *down_w = nullptr, *down_b = nullptr;
};

struct audio_encoder_weights {
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor *conv3_w = nullptr, *conv3_b = nullptr, *conv_out_w = nullptr, *conv_out_b = nullptr;
  std::vector<audio_encoder_layer> layers;
  ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
  ggml_tensor *proj1_w = nullptr, *proj1_b = nullptr, *proj2_w = nullptr, *proj2_b = nullptr;
  ggml_tensor *mel_filters = nullptr, *mel_window = nullptr;
  // conv2_w and conv3_w in the order their columns take (in × KW × KH × out), or null: each
  // graph then makes its own
  ggml_tensor *conv2_k = nullptr, *conv3_k = nullptr;
};

// The kernels above, made once at load in a buffer of the main backend: no call copies them,
// and calls side by side share them. Without the buffer nothing changes.
struct audio_encoder_kernels {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};
void audio_encoder_make_kernels(audio_encoder_weights& w, const core_runtime& rt, audio_encoder_kernels& kernels);
void audio_encoder_kernels_free(audio_encoder_kernels& kernels);

// Looks the encoder's tensors up under `prefix` ("audio."): `required(name)` for those the
// graph cannot do without, `optional(name)` for the rest. Both return null when absent.
template <class Required, class Optional>
void audio_encoder_lookup(audio_encoder_weights& w, const std::string& prefix, uint32_t n_layers, Required required,
                          Optional optional);

// Whether the weights found fit the hyper-parameters and each other (types and shapes as
// the graph uses them); false after a "tag: ..." line. A model that passes cannot stop
// the program inside the encoder graph.
bool audio_encoder_check(const audio_encoder_weights& w, const audio_encoder_hparams& hp, const char* tag);

// Chunks of 2·n_window frames that go through the convolutions at once, of a run over
// `n_chunks` (what its convolution buffers hold): two, in at most sixteen groups (a 30 s
// call's thirty chunks in fifteen), so that the graph stays within its node budget however
// long the audio.
inline constexpr int64_t audio_tower_stem_groups = 16;
inline int64_t audio_tower_stem_chunks(int64_t n_chunks) {
  return std::max<int64_t>(2, (n_chunks + audio_tower_stem_groups - 1) / audio_tower_stem_groups);
}

// Embeddings per chunk of 2·n_window frames.
uint32_t audio_encoder_tokens_per_chunk(uint32_t n_window);

// The sinusoidal position rows every chunk uses: `rows` rows of d_model (sines, then cosines).
std::vector<float> audio_encoder_positions(uint32_t d_model, uint32_t rows);

// The log-mel spectrogram from the stored filters and window (n_mels rows of frames), or
// null: no frame, or stored tables of the wrong size (after a line).
float* audio_encoder_mel(const audio_encoder_weights& w, const audio_encoder_hparams& hp, const char* tag,
                         const float* samples, int n_samples, int* n_mels, int* n_frames);

// One run over a spectrogram; the conv_out bias is added only when `conv_out_bias`.
// Null after a line ("failed to alloc encoder graph", "encoder graph compute failed").
float* audio_encoder_run(core_runtime& rt, const audio_encoder_weights& w, const audio_encoder_hparams& hp,
                         const std::vector<float>& positions, bool conv_out_bias, const float* mel, int n_frames,
                         int* n_tokens, int* dim);

template <class Required, class Optional>
void audio_encoder_lookup(audio_encoder_weights& w, const std::string& T, uint32_t n_layers, Required required,
                          Optional optional) {
  w.conv1_w = required(T + "conv.1.weight");
  w.conv1_b = required(T + "conv.1.bias");
  w.conv2_w = required(T + "conv.2.weight");
  w.conv2_b = required(T + "conv.2.bias");
  w.conv3_w = required(T + "conv.3.weight");
  w.conv3_b = required(T + "conv.3.bias");
  w.conv_out_w = required(T + "conv_out.weight");
  w.conv_out_b = optional(T + "conv_out.bias");
  w.layers.assign(n_layers, audio_encoder_layer{});
  for (uint32_t i = 0; i < n_layers; ++i) {
    audio_encoder_layer& L = w.layers[i];
    const std::string b = T + "blk." + std::to_string(i) + ".";
    L.attn_norm_w = required(b + "attn_norm.weight");
    L.attn_norm_b = required(b + "attn_norm.bias");
    L.q_w = required(b + "attn_q.weight");
    L.q_b = required(b + "attn_q.bias");
    L.k_w = required(b + "attn_k.weight");
    L.k_b = required(b + "attn_k.bias");
    L.v_w = required(b + "attn_v.weight");
    L.v_b = required(b + "attn_v.bias");
    L.out_w = required(b + "attn_out.weight");
    L.out_b = required(b + "attn_out.bias");
    L.ffn_norm_w = required(b + "ffn_norm.weight");
    L.ffn_norm_b = required(b + "ffn_norm.bias");
    L.up_w = required(b + "ffn_up.weight");
    L.up_b = required(b + "ffn_up.bias");
    L.down_w = required(b + "ffn_down.weight");
    L.down_b = required(b + "ffn_down.bias");
  }
  w.ln_post_w = required(T + "ln_post.weight");
  w.ln_post_b = required(T + "ln_post.bias");
  w.proj1_w = required(T + "proj1.weight");
  w.proj1_b = required(T + "proj1.bias");
  w.proj2_w = required(T + "proj2.weight");
  w.proj2_b = required(T + "proj2.bias");
  w.mel_filters = optional(T + "mel_filters");
  w.mel_window = optional(T + "mel_window");
}
