#pragma once
// The decoder-only language-model tensors of the audio-LLM layouts, as the engine's shared
// decoder reads them: "token_embd.weight", per layer "blk.N." attention and SwiGLU weights,
// "output_norm.weight" and "output.weight".
//
// With a chain of token ids the model is hand-set so its output is known: one-hot
// embeddings for the chain's tokens, zero attention-output and feed-forward-down weights
// (each position sees only its own token), and an output matrix that gives the successor
// of each token logit s (times the norm's gain), every other logit 0. Without a chain the
// weights are seeded random.

#include <cstdint>
#include <vector>

#include "testing/gguf_writer.h"

namespace quorle::testing {

struct DecoderLayout {
  int64_t layers = 2, d = 16, heads = 2, kv_heads = 1, head_dim = 32, ff = 32, vocab = 0;
  ggml_type type = GGML_TYPE_F32;
  bool qk_norms = false;  // per-head query and key norms
};

// Appends the tensors; fails for a chain longer than d + 1 ids or one that repeats an id.
Result<void> add_decoder_tensors(GgufModel& m, const DecoderLayout& l, const std::vector<int32_t>& chain, float s);

}  // namespace quorle::testing
