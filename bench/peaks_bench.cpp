// generate_waveform_peaks_json on 60 minutes of AAC audio through the command
// dispatcher, next to the same ffmpeg decode with its output sent to
// /dev/null as the baseline; and the peak resident memory of the peaks runs.
// The source is made once with ffmpeg (about half a minute) and kept in the
// temp folder. Argument: the minutes of audio (default 60).

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "bench/bench.h"
#include "media/ffmpeg.h"
#include "media/ffmpeg_locate.h"
#include "platform/process.h"
#include "projects/waveform_peaks.h"

namespace {

namespace fs = std::filesystem;

// Starts a new peak-memory measurement from the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  }
  return 0;
}

bool run_ok(const fs::path& program, const std::vector<std::string>& args) {
  auto r = quorle::platform::run_process(program, args);
  if (r && r->success()) return true;
  std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r ? r->err.c_str() : r.error().c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 60;
  if (argc > 1) std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), minutes);
  auto ffmpeg = quorle::media::find_ffmpeg();
  if (!ffmpeg) return 1;

  const fs::path dir = fs::temp_directory_path() / "quorle-peaks-bench";
  fs::create_directories(dir);
  const fs::path source = dir / ("speechlike_" + std::to_string(minutes) + "min.m4a");
  if (!fs::exists(source)) {
    std::printf("making %d minutes of AAC audio...\n", minutes);
    std::fflush(stdout);
    // A tone under pink noise: stereo 44.1 kHz, as recordings usually come.
    const std::string seconds = std::to_string(minutes * 60);
    if (!run_ok(*ffmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "sine=frequency=220:sample_rate=44100:duration=" + seconds, "-f", "lavfi", "-i",
                          "anoisesrc=color=pink:amplitude=0.2:sample_rate=44100:duration=" + seconds,
                          "-filter_complex", "[0:a][1:a]amix=inputs=2,aformat=channel_layouts=stereo", "-c:a", "aac",
                          "-b:a", "128k", (dir / "partial.m4a").string()})) {
      return 1;
    }
    fs::rename(dir / "partial.m4a", source);
  }
  const fs::path out_dir = dir / "peaks";
  const fs::path peaks_file = out_dir / quorle::projects::peaks_file_name(source.string());

  auto baseline_args = quorle::media::local_input(source.string());
  baseline_args.insert(baseline_args.end(),
                       {"-vn", "-ac", "1", "-ar", "8000", "-f", "s16le", "-acodec", "pcm_s16le", "-y", "/dev/null"});

  quorle::app::AppContext app;
  quorle::app::manage_command_state(app.state);
  std::string reply;
  auto peaks_call = [&] {
    fs::remove(peaks_file);
    std::promise<quorle::Result<std::string>> done;
    quorle::app::Invoke req{"generate_waveform_peaks_json",
                            {{"inputPath", source.string()}, {"outputDir", out_dir.string()}},
                            false,
                            "main",
                            nullptr};
    req.reply = [&](quorle::Result<std::string> r) { done.set_value(std::move(r)); };
    quorle::app::dispatch_command(app, std::move(req));
    auto r = done.get_future().get();
    reply = r ? *r : "ERR " + r.error();
  };

  // The two alternate, so a change in the machine's load falls on both.
  constexpr int kRuns = 5;
  std::vector<double> base_runs, peaks_runs;
  const double rss_before = status_mb("VmRSS:");
  reset_peak();
  for (int i = 0; i < kRuns; ++i) {
    base_runs.push_back(bench::median_seconds(1, [&] { run_ok(*ffmpeg, baseline_args); }));
    peaks_runs.push_back(bench::median_seconds(1, [&] { peaks_call(); }));
  }
  const double peak_mb = status_mb("VmHWM:");
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double base = median(base_runs), peaks = median(peaks_runs);

  std::printf("%d minutes of AAC audio; reply %s\n", minutes, reply.c_str());
  bench::report("ffmpeg decode to /dev/null (baseline)", base, base);
  bench::report("generate_waveform_peaks_json", peaks, base);
  std::printf("peak memory    %8.1f MB (%.1f MB before the peaks runs); limit 1.5x baseline: %s\n", peak_mb,
              rss_before, peaks <= 1.5 * base ? "met" : "NOT met");
  return 0;
}
