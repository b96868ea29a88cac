#include "transcription/audio_load.h"

#include <cmath>
#include <cstdint>

#include "media/wav.h"

namespace quorle::transcription {

Result<std::vector<float>> load_audio_16k(const std::filesystem::path& path) {
  auto reader = media::WavReader::open(path);
  if (!reader) return fail(reader.error());
  const media::WavSpec spec = reader->spec();
  if (spec.channels == 0) return fail("wav has zero channels");
  std::vector<float> raw;
  raw.reserve(reader->len());
  const float scale = std::ldexp(1.0f, spec.bits_per_sample - 1);
  while (reader->remaining() > 0) {
    auto s = reader->read_sample();
    if (!s) return fail(s.error());
    if (spec.bits_per_sample <= 16)
      raw.push_back(static_cast<float>(static_cast<std::int16_t>(*s)) / scale);
    else
      raw.push_back(static_cast<float>(*s) / scale);
  }
  if (spec.channels > 1) {
    std::size_t frames = raw.size() / spec.channels;
    std::vector<float> mono(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0;
      for (unsigned c = 0; c < spec.channels; ++c) sum += raw[f * spec.channels + c];
      mono[f] = sum / static_cast<float>(spec.channels);
    }
    raw = std::move(mono);
  }
  if (spec.sample_rate == 16000) return raw;
  return resample_linear_16k(raw, spec.sample_rate);
}

std::vector<float> resample_linear_16k(const std::vector<float>& s, std::uint32_t rate) {
  std::vector<float> out;
  const std::size_t n = s.size();
  if (n == 0 || rate == 0) return out;
  const auto len = static_cast<std::size_t>(std::llround(static_cast<double>(n) * 16000.0 / rate));
  const double ratio = rate / 16000.0;
  out.resize(len);
  for (std::size_t i = 0; i < len; ++i) {
    double x = ratio * static_cast<double>(i);
    auto k = static_cast<std::size_t>(std::floor(x));
    float a = s[std::min(k, n - 1)];
    float c = s[std::min(k + 1, n - 1)];
    auto f = static_cast<float>(x - static_cast<double>(k));
    out[i] = a + (c - a) * f;
  }
  return out;
}

}  // namespace quorle::transcription
