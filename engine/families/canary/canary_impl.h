#pragma once
// The canary context, shared by the family's model, decoder and transcription files.

#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/cross_decoder.h"
#include "engine/core/fastconformer.h"
#include "engine/core/runtime.h"
#include "engine/families/canary/canary.h"

struct canary_hparams : fastconformer_hparams {
  canary_hparams() { n_layers = 32; }  // "canary.enc_n_layers"
  uint32_t dec_n_layers = 8;
  uint32_t vocab_size = 16384;
  uint32_t max_dec_ctx = 1024;
  uint32_t frame_dur_cs = 8;
};

struct canary_context {
  // A decoding state is a context of its own over its owner's weights and vocabulary, with
  // its own runtime, caches and settings; null in the context that loaded the file.
  const canary_context* owner = nullptr;
  parakeet_context_params params{};
  canary_hparams hp;
  fastconformer_weights enc;
  core_cross_decoder dec;
  std::vector<std::string> vocab;
  std::unordered_map<std::string, int> ids;  // a text given twice keeps its last id
  core_runtime rt;
  core_kv_cache kv;
  core_cross_kv cross;
  // softmax rows of the last layer's cross-attention, one per single-token step
  bool capture = false;
  int capture_T = 0, capture_heads = 0;
  std::vector<std::vector<float>> captured;
  int beam_size = 1;
  int n_positions = 0;  // decoder positions the model has: cache rows and "decoder.pos_enc" rows
  int fail_cross_layer = -1;  // tests: the cross-attention graph of this layer fails
};

// The vocabulary, the owner's for a decoding state.
const std::vector<std::string>& canary_vocab(const canary_context* c);
// A decoding state over `c` (see owner); freed with canary_free. Null after a line.
canary_context* canary_state_new(canary_context* c);

// Frame-major features; empty (after a line) when a front-end tensor is missing.
std::vector<float> canary_compute_mel(canary_context* c, const float* samples, int n, int* n_frames);
// T′ rows of d_model; empty after a line.
std::vector<float> canary_run_encoder(canary_context* c, const float* features, int width, int T, int* T_enc);
// Fills the cross-attention cache from the encoder output; false after a line.
bool canary_cross_kv_compute(canary_context* c, const float* enc, int T_enc);
// Logits of the last of n tokens at positions n_past...; empty after a line.
std::vector<float> canary_decoder_step(canary_context* c, const int32_t* ids, int n, int n_past);
// The eight prompt ids; empty after a line when a text is not in the vocabulary.
std::vector<int32_t> canary_build_prompt(const canary_context* c, const std::string& source, const std::string& target,
                                         bool punctuation);
std::string canary_piece_to_text(const std::string& piece);
// One frame per token from the captured cross-attention rows (N arrays of heads × T).
std::vector<int> canary_align(const std::vector<std::vector<float>>& captured, int T, int heads);
parakeet_result* canary_greedy_result(const canary_context* c, const std::vector<int>& ids,
                                      const std::vector<float>& probs, int T_enc, int64_t offset_cs,
                                      const std::vector<int>* frames);
