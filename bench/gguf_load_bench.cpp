// Loads one synthetic model of about 1 GB through each load path and prints the times side
// by side, the mapped path as the baseline.
//
//   gguf_load_bench [SIZE_MB] [DIR]     (default 1024 MB in the system's temporary folder)

#include <ggml-cpu.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench.h"
#include "engine/core/gguf_loader.h"
#include "testing/gguf_writer.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const long size_mb = argc > 1 ? std::atol(argv[1]) : 1024;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const fs::path file = dir / ("quorle-bench-" + std::to_string(getpid()) + ".gguf");

  // f16 layers of width 2048: 4 attention and 2 feed-forward matrices make 96 MiB a layer
  const long layers = std::max(1L, (size_mb + 48) / 96);
  auto model = quorle::testing::gguf_layout(
      "blocks", {{"layers", std::to_string(layers)}, {"width", "2048"}, {"ffn", "8192"}, {"type", "f16"}});
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().c_str());
    return 1;
  }
  std::printf("writing %ld layers to %s ...\n", layers, file.c_str());
  auto info = quorle::testing::write_gguf(file.string(), *model);
  if (!info) {
    std::fprintf(stderr, "%s\n", info.error().c_str());
    return 1;
  }
  std::printf("model: %.0f MiB, %zu tensors\n", info->file_size / 1048576.0, info->tensors.size());

  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_t second = ggml_backend_cpu_init();
  auto time_path = [&](auto&& load) {
    return bench::median_seconds(3, [&] {
      sonus_tensor_map record;
      if (!load(record)) std::fprintf(stderr, "load failed\n");
      core_gguf_release_buffers(record);
    });
  };
  const double mapped =
      time_path([&](sonus_tensor_map& r) { return core_gguf_load_weights(file.c_str(), cpu, "bench", r); });
  const double copied = time_path([&](sonus_tensor_map& r) {
    setenv("SONUS_GGUF_MMAP", "0", 1);
    const bool ok = core_gguf_load_weights(file.c_str(), cpu, "bench", r);
    unsetenv("SONUS_GGUF_MMAP");
    return ok;
  });
  const double reads = time_path([&](sonus_tensor_map& r) {
    core_gguf_testing::set_mapping_disabled(true);
    const bool ok = core_gguf_load_weights(file.c_str(), cpu, "bench", r);
    core_gguf_testing::set_mapping_disabled(false);
    return ok;
  });
  int32_t half = static_cast<int32_t>(layers / 2);
  const double split = time_path([&](sonus_tensor_map& r) {
    return core_gguf_load_weights_split(file.c_str(), second, cpu, core_gguf_layer_of, &half, "bench", r);
  });

  bench::report("mapped (copy-on-write view)", mapped, mapped);
  bench::report("copied from a read-only view", copied, mapped);
  bench::report("copied by reads", reads, mapped);
  bench::report("split by layer, half and half", split, mapped);

  ggml_backend_free(cpu);
  ggml_backend_free(second);
  fs::remove(file);
  return 0;
}
