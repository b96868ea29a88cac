// The qwen3-tts load on a synthetic model of about 200 MB: opened and closed mapped and by
// reads, each with and without the fused projections. Prints the time of each load stage
// (weights, host copies, fusion, caches, reservation) and the peak resident memory beside
// the time to read the file once, measured in the same run; the weights of a mapped load
// should take no more than 1.5 times that read.
//
//   qwen3_tts_load_bench [DIR]     (default: the system's temporary folder)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "engine/core/gguf_loader.h"
#include "engine/families/qwen3_tts/qwen3_tts_impl.h"
#include "testing/qwen3_tts_model.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file once into one buffer, as the fastest copy of it can be had.
double read_once(const fs::path& file) {
  std::vector<char> buf(static_cast<size_t>(fs::file_size(file)));
  return bench::median_seconds(3, [&] {
    const int fd = open(file.c_str(), O_RDONLY);
    size_t at = 0;
    while (fd >= 0 && at < buf.size()) {
      const ssize_t n = read(fd, buf.data() + at, buf.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    if (fd >= 0) close(fd);
    if (at != buf.size()) std::fprintf(stderr, "short read\n");
  });
}

struct Run {
  qwen3_tts_load_times stages;
  double total = 0, peak_mb = 0;
};

// The median run of three by total time.
Run load(const fs::path& file, bool mapped, bool fused) {
  if (fused) setenv("QWEN3_TTS_FUSED_QKV", "1", 1);
  core_gguf_testing::set_mapping_disabled(!mapped);
  std::vector<Run> runs;
  for (int i = 0; i < 3; ++i) {
    qwen3_tts_context_params p = qwen3_tts_context_default_params();
    p.verbosity = 0;
    bench::reset_peak();
    Run r;
    qwen3_tts_context* c = nullptr;
    r.total = bench::seconds([&] { c = qwen3_tts_init_from_file(file.c_str(), p); });
    r.peak_mb = bench::status_mb("VmHWM:");
    if (c == nullptr) {
      std::fprintf(stderr, "load failed\n");
      std::exit(1);
    }
    r.stages = c->times;
    qwen3_tts_free(c);
    runs.push_back(r);
  }
  core_gguf_testing::set_mapping_disabled(false);
  unsetenv("QWEN3_TTS_FUSED_QKV");
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.total < b.total; });
  return runs[1];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path file = dir / ("quorle-bench-qwen3-tts-" + std::to_string(getpid()) + ".gguf");
  // three talker layers of width 1024 (48 MiB each), two small code-predictor layers,
  // three code groups' tables and heads: about 200 MB of f32
  auto model = quorle::testing::qwen3_tts_model({{"layers", "3"},
                                                 {"d", "1024"},
                                                 {"heads", "16"},
                                                 {"kv_heads", "8"},
                                                 {"head_dim", "64"},
                                                 {"ff", "3072"},
                                                 {"vocab", "2048"},
                                                 {"text_vocab", "1024"},
                                                 {"text_hidden", "1024"},
                                                 {"cp_layers", "2"},
                                                 {"cp_d", "512"},
                                                 {"cp_heads", "8"},
                                                 {"cp_kv_heads", "4"},
                                                 {"cp_ff", "1536"},
                                                 {"groups", "4"},
                                                 {"cp_vocab", "1024"},
                                                 {"speaker", "1"}});
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().c_str());
    return 1;
  }
  auto info = quorle::testing::write_gguf(file.string(), *model);
  if (!info) {
    std::fprintf(stderr, "%s\n", info.error().c_str());
    return 1;
  }
  std::printf("model: %.0f MB, %zu tensors; load average %s\n", info->file_size / 1e6, info->tensors.size(),
              bench::load_average().c_str());

  const double read = read_once(file);
  bench::report("read the file once", read, read);
  std::printf("%-28s %9s %9s %9s %9s %9s %9s %9s\n", "load (ms)", "weights", "copies", "fusion", "caches", "reserve",
              "total", "peak MB");
  bool within = true;
  for (bool mapped : {true, false}) {
    for (bool fused : {false, true}) {
      const Run r = load(file, mapped, fused);
      const qwen3_tts_load_times& s = r.stages;
      const std::string name = std::string(mapped ? "mapped" : "by reads") + (fused ? ", fused" : "");
      std::printf("%-28s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.0f\n", name.c_str(), s.weights * 1e3,
                  s.host_copies * 1e3, s.fusion * 1e3, s.caches * 1e3, s.reservation * 1e3, r.total * 1e3, r.peak_mb);
      if (mapped) {
        std::printf("%-28s weights %.2fx the read\n", "", s.weights / read);
        within = within && s.weights <= 1.5 * read;
      }
    }
  }
  std::printf("mapped weights within 1.5x the read: %s\n", within ? "yes" : "no");
  fs::remove(file);
  return 0;
}
