#pragma once
// A small synthetic audio tower model (the "audio_tower" layout of the GGUF writer): three
// stride-2 convolutions, a projection, transformer layers and a two-layer output
// projection, with real mel filters and a Hann window baked in.
//
// Parameters (name=value): mels=16 n_fft=64 hop=16 layers=2 d_model=16 heads=2 head_dim=8
// ff=32 conv=4 output=8 max_pos=64 n_window=50 n_window_infer=800 window_mode=0
// keys=audio_tower.|qwen3asr tensors=audio. mel=1 seed=1 type=f32.

#include "testing/gguf_writer.h"

namespace quorle::testing {

// Calling this also keeps the layout's registration in programs that link the library.
Result<GgufModel> audio_tower_model(const GgufParams& params);

}  // namespace quorle::testing
