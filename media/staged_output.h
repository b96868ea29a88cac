#pragma once
// Files that ffmpeg writes (burned videos, extracted sound, merges, exports)
// are written under a temporary name beside their target (platform::Stager)
// and take the target's name only once they are checked: ffmpeg exited well,
// its log tells of no failed write, the file holds what its statistics
// count, and the caller's check of the file passes. A run that fails, is
// stopped, fills the disk or writes something that is not the media asked
// for leaves the earlier file as it was; a SIGKILL leaves the temporary file,
// which the next start removes by its note.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/wav.h"
#include "platform/process.h"
#include "platform/stager.h"
#include "records/result.h"

namespace quorle::media {

class HeldOutput;

class StagedOutput {
 public:
  // Makes the temporary file in the target's folder,
  // ".<name>.~quorle-XXXXXX<extension>", hidden and ending in the target's
  // extension, as platform::Stager makes one (new, 0600, held, noted for the
  // next start after a SIGKILL, removed on SIGINT and SIGTERM; what cut-off
  // writers left in the folder is swept first). ffmpeg writes into it
  // through our descriptor, never by its name, which another user of a
  // shared folder could swap for a link.
  static Result<StagedOutput> create(const std::filesystem::path& target);

  // The file's name beside the target (for what the user is told).
  const std::string& path() const { return staged_.path(); }
  // What ffmpeg is to write to: a name in our private folder, with the
  // target's extension (from which ffmpeg picks its container), that leads
  // to the descriptor a child run with `child_options` gets.
  const std::string& child_path() const { return link_; }
  void hand_to(platform::ProcessOptions& child_options) const { child_options.pass_fd = staged_.fd(); }
  // The file as we hold it, for reading it back (ours and ffprobe's): its
  // name in the folder may meanwhile lead elsewhere.
  std::string held_path() const;
  // Its size now.
  std::uint64_t size() const;
  // Why a write into the file fails now (a full disk's words), none when one
  // goes through: for a run that left the file empty or short.
  std::optional<std::string> write_refusal() const;
  // What was written, for reading after the commit too: a name in our private
  // folder (`name` there, whose extension readers may go by) that leads to a
  // descriptor of this file, held by the returned object, and with it the
  // lock the file was made with. The target's name may lead elsewhere by
  // then; this one cannot.
  Result<HeldOutput> hold_for_reading(std::string_view name) const;
  // Puts the finished file under the target's name (platform::Stager's
  // commit, which answers success only with this file there, and otherwise
  // says what became of the target); it keeps at most the permissions of the
  // user's own file it replaces, and otherwise those of the user's documents.
  Result<void> commit() { return staged_.commit(platform::FileMode::Keep); }

  StagedOutput(StagedOutput&& other) noexcept;
  StagedOutput& operator=(StagedOutput&&) = delete;
  // Removes the temporary file unless it was committed.
  ~StagedOutput();

 private:
  explicit StagedOutput(platform::Stager staged) : staged_(std::move(staged)) {}

  platform::Stager staged_;
  std::string link_;  // child_path(), removed with this object
};

// A written file held open for reading, under a name in our private folder.
class HeldOutput {
 public:
  const std::string& path() const { return link_; }
  HeldOutput(HeldOutput&& other) noexcept;
  HeldOutput& operator=(HeldOutput&&) = delete;
  ~HeldOutput();

 private:
  friend class StagedOutput;
  HeldOutput(int fd, std::string link) : fd_(fd), link_(std::move(link)) {}
  int fd_ = -1;
  std::string link_;
};

// One ffmpeg run into a file staged for a target.
struct StagedRun {
  // What every failure is told under, the caller's words ("FFmpeg 字幕合成失败");
  // none for a caller that puts its own before the error.
  std::string failed;
  // ffmpeg's arguments; the staged file's name follows as its output.
  std::vector<std::string> args;
  // The file once ffmpeg has exited well and written it whole, as we hold it
  // (`held`), and what ffmpeg printed (`log`): its reason when it is not the
  // media asked for.
  std::function<Result<void>(const std::string& held, std::string_view log)> check;
  // The child's options (its lines, a cancel flag); the staged file is added.
  platform::ProcessOptions options;
  // Told the staged file once it is made, before ffmpeg starts.
  std::function<void(const StagedOutput&)> staged;
  // What an empty file is told as.
  std::string empty = "输出文件为空";
};

// Runs ffmpeg into a file staged for `target` and looks at what it wrote; the
// file comes back uncommitted, for the caller to commit once its other
// outputs are ready too. The error names the cause: the disk's own words
// where a write into the file is refused now, else a signal, the error lines
// and last lines of a failed run, a write that ffmpeg's log says failed, a
// file shorter than ffmpeg wrote, or the check's reason.
Result<StagedOutput> run_ffmpeg_staged(const std::filesystem::path& ffmpeg, StagedRun run,
                                       const std::filesystem::path& target);

// Whether a length measured in a result is the one expected: container and
// stream lengths differ by a frame or an encoder's padding, a cut-off file
// by far more.
bool duration_matches(double actual, double expected);

// Whether `path` is a video that ffprobe reads and, when `expected_seconds`
// is above 0, that plays about as long. The reason, readable by a user, when not.
Result<void> check_video_output(const std::string& path, double expected_seconds);
// The same for a file whose sound is what was asked for (an MP3).
Result<void> check_audio_output(const std::string& path, double expected_seconds);

// How long the sound of `source` lasts: ffprobe's length of its first audio
// stream, else the sound track's that our MP4 reader finds, else what ffmpeg
// printed reading it (`ffmpeg_report`, its standard error): the sound
// stream's own length where it names one, else the "Duration:". None when
// nothing tells: an extraction cannot then be checked.
std::optional<double> source_audio_seconds(const std::string& source, std::string_view ffmpeg_report);

// Whether `path` is a WAV file our reader takes, in the format `want`, whose
// header's sizes are the file's (a writer cut off before its end leaves them
// unset or larger), and about `expected_seconds` long.
Result<void> check_wav_output(const std::string& path, const WavSpec& want, double expected_seconds);

}  // namespace quorle::media
