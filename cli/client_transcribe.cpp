// quorle-cli's transcribe and batch-transcribe: what the client adds around
// the shared command-line transcription run.

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "alignment/ctc_model.h"
#include "cli/cli.h"
#include "cli/cli_result.h"
#include "cli/client_app.h"
#include "models/folders.h"
#include "models/lookup.h"
#include "records/utf8.h"
#include "transcription/model_rules.h"

namespace quorle::cli {

namespace {

using Clock = std::chrono::steady_clock;

// The flush matters when stdout is a pipe: the C library then buffers in blocks, and a reading
// program would see the progress lines only in bulk or at exit.
void out_line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The steady clock never jumps when the system time is set, so a duration cannot turn negative.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The output folder, created; the failure line when it cannot be.
std::optional<std::string> output_folder(const std::optional<std::string>& option, const std::string& media_path) {
  // A given option is used exactly as it stands; only without one is a folder worked out from the
  // media path.
  if (option) return *option;
  auto dir = default_output_dir(media_path);
  if (!dir) {
    std::fprintf(stderr, "❌ %s\n", dir.error().c_str());
    return std::nullopt;
  }
  return *dir;
}

void print_result(const CliTranscribeOutcome& outcome, double seconds) {
  out_line("执行耗时 " + format_minutes(seconds) + " 分钟");
  out_line("生成段落: " + std::to_string(outcome.segment_count));
  out_line("srt 文件: " + outcome.srt_path.value_or("未生成"));
}

}  // namespace

bool parse_cli_flag(std::string_view text) { return parse_bool_option(std::nullopt, std::string(text), false); }

// The stem of the media path, or "output" when there is none, when it is not valid UTF-8 or when
// it is only whitespace. Trimming serves the test alone: blanks around a real name stay in the
// result.
std::string default_run_name(std::string_view media_path) {
  auto stem = path_file_stem(media_path);
  if (stem && utf8::is_valid(*stem) && !utf8::trim(*stem).empty()) return *stem;
  return "output";
}

// Checks in order of need: the model's own file first, then whether its kind needs the alignment
// model as well. Both gaps give the same message, so the caller cannot tell which of the two files
// is absent.
Result<void> check_local_model_ready(const std::string& model) {
  if (!models::find_model_path(model)) {
    // Only a model that is not there asks for a download: a models folder
    // that could not be had (a read-only home) says why.
    if (auto folder = models::get_model_cache_dir(); !folder) return fail(folder.error());
    return fail(std::string(kModelMissingMessage));
  }
  // Other kinds need nothing beyond their own file, so the alignment lookup and its printed search
  // are skipped for them.
  if (!transcription::is_sonus_model(model)) return {};
  // Lowered first and searched as a substring, so "Parakeet-TDT-0.6B-JA-int8" passes too.
  if (utf8::ascii_lower(model).find("parakeet-tdt-0.6b-ja") != std::string::npos) return {};
  // Engine models other than the Japanese parakeet give no word times of
  // their own: the forced-alignment model must be there too. The lookup
  // prints where it searched and what it found.
  if (alignment::find_wav2vec2_model()) return {};
  return fail(std::string(kModelMissingMessage));
}

namespace {

constexpr std::string_view kErrorPrefix = "quorle_error=";

// Strips in a loop because a text may have been prefixed more than once on its way here:
// "quorle_error= quorle_error=x" becomes "x". The result is a view, so the text passed in must
// outlive it.
std::string_view without_error_prefix(std::string_view text) {
  std::string_view rest = utf8::trim(text);
  while (rest.starts_with(kErrorPrefix)) rest = utf8::trim(rest.substr(kErrorPrefix.size()));
  return rest;
}

}  // namespace

// The old prefix goes before the file name is put in front, so the line carries one prefix, at its
// start: "quorle_error=bad" for a.wav is reported as "quorle_error=a.wav: bad".
void report_cli_error(std::string_view text, std::string_view file) {
  report_cli_error(std::string(file) + ": " + std::string(without_error_prefix(text)));
}

// Writes the same line to stderr and stdout, so a caller reading either stream finds it. A text
// containing one of the phrases below is replaced as a whole by the common missing-model message,
// a file name in front included.
void report_cli_error(std::string_view text) {
  std::string_view rest = without_error_prefix(text);
  // The array size must equal the number of phrases. A spare slot would be an empty view, which
  // find() meets at position 0 of every text, and every error would then read as a missing model.
  static constexpr std::array<std::string_view, 7> kMissingModel = {"请先到quorle软件中下载该模型",
                                                                    "请先到quorle软件中下载模型",
                                                                    "请先下载转录模型",
                                                                    "请先下载对齐模型",
                                                                    "模型未找到",
                                                                    "未找到 Wav2Vec2 模型",
                                                                    "没找到语音识别vad模型"};
  for (auto m : kMissingModel)
    if (rest.find(m) != std::string_view::npos) {
      rest = kModelMissingMessage;
      break;
    }
  const std::string line = std::string(kErrorPrefix) + std::string(rest) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// Two decimals with a point whatever the locale, which printf would not promise: 90 seconds give
// "1.50". A number too long for the buffer gives "0.00".
std::string format_minutes(double seconds) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds / 60.0, std::chars_format::fixed, 2);
  return ec == std::errc() ? std::string(buf, end) : std::string("0.00");
}

