// The local transcription pipeline on 60 minutes of tone bursts, with the stand-in engine
// spending a fixed time per sample: the time of each stage, the pipeline's own overhead
// (the engine run outside recognition: reading, voice activity, chunk writing, finishing)
// as a share of recognition, and the peak memory.
//
// With --real [MINUTES] [THREADS] the real engine instead: MINUTES (default 10) of espeak-ng
// sentences with pauses, as a video file, through the whole local transcription (ffmpeg
// normalisation, voice activity on the energy FireRedVAD model, chunks, recognition by a
// random q8_0 model of qwen3-asr 0.6b's shape on THREADS threads (default 8), alignment on
// a stand-in that keeps each chunk's text over the chunk, formatting), once with the
// chunks side by side as the pipeline sends them and once one at a time. Random weights
// never end a chunk, so each chunk stops at a fixed token count.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench.h"
#include "engine/core/sonus_session.h"
#include "media/audio_info.h"
#include "media/ffmpeg.h"
#include "platform/thread_waits.h"
#include "testing/fake_engine.h"
#include "testing/firered_vad_model.h"
#include "testing/fixtures.h"
#include "testing/gguf_writer.h"
#include "testing/qwen3_asr_model.h"
#include "testing/run_program.h"
#include "transcription/aligner.h"
#include "transcription/audio_load.h"
#include "transcription/engine_api.h"
#include "transcription/engine_run.h"
#include "transcription/local_flow.h"
#include "transcription/vad_chunking.h"

using namespace quorle;
using Clock = std::chrono::steady_clock;

static double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

namespace real {

constexpr int kTokens = 32;  // each chunk's decoding stops here

const char* const kSentences[] = {
    "The morning train left the station a few minutes late.",
    "She packed the books into two heavy boxes and carried them upstairs.",
    "Nobody expected the meeting to last until the evening.",
    "A small boat drifted slowly along the quiet river.",
    "He wrote the numbers on the board and asked for an answer.",
    "The market was full of fresh bread, fruit and flowers.",
    "Please close the window before the rain comes in.",
    "They walked across the bridge and into the old town.",
    "The children laughed at the dog chasing its own tail.",
    "Our new neighbours moved in at the end of the summer.",
    "The report will be ready by the end of next week.",
    "Turn left at the church and follow the road to the sea.",
};

// Set for a run: the pipeline's sessions get these threads and stop each chunk at kTokens;
// `serial` keeps every chunk to itself.
int g_threads = 8;
bool g_serial = false;
double g_open_s = 0;

sonus_session* open_session(const char* path, const char* backend, int) {
  const auto t = Clock::now();
  sonus_session* s = transcription::real_engine_api().session_open(path, backend, g_threads);
  g_open_s += since(t);
  if (s) s->max_new_tokens = kTokens;
  return s;
}

int set_parallel(sonus_session* s, int n) {
  return transcription::real_engine_api().session_set_parallel(s, g_serial ? 1 : n);
}

// A program found on PATH, run with its arguments.
bool run(std::vector<std::string> argv) {
  if (const char* path = std::getenv("PATH"); path && argv[0].find('/') == std::string::npos) {
    for (std::string_view rest = path; !rest.empty();) {
      const auto cut = rest.find(':');
      const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, cut)) / argv[0];
      if (access(candidate.c_str(), X_OK) == 0) {
        argv[0] = candidate.string();
        break;
      }
      rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    }
  }
  const testing::ProgramRun r = testing::run_program(argv);
  if (r.exit_code != 0) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
  return r.exit_code == 0;
}

// MINUTES of sentences with pauses of 1.2 s, spoken by espeak-ng, under a still picture.
bool write_video(const std::filesystem::path& dir, int minutes, std::filesystem::path& video) {
  std::string ssml = "<speak>";
  for (int i = 0; i < 40 * minutes; ++i)
    ssml += std::string(kSentences[i % std::size(kSentences)]) + " <break time=\"1200ms\"/> ";
  ssml += "</speak>";
  const auto text = dir / "speech.ssml", wav = dir / "speech.wav";
  std::ofstream(text) << ssml;
  video = dir / "speech.mp4";
  return run({"espeak-ng", "-m", "-f", text.string(), "-w", wav.string()}) &&
         run({"ffmpeg", "-v",         "error",     "-y",
              "-f",     "lavfi",      "-i",        "color=c=navy:s=320x240:r=5",
              "-i",     wav.string(), "-t",        std::to_string(60 * minutes),
              "-c:v",   "libx264",    "-preset",   "ultrafast",
              "-c:a",   "aac",        "-shortest", video.string()});
}

struct Stages {
  std::map<unsigned, Clock::time_point> first;  // when each progress value was first reported
  std::mutex mu;
};

