#include "transcription/local_flow.h"

#include <system_error>

#include <fmt/format.h>

#include "media/ffmpeg.h"
#include "models/lookup.h"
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

std::string first_chars(const std::string& s, std::size_t n) {
  std::u32string u = text::decode(s);
  if (u.size() > n) u.resize(n);
  return text::encode(u);
}

std::string unknown_model(const std::string& model) { return "模型 `" + model + "` 不再使用"; }

void delete_cached(const CachedPath& p) {
  if (!p.copied || p.path.empty()) return;
  std::error_code ec;
  fs::remove(p.path, ec);
  err_line("[CACHE] ✓ 已清理临时音频文件");
}

}  // namespace

Result<TranscriptionResultFile> transcribe_audio_local(const EventSink& app, const LocalTranscriptionArgs& args,
                                                       std::shared_ptr<std::atomic<bool>> cancel) {
  const EventSink* sink = &app;
  auto log = [&](const std::string& m) { emit_transcription_log(sink, "info", m); };
  const std::uint64_t max_len = args.max_subtitle_length.value_or(25);
  const std::string language = args.lang.value_or("zh");
  log("=== 本地转录 ===");
  log("音频: " + args.audio_path);
  log("模型: " + args.model);
  log("语言: " + language);
  log(fmt::format("单行字幕最大长度: {}", max_len));
  const auto start = Clock::now();

  if (args.model == kRetired) return fail("该模型已下线,请使用其他模型");
  // An unknown or retired name is an error: an empty transcript would read as silence.
  if (!is_sonus_model(args.model)) return fail(unknown_model(args.model));

  log("检测到 " + args.model + " 模型，开始转录");
  log("步骤 1/3: 标准化音频");
  auto normalized = media::normalize_audio_for_asr(args.audio_path);
  if (!normalized) return fail(normalized.error());
  log("✓ 标准化完成：" + *normalized);
  emit_progress(sink, 5);
  auto cached = cache_non_ascii_path(*normalized, audio_cache_entry_name());
  if (!cached) return fail(cached.error());
  if (cached->copied) log("✓ 音频已复制到缓存目录");
  log("开始转录");

  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
  cancel->exchange(false);
  auto engine = transcribe_by_sonus(sink, cached->path.string(), language, args.model, *cancel);
  // The cached copy is ours on every outcome, not only on success.
  if (!engine) {
    delete_cached(*cached);
    return fail(engine.error());
  }
  if (engine->segments.empty()) {
    delete_cached(*cached);
    if (cancel->load()) {
      err_line("[transcribe_3] 转录已取消，返回空结果");
      return empty_result();
    }
    return fail("Sonus 未返回转录结果");
  }
  std::vector<Segment> segments = std::move(engine->segments);
  auto t = Clock::now();
  segments = text::split_segments_by_comma_with_language(std::move(segments), language);
  err_line(fmt::format("[Sidecar][Timing] split_segments_by_comma_with_language took {:.2f}s, segment_count={}",
                       seconds_since(t), segments.size()));
  t = Clock::now();
  segments = text::format_transcribe_result(std::move(segments), language);
  err_line(fmt::format("[Sidecar][Timing] format_transcribe_result took {:.2f}s, segment_count={}", seconds_since(t),
                       segments.size()));

  delete_cached(*cached);
  const double elapsed = seconds_since(start);
  TranscriptionResultFile r;
  r.processing_time_sec = static_cast<std::uint64_t>(elapsed);
  t = Clock::now();
  text::sanitize_transcript_segments(segments);
  err_line(fmt::format("[Sidecar][Timing] sanitize_transcript_segments took {:.2f}s, segment_count={}",
                       seconds_since(t), segments.size()));
  r.last_updated = now_rfc3339();
  err_line(fmt::format("[Sidecar][Return] segment_count={} first_segment='{}'", segments.size(),
                       segments.empty() ? std::string() : first_chars(segments.front().text, 80)));
  err_line(fmt::format("片段数: {}", segments.size()));
  err_line("总耗时: " + two_decimals(elapsed) + "s");
  r.segments = std::move(segments);
  r.vad_segments = std::move(engine->vad_segments);
  return r;
}

Result<TranscriptionResultFile> transcribe_local(std::uint64_t, const std::string& audio_path,
                                                 const std::string& model, const std::string& language) {
  if (model == kRetired) return fail("该模型已经下线,请使用其他模型");
  if (!is_sonus_model(model)) return fail("quorle_error=" + unknown_model(model));
  err_line("====音频标准化 5%====");
  std::error_code ec;
  if (!fs::exists(fs::status(audio_path, ec))) return fail("quorle_error=音频文件不存在: " + audio_path);
  auto normalized = media::normalize_audio(audio_path);
  if (!normalized) return fail(normalized.error());
  err_line("音频标准化完成");
  auto audio = cache_non_ascii_path(*normalized, audio_cache_entry_name());
  if (!audio) return fail(audio.error());
  if (audio->copied) err_line("[CACHE] ✓ 音频已复制到缓存目录");
  auto model_path = prefix_cli_error(models::find_model_path(model));
  if (!model_path) {
    delete_cached(*audio);
    return fail(model_path.error());
  }
  const std::string file_name = model_path->filename().string();
  if (file_name.empty()) return fail("无法获取模型文件名");
  auto cached_model = cache_non_ascii_path(*model_path, file_name);
  if (!cached_model) return fail(cached_model.error());
  if (cached_model->copied)
    err_line("[CACHE] ✓ 模型已复制到缓存目录");
  else if (has_non_ascii(cached_model->path.string()))
    err_line("[CACHE] ✓ 使用已缓存的模型文件");
  err_line("====音频标准化 6%====");
  std::atomic<bool> cancel{false};
  auto engine = transcribe_by_sonus(nullptr, audio->path.string(), language, cached_model->path.string(), cancel);
  if (!engine) {
    delete_cached(*audio);
    return fail(engine.error());
  }
  std::vector<Segment> segments = text::split_segments_by_comma_with_language(std::move(engine->segments), language);
  segments = text::format_transcribe_result(std::move(segments), language);
  delete_cached(*audio);
  text::sanitize_transcript_segments(segments);
  TranscriptionResultFile r;
  r.segments = std::move(segments);
  r.vad_segments = std::move(engine->vad_segments);
  r.last_updated = now_rfc3339();
  return r;
}

}  // namespace quorle::transcription
