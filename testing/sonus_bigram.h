#pragma once
// A hand-made language model for the engine's decoding routines: the logits after a token
// depend only on that token (a bigram table). Embeddings are one float, the token id, so
// the model step can read back which token it was given.

#include <cstdint>
#include <map>
#include <vector>

#include "engine/core/sonus_decode.h"
#include "records/json.h"
#include "records/result.h"

namespace quorle::testing {

struct BigramModel {
  std::vector<float> prompt;                   // logits at the prompt's last position
  std::map<int32_t, std::vector<float>> next;  // last token -> logits; a missing row ends decoding
  int steps = 0;                               // model steps run

  int n_vocab() const { return static_cast<int>(prompt.size()); }

  static float* embed(void* ctx, const int32_t* ids, int n);
  static float* step(void* ctx, const float* embeds, int n_tokens, int n_past, int* out_rows, int* out_vocab);
};

// {"prompt": [...], "next": {"ID": [...], ...}}; every row as long as the prompt's.
Result<BigramModel> bigram_from_json(const json::Json& value);

}  // namespace quorle::testing
