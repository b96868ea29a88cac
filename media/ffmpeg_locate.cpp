/*
 * Finds the ffmpeg and ffprobe executables by trying places in a fixed order and returning the
 * first hit. Both searches read the executable's path and the environment through a ProgramSearch,
 * and the overloads without arguments fill one from the running process. Environment variables
 * come first, then copies near the executable, then PATH. Nothing is cached, so each call looks at
 * the disk again.
 */
#include "media/ffmpeg_locate.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "media/text_util.h"
#include "platform/process.h"

namespace quorle::media {

namespace fs = std::filesystem;

namespace {

#if defined(__x86_64__)
constexpr const char* kTriple = "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
constexpr const char* kTriple = "aarch64-unknown-linux-gnu";
#else
constexpr const char* kTriple = "unknown-linux-gnu";
#endif

// True for a folder as well as a file. The error_code overload makes a failed lookup count as
// absent instead of throwing.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Bundled copies: the program's folder, then its "binaries" folder; the plain
// name before the one with the platform triple.
std::vector<fs::path> candidates(const fs::path& dir, const std::string& program) {
  std::vector<fs::path> out;
  for (const fs::path& folder : {dir, dir / "binaries"}) {
    out.push_back(folder / program);
    out.push_back(folder / (program + "-" + kTriple));
  }
  return out;
}

std::optional<fs::path> search_path(const ProgramSearch& s, const std::string& program) {
  // The name is the outer loop, so a plain "ffmpeg" in the last PATH folder wins over a
  // triple-suffixed one in the first.
  for (const std::string& name : {program, program + "-" + kTriple}) {
    auto path = s.getenv("PATH");
    if (!path) continue;
    std::set<std::string> tried;
    std::size_t start = 0;
    while (start <= path->size()) {
      auto colon = path->find(':', start);
      // The last entry has no colon after it; ending it at the text's size moves `start` to size +
      // 1, which stops the loop.
      if (colon == std::string::npos) colon = path->size();
      std::string folder = path->substr(start, colon - start);
      start = colon + 1;
      // A folder listed twice is looked at once per name, since the set starts afresh for each
      // name.
      if (!tried.insert(folder).second) continue;
      fs::path p = fs::path(folder) / name;
      if (is_file(p)) return p;
    }
  }
  return std::nullopt;
}

// Logs the message and wraps it as the error, so the caller can return the result directly. It
// prints before the move empties the string.
Result<fs::path> report(std::string message) {
  std::fprintf(stderr, "[FFMPEG] ERROR: %s\n", message.c_str());
  return fail(std::move(message));
}

}  // namespace

ProgramSearch this_program() {
  ProgramSearch s;
  s.exe = platform::current_executable();
  s.getenv = [](const char* name) -> std::optional<std::string> {
    // Copied at once, because a later change to the environment may invalidate the pointer. A
    // variable set to nothing comes back as an empty string, which the searches skip themselves.
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
  };
  return s;
}

Result<fs::path> find_ffmpeg() { return find_ffmpeg(this_program()); }

Result<fs::path> find_ffmpeg(const ProgramSearch& s) {
  if (!s.exe) return report("Could not get current executable path: " + s.exe.error());
  std::error_code ec;
  fs::path exe = fs::canonical(*s.exe, ec);
  // Resolving links lets a program started through a symbolic link still find the copies beside
  // its real file; if that fails, the path is used as given.
  if (ec) exe = *s.exe;
  if (!exe.has_parent_path()) return report("Could not get executable directory");
  const fs::path dir = exe.parent_path();

  for (const char* var : {"QUORLE_FFMPEG_PATH", "FFMPEG_PATH"}) {
    if (auto v = s.getenv(var); v && !v->empty() && present(*v)) return fs::path(*v);
  }
  const auto list = candidates(dir, "ffmpeg");
  for (const auto& c : list) {
    if (present(c)) return c;
  }
  if (auto p = search_path(s, "ffmpeg")) return *p;
  return report("FFmpeg binary not found in any candidate location.\nSearched " + std::to_string(list.size()) +
                " locations.\nExe directory: " + quoted(dir) +
                "\nPlease ensure FFmpeg is bundled correctly in the application.");
}

Result<fs::path> find_ffprobe() { return find_ffprobe(this_program()); }

Result<fs::path> find_ffprobe(const ProgramSearch& s) {
  if (!s.exe) return fail("Could not get current executable path");
  if (!s.exe->has_parent_path()) return fail("Could not get executable directory");
  const fs::path dir = s.exe->parent_path();

  // The distribution installs ffprobe beside ffmpeg, so a chosen ffmpeg brings
  // its ffprobe along.
  for (const char* var : {"QUORLE_FFMPEG_PATH", "FFMPEG_PATH"}) {
    auto v = s.getenv(var);
    if (!v || v->empty() || !present(*v)) continue;
    std::error_code ec;
    // The variable may name the program or its folder: both /opt/ff/ffmpeg and /opt/ff lead to
    // /opt/ff/ffprobe.
    fs::path folder = fs::is_directory(*v, ec) ? fs::path(*v) : fs::path(*v).parent_path();
    // Without a regular file there, the search goes on to the next variable and then to the
    // bundled copies.
    if (is_file(folder / "ffprobe")) return folder / "ffprobe";
  }
  for (const auto& c : candidates(dir, "ffprobe")) {
    if (present(c)) return c;
  }
  if (auto p = search_path(s, "ffprobe")) return *p;
  return fail("ffprobe binary not found in any candidate location");
}

fs::path get_short_path_name(const fs::path& path) { return path; }

}  // namespace quorle::media
