/*
 * Runs one local transcription from a model name and an audio path to the finished result record.
 * Both public entries reject retired and unknown models first, then describe the call in a Run and
 * pass it to run_local, which normalises the audio, moves it to an ASCII path, calls the engine
 * and puts the segments through the splitting, formatting and sanitising steps. A Run with a sink
 * takes the desktop branches, one without takes the command-line branches. The cancel flag is
 * shared with the caller and the engine and has to outlive run_local.
 */
#include "transcription/local_flow.h"

#include <system_error>

#include <fmt/format.h>

#include "media/ffmpeg.h"
#include "models/lookup.h"
#include "platform/settings_store.h"
#include "platform/temp_files.h"
#include "text/line_splitting.h"
#include "text/recogniser_cleanup.h"
#include "text/transcript_format.h"
#include "text/utf8.h"
#include "transcription/engine_run.h"
#include "transcription/model_rules.h"
#include "transcription/path_cache.h"

namespace quorle::transcription {
namespace fs = std::filesystem;
namespace {

constexpr const char* kRetired = "funasr-nano-2026";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Counts code points, not bytes, so a Chinese character of three UTF-8 bytes is never cut in the
// middle.
std::string first_chars(const std::string& s, std::size_t n) {
  std::u32string u = text::decode(s);
  if (u.size() > n) u.resize(n);
  return text::encode(u);
}

std::string unknown_model(const std::string& model) { return "模型 `" + model + "` 不再使用"; }

// One run of either entry. The desktop program (`sink` set) reports through
// events and timing lines and refuses an empty transcript; the command line
// prints its own progress lines and hands the engine a cached model path.
struct Run {
  const EventSink* sink = nullptr;
  std::string audio_path;
  std::string model;
  std::string language;
  // Not owned, and run_local dereferences it without a check, so both entries set it before the
  // call.
  std::atomic<bool>* cancel = nullptr;

