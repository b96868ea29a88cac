/*
 * Runs an online transcription from audio file to finished segments, once for the desktop app and
 * once for the command line. Both flows compress the audio, create a task, ask for an upload
 * target, upload, and call the service with the task id and object key from those steps, so the
 * order is fixed. The returned segments are then split and formatted. The desktop flow reports
 * through Events and can add AI splitting and hot-word replacement; the command-line flow prints
 * its progress and uses length splitting alone.
 */
#include "online/online_transcript.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "ai/ai_split.h"
#include "ai/hot_word_replace.h"
#include "online/hot_word_settings.h"
#include "online/service_exchange.h"
#include "online/transcript_convert.h"
#include "platform/log_lines.h"
#include "platform/settings_store.h"
#include "records/record.h"
#include "text/length_splitting.h"
#include "text/line_splitting.h"
#include "text/recogniser_cleanup.h"
#include "text/transcript_format.h"
#include "transcription/transcription_log.h"

namespace quorle::online {

using json::Json;
namespace fs = std::filesystem;

namespace {

// The command-line flow has no model parameter and always sends this one.
constexpr const char* kCliModel = "qwen3-asr-flash";

// A path whose status cannot be read counts as missing. Only existence is tested, so a folder
// passes too.
bool examinable(const std::string& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

// The desktop flow's events: progress rows carry the elapsed time, failure
// rows the error text.
class Events {
 public:
  // The clock starts here, so the object is built before the first step for elapsed() to cover the
  // whole flow.
  explicit Events(const EmitProgress& emit) : emit_(emit), start_(std::chrono::steady_clock::now()) {}

  double elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

  void progress(int step, int progress, const std::string& message) const {
    send(Json{{"duration", seconds_text(elapsed())}, {"message", message}, {"progress", progress}, {"step", step}});
  }
  // Sends the failure row and gives the same text back for the command's error.
  std::string failure(int step, std::string error) const {
    send(Json{{"error", error}, {"progress", 0}, {"step", step}});
    return error;
  }
  void send(const Json& payload) const {
    // Without a receiver the rows are dropped, and the flow runs the same.
    if (emit_) emit_(payload);
  }

 private:
  // A reference, not a copy: the callback passed in must outlive this object.
  const EmitProgress& emit_;
  std::chrono::steady_clock::time_point start_;
};

void err_line(const std::string& line) {
  // Text and newline are joined first so that they go out in one write call.
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// The service's segment values: its list, else its SRT text.
Result<std::vector<Segment>> service_segments(const TranscriptResult& result, double audio_duration) {
  std::vector<Json> values = result.segments;
  if (values.empty() && !result.srt.empty()) values = parse_online_srt(result.srt);
  // Reached with nothing in the list and no SRT text, or an SRT text that parsed to nothing.
  if (values.empty()) return fail("转录结果为空");
  return segments_from_service_result(values, audio_duration);
}

// Sends the segments through the AI split as JSON text and rebuilds them from the records that
// come back, so the result replaces the input list and may differ in length.
Result<std::vector<Segment>> ai_line_split(const std::vector<Segment>& segments, const std::string& token,
                                           const TranscriptOptions& o) {
  auto text = segments_to_json_string(segments);
  if (!text) return fail(text.error());
  // The split runs on the maker's proxy, so it gets the maker's token.
  auto split = ai::ai_split_segments(*text, token, o.main_language, o.max_line_length);
  if (!split) return fail("AI 智能拆行失败: " + split.error());
  auto values = records::to_value(split->segments);
  return segment_from_json_object(std::vector<Json>(values.begin(), values.end()));
}

Result<std::vector<Segment>> replace_hot_words(std::vector<Segment> segments, const std::string& token,
                                               const TranscriptOptions& o, const AppFlowHooks& hooks,
                                               const Events& events) {
  // Hot words given in the options win; app.json is read only when there are none.
  std::vector<HotWordEntry> entries = o.hot_words;
  if (entries.empty()) entries = hot_word_entries_from_settings(platform::read_app_json(), o.main_language);
  // Having no hot words is not a failure: the segments go back unchanged and no AI call is made.
  if (entries.empty()) {
    platform::print_line("[OnlineTranscript] 跳过 AI 热词替换: 未找到热词配置");
    return segments;
  }
  std::size_t total = 0;
  for (const auto& e : entries) total += e.hot_words.size();
  platform::print_line("[OnlineTranscript] AI 热词替换: " + std::to_string(total) + " 个热词");
  events.progress(6, 97, "AI 热词替换中");
  std::string text;
  // Serialising can throw, while this flow passes errors on as results, so the exception is turned
  // into one here.
  try {
    text = records::to_text(segments_to_subtitle_segments(segments));
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize segments for hot words replace: ") + e.what());
  }
  // A hook, when set, stands in for the model call and gets the same three arguments.
  auto replaced = hooks.replace_hot_words ? hooks.replace_hot_words(text, token, entries)
                                         : model_hot_word_replace(text, token, entries);
  if (!replaced) return fail("AI 热词替换失败: " + replaced.error());
  segments = subtitle_segments_to_segments(replaced->segments);
  platform::print_line("[OnlineTranscript] AI 热词替换完成: " + std::to_string(segments.size()) + " segments, " +
             std::to_string(replaced->corrected_count) + " corrected");
  return segments;
}

}  // namespace

// The replacement used when no hook is set. Errors go back without a prefix, because
// replace_hot_words adds its own.
Result<HotWordReplaceOutcome> model_hot_word_replace(const std::string& segments_json, const std::string& service_token,
                                                     const std::vector<HotWordEntry>& entries) {
  auto out = ai::ai_hot_words_replace(segments_json, service_token, entries, std::nullopt);
  if (!out) return fail(out.error());
  // The flow keeps six-key words; the replacement's punctuation key is dropped.
  auto segments = records::from_value<std::vector<SubtitleSegment6>>(records::to_value(out->segments));
  if (!segments) return fail(segments.error());
  return HotWordReplaceOutcome{std::move(*segments), out->corrected_count};
}

std::string seconds_text(double seconds) {
  char buf[64];
  // to_chars ignores the locale, so the separator is always a point: 3.14159 becomes "3.14s". It
  // writes no terminator, hence the string is built up to `end`. A number too long for the buffer
  // in fixed notation falls back to "0.00s".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 2);
  if (ec != std::errc()) return "0.00s";
  return std::string(buf, end) + "s";
}

Result<Json> online_transcribe_app_flow(const TranscriptOptions& options, const AppFlowHooks& hooks) {
  const Events events(hooks.emit);
  const TranscriptOptions& o = options;

  // The option's value is only the argument to this read; each later call that needs a token takes
  // `*token`.
  auto token = platform::read_store_file(o.api_token);
  if (!token) return fail(events.failure(0, "无法解析 API 令牌: " + token.error()));

  if (!examinable(o.audio_file_path)) return fail("Audio file not found: " + o.audio_file_path);

  events.progress(0, 10, "压缩音频中");
  auto audio = compress_audio_for_upload(o.audio_file_path);
  if (!audio) return fail(events.failure(0, "音频压缩失败: " + audio.error()));
  events.progress(0, 15, "音频压缩完成，开始上传文件");

  // The task is created before the upload, and its id travels with the transcription request
  // below.
  auto task_id = start_transcribe_task(*token, o.remote_transcription_model);
  if (!task_id) return fail(events.failure(1, " " + task_id.error()));
  events.progress(1, 5, "创建任务成功");

  auto target = request_upload_target(*token, audio->path());
  if (!target) return fail(events.failure(3, "获取上传链接失败: " + target.error()));
  events.progress(3, 20, "获取上传链接成功");

  auto key = upload_to_object_storage(*target, audio->path());
  if (!key) return fail(events.failure(4, "文件上传失败: " + key.error()));

  events.progress(4, 30, "转录中...");
  // A placeholder, since a Result needs a value to start with; the call in the block overwrites
  // it.
  Result<TranscriptResult> result = fail("");
  {
    // The ticker covers only the wait for the service. It is finished before the result is looked
    // at, so the failure row or the 90% row is sent after it has ended.
    ProgressTicker ticker = online_progress_ticker(hooks.emit, expected_seconds(o.audio_duration));
    TranscriptionRequest req{*token,           o.main_language,   *task_id,
                             *key,             o.audio_duration,  o.max_line_length,
                             o.remote_transcription_model, ".mp3"};
    result = call_transcription_api(req, *target, Flow::Desktop);
    ticker.finish();
  }
  if (!result) return fail(events.failure(5, "转录失败: " + result.error()));
  events.progress(4, 90, "转录完成");

  // From here on a failure goes back as the return value alone, without a failure row.
  auto segments = service_segments(*result, o.audio_duration);
  if (!segments) return fail(segments.error());
  *segments = text::trim_sentence_end_punctuation(std::move(*segments));
  *segments = text::split_segments_by_comma_with_language(std::move(*segments), o.main_language);

  // The correction switch turns on both AI steps, while the other two turn on one each. With only
  // enable_ai_split set, lines are split by AI and hot words are left alone.
  const bool ai_split = o.enable_ai_correction || o.enable_ai_split;
  const bool ai_hot_words = o.enable_ai_correction || o.enable_ai_hot_words_replace;

  // Exactly one splitter runs, by length here or by AI below, and both receive segments already
  // split at commas.
  if (!ai_split) {
    err_line("[SPLIT] Using split_by_len for smart splitting, max_length: " + std::to_string(o.max_line_length));
    *segments = text::process_whisper_result(std::move(*segments), o.max_line_length);
    events.progress(6, 95, "智能拆分完成");
  } else {
    events.progress(6, 95, "AI 智能拆行中");
    auto split = ai_line_split(*segments, *token, o);
    if (!split) return fail(split.error());
    *segments = std::move(*split);
  }

  // Comes after splitting, so the replacement works on the lines as they will be shown, whichever
  // splitter made them.
  if (ai_hot_words) {
    auto replaced = replace_hot_words(std::move(*segments), *token, o, hooks, events);
    if (!replaced) return fail(replaced.error());
    *segments = std::move(*replaced);
  }

  // Taken once, so the closing row and the returned value agree. The final formatting below is not
  // included.
  const double execution_time = events.elapsed();
  events.send(Json{{"duration", seconds_text(execution_time)},
                   {"execution_time", execution_time},
                   {"message", "转录完成"},
                   {"progress", 100},
                   {"step", 5}});
  audio->remove();
  *segments =
      text::format_transcribe_result(std::move(*segments), o.main_language, platform::read_transcript_format_options());

  Json list = Json::array();
  for (const auto& s : *segments) list.push_back(segment_to_value(s));
  // "text" and "srt" are the service's own and do not reflect the splitting or replacement done to
  // "segments". "duration" is the service's value too, whereas in the progress rows that key holds
  // the elapsed time.
  return Json{
      {"success", true},
      {"task_id", *task_id},
      {"text", result->text},
      {"srt", result->srt},
      {"segments", std::move(list)},
      {"duration", result->duration},
      {"execution_time", execution_time},
      {"execution_time_formatted", seconds_text(execution_time)},
      {"api_execution_time", result->execution_time},
      {"call_nums", result->call_nums.value},
      {"remain_call_nums", result->remain_call_nums},
  };
}

// Takes the token as given, without the store lookup of the desktop flow, and returns errors
// without sending any event.
Result<TranscriptionResultFile> online_transcribe_flow(const std::string& audio_path, const std::string& language,
                                                       const std::string& api_token, double audio_duration,
                                                       std::uint32_t max_subtitle_length) {
  const std::string model = kCliModel;
  platform::print_line("====转录进度 5%====");
  if (!examinable(audio_path)) return fail("Audio file not found: " + audio_path);
  platform::print_line("====转录进度 10%====");

  auto audio = compress_audio_cli(audio_path);
  if (!audio) return fail("音频压缩失败: " + audio.error());
  platform::print_line("====转录进度 15%====");
  platform::print_line("====转录进度 20%====");

  auto task_id = start_transcribe_task(api_token, model);
  if (!task_id) return fail(" " + task_id.error());
  platform::print_line("====转录进度 25%====");

  auto target = request_upload_target(api_token, audio->path());
  if (!target) return fail("获取上传链接失败: " + target.error());
  platform::print_line("====转录进度 30%====");

  auto key = upload_to_object_storage(*target, audio->path());
  if (!key) return fail("文件上传失败: " + key.error());

  Result<TranscriptResult> result = fail("");
  {
    // As in the desktop flow, the block limits the ticker to the service call, and it is finished
    // before the result is checked.
    ProgressTicker ticker = online_progress_ticker_cli(expected_seconds(audio_duration));
    TranscriptionRequest req{api_token, language,    *task_id, *key, audio_duration, max_subtitle_length,
                             model,     ".wav"};
    result = call_transcription_api(req, *target, Flow::CommandLine);
    ticker.finish();
  }
  if (!result) return fail("转录失败: " + result.error());

  // Only the service's segment list is used here; its SRT text is not consulted.
  std::vector<Segment> segments = segments_from_service_result(result->segments, audio_duration);
  segments = text::split_segments_by_comma_with_language(std::move(segments), language);
  platform::print_line("====使用 split_by_len 智能拆分字幕 90%====");
  // Counted now because the next statement moves the list away.
  const std::size_t before = segments.size();
  segments = text::process_whisper_result(std::move(segments), max_subtitle_length);
  platform::print_line("  拆分完成，片段数: " + std::to_string(before) + " -> " + std::to_string(segments.size()));
  segments = text::format_transcribe_result(std::move(segments), language, platform::read_transcript_format_options());

  audio->remove();
  platform::print_line("====转录完成 100%====");
  TranscriptionResultFile out;
  out.segments = std::move(segments);
  // The time of completion, taken after splitting and formatting are done.
  out.last_updated = transcription::now_rfc3339();
  return out;
}

}  // namespace quorle::online
