#pragma once
// The granite-nle context, shared by the family's model, encoder, projector and editing
// files.

#include <string>
#include <vector>

#include "engine/core/bpe.h"
#include "engine/core/conformer.h"
#include "engine/core/decoder.h"
#include "engine/core/granite_encoder.h"
#include "engine/core/runtime.h"
#include "engine/families/granite_nle/granite_nle.h"

constexpr const char* kNleTag = "granite_nle";

struct granite_nle_hparams {
  uint32_t enc_n_layers = 16;
  uint32_t enc_d_model = 1024;
  uint32_t enc_n_heads = 8;
  uint32_t enc_head_dim = 128;
  uint32_t enc_input_dim = 160;
  uint32_t enc_conv_kernel = 15;
  uint32_t enc_ff_dim = 4096;
  uint32_t enc_context_size = 200;
  uint32_t enc_max_pos_emb = 512;
  uint32_t enc_ctc_vocab = 348;
  uint32_t enc_bpe_vocab = 100353;
  uint32_t enc_bpe_pooling_window = 4;
  uint32_t enc_self_conditioning_layer = 8;
  uint32_t proj_num_encoder_layers = 4;
  uint32_t proj_encoder_dim = 1024;
  uint32_t proj_hidden_size = 2048;
  uint32_t proj_llm_dim = 2048;
  uint32_t proj_n_layers = 2;
  uint32_t proj_n_heads = 32;
  uint32_t proj_block_size = 15;
  uint32_t proj_downsample_rate = 5;
  uint32_t proj_mlp_ratio = 2;
  bool proj_attn_bias = true;
  bool proj_mlp_bias = true;
  float proj_layernorm_eps = 1e-6f;
  std::string proj_encoder_layer_indices = "4,8,12,-1";
  uint32_t llm_n_layers = 40;
  uint32_t llm_d_model = 2048;
  uint32_t llm_n_heads = 16;
  uint32_t llm_n_kv_heads = 4;
  uint32_t llm_head_dim = 128;
  uint32_t llm_ff_dim = 4096;
  float llm_rope_theta = 10000.0f;
  float llm_rms_norm_eps = 1e-5f;
  uint32_t llm_vocab_size = 100352;
  float llm_embedding_multiplier = 12.0f;
  float llm_attention_multiplier = 0.0078125f;
  float llm_residual_multiplier = 0.22f;
  float llm_logits_scaling = 8.0f;
  uint32_t llm_eos_token_id = 100257;
  uint32_t llm_bos_token_id = 100257;
  uint32_t llm_pad_token_id = 100256;
  bool llm_tie_word_embeddings = true;
  bool scale_projected_embeddings = true;
};

struct granite_nle_proj_layer {
  core_affine attn_norm, attn_q, attn_k, attn_v, attn_o, mlp_norm, mlp_fc1, mlp_fc2;
};

struct granite_nle_projector {
  std::vector<core_affine> layer_norms;  // one per concatenated encoder layer
  core_affine layer_proj;
  ggml_tensor* query = nullptr;             // [hidden, Q]
  ggml_tensor* window_positions = nullptr;  // [hidden, block_size]
  core_affine out_norm, out_linear;
  std::vector<granite_nle_proj_layer> layers;
};

// Encoder rows (50 a second) a graph takes (20 s; the last block up to 255 more): one graph
// over a whole input held about 3 MB a second of it in its activations. Whole attention
// blocks of the real models' 200 rows.
constexpr int kGraniteNleBlockRows = 1000;
// Projector windows (15 encoder rows each at the real width) a graph takes: 128 (38 s), a
// rest of fewer than 16 joining the group before it, so that every product has 48 columns or
// more (three queries a window) and takes the path of one product over all windows.
constexpr int kGraniteNleWindows = 128, kGraniteNleLeastWindows = 16;

struct granite_nle_context {
  granite_nle_context_params params;
  granite_nle_hparams hp;
  std::vector<std::string> ctc_vocab;  // the character head's classes
  core_bpe_vocab vocab;
  std::vector<int> layer_list;  // encoder outputs that feed the projector, normalised
  core_runtime rt;
  core_granite_encoder enc;
  core_affine bpe_out;  // the pooled BPE CTC head
  granite_nle_projector proj;
  core_decoder_model lm;
  // the last encoder run's heads
  std::vector<float> ctc_logits;  // T rows of enc.ctc_vocab
  int ctc_frames = 0;
  std::vector<float> bpe_logits;  // one row of enc.bpe_vocab per pooled window
  int bpe_windows = 0;
  int encoder_block_rows = kGraniteNleBlockRows;  // tests set others; from T on one graph
  int projector_windows = kGraniteNleWindows;       // likewise
};

// Rows that one product over a vocabulary-wide head scores: a row spans the vocabulary
// (100,352 values at the real width), so the rows of a long input are scored a group at a
// time rather than held all at once. Groups start at multiples of this count and the last
// one takes the remainder, so every product takes the path of one product over every row
// (48 columns or more for q8_0 weights, 32 for f32 ones) and each column keeps its place
// within the kernels' blocks of columns (ggml's q8_0 tiles take 3 or 6, OpenBLAS's sgemm 12
// here; 64 measured other bits): the scores are those of one product over every row.
constexpr int kGraniteNleScoreGroup = 96;
// Groups of n rows as above (at least one).
inline int granite_nle_score_groups(int n) { return n / kGraniteNleScoreGroup > 1 ? n / kGraniteNleScoreGroup : 1; }

// Greedy CTC over rows that come a group at a time, as granite_nle_ctc_greedy over all of
// them at once.
struct granite_nle_ctc_stream {
  int32_t blank = 0;
  int32_t offset = 0;
  std::vector<int32_t> ids;
  int32_t prev = -1;  // the best class of the row before the group
  void add(const float* logits, int rows, int classes);
};

// granite_nle_run_encoder; with `draft`, the BPE head's logits are decoded into it a group of
// windows at a time (blank 0, offset -1) and not kept in the context.
float* granite_nle_encode(granite_nle_context* ctx, const float* features, int width, int T, int* out_T, int* out_width,
                          std::vector<int32_t>* draft);

// Weighted means of windows of P rows: row t weighs w[t] / (the window's sum + 1e-8).
std::vector<float> granite_nle_pool_windows(const float* rows, const float* weights, int T, int width, int P);

// A GRANITE_NLE_BENCH timer around one stage.
struct granite_nle_timer : core_stage_timer {
  explicit granite_nle_timer(const char* name);
};