int main(int argc, char** argv) {
  int minutes = 10;
  if (argc > 2) std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), minutes);
  if (argc > 3) std::from_chars(argv[3], argv[3] + std::strlen(argv[3]), g_threads);
  testing::TempDir tmp;
  testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};

  std::filesystem::path video;
  if (!write_video(tmp.path(), minutes, video)) return 1;
  auto duration = media::get_audio_duration(video.string());
  if (!duration) {
    std::fprintf(stderr, "no duration: %s\n", duration.error().c_str());
    return 1;
  }
  const auto vad_path = tmp / "firered-vad.gguf";
  auto vad = testing::firered_vad_model({{"kind", "energy"}});
  if (!vad || !testing::write_gguf(vad_path.string(), *vad)) {
    std::fprintf(stderr, "cannot write the voice-activity model\n");
    return 1;
  }
  testing::ScopedEnv vad_env{"QUORLE_FIRERED_VAD_MODEL_PATH", vad_path.string()};
  const auto model_path = tmp / "qwen3-asr-0.6b-bench-q8_0.gguf";
  {
    auto model = testing::qwen3_asr_model(testing::qwen3_asr_06b_q8_params());
    if (!model || !testing::write_gguf(model_path.string(), *model)) {
      std::fprintf(stderr, "cannot write the model\n");
      return 1;
    }
  }

  // the chunk's text over the whole chunk: alignment is not what this measures
  const transcription::Aligner stand_in{
      [] { return Result<transcription::AlignModelKind>(transcription::AlignModelKind::Gguf); },
      [](const std::string& chunk, const std::string& text, double start, transcription::AlignModelKind) {
        Segment s;
        s.text = text;
        s.start = start;
        auto d = media::get_audio_duration(chunk);
        s.end = start + (d ? *d : 0.0);
        return Result<transcription::ChunkAlignment>(std::move(s));
      }};
  transcription::set_aligner(&stand_in);
  transcription::EngineApi api = transcription::real_engine_api();
  api.session_open = open_session;
  api.session_set_parallel = set_parallel;
  transcription::set_engine_api(&api);

  std::printf(
      "%.1f min of espeak-ng speech as a video; random q8_0 qwen3-asr 0.6b shape; %d threads; "
      "each chunk stopped at %d tokens\n",
      *duration / 60.0, g_threads, kTokens);
  std::printf("%-14s %8s %6s %8s %6s %6s %6s %6s %6s %6s %9s %9s\n", "chunks", "wall s", "RTF", "normal.", "rules",
              "VAD", "recog.", "(load)", "align", "format", "overhead", "peak MB");
  for (bool serial : {false, true}) {
    g_serial = serial;
    g_open_s = 0;
    Stages stages;
    const transcription::EventSink sink = [&](const std::string& event, const json::Json& p) {
      if (event != "transcription-progress") return;
      std::lock_guard lock(stages.mu);
      stages.first.emplace(p.get<unsigned>(), Clock::now());
    };
    transcription::LocalTranscriptionArgs args;
    args.audio_path = video.string();
    args.model = model_path.string();
    args.lang = "en";
    bench::reset_peak();
    const auto start = Clock::now();
    auto r = transcription::transcribe_audio_local(sink, args, nullptr);
    const auto end = Clock::now();
    // random weights decode mostly padding tokens, which the pipeline drops: a run may end
    // with no segment at all, and the desktop flow then reports that; its stages still count
    if (!r) std::printf("%-14s the run ended with: %s\n", "", r.error().c_str());
    auto at = [&](unsigned p) { return stages.first.count(p) ? stages.first[p] : end; };
    auto secs = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    const double wall = secs(start, end), recognition = secs(at(20), at(70));
    auto share = [&](double s) { return 100.0 * s / wall; };
    std::printf("%-14s %8.1f %6.3f %7.1f%% %5.1f%% %5.1f%% %5.1f%% %5.1f%% %5.1f%% %5.1f%% %8.1f%% %9.0f\n",
                serial ? "one at a time" : "side by side", wall, wall / *duration, share(secs(start, at(5))),
                share(secs(at(5), at(10))), share(secs(at(10), at(20))), share(recognition), share(g_open_s),
                share(secs(at(70), at(95))), share(secs(at(95), end)), 100.0 * (wall - recognition) / recognition,
                bench::status_mb("VmHWM:"));
    if (r) std::printf("%-14s %zu segments\n", "", r->segments.size());
    std::fflush(stdout);
  }
  std::printf(
      "stages as shares of the wall time; rules: model rules and path cache; (load): the model's open, "
      "inside recognition; overhead: everything but recognition, as a share of recognition\n");
  transcription::set_engine_api(nullptr);
  transcription::set_aligner(nullptr);
  return 0;
}

}  // namespace real

int main(int argc, char** argv) {
  platform::settle_thread_waits(argv);  // the engine's threads wait as in the programs
  if (argc > 1 && std::strcmp(argv[1], "--real") == 0) return real::main(argc, argv);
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
