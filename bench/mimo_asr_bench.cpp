// mimo-asr on a random q8_0 audio tokenizer and model of the default shapes (a 32-layer
// tokenizer encoder of width 1280, eight quantiser stages; a 36-layer language model of
// width 4096 with 8 key/value heads, 151680 logits, six input layers of 1024). The
// tokenizer encoder's time on 25 s and the prefill's are set against ggml's own products
// of the same shapes in this run; one decoding step against one pass of matrix-vector
// products over the same weights; and the real-time factor of a 25 s chunk on 1 and 8
// threads. Random weights never write the end token, so a chunk writes at most 32 tokens
// here: its RTF is a bound of that length. An argument N runs only N threads. The models
// (about 8 GB) are written to the temporary folder first.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench/engine_bench.h"
#include "engine/families/mimo_asr/mimo_asr_impl.h"
#include "testing/mimo_asr_model.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorle::testing;

constexpr int kSeconds = 25, kTokens = 32;

const qt::GgufParams kTokenizer = {{"layers", "32"}, {"d", "1280"},       {"heads", "20"},
                                   {"ff", "5120"},   {"quantizers", "8"}, {"codes", "1024,1024,128"},
                                   {"type", "q8_0"}};
const qt::GgufParams kModel = {
    {"layers", "36"},      {"d", "4096"},         {"heads", "32"},       {"kv_heads", "8"},    {"ff", "11008"},
    {"input_layers", "6"}, {"input_dim", "1024"}, {"input_heads", "64"}, {"input_ff", "4096"}, {"type", "q8_0"}};

