// firered-asr on a random q8_0 model of the real model's size (16 conformer layers and 16
// decoder layers of width 1280, 8667 pieces; printed first). The encoder's time for 25 s of
// audio (subsampling, layers and the decoder's cross-attention keys and values) is set
// against the time ggml's own matrix products of the same shapes take in this run; greedy
// and beam-3 decoding of a 2 s clip give the time per token; then the peak memory of a
// whole 25 s chunk and its real-time factor, on 8 and 1 threads. The model (about 1.2 GB) is
// written to the temporary folder first. An argument N runs only N threads.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "engine/families/firered_asr/firered_asr_impl.h"
#include "testing/firered_asr_model.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 25, kClipSeconds = 2;

const quorle::testing::GgufParams kShape = {{"enc_layers", "16"}, {"dec_layers", "16"}, {"d", "1280"},
                                            {"heads", "20"},      {"ff", "5120"},       {"dec_ff", "5120"},
                                            {"kernel", "33"},     {"odim", "8667"},     {"pe_maxlen", "5000"},
                                            {"dec_pe", "5000"},   {"type", "q8_0"}};

double seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The encoder's products for T feature frames, as plain products of the same shapes.
double encoder_products(const firered_asr_context* c, int T, int threads) {
  const firered_hparams& h = c->hp;
  const int64_t d = h.d_model, ff = c->enc[0].ffn1.up_w->ne[1], L = h.n_layers_enc;
  const int64_t T1 = (T + 6 - 3) / 2 + 1, Ts = firered_asr_sub_frames(T);
  auto q8 = [&](int64_t k, int64_t m, int64_t n, int64_t repeat) {
    return bench::matmul_seconds(GGML_TYPE_Q8_0, k, m, n, threads, static_cast<int>(repeat), 1);
  };
  // the two 3×3 convolutions as products of their columns
  double s = bench::matmul_seconds(GGML_TYPE_F32, 9, 32, 39 * T1, threads, 1, 1) +
             bench::matmul_seconds(GGML_TYPE_F32, 288, 32, 19 * Ts, threads, 1, 1);
  s += q8(608, d, Ts, 1);
  s += q8(d, ff, Ts, 2 * L) + q8(ff, d, Ts, 2 * L);  // feed-forwards
  s += q8(d, d, Ts, 5 * L);                          // q, k, v, out, pw2
  s += q8(d, 2 * d, Ts, L);                          // pw1
  s += q8(d, d, 2 * Ts - 1, L);                      // positions
  s += q8(d, d, Ts, 2 * h.n_layers_dec);             // cross-attention keys and values
  return s;
}

firered_asr_context* open(const fs::path& path, int threads) {
  firered_asr_context_params p = firered_asr_context_default_params();
  p.n_threads = threads;
  p.verbosity = 0;
  return firered_asr_init_from_file(path.c_str(), p);
}

// Milliseconds a decoder step takes in the search over `pcm` at beam width `beam` (one step
// a token: the branches of a beam go through one step together).
double ms_per_token(firered_asr_context* c, const std::vector<float>& pcm, int beam) {
  firered_asr_set_beam_size(c, beam);
  int T = 0;
  const std::vector<float> f = firered_asr_fbank(c, pcm.data(), static_cast<int>(pcm.size()), &T);
  firered_encoding e;
  if (!firered_asr_encode(c, firered_asr_subsampler_input(c, f, T), T, e)) return -1;
  std::vector<int32_t> tokens;
  std::vector<float> probs;
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = firered_asr_search(c, e.T_sub, tokens, probs);
  const double s = seconds(t0);
  firered_asr_decoder_end(c);
  return ok && c->steps > 0 ? s * 1e3 / c->steps : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row shows as soon as it is measured
  const fs::path path = fs::temp_directory_path() / ("quorle-firered-bench-" + std::to_string(getpid()) + ".gguf");
  auto model = quorle::testing::firered_asr_model(kShape);
  if (!bench::write_model(path.string(), model)) return 1;
  bench::print_shape(kShape);
  std::printf("load average: %s\n", bench::load_average().c_str());
  const std::vector<float> pcm = bench::speech_like_audio(kSeconds);
  const std::vector<float> clip(pcm.begin(), pcm.begin() + kClipSeconds * 16000);
  std::printf("%-7s %11s %11s %6s | %10s %10s | %8s %7s\n", "threads", "encoder ms", "products ms", "share",
              "greedy/tok", "beam3/tok", "peak MB", "RTF");
  std::vector<int> thread_counts = {8, 1};
  if (argc > 1) thread_counts = {std::atoi(argv[1])};  // one count only, for a rerun
  for (int threads : thread_counts) {
    firered_asr_context* c = open(path, threads);
    if (c == nullptr) return 1;
    int T = 0;
    const std::vector<float> f = firered_asr_fbank(c, pcm.data(), static_cast<int>(pcm.size()), &T);
    const std::vector<float> input = firered_asr_subsampler_input(c, f, T);
    firered_encoding e;
    firered_asr_encode(c, input, T, e);  // the first run sizes the scheduler's buffers
    auto t0 = std::chrono::steady_clock::now();
    if (!firered_asr_encode(c, input, T, e)) return 1;
    const double encoder = seconds(t0);
    firered_asr_decoder_end(c);
    const double products = encoder_products(c, T, threads);
    const double greedy = ms_per_token(c, clip, 1), beam = ms_per_token(c, clip, 3);
    // a whole 25 s chunk at the default width
    firered_asr_set_beam_size(c, 3);
    bench::reset_peak();
    t0 = std::chrono::steady_clock::now();
    sonus_token_result_free(firered_asr_transcribe(c, pcm.data(), static_cast<int>(pcm.size())));
    const double chunk = seconds(t0);
    std::printf("%-7d %11.1f %11.1f %5.0f%% | %10.2f %10.2f | %8.0f %7.3f\n", threads, encoder * 1e3, products * 1e3,
                100 * products / encoder, greedy, beam, bench::status_mb("VmHWM:"), chunk / kSeconds);
    firered_asr_free(c);
  }
  fs::remove(path);
  return 0;
}
