// Eight chunks through one whisper session as the pipeline's chunk recognition sends them:
// one at a time (the session's threads on each), then all eight together (a decoding state
// each over the one copy of the weights, the threads shared among them). Prints the wall
// times, whether every chunk's text is the same both ways, and the peak resident memory of
// each way. The model is whisper-base's shape with seeded random weights.
//
//   whisper_parallel_bench [CHUNK_SECONDS]

#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/sonus_log.h"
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

// Starts a new peak-memory measurement from the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

template <class F>
double seconds(F&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

  reset_peak();
  auto session = tr::get_or_open_session(path, "whisper");
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().c_str());
    return 1;
  }
  std::vector<std::string> serial(kChunks), together(kChunks);
  bool failed = false;
  (*session)->set_parallel(1);
  const double t_serial = seconds([&] {
    for (int k = 0; k < kChunks; ++k) {
      auto t = tr::session_transcribe_text(**session, chunks[k], "en");
      failed |= !t;
      if (t) serial[k] = *t;
    }
  });
  const double mb_serial = peak_mb();

  reset_peak();
  const bool runs_together = (*session)->set_parallel(kChunks);
  const double t_together = seconds([&] {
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
  const double mb_together = peak_mb();
  tr::release_cached_session(path, "whisper");
  std::filesystem::remove(path);
  if (failed) {
    std::fprintf(stderr, "a chunk failed\n");
    return 1;
  }

  std::printf("%d chunks of %d s, random-weight whisper-base shape (f16), %u logical processors\n", kChunks, chunk_s,
              std::thread::hardware_concurrency());
  std::printf("%-14s %10s %12s\n", "", "s", "peak MB");
  std::printf("%-14s %10.2f %12.1f\n", "one at a time", t_serial, mb_serial);
  std::printf("%-14s %10.2f %12.1f\n", runs_together ? "together" : "together (no)", t_together, mb_together);
  std::printf("speed-up %.2fx, memory %.2fx, texts %s\n", t_serial / t_together, mb_together / mb_serial,
              serial == together ? "identical" : "DIFFER");
  return serial == together ? 0 : 1;
}
