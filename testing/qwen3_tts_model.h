#pragma once
// Synthetic qwen3-tts models (the "qwen3_tts" layout of the GGUF writer): a talker of
// `layers` decoder layers under "talker." (with per-head query and key norms, the text
// tables and projections), a code predictor of `cp_layers` layers under "code_pred." with
// groups − 1 embedding tables and output heads, and, with speaker=1, the speaker encoder's
// stem, three blocks and head as small convolutions. Every key is stored with the type its
// table names. tokens=N writes N token texts ("t0" ...) and a few merges; 0 writes none.
//
// Parameters: layers=2 d=64 heads=2 kv_heads=1 head_dim=32 ff=96 vocab=64 text_vocab=64
// text_hidden=32 cp_layers=2 cp_d=64 cp_heads=2 cp_kv_heads=1 cp_ff=96 groups=4 cp_vocab=32
// type=f32 cp_type=f32 speaker=0 model_type=base tokens=0 seed=1.

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> qwen3_tts_model(const GgufParams& params);

}  // namespace quorle::testing
