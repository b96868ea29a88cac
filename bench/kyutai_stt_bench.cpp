// kyutai-stt on a random q8_0 model of the real model's shape (printed first: the 8-layer
// mimi codec with 32 quantiser stages and a 16-layer language model of width 2048 reading
// 32 audio streams). The codec encoder's time for 25 s of audio (convolutions, transformer,
// down-sampling and both input projections) is set against the time ggml's own matrix
// products of the same shapes take in this run; one language-model frame step against a
// pass of matrix-vector products over the same weights; beam width 2 against greedy on a
// 5 s chunk; and the real-time factor of a whole 25 s chunk on 1 and 8 threads. The model
// (about 1.2 GB) is written to the temporary folder first. An argument N runs only N threads.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "engine/families/kyutai_stt/kyutai_stt_impl.h"
#include "testing/kyutai_stt_model.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 25;

const quorle::testing::GgufParams kShape = {
    {"filters", "64"},   {"mimi_d", "512"},  {"mimi_heads", "8"},   {"mimi_layers", "8"},
    {"mimi_ff", "2048"}, {"cdim", "256"},    {"card", "2048"},      {"semantic", "1"},
    {"acoustic", "31"},  {"n_q", "32"},      {"d", "2048"},         {"heads", "16"},
    {"layers", "16"},    {"hidden", "5632"}, {"text_card", "8000"}, {"type", "q8_0"}};

// The codec's products for n samples of 24 kHz audio, as plain products of the same shapes:
// every convolution as its im2col product (f32), the transformer's matrices (q8_0).
double codec_products(const kyutai_stt_context* c, int64_t n, int threads) {
  const kyutai_stt_codec& k = c->codec;
  double s = 0;
  int64_t T = n;
  auto conv = [&](const kyutai_stt_conv& cv, int stride) {
    T = kyutai_stt_conv_frames(T, stride);
    s += bench::matmul_seconds(GGML_TYPE_F32, cv.w->ne[0] * cv.w->ne[1], cv.w->ne[2], T, threads, 1, 1);
  };
  conv(k.first, 1);
  for (int j = 0; j < 4; ++j) {
    conv(k.blk1[j], 1);
    conv(k.blk3[j], 1);
    conv(k.down[j], kMimiStrides[j]);
  }
  conv(k.last, 1);
  const int64_t d = c->hp.mimi_encoder_dim, ff = k.layers[0].up_w->ne[1];
  const int L = static_cast<int>(k.layers.size());
  auto q8 = [&](int64_t in, int64_t out, int repeat) {
    return bench::matmul_seconds(GGML_TYPE_Q8_0, in, out, T, threads, repeat, 1);
  };
  s += q8(d, 3 * d, L) + q8(d, d, L) + q8(d, ff, L) + q8(ff, d, L);
  conv(k.downsample, kMimiFinalStride);
  conv(k.proj_first, 1);
  conv(k.proj_rest, 1);
  return s;
}

// One pass of q8_0 products with one column over the weights a frame step reads.
double step_matvec(const kyutai_stt_context* c, int threads) {
  const core_decoder_layer& l = c->lm.layers[0];
  const int L = static_cast<int>(c->lm.layers.size());
  auto q8 = [&](const ggml_tensor* w, int repeat) {
    return bench::matmul_seconds(GGML_TYPE_Q8_0, w->ne[0], w->ne[1], 1, threads, repeat);
  };
  return q8(l.attn.wqkv, L) + q8(l.attn.wo, L) + q8(l.gate_up, L) + q8(l.down, L) + q8(c->lm.output, 1);
}

kyutai_stt_context* open(const fs::path& path, int threads) {
  kyutai_stt_context_params p = kyutai_stt_context_default_params();
  p.n_threads = threads;
  p.verbosity = 0;
  return kyutai_stt_init_from_file(path.c_str(), &p);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row shows as soon as it is measured
  const fs::path path = fs::temp_directory_path() / ("quorle-kyutai-bench-" + std::to_string(getpid()) + ".gguf");
  if (!bench::write_model(path.string(), quorle::testing::kyutai_stt_model(kShape))) return 1;
  bench::print_shape(kShape);
  const std::vector<float> pcm = bench::speech_like_audio(kSeconds);
  std::vector<float> pcm24;
  kyutai_stt_resample(pcm.data(), static_cast<int32_t>(pcm.size()), pcm24);
  std::printf("%-7s %10s %11s %6s | %8s %9s | %9s %9s %6s | %7s\n", "threads", "codec ms", "products ms", "share",
              "step ms", "matvec ms", "greedy ms", "beam2 ms", "ratio", "RTF");
  std::vector<int> thread_counts = {8, 1};
  if (argc > 1) thread_counts = {std::atoi(argv[1])};  // one count only, for a rerun
  for (int threads : thread_counts) {
    kyutai_stt_context* c = open(path, threads);
    if (c == nullptr) return 1;
    std::vector<float> first, rest;
    int32_t T = 0;
    const double codec = bench::seconds(
        [&] { kyutai_stt_mimi_project(c, pcm24.data(), static_cast<int32_t>(pcm24.size()), first, rest, &T); });
    const double products = codec_products(c, static_cast<int64_t>(pcm24.size()), threads);
    // one frame step at position 10 of a fresh cache
    const std::vector<std::vector<int32_t>> codes(c->hp.n_q, std::vector<int32_t>(16, 7));
    std::vector<float> logits;
    if (!kyutai_stt_kv_init(c, 80)) return 1;
    for (int i = 0; i < 10; ++i) kyutai_stt_lm_step(c, 5, codes, i, i, logits);
    const double step = bench::median_seconds(5, [&] { kyutai_stt_lm_step(c, 5, codes, 10, 10, logits); });
    core_kv_cache_free(c->kv);
    // greedy against beam 2 on 5 s: the same frames, so the same number of steps per branch
    double decode[2] = {};
    for (int beam : {1, 2}) {
      kyutai_stt_set_beam_size(c, beam);
      decode[beam - 1] = bench::seconds(
          [&] { std::free(kyutai_stt_transcribe_ex(c, pcm.data(), 5 * 16000, nullptr, nullptr, nullptr)); });
    }
    kyutai_stt_set_beam_size(c, 1);
    const double chunk = bench::seconds([&] {
      std::free(kyutai_stt_transcribe_ex(c, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr, nullptr, nullptr));
    });
    std::printf("%-7d %10.1f %11.1f %5.0f%% | %8.2f %9.2f | %9.1f %9.1f %5.2fx | %7.3f\n", threads, codec * 1e3,
                products * 1e3, 100 * products / codec, step * 1e3, step_matvec(c, threads) * 1e3, decode[0] * 1e3,
                decode[1] * 1e3, decode[1] / decode[0], chunk / kSeconds);
    kyutai_stt_free(c);
  }
  fs::remove(path);
  return 0;
}
