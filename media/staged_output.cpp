/*
 * Gives ffmpeg a temporary file to write into and judges the result before a caller may commit it.
 * The staged file stays open here throughout: the child writes through a passed descriptor, while
 * size, trial writes and checks go through our own, so none of them depends on the file's name in
 * the folder. run_ffmpeg_staged goes from the exit status to the log, the size and then the
 * caller's check, and hands back the file still uncommitted. The duration and WAV functions
 * further down serve as such checks.
 */
#include "media/staged_output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "media/ffmpeg.h"
#include "media/media_probe.h"
#include "media/mp4.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/os_error.h"
#include "platform/temp_files.h"
#include "records/utf8.h"
#include "text/text_split.h"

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
  // "self" is resolved by whichever process opens the link, so in the child it leads to the
  // descriptor passed as kPassedFd. Opened from this process it would mean our own descriptor of
  // that number, which is why reading back goes through held_path().
  if (::symlink(("/proc/self/fd/" + std::to_string(platform::kPassedFd)).c_str(), link.c_str()) != 0)
    return fail(platform::os_error_text(errno));
  // Set only once the link exists, so the destructor never unlinks a name that wasn't made.
  out.link_ = link;
  return out;
}

// Names our pid instead of "self", so that a child such as ffprobe reaches our descriptor too. The
// path works only while this object keeps the file open.
std::string StagedOutput::held_path() const {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(staged_.fd());
}

// Tries a real write: 64 KiB of zeros past the present end, cut off again by truncating to the old
// size. The file grows for a moment, so this must not run while ffmpeg is still writing.
std::optional<std::string> StagedOutput::write_refusal() const {
  const int fd = staged_.fd();
  struct stat st;
  if (::fstat(fd, &st) != 0) return platform::os_error_text(errno);
  static const char zeros[64 * 1024] = {};
  std::optional<std::string> refusal;
  for (std::size_t done = 0; done < sizeof zeros && !refusal;) {
    // The explicit offset leaves the descriptor's file position alone. A short write goes on from
    // where it stopped, and EINTR is simply tried again.
    const ssize_t n = ::pwrite(fd, zeros + done, sizeof zeros - done, st.st_size + off_t(done));
    if (n < 0 && errno != EINTR) refusal = platform::os_error_text(errno);
    if (n > 0) done += std::size_t(n);
  }
  (void)!::ftruncate(fd, st.st_size);
  return refusal;
}

