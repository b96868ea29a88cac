// granite-nle on a random q8_0 model of the family's default shape (16-layer conformer of
// width 1024 with both CTC heads, 2-layer windowed projector of width 2048, 40-layer
// language model of width 2048 and a vocabulary of 100352). For 25 s of audio it times the
// encoder, the projector and the editing pass, each set against the time ggml's own matrix
// products of the same shapes take in this run (the share is what the stage reaches of that
// rate), and the real-time factor of the whole chunk on 1 and 8 threads.
// GRANITE_NLE_BENCH=1 adds the family's stage lines. The model (about 2 GB) is written to
// the temporary folder first.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "engine/families/granite_nle/granite_nle_impl.h"
#include "testing/granite_nle_model.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 25;
constexpr int kSlots = 81;  // a draft of 40 tokens

double q8(int64_t k, int64_t m, int64_t n, int threads, int repeat = 1) {
  return bench::matmul_seconds(GGML_TYPE_Q8_0, k, m, n, threads, repeat, 1);
}

double f32(int64_t k, int64_t m, int64_t n, int threads) {
  return bench::matmul_seconds(GGML_TYPE_F32, k, m, n, threads, 1, 1);
}

// The encoder's products for T rows, both CTC heads and the pooled BPE head included.
double encoder_products(const granite_nle_context* c, int64_t T, int threads) {
  const granite_nle_hparams& h = c->hp;
  const int64_t d = h.enc_d_model, ff = c->enc.layers[0].ff1.up_w->ne[1], V = h.enc_ctc_vocab;
  const int L = static_cast<int>(h.enc_n_layers);
  double s = q8(160, d, T, threads);
  s += q8(d, d, T, threads, 2 * L) + q8(d, 2 * d, T, threads, L) + q8(d, 4 * d, T, threads, L) +
       q8(2 * d, d, T, threads, L) + q8(d, ff, T, threads, 2 * L) + q8(ff, d, T, threads, 2 * L);
  s += 2 * f32(d, V, T, threads) + f32(V, d, T, threads);  // the self-conditioning step and the final head
  s += f32(d, h.enc_bpe_vocab, (T + h.enc_bpe_pooling_window - 1) / h.enc_bpe_pooling_window, threads);
  return s;
}

// Pass A over T rows and the windows' query transformer.
double projector_products(const granite_nle_context* c, int64_t T, int threads) {
  const granite_nle_hparams& h = c->hp;
  const int64_t hid = h.proj_hidden_size, B = h.proj_block_size, Q = B / h.proj_downsample_rate;
  const int64_t windows = (T + B - 1) / B, ff = c->proj.layers[0].mlp_fc1.w->ne[1];
  const int L = static_cast<int>(h.proj_n_layers);
  double s = q8(int64_t{h.proj_num_encoder_layers} * h.proj_encoder_dim, hid, T, threads);
  s += q8(hid, hid, windows * Q, threads, 2 * L) + q8(hid, hid, windows * B, threads, 2 * L);
  s += q8(hid, ff, windows * Q, threads, L) + q8(ff, hid, windows * Q, threads, L);
  s += q8(hid, h.proj_llm_dim, windows * Q, threads);
  return s;
}

