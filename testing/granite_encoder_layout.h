#pragma once
// The granite conformer encoder's tensors as granite-speech and granite-nle files hold them:
// the 80-bin filterbank ("audio.mel_filters", `filters` frequency bins), "enc.input", the
// optional character CTC head and its return map ("enc.ctc_out", "enc.ctc_mid") and the
// layers "enc.blk.N." with relative-position tables and batch-norm statistics. Weights are
// seeded random.

#include <cstdint>
#include <string>

#include "testing/gguf_writer.h"

namespace quorle::testing {

struct GraniteEncoderLayout {
  int64_t layers = 2, d = 16, heads = 2, ff = 32, kernel = 5, context = 4, max_pos = 8, ctc = 6, filters = 257;
  bool rel = true;
  ggml_type type = GGML_TYPE_F32;
};

void add_granite_encoder_tensors(GgufModel& m, const GraniteEncoderLayout& l);
// The encoder's keys after `prefix` ("granite_speech." ...): enc.n_layers, d_model, n_heads,
// head_dim, input_dim, conv_kernel, ff_dim, context_size and max_pos_emb.
void add_granite_encoder_keys(GgufModel& m, const std::string& prefix, const GraniteEncoderLayout& l);

// Seeded tensors: a product NAME.weight [in, out] (scaled 1/√in) with its bias, a norm
// NAME.weight (about 1) with its bias.
void add_seeded_linear(GgufModel& m, const std::string& name, int64_t in, int64_t out, ggml_type t);
void add_seeded_norm(GgufModel& m, const std::string& name, int64_t n);

}  // namespace quorle::testing
