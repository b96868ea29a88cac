/*
 * Turns a recording into speech spans and chunk files. detect_speech_chunks loads the samples,
 * runs the FireRed detector and falls back to Silero when that detector cannot be loaded; both
 * paths end in one list of spans in seconds. join_spans_into_chunks then decides where the audio
 * is cut, while the unjoined spans go back to the caller beside the files. The model finders share
 * one ordered list of places, tried after the environment variables. Native handles are freed by
 * hand here, so the order of the free calls and the returns matters.
 */
#include "transcription/vad_chunking.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "media/audio_info.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "transcription/audio_load.h"
#include "transcription/engine_api.h"
#include "transcription/transcription_log.h"

namespace quorle::transcription {
namespace fs = std::filesystem;
namespace {

constexpr double kJoinGap = 2.0;
constexpr const char* kFireRedFile = "firered-vad.gguf";
constexpr const char* kSileroFile = "ggml-silero-v6.2.0.bin";

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// file.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The first name whose value points to an existing regular file wins. Unset, empty or stale values
// are passed over, so a wrong variable does not end the search.
std::optional<fs::path> from_env(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v && regular_file(v)) return fs::path(v);
  }
  return std::nullopt;
}

void log_spans(const std::vector<Span>& spans) {
  err_line(fmt::format("[VAD] 检测到 {} 个语音段落", spans.size()));
  for (std::size_t i = 0; i < spans.size(); ++i)
    err_line(fmt::format("[VAD]   段落 {}: {:.2f}s - {:.2f}s (时长: {:.2f}s)", i + 1, spans[i].first, spans[i].second,
                         spans[i].second - spans[i].first));
}

}  // namespace

// The order is the priority, since both finders take the first match. Entries are candidates and
// need not exist.
std::vector<fs::path> vad_model_places(const std::string& f) {
  std::vector<fs::path> out;
  if (auto exe = platform::current_executable()) {
    std::error_code ec;
    // Resolving links makes the folders relative to the real binary and not to a link to it. If
    // that fails, the path as reported is used.
    fs::path canon = fs::canonical(*exe, ec);
    fs::path p = (ec ? *exe : canon).parent_path();
    out.push_back(p / "resources" / f);
    out.push_back(p / ".." / "Resources" / "resources" / f);
    out.push_back(p / ".." / "resources" / f);
    out.push_back(p / f);
    out.push_back(p / ".." / f);
    out.push_back(p / ".." / ".." / f);
  }
  out.push_back(platform::app_data_dir() / "resources" / f);
  return out;
}

std::optional<fs::path> find_firered_vad_model() {
  if (auto p = from_env({"QUORLE_FIRERED_VAD_MODEL_PATH", "QUORLE_VAD_MODEL_PATH", "VAD_MODEL_PATH"})) return p;
  for (const auto& p : vad_model_places(kFireRedFile))
    if (regular_file(p)) return p;
  return std::nullopt;
}

// Unlike the FireRed search, each step is logged, so a failed lookup can be traced from the log. A
// place that exists but is not a regular file, such as a folder, is logged as found and then
// passed over.
std::optional<fs::path> find_silero_vad_model() {
  err_line("[VAD] 开始通用查找 VAD 模型");
  for (const char* n : {"QUORLE_VAD_MODEL_PATH", "VAD_MODEL_PATH"}) {
    const char* v = std::getenv(n);
    if (!v) continue;
    err_line(fmt::format("[VAD] 检查环境变量 {}: {}", n, v));
    if (*v && regular_file(v)) {
      err_line(fmt::format("[VAD] ✓ 通过环境变量找到 VAD 模型: {}", v));
      return fs::path(v);
    }
  }
  if (auto exe = platform::current_executable()) err_line("[VAD] 可执行文件路径: " + exe->string());
  for (const auto& p : vad_model_places(kSileroFile)) {
    err_line("[VAD]   检查: " + p.string());
    std::error_code ec;
    if (!fs::exists(p, ec)) continue;
    err_line("[VAD] ✓ 找到 VAD 模型: " + p.string());
    if (fs::is_regular_file(p, ec)) {
      err_line(fmt::format("[VAD] ✓ 文件验证通过，大小: {} bytes", fs::file_size(p, ec)));
      return p;
    }
  }
  err_line("[VAD] ✗ 未找到 VAD 模型文件");
  return std::nullopt;
}

