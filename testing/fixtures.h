#pragma once
// Test fixtures made at test time: a scratch folder and real tools (sox,
// ffmpeg, espeak-ng) run through the project's process runner.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorle::testing {

// A fresh folder under the system temp folder, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs `program` with `args`; on failure throws with its standard error, so a
// broken fixture stops the test with the tool's own words.
std::string run_tool(const std::string& program, const std::vector<std::string>& args);

// Writes `bytes` to `path`.
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

// A 16 kHz mono 16-bit PCM WAV file of `samples`.
void write_wav_16k(const std::filesystem::path& path, const std::vector<std::int16_t>& samples);

// Every file under `folder` (hidden ones too) by its path inside it, with its
// bytes (a hash of them past 4 KiB): two looks compare equal when nothing was
// changed, added or removed.
std::map<std::string, std::string> folder_contents(const std::filesystem::path& folder);

// A script at `path` made executable (for fake programs).
void write_script(const std::filesystem::path& path, const std::string& text);

// Makes <tmp>/quorle-<this user's id> before us, as the user `owner` would
// (the tests run as root): a folder of theirs, or their link to their folder
// <tmp>/theirs. Throws when the test may not give files away.
void take_private_temp_name(const std::filesystem::path& tmp, unsigned owner, bool as_link);

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string* value);
  ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name), &value) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// For the life of the object TMPDIR is `folder` (made), in which the user
// `owner` made our private run folder's name first (take_private_temp_name),
// and there is no runtime folder: the runs must find a folder of their own.
class TempNameTaken {
 public:
  TempNameTaken(const std::filesystem::path& folder, unsigned owner, bool as_link);
  // What the other user owns there; it stays empty.
  std::filesystem::path theirs() const { return folder_ / "theirs"; }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<ScopedEnv> tmpdir_, runtime_;
};

}  // namespace quorle::testing