// A failed fstat counts as 0, which run_ffmpeg_staged reports as an empty file.
std::uint64_t StagedOutput::size() const {
  struct stat st;
  return ::fstat(staged_.fd(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
}

Result<HeldOutput> StagedOutput::hold_for_reading(std::string_view name) const {
  auto private_dir = platform::private_temp_dir();
  if (!private_dir) return fail(private_dir.error());
  // The duplicate stays open after this StagedOutput is gone; close-on-exec keeps it from being
  // inherited by programs started later.
  const int fd = ::fcntl(staged_.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(platform::os_error_text(errno));
  // A folder of its own, so that the name asked for is free.
  const fs::path folder = *private_dir / ("held_" + platform::unique_stamp());
  // Only the last part of `name` is used, so a name with directories in it still lands in the new
  // folder.
  const fs::path link = folder / fs::path(std::string(name)).filename();
  // Owns the descriptor from here on, so each failed return below closes it. Its link is still
  // empty, and the destructor then leaves the folder alone.
  HeldOutput held(fd, {});
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(platform::os_error_text(errno));
  if (::symlink(("/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd)).c_str(), link.c_str()) != 0) {
    // Saved first, since rmdir may overwrite errno.
    const int e = errno;
    ::rmdir(folder.c_str());
    return fail(platform::os_error_text(e));
  }
  held.link_ = link.string();
  return held;
}

// The source is left with -1 and an empty link, so its destructor neither closes the descriptor
// nor removes the link now owned here.
HeldOutput::HeldOutput(HeldOutput&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), link_(std::exchange(other.link_, {})) {}

HeldOutput::~HeldOutput() {
  // The link and the folder made for it, in our private folder.
  if (!link_.empty()) {
    ::unlink(link_.c_str());
    ::rmdir(fs::path(link_).parent_path().c_str());
  }
  if (fd_ >= 0) ::close(fd_);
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
  // Written as a negation so that NaN, like zero and negatives, skips the length check.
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

namespace {

// The last lines of a failed run's log, which say how it ended.
std::string last_lines(std::string_view log, std::size_t count) {
  std::vector<std::string_view> lines;
  for (std::string_view line : text::text_lines(log)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  std::string out;
  // With 15 lines and a count of 12 this starts at index 3. The comparison comes first because the
  // unsigned subtraction would wrap when there are fewer lines than asked for.
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace

Result<StagedOutput> run_ffmpeg_staged(const fs::path& ffmpeg, StagedRun job, const fs::path& target) {
  const auto said = [&](const std::string& why) -> Error {
    return fail(job.failed.empty() ? why : job.failed + ": " + why);
  };
  auto staged = StagedOutput::create(target);
  if (!staged) return said("准备输出文件失败: " + staged.error());
  // The reference is good only during this run: the object is moved out on return, so the callback
  // must not keep its address.
  if (job.staged) job.staged(*staged);
  // Has to come after all other arguments, as ffmpeg applies options to the output file that
  // follows them. The link works in the child only with the descriptor that hand_to adds.
  job.args.push_back(local_file_url(staged->child_path()));
  staged->hand_to(job.options);
  auto run = platform::run_process(ffmpeg, job.args, job.options);
  if (!run) return said("启动 FFmpeg 失败: " + run.error());
  if (run->term_signal) return said("FFmpeg 被信号 " + std::to_string(*run->term_signal) + " 终止");
  const std::string log = utf8::lossy(run->err);
  // A full disk fails the run or cuts the file off, and its own words say
  // more than the encoder's statistics or the probe's.
  const auto refused = [&](Error why) -> Error {
    // Tried at the moment of failure, while the staged file still exists; if the trial write goes
    // through, the original reason stands.
    if (auto full = staged->write_refusal()) return said("写入输出文件失败（磁盘空间不足？）: " + *full);
    return why;
  };
  if (!run->success()) {
    const std::string tail = last_lines(log, 12);
    const std::string head = job.failed.empty() ? "FFmpeg 运行失败" : job.failed;
    return refused(fail(tail.empty() ? head : head + "\n" + tail));
  }
  // ffmpeg exits 0 when the last write of its output fails: only its log and
  // the file's size tell.
  const std::uint64_t written = staged->size();
  if (auto lost = ffmpeg_write_loss(log, written)) return refused(said(*lost));
  if (written == 0) return refused(said(job.empty));
  if (job.check)
    if (auto checked = job.check(staged->held_path(), log); !checked) return refused(said(checked.error()));
  // Still uncommitted: a caller that drops it removes the temporary file.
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

// The sources are tried in order and the first answer wins. A "Duration:" of zero counts as no
// answer.
std::optional<double> source_audio_seconds(const std::string& source, std::string_view ffmpeg_report) {
  if (auto seconds = probe_audio_stream_duration(source)) return seconds;
  if (auto seconds = mp4_sound_seconds(source)) return seconds;
  if (auto seconds = parse_ffmpeg_audio_stream_duration(ffmpeg_report)) return seconds;
  if (auto seconds = parse_ffmpeg_duration(ffmpeg_report); seconds && *seconds > 0) return seconds;
  return std::nullopt;
}

namespace {

std::uint32_t le32(const unsigned char* p) {
  // Widened before shifting, since a top byte of 0x80 or more shifted by 24 would not fit a signed
  // int. The bytes 2C 01 00 00 give 300.
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Whether the RIFF size and the data chunk's are those of the file as it is:
// ffmpeg writes both at the end, and a run cut off before it leaves them
// unset (0xFFFFFFFF) or past the end of what landed.
Result<void> wav_sizes_match(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) return fail(platform::os_error_text(errno));
  const std::uint64_t size = std::uint64_t(st.st_size);
  unsigned char head[12];
  if (::pread(fd.fd, head, sizeof head, 0) != ssize_t(sizeof head)) return fail("the WAV header is cut off");
  // The RIFF size leaves out its own first 8 bytes: a 44-byte header with 1000 bytes of sound says
  // 1036 for a file of 1044. The sum is made in 64 bits, so that 0xFFFFFFFF doesn't wrap to a
  // small number.
  if (std::uint64_t(le32(head + 4)) + 8 != size)
    return fail(
        fmt::format("the WAV header gives {} bytes where the file has {}", std::uint64_t(le32(head + 4)) + 8, size));
  // The chunks up to the data chunk, which must end within the file.
  for (std::uint64_t at = 12; at + 8 <= size;) {
    unsigned char chunk[8];
    if (::pread(fd.fd, chunk, sizeof chunk, off_t(at)) != ssize_t(sizeof chunk)) break;
    const std::uint64_t length = le32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      // Chunks may follow the data, so it need only end within the file, not at its end.
      if (at + 8 + length > size)
        return fail(fmt::format("the WAV data chunk gives {} bytes where the file has {}", at + 8 + length, size));
      return {};
    }
    // Chunks are padded to an even length: one of 5 bytes at offset 12 takes 8 + 5 + 1, and the
    // next starts at 26.
    at += 8 + length + (length & 1);
  }
  return fail("the WAV file has no data chunk");
}

}  // namespace

// Unlike the ffprobe checks, this one has no "length unknown" value: with 0 expected, only sound
// of up to half a second passes.
Result<void> check_wav_output(const std::string& path, const WavSpec& want, double expected_seconds) {
  auto wav = WavReader::open(path);
  if (!wav) return fail(wav.error());
  const WavSpec& got = wav->spec();
  if (got.channels != want.channels || got.sample_rate != want.sample_rate ||
      got.bits_per_sample != want.bits_per_sample || got.format != want.format)
    return fail(fmt::format("unexpected format: {} channel(s), {} Hz, {} bits", got.channels, got.sample_rate,
                            got.bits_per_sample));
  if (auto sizes = wav_sizes_match(path); !sizes) return sizes;
  // len() counts samples over all channels: 96,000 of them in 48 kHz stereo last one second.
  const double seconds = double(wav->len()) / got.channels / got.sample_rate;
  if (!duration_matches(seconds, expected_seconds))
    return fail(fmt::format("the audio lasts {:.2f} s where the source's lasts {:.2f} s", seconds, expected_seconds));
  return {};
}

}  // namespace quorle::media
