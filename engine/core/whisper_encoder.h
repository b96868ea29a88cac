#pragma once
// The whisper-style audio encoder that several families share: two 1-D convolutions over
// a fixed 30 s spectrogram, pre-norm transformer layers of LayerNorm, bidirectional
// attention (optionally rotated on the first dimensions of each head) and a GELU
// feed-forward, and a projector that stacks consecutive encoder frames into one embedding
// of the language model. Graph building only: nothing here computes.

#include <ggml.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/core/attention.h"
#include "engine/core/runtime.h"

// Settings of voxtral_attn_block.
struct voxtral_attn_params {
  int32_t n_head = 1;
  int32_t n_head_kv = 1;
  int32_t head_dim = 1;
  int32_t n_rep = 1;  // query heads per key/value head
  float scale = 1.0f;
  int32_t rope_n_ctx = 0;
  float rope_base = 10000.0f;
  int32_t n_rot = 0;  // rotated dimensions at the start of each head; below 1: the whole head
  bool contiguous = true;  // make the permuted Q, K and V contiguous
};

// Self-attention of x (width × T) over itself with flash attention: the projections with
// their biases (any may be null except the weights), NEOX rotation at `positions` when
// given, shared heads repeated, the mask added (may be null), the output projection.
ggml_tensor* voxtral_attn_block(ggml_context* ctx, ggml_tensor* x, const core_attn_weights& w, ggml_tensor* positions,
                                ggml_tensor* mask, const voxtral_attn_params& p);

struct core_whisper_layer {
  ggml_tensor *attn_norm_w = nullptr, *attn_norm_b = nullptr;
  core_attn_weights attn;
  ggml_tensor *ffn_norm_w = nullptr, *ffn_norm_b = nullptr;
  ggml_tensor *up_w = nullptr, *up_b = nullptr, *down_w = nullptr, *down_b = nullptr;
};

// LayerNorm (epsilon 1e-5) times w, plus b when given.
ggml_tensor* core_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);

// One pre-norm layer: x + attention(LN(x)), then x + down·gelu(up·LN(x) + b) + b. Biases
// may be null; `positions` null leaves the heads unrotated.
ggml_tensor* core_whisper_layer_forward(ggml_context* ctx, ggml_tensor* x, const core_whisper_layer& L,
                                        ggml_tensor* positions, const voxtral_attn_params& p);

// Rows of a block of the layers' queries: whole tiles of the attention's 64 and, so that a
// block's products take the path and bits one product over all rows gives them, pieces of at
// least 256 columns on multiples of 256 from the first.
constexpr int kCoreBlockLeast = 256;

// The layers over x (n rows of d, in place) in blocks of block_rows rows (a multiple of 256,
// as core_row_blocks cuts them with kCoreBlockLeast): each layer's keys and values of every row first, then
// each block's queries over all of them, so what a run holds past the weights is the rows and
// one layer's keys and values, and every row takes the path one graph over all rows gives it:
// the same bits. Rotated at positions 0..n-1 when `rotate`. `after_layer` sees x after each
// layer. False after the failing graph's line.
bool core_whisper_layers_in_blocks(core_runtime& rt, const std::vector<core_whisper_layer>& layers,
                                   const voxtral_attn_params& p, bool rotate, float* x, int n, int d, int block_rows,
                                   const std::function<void(size_t layer)>& after_layer);

// A 1-D convolution (kernel K × in × out over x, T × in) with the columns kept in single
// precision (the stock convolution rounds the activations to half precision): [out, T'],
// frames as columns.
ggml_tensor* core_conv1d_f32(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int stride, int pad);

// The same in 2-D (kernel KW × KH × in × out over x, W × H × in × N, one stride and padding
// for both axes): W′ × H′ × out × N. One product of the kernel with the f32 columns, which
// the tiled matrix multiply takes; the stock convolution's F16 columns take neither.
ggml_tensor* core_conv2d_f32(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int stride, int pad);

// The same followed by the bias (out values, or none) and the exact GELU, both applied while
// the channels are innermost as the product leaves them; the result is a permuted view
// (W′ × H′ × out × N), which a following convolution's columns read in place, as whole runs of
// channels. Saves the two transposing copies per convolution that the contiguous form costs.
// Over such a view the kernel is read in the order core_conv2d_kernel_channels_last gives
// (`kernel`, made here when null: a graph that convolves several groups makes it once).
ggml_tensor* core_conv2d_gelu_f32(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int stride,
                                  int pad, ggml_tensor* kernel = nullptr);

// The kernel w (KW × KH × in × out) as in × KW × KH × out: the order of a convolution's
// columns over channels-innermost values.
ggml_tensor* core_conv2d_kernel_channels_last(ggml_context* ctx, ggml_tensor* w);

// The stem over a spectrogram (T frames × n_mels): conv 3 stride 1, GELU, conv 3 stride 2,
// GELU, as width × ((T + 1) / 2) frames. The activations stay in single precision.
ggml_tensor* core_whisper_conv_stem(ggml_context* ctx, ggml_tensor* mel, ggml_tensor* conv1_w, ggml_tensor* conv1_b,
                                    ggml_tensor* conv2_w, ggml_tensor* conv2_b);

// The projector over y (width × m): the first 4·⌊m / 4⌋ frames, every four consecutive ones
// as one column of 4·width, then w2·gelu(w1·y + b1) + b2 (biases may be null).
ggml_tensor* core_stack4_projector(ggml_context* ctx, ggml_tensor* y, ggml_tensor* w1, ggml_tensor* b1,
                                   ggml_tensor* w2, ggml_tensor* b2);

#include <vector>

#include "engine/core/mel.h"

// The 30-second encoders' log-mel front end: 400-sample frames every 160 samples with the
// stored window centred in them, power spectrum through the stored filters (201 frequency
// rows of n_mels, summed in double), log10 floored at 1e-10, and every value clamped to at
// least the largest minus 8, then (v + 4) / 4. The signal is centred with 200 zeros, or
// reflections with `reflect`; `drop_last` drops the final frame; short inputs are padded
// to `min_frames` with the floor. n_mels rows of *n_frames values; empty without a frame.
std::vector<float> core_whisper_log_mel(const float* samples, int n_samples, const std::vector<float>& window,
                                        const std::vector<float>& filters, int n_mels, bool reflect, bool drop_last,
                                        int min_frames, int n_threads, int* n_frames);

// The settings behind core_whisper_log_mel (centred with zeros, no frame dropped, no
// minimum), for front ends that change a few of them: the streaming ones frame without
// centring and normalise against a fixed maximum.
core_mel_params core_whisper_mel_params(int n_mels, int n_threads);
std::vector<float> core_whisper_log_mel(const float* samples, int n_samples, const std::vector<float>& window,
                                        const std::vector<float>& filters, const core_mel_params& params,
                                        int* n_frames);
