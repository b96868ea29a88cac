#pragma once
// The FastConformer encoder that the transducer, CTC and attention-decoder families share:
// log-mel features (pre-emphasis, centred frames, natural log, per-bin standardisation),
// a convolution stack that shortens time eight-fold, and conformer blocks whose
// relative-position attention runs as one flash-attention call with the shifted position
// term as its additive mask. The tensor names are the same in every family that uses it.

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/conformer.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/mel.h"
#include "engine/core/runtime.h"

// "encoder.pre.conv.{0,2,3,5,6}" (full, depthwise, full, depthwise, full) and "encoder.pre.out".
struct fastconformer_pre {
  ggml_tensor* conv_w[5] = {};
  ggml_tensor* conv_b[5] = {};
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
};

// One block. After the load-time fold the batch norm lives in conv.dw_w / conv.dw_b and the
// conv.bn_* handles are cleared, so the graph has no normalisation of its own there.
struct fastconformer_layer {
  core_conformer_ffn ff1, ff2;
  ggml_tensor *attn_norm_w = nullptr, *attn_norm_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr;
  ggml_tensor *v_w = nullptr, *v_b = nullptr, *out_w = nullptr, *out_b = nullptr;
  ggml_tensor* pos_w = nullptr;
  ggml_tensor *pos_bias_u = nullptr, *pos_bias_v = nullptr;
  core_conformer_conv conv;
  ggml_tensor *out_norm_w = nullptr, *out_norm_b = nullptr;
};

// Every norm of the encoder.
constexpr float kFastConformerEps = 1e-5f;

struct fastconformer_block_params {
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t head_dim = 0;
  int32_t conv_kernel = 0;
  float eps = 1e-5f;
};

// The encoder's keys, read under a family's prefix ("parakeet.", "canary." ...): the same
// names and defaults in every family that has this encoder, but for the layer count's key.
struct fastconformer_hparams {
  uint32_t sample_rate = 16000;
  uint32_t n_mels = 128;
  uint32_t n_fft = 512;
  uint32_t win_length = 400;
  uint32_t hop_length = 160;
  uint32_t d_model = 1024;
  uint32_t n_layers = 24;
  uint32_t n_heads = 8;
  uint32_t head_dim = 128;
  uint32_t ff_dim = 4096;
  uint32_t subsampling_factor = 8;
  uint32_t subsampling_channels = 256;
  uint32_t conv_kernel = 9;
};
// A missing key keeps the value `h` holds. prefix ends in "."; layers_key is the layer
// count's name after it.
void fastconformer_read_keys(const gguf_context* meta, const std::string& prefix, const char* layers_key,
                             fastconformer_hparams& h);
// A damaged file is refused here rather than read out of bounds later: false after one
// "tag: ..." line. n_tensors bounds the layer count, as does the graph's room.
bool fastconformer_dims_usable(const fastconformer_hparams& h, const char* tag, size_t n_tensors);
fastconformer_block_params fastconformer_block_of(const fastconformer_hparams& h);
// 8192, or what a deeper encoder needs (at most 16384)
int fastconformer_graph_nodes(uint32_t n_layers);

// The front end's tables and the encoder's weights of one model.
struct fastconformer_weights {
  ggml_tensor *fb = nullptr, *window = nullptr;  // optional: the features report their absence
  fastconformer_pre pre;
  std::vector<fastconformer_layer> layers;
};
// Whether a file may leave out the biases of a layer's products (ff1/ff2 linear1 and linear2,
// attn q, k, v and out, conv pw1 and pw2): the bias is then not added. A family whose files
// always hold them requires them, so that a damaged file is refused rather than run without.
enum class fastconformer_biases { optional, required };

// Looks up "preprocessor.fb" and "preprocessor.window", the stack and every layer with their
// shapes checked against the keys; false after the lookup's lines.
bool fastconformer_bind(core_tensor_lookup& look, const fastconformer_hparams& h, fastconformer_weights& w,
                        fastconformer_biases biases);