// Settles the folder and the model before the run starts; each failure ends with exit code 1 and
// without the completion lines.
int cmd_transcribe(TimelineTranscribeArgs args) {
  out_line("开始转录");
  const auto start = Clock::now();
  CliTranscribeRequest request;
  // A name of only blanks counts as not given.
  request.name = args.name && !utf8::trim(*args.name).empty() ? *args.name : default_run_name(args.audio_file_path);
  // The alias is resolved before the readiness check, so the check and the run look at the same
  // model name.
  request.model = resolve_model_alias(args.model);
  request.enable_online_transcript = parse_cli_flag(args.enable_online_transcript);
  auto output = output_folder(args.output, args.audio_file_path);
  if (!output) return 1;
  request.output = *output;
  request.enable_ai_correction = parse_cli_flag(args.enable_ai_correction);
  // An online run uses no local model, so a missing one must not stop it.
  if (!request.enable_online_transcript) {
    if (auto ready = check_local_model_ready(request.model); !ready) {
      report_cli_error(ready.error());
      return 1;
    }
  }
  out_line("📁 输出目录: " + request.output);
  request.from = args.from;
  request.audio_file_path = args.audio_file_path;
  request.language = args.language;
  request.max_subtitle_length = args.max_subtitle_length;
  request.enable_noise_reduction = false;
  auto outcome = run_cli_on_runtime(request);
  if (!outcome) {
    report_cli_error(outcome.error());
    return 1;
  }
  // A run can succeed and still fail to store its result in the project; that counts as a failure
  // here, so the completion line below is not printed.
  if (auto unstored = project_update_failure(*outcome)) {
    report_cli_error(*unstored);
    return 1;
  }
  out_line("转录完成！");
  print_result(*outcome, seconds_since(start));
  return 0;
}

// One output folder and one model check serve the whole batch, so a missing model is reported once
// and not per file. After that a failing file is reported and counted, and the next one still
// runs.
int cmd_batch_transcribe(BatchTranscribeArgs args) {
  // The first file decides the default folder for all of them; the test keeps front() from being
  // called on an empty list.
  auto output = output_folder(args.output, args.files.empty() ? std::string() : args.files.front());
  if (!output) return 1;
  const std::string model = resolve_model_alias(args.model);
  const bool online = parse_cli_flag(args.enable_online_transcript);
  if (!online) {
    if (auto ready = check_local_model_ready(model); !ready) {
      report_cli_error(ready.error());
      return 1;
    }
  }
  int failures = 0;
  for (const auto& file : args.files) {
    // Restarted per file, so the minutes printed are those of this file alone.
    const auto start = Clock::now();
    CliTranscribeRequest request;
    request.name = default_run_name(file);
    std::fputs(("\n=== 批量转录: " + file + " ===\n").c_str(), stdout);
    std::fflush(stdout);
    request.from = "cli";
    request.audio_file_path = file;
    request.output = *output;
    request.model = model;
    request.language = args.language;
    request.max_subtitle_length = args.max_subtitle_length;
    request.enable_noise_reduction = false;
    request.enable_ai_correction = parse_cli_flag(args.enable_ai_correction);
    request.enable_online_transcript = online;
    auto outcome = run_cli_on_runtime(request);
    if (!outcome) {
      report_cli_error(outcome.error(), file);
      ++failures;
      continue;
    }
    if (auto unstored = project_update_failure(*outcome)) {
      report_cli_error(*unstored, file);
      ++failures;
      continue;
    }
    out_line("文件名: " + file);
    print_result(*outcome, seconds_since(start));
  }
  // One failure among many is enough for exit code 1; an empty list gives 0.
  return failures > 0 ? 1 : 0;
}

}  // namespace quorle::cli
