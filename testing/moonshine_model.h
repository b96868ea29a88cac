#pragma once
// Synthetic moonshine models (the "moonshine" layout of the GGUF writer) and the
// tokenizer.bin writer that goes beside them. The layout writes every key of the family,
// the three front-end convolutions, encoder and decoder layers (fewer key/value heads than
// heads by default) and seeded random weights.
//
// hand=successor sets the decoder so that it answers the start token with token 3 and every
// token t from 3 on with t + 1 (the last one with 3 again), never the end token; hand=end
// answers the start token with the end token. Both zero the attention outputs and the
// feed-forward so each embedding row (one-hot at slot id mod d) reaches the output matrix
// unchanged; they need d >= the vocabulary. output=0 leaves out decoder.output.weight.
//
// Parameters: enc_layers=1 layers=1 d=16 heads=4 kv_heads=2 enc_ff=32 ff=16 c2=32 k1=127
// s1=64 k2=7 s2=3 k3=3 s3=2 vocab=0 (0: the layout's 16 tokens) partial=0.5 type=f32
// output=1 hand= s=8 seed=1.

#include <cstdint>
#include <string>
#include <vector>

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> moonshine_model(const GgufParams& params);

// The layout's vocabulary padded to `vocab` entries ("<unk>", "<s>", "</s>", "<0x0A>",
// "▁Hello", "▁world", "." ...); start token 1, end token 2.
std::vector<std::string> moonshine_layout_vocab(size_t vocab = 0);

// The hand-set decoder tables over V tokens of width d: one-hot embedding rows, and output
// rows (value s) that answer each token as hand=successor or hand=end says.
void moonshine_hand_tables(const std::string& hand, int64_t V, int64_t d, float s, std::vector<float>& emb,
                           std::vector<float>& head);

// tokenizer.bin of these tokens (each at most 32767 bytes); false when it cannot be written.
bool write_moonshine_tokenizer(const std::string& path, const std::vector<std::string>& tokens);

}  // namespace quorle::testing
