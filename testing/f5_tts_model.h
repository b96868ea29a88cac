#pragma once
// Synthetic f5-tts models (the "f5_tts" layout of the GGUF writer): the keys, `tokens`
// vocabulary texts and every tensor of the text encoder (`conv_layers` blocks), the DiT
// (`depth` blocks) and the vocoder (`voc_layers` blocks). The file's run values are
// ode_steps=16, cfg_strength=2.5 and sway_sampling_coef=-0.5.
//
// Parameters: dim=16 depth=2 heads=2 dim_head=8 text_dim=8 conv_layers=2 mel=8 voc_dim=8
// voc_inter=16 voc_layers=2 tokens=6 type=f32 seed=1.

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> f5_tts_model(const GgufParams& params);

}  // namespace quorle::testing
