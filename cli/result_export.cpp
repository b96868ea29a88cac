/*
 * Turns timed segments into SRT text and a JSON document and puts the two on disk as a pair. One
 * function builds the JSON form of a segment for both the exported document and the project
 * entries of the manuscript run, so the two agree; the document only adds ids. Texts are written
 * as they come, so whitespace has to be collapsed before the export and not during it. Nothing is
 * kept between calls.
 */
#include "cli/result_export.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "platform/file_io.h"
#include "projects/project_file.h"
#include "records/utf8.h"
#include "text/utf8.h"

namespace quorle::cli {

namespace fs = std::filesystem;
using json::Json;

std::string srt_time(double seconds) {
  const double product = seconds * 1000.0;
  std::int64_t ms = 0;
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so these cases are
  // settled before the cast. The upper literal rounds to 2^63 as a double, the first value that
  // does not fit, hence >= and not >.
  if (std::isnan(product)) {
    ms = 0;
  } else if (product >= 9223372036854775807.0) {
    ms = std::numeric_limits<std::int64_t>::max();
  } else if (product <= -9223372036854775808.0) {
    ms = std::numeric_limits<std::int64_t>::min();
  } else {
    // Drops the fraction and does not round: 1.9996 seconds are 1999 ms, shown as 00:00:01,999.
    ms = static_cast<std::int64_t>(product);
  }
  // For 3661.5 seconds, ms is 3661500: 1 hour, 61 % 60 = 1 minute, 3661 - 61 * 60 = 1 second and
  // 500 ms, so "01:01:01,500".
  const long long hours = ms / 3'600'000;
  const long long minutes = (ms / 60'000) % 60;
  const long long secs = ms / 1000 - (ms / 60'000) * 60;
  const long long millis = ms % 1000;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", hours, minutes, secs, millis);
  return buf;
}

std::string srt_text(const std::vector<ResultSegment>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const ResultSegment& s = segments[i];
    // A blank line ends a block in SRT, so a text must not contain one; collapsing whitespace
    // beforehand turns line breaks into blanks.
    out += std::to_string(i + 1) + "\n" + srt_time(s.start) + " --> " + srt_time(s.end) + "\n" + s.text + "\n\n";
  }
  return out;
}

namespace {

// JSON has no form for NaN or infinity.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json word_value(const WordTimestamp& w) {
  Json confidence = nullptr;
  if (w.confidence && std::isfinite(*w.confidence)) confidence = static_cast<double>(*w.confidence);
  return Json{{"confidence", confidence}, {"end", finite_or_null(w.end)}, {"start", finite_or_null(w.start)},
              {"word", w.word}};
}

Json words_value(const std::vector<WordTimestamp>& words) {
  Json out = Json::array();
  for (const auto& w : words) out.push_back(word_value(w));
  return out;
}

}  // namespace

Json result_segment_value(const ResultSegment& s) {
  Json out{{"end", finite_or_null(s.end)}, {"start", finite_or_null(s.start)}, {"text", s.text}};
  // The key is left out when the segment has no word list; a list that is there but empty is
  // written as [].
  if (s.words) out["words"] = words_value(*s.words);
  return out;
}

Json result_document(const std::vector<ResultSegment>& segments, const std::string& language) {
  Json list = Json::array();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    Json v = result_segment_value(segments[i]);
    // One less than the number of the same segment in the SRT file, which counts from 1.
    v["id"] = static_cast<std::uint64_t>(i);
    list.push_back(std::move(v));
  }
  return Json{{"generated_at", projects::rfc3339_utc_now()},
              {"lang", language},
              {"language", language},
              {"segments", std::move(list)}};
}

Result<std::pair<std::string, std::string>> export_srt_and_json(const std::vector<ResultSegment>& segments,
                                                                const std::string& folder, const std::string& base,
                                                                const std::string& language,
                                                                const std::optional<std::string>& json_base) {
  // Both files are written whole beside their targets before either is renamed
  // into place: a full disk or a read-only folder leaves the earlier pair as it
  // was (a user's own SRT among them), never a cut-off file.
  using platform::FileMode;
  using platform::StagedFile;
  // The ending is appended to the name, so a base with a dot keeps all of it: "a.b" becomes
  // "a.b.srt", where replacing an extension would lose the ".b".
  const fs::path srt_path = fs::path(folder) / (base + ".srt");
  auto srt = StagedFile::stage(srt_path, srt_text(segments), FileMode::Keep);
  if (!srt) return fail("写入 SRT 文件失败: " + srt.error());
  const fs::path json_path = fs::path(folder) / (json_base.value_or(base) + ".json");
  auto json_file =
      StagedFile::stage(json_path, projects::format_project_json(result_document(segments, language)), FileMode::Keep);
  if (!json_file) return fail("写入 JSON 文件失败: " + json_file.error());

  if (auto r = srt->commit(); !r) return fail("写入 SRT 文件失败: " + r.error());
  // Invalid bytes are replaced for showing and for the returned pair only; the file itself is
  // written under the real path.
  const std::string srt_shown = utf8::lossy(srt_path.string());
  std::printf("[EXPORT] SRT file created: %s\n", srt_shown.c_str());
  if (auto r = json_file->commit(); !r) return fail("写入 JSON 文件失败: " + r.error());
  const std::string json_shown = utf8::lossy(json_path.string());
  std::printf("[EXPORT] JSON file created: %s\n", json_shown.c_str());
  std::fflush(stdout);
  return std::pair{srt_shown, json_shown};
}

void collapse_segment_whitespace(std::vector<ResultSegment>& segments) {
  for (ResultSegment& s : segments) {
    s.text = text::single_spaced(s.text);
    if (!s.words) continue;
    // Words are not trimmed like the text: " hello" keeps its leading blank, and only words made
    // up wholly of whitespace change.
    for (WordTimestamp& w : *s.words)
      if (!w.word.empty() && utf8::trim(w.word).empty()) w.word.assign(1, ' ');
  }
}

}  // namespace quorle::cli
