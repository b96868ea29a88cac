#pragma once
// Graph blocks of the raw-waveform encoders (wav2vec2 and the families built like it): a
// convolution over time, a grouped positional convolution, the exact tanh GELU and one
// transformer layer with full self-attention. Graph building only: nothing here computes.

#include <ggml.h>

#include <vector>

#include "engine/core/conformer.h"  // core_layer_norm, core_linear

// 0.5·x·(1 + tanh(√(2/π)·(x + 0.044715·x³))) from exact operations (ggml's own GELU
// rounds through f16).
ggml_tensor* core_gelu_tanh(ggml_context* c, ggml_tensor* x);

// A convolution over time of x [T_in, C_in] (time first) with kernel w [K, C_in, C_out],
// `pad` zeros at both ends: [C_out, T_out] (one column per frame), im2col kept in f32.
ggml_tensor* core_conv1d_frames(ggml_context* c, ggml_tensor* w, ggml_tensor* x, int stride, int pad);

// The grouped stride-1 convolution of x [T, C] (time first) with w [K, C/groups, C]:
// `pad` zeros at both ends, the outputs from index `skip` on, T of them per group (or
// `outputs` when that is not negative). One [C/groups, T] tensor per group, in group order;
// no bias. `piece_columns` above 0 takes each product that many output frames at a time
// from the first: f32 weights then stay off the BLAS path, whose bits follow the product's
// length, and frames cut from a longer run on that grid keep their bits.
std::vector<ggml_tensor*> core_grouped_conv_frames(ggml_context* c, ggml_tensor* x, ggml_tensor* w, int groups, int pad,
                                                   int skip, int64_t outputs = -1, int64_t piece_columns = 0);

// One encoder layer of 16 tensors; every bias may be null.
struct core_wav_layer {
  ggml_tensor *ln1_w = nullptr, *ln1_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *ln2_w = nullptr, *ln2_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

// The layer's keys and values over x [H, T]: keys [d, T, heads] and values transposed,
// [T, d, heads], as the scores' products read them.
struct core_wav_keys {
  ggml_tensor* k = nullptr;
  ggml_tensor* vt = nullptr;
};
core_wav_keys core_wav_layer_keys(ggml_context* c, ggml_tensor* x, const core_wav_layer& L, int n_heads, float eps,
                                  bool pre_norm);
// The layer's output for the rows x [H, m] over the keys and values of every frame (those
// of x among them). Blocks of `query_rows` start at x's first row, so rows taken a block at
// a time from a multiple of query_rows are scored as in one graph over all of them.
ggml_tensor* core_wav_layer_rows(ggml_context* c, ggml_tensor* x, const core_wav_layer& L, int n_heads, float eps,
                                 bool pre_norm, const core_wav_keys& kv, int query_rows);
// The layer over x [H, T]: every frame attends to every frame, GELU feed-forward. Pre-norm
// (ln1 before attention, ln2 before the feed-forward) or post-norm (ln1 after the
// attention's residual, ln2 after the feed-forward's). `query_rows` above 0 works the
// scores out that many queries at a time (about eight nodes a block), so those alive follow
// T, not T²; 0 takes all queries at once.
// core_wav_layer_keys and core_wav_layer_rows above are its two halves, for a caller that
// takes the rows in blocks.
ggml_tensor* core_wav_encoder_layer(ggml_context* c, ggml_tensor* x, const core_wav_layer& L, int n_heads, float eps,
                                    bool pre_norm, int query_rows = 0);
