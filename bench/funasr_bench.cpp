// funasr on a random q8_0 model of the default shape (50 + 20 SANM blocks of 512, the
// adaptor to 1024, 28 language-model layers of 1024 over 151936 tokens). The encoder and
// adaptor's time for 25 s of audio is set against the time ggml's own matrix products of
// the same shapes take in this run; the prompt pass and a generated token (the normal form
// and the step cache's) against one pass of matrix-vector products over the language
// model's weights; and the real-time factor of a whole 25 s chunk with 64 generated tokens
// on 1 and 8 threads. The model (about 1.1 GB) is written to the temporary folder first.
// An argument N runs only N threads.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "engine/families/funasr/funasr_impl.h"
#include "testing/funasr_model.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 25, kTokens = 64;

// The audio stack's products over T rows: the SANM blocks, the adaptor's two linears and
// its blocks' four projections and feed-forward.
double audio_products(const funasr_context* c, int64_t T, int threads) {
  const funasr_hparams& h = c->hp;
  const int64_t D = h.ada_d_out, ff = c->ada_l1_w->ne[1], inner = c->ada.empty() ? 0 : c->ada[0].ffn1_w->ne[1];
  const int64_t blocks = int64_t{h.n_blocks_base} + h.n_blocks_tp, L = static_cast<int64_t>(c->ada.size());
  auto q8 = [&](int64_t k, int64_t m, int64_t repeat) {
    return bench::matmul_seconds(GGML_TYPE_Q8_0, k, m, T, threads, static_cast<int>(repeat), 1);
  };
  double s = bench::sanm_products(h.d_in, h.d_model, c->enc.blocks[0].ffn1_w->ne[1], blocks, T, threads);
  s += q8(h.d_model, ff, 1) + q8(ff, D, 1);
  if (L > 0) s += q8(D, D, 4 * L) + q8(D, inner, L) + q8(inner, D, L);
  return s;
}

funasr_context* open(const fs::path& path, int threads) {
  funasr_context_params p = funasr_context_default_params();
  p.n_threads = threads;
  p.verbosity = 0;
  p.use_gpu = false;
  return funasr_init_from_file(path.c_str(), &p);
}

// One chunk as the transcription runs it, with `tokens` generated steps whatever the
// random model picks.
double chunk_seconds(funasr_context* c, const std::vector<float>& pcm, int tokens) {
  return bench::median_seconds(3, [&] {
    int T = 0, D = 0, n_prefix = 0, P = 0, L = 0;
    const std::vector<float> feats =
        sanm_compute_features(c->hp.front, pcm.data(), static_cast<int>(pcm.size()), &T, &D);
    const std::vector<float> adaptor = funasr_run_encoder(c, feats.data(), T, D);
    const std::vector<float> embeds = funasr_prompt_embeds(c, adaptor, T, &n_prefix, &P, &L);
    funasr_kv_init(c, L + 528);
    std::vector<float> logits = funasr_run_llm(c, embeds.data(), L, 0);
    for (int i = 0; i < tokens; ++i) {
      const std::vector<float> e = funasr_embed_tokens(c, {funasr_pick_token(0.0f, logits)});
      logits = funasr_run_llm(c, e.data(), 1, L + i);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path path = fs::temp_directory_path() / ("quorle-funasr-bench-" + std::to_string(getpid()) + ".gguf");
  if (!bench::write_model(path.string(), quorle::testing::funasr_model(quorle::testing::funasr_default_q8_params())))
    return 1;
  const std::vector<float> pcm = bench::speech_like_audio(kSeconds);
  std::vector<int> thread_counts = {1, 8};
  if (argc > 1) thread_counts = {std::atoi(argv[1])};
  std::printf("%-7s %11s %11s %6s | %10s %10s | %9s %9s %9s | %7s\n", "threads", "audio ms", "products ms", "share",
              "prefill ms", "matvec ms", "token ms", "cached ms", "matvec ms", "RTF");
  for (int threads : thread_counts) {
    funasr_context* c = open(path, threads);
    if (c == nullptr) return 1;
    int T = 0, D = 0;
    const std::vector<float> feats =
        sanm_compute_features(c->hp.front, pcm.data(), static_cast<int>(pcm.size()), &T, &D);
    funasr_run_encoder(c, feats.data(), T, D);  // warm-up
    const double audio = bench::median_seconds(3, [&] { funasr_run_encoder(c, feats.data(), T, D); });
    const double products = audio_products(c, T, threads);

    const int prompt = 17 + funasr_audio_positions(c->hp, T);
    std::vector<float> embeds(static_cast<size_t>(prompt) * c->hp.llm_d_model, 0.01f);
    funasr_kv_init(c, prompt + 528);
    const double prefill = bench::median_seconds(3, [&] { funasr_run_llm(c, embeds.data(), prompt, 0); });
    const double step = bench::median_seconds(9, [&] { funasr_run_llm(c, embeds.data(), 1, prompt); });
    c->step_cache = true;
    funasr_run_llm(c, embeds.data(), 1, prompt);  // builds and reserves the step graph
    const double cached = bench::median_seconds(9, [&] { funasr_run_llm(c, embeds.data(), 1, prompt); });
    c->step_cache = false;
    const double chunk = chunk_seconds(c, pcm, kTokens);
    std::printf("%-7d %11.1f %11.1f %5.0f%% | %10.1f %10.1f | %9.2f %9.2f %9.2f | %7.3f\n", threads, audio * 1e3,
                products * 1e3, 100 * products / audio, prefill * 1e3,
                bench::decoder_matvec_seconds(c->lm, prompt, threads) * 1e3, step * 1e3, cached * 1e3,
                bench::decoder_matvec_seconds(c->lm, 1, threads) * 1e3, chunk / kSeconds);
    funasr_free(c);
  }
  fs::remove(path);
  return 0;
}
