#pragma once
// Synthetic m2m100 models (the "m2m100" layout of the GGUF writer): an encoder of
// `enc_layers` and a decoder of `dec_layers` layers at width `d` with feed-forward width
// `ffn`, the shared token table of `vocab` rows, position tables of `positions` rows,
// `tokens` token texts and `langs` language codes ("en", "de", "fr" ...) whose token ids
// are the last ids of the vocabulary.
//
// Parameters: enc_layers=2 dec_layers=2 d=16 ffn=32 vocab=32 positions=12 tokens=8 langs=2
// seed=1.

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> m2m100_model(const GgufParams& params);

}  // namespace quorle::testing
