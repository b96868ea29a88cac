#pragma once
// Synthetic t5 models (the "t5" layout of the GGUF writer): an encoder of `enc_layers` and
// a decoder of `dec_layers` layers at width `d` (`heads` heads of `d_kv`, feed-forward
// width `ff`), the token table of `vocab` rows, `tokens` token texts with scores ("<unk>"
// at index `unk`, none when it is not below `tokens`) and the relative bias tables. With
// names=second every tensor that has a second name is written under it, and the relative
// biases as layer 0's "attn_rel_b.weight"; tied=1 leaves the output head out and sets
// "t5.tie_word_embeddings".
//
// Parameters: enc_layers=2 dec_layers=2 d=16 d_kv=8 heads=2 ff=32 vocab=32 tokens=8 unk=2
// names=first tied=0 seed=1.

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> t5_model(const GgufParams& params);

}  // namespace quorle::testing
