#pragma once
// Hand-made WAV bytes, for headers no tool would write.

#include <cstdint>
#include <string>

namespace quorle::media::test {

struct WavHeader {
  std::uint16_t format_tag = 1;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::uint16_t bits = 16;
  std::uint32_t data_bytes = 0;
  std::string data;  // actual bytes after the header; may be fewer than data_bytes
};

inline void put(std::string& s, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline std::string wav_bytes(const WavHeader& h) {
  std::string s = "RIFF";
  put(s, 36 + h.data_bytes, 4);
  s += "WAVEfmt ";
  put(s, 16, 4);
  put(s, h.format_tag, 2);
  put(s, h.channels, 2);
  put(s, h.sample_rate, 4);
  put(s, h.sample_rate * h.channels * (h.bits / 8), 4);
  put(s, h.channels * (h.bits / 8), 2);
  put(s, h.bits, 2);
  s += "data";
  put(s, h.data_bytes, 4);
  return s + h.data;
}

}  // namespace quorle::media::test
