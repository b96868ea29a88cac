#pragma once
// Synthetic vibevoice models (the "vibevoice" layout of the GGUF writer): two causal
// convolutional encoders ("at_enc", "st_enc") of `stages` stages (the first at stride 1
// with a kernel of 7, each later one at its stride from `ratios` with a kernel of twice
// that; `channels` per stage, `depths` ConvNeXt blocks per stage, a final norm and a head
// convolution to `vae_a` / `vae_s` channels), two connectors ("at_conn", "se_conn") into
// width d, and a decoder-only language model under "lm." with q/k/v biases. The vocabulary
// has `vocab` rows (at least 151649, so the prompt's ids exist); `texts` of them have texts:
// the byte tokens (id = byte, 198 written as the line feed), the specials 151643 to 151648
// when the list reaches them, and "Hello" for 9707.
//
// With reply=A the language model is hand-set: the connectors give zero features, one
// attention head of layer 0 looks at the previous position (rotary base 2), and the head
// answers "\n" (198) after "assistant\n", A after two line feeds and <|im_end|> (151645)
// after A. first_end=1 makes the prefill answer 151645 at once. With type=f16 the embedding
// and head tables of the hand-set model are f16 (half the file), the rest f32.
//
// Parameters: d=32 layers=2 heads=2 kv_heads=1 ff=48 vocab=151649 texts=151649 type=f32
// stages=2 ratios=2 depths=1,1 channels=8,16 vae_a=4 vae_s=6 conn=16 dw=7 head=7 tied=0
// reply= first_end=0 seed=1.

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> vibevoice_model(const GgufParams& params);

}  // namespace quorle::testing
