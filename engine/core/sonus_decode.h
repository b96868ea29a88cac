#pragma once
// Decoding shared by the decoder-only families: arg-max, softmax probability, temperature
// sampling, top-k log-probabilities, a greedy/sampling loop and a beam search. The family
// supplies two operations and the routines never look inside the model.

#include <cstdint>
#include <random>
#include <vector>

// (context, ids, count) -> malloc'd count x width embeddings, or null.
using sonus_embed_fn = float* (*)(void* ctx, const int32_t* ids, int n);
// (context, embeddings, tokens, position of the first, out rows, out vocabulary size) ->
// malloc'd logits of the last position, or null. The out-pointers may be null.
using sonus_step_fn = float* (*)(void* ctx, const float* embeds, int n_tokens, int n_past, int* out_rows,
                                 int* out_vocab);

struct sonus_decoder_output {
  std::vector<int32_t> ids;
  std::vector<float> probs;
};

struct sonus_greedy_params {
  int max_new_tokens = 512;
  int eos_id = 2;
  int n_vocab = 0;
  float temperature = 0.0f;
  float frequency_penalty = 0.0f;
  uint64_t seed = 0;  // 0: seeded from the system's random device
};

struct sonus_beam_params {
  int max_new_tokens = 512;
  int eos_id = 2;
  std::vector<int32_t> eos_ids;  // when not empty, the end ids instead of eos_id
  int n_vocab = 0;
  int beam_width = 1;
  int n_past = 0;
};

int sonus_argmax(const float* logits, int n);
// 1 / sum(exp(value - reference)); with the chosen token's logit as reference, its softmax
// probability. 0 for n < 1 or a sum that is not positive.
float sonus_softmax_norm(const float* logits, int n, float reference);
int sonus_sample_token(const float* logits, int n, float temperature, std::mt19937_64& rng);
// One token of a logits row: at temperature 0 or below the first maximum, with probability
// 1 / Σ exp(l − max); above 0 a draw from the C library's rand() over the softmax of
// (l − max) / temperature, with that token's share. Single precision throughout, so
// families that sample this way agree with each other. out_prob may be null.
int glm_asr_sample(const float* logits, int n, float temperature, float* out_prob);
void sonus_topk_logprobs(const float* logits, int n, int k, std::vector<int32_t>& ids, std::vector<double>& logprobs);
// sonus_topk_logprobs of `rows` logits rows of n values one after another, on up to
// `threads` threads (a beam's branches): row r's results in ids[r] and logprobs[r], the
// same on any thread count.
void sonus_topk_logprobs_rows(const float* logits, int rows, int n, int k, std::vector<std::vector<int32_t>>& ids,
                              std::vector<std::vector<double>>& logprobs, int threads);

sonus_decoder_output sonus_llm_greedy_decode(void* ctx, int first_id, float first_p, int n_past, sonus_embed_fn embed,
                                             sonus_step_fn step, const sonus_greedy_params& params);

sonus_decoder_output sonus_beam_decode_llm(void* ctx, const float* logits, sonus_embed_fn embed, sonus_step_fn step,
                                           const sonus_beam_params& params);
