// canary and canary-ctc on random q8_0 models of their default shapes (canary: a 32-layer
// FastConformer of width 1024 and an 8-layer decoder; canary-ctc: 24 layers; both over
// 16384 pieces). The encoder's time for 25 s of audio is set against the time ggml's own
// matrix products of the same shapes take in this run; canary's decoder step against one
// pass of matrix-vector products over its weights; beam 4 against greedy (decoding time a
// token); and the real-time factor of a whole 25 s chunk on 1 and 8 threads. The models are
// written to the temporary folder first (about 1.5 GB together). An argument N runs only N
// threads.
//
// A random decoder never says the end, so canary's position table is cut to the prompt and
// kDecodeTokens rows (the cache keeps the key's default size): both searches stop there, as
// the pipeline stops at the positions a model has, after about what 25 s of speech gives.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "engine/families/canary/canary_impl.h"
#include "engine/families/canary_ctc/canary_ctc_impl.h"
#include "testing/canary_model.h"

namespace {

namespace fs = std::filesystem;
using quorle::testing::GgufParams;

constexpr int kSeconds = 25;
constexpr int kDecodeTokens = 96;

const GgufParams kEncoder = {{"d", "1024"},      {"heads", "8"},    {"ff", "4096"}, {"kernel", "9"},
                             {"channels", "256"}, {"n_mels", "128"}, {"type", "q8_0"}, {"vocab", "16384"}};

GgufParams with(GgufParams p, const GgufParams& more) {
  p.insert(more.begin(), more.end());
  return p;
}

double seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One decoder token as ggml q8_0 matrix-vector products: per layer four self-attention,
// two cross-attention (query, output) and two feed-forward products, then the head.
double step_matvec(const canary_hparams& h, int64_t V, int threads) {
  const int64_t d = h.d_model, ff = h.ff_dim, L = h.dec_n_layers;
  return bench::matmul_seconds(GGML_TYPE_Q8_0, d, d, 1, threads, static_cast<int>(6 * L)) +
         bench::matmul_seconds(GGML_TYPE_Q8_0, d, ff, 1, threads, static_cast<int>(L)) +
         bench::matmul_seconds(GGML_TYPE_Q8_0, ff, d, 1, threads, static_cast<int>(L)) +
         bench::matmul_seconds(GGML_TYPE_Q8_0, d, V, 1, threads, 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string stem = (fs::temp_directory_path() / ("quorle-canary-bench-" + std::to_string(getpid()))).string();
  const fs::path canary_path = stem + ".gguf", ctc_path = stem + "-ctc.gguf";
  if (!bench::write_model(canary_path.string(),
                          quorle::testing::canary_model(with(kEncoder, {{"layers", "32"}, {"dec_layers", "8"},
                                                                        {"max_ctx", "1024"},
                                                                        {"pos_rows", std::to_string(8 + kDecodeTokens)}}))) ||
      !bench::write_model(ctc_path.string(), quorle::testing::canary_ctc_model(with(kEncoder, {{"layers", "24"}}))))
    return 1;
  const std::vector<float> pcm = bench::speech_like_audio(kSeconds);
  const int n = static_cast<int>(pcm.size());
  std::vector<int> thread_counts = {8, 1};
  if (argc > 1) thread_counts = {std::atoi(argv[1])};

  std::printf("canary (32 + 8 layers of 1024)\n%-7s %11s %11s %6s | %8s %9s | %8s %6s %8s %6s %6s | %7s\n",
              "threads", "encoder ms", "products ms", "share", "step ms", "matvec ms", "greedy s", "tokens", "beam4 s",
              "tokens", "ratio", "RTF");
  for (int threads : thread_counts) {
    parakeet_context_params p = parakeet_context_default_params();
    p.n_threads = threads;
    p.use_gpu = 0;
    p.verbosity = 0;
    canary_context* c = canary_init_from_file(canary_path.c_str(), p);
    if (c == nullptr) return 1;
    const canary_hparams& h = c->hp;
    auto t0 = std::chrono::steady_clock::now();
    int T = 0, T_enc = 0;
    const std::vector<float> mel = canary_compute_mel(c, pcm.data(), n, &T);
    const std::vector<float> enc = canary_run_encoder(c, mel.data(), static_cast<int>(h.n_mels), T, &T_enc);
    if (enc.empty()) return 1;
    const double encoder = seconds(t0);
    const double products =
        bench::fastconformer_products(h.n_mels, h.d_model, h.ff_dim, h.subsampling_channels, h.n_layers, T, threads);
    canary_cross_kv_compute(c, enc.data(), T_enc);
    const std::vector<int32_t> prompt = canary_build_prompt(c, "en", "en", true);
    canary_decoder_step(c, prompt.data(), 8, 0);
    int pos = 8;
    const double step = bench::median_seconds(9, [&] {
      const int32_t id = 11;
      canary_decoder_step(c, &id, 1, pos++);
    });
    t0 = std::chrono::steady_clock::now();
    parakeet_result* r = canary_transcribe(c, pcm.data(), n, "en", "en", true, 0);
    const double greedy = seconds(t0);
    const int tokens = r ? r->n_tokens : -1;
    parakeet_result_free(r);
    canary_set_beam_size(c, 4);
    t0 = std::chrono::steady_clock::now();
    r = canary_transcribe(c, pcm.data(), n, "en", "en", true, 0);
    const double beam = seconds(t0);
    const int beam_tokens = r ? r->n_tokens : -1;
    parakeet_result_free(r);
    // decoding time a token (each run's features and encoder taken off), since the greedy
    // guard may stop earlier than the beam
    const double ratio = std::max(beam - encoder, 1e-9) / std::max(beam_tokens, 1) /
                         (std::max(greedy - encoder, 1e-9) / std::max(tokens, 1));
    std::printf("%-7d %11.1f %11.1f %5.0f%% | %8.3f %9.3f | %8.2f %6d %8.2f %6d %5.1fx | %7.3f\n", threads,
                encoder * 1e3, products * 1e3, 100 * products / encoder, step * 1e3,
                step_matvec(h, c->dec.head.b->ne[0], threads) * 1e3, greedy, tokens, beam, beam_tokens, ratio,
                greedy / kSeconds);
    canary_free(c);
  }

  std::printf("canary-ctc (24 layers of 1024)\n%-7s %11s %11s %6s | %7s\n", "threads", "encoder ms", "products ms",
              "share", "RTF");
  for (int threads : thread_counts) {
    canary_ctc_params p = canary_ctc_default_params();
    p.n_threads = threads;
    canary_ctc_context* c = canary_ctc_init_from_file(ctc_path.c_str(), p);
    if (c == nullptr) return 1;
    const canary_ctc_hparams& h = c->hp;
    auto t0 = std::chrono::steady_clock::now();
    float* logits = nullptr;
    int frames = 0, classes = 0;
    if (canary_ctc_compute_logits(c, pcm.data(), n, &logits, &frames, &classes) != 0) return 1;
    const double encoder = seconds(t0);
    canary_ctc_result_free(canary_ctc_greedy_decode(c, logits, frames, classes));
    const double chunk = seconds(t0);
    std::free(logits);
    const double products = bench::fastconformer_products(h.n_mels, h.d_model, h.ff_dim, h.subsampling_channels,
                                                          h.n_layers, kSeconds * 100 + 1, threads);
    std::printf("%-7d %11.1f %11.1f %5.0f%% | %7.3f\n", threads, encoder * 1e3, products * 1e3,
                100 * products / encoder, chunk / kSeconds);
    canary_ctc_free(c);
  }
  fs::remove(canary_path);
  fs::remove(ctc_path);
  return 0;
}
