#pragma once
// The low-frame-rate front end and the SANM encoder that the funasr-style families share:
// filter-bank frames stacked lfr_m at a time every lfr_n frames, an optional per-column
// shift and scale, the sinusoid position table, one SANM block (self-attention whose value
// path also feeds an FSMN memory) as graph building, the two ways the families stack the
// blocks, and the CIF predictor that integrates encoder frames into one embedding per
// token. Graph pieces only add nodes; the host pieces keep no state.

#include <ggml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/core/gguf_loader.h"
#include "engine/core/mel.h"

// The front end's settings; every family's defaults are these.
struct sanm_front_params {
  int32_t sample_rate = 16000;
  int32_t n_mels = 80;
  int32_t frame_length_ms = 25;
  int32_t frame_shift_ms = 10;
  int32_t lfr_m = 7;
  int32_t lfr_n = 6;
};

// The six front-end keys under `prefix` ("family."): sample_rate, n_mels,
// frame_length_ms, frame_shift_ms, lfr_m and lfr_n, any integer type; absent keys keep
// what `f` holds.
void sanm_read_front(const gguf_context* meta, const std::string& prefix, sanm_front_params& f);

// Why a file's encoder settings cannot be real, or null: front-end values out of the
// ranges a real front end has (they bound what the features allocate), a width that is no
// positive multiple of the heads, an even kernel (it would shorten the FSMN output by one
// frame), or more blocks than the file has tensors.
const char* sanm_encoder_unusable(const sanm_front_params& f, uint32_t d_model, uint32_t n_heads, uint32_t kernel,
                                  uint32_t n_base, uint64_t n_blocks, size_t n_tensors);

// The filter-bank settings the front end passes (Hamming window, DC removal, samples
// scaled to the 16-bit range).
core_fbank_params sanm_fbank_params(const sanm_front_params& p);

// For each LFR row of T filter-bank frames, the indices of the lfr_m frames it holds, in
// time order: (lfr_m - 1) / 2 copies of frame 0 in front, the last frame repeated behind as
// far as the last row needs. Empty when T < 1 or a setting is not positive.
std::vector<std::vector<int32_t>> sanm_lfr_rows(int T, int lfr_m, int lfr_n);

// T frames of n_mels values stacked into rows of n_mels × lfr_m; *T_lfr gets the row count.
std::vector<float> sanm_lfr_stack(const float* frames, int T, int n_mels, int lfr_m, int lfr_n, int* T_lfr);

// PCM to LFR rows: empty (and 0 rows) when no filter-bank frame fits or a setting is not
// positive. *D_lfr gets the row width.
std::vector<float> sanm_compute_features(const sanm_front_params& p, const float* pcm, int n_samples, int* T_lfr,
                                         int* D_lfr);

// Every value of column j becomes (value + shift[j]) × scale[j]; rows of `width` values.
void sanm_apply_cmvn(std::vector<float>& rows, int width, const float* shift, const float* scale);

// `rows` rows of `width` values: row p − 1 holds sin(p·inv[i]) in column i and cos(p·inv[i])
// in column half + i, inv[i] = exp(−i·ln(10000) / (half − 1)), half = width / 2.
std::vector<float> sanm_sinusoid_table(int width, int rows);

// One block's tensors; the biases may be null.
struct sanm_block_weights {
  ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr;
  ggml_tensor *qkv_w = nullptr, *qkv_b = nullptr;
  ggml_tensor* fsmn_w = nullptr;  // K × d_model: tap k of channel c at c·K + k
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm2_w = nullptr, *norm2_b = nullptr;
  ggml_tensor *ffn1_w = nullptr, *ffn1_b = nullptr;
  ggml_tensor *ffn2_w = nullptr, *ffn2_b = nullptr;
};

struct sanm_block_config {
  int d_in = 560;  // the graph takes the width from x
  int d_model = 512;
  int n_heads = 4;
  int head_dim = 128;
  int kernel = 11;
  float eps = 1e-5f;
  bool flash_attn = true;
};

