#include "media/staged_output.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <utility>

#include "media/media_probe.h"
#include "platform/file_lock.h"
#include "platform/os_error.h"

namespace quorle::media {

namespace fs = std::filesystem;

Result<StagedOutput> StagedOutput::name_for(const fs::path& target) {
  const std::string extension = target.extension().string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = platform::replacement_temp_name(target, extension);
    struct stat st;
    if (::lstat(temp.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return fail(platform::os_error_text(errno));
    return StagedOutput(target, std::move(temp));
  }
  return fail(platform::os_error_text(EEXIST));
}

Result<void> StagedOutput::commit() {
  struct stat old;
  if (::stat(target_.c_str(), &old) == 0 && ::chmod(temp_.c_str(), old.st_mode & 07777) != 0)
    return fail(platform::os_error_text(errno));
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(platform::os_error_text(errno));
  temp_.clear();
  return {};
}

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

StagedOutput::~StagedOutput() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

bool duration_matches(double actual, double expected) {
  return std::isfinite(actual) && std::fabs(actual - expected) <= 0.5 + 0.01 * expected;
}

Result<void> check_video_output(const std::string& path, double expected_seconds) {
  auto streams = probe_media_streams(path);
  if (!streams) return fail(streams.error());
  if (!streams->video) return fail("文件中没有视频流");
  if (!(expected_seconds > 0)) return {};
  if (!streams->duration) return fail("无法读取视频时长");
  if (!duration_matches(*streams->duration, expected_seconds))
    return fail(fmt::format("视频时长 {:.2f} 秒，应为 {:.2f} 秒", *streams->duration, expected_seconds));
  return {};
}

Result<void> check_wav_output(const std::string& path, const WavSpec& want, std::optional<double> expected_seconds) {
  auto wav = WavReader::open(path);
  if (!wav) return fail(wav.error());
  const WavSpec& got = wav->spec();
  if (got.channels != want.channels || got.sample_rate != want.sample_rate ||
      got.bits_per_sample != want.bits_per_sample || got.format != want.format)
    return fail(fmt::format("unexpected format: {} channel(s), {} Hz, {} bits", got.channels, got.sample_rate,
                            got.bits_per_sample));
  if (!expected_seconds) return {};
  const double seconds = double(wav->len()) / got.channels / got.sample_rate;
  if (!duration_matches(seconds, *expected_seconds))
    return fail(fmt::format("the audio lasts {:.2f} s where the source's lasts {:.2f} s", seconds, *expected_seconds));
  return {};
}

}  // namespace quorle::media
