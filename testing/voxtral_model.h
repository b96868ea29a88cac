#pragma once
// Synthetic voxtral models (the "voxtral" layout of the GGUF writer): the whisper-style
// encoder over 128 mel bins with its position table, the four-frame projector, a
// decoder-only language model and a tekken vocabulary of 32 specials ("<unk>", "<s>",
// "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", ... "[AUDIO]" at 24), the
// 256 single bytes and a few merged pieces, stored as one float per blob byte.
//
// With chain=TEXT the language model is hand-set (as in the qwen3_asr layout) to answer
// TEXT after "[TRANSCRIBE]" and then end with "</s>" (id 2).
//
// Parameters: audio_layers=1 audio_d=16 audio_heads=2 audio_head_dim=8 audio_ff=32
// audio_type=f32 layers=2 d=16 heads=2 kv_heads=1 head_dim=32 ff=32 type=f32 vocab=0 (0: the
// tokenizer's 302; more pads the language model's rows) chain= s=2 mel=1 seed=1.

#include <string>
#include <vector>

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> voxtral_model(const GgufParams& params);

// The layout's vocabulary: special texts, byte-entry records, and the ids of a text.
std::vector<std::string> voxtral_layout_specials();
std::vector<std::string> voxtral_layout_entries();
std::vector<int32_t> voxtral_layout_tokens(const std::string& text);
// The blob of records for `entries`, as the model file stores it.
std::string voxtral_blob(const std::vector<std::string>& entries);
int voxtral_layout_vocab_size();

}  // namespace quorle::testing
