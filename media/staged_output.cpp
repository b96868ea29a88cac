#include "media/staged_output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <utility>

#include "media/ffmpeg.h"
#include "media/media_probe.h"
#include "media/mp4.h"
#include "platform/file_lock.h"
#include "platform/os_error.h"
#include "platform/temp_files.h"
#include "records/utf8.h"

namespace quorle::media {

namespace fs = std::filesystem;

Result<StagedOutput> StagedOutput::create(const fs::path& target) {
  auto private_dir = platform::private_temp_dir();
  if (!private_dir) return fail(private_dir.error());
  auto staged = platform::Stager::create(target, target.extension().string());
  if (!staged) return fail(staged.error());
  StagedOutput out(std::move(*staged));
  const std::string link =
      (*private_dir / ("staged_" + platform::unique_stamp() + target.extension().string())).string();
  if (::symlink(("/proc/self/fd/" + std::to_string(platform::kPassedFd)).c_str(), link.c_str()) != 0)
    return fail(platform::os_error_text(errno));
  out.link_ = link;
  return out;
}

std::string StagedOutput::held_path() const {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(staged_.fd());
}

std::optional<std::string> StagedOutput::write_refusal() const {
  const int fd = staged_.fd();
  struct stat st;
  if (::fstat(fd, &st) != 0) return platform::os_error_text(errno);
  static const char zeros[64 * 1024] = {};
  std::optional<std::string> refusal;
  for (std::size_t done = 0; done < sizeof zeros && !refusal;) {
    const ssize_t n = ::pwrite(fd, zeros + done, sizeof zeros - done, st.st_size + off_t(done));
    if (n < 0 && errno != EINTR) refusal = platform::os_error_text(errno);
    if (n > 0) done += std::size_t(n);
  }
  (void)!::ftruncate(fd, st.st_size);
  return refusal;
}

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : staged_(std::move(other.staged_)), link_(std::exchange(other.link_, {})) {}

StagedOutput::~StagedOutput() {
  if (!link_.empty()) ::unlink(link_.c_str());
}

bool duration_matches(double actual, double expected) {
  return std::isfinite(actual) && std::fabs(actual - expected) <= 0.5 + 0.01 * expected;
}

namespace {

Result<void> check_media_output(const std::string& path, bool video, double expected_seconds) {
  auto streams = probe_media_streams(path);
  if (!streams) return fail(streams.error());
  if (video && !streams->video) return fail("文件中没有视频流");
  if (!video && !streams->audio) return fail("文件中没有音频流");
  if (!(expected_seconds > 0)) return {};
  if (!streams->duration) return fail(video ? "无法读取视频时长" : "无法读取音频时长");
  if (!duration_matches(*streams->duration, expected_seconds))
    return fail(
        fmt::format("{}时长 {:.2f} 秒，应为 {:.2f} 秒", video ? "视频" : "音频", *streams->duration, expected_seconds));
  return {};
}

}  // namespace

Result<void> check_video_output(const std::string& path, double expected_seconds) {
  return check_media_output(path, true, expected_seconds);
}

Result<void> check_audio_output(const std::string& path, double expected_seconds) {
  return check_media_output(path, false, expected_seconds);
}

Result<StagedOutput> run_ffmpeg_staged(const fs::path& ffmpeg, std::vector<std::string> args, const fs::path& target,
                                       std::string_view run_failed,
                                       const std::function<Result<void>(const std::string& held)>& check,
                                       platform::ProcessOptions options) {
  auto staged = StagedOutput::create(target);
  if (!staged) return fail("Failed to prepare the output file: " + staged.error());
  args.push_back(local_file_url(staged->child_path()));
  staged->hand_to(options);
  auto run = platform::run_process(ffmpeg, args, options);
  if (!run) return fail("Failed to execute FFmpeg: " + run.error());
  // A full disk fails the run or cuts the file off, and its own words say
  // more than the encoder's statistics or the probe's. A run we ended wrote
  // nothing worth asking about.
  const auto failed = [&](std::string why) -> Error {
    if (!run->term_signal)
      if (auto refused = staged->write_refusal())
        return fail("Failed to write the output file (disk full?): " + *refused);
    return fail(std::move(why));
  };
  if (run->term_signal)
    return failed(std::string(run_failed) + "FFmpeg was ended by signal " + std::to_string(*run->term_signal));
  if (!run->success()) return failed(std::string(run_failed) + utf8::lossy(run->err));
  const std::string held = staged->held_path();
  std::error_code ec;
  if (fs::file_size(held, ec) == 0 && !ec) return failed("the output file is empty");
  if (auto checked = check(held); !checked) return failed("the output is not usable: " + checked.error());
  return std::move(*staged);
}

namespace {

// The length of the first sound track of an MP4/MOV file, from its boxes.
std::optional<double> mp4_sound_seconds(const std::string& path) {
  auto tracks = read_mp4_file_tracks(path);
  if (!tracks) return std::nullopt;
  for (const auto& t : *tracks)
    if (t.handler == "soun" && t.timescale > 0 && t.duration > 0) return double(t.duration_us()) / 1e6;
  return std::nullopt;
}

}  // namespace

std::optional<double> source_audio_seconds(const std::string& source, std::string_view ffmpeg_report) {
  if (auto seconds = probe_audio_stream_duration(source)) return seconds;
  if (auto seconds = mp4_sound_seconds(source)) return seconds;
  if (auto seconds = parse_ffmpeg_audio_stream_duration(ffmpeg_report)) return seconds;
  if (auto seconds = parse_ffmpeg_duration(ffmpeg_report); seconds && *seconds > 0) return seconds;
  return std::nullopt;
}

Result<void> check_wav_output(const std::string& path, const WavSpec& want, double expected_seconds) {
  auto wav = WavReader::open(path);
  if (!wav) return fail(wav.error());
  const WavSpec& got = wav->spec();
  if (got.channels != want.channels || got.sample_rate != want.sample_rate ||
      got.bits_per_sample != want.bits_per_sample || got.format != want.format)
    return fail(fmt::format("unexpected format: {} channel(s), {} Hz, {} bits", got.channels, got.sample_rate,
                            got.bits_per_sample));
  const double seconds = double(wav->len()) / got.channels / got.sample_rate;
  if (!duration_matches(seconds, expected_seconds))
    return fail(fmt::format("the audio lasts {:.2f} s where the source's lasts {:.2f} s", seconds, expected_seconds));
  return {};
}

}  // namespace quorle::media
