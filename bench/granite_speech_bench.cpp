// granite-speech on a random q8_0 model of the family's default shape (16-layer conformer
// of width 1024, 2-layer projector, 40-layer language model of width 2048). The encoder's
// time for 25 s of audio is set against the time ggml's own matrix products of the same
// shapes take in this run (the share is what the encoder reaches of that rate); the
// projector's time is reported alone; per-token steps of the language model against one
// pass of matrix-vector products over the same weights; and the real-time factor of a
// whole 25 s chunk with 64 generated tokens on 1 and 8 threads. GRANITE_BENCH=1 adds the
// family's stage lines. The model (about 2 GB) is written to the temporary folder first.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "engine/families/granite_speech/granite_speech_impl.h"
#include "testing/granite_speech_model.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 25, kTokens = 64;

// The encoder's products for T rows, timed once as plain products of the same shapes (as
// long as the encoder itself, so one run each).
double encoder_matmul_seconds(const granite_speech_context* c, int64_t T, int threads) {
  auto product = [&](ggml_type type, int64_t k, int64_t m, int repeat = 1) {
    return bench::matmul_seconds(type, k, m, T, threads, repeat, 1);
  };
  const granite_speech_hparams& h = c->hp;
  const int64_t d = h.enc_d_model, ff = c->enc.layers[0].ff1.up_w->ne[1];
  const int L = static_cast<int>(h.enc_n_layers);
  double s = product(GGML_TYPE_Q8_0, 160, d);
  s += product(GGML_TYPE_Q8_0, d, d, 2 * L);       // queries, attention output
  s += product(GGML_TYPE_Q8_0, d, 2 * d, L);       // keys and values
  s += product(GGML_TYPE_Q8_0, d, 4 * d, L);       // convolution up
  s += product(GGML_TYPE_Q8_0, 2 * d, d, L);       // convolution down
  s += product(GGML_TYPE_Q8_0, d, ff, 2 * L);      // feed-forward up
  s += product(GGML_TYPE_Q8_0, ff, d, 2 * L);      // feed-forward down
  if (c->enc.ctc_out_w) {
    const int64_t V = c->enc.ctc_out_w->ne[1];
    s += product(GGML_TYPE_F32, d, V) + product(GGML_TYPE_F32, V, d);
  }
  return s;
}

granite_speech_context* open(const fs::path& path, int threads) {
  granite_speech_context_params p = granite_speech_default_params();
  p.n_threads = threads;
  p.verbosity = 0;
  return granite_speech_init_from_file(path.c_str(), &p);
}

struct Stages {
  double encoder = 0, projector = 0, chunk = 0;
  int rows = 0, audio = 0;
};

// One chunk as the engine's pipeline runs it: features, encoder, projector, the prompt,
// then `tokens` steps.
Stages chunk(granite_speech_context* c, const std::vector<float>& pcm, int tokens) {
  Stages s;
  // one run: at 1 thread a chunk of this model takes about a minute
  s.chunk = bench::median_seconds(1, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    int width = 0, T = 0, W = 0, n = 0, dim = 0;
    float* mel = granite_speech_compute_mel(c, pcm.data(), static_cast<int>(pcm.size()), &width, &T);
    float* enc = granite_speech_run_encoder(c, mel, width, T, &T, &W);
    std::free(mel);
    const auto t1 = std::chrono::steady_clock::now();
    float* audio = granite_speech_run_projector(c, enc, T, W, &n, &dim);
    std::free(enc);
    const auto t2 = std::chrono::steady_clock::now();
    s.encoder = std::chrono::duration<double>(t1 - t0).count();
    s.projector = std::chrono::duration<double>(t2 - t1).count();
    s.rows = T;
    s.audio = n;
    const int prompt = n + 19;
    std::vector<float> embeds(static_cast<size_t>(prompt) * dim, 0.0f);
    std::copy(audio, audio + static_cast<size_t>(n) * dim, embeds.begin() + 3 * dim);
    std::free(audio);
    granite_speech_kv_init(c, 4096);
    granite_speech_kv_clear(c);
    bench::prompt_and_steps(c, granite_speech_embed_tokens, granite_speech_run_llm_kv, embeds, prompt, tokens);
  });
  return s;
}

}  // namespace

int main() {
  const fs::path path = fs::temp_directory_path() / ("quorle-granite-bench-" + std::to_string(getpid()) + ".gguf");
  auto model = quorle::testing::granite_speech_model(
      {{"enc_layers", "16"}, {"enc_d", "1024"}, {"enc_heads", "8"}, {"enc_ff", "4096"}, {"kernel", "15"},
       {"context", "200"}, {"max_pos", "512"}, {"ctc", "348"}, {"proj_layers", "2"}, {"proj_d", "1024"},
       {"proj_heads", "16"}, {"proj_ff", "4096"}, {"layers", "40"}, {"d", "2048"}, {"heads", "16"}, {"kv_heads", "4"},
       {"head_dim", "128"}, {"ff", "4096"}, {"type", "q8_0"}, {"enc_type", "q8_0"}, {"vocab", "100353"},
       {"audio_id", "100352"}});
  if (!bench::write_model(path.string(), model)) return 1;
  const std::vector<float> pcm = bench::speech_like_audio(kSeconds);
  std::printf("%-7s %12s %12s %8s | %12s | %12s %12s | %8s\n", "threads", "encoder ms", "products ms", "share",
              "projector ms", "token ms", "matvec ms", "RTF");
  for (int threads : {8, 1}) {
    granite_speech_context* c = open(path, threads);
    if (c == nullptr) return 1;
    const Stages s = chunk(c, pcm, kTokens);
    const double products = encoder_matmul_seconds(c, s.rows, threads);
    const int prompt = s.audio + 19;
    std::vector<float> row(static_cast<size_t>(c->hp.llm_d_model), 0.01f);
    const double step = bench::median_seconds(5, [&] {
      std::free(granite_speech_run_llm_kv(c, row.data(), 1, prompt, nullptr, nullptr));
    });
    std::printf("%-7d %12.1f %12.1f %7.0f%% | %12.1f | %12.2f %12.2f | %8.3f\n", threads, s.encoder * 1e3,
                products * 1e3, 100 * products / s.encoder, s.projector * 1e3, step * 1e3,
                bench::decoder_matvec_seconds(c->lm, 1, threads) * 1e3, s.chunk / kSeconds);
    granite_speech_free(c);
  }
  fs::remove(path);
  return 0;
}
