// Two measurements. First the cost per tensor of many small tensors: files of 5k and 200k
// one-value tensors loaded through the mapped and the read paths, the 5k file as the
// baseline (the time per tensor should not grow with the count). Then one synthetic model
// of about 1 GB through each load path, the mapped path as the baseline.
//
//   gguf_load_bench [SIZE_MB] [DIR]     (default 1024 MB in the system's temporary folder;
//                                        SIZE_MB 0 measures the tensor counts only)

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

namespace {

// A GGUF file of `count` one-value f32 tensors, written directly: the test writer goes
// through ggml's gguf_add_tensor, whose duplicate check makes large counts quadratic.
bool write_small_tensors(const fs::path& file, int count) {
  std::string out = "GGUF";
  auto put = [&out](auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(uint32_t{3});
  put(static_cast<uint64_t>(count));
  put(uint64_t{0});  // no keys
  for (int i = 0; i < count; ++i) {
    const std::string name = "t." + std::to_string(i);
    put(static_cast<uint64_t>(name.size()));
    out += name;
    put(uint32_t{1});        // dimensions
    put(int64_t{1});         // one element
    put(uint32_t{0});        // f32
    put(uint64_t(i) * 32u);  // each value at the default alignment
  }
  out.resize((out.size() + 31) / 32 * 32, '\0');
  for (int i = 0; i < count; ++i) {
    put(1.0f);
    out.resize(out.size() + 28, '\0');
  }
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  return std::fclose(f) == 0 && ok;
}

// Seconds per tensor to load a file of `count` one-value tensors, median of three runs.
double per_tensor(const fs::path& file, int count, ggml_backend_t cpu, bool mapped) {
  if (!write_small_tensors(file, count)) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return 0;
  }
  core_gguf_testing::set_mapping_disabled(!mapped);
  const double s = bench::median_seconds(3, [&] {
    sonus_tensor_map record;
    if (!core_gguf_load_weights(file.c_str(), cpu, "bench", record) || record.tensors.size() != size_t(count))
      std::fprintf(stderr, "load failed\n");
    core_gguf_release_buffers(record);
  });
  core_gguf_testing::set_mapping_disabled(false);
  fs::remove(file);
  return s / count;
}

void tensor_counts(const fs::path& dir, ggml_backend_t cpu) {
  const fs::path file = dir / ("quorle-bench-count-" + std::to_string(getpid()) + ".gguf");
  for (bool mapped : {true, false}) {
    const double base = per_tensor(file, 5000, cpu, mapped);
    const double many = per_tensor(file, 200000, cpu, mapped);
    std::printf("%s: 200k tensors load in %.3f s\n", mapped ? "mapped" : "by reads", many * 200000);
    bench::report(mapped ? "per tensor, 5k tensors, mapped" : "per tensor, 5k tensors, by reads", base, base);
    bench::report(mapped ? "per tensor, 200k tensors, mapped" : "per tensor, 200k tensors, by reads", many, base);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long size_mb = argc > 1 ? std::atol(argv[1]) : 1024;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const fs::path file = dir / ("quorle-bench-" + std::to_string(getpid()) + ".gguf");
  {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    tensor_counts(dir, cpu);
    ggml_backend_free(cpu);
  }
  if (size_mb <= 0) return 0;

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
