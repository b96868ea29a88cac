#pragma once
// Synthetic moonshine-streaming models (the "moonshine_streaming" layout of the GGUF
// writer). The layout writes the family's keys, the front end, encoder layers with a window
// per layer, the decoder (fewer key/value heads than heads by default), the optional
// positions table and encoder projection, and seeded random weights. tokenizer.bin comes
// from the moonshine writer (testing/moonshine_model.h): the same 16-token vocabulary.
//
// hand=successor sets the decoder so that it answers the start token with token 3 and every
// token t from 3 on with t + 1 (the last one with 3 again), never the end token; hand=end
// answers the start token with the end token. Both zero the attention outputs and the
// feed-forward so each embedding row (one-hot at slot id) reaches the output matrix
// unchanged; they need d >= the vocabulary.
//
// Parameters: enc_layers=1 layers=1 g=16 d=16 heads=4 kv_heads=2 dec_heads=4 dec_kv_heads=2
// enc_ff=32 ff=16 vocab=0 (0: the layout's 16 tokens) partial=0.5 type=f32 (matrices)
// fe_type=f32 (front-end matrices) pos=64 (rows of decoder.pos_emb.weight; 0: none) proj=1
// (decoder.enc_proj.weight; 0: none, then g must equal d) windows=16/4 (per layer, comma
// separated; the last repeats; "-" writes no window keys) bias=1 (feed-forward biases)
// hand= s=8 seed=1.

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> moonshine_streaming_model(const GgufParams& params);

}  // namespace quorle::testing
