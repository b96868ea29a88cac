/*
 * Runs ffmpeg as a child process and judges the results by reading its log. Arguments are built
 * around local_input, and what ffmpeg prints on standard error goes to the parsers for durations,
 * error lines and lost writes. Normalisation ties these together: it takes a lock for the source's
 * output name, recreates that file, runs ffmpeg and keeps the file only if neither the exit status
 * nor the log speaks against it. The file name comes from a hash of the source path, and the lock
 * is chosen by that name.
 */
#include "media/ffmpeg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "media/ffmpeg_locate.h"
#include "media/text_util.h"
#include "platform/log_lines.h"
#include "platform/process.h"
#include "platform/temp_files.h"
#include "records/utf8.h"
#include "text/text_split.h"

namespace quorle::media {

namespace fs = std::filesystem;

namespace {

std::string collected(const std::string& raw) {
  std::string text = utf8::lossy(raw);
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text;
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One SipHash round, changing all four state words in place. The order of the steps is part of the
// hash, so altering it changes the names built by path_hash and path_key.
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
  // Entries stay for the life of the process, so a path always gets the same mutex. table_mu
  // covers just the lookup, which lets different sources run at the same time.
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
  // An exclusive create refuses an existing name, so an old file must go first. The new descriptor
  // is closed at once and ffmpeg reopens the file by name, which is why normalize_arguments passes
  // -y.
  fs::remove(out, ec);
  auto fd = platform::create_exclusive(out);
  if (!fd) return fail("创建输出文件失败: " + fd.error());
  ::close(*fd);
  return out;
}

std::string joined(const std::vector<std::string>& lines, std::string_view between) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += between;
    out += l;
  }
  return out;
}

// Why a normalisation failed, none when it wrote its file whole. The cause
// comes first (ffmpeg's error lines and the file it wrote: a full temporary
// folder is "No space left on device" there), then all ffmpeg printed.
std::optional<std::string> normalize_refusal(bool exited_well, const std::string& log, const fs::path& out) {
  constexpr std::string_view kHead = "FFmpeg 标准化失败: ";
  struct stat st;
  const std::uint64_t written = ::stat(out.c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
  if (exited_well) {
    auto lost = ffmpeg_write_loss(log, written);
    if (!lost) return std::nullopt;
    return std::string(kHead) + *lost + "（输出文件: " + utf8::lossy(out.string()) + "）\n" + log;
  }
  const auto lines = ffmpeg_error_lines(log);
  if (lines.empty()) return std::string(kHead) + log;
  return std::string(kHead) + joined(lines, "；") + "（输出文件: " + utf8::lossy(out.string()) + "）\n" + log;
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
  // "N/A" has one part and gives none, so parse_ffmpeg_duration goes on to later lines;
  // "01:02:03.5" gives 3600 + 120 + 3.5 = 3723.5.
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
    // The field ends at a second key on the same line or at the first comma: "Duration:
    // 00:01:30.50, start: 0.0" leaves 00:01:30.50, which is 90.5 seconds.
    field = field.substr(0, field.find(kKey));
    if (auto seconds = clock_seconds(field.substr(0, field.find(',')))) return seconds;
  }
  return std::nullopt;
}

std::optional<double> parse_ffmpeg_audio_stream_duration(std::string_view text) {
  // input says that the scan is inside the first input's report, audio that its first sound stream
  // has been reached. A DURATION tag counts only while both are set, so the tag of a video stream
  // listed earlier is passed over.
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
      // Only the exact key counts; one such as DURATION-eng is skipped.
      if (colon == std::string_view::npos || trim(bare.substr(0, colon)) != "DURATION") continue;
      if (auto seconds = clock_seconds(bare.substr(colon + 1)); seconds && *seconds > 0) return seconds;
      // A zero or unreadable length ends the search, so another stream's length is never returned
      // in its place.
      break;
    }
  }
  return std::nullopt;
}

