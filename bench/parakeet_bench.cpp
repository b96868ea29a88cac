// parakeet on a random q8_0 model of the family's default shape (a 24-layer FastConformer of
// width 1024, 8192 pieces, a 640-wide prediction and joint network). The encoder's time for
// 25 s of audio (features, subsampling, layers) is set against the time ggml's own matrix
// products of the same shapes take in this run; one TDT token step (two LSTM layers and the
// joint) against a pass of ggml matrix-vector products over the same f32 weights; and the
// real-time factor of a whole 25 s chunk on 1 and 8 threads. The model (about 650 MB) is
// written to the temporary folder first. An argument N runs only N threads.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "engine/families/parakeet/parakeet_impl.h"
#include "testing/parakeet_model.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 25;

const quorle::testing::GgufParams kShape = {{"layers", "24"}, {"d", "1024"},       {"heads", "8"},    {"ff", "4096"},
                                            {"kernel", "9"},  {"channels", "256"}, {"n_mels", "128"}, {"pred", "640"},
                                            {"joint", "640"}, {"vocab", "8192"},   {"type", "q8_0"}};

double seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One token's products over the decoder weights as ggml f32 matrix-vector products.
double token_matvec(const parakeet_hparams& h, int V, int threads) {
  const int64_t H = h.pred_hidden, J = h.joint_hidden;
  return bench::matmul_seconds(GGML_TYPE_F32, H, 4 * H, 1, threads, 4) +
         bench::matmul_seconds(GGML_TYPE_F32, H, J, 1, threads, 1) +
         bench::matmul_seconds(GGML_TYPE_F32, J, V, 1, threads, 1);
}

parakeet_context* open(const fs::path& path, int threads) {
  parakeet_context_params p = parakeet_context_default_params();
  p.n_threads = threads;
  p.use_gpu = 0;
  return parakeet_init_from_file(path.c_str(), p);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row shows as soon as it is measured
  const fs::path path = fs::temp_directory_path() / ("quorle-parakeet-bench-" + std::to_string(getpid()) + ".gguf");
  auto model = quorle::testing::parakeet_model(kShape);
  if (!bench::write_model(path.string(), model)) return 1;
  bench::print_shape(kShape);
  const std::vector<float> pcm = bench::speech_like_audio(kSeconds);
  std::printf("%-7s %11s %11s %6s | %9s %9s %7s | %7s\n", "threads", "encoder ms", "products ms", "share", "token ms",
              "matvec ms", "tokens", "RTF");
  std::vector<int> thread_counts = {8, 1};
  if (argc > 1) thread_counts = {std::atoi(argv[1])};  // one count only, for a rerun
  for (int threads : thread_counts) {
    parakeet_context* c = open(path, threads);
    if (c == nullptr) return 1;
    const parakeet_hparams& h = c->model.hp;
    auto t0 = std::chrono::steady_clock::now();
    int T = 0, T_enc = 0;
    const std::vector<float> mel = parakeet_compute_mel(c, pcm.data(), static_cast<int>(pcm.size()), &T);
    const std::vector<float> enc = parakeet_run_encoder(c, mel.data(), static_cast<int>(h.n_mels), T, &T_enc);
    if (enc.empty()) return 1;
    const double encoder = seconds(t0);
    const double products = bench::fastconformer_products(h.n_mels, h.d_model, h.ff_dim, h.subsampling_channels,
                                                          h.n_layers, T, threads);
    // one token: the prediction network's step and the joint on a frame
    parakeet_cache_predictor(c);
    parakeet_cache_joint(c);
    parakeet_pred_state s;
    for (int l = 0; l < 2; ++l) s.h[l] = s.c[l] = std::vector<float>(h.pred_hidden, 0.0f);
    std::vector<float> a(h.joint_hidden), logits(static_cast<size_t>(c->joint.V));
    parakeet_joint_encoder_proj(c->joint, enc.data(), a.data());
    const double token = bench::median_seconds(9, [&] {
      parakeet_predictor_step(c, 5, s);
      parakeet_joint_logits(c->joint, a.data(), s.out.data(), logits.data());
    });
    // a whole 25 s chunk
    t0 = std::chrono::steady_clock::now();
    parakeet_result* r = parakeet_transcribe(c, pcm.data(), static_cast<int>(pcm.size()), 0);
    const double chunk = seconds(t0);
    const int tokens = r ? r->n_tokens : -1;
    parakeet_result_free(r);
    std::printf("%-7d %11.1f %11.1f %5.0f%% | %9.3f %9.3f %7d | %7.3f\n", threads, encoder * 1e3, products * 1e3,
                100 * products / encoder, token * 1e3, token_matvec(h, c->joint.V, threads) * 1e3, tokens,
                chunk / kSeconds);
    parakeet_free(c);
  }
  fs::remove(path);
  return 0;
}
