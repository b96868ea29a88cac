// The local transcription pipeline on 60 minutes of tone bursts, with the stand-in engine
// spending a fixed time per sample: the time of each stage, the pipeline's own overhead
// (the engine run outside recognition: reading, voice activity, chunk writing, finishing)
// as a share of recognition, and the peak memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "media/ffmpeg.h"
#include "testing/fake_engine.h"
#include "testing/fixtures.h"
#include "transcription/audio_load.h"
#include "transcription/engine_api.h"
#include "transcription/engine_run.h"
#include "transcription/vad_chunking.h"

using namespace quorle;
using Clock = std::chrono::steady_clock;

static double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int main() {
  testing::TempDir tmp;
  testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  testing::ScopedEnv vad{"QUORLE_FIRERED_VAD_MODEL_PATH", (tmp / "firered-vad.gguf").string()};
  testing::write_file(tmp / "firered-vad.gguf", "vad");
  testing::write_file(tmp / "qwen3-bench.gguf", "model");
  testing::ScopedFakeEngine fake;
  testing::set_fake_engine_cost_ns_per_sample(200);

  std::vector<double> tones;
  for (int i = 0; i < 1200; ++i) tones.push_back(400 + 200 * (i % 5));
  testing::write_tone_bursts(tmp / "hour.wav", tones, 0.5, 2.5);

  auto t = Clock::now();
  auto normalized = media::normalize_audio_for_asr((tmp / "hour.wav").string());
  if (!normalized) {
    std::fprintf(stderr, "normalise failed: %s\n", normalized.error().c_str());
    return 1;
  }
  std::printf("normalise      %8.2f s\n", since(t));

  t = Clock::now();
  auto samples = transcription::load_audio_16k(*normalized);
  std::printf("audio read     %8.2f s\n", since(t));
  const auto& api = transcription::engine_api();
  auto* det = api.firered_load((tmp / "firered-vad.gguf").c_str());
  float* pairs = nullptr;
  int32_t count = 0;
  api.firered_detect(det, samples->data(), static_cast<int32_t>(samples->size()), &pairs, &count, 0.4f, 0.2f, 0.2f);
  api.firered_free(det);
  std::vector<transcription::Span> spans;
  for (int i = 0; i < count; ++i) spans.emplace_back(pairs[2 * i], pairs[2 * i + 1]);
  std::free(pairs);
  std::vector<float>().swap(*samples);  // give the hour of samples back before the run
  std::printf("VAD            %8.2f s  (%zu spans)\n", since(t), spans.size());

  t = Clock::now();
  auto chunks = media::split_wav_segments(*normalized, transcription::join_spans_into_chunks(spans, 25.0));
  std::printf("chunk writing  %8.2f s  (%zu chunks)\n", since(t), chunks ? chunks->size() : 0);
  if (chunks)
    for (const auto& c : *chunks) std::filesystem::remove(c.path);

  // The whole engine run again, split at its progress events.
  std::mutex mu;
  Clock::time_point at20, at70;
  transcription::EventSink sink = [&](const std::string& event, const json::Json& p) {
    if (event != "transcription-progress") return;
    std::lock_guard lock(mu);
    if (p.get<unsigned>() == 20) at20 = Clock::now();
    if (p.get<unsigned>() == 70 && at70 == Clock::time_point{}) at70 = Clock::now();
  };
  std::atomic<bool> cancel{false};
  t = Clock::now();
  auto r = transcription::transcribe_by_sonus(&sink, *normalized, "zh", (tmp / "qwen3-bench.gguf").string(), cancel);
  auto end = Clock::now();
  if (!r) {
    std::fprintf(stderr, "run failed: %s\n", r.error().c_str());
    return 1;
  }
  auto secs = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  std::printf("recognition    %8.2f s  (%zu segments)\n", secs(at20, at70), r->segments.size());
  std::printf("finishing      %8.2f s\n", secs(at70, end));
  std::printf("engine run     %8.2f s  (VAD and chunks again included)\n", secs(t, end));
  const double overhead = secs(t, end) - secs(at20, at70);
  std::printf("overhead       %8.2f s  (%.1f%% of recognition)\n", overhead, 100 * overhead / secs(at20, at70));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak memory    %8.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
