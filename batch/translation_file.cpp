/*
 * Turns one transcribed file into its translation, reading the SRT in the project's folder and
 * writing the result over that SRT and its JSON partner. The entry point works out the paths,
 * checks the input, loads the settings and picks the model, then hands over to a step object that
 * runs a single-language or a bilingual translation. Either way the segments travel as JSON values
 * through optional hot-word replacement to one writer, which stages every file before it commits
 * the first. Failures come back as an outcome with a message. Because input and output share a
 * path, a further run reads what the last one wrote.
 */
#include "batch/translation_file.h"

#include <filesystem>

#include <fmt/format.h>

#include "ai/hot_words_config.h"
#include "batch/result_files.h"
#include "batch/settings.h"
#include "batch/translation_hot_words.h"
#include "llm/get_model_name.h"
#include "platform/file_io.h"
#include "projects/project_file.h"
#include "records/record.h"
#include "records/utf8.h"
#include "text/bilingual_merge.h"
#include "text/segment_helpers.h"
#include "text/text_split.h"
#include "translation/ai_bilingual.h"
#include "translation/ai_translation.h"

namespace quorle::batch {

namespace {

namespace fs = std::filesystem;
using json::Json;
using Outcome = BatchTranslationFileOutcome;

// Both modes pass this as their concurrency limit, so a change here affects single-language and
// bilingual runs alike.
constexpr std::uint64_t kConcurrentChunks = 15;

// Leaves `kind` at its default; the skipped case reuses this for its message and then sets the
// kind itself.
Outcome failed(std::string message) {
  Outcome o;
  o.message = std::move(message);
  return o;
}

Outcome completed(const std::string& srt_path, const std::string& json_path, std::uint32_t input_tokens,
                  std::uint32_t output_tokens) {
  Outcome o;
  o.kind = Outcome::Kind::Completed;
  o.srt_path = srt_path;
  o.json_path = json_path;
  o.input_tokens = input_tokens;
  o.output_tokens = output_tokens;
  return o;
}

struct Language {
  const char* code;
  const char* name;
};
// Codes are compared exactly and in lower case; one that is not listed is used as its own name.
constexpr Language kLanguageNames[] = {
    {"zh", "中文"},     {"en", "英文"},     {"ja", "日文"},     {"ko", "韩文"}, {"fr", "法文"},
    {"de", "德文"},     {"ru", "俄语"},     {"es", "西班牙语"}, {"it", "意大利语"}, {"pt", "葡萄牙语"},
    {"ar", "阿拉伯语"}, {"hi", "印地语"},   {"th", "泰语"},     {"vi", "越南语"},
};

// Bilingual results arrive as typed blocks, while hot-word replacement, merging and the writer all
// work on JSON values.
std::vector<Json> segment_values(const std::vector<TranslationBlock>& blocks) {
  std::vector<Json> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) out.push_back(records::to_value(b));
  return out;
}

// `model` is filled in separately, because its source depends on whether the settings use their
// own endpoint.
struct Connection {
  BatchAiSettings settings;
  std::string model;
};

// Holds references to the caller's arguments, so it must not outlive the call that builds it.
struct FileStep {
  const EventSink& sink;
  const std::string& task_id;
  const BatchTranslationFileInput& file;
  const BatchTranslationConfig& config;
  const std::shared_ptr<std::atomic<bool>>& cancel;
  std::uint32_t position, total;

  void stage(float progress, const char* stage) const {
    emit_batch_translation_progress(sink, task_id, position, total, file, progress, stage);
  }

  // Nothing is written until both translation and any hot-word replacement have succeeded, so a
  // failure in either leaves the source pair as it was and the file can be tried again.
  Outcome translate(const std::string& srt, const Connection& c, const std::string& srt_path,
                    const std::string& json_path) const {
    const std::string target = config.target_language.value_or("en");
    translation::TranslateSrtInput in;
    in.concurrency_limit = kConcurrentChunks;
    in.srt_content = srt;
    in.target_language = language_display_name(target);
    in.endpoint = c.settings.endpoint;
    in.api_key = c.settings.api_key;
    in.model = c.model;
    in.api_token = c.settings.service_token;
    in.task_type = "translation";
    in.custom_prompt = prompt_for_language(c.settings.translation_prompts, target);
    // Must be read before the writer replaces this same JSON file. A missing or unusable one gives
    // no segments, and the translation still goes ahead from the SRT text.
    in.source_segments = load_transcription_segments(json_path);
    in.cancel_flag = cancel;
    in.use_custom_llm_endpoint = c.settings.uses_own_endpoint;
    auto r = translation::translate_srt(std::move(in));
    if (!r) return failed(r.error());
    std::vector<Json> segments = std::move(r->segments);
    if (config.enable_ai_hot_words_replace) {
      stage(85.0f, "AI 热词替换中");
      auto replaced = batch_translation_hot_words(segments, target, c.settings.service_token, cancel);
      if (!replaced) return failed(replaced.error());
      segments = std::move(*replaced);
    }
    if (auto w = write_batch_translation_outputs({{std::move(segments), srt_path, json_path}}); !w)
      return failed(w.error());
    return completed(srt_path, json_path, r->input_tokens, r->output_tokens);
  }

