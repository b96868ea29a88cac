#pragma once
// Synthetic mimo models: the audio tokenizer (the "mimo_tokenizer" layout) and the
// recogniser (the "mimo_asr" layout). The recogniser's vocabulary holds the 256 byte-level
// byte tokens (id = byte) and then the specials "<|endoftext|>", "<|im_start|>",
// "<|im_end|>", "<|empty|>", "<|sosp|>", "<|eosp|>", "<|eot|>", "<|eostm|>", "<english>"
// and "<chinese>"; its language model has heads of 128 and its code tables 1025 rows for
// channels 0 and 1 and 129 for the rest.
//
// With chain=TEXT the language model is hand-set to answer TEXT after the prompt's last
// token (">", the end of "<english>") and then "<|im_end|>"; the specials above inside TEXT
// stand for their ids, every other byte for its byte token (each id at most once).
//
// Tokenizer: layers=3 d=16 heads=2 ff=32 quantizers=8 codes=32,32,16 (per stage, the last
// repeated) codebook_type=f32 type=f32 rate=24000 hop=240 pooler=2 down_kernel=2
// keys=u32 seed=1.
// Recogniser: layers=1 d=128 heads=1 kv_heads=1 head_dim=128 ff=64 type=f32 channels=8
// group=4 input_layers=1 input_dim=16 input_heads=2 input_ff=32 fused=0 audio_fused=0
// chain= s=4 keys=u32 seed=1.

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> mimo_tokenizer_model(const GgufParams& params);
Result<GgufModel> mimo_asr_model(const GgufParams& params);

// The recogniser's vocabulary as the layout writes it.
std::vector<std::string> mimo_asr_vocabulary();

}  // namespace quorle::testing
