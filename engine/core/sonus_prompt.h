#pragma once
// The audio-LLM prompt pipelines: build the chat prompt around the audio, splice the audio
// embeddings in, fill the family's cache with one run, decode and make a one-segment
// result. Each returns null when a family step before decoding fails.

#include "engine/core/sonus_session.h"

namespace sonus {

sonus_result* qwen3_prompt_pipeline(const sonus_session& session, void* ctx, const sonus_qwen3_ops& ops,
                                    const float* samples, int n);

sonus_result* granite_prompt_pipeline(const sonus_session& session, void* ctx, const sonus_granite_ops& ops,
                                      const float* samples, int n);

}  // namespace sonus

// The voxtral-style run on any family that fills the operation table. `language` "" means
// "en"; a non-empty `prompt` replaces the language instruction; at most `max_new_tokens`
// tokens are decoded (below 1: 512).
sonus_result* sonus_build_voxtral_prompt(void* ctx, const sonus_llm_ops& ops, const float* samples, int n,
                                         const char* language, const char* prompt, int beam_size,
                                         int max_new_tokens = 0);