  // Produces three pairs of files: the merged text under the original names, the top language
  // under "_1" and the bottom one under "_2". Unlike the single-language mode, it passes language
  // codes to the translator, not display names.
  Outcome bilingual(const std::string& srt, const Connection& c, const std::string& srt_path,
                    const std::string& json_path) const {
    const std::string top = config.top_language.value_or("zh");
    const std::string bottom = config.bottom_language.value_or("en");
    translation::TranslateBilingualInput in;
    in.concurrency_limit = kConcurrentChunks;
    in.srt_content = srt;
    in.source_language = detect_srt_source_language(srt);
    in.top_language = top;
    in.bottom_language = bottom;
    in.endpoint = c.settings.endpoint;
    in.api_key = c.settings.api_key;
    in.model = c.model;
    in.api_token = c.settings.service_token;
    in.task_type = "bilingualism";
    in.top_custom_prompt = prompt_for_language(c.settings.translation_prompts, top);
    in.bottom_custom_prompt = prompt_for_language(c.settings.translation_prompts, bottom);
    in.cancel_flag = cancel;
    in.use_custom_llm_endpoint = c.settings.uses_own_endpoint;
    auto r = translation::translate_bilingual_srt(std::move(in));
    if (!r) return failed(r.error());
    std::vector<Json> main = segment_values(r->segments);
    std::vector<Json> upper = segment_values(r->top_language_segments);
    std::vector<Json> lower = segment_values(r->bottom_language_segments);
    // Each language is replaced on its own, and both must succeed before either list is taken
    // over. The merged list is then rebuilt from the two new ones; without that, it would still
    // carry the wording from before the replacement.
    if (config.enable_ai_hot_words_replace) {
      stage(82.0f, "AI 热词替换中（上行）");
      auto u = batch_translation_hot_words(upper, top, c.settings.service_token, cancel);
      if (!u) return failed(u.error());
      stage(91.0f, "AI 热词替换中（下行）");
      auto d = batch_translation_hot_words(lower, bottom, c.settings.service_token, cancel);
      if (!d) return failed(d.error());
      upper = std::move(*u);
      lower = std::move(*d);
      main = text::merge_bilingual_segment_texts(main, upper, lower);
    }
    // The transcription's own pair is replaced last: until then it stays the
    // source a retry can start from.
    auto w = write_batch_translation_outputs({
        {std::move(upper), bilingual_side_path(srt_path, "_1"), bilingual_side_path(json_path, "_1")},
        {std::move(lower), bilingual_side_path(srt_path, "_2"), bilingual_side_path(json_path, "_2")},
        {std::move(main), srt_path, json_path},
    });
    if (!w) return failed(w.error());
    return completed(srt_path, json_path, r->input_tokens, r->output_tokens);
  }
};

}  // namespace

std::string language_display_name(const std::string& code) {
  for (const auto& l : kLanguageNames) {
    if (code == l.code) return l.name;
  }
  return code;
}

