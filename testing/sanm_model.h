#pragma once
// Synthetic models of the two SANM families.
//
// "sensevoice": LFR features of n_mels × lfr_m, four query rows from a table of 16, a scaled
// two-stage SANM stack and a CTC head. With pick=ID the CTC weight is zero and its bias
// favours piece ID at every position. Parameters: base=2 tp=1 d=16 heads=2 ff=32 kernel=3
// n_mels=8 lfr_m=7 lfr_n=6 type=f32 fsmn_type=f32 query_type=f32 pick=-1 tokens=1 vocab=16
// seed=1.
//
// "paraformer": 80 mel bins (rows of 80 × lfr_m), CMVN, a plain two-stage SANM encoder,
// the CIF predictor and a decoder with its post block. With pick=ID the CIF weights and
// bias are zero (every alpha 0.5) and the output bias favours piece ID for every token.
// Parameters: enc0=1 enc=2 dec=2 d=16 heads=2 ff=32 kernel=3 dec_kernel=3 lfr_m=7 lfr_n=6
// type=f32 cif_type=f32 post=1 cmvn=1 pick=-1 tokens=1 vocab=12 seed=1.
//
// type=q8_0 (or another block type) quantises every product whose rows fit its blocks;
// the others stay f16. vocab=N pads the vocabulary to N entries.

#include <string>
#include <vector>

#include "testing/gguf_writer.h"

namespace quorle::testing {

std::vector<std::string> sensevoice_layout_vocab();
std::vector<std::string> paraformer_layout_vocab();

Result<GgufModel> sensevoice_model(const GgufParams& params);
Result<GgufModel> paraformer_model(const GgufParams& params);

}  // namespace quorle::testing
