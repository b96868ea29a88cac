#pragma once
// Synthetic chatterbox T3 models (the "chatterbox" layout of the GGUF writer): the T3 keys
// and tensors in the Llama form (form=llama, arch "chatterbox") or the GPT-2 form
// (form=gpt2, arch "chatterbox_turbo"), `tokens` token texts with `merges` merges (hf=1 adds
// "[SPACE]"), the voice encoder (ve=1) and the precomputed conditioning (conds=1).
//
// Parameters: form=llama layers=2 d=16 heads=2 kv_heads=1 head_dim=8 ff=32 text_vocab=12
// speech_vocab=20 tokens=8 merges=2 hf=0 conds=1 ve=1 type=f32 seed=1.

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> chatterbox_model(const GgufParams& params);

}  // namespace quorle::testing
