// omniasr on random q8_0 models of the real sizes: the encoder (seven 512-channel
// convolutions, 24 layers of 1024, feed-forward 4096, 16 heads, a 128-wide positional
// convolution in 16 groups) with a CTC head of 9812 classes, and the same encoder before a
// decoder of 12 layers of 4096 (8 heads of 512, feed-forward 2816). The encoder's time for
// 25 s is set against ggml's own matrix products of the same shapes in this run; one LLM
// step against one pass of matrix-vector products over the same weights; and the
// real-time factor of a whole 25 s chunk on 1 and 8 threads for both forms. The LLM writes
// at most 32 tokens a segment (random weights never say the end): its RTF is a bound of
// that length, not of a real transcript. An argument N runs only N threads.

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "engine/families/omniasr/omniasr_impl.h"
#include "testing/omniasr_model.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 25, kTokens = 32;

const quorle::testing::GgufParams kEncoder = {{"conv", "512,512,512,512,512,512,512"},
                                              {"d", "1024"},
                                              {"heads", "16"},
                                              {"ffn", "4096"},
                                              {"layers", "24"},
                                              {"vocab", "9812"},
                                              {"pos_kernel", "128"},
                                              {"pos_groups", "16"},
                                              {"type", "q8_0"}};

double seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Every product of one encoder pass over n samples as a plain product of the same shape.
double encoder_products(const omniasr_context* c, int n, int threads) {
  double s = 0;
  int64_t t = n, c_in = 1;
  for (const omniasr_cnn_layer& L : c->cnn) {
    t = (t - L.conv_w->ne[0]) / L.stride + 1;
    s += bench::matmul_seconds(L.conv_w->type, L.conv_w->ne[0] * c_in, L.conv_w->ne[2], t, threads, 1, 1);
    c_in = L.conv_w->ne[2];
  }
  const int64_t D = c->hp.d_model, F = c->enc[0].fc1_w->ne[1], nh = c->hp.n_heads, d = D / nh;
  const ggml_type type = c->enc[0].q_w->type;
  s += bench::matmul_seconds(c->proj_w->type, c_in, D, t, threads, 1, 1);
  const int64_t G = D / c->pos_w->ne[1], cg = c->pos_w->ne[1];
  s += bench::matmul_seconds(c->pos_w->type, c->pos_w->ne[0] * cg, cg, t, threads, static_cast<int>(G), 1);
  const int L = static_cast<int>(c->enc.size());
  s += bench::matmul_seconds(type, D, D, t, threads, 4 * L, 1) + bench::matmul_seconds(type, D, F, t, threads, L, 1) +
       bench::matmul_seconds(type, F, D, t, threads, L, 1);
  s += L * (bench::matmul_seconds(GGML_TYPE_F32, d, t, t, threads, static_cast<int>(nh), 1) +
            bench::matmul_seconds(GGML_TYPE_F32, t, d, t, threads, static_cast<int>(nh), 1));
  if (c->ctc_w) s += bench::matmul_seconds(c->ctc_w->type, D, c->n_classes, t, threads, 1, 1);
  return s;
}

omniasr_context* open(const std::string& path, int threads) {
  omniasr_context_params p = omniasr_context_default_params();
  p.n_threads = threads;
  p.verbosity = 0;
  p.max_new_tokens = kTokens;
  return omniasr_init_from_file(path.c_str(), &p);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path dir = fs::temp_directory_path() / ("quorle-omniasr-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  quorle::testing::GgufParams llm = kEncoder;
  llm.insert({{"kind", "llm"},
              {"d_dec", "4096"},
              {"heads_dec", "8"},
              {"head_dim_dec", "512"},
              {"dec_layers", "12"},
              {"ffn_dec", "2816"}});
  auto ctc_model = quorle::testing::omniasr_model(kEncoder);
  auto llm_model = quorle::testing::omniasr_model(llm);
  // the end token out of reach, so every segment writes its full length
  if (llm_model)
    for (auto& k : llm_model->keys)
      if (k.name == "omniasr.eos_id") k.value = uint32_t{1u << 30};
  const std::string ctc_path = (dir / "ctc.gguf").string(), llm_path = (dir / "llm.gguf").string();
  if (!bench::write_model(ctc_path, ctc_model) || !bench::write_model(llm_path, llm_model)) return 1;
  bench::print_shape(llm);
  const std::vector<float> pcm = bench::speech_like_audio(kSeconds);
  const int n = static_cast<int>(pcm.size());
  std::printf("%-7s %11s %11s %6s | %9s %10s %6s | %8s %8s\n", "threads", "encoder ms", "products ms", "share",
              "step ms", "matvec ms", "share", "RTF ctc", "RTF llm");
  std::vector<int> thread_counts = {8, 1};
  if (argc > 1) thread_counts = {std::atoi(argv[1])};
  for (int threads : thread_counts) {
    omniasr_context* c = open(ctc_path, threads);
    if (c == nullptr) return 1;
    omniasr_bench b;
    int T = 0;
    const std::vector<float> norm = omniasr_normalize(pcm.data(), n);
    omniasr_encode(c, norm, &T, b);  // warm-up: first touches of the weights, the scheduler's buffers
    auto t0 = std::chrono::steady_clock::now();
    omniasr_encode(c, norm, &T, b);
    const double encoder = seconds(t0);
    const double products = encoder_products(c, n, threads);
    t0 = std::chrono::steady_clock::now();
    std::free(omniasr_transcribe(c, pcm.data(), n));
    const double ctc_chunk = seconds(t0);
    omniasr_free(c);

    c = open(llm_path, threads);
    if (c == nullptr) return 1;
    std::free(omniasr_transcribe(c, pcm.data(), n));  // warm-up
    omniasr_bench steps;
    const std::vector<float> enc = omniasr_encode(c, norm, &T, steps);
    const std::vector<std::vector<float>> rows = omniasr_llm_logits(c, enc.data(), 750, std::vector<int32_t>(8, 5));
    t0 = std::chrono::steady_clock::now();
    omniasr_llm_logits(c, enc.data(), 750, std::vector<int32_t>(kTokens, 5));
    const double with_steps = seconds(t0);
    t0 = std::chrono::steady_clock::now();
    omniasr_llm_logits(c, enc.data(), 750, {});
    const double step = (with_steps - seconds(t0)) / kTokens;
    const double matvec = bench::decoder_matvec_seconds(c->dec, 1, threads);
    t0 = std::chrono::steady_clock::now();
    std::free(omniasr_transcribe(c, pcm.data(), n));
    const double llm_chunk = seconds(t0);
    std::printf("%-7d %11.1f %11.1f %5.0f%% | %9.2f %10.2f %5.0f%% | %8.3f %8.3f\n", threads, encoder * 1e3,
                products * 1e3, 100 * products / encoder, step * 1e3, matvec * 1e3, 100 * matvec / step,
                ctc_chunk / kSeconds, llm_chunk / kSeconds);
    if (rows.empty()) std::printf("(the LLM prompt failed)\n");
    if (threads == thread_counts.front()) {
      // where the time of one chunk goes, in the family's own report
      setenv("OMNIASR_BENCH", "1", 1);
      std::free(omniasr_transcribe(c, pcm.data(), n));
      unsetenv("OMNIASR_BENCH");
    }
    omniasr_free(c);
  }
  fs::remove_all(dir);
  return 0;
}
