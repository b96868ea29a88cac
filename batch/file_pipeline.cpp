/*
 * Takes one media file from transcription to its result files and project entry.
 * process_batch_transcription_file keeps one list of segments, and each AI step that is switched
 * on replaces it, so a later step works on what the earlier ones produced. The hot-word,
 * proper-noun and splitting steps report through FileRun::outcome, which decides whether a failure
 * ends the file. The result files are written once the steps are done, under a lock on the SRT
 * path that also covers the project entry.
 */
#include "batch/file_pipeline.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "ai/ai_split.h"
#include "ai/hot_word_replace.h"
#include "ai/hot_words_config.h"
#include "ai/proper_noun_correction.h"
#include "batch/ai_correction.h"
#include "batch/project_sync.h"
#include "batch/result_files.h"
#include "projects/project_file.h"
#include "records/record.h"
#include "records/utf8.h"
#include "transcription/local_flow.h"

namespace quorle::batch {

namespace {

namespace fs = std::filesystem;

void print(const std::string& line) {
  std::printf("[批量转录]%s\n", line.c_str());
  std::fflush(stdout);
}

// Two runs may hold the same media file (two tasks, or a resumed task beside
// the run it interrupted); their result files and project entry are written
// one run at a time.
class ResultFileLocks {
 public:
  // Gives its key back when it goes out of scope. Copying is deleted and there is no move, so one
  // key has one holder; acquire can still return it because C++17 builds the returned object in
  // the caller's place.
  class Held {
   public:
    Held(ResultFileLocks& locks, std::string key) : locks_(locks), key_(std::move(key)) {}
    ~Held() { locks_.release(key_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    ResultFileLocks& locks_;
    std::string key_;
  };

  // Blocks until the key is free. Different keys do not wait for each other, but a thread that
  // asks again for a key it holds waits forever.
  Held acquire(const std::string& key) {
    std::unique_lock lock(mu_);
    // The test and the insert happen under one lock, so two waiters cannot both take a freed key.
    freed_.wait(lock, [&] { return !busy_.contains(key); });
    busy_.insert(key);
    return Held(*this, key);
  }

 private:
  void release(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      busy_.erase(key);
    }
    // The waiters share one condition variable whatever their key; waking a single one could pick
    // a thread waiting for another key and leave the right one asleep.
    freed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable freed_;
  std::set<std::string> busy_;
};

ResultFileLocks& result_file_locks() {
  // One instance for the whole process, so runs on different threads meet at the same locks.
  static ResultFileLocks locks;
  return locks;
}

// What sets one hot-word, proper-noun or splitting step apart.
struct AiStep {
  float progress;
  const char* running;
  const char* failed;
  const char* skipped;
  const char* name;  // in the skip message
  const char* log;   // the second tag of its lines
};

constexpr AiStep kHotWords{90.0f, "AI 热词替换中", "AI 热词替换失败", "AI 热词替换跳过", "AI 热词替换", "[AI热词替换]"};
constexpr AiStep kProperNouns{93.0f,
                              "AI 英文专有名词校正中",
                              "AI 英文专有名词校正失败",
                              "AI 英文专有名词校正跳过",
                              "AI 英文专有名词校正",
                              "[AI英文专有名词校正]"};
constexpr AiStep kSplit{95.0f, "AI 智能拆行中", "AI 智能拆行失败", "AI 智能拆行跳过", "AI 拆行", "[AI拆行]"};

// Accepts "zh" and tags such as "zh-CN", but not "zho" or "ZH".
bool is_chinese(const std::string& language) {
  return language == "zh" || (language.size() > 2 && language.starts_with("zh-"));
}

// Holds references to the caller's arguments, so it must not outlive the call that built it.
struct FileRun {
  const EventSink& sink;
  const std::string& task_id;
  const BatchTranscriptionFileInput& file;
  std::uint32_t position, total;

  void stage(float progress, const std::string& stage) const {
    emit_batch_transcription_progress(sink, task_id, position, total, file, progress, stage);
  }
  void result(float progress, const std::string& stage, const std::string& message) const {
    emit_batch_transcription_step_result(sink, task_id, position, total, file, progress, stage, message);
  }

