// Speed of the two voice-activity detectors on 10 minutes of audio, in seconds of audio per
// second, with 1 and 4 threads. Both models are synthetic at the real models' sizes (speed
// does not depend on the weights). FireRedVAD runs on its calling thread, so its 4-thread
// figure is four calls on quarters of the audio at once, as a caller would split it.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "engine/families/firered_vad/firered_vad.h"
#include "engine/whisper_vad/whisper_vad.h"
#include "testing/firered_vad_model.h"
#include "testing/whisper_vad_model.h"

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

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("quorle-vad-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::vector<float> samples = audio();
  const int n = static_cast<int>(samples.size());
  std::printf("10 minutes of audio (%d samples)\n", n);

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
  sonus_firered_vad_free(fr);
  fs::remove_all(dir);
  return 0;
}
