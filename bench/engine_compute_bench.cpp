// The engine's shared compute (Google Benchmark).
//   Mel / WhisperMel: x real time ("x_real_time", seconds of audio per second) of one job on
//     1, 4 and 8 threads (the argument).
//   Fbank: x real time on one thread (it runs on its caller's thread only).
//   AttnLayer: one whisper-base-sized encoder attention layer (512 wide, 8 heads, 1500
//     frames, f16 weights): layer norm + the shared attention block with its f16 cache,
//     plain and with flash attention, against the same computation written as plain ggml
//     NORM+MUL+ADD and matrix products, on 1, 4 and 8 threads.
//   StepAttn: one decoder step's flash attention (one query row, 8 heads) over 512, 1,500
//     and 4,096 f16 keys, rows summed whole against ggml's split of the keys, on 1, 4 and 8
//     threads.
//
//   engine_compute_bench [--benchmark_filter=REGEX] ...

#include <benchmark/benchmark.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/core/attention.h"
#include "engine/core/mel.h"
#include "engine/families/whisper/whisper_impl.h"

namespace {

constexpr double kAudioSeconds = 10.0;

std::vector<float> audio() {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-0.3f, 0.3f);
  std::vector<float> v(static_cast<size_t>(16000 * kAudioSeconds));
  for (size_t i = 0; i < v.size(); ++i) v[i] = d(rng) + 0.4f * std::sin(0.02f * static_cast<float>(i));
  return v;
}

void fft(const float* in, int n, float* out) {
  thread_local std::vector<float> a, b;
  a.resize(4 * static_cast<size_t>(n));
  b.resize(8 * static_cast<size_t>(n));
  std::memcpy(a.data(), in, static_cast<size_t>(n) * sizeof(float));
  core_fft(a.data(), n, b.data());
  std::memcpy(out, b.data(), 2 * static_cast<size_t>(n) * sizeof(float));
}

void Mel(benchmark::State& state) {
  static const std::vector<float> x = audio();
  static const std::vector<float> filters = core_mel_filterbank(16000, 400, 128, 0, 8000, true);
  static const std::vector<float> window = [] {
    std::vector<float> w(400);
    for (int i = 0; i < 400; ++i) w[i] = 0.5f - 0.5f * std::cos(2.0f * float(M_PI) * i / 400);
    return w;
  }();
  core_mel_params p;  // the audio tower's settings
  p.n_fft = 400;
  p.hop_length = 160;
  p.n_mels = 128;
  p.log_mode = 1;
  p.norm_mode = 1;
  p.mel_major = 1;
  p.filters_bin_major = 1;
  p.double_accumulate = 1;
  p.center = 1;
  p.reflect_pad = 0;
  p.drop_last_frame = 1;
  p.n_threads = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    int n = 0;
    auto v =
        core_mel_spectrogram(x.data(), static_cast<int>(x.size()), window.data(), 400, filters.data(), 201, fft, p, &n);
    benchmark::DoNotOptimize(v.data());
  }
  state.counters["x_real_time"] = benchmark::Counter(kAudioSeconds * state.iterations(), benchmark::Counter::kIsRate);
}

// Whisper's log-mel: 80 bands, 400-point frames, the audio followed by 30 s of silence.
void WhisperMel(benchmark::State& state) {
  static const std::vector<float> x = audio();
  static const whisper_mel_filters filters = [] {
    whisper_mel_filters f;
    f.n_mel = 80;
    f.n_fft = 201;
    f.data = core_mel_filterbank(16000, 400, 80, 0, 8000, false);
    return f;
  }();
  whisper_state ws;
  whisper_mel mel;
  for (auto _ : state) {
    whisper_log_mel_compute(ws, x.data(), static_cast<int>(x.size()), 16000, 400, 160, 80,
                            static_cast<int>(state.range(0)), filters, mel);
    benchmark::DoNotOptimize(mel.data.data());
  }
  state.counters["x_real_time"] = benchmark::Counter(kAudioSeconds * state.iterations(), benchmark::Counter::kIsRate);
}

void Fbank(benchmark::State& state) {
  static const std::vector<float> x = audio();
  core_fbank_params p;  // the families' settings
  for (auto _ : state) {
    int n = 0;
    auto v = core_fbank(x.data(), static_cast<int>(x.size()), p, &n);
    benchmark::DoNotOptimize(v.data());
  }
  state.counters["x_real_time"] = benchmark::Counter(kAudioSeconds * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(Mel)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WhisperMel)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Fbank)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- the attention layer ---

constexpr int kWidth = 512, kHeads = 8, kHeadDim = 64, kFrames = 1500;

ggml_tensor* weight(ggml_context* ctx, int64_t in, int64_t out, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.05f, 0.05f);
  std::vector<float> v(static_cast<size_t>(in * out));
  for (auto& e : v) e = d(rng);
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, in, out);
  ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t*>(t->data), in * out);
  return t;
}

ggml_tensor* vec(ggml_context* ctx, int64_t n, float value) {
  ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
  for (int64_t i = 0; i < n; ++i) static_cast<float*>(t->data)[i] = value;
  return t;
}

