#pragma once
// Synthetic indextts models (the "indextts" layout of the GGUF writer): the GPT of
// `layers` blocks "gpt.h.N." (layer norms, fused c_attn, c_proj, the MLP, all with
// biases), the text and mel embeddings and position tables, gpt.ln_f, the final norm and
// the mel head with its bias, and `tokens` token texts with their scores.
//
// Parameters: layers=4 d=16 ff=32 text_vocab=32 mel_vocab=24 tokens=8 seed=1.

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> indextts_model(const GgufParams& params);

}  // namespace quorle::testing
