#pragma once
// What the speech-engine benchmarks share: the baseline of ggml's own matrix products and
// a speech-length input.

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "engine/core/decoder.h"
#include "testing/gguf_writer.h"

namespace bench {

// The benchmarks time the thread counts they name: graphs do not follow the load here (as
// they do in the programs, where a busy machine gives them fewer threads).
static const bool exact_threads = [] {
  ggml_cpu_set_threads_follow_load(false);
  return true;
}();

// Seconds for y = w·x with w of `type` (k × m) and x f32 (k × n), `repeat` times in one
// graph, on `threads` threads; the median of `runs` runs.
inline double matmul_seconds(ggml_type type, int64_t k, int64_t m, int64_t n, int threads, int repeat = 1,
                             int runs = 5) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, threads);
  ggml_init_params p = {static_cast<size_t>(repeat + 8) * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* c = ggml_init(p);
  ggml_tensor* w = ggml_new_tensor_2d(c, type, k, m);
  ggml_tensor* x = ggml_new_tensor_2d(c, GGML_TYPE_F32, k, n);
  ggml_cgraph* gf = ggml_new_graph(c);
  for (int i = 0; i < repeat; ++i) ggml_build_forward_expand(gf, ggml_mul_mat(c, w, x));
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(c, cpu);
  ggml_backend_buffer_clear(buf, 0);
  ggml_backend_graph_compute(cpu, gf);
  const double t = median_seconds(runs, [&] { ggml_backend_graph_compute(cpu, gf); });
  ggml_backend_buffer_free(buf);
  ggml_free(c);
  ggml_backend_free(cpu);
  return t;
}

// A FastConformer encoder's products for T_mel feature frames (q8_0 weights), as plain
// products of the same shapes: subsampling, then L layers of width d and feed-forward ff.
inline double fastconformer_products(int64_t n_mels, int64_t d, int64_t ff, int64_t C, int64_t L, int64_t T_mel,
                                     int threads) {
  auto out = [](int64_t n) { return (n - 1) / 2 + 1; };  // a 3×3, stride-2, padding-1 axis
  const int64_t f2 = out(n_mels), f4 = out(f2), f8 = out(f4), t2 = out(T_mel), t4 = out(t2), T = out(t4);
  auto q8 = [&](int64_t k, int64_t m, int64_t n, int64_t repeat) {
    return matmul_seconds(GGML_TYPE_Q8_0, k, m, n, threads, static_cast<int>(repeat), 1);
  };
  auto f32 = [&](int64_t k, int64_t m, int64_t n) { return matmul_seconds(GGML_TYPE_F32, k, m, n, threads, 1, 1); };
  double s = f32(9, C, f2 * t2) + f32(C, C, f4 * t4) + f32(C, C, f8 * T);  // first 3×3 and the two 1×1
  s += q8(f8 * C, d, T, 1);
  s += q8(d, ff, T, 2 * L) + q8(ff, d, T, 2 * L);  // feed-forwards
  s += q8(d, d, T, 5 * L);                         // q, k, v, out, pw2
  s += q8(d, 2 * d, T, L);                         // pw1
  s += q8(d, d, 2 * T - 1, L);                     // positions
  return s;
}

// The products of `blocks` SANM blocks over T frames: the first block's projection from
// d_in (f16: 560 values do not fill q8_0 blocks), the others' from d, and in every block the
// output projection and the two feed-forward layers.
inline double sanm_products(int64_t d_in, int64_t d, int64_t ff, int64_t blocks, int64_t T, int threads) {
  auto q8 = [&](int64_t k, int64_t m, int64_t repeat) {
    return matmul_seconds(GGML_TYPE_Q8_0, k, m, T, threads, static_cast<int>(repeat), 1);
  };
  return matmul_seconds(GGML_TYPE_F16, d_in, 3 * d, T, threads, 1, 1) + q8(d, 3 * d, blocks - 1) + q8(d, d, blocks) +
         q8(d, ff, blocks) + q8(ff, d, blocks);
}

// One pass of q8_0 products with n columns over a decoder-only model's layer weights
// (queries, keys and values as one product), plus the output matrix for one column.
inline double decoder_matvec_seconds(const core_decoder_model& m, int n, int threads) {
  const core_attn_weights& a = m.layers.at(0).attn;
  const int64_t D = m.d_model, Q = a.wq->ne[1], KV = a.wk->ne[1], ff = m.layers[0].gate->ne[1];
  const int L = static_cast<int>(m.layers.size());
  return matmul_seconds(GGML_TYPE_Q8_0, D, Q + 2 * KV, n, threads, L) + matmul_seconds(GGML_TYPE_Q8_0, Q, D, n, threads, L) +
         matmul_seconds(GGML_TYPE_Q8_0, D, ff, n, threads, 2 * L) + matmul_seconds(GGML_TYPE_Q8_0, ff, D, n, threads, L) +
         matmul_seconds(GGML_TYPE_Q8_0, D, m.n_vocab_out, 1, threads, 1);
}

