// qwen3-asr on a random q8_0 model of qwen3-asr-0.6b's shape. The encoder's time for 25 s
// of audio is set against the time ggml's own matrix products of the same shapes take in
// this run (the share is what the encoder reaches of that rate); prefill and per-token
// steps of the language model against one pass of matrix-vector products over the same
// weights; and the real-time factor of a whole 25 s chunk with 64 generated tokens on 1
// and 8 threads. The model (about 1 GB) is written to the temporary folder first.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "engine/families/qwen3_asr/qwen3_asr_impl.h"
#include "testing/qwen3_asr_model.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 25, kTokens = 64;

// The encoder's products for `chunks` chunks of 100 frames, timed as plain products: the
// three convolutions as their im2col products (f32 kernels) and the q8_0 matrices.
double encoder_matmul_seconds(const audio_encoder_hparams& hp, int64_t chunks, int64_t tokens, int threads,
                              double* flops) {
  const int64_t C = hp.conv_ch, D = hp.d_model, A = int64_t{hp.n_heads} * hp.head_dim, ff = hp.ff_dim;
  int64_t f = hp.n_mels, t = 100;
  double seconds = 0;
  *flops = 0;
  auto add = [&](ggml_type type, int64_t k, int64_t m, int64_t n, int repeat) {
    seconds += bench::matmul_seconds(type, k, m, n, threads, repeat);
    *flops += 2.0 * k * m * n * repeat;
  };
  for (int i = 0; i < 3; ++i) {
    f = (f - 1) / 2 + 1;
    t = (t - 1) / 2 + 1;
    add(GGML_TYPE_F32, 9 * (i == 0 ? 1 : C), C, f * t * chunks, 1);
  }
  add(GGML_TYPE_Q8_0, f * C, D, tokens, 1);
  const int L = static_cast<int>(hp.n_layers);
  add(GGML_TYPE_Q8_0, D, A, tokens, 3 * L);
  add(GGML_TYPE_Q8_0, A, D, tokens, L);
  add(GGML_TYPE_Q8_0, D, ff, tokens, L);
  add(GGML_TYPE_Q8_0, ff, D, tokens, L);
  *flops += 4.0 * tokens * tokens * A * L;  // attention scores and values
  add(GGML_TYPE_Q8_0, D, D, tokens, 1);
  add(GGML_TYPE_Q8_0, D, 1024, tokens, 1);
  return seconds;
}

qwen3_asr_context* open(const fs::path& path, int threads) {
  qwen3_asr_context_params p = qwen3_asr_default_params();
  p.n_threads = threads;
  p.verbosity = 0;
  return qwen3_asr_init_from_file(path.c_str(), &p);
}

// One chunk as the engine's pipeline runs it: mel, encoder, prompt, then `tokens` steps.
double chunk_seconds(qwen3_asr_context* c, const std::vector<float>& pcm, int tokens, double* encoder) {
  return bench::median_seconds(3, [&] {
    const auto start = std::chrono::steady_clock::now();
    int mels = 0, frames = 0, n = 0, dim = 0;
    float* mel = qwen3_asr_compute_mel(c, pcm.data(), static_cast<int>(pcm.size()), &mels, &frames);
    float* emb = qwen3_asr_run_encoder(c, mel, mels, frames, &n, &dim);
    *encoder = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::free(mel);
    const int prompt = n + 15;
    std::vector<float> embeds(static_cast<size_t>(prompt) * dim, 0.0f);
    std::copy(emb, emb + static_cast<size_t>(n) * dim, embeds.begin() + 9 * dim);
    std::free(emb);
    qwen3_asr_kv_init(c, 4096);
    qwen3_asr_kv_reset(c);
    bench::prompt_and_steps(c, qwen3_asr_embed_tokens, qwen3_asr_run_llm_kv, embeds, prompt, tokens);
  });
}

}  // namespace

int main() {
  const fs::path path = fs::temp_directory_path() / ("quorle-qwen3-bench-" + std::to_string(getpid()) + ".gguf");
  auto model = quorle::testing::qwen3_asr_model(quorle::testing::qwen3_asr_06b_q8_params());
  if (!model || !quorle::testing::write_gguf(path.string(), *model)) {
    std::fprintf(stderr, "cannot write the model\n");
    return 1;
  }
  const std::vector<float> pcm = bench::speech_like_audio(kSeconds);
  std::printf("%-7s %12s %12s %8s | %12s %12s | %12s %12s | %8s\n", "threads", "encoder ms", "products ms", "share",
              "prefill ms", "matvec ms", "token ms", "matvec ms", "RTF");
  for (int threads : {1, 8}) {
    qwen3_asr_context* c = open(path, threads);
    if (c == nullptr) return 1;
    double encoder = 0, flops = 0;
    const double chunk = chunk_seconds(c, pcm, kTokens, &encoder);
    const int64_t tokens = 13 * ((kSeconds * 100 + 99) / 100);
    const double products = encoder_matmul_seconds(c->audio, (kSeconds * 100 + 99) / 100, tokens, threads, &flops);

    const int prompt = static_cast<int>(tokens) + 15;
    std::vector<float> embeds(static_cast<size_t>(prompt) * c->hp.llm_d_model, 0.01f);
    const double prefill = bench::median_seconds(3, [&] {
      qwen3_asr_kv_reset(c);
      std::free(qwen3_asr_run_llm_kv(c, embeds.data(), prompt, 0, nullptr, nullptr));
    });
    const double step = bench::median_seconds(9, [&] {
      std::free(qwen3_asr_run_llm_kv(c, embeds.data(), 1, prompt, nullptr, nullptr));
    });
    std::printf("%-7d %12.1f %12.1f %7.0f%% | %12.1f %12.1f | %12.2f %12.2f | %8.3f\n", threads, encoder * 1e3,
                products * 1e3, 100 * products / encoder, prefill * 1e3, bench::decoder_matvec_seconds(c->lm, prompt, threads) * 1e3,
                step * 1e3, bench::decoder_matvec_seconds(c->lm, 1, threads) * 1e3, chunk / kSeconds);
    qwen3_asr_free(c);
  }
  fs::remove(path);
  return 0;
}