// The language model's layers over N positions and the slots' logits.
double editing_products(const granite_nle_context* c, int64_t N, int64_t slots, int threads) {
  const core_decoder_model& m = c->lm;
  const core_attn_weights& a = m.layers.at(0).attn;
  const int64_t D = m.d_model, Qd = a.wq->ne[1], KV = a.wk->ne[1], ff = m.layers[0].gate->ne[1];
  const int L = static_cast<int>(m.layers.size());
  return q8(D, Qd, N, threads, L) + q8(D, KV, N, threads, 2 * L) + q8(Qd, D, N, threads, L) +
         q8(D, ff, N, threads, 2 * L) + q8(ff, D, N, threads, L) + q8(D, m.n_vocab_out, slots, threads);
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row shows as soon as it is measured
  const fs::path path = fs::temp_directory_path() / ("quorle-granite-nle-bench-" + std::to_string(getpid()) + ".gguf");
  auto model = quorle::testing::granite_nle_model(
      {{"enc_layers", "16"},     {"enc_d", "1024"},    {"enc_heads", "8"}, {"enc_ff", "4096"},   {"kernel", "15"},
       {"context", "200"},       {"max_pos", "512"},   {"ctc", "348"},     {"pool", "4"},        {"self_cond", "8"},
       {"indices", "4,8,12,-1"}, {"proj_layers", "2"}, {"hidden", "2048"}, {"proj_heads", "32"}, {"proj_ff", "4096"},
       {"block", "15"},          {"downsample", "5"},  {"layers", "40"},   {"d", "2048"},        {"heads", "16"},
       {"kv_heads", "4"},        {"head_dim", "128"},  {"ff", "4096"},     {"type", "q8_0"},     {"enc_type", "q8_0"},
       {"vocab", "100352"}});
  if (!bench::write_model(path.string(), model)) return 1;
  const std::vector<float> pcm = bench::speech_like_audio(kSeconds);
  std::printf("%-7s %11s %11s %6s | %11s %11s %6s | %11s %11s %6s | %7s\n", "threads", "encoder ms", "products ms",
              "share", "project ms", "products ms", "share", "edit ms", "products ms", "share", "RTF");
  std::vector<int> thread_counts = {8, 1};
  if (argc > 1) thread_counts = {std::atoi(argv[1])};  // one row, e.g. on a busy machine
  for (int threads : thread_counts) {
    granite_nle_context_params p = granite_nle_default_params();
    p.n_threads = threads;
    p.verbosity = 0;
    granite_nle_context* c = granite_nle_init_from_file(path.c_str(), p);
    if (c == nullptr) return 1;
    const auto t0 = std::chrono::steady_clock::now();
    int width = 0, T = 0, W = 0, rows = 0, dim = 0;
    float* mel = granite_nle_compute_mel(c, pcm.data(), static_cast<int>(pcm.size()), &width, &T);
    float* enc = granite_nle_run_encoder(c, mel, width, T, &T, &W);
    std::free(mel);
    const double encoder = since(t0);
    const auto t1 = std::chrono::steady_clock::now();
    float* audio = granite_nle_run_projector(c, enc, T, W, &rows, &dim);
    std::free(enc);
    const double projector = since(t1);
    const int n_audio = T / static_cast<int>(c->hp.proj_downsample_rate);
    std::vector<int32_t> slots(kSlots, static_cast<int32_t>(c->hp.llm_eos_token_id));
    for (int i = 1; i < kSlots; i += 2) slots[static_cast<size_t>(i)] = 1000 + i;
    const auto t2 = std::chrono::steady_clock::now();
    std::free(granite_nle_run_editing(c, audio, n_audio, slots.data(), kSlots));
    const double editing = since(t2);
    std::free(audio);
    // the whole road once more, the draft from the model's own heads
    const auto t3 = std::chrono::steady_clock::now();
    std::free(granite_nle_transcribe(c, pcm.data(), static_cast<int>(pcm.size())));
    const double chunk = since(t3);
    const double pe = encoder_products(c, T, threads), pp = projector_products(c, T, threads),
                 pl = editing_products(c, n_audio + kSlots, kSlots, threads);
    std::printf("%-7d %11.1f %11.1f %5.0f%% | %11.1f %11.1f %5.0f%% | %11.1f %11.1f %5.0f%% | %7.3f\n", threads,
                encoder * 1e3, pe * 1e3, 100 * pe / encoder, projector * 1e3, pp * 1e3, 100 * pp / projector,
                editing * 1e3, pl * 1e3, 100 * pl / editing, chunk / kSeconds);
    granite_nle_free(c);
  }
  fs::remove(path);
  return 0;
}
