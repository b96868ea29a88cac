/*
 * Burns one or two subtitle tracks into a video by running ffmpeg on temporary ASS files. Both
 * public functions pick styles, convert their SRT text and hand the tracks to one shared routine,
 * which writes the files, chains them into a filter, runs ffmpeg on a staged output and commits it
 * last. The progress sink gets 0 while analyzing, 2 once the files are written, 3 to 99 while
 * encoding and 100 after the commit. A failed run or commit sends the stage "error" at 0, while
 * earlier failures just return.
 */
#include "media/burn_in.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <random>

#include "media/ffmpeg.h"
#include "media/ffmpeg_filters.h"
#include "media/ffmpeg_locate.h"
#include "media/staged_output.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/temp_files.h"
#include "records/utf8.h"
#include "text/ass_writer.h"

namespace quorle::media {

namespace fs = std::filesystem;

namespace {

std::string uuid_v4() {
  std::random_device rd;
  std::array<unsigned char, 16> b;
  for (auto& x : b) x = static_cast<unsigned char>(rd() & 0xff);
  // Version 4 goes in the high half of byte 6 and the variant in the top two bits of byte 8, while
  // the rest stays random: 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

// Writes `text` to a new file of its own (exclusive, 0600); a file that could
// not be written whole (a full disk) is removed again.
Result<void> write_new_file(const fs::path& path, const std::string& text) {
  auto fd = platform::create_exclusive(path);
  if (!fd) return fail(fd.error());
  const auto failed = [&](int e) {
    ::unlink(path.c_str());
    return fail(platform::os_error_text(e));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so done moves on by what was accepted and the loop
    // offers the rest.
    ssize_t n = ::write(*fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int e = errno;
      ::close(*fd);
      return failed(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a lost write only at close, so a failure here also removes the file.
  if (::close(*fd) != 0) return failed(errno);
  return {};
}

// Temporary subtitle files, removed when the burn ends whichever way.
struct TempFiles {
  std::vector<fs::path> paths;
  void remove_all() {
    std::error_code ec;
    // The error code overload does not throw, which matters in the destructor. Clearing the list
    // makes a second call do nothing, so burn can remove the files early while the destructor
    // still covers its early returns.
    for (const auto& p : paths) fs::remove(p, ec);
    paths.clear();
  }
  ~TempFiles() { remove_all(); }
};

std::string argument_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + args[i] + "\"";
  }
  return out + "]";
}

struct Track {
  std::string prefix;       // of the temporary file name
  std::string document;     // ASS text
  std::string write_error;  // prefix of a write failure
};

struct BurnTexts {
  std::string command_log;  // prefix of the logged command line
  std::string failed;       // the failure message without ffmpeg's tail
};

Result<void> burn(const std::string& video, const std::string& output, std::vector<Track> tracks,
                  const BurnTexts& texts, const ProgressSink& progress) {
  auto send = [&](double pct, double cur, double total, const char* stage) {
    if (progress) progress(SynthesisProgress{pct, cur, total, stage});
  };
  // Paths here already use the native separator; the output is compared,
  // created and written as given.
  if (auto same = check_output_differs_from_input(output, video); !same) return fail(same.error());
  const fs::path parent = fs::path(output).parent_path();
  // A bare file name has an empty parent, so there is no folder to create.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail("创建输出目录失败: " + platform::os_error_text(ec.value()));
  }
  const double total = probe_media_duration(video).value_or(0.0);
  send(0, 0, total, "analyzing");

  TempFiles temps;
  auto dir = platform::private_temp_dir();
  std::string filter;
  for (const auto& t : tracks) {
    if (!dir) return fail(t.write_error + dir.error());
    fs::path path = *dir / (t.prefix + uuid_v4() + ".ass");
    auto written = write_new_file(path, t.document);
    if (!written) return fail(t.write_error + written.error());
    // Recorded only after a whole write, as write_new_file removes its own partial file.
    temps.paths.push_back(path);
    // A comma chains filters, so two tracks become ass=A,ass=B and the second is drawn over the
    // picture the first produced.
    if (!filter.empty()) filter += ",";
    filter += "ass=" + escape_ffmpeg_filter_path(path.string());
  }
  send(2, 0, total, "processing");

  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return fail(ffmpeg.error());
  std::fprintf(stderr, "[SUBTITLE_SYNTHESIS] Using FFmpeg binary: %s\n", ffmpeg->c_str());
  StagedRun job;
  job.failed = texts.failed;
  job.args = burn_input_arguments(video, filter);
  // args is captured by copy because job is moved into the runner below. The other captures refer
  // to locals, so the callbacks must not outlive burn.
  job.staged = [&, args = job.args](const StagedOutput& staged) {
    std::vector<std::string> shown = args;
    shown.push_back(local_file_url(staged.child_path()));
    std::fprintf(stderr, "%s%s %s\n", texts.command_log.c_str(), ffmpeg->c_str(), argument_list(shown).c_str());
  };
  job.check = [&](const std::string& held, std::string_view) { return check_video_output(held, total); };

  // started makes the first line on standard error announce encoding just once; the send after the
  // run covers an ffmpeg that printed nothing.
  bool started = false;
  bool readable = true;
  job.options.on_line = [&](platform::Stream stream, std::string_view line) {
    if (stream != platform::Stream::Stderr) return;
    if (!started) {
      started = true;
      send(3, 0, total, "encoding");
    }
    if (!readable) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Text that is not UTF-8 ends the reading; the runner still drains the pipe.
    if (!utf8::is_valid(line)) {
      readable = false;
      return;
    }
    if (auto p = parse_ffmpeg_progress_line(line, total)) {
      // Encoding fills the span from 3 to 99: 50 percent gives 50 / 100 * 96 + 3 = 51. The cap
      // keeps 100 for the committed output.
      send(std::min(p->first / 100 * 96 + 3, 99.0), p->second, total, "encoding");
    }
  };
  auto staged = run_ffmpeg_staged(*ffmpeg, std::move(job), output);
  if (!started) send(3, 0, total, "encoding");
  // The subtitle files are no longer needed once ffmpeg has exited.
  temps.remove_all();
  Result<void> done = staged ? staged->commit() : Result<void>(fail(staged.error()));
  if (!done) {
    send(0, 0, total, "error");
    return fail(staged ? texts.failed + ": " + done.error() : done.error());
  }
  send(100, total, total, "complete");
  return {};
}

}  // namespace

std::vector<std::string> burn_input_arguments(const std::string& video, const std::string& filter) {
  // Progress goes to standard error, the one stream burn's line handler reads, every 0.2 seconds;
  // -nostats drops the usual status line.
  std::vector<std::string> args = {"-progress", "pipe:2", "-nostats", "-stats_period", "0.2"};
  for (auto& a : local_input(video)) args.push_back(std::move(a));
  // These follow the input, so ffmpeg applies them to the output named next. -y lets it write onto
  // a file that already exists.
  args.insert(args.end(), {"-vf", filter, "-c:a", "copy", "-c:v", "libx264", "-preset", "medium", "-crf", "23",
                           "-pix_fmt", "yuv420p", "-profile:v", "high", "-movflags", "faststart", "-y"});
  return args;
}

Result<void> burn_subtitle_single(const std::string& video, const std::string& srt, const std::string& output,
                                  const std::optional<SubtitleStyle>& style, const ProgressSink& progress) {
  const SubtitleStyle s = style.value_or(default_single_style());
  return burn(video, output, {{"quorle_subtitle_", text::write_ass_subtitle(srt, s), "写入临时字幕文件失败: "}},
              {"FFmpeg burn subtitle command: ", "FFmpeg 字幕合成失败"}, progress);
}

Result<void> burn_subtitle_dual(const std::string& video, const std::string& main_srt, const std::string& vice_srt,
                                const std::string& output, const std::optional<SubtitleStyle>& main_style,
                                const std::optional<SubtitleStyle>& vice_style, const ProgressSink& progress) {
  const SubtitleStyle ms = main_style.value_or(default_dual_main_style());
  const SubtitleStyle vs = vice_style.value_or(default_dual_vice_style());
  return burn(video, output,
              {{"quorle_main_subtitle_", text::srt_to_ass(main_srt, ms, "top"), "写入主字幕临时文件失败: "},
               {"quorle_vice_subtitle_", text::srt_to_ass(vice_srt, vs, "bottom"), "写入副字幕临时文件失败: "}},
              {"FFmpeg dual burn subtitle command: ", "FFmpeg 双字幕合成失败"}, progress);
}

}  // namespace quorle::media
