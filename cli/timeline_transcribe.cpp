// The timeline transcription run: what an editor plug-in gets when it starts
// quorle with timeline-transcribe.

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "ai/fast_correction_local.h"
#include "cli/cli.h"
#include "cli/cli_result.h"
#include "cli/result_export.h"
#include "media/audio_info.h"
#include "media/ffmpeg_locate.h"
#include "media/media_probe.h"
#include "media/staged_output.h"
#include "models/folders.h"
#include "online/online_transcript.h"
#include "online/transcript_convert.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/settings_store.h"
#include "records/segment_copy.h"
#include "records/utf8.h"
#include "text/utf8.h"
#include "transcription/local_flow.h"

namespace quorle::cli {

namespace fs = std::filesystem;

namespace {

void line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string text_of(const fs::path& p) { return utf8::lossy(p.string()); }

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

constexpr std::array<std::string_view, 8> kVideoExtensions = {"mp4", "mov", "avi", "mkv", "flv", "wmv", "webm", "m4v"};

bool is_video(const std::string& path) {
  auto name = path_file_name(path);
  if (!name) return false;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = name->substr(dot + 1);
  if (!utf8::is_valid(ext)) return false;
  const std::string lower = text::to_lower(ext);
  for (auto v : kVideoExtensions)
    if (lower == v) return true;
  return false;
}

std::size_t count_non_empty(const std::vector<ResultSegment>& segments) {
  std::size_t k = 0;
  for (const auto& s : segments) k += !utf8::trim(s.text).empty();
  return k;
}

// d seconds of audio: over 45 minutes is refused; a duration that is not a
// positive number is sent as 0 and not limited.
Result<double> online_duration(double d) {
  if (!std::isfinite(d) || d <= 0) return 0.0;
  if (d > 2700) return fail("quorle_error=音频长度超过45分钟");
  return d;
}

std::vector<SegmentInput> ai_inputs(const std::vector<ResultSegment>& segments) {
  std::vector<SegmentInput> out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const ResultSegment& s = segments[i];
    SegmentInput in{std::to_string(i), s.start, s.end, s.text, std::nullopt};
    if (s.words) {
      in.words.emplace();
      for (const auto& w : online::to_plain_segments(*s.words)) in.words->push_back({w.text, w.start, w.end});
    }
    out.push_back(std::move(in));
  }
  return out;
}

std::vector<ResultSegment> ai_outputs(const std::vector<SegmentInput>& segments) {
  std::vector<ResultSegment> out;
  for (const auto& s : segments) {
    ResultSegment r{s.start, s.end, s.text, std::nullopt};
    if (s.words) {
      std::vector<online::TextSpan> spans;
      for (const auto& w : *s.words) spans.push_back({w.text, w.start, w.end});
      r.words = online::from_plain_segments(spans);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// AI line splitting and hot-word replacement; the segments stay as they are
// when it cannot run or gives nothing usable.
void ai_step(std::vector<ResultSegment>& segments, const CliTranscribeRequest& req) {
  line("====AI 校正与智能拆行中，进度 90%====");
  auto key = require_logged_in_user();
  if (!key) {
    line("  ⚠️ 获取 API Token 失败: " + key.error());
    line("  跳过 AI 校正，继续使用原始转录结果");
    return;
  }
  line("  ✓ 已从用户会话中获取 API Token");
  ai::FastCorrectionLocalArgs args;
  args.segments = ai_inputs(segments);
  line("options.max_subtitle_length: " + std::to_string(req.max_subtitle_length));
  args.max_subtitle_length = req.max_subtitle_length;
  args.api_token = *key;
  args.from = req.enable_online_transcript ? "dav_online" : "dav_local";
  args.language = req.language;
  auto corrected = ai::fast_correction_local_flow(args);
  if (!corrected) {
    line("quorle_error=" + corrected.error());
    return;
  }
  line("  校正完成，片段数: " + std::to_string(segments.size()) + " -> " + std::to_string(corrected->size()));
  auto reworked = ai_outputs(*corrected);
  collapse_segment_whitespace(reworked);
  const std::size_t k2 = count_non_empty(reworked);
  line("[CLI] AI 校正结果: total=" + std::to_string(reworked.size()) + ", non_empty=" + std::to_string(k2));
  if (k2 == 0) {
    line("  ⚠️ AI 校正返回空字幕，保留原始转录结果，避免导出空 SRT");
    return;
  }
  segments = std::move(reworked);
}

// Whether a project was there to take the result: false without a current
// project, which is no failure (the run then only writes its files).
Result<bool> update_project_file(const std::string& audio_path, const std::vector<ResultSegment>& segments,
                                 const std::string& language) {
  auto app = platform::read_app_json();
  if (!app) return fail(app.error());
  auto project = current_project_of(*app);
  if (!project) return false;
  if (auto stored = store_cli_segments(*project, audio_path, segments, language); !stored) return fail(stored.error());
  return true;
}

// The folder and its missing parents. An empty path names the working
// folder, which is there: an empty output option is passed on as it is.
std::error_code create_folders(const fs::path& folder) {
  std::error_code ec;
  if (!folder.empty()) fs::create_directories(folder, ec);
  return ec;
}

}  // namespace

Result<ExtractedAudio> extract_audio_track(const std::string& video, const std::string& output) {
  auto ffmpeg = media::find_ffmpeg();
  if (!ffmpeg) return fail(ffmpeg.error());
  auto stem = path_file_stem(video);
  if (!stem || !utf8::is_valid(*stem)) return fail("无法获取视频文件名");
  const fs::path target = fs::path(output) / (*stem + ".wav");
  if (auto ec = create_folders(target.parent_path()))
    return fail("创建输出目录失败: " + platform::os_error_text(ec.value()));
  line("  - 输入视频: " + video);
  line("  - 输出音频: " + text_of(target));

  // ffmpeg writes beside the target and the file takes its place once checked:
  // an earlier extraction may be the audio a project names.
  media::StagedRun run;
  run.args = {"-i", video, "-vn", "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", "-y"};
  run.empty =
      "生成的音频文件为空（0 字节）。可能的原因：\n1. 输入视频没有音频轨道\n2. 音频编解码器不支持\n3. "
      "视频文件已损坏\n\n请查看上面的 FFmpeg 输出以获取更多详细信息。";
  run.check = [&](const std::string& held, std::string_view log) -> Result<void> {
    line("  FFmpeg stderr: " + std::string(log));
    struct stat st;
    if (::stat(held.c_str(), &st) != 0) return fail("无法读取文件元数据: " + platform::os_error_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    char mb[64];
    std::snprintf(mb, sizeof mb, "%.2f", static_cast<double>(size) / 1048576.0);
    line("  生成的音频文件大小: " + std::to_string(size) + " bytes (" + mb + " MB)");
    if (size < 1000)
      line("  ⚠️ 警告：音频文件大小异常小（" + std::to_string(size) + " bytes），可能存在问题");
    // Without a length to hold it to, a cut-off file would pass for the whole sound.
    const auto seconds = media::source_audio_seconds(video, log);
    if (!seconds)
      return fail("无法检查生成的音频是否完整: 无法得知视频音轨的时长（未找到 ffprobe，FFmpeg 也未报告时长）");
    // 16 kHz mono 16-bit, as asked above (WavSpec's default).
    if (auto checked = media::check_wav_output(held, media::WavSpec{}, *seconds); !checked)
      return fail("生成的音频文件无效: " + checked.error());
    return {};
  };
  auto staged = media::run_ffmpeg_staged(*ffmpeg, std::move(run), target);
  if (!staged) return fail(staged.error());
  // What the run reads next is this file as it holds it, not whatever the
  // name in the output folder leads to once it is there.
  auto held = staged->hold_for_reading(target.filename().string());
  if (!held) return fail("保存音频文件失败: " + held.error());
  if (auto saved = staged->commit(); !saved) return fail("保存音频文件失败: " + saved.error());
  line("✓ 音频提取成功");
  return ExtractedAudio{text_of(target), std::move(*held)};
}

Result<CliTranscribeOutcome> cli_transcribe(const CliTranscribeRequest& req) {
  const std::string rule(37, '=');
  line("开始转录流程");
  line(rule);
  line("名称: " + req.name);
  line("来源: " + req.from);
  line("输入音频文件: " + req.audio_file_path);
  line("模型: " + req.model);
  line("语言: " + req.language);
  line("单行字幕最大长度: " + std::to_string(req.max_subtitle_length));
  line(std::string("AI 智能拆行与热词替换: ") + (req.enable_ai_correction ? "开启" : "关闭"));
  line(rule);
  line("");

  std::string audio = req.audio_file_path;
  const std::string from(utf8::trim(req.from));
  if (const std::string tag = utf8::ascii_lower(from); tag == "pr" || tag == "cli") {
    line("✓ " + from + " 来源，保留原始音频路径");
  } else {
    audio = text_of(media::get_short_path_name(audio));
    line("✓ 音频路径已转换为短路径: " + audio);
  }

  if (!exists(audio)) return fail("quorle_error=渲染的音频文件不存在: " + audio);
  // What the transcription reads: the user's own file, or the sound this run
  // extracted as the run holds it (`audio` names it for the project and the
  // transcript's file names).
  std::optional<ExtractedAudio> extracted;
  if (is_video(audio)) {
    line("检测到视频文件，正在提取音频...");
    auto made = extract_audio_track(audio, req.output);
    if (!made) return fail("quorle_error=音频提取失败: " + made.error());
    extracted.emplace(std::move(*made));
    audio = extracted->path;
  }
  const std::string readable = extracted ? extracted->held.path() : audio;
  if (auto ec = create_folders(req.output))
    return fail("quorle_error=创建输出目录失败: " + platform::os_error_text(ec.value()));

  line("====媒体文件导入项目中，进度 3%====");
  std::optional<std::string> import_error;
  if (auto imported = cli_current_project_path(audio, req.name, readable); !imported) {
    import_error = imported.error();
    line("⚠️  自动导入失败: " + imported.error());
    line("  继续使用原始文件路径");
    line("");
  } else {
    line("✅ 媒体文件已导入到项目");
    audio = imported->second;
  }

  Result<TranscriptionResultFile> result = fail("");
  if (!req.enable_online_transcript) {
    auto models = models::get_model_cache_dir();
    if (!models) return fail("quorle_error=" + models.error());
    // Later look-ups of the voice-activity and alignment models take this folder first.
    ::setenv("QORLE_MODEL_DIR", models->c_str(), 1);
    result = transcription::transcribe_local(req.max_subtitle_length, readable, req.model, req.language);
    if (!result) return fail("quorle_error=" + result.error());
  } else {
    line("====启用远程转录，进度 3%====");
    auto key = require_logged_in_user();
    if (!key) return fail("quorle_error=无法获取 API Token: " + key.error());
    line("  ✓ 已从用户会话中获取 API Token");
    auto info = media::read_wav_info(readable);
    if (!info) return fail("quorle_error=获取音频信息失败: " + info.error());
    auto duration = online_duration(info->duration);
    if (!duration) return fail(duration.error());
    line("====开始远程转录，进度 10%====");
    result = online::online_transcribe_flow(readable, req.language, *key, *duration, req.max_subtitle_length);
    if (!result) return fail("quorle_error= " + result.error());
    line("  ✓ 远程转录完成");
  }

  const std::size_t n = result->segments.size();
  line("segmentLength=" + std::to_string(n));
  if (n == 0) return fail("quorle_error=转录结果为空，未生成任何时间线字幕片段");
  std::vector<ResultSegment> segments = cli_segment_copy(result->segments);
  collapse_segment_whitespace(segments);
  const std::size_t k = count_non_empty(segments);
  line("[CLI] 原始字幕片段: total=" + std::to_string(n) + ", non_empty=" + std::to_string(k));
  if (k == 0) return fail("quorle_error=转录 后未生成有效字幕片段，已停止导出空 SRT");
  line(std::string("options.enable_ai_correction=") + (req.enable_ai_correction ? "true" : "false") +
       ", options.enable_online_transcript=" + (req.enable_online_transcript ? "true" : "false"));

  if (req.enable_ai_correction) ai_step(segments, req);

  // The WAV, the SRT and the JSON are separate files, each whole or as it
  // was: a run stopped between them leaves some new and some earlier.
  auto stem = path_file_stem(audio);
  const std::string base = stem && utf8::is_valid(*stem) ? *stem : req.name;
  auto files = export_srt_and_json(segments, req.output, base, req.language);
  std::optional<std::string> output_gone;
  if (!files && !req.output.empty() && !fs::is_directory(req.output)) {
    // The output folder went during the run (its project was deleted): the
    // transcript goes where a run without a project keeps its files, beside
    // the media, and the run fails naming that place. Only that one folder is
    // made: a deleted project's folder is not made again.
    const fs::path beside = fs::path(req.audio_file_path).parent_path() / "transcriptions";
    std::error_code ec;
    fs::create_directory(beside, ec);
    if (!ec) {
      output_gone = "输出目录已不存在: " + req.output;
      files = export_srt_and_json(segments, text_of(beside), base, req.language);
    }
  }
  if (!files) return fail("quorle_error=" + files.error());
  line("srt_file_path=" + files->first);
  line("json_file_path=" + files->second);

  (void)cli_current_project_path(audio, req.name, readable);

  CliTranscribeOutcome outcome{segments.size(), files->first, files->second, output_gone};
  if (auto updated = update_project_file(audio, segments, req.language); !updated) {
    line("  ⚠️ 更新项目文件失败: " + updated.error());
    // The run goes on to its end, but its caller must not report success:
    // the user's project lacks what the run made. A failed import is
    // usually why the update failed too, so both are told.
    outcome.project_not_updated = (output_gone ? *output_gone + "；" : std::string()) +
                                  (import_error ? "自动导入失败: " + *import_error + "；" : std::string()) +
                                  "更新项目文件失败: " + updated.error();
  } else if (!*updated) {
    line("  ⚠️ 更新项目文件失败: 未找到当前项目");
  } else {
    line("  ✓ 字幕数据已更新到项目文件");
  }
  line("====转录完成，进度 100%====");
  return outcome;
}

std::optional<std::string> project_update_failure(const CliTranscribeOutcome& outcome) {
  if (!outcome.project_not_updated) return std::nullopt;
  std::string text = "quorle_error=转录结果未能写入项目: " + *outcome.project_not_updated + "；转录文件保存在: ";
  text += outcome.srt_path.value_or("");
  if (outcome.json_path) text += "、" + *outcome.json_path;
  return text;
}

}  // namespace quorle::cli
