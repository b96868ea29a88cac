#pragma once
// moonshine-streaming: an encoder-decoder recogniser built for low latency. A causal front
// end on the raw 16 kHz samples (per-frame normalisation, asinh, a frame projection, two
// causal stride-2 convolutions), a transformer encoder whose every layer sees only a window
// of neighbouring frames, and the moonshine decoder writing subword tokens from
// tokenizer.bin beside the model. The whole input goes in one pass; weights and compute
// stay on the CPU.

#include <cstdint>

#include "engine/sonus.h"

struct moonshine_streaming_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t verbosity = 1;  // 0 silent, 1 load and summary lines, 2 debug lines
  uint8_t flag = 0;       // not read
  int32_t last = 0;       // kept, not read
};

struct moonshine_streaming_context;

moonshine_streaming_params moonshine_streaming_context_default_params();
// A loaded model, or null after a "moonshine_streaming: ..." line.
moonshine_streaming_context* moonshine_streaming_init_from_file(const char* model_path,
                                                                moonshine_streaming_params params);
void moonshine_streaming_free(moonshine_streaming_context* ctx);  // null is ignored

// Token ids (end excluded), their probabilities and the text; freed with
// sonus_token_result_free. Null for bad arguments, too little audio or a failed stage.
sonus_token_result* moonshine_streaming_transcribe(moonshine_streaming_context* ctx, const float* pcm, int n_samples);
// One token's text, held per thread until the next call on that thread; "" for a null
// context, an id out of range or a special token.
const char* moonshine_streaming_token_text(moonshine_streaming_context* ctx, int id);
