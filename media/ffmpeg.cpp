#include "media/ffmpeg.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "media/ffmpeg_locate.h"
#include "media/text_util.h"
#include "platform/log_lines.h"
#include "platform/process.h"
#include "records/utf8.h"
#include "text/text_split.h"
#include "platform/temp_files.h"

namespace quorle::media {

namespace fs = std::filesystem;

namespace {

std::string collected(const std::string& raw) {
  std::string text = utf8::lossy(raw);
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text;
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// Overlapping normalisations of one source would write one file; the second
// waits so nobody reads a file that ffmpeg is still rewriting.
std::shared_ptr<std::mutex> lock_for(const fs::path& output) {
  static std::mutex table_mu;
  static std::map<fs::path, std::shared_ptr<std::mutex>> table;
  std::lock_guard lock(table_mu);
  auto& m = table[output];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// The output path in the private temp folder, created afresh and exclusively
// (an old file of the same source is replaced).
Result<fs::path> fresh_output(const std::string& prefix, const std::string& source) {
  auto dir = platform::private_temp_dir();
  if (!dir) return fail(dir.error());
  fs::path out = *dir / (prefix + path_hash(source) + ".wav");
  if (!utf8::is_valid(out.string())) return fail("输出路径转换失败");
  std::error_code ec;
  fs::remove(out, ec);
  auto fd = platform::create_exclusive(out);
  if (!fd) return fail("创建输出文件失败: " + fd.error());
  ::close(*fd);
  return out;
}

// A collected output in one write, ending in exactly one line feed of its own.
void log_block(const std::string& label, const std::string& text) {
  std::string all = label + text;
  if (all.empty() || all.back() != '\n') all.push_back('\n');
  std::fputs(all.c_str(), stderr);
}

}  // namespace

Result<SidecarOutput> run_ffmpeg_sidecar(const std::vector<std::string>& args) {
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return fail("创建 FFmpeg sidecar 失败: " + ffmpeg.error());
  auto run = platform::run_process(*ffmpeg, args);
  if (!run) return fail("执行 FFmpeg sidecar 失败: " + run.error());
  return SidecarOutput{collected(run->out), collected(run->err), run->success()};
}

namespace {

// "H:M:S" with fractional seconds; an unreadable part counts as 0.
std::optional<double> clock_seconds(std::string_view text) {
  const auto parts = text::split_on(trim(text), ":");
  if (parts.size() != 3) return std::nullopt;
  auto num = [](std::string_view s) { return parse_float(s).value_or(0.0); };
  return num(parts[0]) * 3600 + num(parts[1]) * 60 + num(parts[2]);
}

}  // namespace

std::optional<double> parse_ffmpeg_duration(std::string_view text) {
  static constexpr std::string_view kKey = "Duration:";
  for (std::string_view line : text::text_lines(text)) {
    auto at = line.find(kKey);
    if (at == std::string_view::npos) continue;
    std::string_view field = line.substr(at + kKey.size());
    field = field.substr(0, field.find(kKey));
    if (auto seconds = clock_seconds(field.substr(0, field.find(',')))) return seconds;
  }
  return std::nullopt;
}

std::optional<double> parse_ffmpeg_audio_stream_duration(std::string_view text) {
  bool input = false, audio = false;
  for (std::string_view line : text::text_lines(text)) {
    const std::string_view bare = trim(line);
    if (bare.starts_with("Input #")) {
      if (input) break;  // only the first input is the source
      input = true;
    } else if (!input) {
      continue;
    } else if (bare.starts_with("Output #") || bare.starts_with("Stream mapping:") || !line.starts_with(" ")) {
      break;  // what follows describes the output, whose tags are copies
    } else if (bare.starts_with("Stream #")) {
      if (audio) break;  // the first sound stream named no length
      audio = bare.find(": Audio:") != std::string_view::npos;
    } else if (audio && bare.starts_with("DURATION")) {
      const auto colon = bare.find(':');
      if (colon == std::string_view::npos || trim(bare.substr(0, colon)) != "DURATION") continue;
      if (auto seconds = clock_seconds(bare.substr(colon + 1)); seconds && *seconds > 0) return seconds;
      break;
    }
  }
  return std::nullopt;
}

std::string local_file_url(std::string_view path) { return "file:" + std::string(path); }

std::vector<std::string> local_input(std::string_view path) {
  return {"-protocol_whitelist", "file", "-i", local_file_url(path)};
}

Result<double> probe_media_duration(const std::string& path) {
  if (!utf8::is_valid(path)) return fail("路径转换失败");
  auto args = local_input(path);
  args.insert(args.end(), {"-f", "null", "-"});
  auto run = run_ffmpeg_sidecar(args);
  if (!run) return fail(run.error());
  if (auto d = parse_ffmpeg_duration(run->stderr_text)) return *d;
  return fail("无法从 FFmpeg 输出中解析时长");
}

std::uint64_t siphash13(std::string_view bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= std::uint64_t(p[i + b]) << (8 * b);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (std::size_t b = 0; i + b < n; ++b) last |= std::uint64_t(p[i + b]) << (8 * b);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

namespace {

std::string hex_path_hash(std::string_view source_path, const char* format) {
  std::string bytes(source_path);
  bytes.push_back('\xff');  // the end marker a string adds to a hash stream
  char buf[17];
  std::snprintf(buf, sizeof buf, format, static_cast<unsigned long long>(siphash13(bytes)));
  return buf;
}

}  // namespace

std::string path_hash(std::string_view source_path) { return hex_path_hash(source_path, "%llx"); }

std::string path_key(std::string_view source_path) { return hex_path_hash(source_path, "%016llx"); }

std::vector<std::string> normalize_arguments(const std::string& source, const std::string& output) {
  auto args = local_input(source);
  args.insert(args.end(), {"-af", "highpass=f=200,lowpass=f=4000,dynaudnorm=f=10:g=5,pan=mono|c0=0.5*c0+0.5*c1",
                           "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", "-y", local_file_url(output)});
  return args;
}

Result<std::string> normalize_audio_for_asr(const std::string& source) {
  auto dir = platform::private_temp_dir();
  if (!dir) return fail(dir.error());
  const fs::path planned = *dir / ("quorle_normalize_sidecar_" + path_hash(source) + ".wav");
  auto guard = lock_for(planned);
  std::lock_guard lock(*guard);
  auto out = fresh_output("quorle_normalize_sidecar_", source);
  if (!out) return fail(out.error());
  platform::print_error_line("[NORMALIZE] 使用 FFmpeg sidecar");
  platform::print_error_line("[NORMALIZE] 输入: " + source);
  platform::print_error_line("[NORMALIZE] 输出: " + out->string());
  // A failed run leaves no half-written output behind.
  platform::TempFiles unfinished;
  unfinished.add(*out);
  auto run = run_ffmpeg_sidecar(normalize_arguments(source, out->string()));
  if (!run) return fail(run.error());
  if (run->success) {
    unfinished.keep();
    platform::print_error_line("[NORMALIZE] ✓ 音频标准化完成");
    return out->string();
  }
  platform::print_error_line("[NORMALIZE] FFmpeg 失败");
  log_block("stdout: ", run->stdout_text);
  log_block("stderr: ", run->stderr_text);
  return fail("FFmpeg 标准化失败: " + run->stderr_text);
}

Result<std::string> normalize_audio(const std::string& source) {
  auto dir = platform::private_temp_dir();
  if (!dir) return fail(dir.error());
  const fs::path planned = *dir / ("quorle_normalize_cli_" + path_hash(source) + ".wav");
  if (!utf8::is_valid(planned.string())) return fail("输出路径转换失败");
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return fail(ffmpeg.error());
  auto guard = lock_for(planned);
  std::lock_guard lock(*guard);
  auto out = fresh_output("quorle_normalize_cli_", source);
  if (!out) return fail(out.error());
  platform::TempFiles unfinished;
  unfinished.add(*out);
  auto run = platform::run_process(*ffmpeg, normalize_arguments(source, out->string()));
  if (!run) return fail("执行 FFmpeg 失败: " + run.error());
  if (run->success()) {
    unfinished.keep();
    platform::print_error_line("[NORMALIZE-CLI] ✓ 音频标准化完成");
    return out->string();
  }
  const std::string err = utf8::lossy(run->err);
  platform::print_error_line("[NORMALIZE-CLI] FFmpeg 失败");
  log_block("stdout: ", utf8::lossy(run->out));
  log_block("stderr: ", err);
  return fail("FFmpeg 标准化失败: " + err);
}

}  // namespace quorle::media
