// Eight chunks through one whisper session as the pipeline's chunk recognition sends them:
// one at a time (the session's threads on each), then all eight at once, which the engine
// runs on as many decoding states as its memory rule allows over the one copy of the
// weights (the threads shared among them). Prints the load average, the engine's memory
// figures (shared, one state at most, how many states run at once), the wall times,
// whether every chunk's text is the same both ways, and the peak resident memory of each
// way. The model is whisper-base's shape with seeded random weights.
//
// Random weights never produce a good transcript, so every chunk runs the whole fall-back
// schedule (one greedy decoder, then five sampling decoders at each of five temperatures)
// to the step limit, as the pipeline would on such a model. A chunk of up to 30 s is one
// window whatever its length, so CHUNK_SECONDS (default 25, a typical pipeline chunk)
// barely changes the time: about 1,300 decoder steps per chunk.
//
//   whisper_parallel_bench [CHUNK_SECONDS]

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_session.h"
#include "testing/whisper_writer.h"
#include "transcription/chunk_recognition.h"
#include "transcription/engine_run.h"
#include "transcription/session_cache.h"

namespace {

namespace qt = quorle::testing;
namespace tr = quorle::transcription;

void quiet(int level, const char* text, void*) {
  if (level >= 4) std::fputs(text, stderr);
}

}  // namespace

int main(int argc, char** argv) {
  int chunk_s = 25;
  if (argc > 1) std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), chunk_s);
  sonus_log_set(quiet, nullptr);
  const std::string path = (std::filesystem::temp_directory_path() / "whisper_parallel_bench_base.bin").string();
  const qt::WhisperShape base{51865, 1500, 512, 8, 6, 448, 512, 8, 6, 80, 1};
  if (!qt::write_whisper_file(path, qt::whisper_random_model(base, 3)).ok()) return 1;

  constexpr int kChunks = static_cast<int>(tr::kMaxParallelChunks);
  std::vector<std::vector<float>> chunks;
  for (int k = 0; k < kChunks; ++k) {
    std::mt19937 rng(static_cast<unsigned>(k));
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> pcm(static_cast<size_t>(chunk_s) * 16000);
    for (size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = noise(rng) + 0.1f * std::sin(0.01f * static_cast<float>((k + 1) * i));
    chunks.push_back(std::move(pcm));
  }

  bench::reset_peak();
  auto session = tr::get_or_open_session(path, "whisper");
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().c_str());
    return 1;
  }
  const std::string load_before = bench::load_average();
  const double mb_open = bench::status_mb("VmRSS:");
  std::vector<std::string> serial(kChunks), together(kChunks);
  bool failed = false;
  (*session)->set_parallel(1);
  const double t_serial = bench::seconds([&] {
    for (int k = 0; k < kChunks; ++k) {
      auto t = tr::session_transcribe_text(**session, chunks[k], "en");
      failed |= !t;
      if (t) serial[k] = *t;
    }
  });
  const double mb_serial = bench::status_mb("VmHWM:");

  bench::reset_peak();
  (*session)->set_parallel(kChunks);
  const sonus_session& raw = *(*session)->raw();
  const int at_once = raw.decoding;
  size_t shared = 0, per_state = 0;
  if (raw.ops->state_memory) raw.ops->state_memory(raw, raw.ctx, &shared, &per_state);
  const double t_together = bench::seconds([&] {
    std::vector<std::future<quorle::Result<std::string>>> tasks;
    for (int k = 0; k < kChunks; ++k)
      tasks.push_back(std::async(std::launch::async,
                                 [&, k] { return tr::session_transcribe_text(**session, chunks[k], "en"); }));
    for (int k = 0; k < kChunks; ++k) {
      auto t = tasks[k].get();
      failed |= !t;
      if (t) together[k] = *t;
    }
  });
  const double mb_together = bench::status_mb("VmHWM:");
  tr::release_cached_session(path, "whisper");
  std::filesystem::remove(path);
  if (failed) {
    std::fprintf(stderr, "a chunk failed\n");
    return 1;
  }

  std::printf("%d chunks of %d s, random-weight whisper-base shape (f16), %u logical processors\n", kChunks, chunk_s,
              std::thread::hardware_concurrency());
  std::printf("load average before %s, after %s\n", load_before.c_str(), bench::load_average().c_str());
  std::printf("engine: weights and shared buffers %.1f MB, one state at most %.1f MB, %d states at once\n",
              shared / 1e6, per_state / 1e6, at_once);
  std::printf("resident after open %.1f MB\n", mb_open);
  std::printf("%-14s %10s %12s\n", "", "s", "peak MB");
  std::printf("%-14s %10.2f %12.1f\n", "one at a time", t_serial, mb_serial);
  std::printf("%-14s %10.2f %12.1f\n", "together", t_together, mb_together);
  if (at_once > 1)
    std::printf("each state beyond the first: %.1f MB measured\n", (mb_together - mb_serial) / (at_once - 1));
  std::printf("speed-up %.2fx, memory %.2fx, texts %s\n", t_serial / t_together, mb_together / mb_serial,
              serial == together ? "identical" : "DIFFER");
  return serial == together ? 0 : 1;
}