namespace {

// Whether the line ends in the system's words for `code`, as ffmpeg quotes them.
bool ends_in_system_text(std::string_view line, int code) {
  const std::string_view text = std::strerror(code);
  // The text must follow a space, so "out.wav: Permission denied" matches while the bare words do
  // not. The length test comes first because the index would wrap around on a shorter line.
  return line.size() > text.size() && line.ends_with(text) && line[line.size() - text.size() - 1] == ' ';
}

bool names_a_system_error(std::string_view line) {
  for (int code = 1; code < 134; ++code)
    if (ends_in_system_text(line, code)) return true;
  return false;
}

bool is_error_line(std::string_view line) {
  static constexpr std::array<std::string_view, 8> kMarks = {
      "Error", "error", "failed", "Invalid ", "Could not ", "Unable to ", "does not contain", "not found"};
  // The banner is ruled out first, since a mark found among its build details would otherwise make
  // it an error.
  if (line.starts_with("configuration:") || line.starts_with("built with")) return false;
  for (auto mark : kMarks)
    if (line.find(mark) != std::string_view::npos) return true;
  return names_a_system_error(line);
}

// A write of the output that ffmpeg reports failed (the trailer, a packet,
// the close), or one that ends in the words of a full or failing disk.
bool is_write_failure_line(std::string_view line) {
  static constexpr std::array<std::string_view, 5> kMarks = {"Error writing", "Error closing file",
                                                             "av_interleaved_write_frame()", "Error muxing",
                                                             "Error submitting a packet to the muxer"};
  for (auto mark : kMarks)
    if (line.find(mark) != std::string_view::npos) return true;
  // These codes mean a full disk, a spent quota, a device error and a file over the size limit;
  // they catch write failures whose wording has none of the marks.
  for (int code : {ENOSPC, EDQUOT, EIO, EFBIG})
    if (ends_in_system_text(line, code)) return true;
  return false;
}

// The bytes of the streams that ffmpeg's last statistics line counts
// ("video:12kB audio:938kB subtitle:0kB other streams:0kB …"), each
// rounded to a kB, and how many counts were read.
std::optional<std::pair<std::uint64_t, int>> counted_stream_bytes(std::string_view log) {
  // A later statistics line replaces an earlier one. Counts of 12, 938, 0 and 0 kB add up to 950 *
  // 1024 = 972800 bytes in 4 counts, and the number of counts later sets the rounding allowance.
  std::optional<std::pair<std::uint64_t, int>> found;
  for (std::string_view line : text::text_lines(log)) {
    if (line.find("muxing overhead") == std::string_view::npos) continue;
    std::uint64_t total = 0;
    int counts = 0;
    for (std::string_view key : {"video:", "audio:", "subtitle:", "other streams:"}) {
      const auto at = line.find(key);
      if (at == std::string_view::npos) continue;
      std::string_view rest = line.substr(at + key.size());
      rest = rest.substr(0, rest.find("kB"));
      auto kb = parse_float(trim(rest));
      // Written as a negated comparison so that NaN is rejected along with negative counts.
      if (!kb || !(*kb >= 0)) continue;
      total += static_cast<std::uint64_t>(*kb * 1024);
      ++counts;
    }
    if (counts > 0) found = std::pair{total, counts};
  }
  return found;
}

}  // namespace

std::vector<std::string> ffmpeg_error_lines(std::string_view log) {
  std::vector<std::string> out;
  for (std::string_view line : text::text_lines(log)) {
    // Progress blocks end their lines with a carriage return.
    const std::string_view bare =
        trim(line.substr(line.rfind('\r') == std::string_view::npos ? 0 : line.rfind('\r') + 1));
    if (bare.empty() || !is_error_line(bare)) continue;
    if (std::find(out.begin(), out.end(), bare) == out.end()) out.emplace_back(bare);
  }
  return out;
}

// Named write failures win over the size test. For the size, each count allows 512 bytes of
// rounding: 972800 bytes in 4 counts leave 2048, so a file of 970752 bytes passes and one of
// 970751 is reported. A log without readable counts gives no size verdict.
std::optional<std::string> ffmpeg_write_loss(std::string_view log, std::uint64_t written) {
  std::vector<std::string> failures;
  for (const auto& line : ffmpeg_error_lines(log))
    if (is_write_failure_line(line)) failures.push_back(line);
  if (!failures.empty()) return "FFmpeg 写入输出文件失败: " + joined(failures, "；");
  // Each count is rounded to the nearest kB.
  if (auto counted = counted_stream_bytes(log); counted && written + 512u * counted->second < counted->first)
    return "输出文件只有 " + std::to_string(written) + " 字节，少于 FFmpeg 写出的约 " +
           std::to_string(counted->first / 1024) + " kB";
  return std::nullopt;
}