// Returns half-open sample ranges at 16 kHz, not seconds; the caller converts them.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> detect_speech_silero(const std::string& model_path,
                                                                              const std::vector<float>& samples) {
  const auto n = static_cast<std::int64_t>(samples.size());
  err_line("[VAD] 使用 VAD 模型: " + model_path);
  err_line(fmt::format("[VAD] 音频样本数: {}", n));
  std::error_code ec;
  if (!fs::exists(fs::status(model_path, ec))) return fail("VAD 模型文件不存在: " + model_path);
  err_line("[VAD] 正在创建 VAD 上下文...");
  const EngineApi& api = engine_api();
  const std::string kNull = "Whisper returned a null pointer.";
  whisper_vad_context* ctx = api.vad_init(model_path.c_str(), VadContextOptions{});
  if (!ctx) {
    err_line("[VAD] 创建 VAD 上下文失败！");
    err_line("[VAD] 模型路径: " + model_path);
    err_line("[VAD] 错误详情: " + kNull);
    return fail("创建 VAD 上下文失败: " + kNull + ". 模型路径: " + model_path);
  }
  err_line("[VAD] VAD 上下文创建成功");
  err_line("[VAD] 正在检测语音段落...");
  whisper_vad_segments* segs = api.vad_segments(ctx, VadDetectOptions{}, samples.data(), static_cast<int>(n));
  if (!segs) {
    // The context already exists at this point, so this early return has to free it.
    api.vad_context_free(ctx);
    return fail("VAD 检测失败: " + kNull);
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (int i = 0; i < api.vad_n_segments(segs); ++i) {
    auto at = [&](float t) {
      // Times arrive in hundredths of a second: 250 gives 2.5 s, which is sample 40000. The clamp
      // keeps rounding or a late end from pointing past the last sample.
      auto v = static_cast<std::int64_t>(std::round(t / 100.0f * 16000.0f));
      return std::clamp<std::int64_t>(v, 0, n);
    };
    auto a = at(api.vad_t0(segs, i));
    auto b = at(api.vad_t1(segs, i));
    // Drops ranges that rounding or clamping left empty, for example one that starts and ends
    // beyond the audio and becomes n to n.
    if (a < b) out.emplace_back(a, b);
  }
  // The ranges are plain numbers copied into out, so both native objects can go before the result
  // is logged.
  api.vad_segments_free(segs);
  api.vad_context_free(ctx);
  err_line(fmt::format("[VAD] 检测到 {} 个语音段落", out.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    float a = static_cast<float>(out[i].first) / 16000.0f, b = static_cast<float>(out[i].second) / 16000.0f;
    err_line(fmt::format("[VAD]   段落 {}: {:.2f}s - {:.2f}s (时长: {:.2f}s)", i + 1, a, b, b - a));
  }
  return out;
}

// Greedy, in one pass, and expects spans in time order. With max 30, spans 0-10, 11-25 and 26-40
// give 0-25 and 26-40: the second joins, but the third would stretch the chunk to 40 s.
std::vector<Span> join_spans_into_chunks(const std::vector<Span>& spans, double max) {
  std::vector<Span> out;
  auto emit = [&](double s, double e) {
    if (e - s <= max) {
      out.emplace_back(s, e);
      return;
    }
    // A span over the limit is cut at fixed steps, without looking for silence: 5-75 with max 30
    // becomes 5-35, 35-65 and 65-75. The step is max itself, so max must be above zero for the
    // loop to advance.
    for (double t = s; t < e; t += max) out.emplace_back(t, std::min(t + max, e));
  };
  if (spans.empty()) return out;
  double s = spans[0].first, e = spans[0].second;
  for (std::size_t i = 1; i < spans.size(); ++i) {
    auto [a, b] = spans[i];
    if (a - e < kJoinGap && b - s <= max) {
      e = b;
    } else {
      emit(s, e);
      s = a;
      e = b;
    }
  }
  // The loop emits a chunk only when the next one opens, so the last one is still pending here.
  emit(s, e);
  return out;
}

Result<SpeechChunks> detect_speech_chunks(const fs::path& audio, double max_chunk_s) {
  auto samples = load_audio_16k(audio);
  if (!samples) return fail(samples.error());
  auto model = find_firered_vad_model();
  if (!model) {
    err_line("未找到 VAD 模型文件");
    return fail("没找到语音识别vad模型");
  }
  std::string mp = model->string();
  // The native loader takes a C string, which would end at an embedded NUL and name a different
  // file.
  if (auto pos = mp.find('\0'); pos != std::string::npos)
    return fail(fmt::format("VAD 模型路径包含非法字符：nul byte found in provided data at position: {}", pos));
  const EngineApi& api = engine_api();
  std::vector<Span> spans;
  if (sonus_firered_vad* vad = api.firered_load(mp.c_str())) {
    float* pairs = nullptr;
    std::int32_t count = 0;
    int rc = api.firered_detect(vad, samples->data(), static_cast<std::int32_t>(samples->size()), &pairs, &count, 0.4f,
                                0.2f, 0.2f);
    // Freed before rc is looked at, so the detector is released on success and on failure alike.
    api.firered_free(vad);
    if (rc != 0) return fail(fmt::format("firered_vad_detect failed with rc={}", rc));
    for (std::int32_t i = 0; i < count; ++i) {
      // Start and end alternate in one flat array: with count 2, pairs[0] and pairs[1] are the
      // first span, pairs[2] and pairs[3] the second.
      double a = pairs[2 * i], b = pairs[2 * i + 1];
      if (b > a) spans.emplace_back(a, b);
    }
    // The buffer is released with free, not delete, and only after its values were copied into
    // spans.
    std::free(pairs);
    log_spans(spans);
  } else {
    err_line("[VAD] firered_vad_init returned null, fallback to Silero VAD detect_vad_segments");
    auto silero = find_silero_vad_model();
    if (!silero) return fail("没找到 Silero VAD 模型");
    auto ranges = detect_speech_silero(silero->string(), *samples);
    if (!ranges) return fail(ranges.error());
    for (auto [a, b] : *ranges) spans.emplace_back(static_cast<double>(a) / 16000.0, static_cast<double>(b) / 16000.0);
  }
  // Splitting works from the audio path, so the samples are no longer needed. clear alone would
  // keep the capacity allocated; shrink_to_fit asks for it back.
  samples->clear();
  samples->shrink_to_fit();
  // No speech found is not an error: the whole recording becomes one chunk and one span, so
  // recognition still has something to work on.
  if (spans.empty()) {
    auto d = media::get_audio_duration(audio);
    if (!d) return fail(d.error());
    return SpeechChunks{{media::ChunkFile{audio.string(), 0.0}}, {{0.0, *d}}};
  }
  auto files = media::split_wav_segments(audio, join_spans_into_chunks(spans, max_chunk_s));
  if (!files) return fail(files.error());
  return SpeechChunks{std::move(*files), std::move(spans)};
}

}  // namespace quorle::transcription
