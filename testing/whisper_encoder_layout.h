#pragma once
// The whisper-style audio encoder tensors of the 30-second audio-LLM layouts (voxtral,
// glm-asr): two 1-D convolutions, pre-norm transformer layers with biases, a final norm,
// a four-frame projector, and the front end's 201 × n_mels filterbank and 400-sample Hann
// window. The families name the same tensors differently; `names` says how.

#include <cstdint>
#include <string>

#include "testing/gguf_writer.h"

namespace quorle::testing {

struct WhisperEncoderNames {
  std::string conv1 = "audio.conv.1.", conv2 = "audio.conv.2.";
  std::string layer = "audio.blk.";
  std::string up = "ffn_up.", down = "ffn_down.";
  std::string norm = "audio.ln_post.";
  std::string proj1 = "proj1.", proj2 = "proj2.";
  bool proj_bias = false;
  std::string positions;  // non-empty: a learned position table of 1500 rows
};

struct WhisperEncoderShape {
  int64_t mels = 128, layers = 1, d = 16, heads = 2, head_dim = 8, ff = 32, out = 16;
  ggml_type type = GGML_TYPE_F32;
  bool mel_tables = true;
};

void add_whisper_encoder(GgufModel& m, const WhisperEncoderShape& s, const WhisperEncoderNames& n);

// The front end's tables alone: "audio.mel_filters" (201 × mels) and "audio.mel_window".
void add_mel_tables(GgufModel& m, int64_t mels);

}  // namespace quorle::testing
