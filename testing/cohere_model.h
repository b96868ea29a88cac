#pragma once
// Synthetic cohere-transcribe models (the "cohere" layout of the GGUF writer): every key of
// the family, its filterbank and window, the fixed 256-channel subsampling, a conformer
// encoder with relative-position attention and batch-norm statistics, a cross-attention
// decoder, and a vocabulary of the prompt specials, "<|endoftext|>", the speaker tokens
// "<|spkchange|>" and "<|spk0|>"...<|spk15|>", the 256 byte tokens "<0xHH>" and a few words.
//
// With chain=TEXT the decoder is hand-set so its output is known and depends only on the
// position: zero position rows except one-hot rows at the positions prompt−1, prompt, ...,
// zero token rows, zero attention-output and feed-forward-down weights, and an output matrix
// whose row for the i-th token of the chain reads slot i with weight s·(1 + i/2). TEXT is
// taken byte by byte as byte tokens, "<|...|>" specials whole; "<|endoftext|>" follows it.
// Without chain every weight is seeded random.
//
// Parameters: enc_layers=2 enc_d=16 enc_heads=2 enc_ff=32 kernel=5 layers=2 d=16 heads=2
// ff=32 max_ctx=64 n_mels=16 n_fft=512 hop=160 win=400 vocab=0 (0: what the tokens need)
// prompt=9 type=f32 enc_type=f32 chain= s=3 seed=1.

#include <string>
#include <vector>

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> cohere_model(const GgufParams& params);

// The layout's vocabulary (without padding), and the ids of a chain TEXT.
std::vector<std::string> cohere_layout_vocab();
std::vector<int32_t> cohere_layout_tokens(const std::string& text);

}  // namespace quorle::testing