// The mel settings of the front end: natural log of power + 2^-24, per-bin standardisation,
// frame-major rows, zero-padded centred frames, pre-emphasis 0.97, last frame dropped.
core_mel_params fastconformer_mel_params(int n_fft, int hop, int win, int n_mels, int n_threads);

// The engine's FFT, as the mel front end's callback.
void fastconformer_fft(const float* in, int n, float* out);
// Frame-major features from the file's filterbank and window tensors (any float type);
// empty with n_frames 0 when either is missing or no frame fits.
std::vector<float> fastconformer_features(const ggml_tensor* fb, const ggml_tensor* window, const float* samples, int n,
                                          const core_mel_params& p, int* n_frames);

// Output length of one convolution axis; below 1 when the input is too short.
inline int64_t fastconformer_conv_out(int64_t in, int64_t kernel, int stride, int pad) {
  return (in + 2 * pad - kernel) / stride + 1;
}
// Time frames (or frequency bins) left after the stack for `in` input ones; 0 when too few.
int64_t fastconformer_subsampled(const fastconformer_pre& w, int64_t in, bool time_axis);

// Looks the stack up and checks its shapes: square kernels, C channels, and an output
// matrix of C·F′ × d_model for n_mels input bins.
void fastconformer_bind_pre(core_tensor_lookup& look, int64_t n_mels, int64_t C, int64_t d_model, fastconformer_pre& w);
// Looks up "encoder.layers.N.*" with every shape checked against the settings; the
// feed-forward width comes from the weights; the products' biases as `biases` says.
void fastconformer_bind_layer(core_tensor_lookup& look, uint32_t layer, const fastconformer_block_params& p,
                              fastconformer_layer& L, fastconformer_biases biases);

// Folds each layer's batch norm into its depthwise convolution and clears the bn handles.
// Returns how many layers were folded from the first; stops at the first that cannot be.
uint32_t fastconformer_fold_batchnorm(fastconformer_layer* layers, uint32_t n_layers, int64_t d_model, float eps);

// mel: [n_mels, T] f32. Gives [d_model, T′].
ggml_tensor* fastconformer_subsampling(ggml_context* ctx, ggml_tensor* mel, const fastconformer_pre& w, int64_t C);

// x: [d_model, T′], pos_table: core_rel_pos_table of core_rel_pos_sinusoids' [d_model, 2T′ − 1]
// at scale 1/√head_dim. Gives [d_model, T′].
ggml_tensor* fastconformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_table,
                                 const fastconformer_layer& L, const fastconformer_block_params& p);

// The whole encoder: subsampling, the √d_model scaling when asked, then every block.
// mel: [n_mels, T], pos_enc: [d_model, 2T′ − 1]. Gives [d_model, T′].
ggml_tensor* fastconformer_encoder(ggml_context* ctx, ggml_tensor* mel, ggml_tensor* pos_enc, const fastconformer_pre& pre,
                                   int64_t C, const std::vector<fastconformer_layer>& layers,
                                   const fastconformer_block_params& p, bool xscaling);

// Folds every layer's batch norm and says so ("tag: BN folded into conv_dw weights for N
// layers"); false after "tag: BN fold: missing tensor on layer L".
bool fastconformer_fold_all(std::vector<fastconformer_layer>& layers, int64_t d_model, float eps, const char* tag);

// The encoder on the runtime: T feature frames of `width` values to T′ rows of d_model
// (pos_enc filled here). Empty after "tag: mel feature mismatch (W vs n_mels)", "tag: T
// feature frames are too few for the encoder" or the runtime's own line.
struct fastconformer_encoder_settings {
  const fastconformer_pre* pre;
  const std::vector<fastconformer_layer>* layers;
  fastconformer_block_params block;
  int64_t channels;
  int64_t n_mels;
  bool xscaling;
  int graph_nodes;
};
// The settings of a model's encoder as its keys give them.
fastconformer_encoder_settings fastconformer_settings(const fastconformer_weights& w, const fastconformer_hparams& h,
                                              bool xscaling);
std::vector<float> fastconformer_run_encoder(core_runtime& rt, const fastconformer_encoder_settings& e,
                                             const float* features, int width, int T, int* T_enc);
