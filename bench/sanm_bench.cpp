// sensevoice and paraformer on random q8_0 models of their default shapes (sensevoice:
// 50 + 20 SANM blocks of 512 over 25055 pieces; paraformer: 1 + 49 encoder blocks and 16
// decoder blocks of 512 over 8404 pieces). The encoder's time for 25 s of audio is set
// against the time ggml's own matrix products of the same shapes take in this run, and the
// real-time factor of a whole 25 s chunk is given on 1 and 8 threads. The models are written
// to the temporary folder first (about 0.5 GB together). An argument N runs only N threads.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "engine/families/paraformer/paraformer_impl.h"
#include "engine/families/sensevoice/sensevoice_impl.h"
#include "testing/sanm_model.h"

namespace {

namespace fs = std::filesystem;

// Sets the length of the generated audio and also divides the chunk time into the real-time
// factor, so both follow a change here: a chunk done in 0.5 s prints 0.020.
constexpr int kSeconds = 25;

// Reads the clock at the moment of the call, so it has to come straight after the timed work,
// before any check or print.
double seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering lets each finished row show at once, even when the output goes to a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The process id keeps two runs at the same time from writing over each other's models.
  const std::string stem = (fs::temp_directory_path() / ("quorle-sanm-bench-" + std::to_string(getpid()))).string();
  const fs::path sv_path = stem + "-sensevoice.gguf", pf_path = stem + "-paraformer.gguf";
  // The feed-forward width of 2048 given to both models is repeated as a literal in the
  // sanm_products calls below; change them together, or the share compares different shapes.
  if (!bench::write_model(sv_path.string(), quorle::testing::sensevoice_model({{"base", "50"},
                                                                               {"tp", "20"},
                                                                               {"d", "512"},
                                                                               {"heads", "4"},
                                                                               {"ff", "2048"},
                                                                               {"kernel", "11"},
                                                                               {"n_mels", "80"},
                                                                               {"type", "q8_0"},
                                                                               {"vocab", "25055"}})) ||
      !bench::write_model(pf_path.string(), quorle::testing::paraformer_model({{"enc0", "1"},
                                                                               {"enc", "49"},
                                                                               {"dec", "16"},
                                                                               {"d", "512"},
                                                                               {"heads", "4"},
                                                                               {"ff", "2048"},
                                                                               {"kernel", "11"},
                                                                               {"dec_kernel", "11"},
                                                                               {"type", "q8_0"},
                                                                               {"vocab", "8404"}})))
    return 1;
  const std::vector<float> pcm = bench::speech_like_audio(kSeconds);
  const int n = static_cast<int>(pcm.size());
  std::vector<int> thread_counts = {8, 1};
  if (argc > 1) thread_counts = {std::atoi(argv[1])};

  std::printf("sensevoice (50 + 20 blocks of 512)\n%-7s %11s %11s %6s | %7s\n", "threads", "encoder ms", "products ms",
              "share", "RTF");
  for (int threads : thread_counts) {
    sensevoice_context_params p;
    // The defaults go in first, since filling them in after the assignments would overwrite the
    // thread count and the other choices.
    sensevoice_context_default_params(&p);
    p.n_threads = threads;
    p.use_gpu = false;
    p.verbosity = 0;
    sensevoice_context* c = sensevoice_init_from_file(sv_path.c_str(), p);
    if (c == nullptr) return 1;
    const sensevoice_hparams& h = c->hp;
    int positions = 0;
    // This call also sets positions, the sequence length that sizes the matrix products below.
    sensevoice_logits(c, pcm.data(), n, nullptr, true, &positions);  // warm-up
    auto t0 = std::chrono::steady_clock::now();
    // The result is kept in a named vector, so freeing it falls outside the measured time. The
    // call starts from raw samples, so the time includes whatever it does to them before the
    // encoder.
    const std::vector<float> logits = sensevoice_logits(c, pcm.data(), n, nullptr, true, &positions);
    const double encoder = seconds(t0);
    if (logits.empty()) return 1;
    t0 = std::chrono::steady_clock::now();
    std::free(sensevoice_transcribe(c, pcm.data(), n, nullptr, true));
    const double chunk = seconds(t0);
    // The blocks count as 50 + 20 = 70, the first taking d_in wide input. The separate product
    // from d_model to vocab_size is added because the timed call goes on to logits over the
    // vocabulary.
    const double products =
        bench::sanm_products(h.d_in, h.d_model, 2048, h.n_blocks_base + h.n_blocks_tp, positions, threads) +
        bench::matmul_seconds(GGML_TYPE_Q8_0, h.d_model, h.vocab_size, positions, threads, 1, 1);
    // With 500 ms for the encoder and 400 ms for the products the share prints as 80%.
    std::printf("%-7d %11.1f %11.1f %5.0f%% | %7.3f\n", threads, encoder * 1e3, products * 1e3,
                100 * products / encoder, chunk / kSeconds);
    // The thread count is fixed when a context is opened, so each round loads the model again. h
    // refers into this context and must not be used after this line.
    sensevoice_free(c);
  }

  std::printf("paraformer (1 + 49 encoder and 16 decoder blocks of 512)\n%-7s %11s %11s %6s | %7s\n", "threads",
              "encoder ms", "products ms", "share", "RTF");
  for (int threads : thread_counts) {
    paraformer_context_params p;
    paraformer_context_default_params(&p);
    p.n_threads = threads;
    paraformer_context* c = paraformer_init_from_file(pf_path.c_str(), p);
    if (c == nullptr) return 1;
    int T = 0, D = 0;
    // Features are made before the clock starts, unlike in the sensevoice loop, so this encoder
    // time leaves them out. T, the frame count, and D, the feature width, also size the products.
    const std::vector<float> feats = paraformer_compute_features(c, pcm.data(), n, &T, &D);
    paraformer_encode(c, feats, T);  // warm-up
    auto t0 = std::chrono::steady_clock::now();
    const std::vector<float> enc = paraformer_encode(c, feats, T);
    const double encoder = seconds(t0);
    if (enc.empty()) return 1;
    t0 = std::chrono::steady_clock::now();
    // Transcription starts again from the samples and takes nothing from enc, so the chunk time
    // covers features, encoder and decoder.
    std::free(paraformer_transcribe(c, pcm.data(), n));
    const double chunk = seconds(t0);
    // Only the 1 + 49 = 50 encoder blocks are counted, with no vocabulary product, to match what
    // paraformer_encode was timed on.
    const double products =
        bench::sanm_products(D, c->hp.d_model, 2048, c->hp.n_enc_blocks0 + c->hp.n_enc_blocks, T, threads);
    std::printf("%-7d %11.1f %11.1f %5.0f%% | %7.3f\n", threads, encoder * 1e3, products * 1e3,
                100 * products / encoder, chunk / kSeconds);
    paraformer_free(c);
  }
  // The models can go only now, as every round of the loops opens its file anew.
  fs::remove(sv_path);
  fs::remove(pf_path);
  return 0;
}
