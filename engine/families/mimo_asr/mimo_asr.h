#pragma once
// mimo-asr: a decoder-only language model that reads the discrete codes of the mimo audio
// tokenizer (a second GGUF file beside the model). Every language-model position is a
// group of code frames: eight code channels are embedded, mixed by a small transformer
// inside the group and projected, and stand in for the text embedding where the prompt
// holds "<|empty|>". The transcript is decoded greedily. Arrays returned are malloc'd and
// freed by the caller with free; token results with sonus_token_result_free. Lines on
// stderr begin with "mimo_asr:".

#include <cstdint>
#include <vector>

#include "engine/sonus.h"

struct mimo_asr_context_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t verbosity = 1;  // 1 or more: the load, cache and per-transcription lines
  bool use_gpu = true;    // asked for, but the family computes on the CPU
};

struct mimo_asr_context;

mimo_asr_context_params mimo_asr_default_params();
// A loaded model, or null after its lines.
mimo_asr_context* mimo_asr_init_from_file(const char* path, const mimo_asr_context_params* params);
void mimo_asr_free(mimo_asr_context* ctx);
// The audio tokenizer's file, loaded by the next transcription that has none loaded.
void mimo_asr_set_tokenizer_path(mimo_asr_context* ctx, const char* path);
// The byte-level text of an id ("Ġ" for a space), owned by the context; "" for none.
const char* mimo_asr_token_text(mimo_asr_context* ctx, int32_t id);

// The transcript of one chunk of 16 kHz audio (malloc'd), or null. When both lists are
// given they receive the emitted ids and their probabilities (without a final stop token).
char* mimo_asr_transcribe(mimo_asr_context* ctx, const float* pcm, int32_t n_samples, std::vector<int32_t>* out_ids,
                          std::vector<float>* out_probs);
sonus_token_result* mimo_asr_transcribe_tokens(mimo_asr_context* ctx, const float* pcm, int32_t n_samples);
