// Eight chunks through one session of each recogniser family, as the pipeline's chunk
// recognition sends them: one at a time (all of the session's threads on each), then all
// eight at once, which the engine runs on as many decoding states as its memory rule allows
// over the one copy of the weights (the threads shared among them). A row per family: the
// engine's memory figures, the most states that ran at once, both wall times and their
// ratio, the processor seconds each way took (while every thread is busy, side by side can
// be faster than one at a time by at most their ratio), whether every chunk's result is the
// same both ways (text, times and probabilities), and the peak resident memory of each way
// with their ratio. The families whose calls side by side run their one-token steps as one
// graph (qwen3, voxtral, granite) are also timed side by side with every call stepping alone,
// right before, and print how many of the token steps met and how many calls a graph took.
//
// The ceiling: one chunk alone on the threads each of the eight gets side by side (the
// session's threads over the chunks, at least one), and what side by side would take if every
// call ran so with no waiting and nothing shared (as many rounds of that as the threads
// allow): serial time over it is the most side by side can gain while each call does the work
// it does alone. Where one call at a time already keeps its threads busy (a large encoder that
// scales well), that ceiling is low whatever the session does.
//
// The models have seeded random weights of the real models' widths (q8_0); the deepest
// stacks are cut to fewer layers so that a run fits the machine, and the row says so.
// Each way runs once in each of a few rounds, and the row gives the medians: the load of a
// shared machine comes and goes, and hurts a call on all threads far more than one on one.
// Random weights never end a chunk by themselves: every decoder that runs a token loop is
// stopped at a fixed token count (the session's token limit, or the model's position table
// where the family has no limit), as the family benches do.
//
//   parallel_chunks_bench [THREADS] [CHUNK_SECONDS] [FAMILY...]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "engine/core/decoding_state.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_session.h"
#include "engine/sonus.h"
#include "platform/thread_waits.h"
#include "testing/canary_model.h"
#include "testing/cohere_model.h"
#include "testing/gguf_writer.h"
#include "testing/granite_speech_model.h"
#include "testing/parakeet_model.h"
#include "testing/qwen3_asr_model.h"
#include "testing/voxtral_model.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorle::testing;

constexpr int kChunks = 8;
constexpr int kTokens = 24;  // the token loop's length on random weights
constexpr int kRounds = 3;

struct Family {
  const char* backend;
  quorle::Result<qt::GgufModel> (*build)(const qt::GgufParams&);  // named, so the linker keeps it
  qt::GgufParams params;
  const char* shape;  // what the model is, printed with the row
};

