#pragma once
// Synthetic firered-asr models (the "firered_asr" layout of the GGUF writer): every key of
// the family, normalisation statistics, the fixed 32-channel 3×3 subsampler, conformer
// encoder layers with a relative-position table of 2·pe_maxlen − 1 rows, decoder layers and
// a CTC head; seeded random weights. Vocabulary: "<blank>", "<unk>", "<pad>", "<sos>",
// "<eos>" (ids 0 to 4, the family's defaults), "▁hello", "▁world", "▁the", "s", "▁", then
// "▁wN" up to odim.
//
// chain=A.B.C (ids 0 or 5 and above; may be empty) hand-sets a successor decoder: the start token answers A,
// A answers B, ..., the last one answers the end token, so the text is known; an empty chain
// answers the start token with the end token. Every layer's output maps are zero and each
// chain token's embedding is one-hot, so its row reaches the output matrix unchanged; the
// chain needs d >= its length + 2. ctc=K hand-sets the CTC head so every frame's best id is K.
//
// Parameters: enc_layers=1 dec_layers=1 d=16 heads=2 dec_heads=0 (0: the key is left out)
// ff=32 dec_ff=32 kernel=5 odim=300 pe_maxlen=128 dec_pe=160 type=f32 cmvn=1 chain= s=4
// ctc=-1 seed=1.

#include <string>
#include <vector>

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> firered_asr_model(const GgufParams& params);

// The layout's vocabulary of `odim` entries.
std::vector<std::string> firered_asr_layout_vocab(int odim);

}  // namespace quorle::testing