double since(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double q8(int64_t k, int64_t m, int64_t n, int threads, int64_t repeat) {
  return bench::matmul_seconds(GGML_TYPE_Q8_0, k, m, n, threads, static_cast<int>(repeat), 1);
}
double f32(int64_t k, int64_t m, int64_t n, int threads, int64_t repeat = 1) {
  return bench::matmul_seconds(GGML_TYPE_F32, k, m, n, threads, static_cast<int>(repeat), 1);
}

// The tokenizer encoder's products over n_mel frames as plain products.
double tokenizer_products(const mimo_tokenizer_context* t, int n_mel, int threads) {
  const int64_t D = t->hp.d_model, F = t->layers[0].up_w->ne[1], H = t->hp.encoder_heads, hd = D / H;
  const int64_t T = (n_mel - 1) / 2 + 1, L = static_cast<int64_t>(t->layers.size());
  double s = f32(3 * 128, D, n_mel, threads) + f32(3 * D, D, T, threads) + f32(2 * D, D, (T + 1) / 2, threads);
  s += q8(D, D, T, threads, 4 * L) + q8(D, F, T, threads, L) + q8(F, D, T, threads, L);
  s += L * (f32(hd, T, T, threads, H) + f32(T, hd, T, threads, H));  // scores and weighted values
  return s;
}

// The prefill's products for T steps in G groups.
double prefill_products(const mimo_asr_context* c, int T, int G, int threads) {
  const mimo_asr_hparams& h = c->hp;
  const int64_t A = h.input_dim, Fi = c->input_blocks[0].gate->ne[1], D = h.hidden_size;
  const int64_t Q = int64_t{h.num_heads} * h.head_dim, KV = int64_t{h.num_kv_heads} * h.head_dim;
  const int64_t F = c->lm.layers[0].gate->ne[1], Li = h.input_layers, L = h.num_layers;
  double s = q8(A, A, T, threads, 4 * Li) + q8(A, Fi, T, threads, 2 * Li) + q8(Fi, A, T, threads, Li);
  s += q8(h.group_size * A, D, G, threads, 1);
  s += q8(D, Q + 2 * KV, G, threads, L) + q8(Q, D, G, threads, L) + q8(D, F, G, threads, 2 * L) +
       q8(F, D, G, threads, L);
  return s + q8(D, h.vocab_size, 1, threads, 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path dir = fs::temp_directory_path() / ("quorle-mimo-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string tok_path = (dir / "tokenizer.gguf").string(), model_path = (dir / "model.gguf").string();
  if (!bench::write_model(tok_path, qt::mimo_tokenizer_model(kTokenizer)) ||
      !bench::write_model(model_path, qt::mimo_asr_model(kModel))) {
    fs::remove_all(dir);
    return 1;
  }
  bench::print_shape(kTokenizer);
  bench::print_shape(kModel);
  const std::vector<float> pcm = bench::speech_like_audio(kSeconds);
  const int n = static_cast<int>(pcm.size());
  std::printf("%-7s %10s %11s %6s | %10s %11s %6s | %8s %9s %6s | %8s\n", "threads", "encoder ms", "products ms",
              "share", "prefill ms", "products ms", "share", "step ms", "matvec ms", "share", "RTF");
  std::vector<int> thread_counts = {8, 1};
  if (argc > 1) thread_counts = {std::atoi(argv[1])};
  for (int threads : thread_counts) {
    mimo_asr_context_params p = mimo_asr_default_params();
    p.n_threads = threads;
    p.verbosity = 0;
    mimo_asr_context* c = mimo_asr_init_from_file(model_path.c_str(), &p);
    if (c == nullptr) break;
    c->max_tokens = kTokens;
    mimo_asr_set_tokenizer_path(c, tok_path.c_str());
    std::free(mimo_asr_transcribe(c, pcm.data(), n, nullptr, nullptr));  // warm-up: loads the tokenizer too
    mimo_tokenizer_context* t = c->tokenizer;
    if (t == nullptr) break;
    mimo_tokenizer_output out;
    auto t0 = std::chrono::steady_clock::now();
    mimo_tokenizer_encode(t, pcm.data(), n, &out, false, false, false, true);
    const double encoder = since(t0);
    const double enc_products = tokenizer_products(t, out.n_mel_frames, threads);

    // the prompt the transcription builds, then its prefill and steps
    int32_t F = 0;
    int32_t* codes = mimo_tokenizer_encode_codes(t, pcm.data(), n, &F);
    F -= F % static_cast<int32_t>(c->hp.group_size);
    std::vector<mimo_asr_grid> segments;
    mimo_asr_append_text(c, segments, "<|im_start|>user\n");
    segments.push_back(mimo_asr_audio_segment(c, codes, F));
    std::free(codes);
    mimo_asr_append_text(c, segments, "Please transcribe this audio file<|im_end|>\n<|im_start|>assistant\n");
    const std::vector<int32_t> grid = mimo_asr_flatten_segments(segments, static_cast<int>(c->hp.channels) + 1);
    const int T = static_cast<int>(grid.size() / (c->hp.channels + 1)), G = T / static_cast<int>(c->hp.group_size);
    t0 = std::chrono::steady_clock::now();
    std::free(mimo_asr_prefill(c, grid.data(), T, 0));
    const double prefill = since(t0);
    const double pre_products = prefill_products(c, T, G, threads);
    std::free(mimo_asr_run_lm_step(c, 100, G));  // builds the step graph
    t0 = std::chrono::steady_clock::now();
    for (int i = 1; i <= kTokens; ++i) std::free(mimo_asr_run_lm_step(c, 100 + i, G + i));
    const double step = since(t0) / kTokens;
    const double matvec = bench::decoder_matvec_seconds(c->lm, 1, threads);
    t0 = std::chrono::steady_clock::now();
    std::free(mimo_asr_transcribe(c, pcm.data(), n, nullptr, nullptr));
    const double chunk = since(t0);
    std::printf("%-7d %10.1f %11.1f %5.0f%% | %10.1f %11.1f %5.0f%% | %8.2f %9.2f %5.0f%% | %8.3f\n", threads,
                encoder * 1e3, enc_products * 1e3, 100 * enc_products / encoder, prefill * 1e3, pre_products * 1e3,
                100 * pre_products / prefill, step * 1e3, matvec * 1e3, 100 * matvec / step, chunk / kSeconds);
    if (threads == thread_counts.front()) {
      // the family's own timing line for one chunk
      setenv("MIMO_ASR_BENCH", "1", 1);
      std::free(mimo_asr_transcribe(c, pcm.data(), n, nullptr, nullptr));
      unsetenv("MIMO_ASR_BENCH");
    }
    mimo_asr_free(c);
  }
  fs::remove_all(dir);
  return 0;
}
