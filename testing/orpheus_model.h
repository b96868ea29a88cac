#pragma once
// Synthetic orpheus models (the "orpheus" layout of the GGUF writer): a Llama-style talker
// of `layers` layers under "talker." (the shared decoder layout without query and key
// norms), its keys, `tokens` token texts with a few merges and `speakers` speaker names;
// tied=1 leaves out "talker.output.weight".
//
// Parameters: layers=2 d=32 heads=2 kv_heads=1 head_dim=16 ff=48 vocab=64 tokens=8
// speakers=0 tied=0 type=f32 seed=1.

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> orpheus_model(const GgufParams& params);

}  // namespace quorle::testing