const std::vector<Family>& families() {
  static const std::vector<Family> table = {
      {"qwen3", qt::qwen3_asr_model, qt::qwen3_asr_06b_q8_params(), "qwen3-asr 0.6b"},
      {"parakeet",
       qt::parakeet_model,
       {{"layers", "24"},
        {"d", "1024"},
        {"heads", "8"},
        {"ff", "4096"},
        {"kernel", "9"},
        {"channels", "256"},
        {"n_mels", "128"},
        {"pred", "640"},
        {"joint", "640"},
        {"vocab", "8192"},
        {"type", "q8_0"}},
       "parakeet 0.6b"},
      {"cohere",
       qt::cohere_model,
       {{"enc_layers", "12"},
        {"enc_d", "1280"},
        {"enc_heads", "8"},
        {"enc_ff", "5120"},
        {"kernel", "9"},
        {"layers", "8"},
        {"d", "1024"},
        {"heads", "8"},
        {"ff", "4096"},
        {"max_ctx", "1024"},
        {"n_mels", "128"},
        {"vocab", "16384"},
        {"type", "q8_0"},
        {"enc_type", "q8_0"}},
       "cohere widths, 12 of 48 encoder layers"},
      {"canary",
       qt::canary_model,
       {{"layers", "16"},
        {"dec_layers", "8"},
        {"d", "1024"},
        {"heads", "8"},
        {"ff", "4096"},
        {"kernel", "9"},
        {"channels", "256"},
        {"n_mels", "128"},
        {"max_ctx", "1024"},
        {"pos_rows", std::to_string(12 + kTokens)},
        {"type", "q8_0"},
        {"vocab", "16384"}},
       "canary 1b widths, 16 of 32 encoder layers"},
      {"canary-ctc",
       qt::canary_ctc_model,
       {{"layers", "24"},
        {"d", "1024"},
        {"heads", "8"},
        {"ff", "4096"},
        {"kernel", "9"},
        {"channels", "256"},
        {"n_mels", "128"},
        {"type", "q8_0"},
        {"vocab", "16384"}},
       "canary-ctc 0.6b"},
      {"voxtral",
       qt::voxtral_model,
       {{"audio_layers", "8"},
        {"audio_d", "1280"},
        {"audio_heads", "20"},
        {"audio_head_dim", "64"},
        {"audio_ff", "5120"},
        {"audio_type", "q8_0"},
        {"layers", "6"},
        {"d", "3072"},
        {"heads", "32"},
        {"kv_heads", "8"},
        {"head_dim", "128"},
        {"ff", "8192"},
        {"type", "q8_0"},
        {"vocab", "131072"}},
       "voxtral-mini widths, 8 of 32 encoder and 6 of 30 decoder layers"},
      {"granite",
       qt::granite_speech_model,
       {{"enc_layers", "8"},  {"enc_d", "1024"},     {"enc_heads", "8"}, {"enc_ff", "4096"},   {"kernel", "15"},
        {"context", "200"},   {"max_pos", "512"},    {"ctc", "348"},     {"proj_layers", "2"}, {"proj_d", "1024"},
        {"proj_heads", "16"}, {"proj_ff", "4096"},   {"layers", "10"},   {"d", "2048"},        {"heads", "16"},
        {"kv_heads", "4"},    {"head_dim", "128"},   {"ff", "4096"},     {"type", "q8_0"},     {"enc_type", "q8_0"},
        {"vocab", "100353"},  {"audio_id", "100352"}},
       "granite-speech widths, 8 of 16 encoder and 10 of 40 decoder layers"},
  };
  return table;
}

void quiet(int level, const char* text, void*) {
  if (level >= 4) std::fputs(text, stderr);
}

// Every value of a result, to the last bit of each probability.
std::string dump(sonus_result* r) {
  if (!r) return "null";
  std::string out;
  char p[64];
  for (int i = 0; i < sonus_result_n_segments(r); ++i) {
    out += std::to_string(sonus_result_segment_t0(r, i)) + "-" + std::to_string(sonus_result_segment_t1(r, i)) + " " +
           sonus_result_segment_text(r, i) + "\n";
    for (int j = 0; j < sonus_result_n_tokens(r, i); ++j) {
      std::snprintf(p, sizeof p, "%a", static_cast<double>(sonus_result_token_p(r, i, j)));
      out += std::string(sonus_result_token_text(r, i, j)) + " " + std::to_string(sonus_result_token_t0(r, i, j)) +
             "-" + std::to_string(sonus_result_token_t1(r, i, j)) + " " + p + "\n";
    }
  }
  sonus_result_free(r);
  return out;
}

// Processor seconds of the whole process so far.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Row {
  double serial_s = 0, together_s = 0, serial_mb = 0, together_mb = 0, shared_mb = 0, state_mb = 0;
  double serial_cpu = 0, together_cpu = 0;
  double alone_s = 0;                     // one chunk alone on its share of the threads
  int share = 1;                          // that share
  double apart_s = 0;                     // side by side with every call's token steps apart (0: not run)
  size_t batches = 0, batched_steps = 0;  // the steps that met, in how many graphs
  int at_once = 0;
  bool same = false, failed = false;
};

