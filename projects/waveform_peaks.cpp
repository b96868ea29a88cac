/*
 * Reduces the sound of a media file to a list of peak values and stores it as JSON for drawing a
 * waveform. ffmpeg decodes to 16-bit mono on a pipe, SampleStore collects the pieces as they
 * arrive, compute_peaks takes the loudest magnitude of each block, and the text is written under a
 * name derived from the input path. A file already under that name is answered as it is, before
 * ffmpeg is even looked for.
 */
#include "projects/waveform_peaks.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "media/ffmpeg.h"
#include "media/ffmpeg_locate.h"
#include "platform/file_io.h"
#include "platform/os_error.h"
#include "platform/path_helpers.h"
#include "platform/process.h"
#include "projects/media_import.h"
#include "projects/project_root.h"
#include "records/utf8.h"

namespace quorle::projects {

namespace fs = std::filesystem;

namespace {

// At 20 peaks a second the lower bound holds up to 100 s and the upper one from 10,000 s. They
// bound the target, not the result: 800 samples still give 800 peaks.
constexpr std::uint64_t kMinPeaks = 2000;
constexpr std::uint64_t kMaxPeaks = 200000;

// ceil(v) as an unsigned count, saturating at both ends.
std::uint64_t ceil_count(double v) {
  const double c = std::ceil(v);
  // Written as a negation so that NaN ends here as well; `c <= 0` would let it through to the
  // cast.
  if (!(c > 0)) return 0;
  // The constant is 2^64, one more than the type can hold; converting a double that large is
  // undefined behaviour.
  if (c >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(c);
}

}  // namespace

// The stem is there for people to read; the key comes from the whole path as spelled, so
// "/m/talk.mp4" and "/m/../m/talk.mp4" get two names.
std::string peaks_file_name(const std::string& input_path) {
  const auto name = last_file_name(input_path);
  const std::string stem = name ? std::string(file_stem(*name)) : "audio";
  return platform::sanitize_file_name(stem) + "_waveform_" + media::path_key(input_path) + ".peaks.json";
}

// Returns a block with room for at least one sample. Every block but the last is full, and the
// reserve up front means that filling one does not move its samples.
std::vector<std::int16_t>& SampleStore::open_block() {
  if (blocks_.empty() || blocks_.back().size() == kBlockSamples) blocks_.emplace_back().reserve(kBlockSamples);
  return blocks_.back();
}

// Takes pieces of whatever length and joins a sample split between two calls. Two pieces of 3
// bytes: the first gives one sample and keeps its third byte in `odd_`; the second pairs that with
// its first byte, then makes a third sample from the other two.
void SampleStore::append(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // An empty piece has to leave here: with a byte pending, the next lines would read p[0].
  if (n == 0) return;
  std::size_t at = 0;
  // The parity of `bytes_` says whether `odd_` is pending, so it must be tested before the new
  // length is added.
  if (bytes_ % 2 == 1) open_block().push_back(static_cast<std::int16_t>(odd_ | (p[at++] << 8)));
  bytes_ += n;
  while (at + 1 < n) {
    auto& b = open_block();
    // The smaller of the pairs left and the room in the block. Both are at least 1, so the loop
    // advances each time.
    const std::size_t k = std::min((n - at) / 2, kBlockSamples - b.size());
    const std::size_t first = b.size();
    b.resize(first + k);
    for (std::size_t i = 0; i < k; ++i, at += 2) b[first + i] = static_cast<std::int16_t>(p[at] | (p[at + 1] << 8));
  }
  if (at < n) odd_ = p[at];
}

Peaks compute_peaks(const SampleStore& store, std::optional<double> duration) {
  const std::uint64_t samples = store.samples();
  Peaks out;
  // Two bytes make a sample, hence the 0.5; a lone last byte adds half a sample's time.
  out.duration = duration.value_or(static_cast<double>(store.bytes()) * 0.5 / kPeaksSampleRate);
  const std::uint64_t target =
      std::min(std::max(ceil_count(std::max(out.duration, 1.0) * 20), kMinPeaks), kMaxPeaks);
  // At least 1, also for an empty store: with 0 the loop below would push peaks without moving on.
  // Rounding up keeps the count within the target: 300000 samples over 200000 give blocks of 2.
  const std::uint64_t block =
      ceil_count(std::max(std::ceil(static_cast<double>(samples) / static_cast<double>(target)), 1.0));
  out.data.reserve(std::min(samples, target));
  // The loudest magnitude of each block, then one division: the same float as
  // dividing each sample and keeping the largest quotient.
  int loudest = 0;
  // `filled` and `loudest` live outside the loop because a peak block may begin in one storage
  // block and end in the next.
  std::uint64_t filled = 0;
  for (const auto& b : store.blocks()) {
    for (std::size_t at = 0; at < b.size();) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block - filled, b.size() - at));
      // Widened to int, since the magnitude of -32768 does not fit 16 bits. That sample gives
      // 32768 / 32767, a peak slightly above 1.
      for (std::size_t k = 0; k < n; ++k) loudest = std::max(loudest, std::abs(static_cast<int>(b[at + k])));
      at += n;
      filled += n;
      if (filled == block) {
        out.data.push_back(static_cast<float>(loudest) / 32767.0f);
        loudest = 0;
        filled = 0;
      }
    }
  }
  // The last block may be short: 30001 samples in blocks of 16 leave one over.
  if (filled > 0) out.data.push_back(static_cast<float>(loudest) / 32767.0f);
  return out;
}

