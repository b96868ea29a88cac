#pragma once
// Synthetic qwen3-asr models (the "qwen3_asr" layout of the GGUF writer): the audio tower
// layout under the qwen3asr keys, a Qwen3 language model, and a byte-level vocabulary of
// the 256 byte tokens, a few merges and the chat specials.
//
// With chain=TEXT the language model is hand-set so its output is known: one-hot
// embeddings for the prompt's last token ("\n") and the tokens of TEXT, zero attention
// output and feed-forward down weights (each position sees only its own token), and an
// output matrix that gives logit s / sqrt(1/d + eps) to the successor of each token:
// "\n" -> TEXT... -> "<|im_end|>", every other logit 0. Without chain the weights are
// seeded random.
//
// Parameters: mels=16 n_fft=400 hop=160 audio_layers=1 audio_d=16 audio_heads=2
// audio_head_dim=8 audio_ff=32 conv=4 audio_type=f32 audio_out=d (the encoder's width) layers=2 d=16 heads=2 kv_heads=1
// head_dim=32 ff=32 type=f32 vocab=0 (0: just what the tokens need) words=0 (1: the rows
// past the layout's tokens are plain words "w<id>", else pad tokens a transcript leaves out)
// chain= s=2 seed=1.

#include <string>
#include <vector>

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> qwen3_asr_model(const GgufParams& params);

// The layout's parameters for qwen3-asr 0.6b's shape with q8_0 weights, as the benches use it.
GgufParams qwen3_asr_06b_q8_params();

// The token ids of the layout's vocabulary for `text` (chat specials taken whole).
std::vector<int32_t> qwen3_asr_layout_tokens(const std::string& text);
// The number of tokens of the layout's vocabulary when vocab=0.
int qwen3_asr_layout_vocab_size();

}  // namespace quorle::testing
