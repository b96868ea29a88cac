#pragma once
// Synthetic funasr models (the "funasr" layout of the GGUF writer): LFR rows of n_mels ×
// lfr_m, a scaled two-stage SANM encoder, the audio adaptor, a Qwen3-style language model
// with grouped heads and per-head query and key norms, and a byte-level vocabulary of the
// 256 byte tokens, the merges of the prompt's words (and of "hello world"),
// "<|endoftext|>", "<|im_start|>" and "<|im_end|>" (the end token).
//
// With chain=TEXT the language model is hand-set (testing/decoder_layout.h) so that after
// the prompt's last token ("\n") it writes TEXT and then the end token; repeat=1 makes
// TEXT's last token follow itself instead, repeat=2 lead back to TEXT's first token: then
// decoding never ends on its own.
//
// Parameters: base=2 tp=1 d=16 heads=2 ff=32 kernel=3 n_mels=8 lfr_m=7 lfr_n=6 enc_type=f32
// fsmn_type=f32 ada_ff=32 ada_layers=1 ada_inner=16 layers=2 llm_d=16 llm_heads=2
// kv_heads=1 head_dim=32 llm_ff=32 type=f32 qk_norms=1 lfr=1 (use_low_frame_rate) chain=
// repeat=0 s=2 vocab=0 (0: just the layout's tokens) seed=1.

#include <string>
#include <vector>

#include "engine/core/bpe.h"
#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> funasr_model(const GgufParams& params);

// The layout's vocabulary (what the file's token and merge lists hold), padded to `size`
// tokens when that is more.
core_bpe_vocab funasr_layout_vocab(int64_t size = 0);

// The layout's parameters for the default model's shape with q8_0 weights, as the bench
// uses it: 50 + 20 SANM blocks of 512, the adaptor, 28 language-model layers of 1024.
GgufParams funasr_default_q8_params();

}  // namespace quorle::testing
