// voxtral4b on a random q8_0 model of the default shapes (a 32-layer encoder of width 1280,
// a 26-layer language model of width 3072, 131072 logits). The whole-audio encoder's time on
// 25 s is set against ggml's own products of the same shapes in this run; the stream's cost
// per 240 ms chunk fed; the per-token step against one pass of matrix-vector products over
// the same weights; and the real-time factor of a 25 s chunk through the session in stream
// and batch-encoder modes, on 1 and 8 threads (an argument N runs only N threads; a second
// argument "small" runs a small model, to check the bench itself). The batch switch is read
// once per process, so that mode runs in a child process. The model (about 4.5 GB) is
// written to the temporary folder first.

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "bench/engine_bench.h"
#include "engine/core/sonus_session.h"
#include "engine/families/voxtral4b/voxtral4b_impl.h"
#include "testing/run_program.h"
#include "testing/voxtral4b_model.h"

namespace {

constexpr int kSeconds = 25;
constexpr int kChunkSamples = 3840;  // 240 ms, the stream's default chunk

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The whole-audio encoder's products for T mel frames: the two convolutions (f32 kernels as
// im2col products), per layer the four attention matrices and the three feed-forward ones
// over T / 2 frames, the projector over T / 8 rows.
double encoder_products(const voxtral4b_hparams& h, int64_t T, int threads) {
  const int64_t D = h.audio_d_model, A = int64_t{h.audio_n_heads} * h.audio_head_dim, ff = h.audio_ff_dim;
  const int L = static_cast<int>(h.audio_n_layers);
  auto q8 = [&](int64_t k, int64_t m, int64_t n, int repeat) {
    return bench::matmul_seconds(GGML_TYPE_Q8_0, k, m, n, threads, repeat, 1);
  };
  return bench::matmul_seconds(GGML_TYPE_F32, 3 * 128, D, T, threads, 1, 1) +
         bench::matmul_seconds(GGML_TYPE_F32, 3 * D, D, T / 2, threads, 1, 1) + q8(D, A, T / 2, 3 * L) +
         q8(A, D, T / 2, L) + q8(D, ff, T / 2, 2 * L) + q8(ff, D, T / 2, L) + q8(4 * D, h.llm_d_model, T / 8, 1) +
         q8(h.llm_d_model, h.llm_d_model, T / 8, 1);
}

// One 25 s chunk through the session: seconds per second of audio.
double session_rtf(const std::string& path, int threads, const std::vector<float>& pcm) {
  sonus_session* s = sonus_session_open(path.c_str(), "voxtral4b", threads);
  if (s == nullptr) return -1.0;
  const auto start = std::chrono::steady_clock::now();
  sonus_result_free(sonus_session_transcribe(s, pcm.data(), static_cast<int>(pcm.size())));
  const double rtf = seconds_since(start) / kSeconds;
  sonus_session_close(s);
  return rtf;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::vector<float> pcm = bench::speech_like_audio(kSeconds);
  if (const char* child = std::getenv("QUORLE_VOXTRAL4B_BENCH_CHILD")) {
    std::printf("%.4f\n", session_rtf(child, std::atoi(argv[1]), pcm));
    return 0;
  }
  const bool small = argc > 2 && std::string(argv[2]) == "small";
  const fs::path path = fs::temp_directory_path() / ("quorle-voxtral4b-bench-" + std::to_string(getpid()) + ".gguf");
  const quorle::testing::GgufParams full = {{"audio_layers", "32"},   {"audio_d", "1280"},  {"audio_heads", "32"},
                                            {"audio_head_dim", "64"}, {"audio_ff", "5120"}, {"audio_type", "q8_0"},
                                            {"layers", "26"},         {"d", "3072"},        {"heads", "32"},
                                            {"kv_heads", "8"},        {"head_dim", "128"},  {"ff", "9216"},
                                            {"type", "q8_0"},         {"vocab", "131072"},  {"ada", "32"}};
  const quorle::testing::GgufParams tiny = {
      {"audio_layers", "2"}, {"audio_d", "64"},      {"audio_heads", "2"}, {"audio_head_dim", "32"},
      {"audio_ff", "128"},   {"audio_type", "q8_0"}, {"d", "64"},          {"head_dim", "32"},
      {"ff", "128"},         {"type", "q8_0"}};
  if (!bench::write_model(path.string(), quorle::testing::voxtral4b_model(small ? tiny : full))) return 1;
  std::vector<int> thread_counts = {1, 8};
  if (argc > 1) thread_counts = {std::atoi(argv[1])};
  std::printf("%-7s %11s %11s %6s | %12s | %9s %9s | %10s %10s\n", "threads", "encoder ms", "products ms", "share",
              "stream ms/240", "token ms", "matvec ms", "RTF stream", "RTF batch");
  for (int threads : thread_counts) {
    voxtral4b_context_params p = voxtral4b_default_params();
    p.n_threads = threads;
    p.verbosity = 0;
    voxtral4b_context* c = voxtral4b_init_from_file(path.c_str(), &p);
    if (c == nullptr) return 1;
    // the whole-audio encoder over 25 s, cut to whole audio tokens
    int mels = 0, frames = 0, n = 0, dim = 0;
    float* mel = voxtral4b_compute_mel(c, pcm.data(), static_cast<int>(pcm.size()), &mels, &frames);
    const int T = frames / 8 * 8;
    std::vector<float> cut(static_cast<size_t>(mels) * T);
    for (int m = 0; m < mels; ++m) std::copy_n(mel + static_cast<size_t>(m) * frames, T, cut.begin() + m * T);
    std::free(mel);
    const double encoder =
        bench::median_seconds(1, [&] { std::free(voxtral4b_run_encoder(c, cut.data(), mels, T, &n, &dim)); });
    const double products = encoder_products(c->hp, T, threads);
    // the stream's feeds of 240 ms, decoding left to the flush
    voxtral4b_stream* s = voxtral4b_stream_open(c, 0, 0);
    const auto fed = std::chrono::steady_clock::now();
    for (size_t at = 0; at + kChunkSamples <= pcm.size(); at += kChunkSamples)
      voxtral4b_stream_feed(s, pcm.data() + at, kChunkSamples);
    const double per_chunk = seconds_since(fed) / static_cast<double>(pcm.size() / kChunkSamples);
    voxtral4b_stream_close(s);
    // one token step after a prompt of 39 rows
    voxtral4b_kv_init(c, 567);
    std::vector<float> rows(static_cast<size_t>(40) * c->hp.llm_d_model, 0.01f);
    std::free(voxtral4b_run_llm_kv(c, rows.data(), 39, 0, nullptr, nullptr));
    const double step =
        bench::median_seconds(9, [&] { std::free(voxtral4b_run_llm_kv(c, rows.data(), 1, 39, nullptr, nullptr)); });
    const double matvec = bench::decoder_matvec_seconds(c->lm, 1, threads);
    voxtral4b_free(c);
    const double rtf_stream = session_rtf(path.string(), threads, pcm);
    const auto child = quorle::testing::run_program(
        {"/proc/self/exe", std::to_string(threads)},
        {{"QUORLE_VOXTRAL4B_BENCH_CHILD", path.string()}, {"SONUS_VOXTRAL4B_STREAM_BATCH_ENCODER", "1"}});
    const double rtf_batch = child.exit_code == 0 ? std::atof(child.out.c_str()) : -1.0;
    std::printf("%-7d %11.1f %11.1f %5.0f%% | %12.1f | %9.2f %9.2f | %10.3f %10.3f\n", threads, encoder * 1e3,
                products * 1e3, 100 * products / encoder, per_chunk * 1e3, step * 1e3, matvec * 1e3, rtf_stream,
                rtf_batch);
  }
  fs::remove(path);
  return 0;
}