// The graph computed once per iteration of the benchmark on `threads` threads.
void compute_each_iteration(benchmark::State& state, ggml_cgraph* gf, int threads) {
  ggml_cplan plan = ggml_graph_plan(gf, threads, nullptr);
  std::vector<uint8_t> work(plan.work_size);
  plan.work_data = work.data();
  for (auto _ : state) {
    if (ggml_graph_compute(gf, &plan) != GGML_STATUS_SUCCESS) state.SkipWithError("compute failed");
  }
}

enum Variant { kShared = 0, kSharedFlash = 1, kPlain = 2 };

void AttnLayer(benchmark::State& state) {
  const auto variant = static_cast<Variant>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  ggml_context* ctx = ggml_init({512ull * 1024 * 1024, nullptr, false});
  ggml_tensor *wq = weight(ctx, kWidth, kWidth, 1), *wk = weight(ctx, kWidth, kWidth, 2),
              *wv = weight(ctx, kWidth, kWidth, 3), *wo = weight(ctx, kWidth, kWidth, 4);
  ggml_tensor *bq = vec(ctx, kWidth, 0.01f), *bv = vec(ctx, kWidth, 0.02f), *bo = vec(ctx, kWidth, 0.03f);
  ggml_tensor *ln_w = vec(ctx, kWidth, 1.0f), *ln_b = vec(ctx, kWidth, 0.0f);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kWidth, kFrames);
  {
    std::mt19937 rng(7);
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (int64_t i = 0; i < ggml_nelements(x); ++i) static_cast<float*>(x->data)[i] = d(rng);
  }
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, 1024, false);
  ggml_tensor* out;
  if (variant == kPlain) {
    ggml_tensor* y = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), ln_w), ln_b);
    ggml_tensor* q = ggml_reshape_3d(ctx, ggml_add(ctx, ggml_mul_mat(ctx, wq, y), bq), kHeadDim, kHeads, kFrames);
    ggml_tensor* k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, wk, y), kHeadDim, kHeads, kFrames);
    ggml_tensor* v = ggml_reshape_3d(ctx, ggml_add(ctx, ggml_mul_mat(ctx, wv, y), bv), kHeadDim, kHeads, kFrames);
    q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));
    k = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));
    ggml_tensor* s = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, 1.0f / 8.0f, 0.0f);
    ggml_tensor* o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, s), 0, 2, 1, 3));
    out = ggml_add(ctx, ggml_mul_mat(ctx, wo, ggml_reshape_2d(ctx, o, kWidth, kFrames)), bo);
  } else {
    ggml_tensor* kc = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kHeadDim, kFrames, kHeads, 1);
    ggml_tensor* vc = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kHeadDim, kFrames, kHeads, 1);
    core_attn_params p;
    p.n_head = kHeads;
    p.n_head_kv = kHeads;
    p.head_dim = kHeadDim;
    p.n_rep = 1;
    p.attn_scale = 1.0f / 8.0f;
    p.flash_attn = variant == kSharedFlash;
    ggml_tensor* y = ggml_norm_affine(ctx, x, ln_w, ln_b, 1e-5f);
    const core_attn_weights w{.wq = wq, .wk = wk, .wv = wv, .wo = wo, .bq = bq, .bv = bv, .bo = bo};
    out = core_attn_block(ctx, gf, y, w, {.k_cache = kc, .v_cache = vc}, p);
  }
  out = ggml_add(ctx, x, out);
  ggml_build_forward_expand(gf, out);
  compute_each_iteration(state, gf, threads);
  static const char* names[] = {"shared block", "shared block, flash", "plain ggml"};
  state.SetLabel(names[variant]);
  ggml_free(ctx);
}

BENCHMARK(AttnLayer)
    ->ArgNames({"variant", "threads"})
    ->ArgsProduct({{kShared, kSharedFlash, kPlain}, {1, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One decoder step's attention: one query row of 8 heads over N keys and values of an f16
// cache (a cross-attention over N encoder frames), each row summed whole by one thread (the
// default, the same bits on any thread count) against ggml's split of the keys among the
// threads (op parameter 5), on 1, 4 and 8 threads.
void StepAttn(benchmark::State& state) {
  const int64_t keys = state.range(0);
  const bool split = state.range(1) != 0;
  const int threads = static_cast<int>(state.range(2));
  ggml_context* ctx = ggml_init({64ull * 1024 * 1024, nullptr, false});
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kHeadDim, 1, kHeads);
  for (int64_t i = 0; i < ggml_nelements(q); ++i) static_cast<float*>(q->data)[i] = d(rng);
  auto cache = [&] {
    ggml_tensor* t = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, kHeadDim, keys, kHeads);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(d(rng));
    return t;
  };
  ggml_tensor* out = ggml_flash_attn_ext(ctx, q, cache(), cache(), nullptr, 1.0f / 8.0f, 0.0f, 0.0f);
  if (split) out->op_params[5] = 1;
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, out);
  compute_each_iteration(state, gf, threads);
  state.SetLabel(split ? "split over the keys" : "whole rows");
  ggml_free(ctx);
}

BENCHMARK(StepAttn)
    ->ArgNames({"keys", "split", "threads"})
    ->ArgsProduct({{512, 1500, 4096}, {0, 1}, {1, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
