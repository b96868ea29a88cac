#pragma once
// The moonshine context and the stages tests and qdev reach into.

#include <ggml-backend.h>
#include <ggml.h>

#include <string>
#include <vector>

#include "engine/core/conv1d.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/moonshine_decoder.h"
#include "engine/core/moonshine_tokenizer.h"
#include "engine/families/moonshine/moonshine.h"

struct moonshine_hparams {
  uint32_t hidden = 0, enc_layers = 0, dec_layers = 0, heads = 0, kv_heads = 0, enc_ff = 0, dec_ff = 0;
  uint32_t vocab = 0, bos = 0, eos = 0;
  float eps = 0.0f, rope_base = 0.0f, partial_rotary = 0.0f;
  uint32_t kernel[3] = {0, 0, 0}, stride[3] = {0, 0, 0};
  int head_dim = 0, rot_dims = 0;
};

struct moonshine_encoder_layer {
  ggml_tensor *attn_norm, *q, *k, *v, *o, *ffn_norm, *fc1, *fc1_b, *fc2, *fc2_b;
};

struct moonshine_context {
  moonshine_hparams hp;
  ggml_tensor *conv1 = nullptr, *gn_w = nullptr, *gn_b = nullptr;
  ggml_tensor *conv2 = nullptr, *conv2_b = nullptr, *conv3 = nullptr, *conv3_b = nullptr;
  // conv1 … conv3 repacked for core_conv1d_cols (the file's tensors stay for their shapes)
  core_conv_pack conv_pack;
  ggml_tensor* conv_packed[3] = {};
  std::vector<moonshine_encoder_layer> enc;
  ggml_tensor* enc_norm = nullptr;
  moonshine_decoder dec;
  std::vector<ggml_tensor*> cross_k, cross_v;  // per decoder layer, applied to the encoder output
  sonus_tensor_map weights;
  moonshine_tokenizer tokenizer;
  ggml_backend_t backend = nullptr;
  int n_threads = 4;
  int beam_size = 1;
  // per transcription
  moonshine_kv_cache self_kv, cross_kv;
  std::vector<float> enc_out;  // T frames of hidden values
  int enc_frames = 0;
  ggml_gallocr_t step_alloc = nullptr;
  // the encoder's and the cross keys' and values' graphs: one buffer kept from call to call,
  // so a chunk after the first writes into pages already mapped
  ggml_gallocr_t enc_alloc = nullptr;
  std::string text, token_text;
};

// Frames after the three convolutions for n samples; 0 when one of them would give none.
int moonshine_frames(const moonshine_context* ctx, int n);
int moonshine_run_encoder(moonshine_context* ctx, const float* samples, int n);
int moonshine_precompute_cross_kv(moonshine_context* ctx);
// One decoder step of `token` at the self-attention cache's used rows.
int moonshine_decode_step(moonshine_context* ctx, int32_t token, std::vector<float>& logits, ggml_gallocr_t alloc);
// The decoding without the text: -1 bad input or failed encoder, -2 no cache memory.
int moonshine_decode(moonshine_context* ctx, const float* samples, int n, std::vector<int32_t>& ids,
                     std::vector<float>& probs);
