#pragma once
// Synthetic kyutai-stt models (the "kyutai_stt" layout of the GGUF writer): the mimi codec's
// encoder (a first convolution of kernel 7, four blocks of a residual unit and a strided
// convolution of kernel 2·stride for the strides 4, 5, 6 and 8, each doubling the channels,
// a last convolution of kernel 3 to the codec width), its transformer with layer scales, the
// final convolution of kernel 4 and stride 2, the two quantisers' input projections and f32
// codebooks of [codebook_dim, card]; and the language model: "lm.emb.N" tables of card + 1
// rows, a text table of text_card + 1 rows, layers of fused attention and gated
// feed-forward, the output norm and matrix. The vocabulary: "<unk>", "<s>", "</s>", "<pad>"
// (the padding id 3), the letters a … z at 4 … 29 and "▁" at 30, text_card entries.
//
// With chain=TEXT (letters and spaces, each at most once) the language model is hand-set:
// the audio tables and the layers' output matrices are zero, so each frame's text token
// depends only on the previous one: text_card, then the tokens of TEXT, then padding from
// then on. chain= (empty) gives padding only.
//
// Parameters: filters=4 mimi_d=16 mimi_heads=2 mimi_layers=1 mimi_ff=32 cdim=8 card=16
// semantic=1 acoustic=1 n_q=2 d=16 heads=2 layers=2 hidden=32 text_card=32 type=f32
// book_type=f32 ls=1 chain= seed=1.

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> kyutai_stt_model(const GgufParams& params);

}  // namespace quorle::testing
