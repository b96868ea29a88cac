// The CPU backend's matrix products at the shapes the encoders and prefill give them, one
// product per graph through ggml's CPU backend as the engine runs it (Google Benchmark).
//   Q8: q8_0 weights (m rows of k) times f32 activations (n columns), ggml's own q8_0 path
//     (path 0) against the interleaved product's kernels: AVX2, AVX-512 BW, AVX-VNNI and
//     AVX-512 VNNI (paths 1 to 4; skipped where the CPU lacks them), so each change is
//     timed in isolation; random interleaving (--benchmark_enable_random_interleaving) keeps
//     a loaded machine from favouring any.
//   F32: f32 weights times f32 columns at the shapes of the audio tower's 3×3
//     convolutions over 25 s (480 channels: k = 9 or 9·480, im2col columns), of the
//     FastConformer front end (its 1×1 convolutions over the image: 256 channels, the pixels
//     as the rows) and of the whisper front end (k = 3·80 and 3·512 over 3000 and 1500
//     frames): ggml's own f32 path, the engine's (OpenBLAS on each thread's slice) and
//     cblas_sgemm on the whole product with OpenBLAS's own threads (path 0 / 1 / 2); the
//     96 × 256 × 384 case fits the caches; then small products about the size where the
//     engine starts to take them, which must not lose to ggml's path. Counter "GFLOP/s".
//   MultiplyAdds: the core's own ceilings, registers only, no memory: f32 FMAs eight and
//     sixteen lanes wide (form 2 / 3; "GFLOP/s", the peak the f32 products are read
//     against), and the exact
//     multiply-adds the interleaved q8_0 product is built of (int16 values, 16 products
//     an instruction, then an int32 add) against the form ONNX Runtime's int8 kernel takes
//     on AVX2 without VNNI (unsigned by signed bytes, 32 products an instruction, then a
//     widening to int32 and an add). The second is faster but not exact: its pairs of
//     products are summed in int16 with saturation, and u8 activations up to 255 times
//     weights down to -127 pass 32767. The ratio of the two is the most an exact product
//     can close on that kernel.
// Counter "GMAC/s": multiply-adds per second.
//
//   cpu_product_bench [--benchmark_filter=REGEX] [--benchmark_enable_random_interleaving=true]
// The instruction sets and the f32 products' library are printed above the table.

#include <benchmark/benchmark.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cblas.h>
#include <dlfcn.h>

#include <random>
#include <string>
#include <vector>

#include "bench/engine_bench.h"