// A missing or blank prompt gives nullopt, so callers never pass on an empty one; " Keep names "
// comes back as "Keep names". The result is a copy, since the trimmed view points into the map's
// string.
std::optional<std::string> prompt_for_language(const std::map<std::string, std::string>& prompts,
                                               const std::string& code) {
  auto it = prompts.find(code);
  if (it == prompts.end()) return std::nullopt;
  const std::string_view trimmed = utf8::trim(it->second);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Guesses from the spoken text alone: line ends are made uniform first, then the text lines are
// joined with spaces into one string for the detector.
std::string detect_srt_source_language(const std::string& srt) {
  std::string joined;
  const std::string unix_text = text::unix_line_ends(srt);
  for (std::string_view line : text::srt_text_lines(unix_text, 20)) {
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  return ai::detect_text_language(std::string_view(joined));
}

std::string bilingual_side_path(const std::string& path, const std::string& suffix) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder, not to an extension. In "/p/a.srt.d/clip" the
  // dot is at 8 and the slash at 10, so the suffix is appended; in "/p/talk.srt" the dot at 7
  // splits the name, giving "/p/talk_1.srt".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + suffix;
  return path.substr(0, dot) + suffix + path.substr(dot);
}

// An unreadable file, broken JSON or a "segments" that is not an array gives nullopt, whereas an
// empty array gives an empty list. The elements themselves are not checked.
std::optional<std::vector<Json>> load_transcription_segments(const std::string& json_path) {
  auto bytes = platform::read_whole_file(json_path);
  if (!bytes) return std::nullopt;
  auto doc = json::parse(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("segments");
  if (it == doc->end() || !it->is_array()) return std::nullopt;
  return std::vector<Json>(it->begin(), it->end());
}

// Never fails on odd values: a time that is not a number counts as 0 and a text that is not a
// string as "". Blocks are numbered from 1 by position, whatever ids the segments carry.
std::string translation_srt_text(const std::vector<Json>& segments) {
  auto seconds = [](const Json& v) { return batch_srt_time(v.is_number() ? v.get<double>() : 0.0); };
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Json& s = segments[i];
    const Json& text = json::member(s, "text");
    if (i) out += '\n';
    out += fmt::format("{}\n{} --> {}\n{}\n", i + 1, seconds(json::member(s, "start")),
                       seconds(json::member(s, "end")), text.is_string() ? text.get<std::string>() : "");
  }
  return out;
}

// Works in two passes. If staging fails, the function returns before a single commit, so no target
// has been replaced. If a commit fails, the pairs before it are already in place, which is why
// callers put the pair they most need to keep last.
Result<void> write_batch_translation_outputs(const std::vector<TranslationOutputFiles>& pairs) {
  using platform::FileMode;
  using platform::StagedFile;
  // Taken once, so all JSON files of one call carry the same time.
  const std::string now = projects::rfc3339_utc_now();
  std::vector<std::pair<StagedFile, StagedFile>> staged;
  staged.reserve(pairs.size());
  for (const auto& p : pairs) {
    auto srt = StagedFile::stage(p.srt_path, translation_srt_text(p.segments), FileMode::Document);
    if (!srt) return fail("写入 SRT 文件失败: " + srt.error());
    const Json doc{{"generated_at", now}, {"segments", p.segments}};
    auto json_file = StagedFile::stage(p.json_path, projects::format_project_json(doc), FileMode::Document);
    if (!json_file) return fail("写入 JSON 文件失败: " + json_file.error());
    staged.emplace_back(std::move(*srt), std::move(*json_file));
  }
  // Commits follow the order of `pairs`, with the SRT ahead of its JSON; the bilingual mode relies
  // on its main pair coming last.
  for (auto& [srt, json_file] : staged) {
    if (auto r = srt.commit(); !r) return fail("写入 SRT 文件失败: " + r.error());
    if (auto r = json_file.commit(); !r) return fail("写入 JSON 文件失败: " + r.error());
  }
  return {};
}

BatchTranslationFileOutcome process_batch_translation_file(const EventSink& sink, const std::string& task_id,
                                                           const BatchTranslationFileInput& file,
                                                           const BatchTranslationConfig& config,
                                                           const std::shared_ptr<std::atomic<bool>>& cancel,
                                                           std::uint32_t position, std::uint32_t total) {
  auto folder = batch_transcriptions_folder(config.project_name, "批量翻译缺少项目名称");
  if (!folder) return failed(folder.error());
  const std::string dir = utf8::lossy(folder->string());
  const std::string base = batch_file_basename(file.name);
  const std::string srt_path = dir + "/" + base + ".srt";
  const std::string json_path = dir + "/" + base + ".json";
  std::error_code ec;
  // Looks at the entry itself without following a link, so a link to a missing target is not
  // skipped but goes on to the read below and fails there.
  if (!fs::exists(fs::symlink_status(srt_path, ec))) {
    Outcome skipped = failed(file.name + " 未转录，已跳过");
    skipped.kind = Outcome::Kind::Skipped;
    return skipped;
  }

  auto srt = platform::read_whole_file(srt_path);
  if (!srt) return failed("读取 SRT 文件失败: " + srt.error());
  // Checked here so that broken bytes end in a read error before settings are loaded or the
  // translator is called.
  if (!utf8::is_valid(*srt)) return failed("读取 SRT 文件失败: stream did not contain valid UTF-8");
  auto settings = load_batch_ai_settings();
  if (!settings) return failed(settings.error());
  Connection c{std::move(*settings), {}};
  // With its own endpoint the model comes from the settings; otherwise it is looked up for
  // translation, and a failed lookup fails the file.
  if (c.settings.uses_own_endpoint) {
    c.model = c.settings.model;
  } else {
    auto model = llm::read_ai_model_name("translation");
    if (!model) return failed(model.error());
    c.model = std::move(*model);
  }
  // Last look at the flag before the translator starts; from there on the flag itself is passed
  // along. A cancel is reported as a failure with this message, not as a kind of its own.
  if (cancel->load()) return failed("用户取消");

  const FileStep step{sink, task_id, file, config, cancel, position, total};
  // Only the exact value "bilingual" selects that mode; anything else is translated into a single
  // language.
  return config.translation_mode == "bilingual" ? step.bilingual(*srt, c, srt_path, json_path)
                                                : step.translate(*srt, c, srt_path, json_path);
}

}  // namespace quorle::batch
