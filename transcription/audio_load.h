#pragma once
// Samples for the models: any WAV file as 32-bit float mono at 16 kHz.
#include <filesystem>
#include <vector>

#include "records/result.h"

namespace quorle::transcription {

Result<std::vector<float>> load_audio_16k(const std::filesystem::path& path);
// Linear interpolation, no low-pass; the last sample repeats near the end.
std::vector<float> resample_linear_16k(const std::vector<float>& samples, std::uint32_t source_rate);

}  // namespace quorle::transcription
