/*
 * Reads ffmpeg progress text as numbers, rewrites paths for filter graphs and for comparison, and
 * refuses an output that would overwrite its input. The functions keep no state, and the guard
 * builds on the others here: it compares normalized texts first, then asks the file system. The
 * text comparison needs no disk access, so it also works for files that do not exist yet.
 */
#include "media/ffmpeg_filters.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include "media/text_util.h"
#include "records/utf8.h"
#include "text/utf8.h"

namespace quorle::media {

namespace {

std::string escape_chars(std::string_view s, std::string_view special) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::pair<double, double>> parse_ffmpeg_progress_line(std::string_view line, double total) {
  // Written as a negation so that a NaN total is refused along with zero and negative ones.
  if (!(total > 0)) return std::nullopt;
  double seconds = 0;
  if (line.size() > 11 && (line.starts_with("out_time_ms=") || line.starts_with("out_time_us="))) {
    auto v = parse_float(text::trim(line.substr(12)));
    if (!v) return std::nullopt;
    seconds = *v / 1'000'000;
  } else if (line.size() >= 9 && line.starts_with("out_time=")) {
    std::string_view rest = text::trim(line.substr(9));
    std::string_view parts[3];
    int count = 0;
    for (std::size_t start = 0;;) {
      auto colon = rest.find(':', start);
      // Parts past the third are counted but not stored, so "1:2:3:4" fails the count check
      // without writing past the array.
      if (count < 3) parts[count] = rest.substr(start, colon == std::string_view::npos ? colon : colon - start);
      ++count;
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (count != 3) return std::nullopt;
    auto num = [](std::string_view s) { return parse_float(s).value_or(0.0); };
    // "00:01:30.5" gives 0 * 3600 + 1 * 60 + 30.5 = 90.5 seconds; with a total of 200 that is
    // 45.25 percent.
    seconds = num(parts[0]) * 3600 + num(parts[1]) * 60 + num(parts[2]);
  } else {
    return std::nullopt;
  }
  // std::clamp passes NaN through, so it has to be dropped before the range is applied.
  if (std::isnan(seconds)) return std::nullopt;
  seconds = std::clamp(seconds, 0.0, total);
  const double percent = std::clamp(seconds / total * 100, 0.0, 100.0);
  return std::pair{percent, seconds};
}

std::string escape_ffmpeg_filter_path(std::string_view path) {
  const std::string text = utf8::lossy(path);
  // The order matters: the second pass also escapes the backslashes the first one added. `it's`
  // becomes `it\'s` and then `it\\\'s`; a comma gets its single backslash from the second pass
  // alone.
  return escape_chars(escape_chars(text, "\\':"), "\\'[],;");
}

std::string to_windows_separators(std::string_view path) {
  std::string out = utf8::lossy(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string normalize_path_separators(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return text::to_lower(out);
}

namespace {

// The absolute path with links, "." and ".." resolved; folders that do not
// exist yet are allowed.
std::optional<std::filesystem::path> resolved(std::string_view path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(std::filesystem::path(path), ec), ec);
  if (ec) return std::nullopt;
  return p;
}

// Two texts that name one file: the same resolved path, or the same device
// and inode (hard links, bind mounts).
bool same_file(std::string_view a, std::string_view b) {
  const auto ra = resolved(a), rb = resolved(b);
  if (ra && rb && *ra == *rb) return true;
  // stat follows symbolic links and fails for an output not yet created, which then counts as a
  // different file.
  struct stat sa, sb;
  return ::stat(std::string(a).c_str(), &sa) == 0 && ::stat(std::string(b).c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

Result<void> check_output_differs_from_input(std::string_view output, std::string_view input) {
  // Two empty texts are refused here as equal; one empty text passes without touching the disk.
  // Names that differ only in letter case are refused too, even where the file system keeps them
  // apart.
  if (normalize_path_separators(output) == normalize_path_separators(input) ||
      (!output.empty() && !input.empty() && same_file(output, input)))
    return fail("输出文件不能与输入视频相同，请修改输出目录或文件名");
  return {};
}

}  // namespace quorle::media
