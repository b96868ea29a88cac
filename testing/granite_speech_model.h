#pragma once
// Synthetic granite-speech models (the "granite_speech" layout of the GGUF writer): the
// 80-bin filterbank, a conformer encoder with relative-position tables, folded-to-be batch
// norms and an optional mid-stack CTC branch, a windowed query projector (its concatenated
// "PLUS" form with cat=LIST), a Granite language model, and a byte-level vocabulary of the
// 256 byte tokens, a few merges and the role specials.
//
// With chain=TEXT the language model is hand-set so its output is known: one-hot embeddings
// for the prompt's last token and the tokens of TEXT, zero attention-output and
// feed-forward-down weights, and an output matrix that gives the successor of each token
// logit s (times the norm's gain): last prompt token -> TEXT... -> "<|end_of_text|>". The
// prompt's last token is id 25 when audio_id >= 50000 (the fixed prompt ids), else
// "<|end_of_role|>". Without chain the weights are seeded random.
//
// Parameters: enc_layers=2 enc_d=16 enc_heads=2 enc_ff=32 kernel=5 context=4 max_pos=8
// rel=1 (0: no relative-position tables) ctc=6 (CTC classes; 0: no CTC branch) cat= (the
// proj.cat_layers text) enc_hidden=auto proj_layers=1 proj_d=16 proj_heads=2 proj_ff=32
// window=15 downsample=5 queries=0 (0: window / downsample) layers=2 d=16 heads=2
// kv_heads=1 head_dim=8 ff=32 type=f32 enc_type=f32 vocab=0 (0: what the tokens and the
// audio id need) audio_id=300 filters=257 (filterbank bins) chain= s=40 seed=1.

#include <string>
#include <vector>

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> granite_speech_model(const GgufParams& params);

// The ids of the layout's vocabulary for `text` (role specials taken whole).
std::vector<int32_t> granite_speech_layout_tokens(const std::string& text);

}  // namespace quorle::testing
