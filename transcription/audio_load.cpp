/*
 * Decodes a WAV in blocks of whole frames, scales the integers to floats, averages the channels to
 * mono and resamples unless the file is already at 16000 Hz. A failed open or read ends the load
 * with the reader's error, so partial audio is not returned.
 */
#include "transcription/audio_load.h"

#include <cmath>
#include <cstdint>

#include "media/wav.h"
#include "platform/memory.h"

namespace quorle::transcription {

Result<std::vector<float>> load_audio_16k(const std::filesystem::path& path) {
  auto reader = media::WavReader::open(path);
  if (!reader) return fail(reader.error());
  const media::WavSpec spec = reader->spec();
  if (spec.channels == 0) return fail("wav has zero channels");
  const unsigned channels = spec.channels;
  // For 16-bit input this is 2^-15, so a sample of 16384 becomes 0.5 and -32768 becomes -1.0.
  const float unit = std::ldexp(1.0f, 1 - spec.bits_per_sample);  // a power of two: exact as a product
  std::vector<float> raw;
  raw.reserve(reader->len() / channels);
  platform::prefer_huge_pages(raw.data(), raw.capacity() * sizeof(float));
  // Whole frames per block, so a frame's channels are averaged together.
  std::vector<std::int32_t> block((std::size_t{1} << 16) / channels * channels);
  for (;;) {
    auto got = reader->read_samples(block);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    const std::size_t frames = *got / channels;
    if (channels == 1) {
      for (std::size_t f = 0; f < frames; ++f) raw.push_back(static_cast<float>(block[f]) * unit);
    } else {
      for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (unsigned c = 0; c < channels; ++c) sum += static_cast<float>(block[f * channels + c]) * unit;
        raw.push_back(sum / static_cast<float>(channels));
      }
    }
  }
  if (spec.sample_rate == 16000) return raw;
  return resample_linear_16k(raw, spec.sample_rate);
}

std::vector<float> resample_linear_16k(const std::vector<float>& s, std::uint32_t rate) {
  std::vector<float> out;
  const std::size_t n = s.size();
  if (n == 0 || rate == 0) return out;
  // 48000 samples at 48 kHz give 16000 outputs, with output i read at source position 3i.
  const auto len = static_cast<std::size_t>(std::llround(static_cast<double>(n) * 16000.0 / rate));
  const double ratio = rate / 16000.0;
  out.resize(len);
  for (std::size_t i = 0; i < len; ++i) {
    double x = ratio * static_cast<double>(i);
    auto k = static_cast<std::size_t>(std::floor(x));
    // Upsampling reaches past the end: one sample at 8 kHz gives two outputs, and the second, at
    // position 0.5, would need s[1]. The clamp makes it s[0].
    float a = s[std::min(k, n - 1)];
    float c = s[std::min(k + 1, n - 1)];
    auto f = static_cast<float>(x - static_cast<double>(k));
    out[i] = a + (c - a) * f;
  }
  return out;
}

}  // namespace quorle::transcription
