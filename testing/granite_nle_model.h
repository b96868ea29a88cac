#pragma once
// Synthetic granite-nle models (the "granite_nle" layout of the GGUF writer): the granite
// conformer encoder with its character CTC head and return map, the pooled BPE CTC head, the
// two-pass windowed query projector over the listed encoder layers (K × D equal to the
// encoder's output width), a tied-embedding language model, the character classes as one
// line-separated text and a byte-level vocabulary of the 256 byte tokens and the end token.
//
// With draft=WORD the model is hand-set so its text is known: WORD becomes one token (its
// merges are added), the BPE head's bias makes it the draft of every window, and the
// language model copies each slot's token (one-hot embeddings for WORD and the end token,
// every other row zero, zero attention-output and feed-forward-down weights).
//
// Parameters: enc_layers=2 enc_d=16 enc_heads=2 enc_ff=32 kernel=5 context=4 max_pos=8
// rel=1 ctc=6 pool=4 self_cond=1 indices=1,-1 K=0 (0: the list's entries) proj_layers=1
// hidden=16 proj_heads=2 proj_ff=32 block=15 downsample=5 queries=0 (0: block / downsample)
// layers=2 d=16 heads=2 kv_heads=1 head_dim=8 ff=32 llm_dim=0 (0: d) type=f32 enc_type=f32
// filters=257 vocab=0 (0: what the tokens need; the end token is the last) draft= seed=1.

#include <cstdint>
#include <string>

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> granite_nle_model(const GgufParams& params);

}  // namespace quorle::testing
