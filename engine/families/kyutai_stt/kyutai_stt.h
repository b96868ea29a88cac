#pragma once
// kyutai-stt: the mimi codec's encoder turns 24 kHz audio into 12.5 frames a second of
// residual-quantiser codes, and a decoder-only language model reads, at every frame, the
// previous text token with the frame's codes and writes one text token for that frame.
// Arrays returned are malloc'd and freed by the caller with free; token results with
// sonus_token_result_free.

#include <cstdint>
#include <vector>

#include "engine/sonus.h"

struct kyutai_stt_context_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t verbosity = 1;  // 1: load and progress lines; 2: also per-frame lines
  bool use_gpu = true;
  float temperature = 0.0f;  // 0: the largest logit
  int32_t beam_size = 1;
};

struct kyutai_stt_context;

kyutai_stt_context_params kyutai_stt_context_default_params();
// A loaded model, or null after "kyutai_stt: ..." lines on stderr.
kyutai_stt_context* kyutai_stt_init_from_file(const char* path, const kyutai_stt_context_params* params);
void kyutai_stt_free(kyutai_stt_context* ctx);
// Values of 0 or below set 1.
void kyutai_stt_set_beam_size(kyutai_stt_context* ctx, int32_t width);
// The vocabulary text ("▁" for a space), owned by the context; null past the vocabulary.
const char* kyutai_stt_token_text(const kyutai_stt_context* ctx, int32_t id);

// 16 kHz to 24 kHz by linear interpolation: ⌊1.5·n⌋ samples, the first and last on the input's.
void kyutai_stt_resample(const float* pcm16k, int32_t n, std::vector<float>& out);
// The codes of 24 kHz audio: one list per quantiser stage (the first quantiser's first),
// n_frames codes each.
bool kyutai_stt_mimi_encode(kyutai_stt_context* ctx, const float* pcm24k, int32_t n,
                            std::vector<std::vector<int32_t>>& codes, int32_t* n_frames);

// The cache of one transcription: max_ctx positions of every layer.
bool kyutai_stt_kv_init(kyutai_stt_context* ctx, int32_t max_ctx);
// One frame: the previous text token and the codes of `frame` (the initial audio token at
// frame 0) at `position`; text_card logits.
bool kyutai_stt_lm_step(kyutai_stt_context* ctx, int32_t prev_text, const std::vector<std::vector<int32_t>>& codes,
                        int32_t frame, int32_t position, std::vector<float>& logits);

// The transcript of 16 kHz audio (malloc'd), or null when nothing was written. Ids and
// probabilities are kept when both lists are given, frames whenever theirs is.
char* kyutai_stt_transcribe_ex(kyutai_stt_context* ctx, const float* pcm, int32_t n_samples,
                               std::vector<int32_t>* out_ids, std::vector<float>* out_probs,
                               std::vector<int32_t>* out_frames);
sonus_token_result* kyutai_stt_transcribe(kyutai_stt_context* ctx, const float* pcm, int32_t n_samples);
