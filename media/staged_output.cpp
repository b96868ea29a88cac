#include "media/staged_output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <utility>

#include "media/ffmpeg.h"
#include "media/media_probe.h"
#include "media/mp4.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/os_error.h"
#include "platform/temp_files.h"
#include "records/utf8.h"

namespace quorle::media {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSwapped = "输出的临时文件已被替换或移走，目标文件未改动: ";

}  // namespace

Result<StagedOutput> StagedOutput::create(const fs::path& target) {
  auto private_dir = platform::private_temp_dir();
  if (!private_dir) return fail(private_dir.error());
  platform::sweep_cut_off_staged_outputs(target);
  struct stat old;
  // ffmpeg opens the file again through /proc, for writing
  const mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 0777) | 0600 : 0600;
  std::string temp;
  int slot = -1;
  platform::OutputNote note;
  const int fd = platform::create_staged_output(target, mode, temp, [&](const std::string& name, int held) {
    platform::forget_on_signals(slot);
    slot = platform::remove_on_signals(name);
    // Without a note (a data folder we may not write) the next write of this target still sweeps it.
    (void)note.note(name, held);
    return true;
  });
  if (fd < 0) {
    const int e = errno;
    platform::forget_on_signals(slot);
    return fail(platform::os_error_text(e));
  }
  StagedOutput staged(target, std::move(temp), fd, slot, std::move(note));
  const std::string link =
      (*private_dir / ("staged_" + platform::unique_stamp() + target.extension().string())).string();
  if (::symlink(("/proc/self/fd/" + std::to_string(platform::kPassedFd)).c_str(), link.c_str()) != 0)
    return fail(platform::os_error_text(errno));
  staged.link_ = link;
  return staged;
}

std::string StagedOutput::held_path() const {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

bool StagedOutput::names_ours(const std::string& path) const {
  struct stat held, named;
  return ::fstat(fd_, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

std::optional<std::string> StagedOutput::write_refusal() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return platform::os_error_text(errno);
  static const char zeros[64 * 1024] = {};
  std::optional<std::string> refusal;
  for (std::size_t done = 0; done < sizeof zeros && !refusal;) {
    const ssize_t n = ::pwrite(fd_, zeros + done, sizeof zeros - done, st.st_size + off_t(done));
    if (n < 0 && errno != EINTR) refusal = platform::os_error_text(errno);
    if (n > 0) done += std::size_t(n);
  }
  (void)!::ftruncate(fd_, st.st_size);
  return refusal;
}

Result<void> StagedOutput::commit() {
  struct stat old;
  const bool replacing = ::lstat(target_.c_str(), &old) == 0;
  // An exchange would put a folder where the file was meant to go.
  if (replacing && S_ISDIR(old.st_mode)) return fail(platform::os_error_text(EISDIR));
  if (!names_ours(temp_)) return fail(kSwapped + temp_);
  if (replacing && ::stat(target_.c_str(), &old) == 0) {
    if (::fchmod(fd_, old.st_mode & 07777) != 0) return fail(platform::os_error_text(errno));
  } else {
    (void)::fchmod(fd_, 0666 & ~platform::process_umask());  // FAT keeps modes of its own
  }
  // Someone who may write the folder can still swap the name between that
  // check and the rename: the names are exchanged, what landed under the
  // target's name is checked, and a stranger's file is exchanged back.
  const int how = replacing ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), how) != 0) {
    if (errno != EINVAL) return fail(platform::os_error_text(errno));
    // A file system without either (some network ones): the check above is all there is.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(platform::os_error_text(errno));
  } else if (!names_ours(target_.string())) {
    if (replacing)
      ::renameat2(AT_FDCWD, target_.c_str(), AT_FDCWD, temp_.c_str(), RENAME_EXCHANGE);
    else
      ::renameat2(AT_FDCWD, target_.c_str(), AT_FDCWD, temp_.c_str(), RENAME_NOREPLACE);
    return fail(kSwapped + temp_);
  } else if (replacing) {
    ::unlink(temp_.c_str());  // the earlier file, now under the staged name
  }
  temp_.clear();
  platform::forget_on_signals(std::exchange(slot_, -1));
  note_.drop();
  ::close(std::exchange(fd_, -1));
  return {};
}

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::exchange(other.fd_, -1)),
      slot_(std::exchange(other.slot_, -1)),
      note_(std::move(other.note_)),
      link_(std::exchange(other.link_, {})) {}

StagedOutput::~StagedOutput() {
  // Only our own file: a name someone swapped leads to theirs.
  if (!temp_.empty() && names_ours(temp_)) ::unlink(temp_.c_str());
  if (!link_.empty()) ::unlink(link_.c_str());
  platform::forget_on_signals(slot_);
  note_.drop();
  if (fd_ >= 0) ::close(fd_);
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
