/*
 * Reads duration and format facts from audio files and reports them as a number, a WavInfo or a
 * JSON object. WAV facts come from the header through WavReader, and the three functions that open
 * a WAV share one helper to turn its sample count into seconds. Only the plain duration query
 * turns to ffprobe, also when the WAV reader fails; the other two hand that failure to the caller.
 */
#include "media/audio_info.h"

#include <cmath>
#include <cstdio>

#include "media/ffmpeg.h"
#include "media/ffmpeg_locate.h"
#include "media/mp3.h"
#include "media/text_util.h"
#include "media/wav.h"
#include "platform/process.h"
#include "records/utf8.h"

namespace quorle::media {

namespace fs = std::filesystem;

namespace {

double wav_duration(const WavReader& r) {
  // The length counts samples over all channels, so dividing by the channels gives frames: 88200
  // stereo samples are 44100 frames, which at 44100 Hz last 1.0 second.
  const std::uint32_t frames = r.len() / r.spec().channels;
  return static_cast<double>(frames) / static_cast<double>(r.spec().sample_rate);
}

}  // namespace

Result<double> parse_ffprobe_duration(const std::string& stdout_text) {
  auto v = parse_float(trim(utf8::lossy(stdout_text)));
  if (!v) return fail("解析音频时长失败：" + v.error());
  return *v;
}

Result<double> get_audio_duration(const fs::path& path) {
  if (lower_extension(path) == "wav") {
    if (auto r = WavReader::open(path)) return wav_duration(*r);
  }
  auto ffprobe = find_ffprobe();
  if (!ffprobe) return fail(ffprobe.error());
  if (!utf8::is_valid(path.string())) return fail("路径转换失败");
  // With wrappers and keys off, ffprobe prints the bare number, such as 12.5, which is the form
  // parse_ffprobe_duration needs.
  std::vector<std::string> args = {"-v", "error", "-show_entries", "format=duration", "-of",
                                   "default=noprint_wrappers=1:nokey=1"};
  for (auto& a : local_input(path.string())) args.push_back(std::move(a));
  auto run = platform::run_process(*ffprobe, args);
  if (!run) return fail("执行 ffprobe 失败：" + run.error());
  return parse_ffprobe_duration(run->out);
}

Result<WavInfo> read_wav_info(const std::string& path) {
  if (lower_extension(path) != "wav") return fail("不支持的音频格式，仅支持 WAV 文件。文件: " + path);
  auto r = WavReader::open(path);
  if (!r) return fail("WAV 读取失败: " + r.error());
  WavInfo info;
  info.duration = wav_duration(*r);
  info.file_size = file_size_or_zero(path);
  info.sample_rate = r->spec().sample_rate;
  info.channels = r->spec().channels;
  // Widened before multiplying so that the product is computed in 64 bits; 16000 Hz, 16 bits and 1
  // channel give 256000.
  info.bitrate = std::uint64_t(info.sample_rate) * r->spec().bits_per_sample * info.channels;
  std::fprintf(stderr, "  ✓ 使用 %s 读取 WAV 信息: 时长 %ss, 采样率 %uHz, 声道 %u\n", kWavReaderName,
               fixed2(info.duration).c_str(), info.sample_rate, info.channels);
  return info;
}

Result<json::Json> read_audio_metadata(const std::string& path, const std::string& /*project_name*/) {
  const std::string ext = lower_extension(path);
  const std::uint64_t size = file_size_or_zero(path);
  double duration = 0;
  std::uint32_t rate = 0, channels = 0;
  if (ext == "wav") {
    auto r = WavReader::open(path);
    if (!r) return fail("Failed to open WAV file: " + r.error());
    duration = wav_duration(*r);
    rate = r->spec().sample_rate;
    channels = r->spec().channels;
  } else if (ext == "mp3") {
    // An MP3 whose header gives no duration is still described, with 0 seconds, whereas an
    // unreadable WAV fails the call. Rate and channels are fixed values here, not read from the
    // file.
    duration = read_mp3_header_info(path).value_or(0.0);
    rate = 44100;
    channels = 2;
  } else {
    return fail("Unsupported audio format: " + ext);
  }
  json::Json o = json::Json::object();
  o["file_path"] = utf8::lossy(path);
  // JSON has no infinity or NaN, so such a duration becomes null.
  o["duration"] = std::isfinite(duration) ? json::Json(duration) : json::Json(nullptr);
  o["file_size"] = size;
  o["bitrate"] = 0;
  o["sample_rate"] = rate;
  o["channels"] = channels;
  o["codec"] = ext;
  o["created_time"] = "";
  o["audio_name"] = utf8::lossy(fs::path(path).stem().string());
  return o;
}

}  // namespace quorle::media
