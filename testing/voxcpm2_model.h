#pragma once
// Synthetic voxcpm2 models (the "voxcpm2" layout of the GGUF writer): the four stacks of
// `layers` layers each at width `d` (`heads` query heads, `kv_heads` key/value heads of
// `head_dim`), their modules, projections, stop head and VAE decoder tensors, `tokens`
// token texts with two merges (0: no token list), "tokenizer.n_vocab" = `vocab`, and with
// blob=N a vocabulary blob tensor of N records ("b0", "b1" ...).
//
// Parameters: layers=2 d=32 heads=2 kv_heads=1 head_dim=16 ff=48 vocab=64 tokens=8 blob=0
// seed=1.

#include <string>
#include <vector>

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> voxcpm2_model(const GgufParams& params);

// The float values of a vocabulary blob holding `records` (each a 16-bit little-endian
// length and the bytes), one byte per value.
std::vector<float> voxcpm2_blob(const std::vector<std::string>& records);

}  // namespace quorle::testing
