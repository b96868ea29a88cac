#pragma once
// Synthetic model files of the whisper voice-activity detector (the engine's "lmgg"
// container): the header fields and tensor records are all editable, so tests can write
// valid models with seeded weights as well as broken ones.

#include <ggml.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "records/result.h"

namespace quorle::testing {

struct VadTensor {
  std::string name;
  ggml_type type = GGML_TYPE_F32;  // F32 or F16
  std::vector<int32_t> extents;    // innermost first
  std::vector<float> values;
  int32_t n_dims_override = -1;  // >= 0: written instead of extents.size()
};

struct VadModelFile {
  uint32_t magic = 0x67676d6c;
  std::string type_name = "silero-16k";
  std::array<int32_t, 3> version = {6, 2, 0};
  int32_t n_window = 512;
  int32_t context_samples = 64;
  std::vector<std::array<int32_t, 3>> layers = {{129, 128, 3}, {128, 64, 3}, {64, 64, 3}, {64, 128, 3}};
  int32_t lstm_input = 128, lstm_hidden = 128, final_conv_in = 128, final_conv_out = 1;
  std::vector<VadTensor> tensors;
};

// A complete model with seeded random weights in [-scale, scale).
VadModelFile whisper_vad_model(uint64_t seed = 1, float scale = 0.1f);

Result<void> write_whisper_vad_model(const std::string& path, const VadModelFile& model);

}  // namespace quorle::testing
