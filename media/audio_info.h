#pragma once
// Durations and format facts of audio files.

#include <cstdint>
#include <filesystem>
#include <string>

#include "records/json.h"
#include "records/record.h"
#include "records/result.h"

namespace quorle::media {

// Seconds: a .wav from its header; anything else (and a .wav our reader
// cannot open) by ffprobe.
Result<double> get_audio_duration(const std::filesystem::path& path);

// The ffprobe answer for `stdout_text`: the trimmed text as a float.
Result<double> parse_ffprobe_duration(const std::string& stdout_text);

struct WavInfo {
  double duration = 0;
  std::uint64_t file_size = 0;
  std::uint64_t bitrate = 0;  // bits per second
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::string codec = "pcm_s16le";
};

// Only .wav files; writes one line of the facts to standard error.
Result<WavInfo> read_wav_info(const std::string& path);

// The media library's description of a .wav or .mp3 file: nine keys
// (audio_name, bitrate, channels, codec, created_time, duration, file_path,
// file_size, sample_rate). `project_name` is not used.
Result<json::Json> read_audio_metadata(const std::string& path, const std::string& project_name = "");

}  // namespace quorle::media

template <>
struct quorle::records::Record<quorle::media::WavInfo> {
  static constexpr std::string_view name = "WavInfo";
  static constexpr auto fields = std::tuple{
      field("duration", &media::WavInfo::duration), field("file_size", &media::WavInfo::file_size),
      field("bitrate", &media::WavInfo::bitrate),   field("sample_rate", &media::WavInfo::sample_rate),
      field("channels", &media::WavInfo::channels), field("codec", &media::WavInfo::codec),
  };
};
