#pragma once
// The tone-coded stand-in for a wav2vec2 alignment model (no real weights exist here):
// an ONNX model whose score column k + 1 peaks where a tone of 440, 660, 880 or 1100 Hz
// (k = 0..3) starts, and audio of such tones made with sox.

#include <filesystem>
#include <string>
#include <vector>

namespace quorle::testing {

struct ToneModelOptions {
  std::string output_name = "logits";
  bool rank1 = false;  // a flat output
  bool int64 = false;  // integer scores
};

// Runs testing/tone_wav2vec2_onnx.py with Debian's python3 (python3-onnx).
void write_tone_wav2vec2_onnx(const std::filesystem::path& out, const ToneModelOptions& options = {});

// 16 kHz mono 16-bit: silence 0.2 s, 440 Hz 0.3 s, silence 0.2 s, 660 Hz 0.3 s, silence
// 0.1 s, 880 Hz 0.4 s, silence 0.2 s. The model gives 84 frames; the tones start at
// frames 10, 35 and 55.
void write_three_tones_wav(const std::filesystem::path& out);

}  // namespace quorle::testing
