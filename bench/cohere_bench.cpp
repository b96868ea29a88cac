// cohere-transcribe on a random q8_0 model of a real model's size (printed first: a 48-layer
// conformer of width 1280 and an 8-layer decoder of width 1024). The encoder's time for 25 s
// of audio (features, subsampling, layers and the cross-attention keys and values) is set
// against the time ggml's own matrix products of the same shapes take in this run; one
// decoder step against a pass of matrix-vector products over the same weights; beam width 4
// against greedy decoding of the same number of tokens; and the real-time factor of a whole
// 25 s chunk on 1 and 8 threads. The model (about 2 GB) is written to the temporary folder
// first. An argument N runs only N threads.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "engine/families/cohere/cohere_impl.h"
#include "testing/cohere_model.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 25, kTokens = 32;

const quorle::testing::GgufParams kShape = {
    {"enc_layers", "48"}, {"enc_d", "1280"}, {"enc_heads", "8"}, {"enc_ff", "5120"}, {"kernel", "9"},
    {"layers", "8"},      {"d", "1024"},     {"heads", "8"},     {"ff", "4096"},     {"max_ctx", "1024"},
    {"n_mels", "128"},    {"vocab", "16384"}, {"type", "q8_0"},  {"enc_type", "q8_0"}};

double seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The encoder's products for T_mel feature frames, as plain products of the same shapes.
double encoder_products(const cohere_context* c, int T_mel, int threads) {
  const cohere_hparams& h = c->hp;
  const int64_t d = h.enc_d_model, ff = h.enc_ffn_dim, T = cohere_encoder_frames(T_mel), L = h.enc_n_layers;
  auto q8 = [&](int64_t k, int64_t m, int64_t n, int repeat) {
    return bench::matmul_seconds(GGML_TYPE_Q8_0, k, m, n, threads, repeat, 1);
  };
  auto f32 = [&](int64_t k, int64_t m, int64_t n) { return bench::matmul_seconds(GGML_TYPE_F32, k, m, n, threads, 1, 1); };
  // subsampling: the first 3×3 convolution and the two 1×1 ones over their images
  const int64_t f2 = (h.n_mels - 1) / 2 + 1, f4 = (f2 - 1) / 2 + 1, f8 = (f4 - 1) / 2 + 1;
  const int64_t t2 = (T_mel - 1) / 2 + 1, t4 = (t2 - 1) / 2 + 1;
  double s = f32(9, 256, f2 * t2) + f32(256, 256, f4 * t4) + f32(256, 256, f8 * T);
  s += q8(f8 * 256, d, T, 1);
  s += q8(d, ff, T, static_cast<int>(2 * L)) + q8(ff, d, T, static_cast<int>(2 * L));  // feed-forwards
  s += q8(d, d, T, static_cast<int>(5 * L));                                          // q, k, v, out, pw2
  s += q8(d, 2 * d, T, static_cast<int>(L));                                          // pw1
  s += q8(d, d, 2 * T - 1, static_cast<int>(L));                                      // positions
  s += q8(d, h.dec_d_model, T, 1 + 2 * static_cast<int>(h.dec_n_layers));           // projection, cross k/v
  return s;
}

// One pass of q8_0 products with one column over the decoder's per-step weights.
double decoder_matvec(const cohere_context* c, int threads) {
  const cohere_hparams& h = c->hp;
  const int64_t d = h.dec_d_model, ff = c->w.dec.layers[0].ff_up.w->ne[1];
  const int L = static_cast<int>(h.dec_n_layers);
  return bench::matmul_seconds(GGML_TYPE_Q8_0, d, d, 1, threads, 6 * L) +
         bench::matmul_seconds(GGML_TYPE_Q8_0, d, ff, 1, threads, L) + bench::matmul_seconds(GGML_TYPE_Q8_0, ff, d, 1, threads, L) +
         bench::matmul_seconds(GGML_TYPE_Q8_0, d, h.vocab_size, 1, threads, 1);
}

cohere_context* open(const fs::path& path, int threads) {
  cohere_context_params p = cohere_context_default_params();
  p.n_threads = threads;
  p.verbosity = 0;
  return cohere_init_from_file(path.c_str(), p);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row shows as soon as it is measured
  const fs::path path = fs::temp_directory_path() / ("quorle-cohere-bench-" + std::to_string(getpid()) + ".gguf");
  auto model = quorle::testing::cohere_model(kShape);
  if (!bench::write_model(path.string(), model)) return 1;
  bench::print_shape(kShape);
  const std::vector<float> pcm = bench::speech_like_audio(kSeconds);
  std::printf("%-7s %11s %11s %6s | %9s %9s | %9s %9s %6s | %7s\n", "threads", "encoder ms", "products ms", "share",
              "step ms", "matvec ms", "greedy ms", "beam4 ms", "ratio", "RTF");
  std::vector<int> thread_counts = {8, 1};
  if (argc > 1) thread_counts = {std::atoi(argv[1])};  // one count only, for a rerun
  for (int threads : thread_counts) {
    cohere_context* c = open(path, threads);
    if (c == nullptr) return 1;
    std::vector<float> fb, win;
    cohere_tensor_floats(c->w.mel_fb, fb);
    cohere_tensor_floats(c->w.window, win);
    // encoder: features, graph and the cross-attention cache
    auto t0 = std::chrono::steady_clock::now();
    int T_mel = 0, T_enc = 0;
    const std::vector<float> mel = cohere_compute_features(c, pcm.data(), static_cast<int>(pcm.size()), fb.data(), win.data(), &T_mel);
    if (!cohere_encode(c, mel.data(), T_mel, &T_enc)) return 1;
    const double encoder = seconds(t0);
    const double products = encoder_products(c, T_mel, threads);
    // one decoder step after a prompt of 9
    ggml_backend_buffer_clear(c->kv.buffer, 0);
    const std::vector<int32_t> prompt = {2, 3, 4, 5, 5, 7, 9, 10, 12};
    cohere_decoder_forward(c, prompt.data(), 9, 0);
    const int32_t id = 300;
    const double step = bench::median_seconds(5, [&] { cohere_decoder_forward(c, &id, 1, 9); });
    // greedy against beam 4 on 5 s, the same number of tokens (random weights rarely end early)
    cohere_set_max_new_tokens(c, kTokens);
    const std::vector<float> short_pcm(pcm.begin(), pcm.begin() + 5 * 16000);
    double decode[2] = {};
    for (int beam : {1, 4}) {
      cohere_set_beam_size(c, beam);
      t0 = std::chrono::steady_clock::now();
      cohere_result_free(cohere_transcribe_ex(c, short_pcm.data(), static_cast<int>(short_pcm.size()), "en", 0));
      decode[beam == 4] = seconds(t0);
    }
    // a whole 25 s chunk with greedy decoding
    cohere_set_beam_size(c, 1);
    t0 = std::chrono::steady_clock::now();
    cohere_result_free(cohere_transcribe_ex(c, pcm.data(), static_cast<int>(pcm.size()), "en", 0));
    const double chunk = seconds(t0);
    std::printf("%-7d %11.1f %11.1f %5.0f%% | %9.2f %9.2f | %9.1f %9.1f %5.2fx | %7.3f\n", threads, encoder * 1e3,
                products * 1e3, 100 * products / encoder, step * 1e3, decoder_matvec(c, threads) * 1e3, decode[0] * 1e3,
                decode[1] * 1e3, decode[1] / decode[0], chunk / kSeconds);
    cohere_free(c);
  }
  fs::remove(path);
  return 0;
}
