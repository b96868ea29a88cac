// wav2vec2 scores from the GGUF alignment model, run in-process by the speech engine.
// The engine loads the model on every call, so the timing line includes the load.

#include <chrono>
#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "alignment/ctc_model.h"
#include "alignment/wav2vec2_logits.h"
#include "engine/sonus.h"
#include "models/folders.h"
#include "records/utf8.h"

namespace quorle::alignment {
namespace {

constexpr int kEngineThreads = 4;

struct LogitsBlock {
  float* p;
  ~LogitsBlock() {
    if (p) sonus_logits_free(p);
  }
};

Result<Wav2Vec2Logits> run_engine(const fs::path& model, const std::vector<float>& samples, double audio_s) {
  const std::string path = utf8::lossy(model.native());
  if (auto nul = path.find('\0'); nul != std::string::npos)
    return fail("模型路径包含非法 NUL 字符：nul byte found in provided data at position: " + std::to_string(nul));
  if (samples.size() > static_cast<std::size_t>(INT_MAX)) return fail("音频样本过多");
  const auto start = std::chrono::steady_clock::now();
  int frames = 0, width = 0, unused = 0;
  float seconds_per_frame = 0.0f;
  LogitsBlock block{sonus_wav2vec2_logits(path.c_str(), samples.data(), static_cast<int>(samples.size()),
                                          kEngineThreads, &frames, &width, &unused, &seconds_per_frame)};
  if (!block.p) return fail("sonus-sys 未返回 logits，模型路径：" + path);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print(stderr, "[CTC] 对齐耗时：{:.3f}s, 音频：{:.2f}s, 推理速度：{:.2f}x\n", elapsed, audio_s,
             elapsed > 0 ? audio_s / elapsed : 0.0);
  if (frames <= 0 || width <= 0) return fail("Sonus wav2vec2 返回了空的 logits shape");

  Wav2Vec2Logits r;
  const auto v = static_cast<std::size_t>(width);
  for (std::size_t t = 0; t < static_cast<std::size_t>(frames); ++t) {
    r.logits.emplace_back(block.p + t * v, block.p + t * v + v);
    r.frame_times.push_back(static_cast<double>(t) * static_cast<double>(seconds_per_frame));
  }
  r.duration = static_cast<double>(seconds_per_frame) * frames;
  if (!(r.duration > 0)) return fail("Sonus wav2vec2 返回了无效时长");
  return r;
}

}  // namespace

Result<Wav2Vec2Logits> wav2vec2_gguf_logits(std::vector<float> samples, std::uint32_t sample_rate) {
  const auto dirs = models::get_model_dir_env_first();
  const auto model = find_model_file(dirs, kGgufAlignModel);
  if (!model) return fail(model_not_found(dirs));
  if (samples.empty()) return fail(kNoSamples);
  normalise_peak(samples);
  const double audio_s = sample_rate ? static_cast<double>(samples.size()) / sample_rate : 0.0;
  auto r = run_engine(*model, samples, audio_s);
  if (!r) return fail("Wav2Vec2 推理失败：" + r.error());
  return r;
}

}  // namespace quorle::alignment
