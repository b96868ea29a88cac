#pragma once
// Files that ffmpeg writes (burned videos, extracted sound) are written under
// a temporary name beside their target and take the target's name only once
// they are checked. A run that fails, is killed, fills the disk or writes
// something that is not the media asked for leaves the earlier file as it was,
// and no part of a file under the target's name.

#include <filesystem>
#include <optional>
#include <string>

#include "media/wav.h"
#include "records/result.h"

namespace quorle::media {

class StagedOutput {
 public:
  // A free temporary name in the target's folder, ".<name>.XXXXXX<extension>":
  // hidden, and ending in the target's extension, from which ffmpeg picks the
  // container. Nothing is created; ffmpeg makes the file.
  static Result<StagedOutput> name_for(const std::filesystem::path& target);

  const std::string& path() const { return temp_; }
  // Renames the finished file over the target; it takes the permissions of
  // the file it replaces.
  Result<void> commit();

  StagedOutput(StagedOutput&& other) noexcept;
  StagedOutput& operator=(StagedOutput&&) = delete;
  // Removes the temporary file unless it was committed.
  ~StagedOutput();

 private:
  StagedOutput(std::filesystem::path target, std::string temp) : target_(std::move(target)), temp_(std::move(temp)) {}
  std::filesystem::path target_;
  std::string temp_;  // empty once committed or moved from
};

// Whether a length measured in a result is the one expected: container and
// stream lengths differ by a frame or an encoder's padding, a cut-off file
// by far more.
bool duration_matches(double actual, double expected);

// Whether `path` is a video that ffprobe reads and, when `expected_seconds`
// is above 0, that plays about as long. The reason, readable by a user, when not.
Result<void> check_video_output(const std::string& path, double expected_seconds);

// Whether `path` is a WAV file our reader takes, in the format `want`, and,
// when the length is known, about `expected_seconds` long.
Result<void> check_wav_output(const std::string& path, const WavSpec& want, std::optional<double> expected_seconds);

}  // namespace quorle::media
