#pragma once
// Synthetic piper models (the "piper" layout of the GGUF writer): the "piper." keys, a
// phoneme table, the per-stage upsample keys, residual kernel sizes `kernels`, and every
// tensor of the text encoder, duration predictor, flow and decoder.
//
// Parameters: hidden=8 filter=16 heads=2 enc_layers=2 flow_blocks=2 wn_layers=2 stages=2
// sdp_flows=2 dds_layers=1 main_dds_layers=1 kernels=3,7 symbols=12 speakers=1 type=f32
// seed=1.

#include "testing/gguf_writer.h"

namespace quorle::testing {

// The phoneme table the layout writes: "^" 1, "$" 2, "a" 14, "ɑ" 15 16.
extern const char* const kPiperPhonemeMap;

Result<GgufModel> piper_model(const GgufParams& params);

}  // namespace quorle::testing
