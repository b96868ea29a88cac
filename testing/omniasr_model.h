#pragma once
// Synthetic omniasr models (the "omniasr" layout of the GGUF writer), CTC or LLM.
//
// Seeded random at any shape. Parameters (defaults in brackets): kind=ctc|llm [ctc];
// conv=C,... kernel=K,... stride=S,... [7 layers of 16 channels, kernels 10,3,3,3,3,2,2,
// strides 5,2,2,2,2,2,2: 320 samples a frame]; strides_key=1|0 (0 leaves
// "omniasr.cnn_strides" out); d [32] heads [2] ffn [64] layers [2] vocab [8]; pos_kernel [4]
// pos_groups [2] (pos_kernel=0: no positional convolution); post_ln=1|0; biases=1|0 (the
// optional biases of the encoder); type=f32|f16|q8_0 (matrices) [f32]; seed [1].
// LLM: d_dec [32] heads_dec [2] head_dim_dec [16] dec_layers [2] ffn_dec [64]; langs [0]
// (rows of "lang_emb.weight" and codes of "omniasr.lang_codes": the first 16 of the
// language table, then made-up ones); streaming=0|1 [0]; special_key=1|0 (0 leaves
// "omniasr.n_special_tokens" out); emb_rows ["tok_emb.weight" rows: vocab + 1, vocab + 3
// when streaming].
//
// Tokens: "<s>" (0, BOS and the CTC blank), "<pad>" (1), "</s>" (2, EOS), "<unk>" (3), then
// "▁a", "b", "c" ...
//
// Hand-set instead: select=LETTER (CTC) zeroes the head's weights and gives the letter's
// class a bias of 8, so every frame says that letter and the transcript is the letter;
// chain=TEXT (LLM, letters of TEXT) makes the decoder copy its input (no attention or
// feed-forward output) and the head map BOS to the first letter, each letter to the next
// and the last to EOS, so the transcript is TEXT whatever the audio (an empty TEXT: BOS to
// EOS, no text at all).

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> omniasr_model(const GgufParams& params);

}  // namespace quorle::testing