// The language-model share of a chunk: the prompt rows in one pass over a fresh cache, then
// `tokens` single-token steps (ids 100, 101 ...).
template <class Ctx>
void prompt_and_steps(Ctx* c, float* (*embed)(Ctx*, const int32_t*, int),
                      float* (*step)(Ctx*, const float*, int, int, int*, int*), const std::vector<float>& rows,
                      int prompt, int tokens) {
  std::free(step(c, rows.data(), prompt, 0, nullptr, nullptr));
  for (int i = 0; i < tokens; ++i) {
    const int32_t id = 100 + i;
    float* e = embed(c, &id, 1);
    std::free(step(c, e, 1, prompt + i, nullptr, nullptr));
    std::free(e);
  }
}

// Writes a bench's synthetic model; false after a line on stderr.
// The model shape a bench ran on, one line ahead of its figures.
inline void print_shape(const quorle::testing::GgufParams& shape) {
  std::printf("shape:");
  for (const auto& [k, v] : shape) std::printf(" %s=%s", k.c_str(), v.c_str());
  std::printf("\n");
}

inline bool write_model(const std::string& path, const quorle::Result<quorle::testing::GgufModel>& model) {
  if (!model) {
    std::fprintf(stderr, "cannot make the model: %s\n", model.error().c_str());
    return false;
  }
  if (auto written = quorle::testing::write_gguf(path, *model); !written) {
    std::fprintf(stderr, "cannot write the model: %s\n", written.error().c_str());
    return false;
  }
  return true;
}

// A 220 Hz tone with a little noise, 16 kHz.
inline std::vector<float> speech_like_audio(int seconds) {
  std::vector<float> pcm(static_cast<size_t>(seconds) * 16000);
  uint32_t noise = 1;
  for (size_t i = 0; i < pcm.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    pcm[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 16000.0f) +
             0.05f * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f);
  }
  return pcm;
}

// The vector instruction sets this CPU reports, each after a space.
inline std::string instruction_sets() {
  std::string sets;
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define QUORLE_BENCH_ISA(feature, name) \
  if (__builtin_cpu_supports(feature)) sets += " " name;
  QUORLE_BENCH_ISA("avx2", "AVX2")
  QUORLE_BENCH_ISA("fma", "FMA")
  QUORLE_BENCH_ISA("avxvnni", "AVX-VNNI")
  QUORLE_BENCH_ISA("avx512f", "AVX-512F")
  QUORLE_BENCH_ISA("avx512bw", "BW")
  QUORLE_BENCH_ISA("avx512vl", "VL")
  QUORLE_BENCH_ISA("avx512dq", "DQ")
  QUORLE_BENCH_ISA("avx512vnni", "VNNI")
  QUORLE_BENCH_ISA("avx512vbmi", "VBMI")
  QUORLE_BENCH_ISA("avx512ifma", "IFMA")
  QUORLE_BENCH_ISA("avx512bf16", "BF16")
#undef QUORLE_BENCH_ISA
#endif
  return sets;
}

// The instruction sets and the product kernels a run takes (within what the build carries),
// printed above a benchmark's table so that its numbers are read against the machine.
// `f32_blas`: whether the run hands the large f32 products to OpenBLAS.
inline void print_cpu_and_products(bool f32_blas) {
  std::printf("CPU:%s", instruction_sets().c_str());
  std::printf("; build: %s%s%s\n", ggml_cpu_has_avx2() ? "AVX2" : "no AVX2", ggml_cpu_has_avx512() ? " AVX-512" : "",
              ggml_cpu_has_avx512_vnni() ? " VNNI" : "");
  const int q8 = ggml_cpu_q8_0_tiles_path();
  const char* blas = ggml_cpu_f32_blas_name();
  std::printf("products: q8_0 of many columns %s; f32 of many rows and columns %s%s\n",
              q8 < 0 ? "ggml's own (the interleaved product is not built)" : ggml_cpu_q8_0_tiles_path_name(q8),
              f32_blas && blas ? blas : (ggml_cpu_has_avx512() ? "ggml's tinyBLAS (16 lanes)" : "ggml's tinyBLAS (8 lanes)"),
              f32_blas && blas ? ", one thread of its own on each piece" : "");
}

// The q8_0 interleaved product's kernel by a short name (avx2, avx512bw, avxvnni, avx512vnni,
// portable); false for an unknown name or one this CPU lacks.
inline bool set_q8_kernel(const std::string& name) {
  const char* names[GGML_Q8_0_TILES_PATHS] = {};
  names[GGML_Q8_0_TILES_AVX2] = "avx2";
  names[GGML_Q8_0_TILES_AVX512BW] = "avx512bw";
  names[GGML_Q8_0_TILES_AVXVNNI] = "avxvnni";
  names[GGML_Q8_0_TILES_AVX512VNNI] = "avx512vnni";
  names[GGML_Q8_0_TILES_BYTES_PORTABLE] = "portable";
  for (int p = 0; p < GGML_Q8_0_TILES_PATHS; ++p)
    if (name == names[p]) return ggml_cpu_set_q8_0_tiles_path(p);
  return false;
}

}  // namespace bench