// The families whose calls side by side run their one-token steps together (the session's
// meet_steps): their rows also time the calls side by side with the steps apart.
bool steps_meet(const std::string& backend) {
  return backend == "qwen3" || backend == "voxtral" || backend == "granite";
}

Row run(const Family& f, const std::vector<std::vector<float>>& chunks, int threads) {
  Row row;
  const fs::path path = fs::temp_directory_path() / ("quorle-parallel-" + std::to_string(getpid()) + ".gguf");
  {
    auto model = f.build(f.params);
    if (!model || !qt::write_gguf(path.string(), *model)) {
      row.failed = true;
      return row;
    }
  }
  bench::reset_peak();
  sonus_session* s = sonus_session_open(path.c_str(), f.backend, threads);
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", f.backend, sonus_last_error());
    fs::remove(path);
    row.failed = true;
    return row;
  }
  s->max_new_tokens = kTokens;
  auto call = [&](size_t k) {
    return dump(sonus_session_transcribe(s, chunks[k].data(), static_cast<int>(chunks[k].size())));
  };
  std::vector<std::string> serial(chunks.size()), together(chunks.size()), apart(chunks.size());
  auto side_by_side = [&](std::vector<std::string>& out) {
    return bench::seconds([&] {
      std::vector<std::thread> workers;
      for (size_t k = 0; k < chunks.size(); ++k) workers.emplace_back([&, k] { out[k] = call(k); });
      for (auto& w : workers) w.join();
    });
  };
  // every way in each round, the medians of the rounds (the machine's load comes and goes);
  // the peaks of the first round, before any way has grown what the next keeps
  std::vector<double> serial_s, serial_cpu, alone_s, apart_s, together_s, together_cpu;
  row.share = std::max(1, threads / kChunks);
  row.same = true;
  for (int round = 0; round < kRounds; ++round) {
    sonus_session_set_parallel(s, 1);
    if (round == 0) call(0);  // the first call grows the buffers both ways then reuse
    bench::reset_peak();
    double cpu = cpu_seconds();
    serial_s.push_back(bench::seconds([&] {
      for (size_t k = 0; k < chunks.size(); ++k) serial[k] = call(k);
    }));
    serial_cpu.push_back(cpu_seconds() - cpu);
    if (round == 0) row.serial_mb = bench::status_mb("VmHWM:");
    // the ceiling's call: one chunk on the threads each gets when all run at once
    s->n_threads = row.share;
    alone_s.push_back(bench::seconds([&] { call(0); }));
    s->n_threads = threads;

    sonus_session_set_parallel(s, kChunks);
    if (steps_meet(f.backend)) {
      s->meet_steps = false;
      apart_s.push_back(side_by_side(apart));
      s->meet_steps = true;
      row.same = row.same && apart == serial;
    }
    bench::reset_peak();
    cpu = cpu_seconds();
    together_s.push_back(side_by_side(together));
    together_cpu.push_back(cpu_seconds() - cpu);
    if (round == 0) row.together_mb = bench::status_mb("VmHWM:");
    row.same = row.same && together == serial;
  }
  row.serial_s = bench::median(serial_s);
  row.serial_cpu = bench::median(serial_cpu);
  row.alone_s = bench::median(alone_s);
  row.apart_s = bench::median(apart_s);  // 0 where not run
  row.together_s = bench::median(together_s);
  row.together_cpu = bench::median(together_cpu);
  size_t shared = 0, per_state = 0;
  if (s->ops->state_memory) s->ops->state_memory(*s, s->ctx, &shared, &per_state);
  row.shared_mb = static_cast<double>(shared) / 1e6;
  row.state_mb = static_cast<double>(per_state) / 1e6;
  row.at_once = s->n_states;  // the most that ran at once: a state stays once made
  if (steps_meet(f.backend) && !s->idle_states.empty()) {
    const core_step_meeting& m = static_cast<core_state*>(s->idle_states[0])->meeting->steps;
    row.batches = m.batches();
    row.batched_steps = m.batched_steps();
  }
  sonus_session_close(s);
  fs::remove(path);
  for (const auto& r : serial) row.failed |= r == "null";
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  quorle::platform::settle_thread_waits(argv);  // the engine's threads wait as in the programs
  int threads = 8, chunk_s = 10;
  if (argc > 1) std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), threads);
  if (argc > 2) std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), chunk_s);
  std::vector<std::string> only(argv + std::min(argc, 3), argv + argc);
  sonus_log_set(quiet, nullptr);

  std::vector<std::vector<float>> chunks;
  for (int k = 0; k < kChunks; ++k) {
    std::mt19937 rng(static_cast<unsigned>(k));
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> pcm(static_cast<size_t>(chunk_s) * 16000);
    for (size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = noise(rng) + 0.1f * std::sin(0.01f * static_cast<float>((k + 1) * i));
    chunks.push_back(std::move(pcm));
  }
  const char* spin = std::getenv("GOMP_SPINCOUNT");
  std::printf("%d chunks of %d s, %d threads, %u logical processors, load average %s, GOMP_SPINCOUNT=%s\n", kChunks,
              chunk_s, threads, std::thread::hardware_concurrency(), bench::load_average().c_str(), spin ? spin : "-");
  std::printf(
      "random q8_0 weights; token loops stopped at %d tokens (canary: at its position table); times are\n"
      "medians of %d rounds of every way, peaks those of the first\n",
      kTokens, kRounds);
  std::printf(
      "together: side by side, one-token steps of the calls run as one graph where the family's do; apart:\n"
      "side by side with every call stepping alone (its speedup over serial in brackets)\n");
  std::printf("%-11s %7s %7s %3s %9s %9s %7s %15s %7s %7s %9s %9s %6s %5s  %s\n", "family", "shared", "state", "n",
              "serial s", "together", "speedup", "apart s", "ser.cpu", "tog.cpu", "serial MB", "tog. MB", "memory",
              "same", "model");
  for (const Family& f : families()) {
    if (!only.empty() && std::find(only.begin(), only.end(), f.backend) == only.end()) continue;
    const Row r = run(f, chunks, threads);
    if (r.failed) {
      std::printf("%-11s failed\n", f.backend);
      continue;
    }
    char apart[32] = "-";
    if (r.apart_s > 0) std::snprintf(apart, sizeof apart, "%.2f (%.2fx)", r.apart_s, r.serial_s / r.apart_s);
    std::printf("%-11s %7.0f %7.0f %3d %9.2f %9.2f %6.2fx %15s %7.1f %7.1f %9.0f %9.0f %5.2fx %5s  %s\n", f.backend,
                r.shared_mb, r.state_mb, r.at_once, r.serial_s, r.together_s, r.serial_s / r.together_s, apart,
                r.serial_cpu, r.together_cpu, r.serial_mb, r.together_mb, r.together_mb / r.serial_mb,
                r.same ? "yes" : "NO", f.shape);
    const int rounds = (kChunks * r.share + threads - 1) / threads;
    const double ceiling_s = r.alone_s * rounds;
    std::printf(
        "%-11s ceiling: a chunk alone on %d thread%s %.2f s, %d round%s of %d so at once %.2f s: at most %.2fx"
        " (together reached %.0f%% of it)\n",
        "", r.share, r.share == 1 ? "" : "s", r.alone_s, rounds, rounds == 1 ? "" : "s", threads / r.share, ceiling_s,
        r.serial_s / ceiling_s, 100.0 * ceiling_s / r.together_s);
    if (r.batches > 0)
      std::printf("%-11s %zu one-token steps met in %zu graphs (%.1f a graph; %d rounds of %d chunks of %d tokens)\n",
                  "", r.batched_steps, r.batches, static_cast<double>(r.batched_steps) / static_cast<double>(r.batches),
                  kRounds, kChunks, kTokens);
    std::fflush(stdout);
  }
  std::printf("load average after %s\n", bench::load_average().c_str());
  return 0;
}
