#pragma once
// Our RIFF/WAVE reader and writer: integer PCM of 8, 16, 24 or 32 bits (and
// 32-bit float headers), samples carried as int32.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "records/result.h"

namespace quorle::media {

// Named in log lines that say which component read a file.
inline constexpr const char* kWavReaderName = "quorle-wav";

enum class SampleFormat { Int, Float };

struct WavSpec {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::uint16_t bits_per_sample = 16;
  SampleFormat format = SampleFormat::Int;
};

class WavReader {
 public:
  // Fails for anything but a readable RIFF/WAVE file with a usable format:
  // no channels, a sample rate of 0 or an odd sample size are refused.
  static Result<WavReader> open(const std::filesystem::path& path);

  const WavSpec& spec() const { return spec_; }
  // Samples in the data chunk, all channels together.
  std::uint32_t len() const { return len_; }
  // Samples not yet read.
  std::uint32_t remaining() const { return len_ - pos_; }
  // Moves to the first sample of `frame` (one sample of every channel).
  Result<void> seek(std::uint32_t frame);
  // The next sample; an error for a short file or a float sample.
  Result<std::int32_t> read_sample();
  // Up to `out.size()` next samples in one read; the count read, 0 at the end.
  // The same errors as read_sample.
  Result<std::size_t> read_samples(std::span<std::int32_t> out);

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  Result<void> seek_sample(std::uint64_t sample);
  std::unique_ptr<std::FILE, Closer> file_;
  WavSpec spec_;
  std::uint64_t data_offset_ = 0;
  std::uint32_t len_ = 0;
  std::uint32_t pos_ = 0;
  std::vector<unsigned char> bytes_;
};

class WavWriter {
 public:
  // Takes over the open descriptor `fd` (closed on every path).
  static Result<WavWriter> create(int fd, const WavSpec& spec);
  WavWriter(WavWriter&&) noexcept;
  WavWriter& operator=(WavWriter&&) = delete;
  // Finalises silently when the owner forgot, so the file stays a valid WAV.
  ~WavWriter();

  Result<void> write_sample(std::int32_t sample);
  Result<void> write_samples(std::span<const std::int32_t> samples);
  // Writes the sizes into the header, flushes and closes.
  Result<void> finalize();

 private:
  WavWriter(int fd, const WavSpec& spec) : fd_(fd), spec_(spec) {}
  Result<void> flush();
  int fd_ = -1;
  WavSpec spec_;
  std::uint32_t header_size_ = 0;
  std::uint64_t data_bytes_ = 0;
  std::string buffer_;
};

}  // namespace quorle::media
