// vibevoice on a zero-weight f16 model of the default width (1536, 12/2 heads of 128,
// feed-forward 8960, 151936 logits) with four language-model layers and encoders of seven
// stages (channels 32 doubling to 2048, three blocks each, strides 1 2 2 4 5 5 8). It prints
// the encoders' time for 25 s of audio, the prefill of the prompt around those frames as a
// share of ggml's own f16 products of the same shapes timed in this run, and the per-token
// step beside one pass of matrix-vector products over the same weights. Over 2 minutes of
// audio it times the encoders in their spans against one run over the whole input, and the
// prompt's prefill in its blocks against one block. An argument N runs on N threads (default
// 4). The model (about 1.4 GB) is written to the temporary folder.

#include <unistd.h>

#include <filesystem>

#include "bench/engine_bench.h"
#include "engine/families/vibevoice/vibevoice_impl.h"
#include "testing/vibevoice_model.h"

namespace {

// The language model's products over n columns: q, k, v, o, gate, up and down per layer,
// and the head over the last column only.
double lm_products(const vibevoice_hparams& h, int64_t n, int threads) {
  const int64_t D = h.d_lm, Q = int64_t{h.n_heads} * h.head_dim, KV = int64_t{h.n_kv_heads} * h.head_dim, F = h.d_ffn;
  const int L = h.n_lm_layers;
  auto f16 = [&](int64_t k, int64_t m, int64_t cols, int repeat) {
    return bench::matmul_seconds(GGML_TYPE_F16, k, m, cols, threads, repeat, 3);
  };
  return f16(D, Q, n, 2 * L) + f16(D, KV, n, 2 * L) + f16(D, F, n, 2 * L) + f16(F, D, n, L) +
         f16(D, h.vocab_size, 1, 1);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const fs::path path = fs::temp_directory_path() / ("quorle-vibevoice-bench-" + std::to_string(getpid()) + ".gguf");
  auto model = quorle::testing::vibevoice_model({{"d", "1536"},
                                                 {"layers", "4"},
                                                 {"heads", "12"},
                                                 {"kv_heads", "2"},
                                                 {"ff", "8960"},
                                                 {"vocab", "151936"},
                                                 {"texts", "256"},
                                                 {"type", "f16"},
                                                 {"stages", "7"},
                                                 {"ratios", "8,5,5,4,2,2"},
                                                 {"depths", "3,3,3,3,3,3,3"},
                                                 {"channels", "32,64,128,256,512,1024,2048"},
                                                 {"vae_a", "64"},
                                                 {"vae_s", "128"},
                                                 {"conn", "1536"}});
  if (model)
    for (auto& t : model->tensors) t.scale = 0.0f;  // zero weights: the timing is the same
  if (!bench::write_model(path.string(), model)) return 1;
  vibevoice_context_params p = vibevoice_context_default_params();
  p.n_threads = threads;
  p.verbosity = 0;
  vibevoice_context* c = vibevoice_init_from_file(path.c_str(), p);
  fs::remove(path);
  vibevoice_bound b;
  if (c == nullptr || !vibevoice_bind(c, b)) {
    std::fprintf(stderr, "cannot load the bench model\n");
    vibevoice_free(c);
    return 1;
  }
  auto audio24 = [](int seconds) {  // speech-like audio at 24 kHz
    const std::vector<float> pcm16 = bench::speech_like_audio(seconds);
    std::vector<float> pcm(pcm16.size() * 3 / 2);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = pcm16[i * 2 / 3];
    return pcm;
  };
  const std::vector<float> pcm = audio24(25);
  const int n = static_cast<int>(pcm.size());

  int64_t T = 0;
  std::vector<float> features;
  const double encoders =
      bench::median_seconds(1, [&] { features = vibevoice_speech_features(c, b, pcm.data(), n, &T); });
  const std::vector<int32_t> ids = vibevoice_prompt_ids(n, T);
  const int P = static_cast<int>(ids.size());
  const std::vector<float> rows(static_cast<size_t>(P) * 1536, 0.01f);
  vibevoice_cache_ready(c, P + 64);
  const double prefill = bench::median_seconds(3, [&] { vibevoice_forward(c, b, rows.data(), P, 0); });
  const double step = bench::median_seconds(9, [&] { vibevoice_forward(c, b, rows.data(), 1, P); });
  const double prefill_products = lm_products(c->hp, P, threads);
  const double step_products = lm_products(c->hp, 1, threads);

  // 2 minutes: the spans and blocks against one run of each, on the same model in this run
  const std::vector<float> long_pcm = audio24(120);
  const int long_n = static_cast<int>(long_pcm.size());
  int64_t long_T = 0;
  auto encoders_with = [&](int64_t span) {
    c->encoder_span = span;
    return bench::median_seconds(1, [&] { vibevoice_speech_features(c, b, long_pcm.data(), long_n, &long_T); });
  };
  const double one_span = encoders_with(int64_t{1} << 40), spans = encoders_with(kVibeEncoderSpan);
  const int long_P = static_cast<int>(vibevoice_prompt_ids(long_n, long_T).size());
  const std::vector<float> long_rows(static_cast<size_t>(long_P) * 1536, 0.01f);
  vibevoice_cache_ready(c, long_P + 64);
  const double one_block = bench::median_seconds(1, [&] { vibevoice_forward(c, b, long_rows.data(), long_P, 0); });
  const double blocks = bench::median_seconds(1, [&] {
    for (int at = 0; at < long_P; at += kVibePrefillBlock)
      vibevoice_forward(c, b, long_rows.data() + static_cast<size_t>(at) * 1536,
                        std::min(kVibePrefillBlock, long_P - at), at);
  });

  bench::print_cpu_and_products(true);
  std::printf("vibevoice bench, %d threads, %lld speech frames, prompt of %d tokens\n", threads,
              static_cast<long long>(T), P);
  std::printf("%-44s %10.1f ms  (%.3f of real time)\n", "encoders + connectors, 25 s", encoders * 1e3, encoders / 25.0);
  std::printf("%-44s %10.1f ms  %5.1f%% of ggml's f16 product rate (%.1f ms)\n", "prefill", prefill * 1e3,
              100.0 * prefill_products / prefill, prefill_products * 1e3);
  std::printf("%-44s %10.2f ms  matrix-vector pass %.2f ms (%.2fx)\n", "per-token step", step * 1e3,
              step_products * 1e3, step / step_products);
  std::printf("%-44s %10.1f ms  one run over all of it %.1f ms (%.2fx)\n", "encoders + connectors, 120 s, 30 s spans",
              spans * 1e3, one_span * 1e3, spans / one_span);
  std::printf(
      "%-44s %10.1f ms  one block %.1f ms (%.2fx)\n",
      ("prefill of " + std::to_string(long_P) + " tokens, blocks of " + std::to_string(kVibePrefillBlock)).c_str(),
      blocks * 1e3, one_block * 1e3, blocks / one_block);
  vibevoice_free(c);
  return 0;
}
