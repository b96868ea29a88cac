/*
 * Runs a whole transcription: resolves the model, cuts the audio into speech chunks, recognises
 * them in parallel batches, then times, corrects and cleans the segments. RunValues carries the
 * state from step to step; transcribe_by_sonus fills in the request, transcribe_with_engine adds
 * the chunks and transcripts, and finish_run builds the result from them. Timing comes from the
 * recogniser's own words for native models and from the aligner for the others, with the
 * recogniser's times as the fallback. Failures travel back as values, while cancellation yields an
 * ordinary, possibly empty, result.
 */
#include "transcription/engine_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <system_error>
#include <vector>

#include "media/audio_info.h"
#include "platform/path_helpers.h"
#include "platform/temp_files.h"
#include "text/chinese_cleanup.h"
#include "text/recogniser_cleanup.h"
#include "text/utf8.h"
#include "transcription/aligner.h"
#include "transcription/chunk_recognition.h"
#include "transcription/missed_sentences.h"
#include "transcription/model_rules.h"
#include "transcription/session_cache.h"
#include "transcription/timestamp_correction.h"
#include "transcription/vad_chunking.h"

namespace quorle::transcription {
namespace fs = std::filesystem;
namespace {

struct RunValues {
  const EventSink* app;
  std::string audio_path;
  std::string language;
  std::string backend;
  bool native = false;
  // Set before recognition when native is false and left unset otherwise; finish_run dereferences
  // it on the non-native path alone.
  std::optional<AlignModelKind> align_kind;
  double duration = 0;
  std::vector<media::ChunkFile> chunks;
  std::vector<Span> spans;
  std::vector<ChunkTranscript> transcripts;
  // Borrowed from the caller, like app, so both must stay valid until the run returns.
  const std::atomic<bool>* cancel;
  Clock::time_point start;
  // Chunk files are opened again after recognition, for alignment and for their durations, so this
  // must live as long as the run.
  platform::TempFiles chunk_files;  // every chunk but the input file itself
};

void log(const EventSink* app, const std::string& message) { emit_transcription_log(app, "info", message); }

std::vector<VadSpan> vad_spans(const std::vector<Span>& spans) {
  std::vector<VadSpan> out;
  for (auto [a, b] : spans) out.push_back(VadSpan::between(a, b));
  return out;
}

TranscriptionResultFile result_of(std::vector<Segment> segments, std::vector<VadSpan> spans, Clock::time_point start) {
  TranscriptionResultFile r;
  r.segments = std::move(segments);
  r.vad_segments = std::move(spans);
  // Whole seconds, rounded down: 3.9 s is stored as 3.
  r.processing_time_sec =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
  r.last_updated = now_rfc3339();
  return r;
}

// The recogniser's own segments of one chunk, moved into the recording's time.
void append_chunk_segments(const ChunkTranscript& t, const std::string& language, std::vector<Segment>& out) {
  // An unreadable duration counts as 0 instead of failing the run. It matters just for the
  // fallback segment below, whose end would then equal its start.
  auto d = media::get_audio_duration(t.chunk_path);
  double duration = d ? *d : 0.0;
  std::vector<Segment> segs;
  // Without segments from the recogniser, the chunk's text becomes one segment spanning the chunk.
  if (t.segments && !t.segments->empty()) {
    segs = *t.segments;
  } else {
    Segment s;
    s.text = t.text;
    s.end = duration;
    segs.push_back(std::move(s));
  }
  // With chunk_start 30, a word at 1.2 to 1.5 becomes 31.2 to 31.5. Segments and words are shifted
  // separately because each holds chunk-relative times.
  for (auto& s : segs) {
    s.start += t.chunk_start;
    s.end += t.chunk_start;
    if (s.words)
      for (auto& w : *s.words) {
        double ns = t.chunk_start + w.start;
        w.end = std::max(ns, t.chunk_start + w.end);
        w.start = ns;
      }
    s.text = text::remove_spaces_between_cjk(text::clean_chinese_transcript_text(s.text, language));
    // Tested after cleaning, since cleaning may leave nothing of a segment that had text.
    if (!text::trim(s.text).empty()) out.push_back(std::move(s));
  }
}

std::vector<Segment> collect_chunk_segments(const std::vector<ChunkTranscript>& transcripts,
                                            const std::string& language) {
  std::vector<Segment> out;
  for (const auto& t : transcripts) append_chunk_segments(t, language, out);
  return out;
}

// Stable, so segments with equal starts keep the order in which they were collected.
void sort_by_start(std::vector<Segment>& s) {
  std::stable_sort(s.begin(), s.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
}

// Segments in time order; none left gives one segment of the whole text.
void sort_or_whole_text(std::vector<Segment>& segments, const std::string& full_text, double duration) {
  sort_by_start(segments);
  if (!segments.empty()) return;
  Segment s;
  s.text = full_text;
  s.end = duration;
  segments.push_back(std::move(s));
}

Result<TranscriptionResultFile> finish_run(RunValues& v) {
  // Chunk order decides the order of the full text, so this comes before the join.
  std::stable_sort(v.transcripts.begin(), v.transcripts.end(),
                   [](const auto& a, const auto& b) { return a.chunk_start < b.chunk_start; });
  const std::string full_text = join_lines(collect_nonempty_trimmed(v.transcripts));
  // No text is a successful run with no segments; the speech spans are still reported.
  if (full_text.empty()) {
    log(v.app, "无转录结果");
    emit_progress(v.app, 95);
    return result_of({}, vad_spans(v.spans), v.start);
  }
  const std::size_t chars = text::count_code_points(full_text);
  log(v.app, "VAD 合并块转录结果:\n" + full_text);
  // Checked before the slow timing work. A cancelled run drops the text it has and returns the
  // empty result, not an error.
  if (v.cancel->load()) return empty_result();
  emit_progress(v.app, 70);

  std::vector<Segment> segments;
  if (v.native) {
    log(v.app, "日语模型使用原生词级时间戳，跳过 CTC 对齐");
    // Brings the words into the recording's time first, because the VAD spans they are corrected
    // against are in that time.
    segments = collect_chunk_segments(v.transcripts, v.language);
    sort_by_start(segments);
    if (segments.empty()) {
      log(v.app, "无转录结果");
      emit_progress(v.app, 95);
      return result_of({}, {}, v.start);
    }
    log(v.app, fmt::format("使用 VAD 边界修正时间戳，VAD 段落数: {}", v.spans.size()));
    const bool japanese = is_japanese_lang(v.language);
    if (japanese) segments = merge_ascii_word_pieces(std::move(segments));
    // Counted after the merge, so the logged change is that of the VAD correction alone.
    std::size_t before = segments.size();
    segments = correct_timestamps_by_vad(std::move(segments), v.spans, v.language);
    log(v.app, fmt::format("VAD 边界修正完成，段落数: {} -> {}", before, segments.size()));
    // Runs on the corrected segments. A failure here fails the whole run, even though recognition
    // has finished.
    if (v.backend == "parakeet" && japanese) {
      auto added = recover_missed_sentences_for_run(v.app, v.audio_path, segments, v.spans, v.language, *v.cancel);
      if (!added) return fail(added.error());
      log(v.app, fmt::format("parakeet 漏句补录完成，新增 {} 个片段", *added));
    }
  } else if (*v.align_kind == AlignModelKind::Unavailable) {
    log(v.app, kAlignmentSkipped);
    segments = collect_chunk_segments(v.transcripts, v.language);
    sort_or_whole_text(segments, full_text, v.duration);
  } else {
    log(v.app, "执行分段 CTC 对齐...");
    // Not zero here: with no transcripts the full text would be empty and the run would have
    // returned above. alignment_progress divides by it.
    const auto m = static_cast<unsigned>(v.transcripts.size());
    unsigned k = 0;
    for (const auto& t : v.transcripts) {
      // On this thread: a thread per chunk costs more than a short chunk's alignment.
      auto aligned = aligner().align(t.chunk_path, t.text, t.chunk_start, *v.align_kind);
      // An error ends the run, unlike a skip, which is a normal answer and falls back to the
      // recogniser's times.
      if (!aligned) return fail(aligned.error());
      if (auto* skipped = std::get_if<AlignmentSkipped>(&*aligned)) {
        // A finished recognition is worth more than alignment: keep its times.
        log(v.app, fmt::format("{}（{}）", kAlignmentSkipped, skipped->reason));
        // Rebuilds from every transcript and replaces the segments aligned so far, so the result
        // does not mix two sources of times. Appending instead would repeat the earlier chunks.
        if (skipped->whole_run) {
          segments = collect_chunk_segments(v.transcripts, v.language);
          break;
        }
        append_chunk_segments(t, v.language, segments);
      } else if (auto& seg = std::get<Segment>(*aligned); !text::trim(seg.text).empty()) {
        segments.push_back(std::move(seg));
      }
      // Skipped chunks and blank segments count too, so the percentage still reaches 95 on the
      // last chunk.
      unsigned p = alignment_progress(++k, m);
      err_line(fmt::format("====转录中 {}%====", p));
      emit_progress(v.app, p);
    }
    // Also covers an aligner that returned blank segments for all chunks: the text is kept as one
    // segment over the whole recording.
    sort_or_whole_text(segments, full_text, v.duration);
  }

  emit_progress(v.app, 95);
  text::sanitize_transcript_segments(segments);
  double elapsed = std::chrono::duration<double>(Clock::now() - v.start).count();
  TranscriptionResultFile r = result_of(std::move(segments), vad_spans(v.spans), v.start);
  log(v.app, "Sonus 转录完成");
  log(v.app, "转录耗时: " + two_decimals(elapsed) + "s");
  log(v.app, fmt::format("转录字符数: {}", chars));
  if (!v.native) {
    err_line(fmt::format("所有片段开始，共 {} 段", r.segments.size()));
    for (std::size_t i = 0; i < r.segments.size(); ++i)
      err_line(
          fmt::format("{}. [{:.3f}-{:.3f}] {}", i + 1, r.segments[i].start, r.segments[i].end, r.segments[i].text));
    err_line("所有片段结束");
  }
  return r;
}

Result<TranscriptionResultFile> transcribe_with_engine(RunValues& v, const fs::path& model_path) {
  // The backend alone is enough for native timing, even when the model's name did not mark it as
  // Japanese-only.
  if (v.backend == "parakeet") v.native = true;
  // Looked up before any audio work, so a missing alignment model fails the run before recognition
  // is spent on it.
  if (!v.native) {
    auto kind = aligner().find_model();
    if (!kind) return fail(kind.error());
    v.align_kind = *kind;
  }
  auto duration = media::get_audio_duration(v.audio_path);
  if (!duration) return fail(duration.error());
  v.duration = *duration;
  err_line("音频时长：" + two_decimals(v.duration) + "s");
  err_line("后端：" + v.backend);
  log(v.app, "后端: " + v.backend);
  log(v.app, "使用 VAD 检测语音段落...");
  auto chunks = detect_speech_chunks(v.audio_path, 25.0);
  if (!chunks) return fail(chunks.error());
  v.chunks = std::move(chunks->chunks);
  // The input file itself stands as the one chunk when no speech was found; it
  // is the caller's and must survive.
  const auto audio = platform::path_components(v.audio_path);
  // Compared by path components instead of raw strings, as a match keeps the input out of the
  // temporary files.
  for (const auto& c : v.chunks)
    if (platform::path_components(c.path) != audio) v.chunk_files.add(c.path);
  v.spans = std::move(chunks->spans);
  if (v.chunks.empty()) return fail("没有识别出语音片段");
  const auto n = static_cast<unsigned>(v.chunks.size());
  emit_progress(v.app, 20);
  err_line("====转录中 20%====");
  log(v.app, fmt::format("VAD 检测到 {} 个语音段落，按 {} 秒合并为 {} 个转录块", v.spans.size(), 25, n));
  err_line(fmt::format("Windows transcription concurrency fixed at {}", kMaxParallelChunks));
  // At most one task per chunk: two chunks give P = 2 when the limit is higher.
  const unsigned P = std::max(1u, std::min(kMaxParallelChunks, n));
  err_line(fmt::format("[Sonus] 并行上限 {}，转录块 {} 个，音频 {:.2f}s，本次并行 {}", kMaxParallelChunks, n,
                       v.duration, P));
  log(v.app, fmt::format("并行转录数: {}", P));
  log(v.app, "复用模型 session: " + model_path.string());
  auto session = get_or_open_session(model_path, v.backend);
  if (!session) return fail(session.error());

  (*session)->set_parallel(static_cast<int>(P));

  unsigned awaited = 0;
  // With n = 10 and P = 4 the batches are 0-3, 4-7 and 8-9. A batch is awaited in full before the
  // next starts, so no more than P tasks run at once.
  for (unsigned b = 0; b < n; b += P) {
    // Cancelling takes effect between batches; running tasks finish. finish_run then reads the
    // flag again if any text was collected.
    if (v.cancel->load()) break;
    const unsigned end = std::min(b + P, n);
    std::vector<std::future<Result<ChunkTranscript>>> tasks;
    for (unsigned i = b; i < end; ++i) {
      // The task owns its job, path and session share included, so it refers to nothing local to
      // this loop.
      ChunkJob job{v.chunks[i].path, v.language, *session, v.chunks[i].start, v.native};
      tasks.push_back(std::async(std::launch::async, [job = std::move(job)] { return transcribe_chunk_worker(job); }));
    }
    // Keeps the first failure in chunk order. The rest of the batch is still awaited, and the run
    // fails after it without starting another.
    std::optional<std::string> error;
    for (auto& t : tasks) {
      // Counted before the outcome is known, so failed and blank chunks advance the progress as
      // well.
      unsigned p = recognition_progress(++awaited, n);
      Result<ChunkTranscript> r = [&]() -> Result<ChunkTranscript> {
        try {
          // get() rethrows what the task threw; turning that into a failure lets the loop go on to
          // the other tasks.
          return t.get();
        } catch (const std::exception& e) {
          return fail(std::string("Sonus 分段任务执行失败：") + e.what());
        }
      }();
      if (!r) {
        emit_progress(v.app, p);
        if (!error) error = r.error();
        continue;
      }
      err_line(fmt::format("====转录中 {}%====", p));
      emit_progress(v.app, p);
      // A chunk without text is skipped, not treated as an error, and leaves no transcript to
      // align.
      if (text::trim(r->text).empty()) {
        err_line("[Sonus] 分段未提取到文本，已跳过: " + r->chunk_path);
        continue;
      }
      if (!error) v.transcripts.push_back(std::move(*r));
    }
    if (error) return fail(*error);
  }
  return finish_run(v);
}

}  // namespace

TranscriptionResultFile empty_result() { return TranscriptionResultFile{}; }

// Multiplies before dividing, as k / n in integers would be 0 until the end. For n = 4 the steps
// are 32, 45, 57 and 70; n must not be 0.
unsigned recognition_progress(unsigned k, unsigned n) { return 20 + 50 * k / n; }
// Continues from 70: with m = 4 the steps are 76, 82, 88 and 95.
unsigned alignment_progress(unsigned k, unsigned m) { return std::min(95u, 70 + 25 * k / m); }

Result<TranscriptionResultFile> transcribe_by_sonus(const EventSink* app, const std::string& audio_path,
                                                    const std::string& language,
                                                    const std::optional<std::string>& model,
                                                    const std::atomic<bool>& cancel) {
  RunValues v;
  v.start = Clock::now();
  v.app = app;
  v.audio_path = audio_path;
  v.language = language;
  v.cancel = &cancel;
  // A missing or blank name means the default model. Otherwise the name is used untrimmed.
  const std::string name = (!model || text::trim(*model).empty()) ? std::string(kDefaultModel) : *model;
  log(app, "开始转录，模型：" + name);
  emit_progress(app, 10);
  err_line("====开始执行转录 10%====");
  // Comes before the file checks, so a run cancelled at once returns the empty result even if its
  // audio is missing.
  if (cancel.load()) return empty_result();
  std::error_code ec;
  if (!fs::exists(fs::status(audio_path, ec))) return fail("音频文件不存在：" + audio_path);
  fs::path model_path;
  // The name may be a path to a model file; if it is not a regular file, it is looked up as a
  // model name.
  if (fs::is_regular_file(name, ec)) {
    model_path = name;
  } else {
    auto found = find_sonus_model_file(name);
    if (!found) return fail(found.error());
    model_path = *found;
  }
  if (!fs::exists(model_path, ec)) return fail("请先下载转录模型");
  // Both are tested because a path given or found may reveal the Japanese-only model when the name
  // does not, or the reverse.
  const bool ja_only = is_parakeet_ja_model(name) || is_parakeet_ja_model(model_path.string());
  if (ja_only && !is_japanese_lang(language)) return fail("该模型只支持日语");
  v.native = ja_only;
  v.backend = detect_sonus_backend(model_path.string()).value_or("qwen3");
  auto out = transcribe_with_engine(v, model_path);
  // Reached after success and returned failures alike. The backend must be the one the session was
  // opened with, and v.backend does not change in between.
  release_cached_session(model_path, v.backend);
  return out;
}

}  // namespace quorle::transcription
