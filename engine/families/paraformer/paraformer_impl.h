#pragma once
// The paraformer context and its stages, for the family's files, its tests and qdev.

#include <string>
#include <vector>

#include "engine/core/runtime.h"
#include "engine/core/sanm.h"
#include "engine/families/paraformer/paraformer.h"

struct paraformer_hparams {
  sanm_front_params front;  // n_mels, rate and frame times fixed; lfr_m and lfr_n from keys
  uint32_t d_model = 512, n_heads = 4, n_enc_blocks0 = 1, n_enc_blocks = 49, sanm_kernel = 11;
  uint32_t n_dec_blocks = 16, vocab_size = 8404;
};

struct paraformer_dec_block {
  ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr;
  ggml_tensor *ffn1_w = nullptr, *ffn1_b = nullptr;
  ggml_tensor *ffn_norm_w = nullptr, *ffn_norm_b = nullptr;
  ggml_tensor* ffn2_w = nullptr;
  ggml_tensor *norm2_w = nullptr, *norm2_b = nullptr;
  ggml_tensor* fsmn_w = nullptr;  // K × d_model, K its first dimension
  ggml_tensor *norm3_w = nullptr, *norm3_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr;
  ggml_tensor *kv_w = nullptr, *kv_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
};

struct paraformer_context {
  paraformer_hparams hp;
  int n_threads = 4;
  int verbosity = 0;
  bool flash_attn = true;
  std::string path;
  ggml_tensor *cmvn_shift = nullptr, *cmvn_scale = nullptr;
  std::vector<sanm_block_weights> enc0, enc;
  ggml_tensor *enc_norm_w = nullptr, *enc_norm_b = nullptr;
  ggml_tensor *cif_conv_w = nullptr, *cif_conv_b = nullptr, *cif_out_w = nullptr, *cif_out_b = nullptr;
  std::vector<paraformer_dec_block> dec;
  paraformer_dec_block post;  // only its feed-forward half; absent when post.norm1_w is null
  ggml_tensor *dec_norm_w = nullptr, *dec_norm_b = nullptr, *dec_out_w = nullptr, *dec_out_b = nullptr;
  ggml_tensor* dec_embed = nullptr;  // kept; the run does not read it
  std::vector<std::string> vocab;
  core_runtime rt;  // CPU only; its compute-meta buffer is sized from the node budget
};

// The tensor of that name, or null after "paraformer: missing tensor 'NAME'".
ggml_tensor* paraformer_find_tensor(const paraformer_context* ctx, const std::string& name);

// LFR rows with CMVN applied: *T_lfr rows of *D_lfr values.
std::vector<float> paraformer_compute_features(const paraformer_context* ctx, const float* pcm, int n_samples,
                                               int* T_lfr, int* D_lfr);
// The encoder output, T_lfr rows of d_model values; empty after a line when it fails.
std::vector<float> paraformer_encode(paraformer_context* ctx, const std::vector<float>& features, int T_lfr);
// One embedding of d_model values per fired token; *n_tokens their count.
std::vector<float> paraformer_cif_predict(const paraformer_context* ctx, const float* enc, int T_lfr, int d_model,
                                          int* n_tokens);
// One decoder block over x (d_model × n_tokens) reading the encoder frames enc.
ggml_tensor* paraformer_decoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* enc,
                                      const paraformer_dec_block& w, int n_heads, int head_dim, float eps,
                                      bool flash_attn);
// n_tokens rows of vocab_size logits; empty after a line when the graph fails.
std::vector<float> paraformer_decode(paraformer_context* ctx, const std::vector<float>& embeds, int n_tokens,
                                     const std::vector<float>& enc, int T_lfr);
// The best id of each row (the lowest on ties).
std::vector<int> paraformer_pick(const float* logits, int n_tokens, int vocab_size);
// Ids to text: special ids (0..2, the last) and ids without a piece give nothing.
std::string paraformer_text(const paraformer_context* ctx, const std::vector<int>& ids);
// Pieces joined: a trailing "@@" marks a piece the next one continues; a space goes
// between two ASCII letters of separate words.
std::string paraformer_join_pieces(const std::vector<std::string>& pieces);