namespace {

std::vector<float> random_values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

void product(benchmark::State& state, ggml_type type, int64_t m, int64_t k, int64_t n, int threads) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, threads);
  ggml_context* c = ggml_init({8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
  ggml_tensor* w = ggml_new_tensor_2d(c, type, k, m);
  ggml_tensor* x = ggml_new_tensor_2d(c, GGML_TYPE_F32, k, n);
  ggml_cgraph* gf = ggml_new_graph(c);
  ggml_build_forward_expand(gf, ggml_mul_mat(c, w, x));
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(c, cpu);
  {
    const std::vector<float> wf = random_values(static_cast<size_t>(m * k), 1);
    std::vector<uint8_t> wq(ggml_nbytes(w));
    ggml_quantize_chunk(type, wf.data(), wq.data(), 0, m, k, nullptr);
    ggml_backend_tensor_set(w, wq.data(), 0, wq.size());
    const std::vector<float> xf = random_values(static_cast<size_t>(k * n), 2);
    ggml_backend_tensor_set(x, xf.data(), 0, ggml_nbytes(x));
  }
  ggml_backend_graph_compute(cpu, gf);
  for (auto _ : state) {
    if (ggml_backend_graph_compute(cpu, gf) != GGML_STATUS_SUCCESS) state.SkipWithError("compute failed");
  }
  state.counters["GMAC/s"] = benchmark::Counter(
      1e-9 * static_cast<double>(m * k * n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  ggml_backend_buffer_free(buf);
  ggml_free(c);
  ggml_backend_free(cpu);
}

void Q8(benchmark::State& state) {
  const bool tiles = state.range(4) != 0;
  const int kernel = static_cast<int>(state.range(4)) - 1;
  if (tiles && !ggml_cpu_set_q8_0_tiles_path(kernel)) {
    state.SkipWithError((std::string("this CPU lacks ") + ggml_cpu_q8_0_tiles_path_needs(kernel)).c_str());
    return;
  }
  ggml_cpu_set_q8_0_tiles(tiles);
  product(state, GGML_TYPE_Q8_0, state.range(0), state.range(1), state.range(2), static_cast<int>(state.range(3)));
  ggml_cpu_set_q8_0_tiles(true);
  ggml_cpu_set_q8_0_tiles_path(-1);
  state.SetLabel(tiles ? ggml_cpu_q8_0_tiles_path_name(kernel) : "ggml");
}

// Two to eight columns (a beam's branches): one weight row against all the columns, or
// ggml's own path (path 1 / 0); one column is the greedy step beside them. The weights
// (68 MB) do not fit the caches, as a decoder's layers do not.
void Q8Few(benchmark::State& state) {
  const bool few = state.range(4) != 0;
  ggml_cpu_set_q8_0_few_columns(few);
  product(state, GGML_TYPE_Q8_0, state.range(0), state.range(1), state.range(2), static_cast<int>(state.range(3)));
  ggml_cpu_set_q8_0_few_columns(true);
  state.SetLabel(few ? "one row, all columns" : "ggml");
}

// The product on OpenBLAS alone, with `threads` of its own: what the library gives a caller
// that hands it the whole product. The library is the one the engine loaded, with the
// kernel it chose.
void cblas_direct(benchmark::State& state, int64_t m, int64_t k, int64_t n, int threads) {
  void* lib = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_NOLOAD);
  const auto sgemm = lib ? reinterpret_cast<decltype(&cblas_sgemm)>(dlsym(lib, "cblas_sgemm")) : nullptr;
  const auto set_threads =
      lib ? reinterpret_cast<decltype(&openblas_set_num_threads)>(dlsym(lib, "openblas_set_num_threads")) : nullptr;
  if (sgemm == nullptr || set_threads == nullptr) {
    state.SkipWithError("OpenBLAS is not loaded");
    return;
  }
  const std::vector<float> w = random_values(static_cast<size_t>(m * k), 1);
  const std::vector<float> x = random_values(static_cast<size_t>(k * n), 2);
  std::vector<float> y(static_cast<size_t>(m * n));
  set_threads(threads);
  auto run = [&] {
    sgemm(CblasColMajor, CblasTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                static_cast<int>(k), 1.0f, w.data(), static_cast<int>(k), x.data(), static_cast<int>(k), 0.0f,
                y.data(), static_cast<int>(m));
  };
  run();
  for (auto _ : state) {
    run();
    benchmark::DoNotOptimize(y.data());
  }
  set_threads(1);  // as the engine holds it
  dlclose(lib);
}

void F32(benchmark::State& state) {
  const int64_t m = state.range(0), k = state.range(1), n = state.range(2), path = state.range(4);
  const int threads = static_cast<int>(state.range(3));
  const char* blas = ggml_cpu_f32_blas_name();
  if (path > 0 && blas == nullptr) {
    state.SkipWithError("the build has no BLAS");
    return;
  }
  if (path == 2) {
    cblas_direct(state, m, k, n, threads);
  } else {
    ggml_cpu_set_f32_blas(path == 1);
    product(state, GGML_TYPE_F32, m, k, n, threads);
    ggml_cpu_set_f32_blas(true);
  }
  state.counters["GFLOP/s"] = benchmark::Counter(
      2e-9 * static_cast<double>(m * k * n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(path == 0 ? "ggml" : (path == 1 ? "engine" : "cblas_sgemm, its own threads") + std::string(" (") +
                                          (path == 0 ? "tinyBLAS" : blas) + ")");
}

// the prefill's (1024 wide, 3072 feed-forward) and the audio encoder's (896, 3584) weights
void q8_shapes(benchmark::internal::Benchmark* b) {
  const int64_t shapes[][2] = {{1024, 1024}, {3072, 1024}, {1024, 3072}, {896, 896}, {3584, 896}, {896, 3584}};
  for (const auto& s : shapes)
    for (int64_t n : {340, 750})
      for (int64_t threads : {1, 8})
        for (int64_t path = 0; path <= GGML_Q8_0_TILES_AVX512VNNI + 1; ++path) b->Args({s[0], s[1], n, threads, path});
  // few columns: where the interleaving starts to pay
  for (int64_t n : {4, 8, 16, 32})
    for (int64_t path : {0, 1}) b->Args({1024, 1024, n, 1, path});
}

BENCHMARK(Q8)
    ->ArgNames({"m", "k", "n", "threads", "path"})
    ->Apply(q8_shapes)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(Q8Few)
    ->ArgNames({"m", "k", "n", "threads", "path"})
    ->ArgsProduct({{65536}, {1024}, {1, 2, 4, 8}, {1, 8}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The shapes above, then small products about the size where the engine starts to take them
// (2M to 50M multiply-adds: 1024 × 64 × 32 up to a feed-forward's 3584 × 896 × 16 columns).
void f32_shapes(benchmark::internal::Benchmark* b) {
  const int64_t shapes[][3] = {{480, 4320, 5200}, {480, 4320, 20000}, {480, 9, 80000}, {20000, 256, 256},
                               {5008, 256, 256},  {512, 240, 3000},    {512, 1536, 1500}, {96, 256, 384},
                               {64, 1024, 32},    {64, 1024, 64},      {128, 1024, 64},  {256, 512, 128},
                               {512, 512, 128},   {3584, 896, 16},     {3584, 896, 40},  {896, 3584, 40}};
  for (const auto& s : shapes)
    for (int64_t threads : {1, 4, 8})
      for (int64_t path : {0, 1, 2}) b->Args({s[0], s[1], s[2], threads, path});
}

BENCHMARK(F32)
    ->ArgNames({"m", "k", "n", "threads", "path"})
    ->Apply(f32_shapes)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#if defined(__x86_64__) && defined(__GNUC__)
// Twelve independent sums of f32 FMAs, eight or sixteen lanes wide, so no result waits on the
// one before: the loop runs at the rate the FMA ports give.
void fma_peak(benchmark::State& state, bool wide) {
  if (wide ? !__builtin_cpu_supports("avx512f") : !__builtin_cpu_supports("fma")) {
    state.SkipWithError(wide ? "no AVX-512 on this processor" : "no FMA on this processor");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < 1 << 20; ++i) {
      if (wide) {
        __asm__ volatile(
            "vfmadd231ps %%zmm12, %%zmm13, %%zmm0\n\t vfmadd231ps %%zmm12, %%zmm13, %%zmm1\n\t"
            "vfmadd231ps %%zmm12, %%zmm13, %%zmm2\n\t vfmadd231ps %%zmm12, %%zmm13, %%zmm3\n\t"
            "vfmadd231ps %%zmm12, %%zmm13, %%zmm4\n\t vfmadd231ps %%zmm12, %%zmm13, %%zmm5\n\t"
            "vfmadd231ps %%zmm12, %%zmm13, %%zmm6\n\t vfmadd231ps %%zmm12, %%zmm13, %%zmm7\n\t"
            "vfmadd231ps %%zmm12, %%zmm13, %%zmm8\n\t vfmadd231ps %%zmm12, %%zmm13, %%zmm9\n\t"
            "vfmadd231ps %%zmm12, %%zmm13, %%zmm10\n\t vfmadd231ps %%zmm12, %%zmm13, %%zmm11\n\t" ::
                : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11");
      } else {
        __asm__ volatile(
            "vfmadd231ps %%ymm12, %%ymm13, %%ymm0\n\t vfmadd231ps %%ymm12, %%ymm13, %%ymm1\n\t"
            "vfmadd231ps %%ymm12, %%ymm13, %%ymm2\n\t vfmadd231ps %%ymm12, %%ymm13, %%ymm3\n\t"
            "vfmadd231ps %%ymm12, %%ymm13, %%ymm4\n\t vfmadd231ps %%ymm12, %%ymm13, %%ymm5\n\t"
            "vfmadd231ps %%ymm12, %%ymm13, %%ymm6\n\t vfmadd231ps %%ymm12, %%ymm13, %%ymm7\n\t"
            "vfmadd231ps %%ymm12, %%ymm13, %%ymm8\n\t vfmadd231ps %%ymm12, %%ymm13, %%ymm9\n\t"
            "vfmadd231ps %%ymm12, %%ymm13, %%ymm10\n\t vfmadd231ps %%ymm12, %%ymm13, %%ymm11\n\t" ::
                : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11");
      }
    }
  }
  state.counters["GFLOP/s"] = benchmark::Counter(
      1e-9 * 12.0 * 2 * (wide ? 16 : 8) * (1 << 20) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.SetLabel(wide ? "f32 FMA, 16 lanes" : "f32 FMA, 8 lanes");
}

// Eight independent sums so no result waits on the one before: the loops run at the rate
// the execution ports give, 128 multiply-adds a turn either way.
void MultiplyAdds(benchmark::State& state) {
  if (state.range(0) >= 2) return fma_peak(state, state.range(0) == 3);
  const bool bytes = state.range(0) != 0;
  if (!__builtin_cpu_supports("avx2")) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < 1 << 20; ++i) {
      if (!bytes) {
        __asm__ volatile(
            "vpmaddwd %%ymm12, %%ymm13, %%ymm8\n\t vpaddd %%ymm8, %%ymm0, %%ymm0\n\t"
            "vpmaddwd %%ymm12, %%ymm13, %%ymm9\n\t vpaddd %%ymm9, %%ymm1, %%ymm1\n\t"
            "vpmaddwd %%ymm12, %%ymm13, %%ymm10\n\t vpaddd %%ymm10, %%ymm2, %%ymm2\n\t"
            "vpmaddwd %%ymm12, %%ymm13, %%ymm11\n\t vpaddd %%ymm11, %%ymm3, %%ymm3\n\t"
            "vpmaddwd %%ymm12, %%ymm13, %%ymm8\n\t vpaddd %%ymm8, %%ymm4, %%ymm4\n\t"
            "vpmaddwd %%ymm12, %%ymm13, %%ymm9\n\t vpaddd %%ymm9, %%ymm5, %%ymm5\n\t"
            "vpmaddwd %%ymm12, %%ymm13, %%ymm10\n\t vpaddd %%ymm10, %%ymm6, %%ymm6\n\t"
            "vpmaddwd %%ymm12, %%ymm13, %%ymm11\n\t vpaddd %%ymm11, %%ymm7, %%ymm7\n\t" ::
                : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                  "xmm12", "xmm13");
      } else {
        __asm__ volatile(
            "vpmaddubsw %%ymm12, %%ymm13, %%ymm8\n\t vpmaddwd %%ymm14, %%ymm8, %%ymm8\n\t"
            "vpaddd %%ymm8, %%ymm0, %%ymm0\n\t"
            "vpmaddubsw %%ymm12, %%ymm13, %%ymm9\n\t vpmaddwd %%ymm14, %%ymm9, %%ymm9\n\t"
            "vpaddd %%ymm9, %%ymm1, %%ymm1\n\t"
            "vpmaddubsw %%ymm12, %%ymm13, %%ymm10\n\t vpmaddwd %%ymm14, %%ymm10, %%ymm10\n\t"
            "vpaddd %%ymm10, %%ymm2, %%ymm2\n\t"
            "vpmaddubsw %%ymm12, %%ymm13, %%ymm11\n\t vpmaddwd %%ymm14, %%ymm11, %%ymm11\n\t"
            "vpaddd %%ymm11, %%ymm3, %%ymm3\n\t" ::
                : "xmm0", "xmm1", "xmm2", "xmm3", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14");
      }
    }
  }
  state.counters["GMAC/s"] = benchmark::Counter(1e-9 * 128.0 * (1 << 20) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
  state.SetLabel(bytes ? "u8 x s8, saturating pairs" : "int16, exact");
}

BENCHMARK(MultiplyAdds)->ArgName("form")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace

// The machine and the f32 products' library above the table.
int main(int argc, char** argv) {
  benchmark::AddCustomContext("instruction sets", bench::instruction_sets());
  const char* blas = ggml_cpu_f32_blas_name();
  benchmark::AddCustomContext("f32 BLAS", blas ? blas : "none (ggml's paths)");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
