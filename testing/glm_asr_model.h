#pragma once
// Synthetic glm-asr models (the "glm_asr" layout of the GGUF writer): the whisper-style
// encoder with rotary positions on part of each head (no position table), the four-frame
// projector with biases, and a decoder-only language model under "llm." whose vocabulary
// reaches the fixed prompt and end ids (59246 ... 59262). The token texts cover the 256
// byte-level byte tokens (id = byte); the other ids have empty texts.
//
// With chain=TEXT the language model is hand-set (as in the qwen3_asr layout) to answer
// the bytes of TEXT (each byte at most once) after "<|assistant|>" (59254) and then end
// with "<|endoftext|>" (59246).
//
// Parameters: mels=16 audio_layers=1 audio_d=16 audio_heads=2 audio_ff=32 audio_type=f32
// rotary=0.5 layers=2 d=64 heads=2 kv_heads=1 ff=32 type=f32 vocab=59264 chain= s=2 mel=1
// seed=1.

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> glm_asr_model(const GgufParams& params);

}  // namespace quorle::testing