  bool desktop() const { return sink != nullptr; }
  void log(const std::string& m) const { emit_transcription_log(sink, "info", m); }
};

// The model file as the command line hands it to the engine: by an ASCII path.
Result<std::string> cached_model_path(const std::string& model) {
  // prefix_cli_error leaves an error that already starts with "quorle_error=" as it is, so the
  // marker appears once.
  auto model_path = prefix_cli_error(models::find_model_path(model));
  if (!model_path) return fail(model_path.error());
  const std::string file_name = model_path->filename().string();
  if (file_name.empty()) return fail("无法获取模型文件名");
  auto cached_model = cache_non_ascii_path(*model_path, file_name);
  if (!cached_model) return fail(cached_model.error());
  if (cached_model->copied)
    err_line("[CACHE] ✓ 模型已复制到缓存目录");
  else if (has_non_ascii(cached_model->path.string()))
    err_line("[CACHE] ✓ 使用已缓存的模型文件");
  return cached_model->path.string();
}

// Times one text step in the desktop program's timing lines.
template <class Step>
void timed(const Run& run, const char* name, std::vector<Segment>& segments, Step step) {
  // The step runs in both modes; only the timing line is for the desktop. The size is read after
  // the step, so the line shows how many segments the step left.
  const auto t = Clock::now();
  step();
  if (run.desktop())
    err_line(
        fmt::format("[Sidecar][Timing] {} took {:.2f}s, segment_count={}", name, seconds_since(t), segments.size()));
}

Result<TranscriptionResultFile> run_local(const Run& run) {
  // Taken before normalisation, so the reported time covers audio preparation as well as
  // recognition.
  const auto start = Clock::now();
  // An earlier request is forgotten; one made from the first progress event on stops this run.
  run.cancel->exchange(false);
  auto normalized =
      run.desktop() ? media::normalize_audio_for_asr(run.audio_path) : media::normalize_audio(run.audio_path);
  if (!normalized) return fail(normalized.error());
  // The prepared audio is this run's alone: gone on every way out of it.
  platform::TempFiles prepared;
  prepared.add(*normalized);
  if (run.desktop()) {
    run.log("✓ 标准化完成：" + *normalized);
    emit_progress(run.sink, 5);
  } else {
    err_line("音频标准化完成");
  }
  auto cached = cache_non_ascii_path(*normalized, audio_cache_entry_name());
  if (!cached) return fail(cached.error());
  // The copy is ours on every way out, not only on success.
  platform::TempFiles copy([] { err_line("[CACHE] ✓ 已清理临时音频文件"); });
  // Only a copy made by this call is registered for removal; with copied false the path is not
  // this guard's to delete.
  if (cached->copied) {
    copy.add(cached->path);
    run.desktop() ? run.log("✓ 音频已复制到缓存目录") : err_line("[CACHE] ✓ 音频已复制到缓存目录");
  }
  // The desktop hands the engine the model name as given; the command line replaces it with a file
  // path below.
  std::string engine_model = run.model;
  if (run.desktop()) {
    run.log("开始转录");
  } else {
    auto path = cached_model_path(run.model);
    if (!path) return fail(path.error());
    engine_model = std::move(*path);
    err_line("====音频标准化 6%====");
  }

  auto engine = transcribe_by_sonus(run.sink, cached->path.string(), run.language, engine_model, *run.cancel);
  if (!engine) return fail(engine.error());
  // An empty desktop transcript has two meanings: after a cancel it is a normal, empty result,
  // otherwise it is an error. The command line skips this test and returns a record without
  // segments.
  if (run.desktop() && engine->segments.empty()) {
    if (run.cancel->load()) {
      err_line("[transcribe_3] 转录已取消，返回空结果");
      return empty_result();
    }
    return fail("Sonus 未返回转录结果");
  }
  // Only the segments are moved out here; the engine result stays alive because its vad_segments
  // are taken at the end.
  std::vector<Segment> segments = std::move(engine->segments);
  timed(run, "split_segments_by_comma_with_language", segments,
        [&] { segments = text::split_segments_by_comma_with_language(std::move(segments), run.language); });
  timed(run, "format_transcribe_result", segments, [&] {
    segments =
        text::format_transcribe_result(std::move(segments), run.language, platform::read_transcript_format_options());
  });
  // The engine was the last reader of the copy, so it goes now and not at the end of the scope;
  // the early returns above leave it to the guard.
  copy.remove_all();

  // Read before sanitising, so that step is not part of the reported time.
  const double elapsed = seconds_since(start);
  timed(run, "sanitize_transcript_segments", segments, [&] { text::sanitize_transcript_segments(segments); });
  TranscriptionResultFile r;
  if (run.desktop()) {
    // The cast drops the fraction: 12.9 s is stored as 12, while the log line below is formatted
    // from the full value.
    r.processing_time_sec = static_cast<std::uint64_t>(elapsed);
    // The text steps may leave no segments, and front() on an empty vector is undefined, hence the
    // empty string in that case.
    err_line(fmt::format("[Sidecar][Return] segment_count={} first_segment='{}'", segments.size(),
                         segments.empty() ? std::string() : first_chars(segments.front().text, 80)));
    err_line(fmt::format("片段数: {}", segments.size()));
    err_line("总耗时: " + two_decimals(elapsed) + "s");
  }
  r.last_updated = now_rfc3339();
  r.segments = std::move(segments);
  r.vad_segments = std::move(engine->vad_segments);
  return r;
}

}  // namespace

Result<TranscriptionResultFile> transcribe_audio_local(const EventSink& app, const LocalTranscriptionArgs& args,
                                                       std::shared_ptr<std::atomic<bool>> cancel) {
  Run run{&app, args.audio_path, args.model, args.lang.value_or("zh"), nullptr};
  const std::uint64_t max_len = args.max_subtitle_length.value_or(25);
  run.log("=== 本地转录 ===");
  run.log("音频: " + args.audio_path);
  run.log("模型: " + args.model);
  run.log("语言: " + run.language);
  run.log(fmt::format("单行字幕最大长度: {}", max_len));
  // Compared before the general model test, so the retired name gets its own message whatever
  // is_sonus_model would say of it.
  if (args.model == kRetired) return fail("该模型已下线,请使用其他模型");
  // An unknown or retired name is an error: an empty transcript would read as silence.
  if (!is_sonus_model(args.model)) return fail(unknown_model(args.model));
  run.log("检测到 " + args.model + " 模型，开始转录");
  run.log("步骤 1/3: 标准化音频");
  // The local shared_ptr keeps the flag alive until run_local returns; the Run holds just the raw
  // pointer.
  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
  run.cancel = cancel.get();
  return run_local(run);
}

Result<TranscriptionResultFile> transcribe_local(std::uint64_t, const std::string& audio_path,
                                                 const std::string& model, const std::string& language) {
  if (model == kRetired) return fail("该模型已经下线,请使用其他模型");
  if (!is_sonus_model(model)) return fail("quorle_error=" + unknown_model(model));
  err_line("====音频标准化 5%====");
  std::error_code ec;
  // The error_code overload keeps status from throwing, so a path that does not resolve ends in
  // this message and not in an exception.
  if (!fs::exists(fs::status(audio_path, ec))) return fail("quorle_error=音频文件不存在: " + audio_path);
  // Nothing else holds this flag, so it stays false; it exists because run_local needs one to read
  // and reset.
  std::atomic<bool> cancel{false};
  return run_local(Run{nullptr, audio_path, model, language, &cancel});
}

}  // namespace quorle::transcription
