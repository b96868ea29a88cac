/*
 * Writes small shell scripts that act in place of ffmpeg and sets the environment so that they are
 * found while a scoped object lives. A scope gets the script's path first and then builds the
 * environment members that point at it. When the object goes, these members put the earlier values
 * back.
 */
#include "testing/ffmpeg_stand_ins.h"

#include "testing/fixtures.h"

namespace quorle::testing {

namespace fs = std::filesystem;

fs::path write_ffmpeg_stand_in(const fs::path& folder, FfmpegFault fault) {
  // `ffmpeg` inside the scripts is the real one on PATH; the output may be
  // given as a "file:" URL.
  const std::string last = "for last; do :; done\nlast=${last#file:}\n";
  std::string name, body;
  switch (fault) {
    case FfmpegFault::Missing:
      return folder / "no-ffmpeg";
    case FfmpegFault::ExitsWithError:
      name = "ffmpeg-fails", body = "echo 'Conversion failed!' >&2\nexit 1\n";
      break;
    case FfmpegFault::KilledHalfWay:
      name = "ffmpeg-killed";
      // Waits for the first byte of output, at most 500 sleeps of 0.02 s, or about 10 seconds. The
      // last kill hits the script itself, so the caller sees a death by signal and not an exit
      // status.
      body = last + "ffmpeg \"$@\" 2>/dev/null &\npid=$!\ni=0\n" +
             "while [ ! -s \"$last\" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i + 1)); done\n" +
             "kill -9 $pid\nkill -9 $$\n";
      break;
    case FfmpegFault::ExitsWithoutFile:
      name = "ffmpeg-silent", body = "exit 0\n";
      break;
    case FfmpegFault::RandomBytes:
      // Bytes of no format: ffprobe takes about one draw of random bytes in 200
      // for some format with no stream in it, and the refusal would change.
      name = "ffmpeg-random", body = last + "yes 'not a video' | head -c 50000 > \"$last\"\nexit 0\n";
      break;
    case FfmpegFault::CutShort:
      name = "ffmpeg-short", body = "exec ffmpeg -t 0.5 \"$@\"\n";
      break;
  }
  const fs::path script = folder / name;
  write_script(script, "#!/bin/sh\n" + body);
  return script;
}

ScopedFfmpegStandIn::ScopedFfmpegStandIn(const fs::path& folder, FfmpegFault fault)
    : stand_in_(write_ffmpeg_stand_in(folder, fault).string()),
      chosen_("QUORLE_FFMPEG_PATH", fault == FfmpegFault::Missing ? nullptr : &stand_in_),
      other_("FFMPEG_PATH", nullptr) {
  // PATH then names a path that does not exist, so a search by name finds nothing.
  if (fault == FfmpegFault::Missing) path_.emplace("PATH", stand_in_);
}

namespace {

std::string without_ffprobe(const fs::path& folder, const std::string& options) {
  const fs::path only = folder / "only-ffmpeg";
  fs::create_directories(only);
  std::error_code ec;
  // create_symlink throws if the name is taken, so a link left by an earlier call goes first.
  fs::remove(only / "ffmpeg", ec);
  // Must run before PATH is narrowed, which holds because stand_in_ is the first member
  // initialised. The newline is cut off as it would become part of the link's target.
  fs::create_symlink(run_tool("sh", {"-c", "command -v ffmpeg | tr -d '\\n'"}), only / "ffmpeg");
  const fs::path script = folder / "ffmpeg-without-ffprobe";
  write_script(script, "#!/bin/sh\nexec ffmpeg " + options + " \"$@\"\n");
  return script.string();
}

}  // namespace

ScopedFfmpegWithoutFfprobe::ScopedFfmpegWithoutFfprobe(const fs::path& folder, const std::string& options)
    : stand_in_(without_ffprobe(folder, options)),
      only_ffmpeg_((folder / "only-ffmpeg").string()),
      chosen_("QUORLE_FFMPEG_PATH", &stand_in_),
      other_("FFMPEG_PATH", nullptr),
      path_("PATH", &only_ffmpeg_) {}

}  // namespace quorle::testing
