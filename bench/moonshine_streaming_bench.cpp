// moonshine-streaming on a random f16 model about moonshine base's size (416 wide, 8 encoder
// and 8 decoder layers, 32768 pieces). The windowed encoder's time for 25 s of audio (its
// layers and the cross-attention keys and values) is set against ggml's own products of the
// same shapes in this run, the medians of rounds that take the two in turn; beside it the
// host front end's time, the decoder's time per token and the real-time factor of a whole
// 25 s chunk on 1 and 8 threads. The end token is set out of the vocabulary so every run
// decodes its full length. An argument N runs only N threads.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "engine/families/moonshine_streaming/moonshine_streaming_impl.h"
#include "testing/moonshine_model.h"
#include "testing/moonshine_streaming_model.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 25, kRounds = 5;

const quorle::testing::GgufParams kShape = {
    {"enc_layers", "8"}, {"layers", "8"},     {"g", "416"},          {"d", "416"},       {"heads", "8"},
    {"kv_heads", "8"},   {"dec_heads", "8"},  {"dec_kv_heads", "8"}, {"enc_ff", "1664"}, {"ff", "1664"},
    {"vocab", "32768"},  {"partial", "0.62"}, {"type", "f16"},       {"fe_type", "f16"}, {"pos", "4096"}};

double seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The encoder layers' and the cross keys' and values' products over T frames, as plain f16
// products of the same shapes.
double encoder_products(const moonshine_streaming_context* c, int64_t T, int threads) {
  const moonshine_streaming_hparams& h = c->hp;
  auto f16 = [&](int64_t k, int64_t m, int repeat) {
    return bench::matmul_seconds(GGML_TYPE_F16, k, m, T, threads, repeat, 1);
  };
  const int64_t g = h.enc_width, d = h.dec_width, ff = c->enc[0].fc1->ne[1];
  const int L = static_cast<int>(h.enc_layers);
  double s = f16(g, g, 4 * L) + f16(g, ff, L) + f16(ff, g, L);  // q, k, v, out; feed-forward
  if (c->enc_proj) s += f16(g, d, 1);
  return s + f16(d, d, static_cast<int>(2 * h.dec_layers));  // cross keys and values
}

// Encoder and cross keys and values over front-end frames.
bool encode(moonshine_streaming_context* c, const std::vector<float>& front, int T) {
  std::vector<float> enc;
  if (moonshine_streaming_encode(c, front.data(), T, enc) != 0) return false;
  moonshine_kv_cache cross;
  const bool ok =
      moonshine_kv_cache_create(cross, static_cast<int>(c->hp.dec_layers), T, static_cast<int>(c->hp.dec_kv_heads),
                                static_cast<int>(c->hp.dec_head_dim)) &&
      moonshine_streaming_cross_kv(c, enc, T, cross);
  moonshine_kv_cache_release(cross);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path dir = fs::temp_directory_path() / ("quorle-moonshine-streaming-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto model = quorle::testing::moonshine_streaming_model(kShape);
  if (model)
    for (auto& k : model->keys)
      if (k.name == "moonshine_streaming.eos_token_id") k.value = uint32_t{1u << 30};
  if (!bench::write_model((dir / "model.gguf").string(), model)) return 1;
  if (!quorle::testing::write_moonshine_tokenizer((dir / "tokenizer.bin").string(),
                                                  quorle::testing::moonshine_layout_vocab(32768)))
    return 1;
  bench::print_shape(kShape);
  const std::vector<float> pcm = bench::speech_like_audio(kSeconds);
  std::printf("encoder: median of %d rounds, each the encoder and then its products as plain products\n", kRounds);
  std::printf("%-7s %9s | %11s %11s %6s | %9s %7s | %7s | %s\n", "threads", "front ms", "encoder ms", "products ms",
              "share", "dec ms/t", "tokens", "RTF", "load");
  std::vector<int> thread_counts = {8, 1};
  if (argc > 1) thread_counts = {std::atoi(argv[1])};
  for (int threads : thread_counts) {
    moonshine_streaming_params p = moonshine_streaming_context_default_params();
    p.n_threads = threads;
    p.verbosity = 0;
    moonshine_streaming_context* c = moonshine_streaming_init_from_file((dir / "model.gguf").c_str(), p);
    if (c == nullptr) return 1;
    int T = 0;
    auto t0 = std::chrono::steady_clock::now();
    const std::vector<float> front = moonshine_streaming_frontend(c, pcm.data(), static_cast<int>(pcm.size()), &T);
    const double front_s = seconds(t0);
    if (!encode(c, front, T)) return 1;  // warm-up: first touches of the weights
    const auto [encoder, products] = bench::interleaved_medians(
        kRounds, [&] { return bench::seconds([&] { encode(c, front, T); }); },
        [&] { return encoder_products(c, T, threads); });
    t0 = std::chrono::steady_clock::now();
    sonus_token_result* r = moonshine_streaming_transcribe(c, pcm.data(), static_cast<int>(pcm.size()));
    const double chunk = seconds(t0);
    const int tokens = r ? r->count : 0;
    sonus_token_result_free(r);
    const double per_token = (chunk - front_s - encoder) / (tokens > 0 ? tokens : 1);
    std::printf("%-7d %9.1f | %11.1f %11.1f %5.0f%% | %9.2f %7d | %7.3f | %s\n", threads, front_s * 1e3, encoder * 1e3,
                products * 1e3, 100 * products / encoder, per_token * 1e3, tokens, chunk / kSeconds,
                bench::load_average().c_str());
    moonshine_streaming_free(c);
  }
  fs::remove_all(dir);
  return 0;
}
