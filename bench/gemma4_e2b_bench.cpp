// gemma4-e2b on a random q8_0 model of the default shape (a 12-block audio encoder of width
// 1024, a 35-layer decoder of width 1536 with per-layer embeddings, full layers of 512-wide
// heads every fifth layer, 20 trailing layers on donor caches, 262144 logits; printed
// first). The encoder's time on 25 s of audio is set against ggml's own products of the
// same shapes in this run; the per-token step against one pass of matrix-vector products
// over the same weights; then the real-time factor of a 25 s chunk with 64 generated
// tokens (the family's GEMMA4_E2B_BENCH lines printed for it), on 1 and 8 threads (an
// argument N runs only N threads). The model (about 4.5 GB) is written to the temporary
// folder first.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "engine/families/gemma4_e2b/gemma4_e2b_impl.h"
#include "testing/gemma4_e2b_model.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 25, kTokens = 64;

const quorle::testing::GgufParams kShape = {{"audio_layers", "12"},
                                            {"audio_d", "1024"},
                                            {"audio_heads", "8"},
                                            {"audio_ff", "4096"},
                                            {"chunk", "12"},
                                            {"context", "13"},
                                            {"channels", "32"},
                                            {"layers", "35"},
                                            {"d", "1536"},
                                            {"heads", "8"},
                                            {"kv_heads", "1"},
                                            {"head_dim", "256"},
                                            {"global_head_dim", "512"},
                                            {"ff", "8192"},
                                            {"shared", "20"},
                                            {"full_every", "5"},
                                            {"vocab", "262144"},
                                            {"clip", "0"},
                                            {"type", "q8_0"},
                                            {"audio_type", "q8_0"}};

double since(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The encoder's products for L feature frames as plain products of the same shapes: the
// two convolutions as products of their columns, the input projection, and per block the
// two feed-forwards, q/k/v/o, the relative keys and the convolution module's two products.
double encoder_products(const gemma4_e2b_context* c, int L, int threads) {
  const gemma4_e2b_hparams& h = c->hp;
  const int64_t W = h.audio_hidden, ff = c->audio[0].ffn1.up->ne[1], n = h.audio_layers, ch = c->conv0->ne[3];
  const int64_t T1 = (L - 1) / 2 + 1, T = gemma4_e2b_encoder_frames(c, L);
  auto q8 = [&](int64_t k, int64_t m, int64_t cols, int64_t repeat) {
    return bench::matmul_seconds(GGML_TYPE_Q8_0, k, m, cols, threads, static_cast<int>(repeat), 1);
  };
  double s = bench::matmul_seconds(GGML_TYPE_F32, 9, ch, 64 * T1, threads, 1, 1) +
             bench::matmul_seconds(GGML_TYPE_F32, 9 * ch, ch, 32 * T, threads, 1, 1);
  s += q8(c->input_proj->ne[0], W, T, 1);
  s += q8(W, ff, T, 2 * n) + q8(ff, W, T, 2 * n);  // feed-forwards
  s += q8(W, W, T, 5 * n);                         // q, k, v, o, the convolution's output
  s += q8(W, 2 * W, T, n);                         // the convolution's gate
  s += q8(W, W, h.chunk + 1, n);                   // relative keys
  return s;
}

// One pass of q8_0 matrix-vector products over the decoder's weights and the output matrix.
double decoder_matvec(const gemma4_e2b_context* c, int threads) {
  double s = 0;
  for (const gemma4_e2b_llm_layer& L : c->llm) {
    for (const ggml_tensor* w :
         {L.attn.wq, L.attn.wk, L.attn.wv, L.attn.wo, L.gate, L.up, L.down, L.ple_gate, L.ple_proj})
      if (w) s += bench::matmul_seconds(GGML_TYPE_Q8_0, w->ne[0], w->ne[1], 1, threads, 1, 3);
  }
  return s + bench::matmul_seconds(GGML_TYPE_Q8_0, c->hp.hidden, c->hp.vocab, 1, threads, 1, 3);
}

gemma4_e2b_context* open(const fs::path& path, int threads) {
  gemma4_e2b_params p = gemma4_e2b_default_params();
  p.n_threads = threads;
  p.verbosity = 0;
  return gemma4_e2b_init_from_file(path.c_str(), p);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path path = fs::temp_directory_path() / ("quorle-gemma4-e2b-bench-" + std::to_string(getpid()) + ".gguf");
  bench::print_shape(kShape);
  if (!bench::write_model(path.string(), quorle::testing::gemma4_e2b_model(kShape))) return 1;
  std::vector<int> thread_counts = {1, 8};
  if (argc > 1) thread_counts = {std::atoi(argv[1])};
  const std::vector<float> pcm = bench::speech_like_audio(kSeconds);
  std::printf("%-7s %12s %12s %8s | %12s %12s | %8s\n", "threads", "encoder ms", "products ms", "share", "token ms",
              "matvec ms", "RTF");
  int rc = 0;
  for (int threads : thread_counts) {
    gemma4_e2b_context* c = open(path, threads);
    if (c == nullptr) {
      rc = 1;
      break;
    }
    int frames = 0, rows = 0, width = 0;
    float* mel = gemma4_e2b_mel(c, pcm.data(), static_cast<int>(pcm.size()), &frames);
    std::free(gemma4_e2b_encode(c, mel, frames, &rows, &width));  // warm-up
    const double encoder =
        bench::median_seconds(3, [&] { std::free(gemma4_e2b_encode(c, mel, frames, &rows, &width)); });
    std::free(mel);
    const double products = encoder_products(c, frames, threads);

    const int prompt = rows + 80;
    std::vector<float> embeds(static_cast<size_t>(prompt) * c->hp.hidden, 0.01f);
    gemma4_e2b_kv_init(c, 4096);
    c->ple_ids.assign(static_cast<size_t>(prompt), c->pad);
    std::free(gemma4_e2b_llm_step(c, embeds.data(), prompt, 0));
    const double step = bench::median_seconds(9, [&] {
      c->ple_ids.assign(1, 100);
      std::free(gemma4_e2b_llm_step(c, embeds.data(), 1, prompt));
    });
    const double matvec = decoder_matvec(c, threads);

    c->max_new_tokens = kTokens;
    setenv("GEMMA4_E2B_BENCH", "1", 1);
    const auto t0 = std::chrono::steady_clock::now();
    sonus_token_result* r = gemma4_e2b_transcribe(c, pcm.data(), static_cast<int>(pcm.size()));
    const double chunk = since(t0);
    unsetenv("GEMMA4_E2B_BENCH");
    sonus_token_result_free(r);
    std::printf("%-7d %12.1f %12.1f %7.0f%% | %12.2f %12.2f | %8.3f\n", threads, encoder * 1e3, products * 1e3,
                100 * products / encoder, step * 1e3, matvec * 1e3, chunk / kSeconds);
    gemma4_e2b_free(c);
  }
  fs::remove(path);
  return rc;
}
