// moonshine on a random f16 model of moonshine base's size (416 wide, 8 encoder and 8
// decoder layers, 32768 pieces). The encoder's time for 25 s of audio (convolutions, layers
// and the cross-attention keys and values) is set against ggml's own matrix products of the
// same shapes and types in this run, as a share of ggml's rate: the encoder's multiply-adds,
// the self-attention's two products among them, per second over the products' multiply-adds
// per second (the attention runs fused, so it has no plain product of its own to time; ggml's
// plain per-head products are slower than the fused pass and would flatter the share). Beside
// it the share of the linear and convolution products alone, the decoder's time per token
// greedy and with beam width 4, and the real-time factor of a whole 25 s chunk on 1 and 8
// threads. The end token is set out of the vocabulary so every run decodes its full length.
// An argument N runs only N threads.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "engine/families/moonshine/moonshine_impl.h"
#include "testing/moonshine_model.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 25, kDecodeSeconds = 5, kRounds = 5;

const quorle::testing::GgufParams kShape = {{"enc_layers", "8"}, {"layers", "8"},     {"d", "416"},   {"heads", "8"},
                                            {"kv_heads", "8"},   {"enc_ff", "1664"},  {"ff", "1664"}, {"c2", "832"},
                                            {"vocab", "32768"},  {"partial", "0.62"}, {"type", "f16"}};

double seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The encoder's and the cross keys' and values' products for n samples, as plain products
// of the same shapes and weight types: their seconds, and in `macs` their multiply-adds and
// in `attention_macs` those of the self-attention's two products.
double encoder_products(const moonshine_context* c, int n, int threads, double* macs, double* attention_macs) {
  const moonshine_hparams& h = c->hp;
  *macs = 0;
  auto product = [&](ggml_type type, int64_t k, int64_t m, int64_t cols, int64_t repeat) {
    *macs += static_cast<double>(k) * m * cols * repeat;
    return bench::matmul_seconds(type, k, m, cols, threads, static_cast<int>(repeat), 1);
  };
  const int64_t K1 = c->conv1->ne[0], K2 = c->conv2->ne[0], K3 = c->conv3->ne[0], C2 = c->conv2->ne[2];
  const int64_t T1 = (n - K1) / h.stride[0] + 1, T2 = (T1 - K2) / h.stride[1] + 1, T = (T2 - K3) / h.stride[2] + 1;
  const int64_t d = h.hidden, ff = c->enc[0].fc1->ne[1], L = h.enc_layers;
  const ggml_type w = c->enc[0].q->type;
  double s = product(c->conv1->type, K1, d, T1, 1) + product(c->conv2->type, K2 * d, C2, T2, 1) +
             product(c->conv3->type, K3 * C2, d, T, 1);
  s += product(w, d, d, T, 4 * L);                               // q, k, v, out
  s += product(w, d, ff, T, L) + product(w, ff, d, T, L);        // feed-forward
  s += product(c->cross_k[0]->type, d, d, T, 2 * h.dec_layers);  // cross keys and values
  // scores and weighted values: T × T × head width each, per head and layer
  *attention_macs = 2.0 * static_cast<double>(L) * h.heads * T * T * h.head_dim;
  return s;
}

// Encoder plus cross keys and values, the caches released after.
bool encode(moonshine_context* c, const std::vector<float>& pcm) {
  if (moonshine_run_encoder(c, pcm.data(), static_cast<int>(pcm.size())) != 0) return false;
  const int layers = static_cast<int>(c->hp.dec_layers);
  const bool ok =
      moonshine_kv_cache_create(c->cross_kv, layers, c->enc_frames, static_cast<int>(c->hp.kv_heads), c->hp.head_dim) &&
      moonshine_precompute_cross_kv(c) == 0;
  moonshine_kv_cache_release(c->cross_kv);
  return ok;
}

// Seconds per token of a whole transcription once the encoder's share is taken off.
double per_token(moonshine_context* c, const std::vector<float>& pcm, int beam, double encoder) {
  moonshine_set_beam_size(c, beam);
  const auto t0 = std::chrono::steady_clock::now();
  sonus_token_result* r = moonshine_transcribe(c, pcm.data(), static_cast<int>(pcm.size()));
  const double total = seconds(t0);
  const int tokens = r ? r->count + 1 : 1;  // and the start token's step
  sonus_token_result_free(r);
  return (total - encoder) / tokens;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path dir = fs::temp_directory_path() / ("quorle-moonshine-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto model = quorle::testing::moonshine_model(kShape);
  if (model)
    for (auto& k : model->keys)
      if (k.name == "moonshine.eos_token_id") k.value = uint32_t{1u << 30};
  if (!bench::write_model((dir / "model.gguf").string(), model)) return 1;
  if (!quorle::testing::write_moonshine_tokenizer((dir / "tokenizer.bin").string(),
                                                  quorle::testing::moonshine_layout_vocab(32768)))
    return 1;
  bench::print_shape(kShape);
  const std::vector<float> pcm = bench::speech_like_audio(kSeconds);
  const std::vector<float> short_pcm(pcm.begin(), pcm.begin() + kDecodeSeconds * 16000);
  std::printf(
      "encoder: median of %d rounds, each the encoder and then its products as plain products; share: the\n"
      "encoder's multiply-adds (attention's included) per second over ggml's on the products; linear: the\n"
      "products' time over the encoder's\n",
      kRounds);
  std::printf("%-7s %11s %11s %6s %7s | %10s %10s %6s | %7s | %s\n", "threads", "encoder ms", "products ms", "share",
              "linear", "greedy ms/t", "beam4 ms/t", "ratio", "RTF", "load");
  std::vector<int> thread_counts = {8, 1};
  if (argc > 1) thread_counts = {std::atoi(argv[1])};
  for (int threads : thread_counts) {
    moonshine_params p;
    const std::string path = (dir / "model.gguf").string();
    p.model_path = path.c_str();
    p.n_threads = threads;
    moonshine_context* c = moonshine_init_with_params(p);
    if (c == nullptr) return 1;
    if (!encode(c, pcm)) return 1;  // warm-up: first touches of the weights
    double macs = 0, attention_macs = 0;
    const auto [encoder, products] = bench::interleaved_medians(
        kRounds, [&] { return bench::seconds([&] { encode(c, pcm); }); },
        [&] { return encoder_products(c, static_cast<int>(pcm.size()), threads, &macs, &attention_macs); });
    auto t0 = std::chrono::steady_clock::now();
    encode(c, short_pcm);
    const double short_encoder = seconds(t0);
    const double greedy = per_token(c, short_pcm, 1, short_encoder);
    const double beam = per_token(c, short_pcm, 4, short_encoder);
    moonshine_set_beam_size(c, 1);
    t0 = std::chrono::steady_clock::now();
    sonus_token_result_free(moonshine_transcribe(c, pcm.data(), static_cast<int>(pcm.size())));
    const double chunk = seconds(t0);
    std::printf("%-7d %11.1f %11.1f %5.0f%% %6.0f%% | %10.2f %10.2f %5.2fx | %7.3f | %s\n", threads, encoder * 1e3,
                products * 1e3, 100 * products * (macs + attention_macs) / macs / encoder, 100 * products / encoder,
                greedy * 1e3, beam * 1e3, beam / greedy, chunk / kSeconds, bench::load_average().c_str());
    moonshine_free(c);
  }
  fs::remove_all(dir);
  return 0;
}
