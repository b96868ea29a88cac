#pragma once
// wav2vec2 CTC scores of one cut segment's audio (mono, 16 kHz), from the ONNX model
// through ONNX Runtime or from the GGUF model through the speech engine. Each call
// loads its model anew; nothing is cached.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "alignment/ctc_align.h"
#include "records/result.h"

namespace quorle::alignment {

inline constexpr const char* kNoSamples = "音频样本为空";
inline constexpr const char* kOnnxAlignFailed = "对齐异常,请下载v2版本的对齐模型";

// wav2vec2.onnx from the model folders. Every ONNX run of the process takes one lock;
// any failure of the ONNX work gives kOnnxAlignFailed, and the next call starts afresh.
Result<Wav2Vec2Logits> wav2vec2_onnx_logits(std::vector<float> samples, std::uint32_t sample_rate);
// The GGUF alignment model from the model folders, through the speech engine.
Result<Wav2Vec2Logits> wav2vec2_gguf_logits(std::vector<float> samples, std::uint32_t sample_rate);

// Audio louder than full scale is scaled down so its peak is 1.0 (NaN ignored);
// anything within full scale passes unchanged.
void normalise_peak(std::vector<float>& samples);
std::vector<std::string> display_dirs(const std::vector<std::filesystem::path>& dirs);
// "not found" with the folders that were searched.
std::string model_not_found(const std::vector<std::filesystem::path>& dirs);

}  // namespace quorle::alignment
