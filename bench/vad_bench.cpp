// Speed of the two voice-activity detectors on 10 minutes of audio, in seconds of audio per
// second, with 1 and 4 threads; FireRedVAD's probabilities against a plain pass, and its
// memory on three hours. Both models are synthetic at the real models' sizes (speed
// does not depend on the weights). FireRedVAD runs on its calling thread, so its 4-thread
// figure is four calls on quarters of the audio at once, as a caller would split it.
// Where ONNX Runtime and the Silero v5 weights are present, the whisper VAD at the
// pipeline's settings (the options' defaults) on those weights, converted, against ONNX
// Runtime on one thread running the ONNX file itself, on the same audio in the same run.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "engine/families/firered_vad/firered_vad.h"
#include "engine/families/whisper_vad/whisper_vad.h"
#include "testing/firered_vad_model.h"
#include "testing/whisper_vad_model.h"
#ifdef QUORLE_SILERO_VAD_DIR
#include "platform/process.h"
#include "testing/silero_ort.h"
#endif

namespace {

namespace fs = std::filesystem;
constexpr int kRate = 16000;
constexpr int kSeconds = 600;

// 2 s of a wobbling tone over noise, then 1 s of quiet noise, repeated.
std::vector<float> audio() {
  std::vector<float> a(static_cast<size_t>(kSeconds) * kRate);
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (size_t i = 0; i < a.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const bool voiced = std::fmod(t, 3.0) < 2.0;
    a[i] =
        noise(rng) + (voiced ? 0.3f * static_cast<float>(std::sin(2 * M_PI * (200 + 50 * std::sin(t * 3)) * t)) : 0.0f);
  }
  return a;
}

#ifdef QUORLE_SILERO_VAD_DIR
void compare_with_onnx_runtime(const fs::path& dir, const std::vector<float>& samples) {
  const std::string onnx = std::string(QUORLE_SILERO_VAD_DIR) + "/silero_vad_half.onnx";
  const fs::path bin = dir / "silero-v5.bin";
  auto run = quorle::platform::run_process(
      "/usr/bin/python3",
      {std::string(QUORLE_SOURCE_DIR) + "/tools/silero_vad_convert.py", "--version", "5.0.0", onnx, bin.string()});
  if (!run || !run->success()) {
    std::printf("Silero v5 against ONNX Runtime: skipped (%s cannot be converted)\n", onnx.c_str());
    return;
  }
  quorle::testing::SileroOrt ort(onnx, 1);
  whisper_vad_context* ctx = whisper_vad_init_from_file_with_params(bin.c_str(), whisper_vad_context_options{});
  whisper_vad_context_options four;  // the setting before one thread became the default
  four.n_threads = 4;
  whisper_vad_context* ctx4 = whisper_vad_init_from_file_with_params(bin.c_str(), four);
  if (!ctx || !ctx4 || !ort.error().empty()) {
    std::printf("Silero v5 against ONNX Runtime: skipped (%s)\n", ort.error().c_str());
    return;
  }
  std::vector<float> theirs;
  const int n = static_cast<int>(samples.size());
  // Interleaved, so both see the same load.
  std::vector<double> ours_s, theirs_s, four_s;
  for (int i = 0; i < 3; ++i) {
    ours_s.push_back(bench::median_seconds(1, [&] { whisper_vad_detect_speech(ctx, samples.data(), n); }));
    theirs_s.push_back(bench::median_seconds(1, [&] { theirs = ort.probs(samples); }));
    // the old setting once only: it is slow, the more so on a loaded machine
    if (i == 0) four_s.push_back(bench::median_seconds(1, [&] { whisper_vad_detect_speech(ctx4, samples.data(), n); }));
  }
  std::sort(ours_s.begin(), ours_s.end());
  std::sort(theirs_s.begin(), theirs_s.end());
  const std::vector<float>& ours = whisper_vad_probs(ctx);
  float worst = 0.0f;
  for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i)
    worst = std::max(worst, std::fabs(ours[i] - theirs[i]));
  std::printf("Silero v5, whisper VAD (%d thread): %8.1f s of audio per second (%.3f s)\n",
              whisper_vad_context_options{}.n_threads, kSeconds / ours_s[1], ours_s[1]);
  std::printf("Silero v5, ONNX Runtime (1 thread): %8.1f s of audio per second (%.3f s)\n", kSeconds / theirs_s[1],
              theirs_s[1]);
  std::printf("whisper VAD time / ONNX Runtime time: %.2fx (largest probability difference %.2g)\n",
              ours_s[1] / theirs_s[1], worst);
  const std::vector<float>& by_four = whisper_vad_probs(ctx4);
  float moved = by_four.size() == ours.size() ? 0.0f : 1.0f;
  for (size_t i = 0; i < std::min(ours.size(), by_four.size()); ++i)
    moved = std::max(moved, std::fabs(ours[i] - by_four[i]));
  std::printf("whisper VAD on 4 threads / ONNX Runtime time: %.2fx (largest difference from 1 thread %.2g)\n",
              four_s[0] / theirs_s[1], moved);
  whisper_vad_context_free(ctx4);
  whisper_vad_context_free(ctx);
}
#endif

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("quorle-vad-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::vector<float> samples = audio();
  const int n = static_cast<int>(samples.size());
  std::printf("10 minutes of audio (%d samples)\n", n);

#ifdef QUORLE_SILERO_VAD_DIR
  compare_with_onnx_runtime(dir, samples);
#endif

  const fs::path silero = dir / "silero.bin";
  if (!quorle::testing::write_whisper_vad_model(silero.string(), quorle::testing::whisper_vad_model(1)).ok()) return 1;
  for (int threads : {1, 4}) {
    whisper_vad_context_options o;
    o.n_threads = threads;
    whisper_vad_context* ctx = whisper_vad_init_from_file_with_params(silero.c_str(), o);
    const double s = bench::median_seconds(3, [&] { whisper_vad_detect_speech(ctx, samples.data(), n); });
    whisper_vad_context_free(ctx);
    std::printf("whisper VAD, %d thread%s: %8.1f s of audio per second (%.3f s)\n", threads, threads > 1 ? "s" : " ",
                kSeconds / s, s);
  }

  const fs::path firered = dir / "firered.gguf";
  auto model = quorle::testing::firered_vad_model({{"kind", "random"}});
  if (!model || !quorle::testing::write_gguf(firered.string(), *model).ok()) return 1;
  sonus_firered_vad* fr = sonus_firered_vad_load(firered.c_str());
  if (!fr) return 1;
  for (int threads : {1, 4}) {
    const double s = bench::median_seconds(1, [&] {
      std::vector<std::thread> workers;
      const int part = n / threads;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          float* spans = nullptr;
          int32_t count = 0;
          sonus_firered_vad_detect(fr, samples.data() + static_cast<size_t>(t) * part, part, &spans, &count, 0.4f, 0.2f,
                                   0.2f);
          std::free(spans);
        });
      }
      for (auto& w : workers) w.join();
    });
    std::printf("FireRedVAD,  %d thread%s: %8.1f s of audio per second (%.3f s)\n", threads, threads > 1 ? "s" : " ",
                kSeconds / s, s);
  }
  {
    // The tiled, block-by-block detector against one plain pass (double sums, row by row) on
    // the first minute.
    const int minute = 60 * kRate, frames = firered_vad::frame_count(minute);
    std::vector<float> feats = firered_vad::fbank(samples.data(), minute), plain_feats = feats;
    const std::vector<float> fast = firered_vad::probabilities(*fr, feats, frames);
    const std::vector<float> plain = quorle::testing::firered_vad_plain_probabilities(*fr, plain_feats, frames);
    float worst = 0.0f;
    for (int i = 0; i < frames; ++i) worst = std::max(worst, std::fabs(fast[i] - plain[i]));
    std::printf("FireRedVAD probabilities against the plain pass: largest difference %.2g over %d frames\n", worst,
                frames);
  }
  {
    // Three hours: what the detection needs beyond the samples, which stay bounded by its block.
    std::vector<float> hours(static_cast<size_t>(3 * 3600) * kRate);
    for (size_t i = 0; i < hours.size(); i += samples.size())
      std::copy_n(samples.begin(), std::min(samples.size(), hours.size() - i), hours.begin() + static_cast<long>(i));
    bench::reset_peak();
    const double before = bench::status_mb("VmRSS:");
    float* spans = nullptr;
    int32_t count = 0;
    const double s = bench::median_seconds(1, [&] {
      sonus_firered_vad_detect(fr, hours.data(), static_cast<int32_t>(hours.size()), &spans, &count, 0.4f, 0.2f, 0.2f);
    });
    std::free(spans);
    std::printf("FireRedVAD, 3 hours, 1 thread: %8.1f s of audio per second, %.0f MB beyond the samples' %.0f MB\n",
                3 * 3600 / s, bench::status_mb("VmHWM:") - before, hours.size() * sizeof(float) / 1048576.0);
  }
  sonus_firered_vad_free(fr);
  fs::remove_all(dir);
  return 0;
}
