#pragma once
// The granite conformer encoder's tensors as granite-speech and granite-nle files hold them:
// the 80-bin filterbank ("audio.mel_filters", `filters` frequency bins), "enc.input", the
// optional character CTC head and its return map ("enc.ctc_out", "enc.ctc_mid") and the
// layers "enc.blk.N." with relative-position tables and batch-norm statistics. Weights are
// seeded random.

#include <cstdint>

#include "testing/gguf_writer.h"

namespace quorle::testing {

struct GraniteEncoderLayout {
  int64_t layers = 2, d = 16, heads = 2, ff = 32, kernel = 5, max_pos = 8, ctc = 6, filters = 257;
  bool rel = true;
  ggml_type type = GGML_TYPE_F32;
};

void add_granite_encoder_tensors(GgufModel& m, const GraniteEncoderLayout& l);

}  // namespace quorle::testing