  // A failed step is skipped when the user has no AI calls left; any other
  // failure fails the file.
  Result<void> outcome(const AiStep& step, const Result<void>& r) const {
    if (r) return {};
    // The skip hangs on this text being somewhere in the error message; reword it where it is
    // produced and a skip becomes a failed file.
    if (r.error().find("AI调用次数不足") != std::string::npos) {
      const std::string message = ai::insufficient_calls_message(step.name);
      print(std::string(step.log) + " " + message + "，原始错误: " + r.error());
      result(step.progress, step.skipped, message);
      // Success here leaves the segments as they were before the step, since the steps assign them
      // after their last failure point.
      return {};
    }
    result(step.progress, step.failed, r.error());
    return fail(r.error());
  }
};

Result<void> replace_hot_words(std::vector<Segment>& segments, const BatchTranscriptionConfig& config,
                               const std::shared_ptr<std::atomic<bool>>& cancel) {
  // Guessed from the current texts, which the correction step may have changed.
  const std::string language = guess_segments_language(segments, config.language);
  print(fmt::format("[AI热词替换] 开始执行, segments: {}, inferred_language: {}, config_language: {}", segments.size(),
                    language, config.language));
  const auto entries = ai::load_batch_hot_words(language);
  // Comes before the settings are loaded, so a language without hot words succeeds even when they
  // cannot be read.
  if (entries.empty()) {
    print("[AI热词替换] 跳过执行: 未找到热词");
    return {};
  }
  auto settings = batch_proxy_ai_settings();
  if (!settings) return fail(settings.error());
  ai::HotWordReplaceOptions options;
  options.cancel = cancel.get();
  auto out = ai::ai_hot_words_replace(records::to_text(segments_to_correction_input(segments, 0)),
                                      settings->service_token, entries, std::nullopt, options);
  if (!out) return fail(out.error());
  print(fmt::format("[AI热词替换] 执行完成: {} segments, {} corrected", out->segments.size(), out->corrected_count));
  segments = correction_output_to_segments(out->segments);
  return {};
}

Result<void> correct_proper_nouns(std::vector<Segment>& segments, const std::shared_ptr<std::atomic<bool>>& cancel) {
  auto settings = batch_proxy_ai_settings();
  if (!settings) return fail(settings.error());
  ai::ProperNounRunOptions options;
  options.cancel = cancel;
  // `api_key` holds the service token here, put there by batch_proxy_ai_settings.
  auto out = ai::run_proper_noun_correction(records::to_text(segments_to_correction_input(segments, 0)),
                                            settings->api_key, settings->service_token, std::nullopt, options);
  if (!out) return fail(out.error());
  segments = correction_output_to_segments(out->segments);
  return {};
}

Result<void> split_lines(std::vector<Segment>& segments, const BatchTranscriptionConfig& config,
                         const std::shared_ptr<std::atomic<bool>>& cancel) {
  auto settings = batch_proxy_ai_settings();
  if (!settings) return fail(settings.error());
  ai::AiSplitOptions options;
  options.cancel = cancel.get();
  // Takes the configured language, not the guessed one that the hot words use.
  auto out = ai::ai_split_segments(records::to_text(segments_to_correction_input(segments, 0)), settings->service_token,
                                   config.language, config.max_subtitle_length, options);
  if (!out) return fail(out.error());
  segments = correction_output_to_segments(out->segments);
  return {};
}

}  // namespace

Result<BatchAiSettings> batch_proxy_ai_settings() {
  auto settings = load_batch_ai_settings();
  if (!settings) return fail(settings.error());
  settings->api_key = settings->service_token;
  return settings;
}

Result<BatchFileOutputs> process_batch_transcription_file(const EventSink& sink, const std::string& task_id,
                                                          const BatchTranscriptionFileInput& file,
                                                          const BatchTranscriptionConfig& config,
                                                          const std::shared_ptr<std::atomic<bool>>& cancel,
                                                          std::uint32_t position, std::uint32_t total) {
  const FileRun run{sink, task_id, file, position, total};
  transcription::LocalTranscriptionArgs args;
  args.audio_path = file.path;
  args.model = config.model;
  args.lang = config.language;
  args.max_subtitle_length = config.max_subtitle_length;
  auto transcript = transcription::transcribe_audio_local(
      [&sink](const std::string& event, const json::Json& payload) { sink(event, json::dump(payload)); }, args, cancel);
  if (!transcript) return fail(transcript.error());
  std::vector<Segment> segments = std::move(transcript->segments);
  // `cancel` is read without a null check, so callers must pass a flag. Further on, cancelling is
  // up to the steps that receive it.
  if (cancel->load()) return fail("用户取消");

  if (config.enable_ai_correction) {
    run.stage(82.0f, "AI 校正中");
    // Does not go through outcome: any failure here ends the file, a lack of AI calls included,
    // and no step result is sent.
    auto corrected = batch_ai_correct_segments(segments, config.language, cancel.get());
    if (!corrected) return fail(corrected.error());
    segments = std::move(*corrected);
  }
  if (config.enable_ai_hot_words_replace) {
    run.stage(kHotWords.progress, kHotWords.running);
    if (auto r = run.outcome(kHotWords, replace_hot_words(segments, config, cancel)); !r) return fail(r.error());
  }
  if (config.enable_ai_proper_noun_correction) {
    run.stage(kProperNouns.progress, kProperNouns.running);
    // The stage event above is sent even when this test then passes the step over.
    if (is_chinese(guess_segments_language(segments, config.language))) {
      if (auto r = run.outcome(kProperNouns, correct_proper_nouns(segments, cancel)); !r) return fail(r.error());
    }
  }
  if (config.enable_ai_split) {
    run.stage(kSplit.progress, kSplit.running);
    if (auto r = run.outcome(kSplit, split_lines(segments, config, cancel)); !r) return fail(r.error());
  }

  auto folder = batch_transcriptions_folder(config.project_name, "批量转录缺少项目名称");
  if (!folder) return fail(folder.error());
  print(fmt::format(" file.name='{}' (len={})", file.name, file.name.size()));
  const std::string base = batch_file_basename(file.name);
  print(fmt::format(" file.name='{}' -> file_basename='{}'", file.name, base));
  const std::string dir = utf8::lossy(folder->string());
  // A base name "talk" gives talk.srt and talk.json. Files of one project with equal base names
  // share both paths, and so the lock key below.
  BatchFileOutputs out{dir + "/" + base + ".srt", dir + "/" + base + ".json"};

  // Needs a name: an unnamed result would give the key back at once. Held until the return, it
  // spans the file writing and the project entry.
  auto held = result_file_locks().acquire(out.srt_path);
  // Read after the lock is won, so a run that had to wait stamps its own, later time. One value
  // serves the files and the project entry.
  const std::string now = projects::rfc3339_utc_now();
  if (auto r = write_batch_transcription_outputs(segments, out.srt_path, out.json_path, config.language, now); !r)
    return fail(r.error());
  // Runs after the files are written. If it fails, nothing here removes them, though the call
  // returns an error.
  if (auto r = sync_batch_result_to_project(config, file, segments, out.srt_path, now); !r) return fail(r.error());
  return out;
}

}  // namespace quorle::batch
