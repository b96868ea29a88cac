/*
 * Finds speech spans that no segment with text covers, recognises their audio again and adds what
 * comes back to the caller's segment list. collect_missed_spans picks the spans, and
 * recover_missed_sentences cuts each one out of the 16 kHz samples and tries the models in order
 * until one yields text. The list is changed in place and sorted by start time again if anything
 * was added. The sessions used on the way are released before returning.
 */
#include "transcription/missed_sentences.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "text/chinese_cleanup.h"
#include "text/recogniser_cleanup.h"
#include "text/utf8.h"
#include "transcription/audio_load.h"
#include "transcription/chunk_recognition.h"
#include "transcription/model_rules.h"
#include "transcription/session_cache.h"

namespace quorle::transcription {
namespace fs = std::filesystem;
namespace {

// Any real overlap counts. Failing that, a midpoint within 0.15 s of the other range is enough,
// which catches very short segments beside a span: for span 10.0-11.0 a segment at 9.9-9.9 does
// not overlap, but its midpoint 9.9 lies above 9.85.
bool covers(const Segment& seg, const Span& span) {
  auto [s, e] = span;
  if (std::min(e, seg.end) > std::max(s, seg.start)) return true;
  double mid = (seg.start + seg.end) * 0.5;
  if (s - 0.15 <= mid && mid <= e + 0.15) return true;
  double smid = (s + e) * 0.5;
  return seg.start - 0.15 <= smid && smid <= seg.end + 0.15;
}

// Works on code points because marks such as "。" take several bytes in UTF-8. "はい。！" becomes "はい",
// and text made only of marks becomes empty, which the caller treats as no result.
std::string strip_trailing_marks(std::string t) {
  static const std::u32string kMarks = U"\t\n\r !,.:;?！，：；？、。";
  std::u32string u = text::decode(t);
  while (!u.empty() && kMarks.find(u.back()) != std::u32string::npos) u.pop_back();
  return std::string(text::trim(text::encode(u)));
}

// Converts seconds to an index at 16000 samples a second, so 1.5 gives 24000, capped at n.
std::size_t sample_at(double seconds, std::size_t n) {
  double v = std::round(16000.0 * seconds);
  // Written as a negation so that NaN also gives 0; casting NaN or a negative value to an unsigned
  // type would be undefined.
  if (!(v > 0)) return 0;
  return std::min(n, static_cast<std::size_t>(v));
}

}  // namespace

std::vector<Span> collect_missed_spans(const std::vector<Span>& spans, const std::vector<Segment>& segments) {
  std::vector<Span> out;
  for (const auto& sp : spans) {
    // Spans under 0.75 s are left out, whether or not they have text.
    if (sp.second - sp.first < 0.75) continue;
    bool covered = std::any_of(segments.begin(), segments.end(), [&](const Segment& seg) {
      // A segment with blank text covers nothing, so its span still counts as missed.
      return !text::trim(seg.text).empty() && covers(seg, sp);
    });
    if (!covered) out.push_back(sp);
  }
  return out;
}

std::size_t recover_missed_sentences(const EventSink* app, const std::vector<float>& samples,
                                     std::vector<Segment>& segments, const std::vector<Span>& spans,
                                     const std::string& language, const std::atomic<bool>& cancel) {
  if (samples.empty() || spans.empty()) return 0;
  auto missed = collect_missed_spans(spans, segments);
  if (missed.empty()) {
    emit_transcription_log(app, "info", "parakeet VAD 漏句检查完成，未发现漏句");
    return 0;
  }
  emit_transcription_log(
      app, "info", fmt::format("parakeet VAD 漏句检查发现 {} 个疑似漏句片段，尝试使用 qwen3-asr 补录", missed.size()));
  // The order is the preference: the 1.7b model is tried first on each span. One missing file is
  // only logged, and the other model is used alone.
  std::vector<std::pair<std::string, fs::path>> models;
  for (const char* name : {"qwen3-asr-1.7b-q8_0", "qwen3-asr-0.6b-q8_0"}) {
    auto p = find_sonus_model_file(name);
    if (p)
      models.emplace_back(name, *p);
    else
      err_line(fmt::format("[parakeet补录] 未找到补录模型 {}: {}", name, p.error()));
  }
  if (models.empty()) {
    emit_transcription_log(app, "warn", "未找到 qwen3-asr-1.7B 或 0.6B 模型，跳过 parakeet 漏句补录");
    return 0;
  }
  std::size_t added = 0;
  for (const auto& sp : missed) {
    // Checked between spans. What was recovered so far is kept, and leaving by break still reaches
    // the release and the sort below.
    if (cancel.load()) break;
    std::size_t first = sample_at(sp.first, samples.size()), last = sample_at(sp.second, samples.size());
    // A span beyond the audio clamps to nothing: with 64000 samples, 5.0-6.0 s gives 64000 for
    // both ends and is skipped.
    if (first >= last) continue;
    std::vector<float> slice(samples.begin() + static_cast<std::ptrdiff_t>(first),
                             samples.begin() + static_cast<std::ptrdiff_t>(last));
    for (const auto& [name, path] : models) {
      auto session = get_or_open_session(path, "qwen3");
      if (!session) {
        emit_transcription_log(app, "warn", fmt::format("parakeet 漏句补录模型加载失败 {}: {}", name, session.error()));
        continue;
      }
      auto t = session_transcribe_text(**session, slice, "ja");
      if (!t) {
        emit_transcription_log(app, "warn", fmt::format("parakeet 漏句补录转录失败 {}: {}", name, t.error()));
        continue;
      }
      std::string cleaned =
          strip_trailing_marks(text::remove_spaces_between_cjk(text::clean_chinese_transcript_text(*t, language)));
      // Nothing left after cleaning counts as a miss for this model, so the next one gets the same
      // slice.
      if (cleaned.empty()) continue;
      emit_transcription_log(app, "info",
                             fmt::format("parakeet 漏句补录成功 [{:.3f}-{:.3f}] using {}: {}", sp.first, sp.second,
                                         name, cleaned));
      Segment seg;
      seg.text = std::move(cleaned);
      // The times are those of the speech span, not of the recognised words.
      seg.start = sp.first;
      seg.end = sp.second;
      segments.push_back(std::move(seg));
      ++added;
      // The first model with usable text ends the search, so a span gains at most one segment.
      break;
    }
  }
  // Uses the same path and backend name as the opening call, and covers the models that were
  // found, whether or not a span needed them.
  for (const auto& m : models) release_cached_session(m.second, "qwen3");
  // New segments were appended at the end. The stable sort moves them into place and keeps an
  // existing segment ahead of a new one with an equal start.
  if (added > 0 && segments.size() >= 2)
    std::stable_sort(segments.begin(), segments.end(),
                     [](const Segment& a, const Segment& b) { return a.start < b.start; });
  return added;
}

// A count of 0 is a success: nothing was missed, no model was found, the run was cancelled or no
// model gave text.
Result<std::size_t> recover_missed_sentences_for_run(const EventSink* app, const std::string& audio_path,
                                                     std::vector<Segment>& segments, const std::vector<Span>& spans,
                                                     const std::string& language, const std::atomic<bool>& cancel) {
  auto samples = load_audio_16k(audio_path);
  if (!samples) return fail("读取原始音频样本失败，无法执行 parakeet 漏句补录：" + samples.error());
  return recover_missed_sentences(app, *samples, segments, spans, language, cancel);
}

}  // namespace quorle::transcription
