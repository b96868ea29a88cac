/*
 * Turns a list of segments into SRT text and a JSON document, and derives file names and time
 * stamps for them. Both outputs are built in memory, staged next to their targets and only then
 * committed. segment_result_json is the shared shape of one segment: the result file and the
 * project sync both call it and differ only in the id they pass.
 */
#include "batch/result_files.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "platform/path_helpers.h"
#include "records/utf8.h"
#include "projects/project_file.h"
#include "records/json.h"

namespace quorle::batch {

namespace {

using json::Json;

// Lower case and without the dot, because without_media_extension lowers and trims the extension
// before it compares.
constexpr const char* kMediaExtensions[] = {"mp4", "mov", "avi", "mkv", "flv",  "wmv", "m4v",
                                            "mp3", "wav", "aac", "ogg", "m4a", "webm", "flac"};

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

std::string without_media_extension(const std::string& name) {
  // Only the part after the last dot is tested: "talk.v2.MP4" gives "talk.v2", while "talk.v2"
  // stays whole because "v2" is not in the list.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  std::string ext = trimmed(std::string_view(name).substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* media : kMediaExtensions) {
    if (ext == media) {
      // Dots and spaces left at the end go too, so "clip. .mp4" becomes "clip".
      std::string stem = name.substr(0, dot);
      while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.pop_back();
      return trimmed(stem);
    }
  }
  return name;
}

std::string srt_text(const std::vector<Segment>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    // SRT counts its blocks from 1, and the empty line after the text ends each block.
    out += fmt::format("{}\n{} --> {}\n{}\n\n", i + 1, batch_srt_time(s.start), batch_srt_time(s.end), s.text);
  }
  return out;
}

Json result_json(const std::vector<Segment>& segments, const std::string& language, const std::string& generated_at) {
  Json list = Json::array();
  // The ids are the numbers 0, 1, ... here, one less than the block numbers in the SRT file.
  for (std::size_t i = 0; i < segments.size(); ++i) list.push_back(segment_result_json(segments[i], i));
  return Json{{"generated_at", generated_at}, {"lang", language}, {"language", language}, {"segments", std::move(list)}};
}

}  // namespace

Json segment_result_json(const Segment& s, Json id) {
  Json words = Json::array();
  // A segment without word times still gets a "words" key, holding an empty array.
  if (s.words) {
    for (const auto& w : *s.words) words.push_back(Json{{"end", w.end}, {"start", w.start}, {"word", w.word}});
  }
  return Json{{"end", s.end}, {"id", std::move(id)}, {"start", s.start}, {"text", s.text}, {"words", std::move(words)}};
}

std::string batch_file_basename(const std::string& name) {
  std::string flat = name;
  // Done before the trim, so a tab or line break at either end becomes "_" and is kept instead of
  // being trimmed away.
  for (char& c : flat) {
    if (c == '\t' || c == '\n' || c == '\r') c = '_';
  }
  std::string base = without_media_extension(trimmed(utf8::lossy(flat)));
  // The name comes from the page: it must not leave the transcriptions folder.
  base = platform::sanitize_file_name(base);
  // Tested last because the earlier steps can use up the whole name: ".mp4" has an empty stem once
  // its extension is gone.
  if (base.empty() || base == "." || base == "..") return "output";
  return base;
}

std::string batch_srt_time(double seconds) {
  // Whole milliseconds first, so 59.9996 carries into the next second; hours
  // stop at the largest 32-bit count.
  constexpr double kLongest = 4294967295.0 * 3600.0;
  // The finite and positive tests guard llround, whose result is unspecified for values it cannot
  // represent; the cap keeps the product within 64 bits. For example 3661.5 gives 3661500 ms,
  // which splits into 1 hour, 61 % 60 = 1 minute, 3661 % 60 = 1 second and 500 ms: "01:01:01,500".
  // Hours above 99 simply take more digits.
  const std::uint64_t ms = std::isfinite(seconds) && seconds > 0
                               ? static_cast<std::uint64_t>(std::llround(std::min(seconds, kLongest) * 1000.0))
                               : 0;
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

Result<void> write_batch_transcription_outputs(const std::vector<Segment>& segments, const std::string& srt_path,
                                               const std::string& json_path, const std::string& language,
                                               const std::string& generated_at) {
  using platform::FileMode;
  using platform::StagedFile;
  auto srt = StagedFile::stage(srt_path, srt_text(segments), FileMode::Document);
  if (!srt) return fail("写入 SRT 文件失败: " + srt.error());
  auto json_file = StagedFile::stage(
      json_path, projects::format_project_json(result_json(segments, language, generated_at)), FileMode::Document);
  if (!json_file) return fail("写入 JSON 文件失败: " + json_file.error());
  if (auto r = srt->commit(); !r) return fail("写入 SRT 文件失败: " + r.error());
  if (auto r = json_file->commit(); !r) return fail("写入 JSON 文件失败: " + r.error());
  return {};
}

}  // namespace quorle::batch