std::string local_file_url(std::string_view path) { return "file:" + std::string(path); }

std::vector<std::string> local_input(std::string_view path) {
  // The whitelist is an input option, so it must stand before the -i it governs. Output options go
  // after these four arguments.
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
  // Whole blocks are assembled byte by byte with the first byte lowest, so the hash does not
  // depend on the machine's byte order.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= std::uint64_t(p[i + b]) << (8 * b);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The closing block holds the length's low byte on top and up to 7 leftover bytes below. For 10
  // bytes, the loop mixes in one block, bytes 8 and 9 fill the lowest 16 bits and 10 sits in the
  // top byte. Empty input passes through here too.
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (std::size_t b = 0; i + b < n; ++b) last |= std::uint64_t(p[i + b]) << (8 * b);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  // Flipping the low byte of v2 separates the end of the input from the three closing rounds.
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

// Without padding, a hash of 0xab gives "ab" here but "00000000000000ab" in path_key, so the two
// are not interchangeable in file names.
std::string path_hash(std::string_view source_path) { return hex_path_hash(source_path, "%llx"); }

std::string path_key(std::string_view source_path) { return hex_path_hash(source_path, "%016llx"); }

std::vector<std::string> normalize_arguments(const std::string& source, const std::string& output) {
  auto args = local_input(source);
  // The filters run left to right, and pan averages the first two channels into one: samples of
  // 0.4 and 0.2 become 0.3.
  args.insert(args.end(), {"-af", "highpass=f=200,lowpass=f=4000,dynaudnorm=f=10:g=5,pan=mono|c0=0.5*c0+0.5*c1",
                           "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", "-y", local_file_url(output)});
  return args;
}

Result<std::string> normalize_audio_for_asr(const std::string& source) {
  auto dir = platform::private_temp_dir();
  if (!dir) return fail(dir.error());
  // Must be built like the name in fresh_output, as this path chooses the lock and that one is the
  // file it protects.
  const fs::path planned = *dir / ("quorle_normalize_sidecar_" + path_hash(source) + ".wav");
  auto guard = lock_for(planned);
  // Taken before fresh_output, which deletes the old file. guard is declared first, so the mutex
  // outlives the lock; unfinished is declared later, so a failed run's file is removed while the
  // lock is still held.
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
  const auto refused = normalize_refusal(run->success, run->stderr_text, *out);
  if (!refused) {
    // From here the file is left to the caller, though a later call for the same source replaces
    // it.
    unfinished.keep();
    platform::print_error_line("[NORMALIZE] ✓ 音频标准化完成");
    return out->string();
  }
  platform::print_error_line("[NORMALIZE] FFmpeg 失败");
  log_block("stdout: ", run->stdout_text);
  log_block("stderr: ", run->stderr_text);
  return fail(*refused);
}

Result<std::string> normalize_audio(const std::string& source) {
  auto dir = platform::private_temp_dir();
  if (!dir) return fail(dir.error());
  // The different prefix gives this route its own file and lock, so it and normalize_audio_for_asr
  // can work on one source at once.
  const fs::path planned = *dir / ("quorle_normalize_cli_" + path_hash(source) + ".wav");
  if (!utf8::is_valid(planned.string())) return fail("输出路径转换失败");
  // Located before the old file is removed, so a missing ffmpeg leaves an earlier result in place.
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
  const std::string err = utf8::lossy(run->err);
  const auto refused = normalize_refusal(run->success(), err, *out);
  if (!refused) {
    unfinished.keep();
    platform::print_error_line("[NORMALIZE-CLI] ✓ 音频标准化完成");
    return out->string();
  }
  platform::print_error_line("[NORMALIZE-CLI] FFmpeg 失败");
  log_block("stdout: ", utf8::lossy(run->out));
  log_block("stderr: ", err);
  return fail(*refused);
}

}  // namespace quorle::media
