#pragma once
// Synthetic voxtral4b models (the "voxtral4b" layout of the GGUF writer): the causal
// encoder (RMS-normed layers with SwiGLU feed-forward and the optional biases), the
// four-frame projector, a language model whose logits come from its embedding table, the
// per-layer delay-scale matrices (f32), and a tekken vocabulary of 1000 specials ("<unk>",
// "<s>", "</s>" ...) followed by the 256 single bytes and "hi".
//
// With hi=1 the model is hand-set to write "hi" and then end: silent audio embeddings (a
// zero projector), one-hot embeddings of the streaming pad (32), "hi" and "</s>", no
// attention output, and in the first layer a feed-forward of gate = up = I and down =
// k(P − I) that moves each of the three one to the next (zero delay-scale matrices leave
// the scales at 1).
//
// Parameters: audio_layers=1 audio_d=16 audio_heads=2 audio_head_dim=8 audio_ff=32
// audio_type=f32 window=750 layers=2 d=16 heads=2 kv_heads=1 head_dim=16 ff=32 type=f32
// ada=8 vocab=0 (0: the tokenizer's 1257) hi=0 words=0 (1: the rows past the tokenizer's
// are plain words "w<i>") mel=1 seed=1.

#include <string>

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> voxtral4b_model(const GgufParams& params);

// The id of "hi" in the layout's vocabulary.
int voxtral4b_layout_hi_id();

}  // namespace quorle::testing