Peaks compute_peaks(std::string_view s16le, std::optional<double> duration) {
  SampleStore store;
  store.append(s16le);
  return compute_peaks(store, duration);
}

std::string peaks_file_text(const Peaks& peaks) {
  json::Writer w;
  // An estimate of the size, there to save regrowth while writing; some values are longer than 22
  // characters.
  w.reserve(32 + peaks.data.size() * 22);
  w.begin_object();
  w.key("channels");
  w.integer(1);
  w.key("data");
  w.begin_array();
  for (float p : peaks.data) w.f64(static_cast<double>(p));
  w.end_array();
  w.key("duration");
  w.f64(peaks.duration);
  w.key("sample_rate");
  w.integer(kPeaksSampleRate);
  w.key("version");
  w.integer(1);
  w.end_object();
  return w.take();
}

// The order of steps counts: the input is checked before the folder is made, and reuse is decided
// before ffmpeg is sought, so a repeated request works without it.
Result<json::Json> generate_waveform_peaks(const PeaksRequest& request, const StageProgress& progress) {
  std::error_code ec;
  if (!fs::exists(request.input_path, ec)) return fail("音频文件不存在: " + request.input_path);
  progress("生成波形数据", 55);
  if (auto made = make_output_folder(request.output_dir); !made) return fail("创建 peaks 输出目录失败: " + made.error());
  const fs::path path = fs::path(request.output_dir) / peaks_file_name(request.input_path);
  auto reply = [&](double duration, std::size_t count) {
    json::Json r = json::Json::object();
    r["duration"] = duration;
    r["json_path"] = utf8::lossy(path.string());
    r["peak_count"] = count;
    return r;
  };
  // The name alone decides and the file is not opened, which is why the count is 0 and the
  // duration is the requested one, or 0.0 without one.
  if (fs::exists(path, ec)) {
    progress("波形数据已复用", 100);
    return reply(request.duration.value_or(0.0), 0);
  }

  auto ffmpeg = media::find_ffmpeg();
  if (!ffmpeg) return fail("找不到 ffmpeg，无法生成波形 peaks: " + ffmpeg.error());
  auto args = media::local_input(request.input_path);
  // Without -flush_packets 0 ffmpeg writes every few hundred samples to the
  // pipe on their own, which doubles the run's time.
  args.insert(args.end(), {"-vn", "-ac", "1", "-ar", std::to_string(kPeaksSampleRate), "-f", "s16le", "-acodec",
                           "pcm_s16le", "-flush_packets", "0", "-"});
  SampleStore samples;
  platform::ProcessOptions options;
  // Pieces come as the pipe delivers them and may end in the middle of a sample, which append
  // allows for.
  options.on_stdout = [&samples](std::string_view bytes) { samples.append(bytes); };
  auto run = platform::run_process(*ffmpeg, args, options);
  if (!run) return fail("执行 ffmpeg 生成 peaks 失败: " + run.error());
  // Reached when ffmpeg did run but reported failure, for instance on a video without sound; its
  // error output becomes part of the message.
  if (!run->success()) return fail("ffmpeg 生成 peaks 失败: " + utf8::lossy(run->err));
  if (samples.bytes() < 2) return fail("生成 peaks 失败：未获取到音频采样数据");

  const Peaks peaks = compute_peaks(samples, request.duration);
  // Gives the sample memory back before the text is built; ten minutes of sound take 9.6 MB.
  samples = SampleStore();
  // Written beside the target and renamed into place: a failed write never
  // leaves a partial file that a later request would take as finished.
  if (auto w = platform::replace_file(path, peaks_file_text(peaks), platform::FileMode::Document); !w) {
    return fail("写入 peaks JSON 失败: " + w.error());
  }
  progress("波形数据完成", 100);
  return reply(peaks.duration, peaks.data.size());
}

}  // namespace quorle::projects