// A block's settings: head width d_model / n_heads, epsilon 1e-5.
sanm_block_config sanm_block_config_of(int d_in, uint32_t d_model, uint32_t n_heads, uint32_t kernel, bool flash_attn);

// Binds block `layer` of the names `pattern` ("family.enc.blk.%u.%s" style: the block
// number, then the suffix) with every shape checked against d_in, d_model and the kernel,
// so a file cannot reach a graph assertion. False (after the lookup's lines) otherwise.
bool sanm_bind_block(core_tensor_lookup& look, const char* pattern, uint32_t layer, int64_t d_in, int64_t d_model,
                     int64_t kernel, sanm_block_weights& w);

// Names of the form "family.enc.blk.%u.%s" for a block and suffix.
std::string sanm_block_name(const char* pattern, uint32_t layer, const char* suffix);

// Whole-sequence attention of q, k, v (each d_model × T, heads of head_dim), no mask,
// scale 1 / sqrt(head_dim); flash attention or the softmax path. Gives d_model × T.
ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int n_heads,
                            int head_dim, bool flash_attn);

// Rows [from, from + n) of every column of x, as a view: one part of a fused product. The
// attention and the FSMN read such views without a copy.
ggml_tensor* sanm_rows(ggml_context* ctx, ggml_tensor* x, int64_t from, int64_t n);

// One block over x (d_in × T): d_model × T. `residual` adds x to the attention's sum.
ggml_tensor* sanm_encoder_block(ggml_context* ctx, ggml_tensor* x, const sanm_block_weights& w,
                                const sanm_block_config& c, bool residual);

// The scaled two-stage stack: x0 (d_in × T) × sqrt(d_model) + pe (d_in × T), the blocks in
// order (the first of d_in; a residual wherever d_in equals d_model), the after-norm right
// after block n_base − 1 and the tp-norm at the end. `seen`, when given, is shown each
// block's output (its number) and the after-norm's (-1), for stage dumps.
struct sanm_scaled_stack {
  std::vector<sanm_block_weights> blocks;  // n_base blocks, then the second stage
  uint32_t n_base = 0;
  ggml_tensor *after_norm_w = nullptr, *after_norm_b = nullptr;
  ggml_tensor *tp_norm_w = nullptr, *tp_norm_b = nullptr;
};
using sanm_stage_fn = std::function<void(int block, ggml_tensor* x)>;
ggml_tensor* sanm_scaled_stack_build(ggml_context* ctx, ggml_tensor* x0, ggml_tensor* pe, const sanm_scaled_stack& s,
                                     sanm_block_config c, const sanm_stage_fn& seen = {});

// The plain two-stage stack: stage 0 without residuals (its first block of d_in), stage 1
// with them; no scaling, no positions and no final norm.
ggml_tensor* sanm_plain_stack_build(ggml_context* ctx, ggml_tensor* x, const std::vector<sanm_block_weights>& stage0,
                                    const std::vector<sanm_block_weights>& stage1, sanm_block_config c);

// The values of a tensor of any type ggml can turn into floats; false for one it cannot.
bool sanm_tensor_floats(const ggml_tensor* t, std::vector<float>& out);

// The CIF predictor on the host. Firing weights of T frames of d values: a 3-tap
// convolution (weights (out j, in l, tap t) at (j·d + l)·3 + t, one zero frame of padding
// at each end), ReLU, a projection to one value and a sigmoid.
std::vector<float> sanm_cif_alphas(const float* H, int T, int d, const float* conv_w, const float* conv_b,
                                   const float* out_w, float out_b);
// Integrate and fire: the weighted frames summed until the weights reach 1.0, the frame
// that crosses the threshold split between two tokens; a tail above 0.45 is one more
// token. Gives the embeddings (d values each); *n_tokens their count.
std::vector<float> sanm_cif_fire(const float* alphas, const float* H, int T, int d, int* n_tokens);
