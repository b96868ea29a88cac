// A full whisper transcription of 10 minutes of audio with a zero-weight model of
// whisper-base's shape, on 1, 4 and 8 threads; prints seconds of audio per second. With no
// weights every window ends after its first token, so the decoder work is the same
// capped amount on every thread count and the times compare the mel, encoder and windows.
//
//   whisper_full_bench [MINUTES]

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bench/bench.h"
#include "engine/core/sonus_log.h"
#include "engine/families/whisper/whisper_impl.h"
#include "testing/whisper_writer.h"

namespace {

void quiet(int level, const char* text, void*) {
  if (level >= 4) std::fputs(text, stderr);
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 10;
  if (argc > 1) std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), minutes);
  sonus_log_set(quiet, nullptr);
  namespace qt = quorle::testing;
  const std::string path = (std::filesystem::temp_directory_path() / "whisper_full_bench_base.bin").string();
  const qt::WhisperShape base{51865, 1500, 512, 8, 6, 448, 512, 8, 6, 80, 1};
  if (!qt::write_whisper_file(path, qt::whisper_empty_model(base)).ok()) return 1;
  std::vector<float> pcm(static_cast<size_t>(minutes) * 60 * 16000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  const double audio_s = static_cast<double>(pcm.size()) / 16000.0;

  whisper_context_options o = whisper_context_options_default();
  o.use_gpu = false;
  whisper_context* ctx = whisper_open_from_file(path.c_str(), o);
  if (!ctx) return 1;
  std::printf("whisper_full, %d min of audio, zero-weight whisper-base shape (f16)\n", minutes);
  std::printf("%-7s %10s %16s\n", "threads", "s", "audio s per s");
  for (int threads : {1, 4, 8}) {
    whisper_full_options p = whisper_full_options_default(WHISPER_STRATEGY_GREEDY);
    p.n_threads = threads;
    p.log_progress = false;
    p.temperature_step = 0.0f;
    p.max_segment_tokens = 8;
    int rc = 0;
    const double t =
        bench::median_seconds(1, [&] { rc = whisper_full(ctx, p, pcm.data(), static_cast<int>(pcm.size())); });
    if (rc != 0) return 1;
    std::printf("%-7d %10.2f %16.1f\n", threads, t, audio_s / t);
  }
  whisper_context_free(ctx);
  std::filesystem::remove(path);
  return 0;
}
