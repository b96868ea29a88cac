// Beam width 4 against greedy decoding, per generated token, for the two encoder-decoder
// families with a branched search (cohere and canary), on 1 and 8 threads. After the same
// encoder run and prompt: greedy single-token steps; the search that restores a snapshot of
// the whole self-attention cache for every branch and runs one step each (the way before);
// and the search that decodes every live branch in one run over a cache of rows shared by
// the branches' common prefix (the way the families take now), once with ggml's own q8_0
// product for its few columns and once with ours (one weight row against all the
// branches). Greedy and the two shared-row searches run in interleaved rounds and print
// medians. Prints the time a token of each, the ratios to greedy, and whether every search
// gives the same tokens as the snapshot search (and the largest difference of their
// probabilities).
//
// The decoders have the real models' shapes (8 layers of width 1024, 16384 tokens) with
// random q8_0 weights; the encoders are cut to 4 layers, since only the decoding is timed.
// Random weights never end a search, so every way runs to the same token count.
//
//   beam_search_bench [TOKENS] [THREADS...]   (default 32 tokens on 1 and 8 threads)

#include <ggml-cpu.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "engine/core/beam_decode.h"
#include "engine/core/cross_decoder.h"
#include "engine/families/canary/canary_impl.h"
#include "engine/families/cohere/cohere_impl.h"
#include "testing/canary_model.h"
#include "testing/cohere_model.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 4;
constexpr int kRounds = 3;

float* copy_out(const std::vector<float>& v) {
  if (v.empty()) return nullptr;
  auto* out = static_cast<float*>(std::malloc(v.size() * sizeof(float)));
  if (out) std::memcpy(out, v.data(), v.size() * sizeof(float));
  return out;
}

// What the bench needs of a family once its encoder has run: the cache, a prompt pass
// (logits of its last token), one token's step, the decoder and its cross-attention cache.
struct Decoder {
  core_runtime* rt;
  core_kv_cache* kv;
  const core_cross_decoder* dec;
  const core_cross_kv* cross;
  std::function<std::vector<float>()> prompt;
  std::function<std::vector<float>(int token, int position)> step;
  std::function<bool(core_kv_cache& rows, int n)> alloc_rows;
  int prompt_len;
  int vocab;
};

struct Timing {
  double greedy = 0, branched = 0, batched_ggml = 0, batched = 0, max_dp = 0;
  bool same = false;
};

// Per token: greedy and the shared-rows search with ggml's product and with ours, in
// interleaved rounds (medians), the snapshot search once beside them.
Timing measure(Decoder& d, int tokens) {
  Timing t;
  core_beam_decode::Config cfg;
  cfg.max_tokens = tokens;
  cfg.eot_id = -1;  // random weights: every way runs the whole length
  cfg.vocab_size = d.vocab;
  cfg.beam_size = kWidth;
  cfg.pos_offset = d.prompt_len;
  cfg.threads = d.rt->n_threads;

  auto greedy = [&] {
    const std::vector<float> first = d.prompt();
    return bench::seconds([&] {
             int token = sonus_argmax(first.data(), d.vocab);
             for (int s = 0; s + 1 < tokens; ++s) {
               const std::vector<float> row = d.step(token, d.prompt_len + s);
               token = sonus_argmax(row.data(), d.vocab);
             }
           }) /
           tokens;
  };
  auto batched = [&](bool few_columns, core_beam_decode::Result& out) {
    ggml_cpu_set_q8_0_few_columns(few_columns);
    double seconds = 0;
    {
      core_search_cache search(*d.kv);
      if (search.open(d.alloc_rows(search.rows, core_beam_decode::row_budget(cfg, d.prompt_len)))) {
        const std::vector<float> first = d.prompt();
        auto step_rows = [&](void*, const std::vector<int32_t>& ids, const std::vector<int32_t>& positions,
                             const std::vector<int32_t>& rows, const std::vector<ggml_fp16_t>& mask, int n_rows) {
          return core_cross_decoder_rows(*d.rt, *d.dec, *d.kv, *d.cross, ids, positions, rows, mask, n_rows, 4096);
        };
        seconds = bench::seconds([&] {
                    out = core_beam_decode::run_with_probs_batched(&d, first.data(), d.prompt_len, step_rows, cfg);
                  }) /
                  tokens;
      }
    }
    ggml_cpu_set_q8_0_few_columns(true);
    return seconds;
  };

  const std::vector<float> first = d.prompt();
  auto save = [&](void*) { return core_kv_snapshot(*d.kv); };
  auto restore = [&](void*, void* s) { core_kv_restore(*d.kv, s); };
  auto release = [](void* s) { core_kv_snapshot_free(s); };
  auto step = [&](void*, int token, int position) { return copy_out(d.step(token, position)); };
  core_beam_decode::Result old_way;
  t.branched = bench::seconds([&] {
                 old_way =
                     core_beam_decode::run_with_probs_branched(&d, first.data(), save, restore, release, step, cfg);
               }) /
               tokens;

  std::vector<double> g, bg, b;
  std::vector<core_beam_decode::Result> results;
  for (int round = 0; round < kRounds; ++round) {
    g.push_back(greedy());
    results.emplace_back();
    bg.push_back(batched(false, results.back()));
    results.emplace_back();
    b.push_back(batched(true, results.back()));
  }
  t.greedy = bench::median(g);
  t.batched_ggml = bench::median(bg);
  t.batched = bench::median(b);
  t.same = !old_way.tokens.empty();
  for (const core_beam_decode::Result& r : results) {
    t.same = t.same && r.tokens == old_way.tokens && r.probs.size() == old_way.probs.size();
    for (size_t i = 0; i < std::min(old_way.probs.size(), r.probs.size()); ++i)
      t.max_dp = std::max(t.max_dp, static_cast<double>(std::fabs(old_way.probs[i] - r.probs[i])));
  }
  return t;
}

void print(const char* family, int threads, const Timing& t) {
  std::printf("%-7s %7d %9.2f %10.2f %6.2fx %10.2f %6.2fx %10.2f %6.2fx %5s %8.1e\n", family, threads, t.greedy * 1e3,
              t.branched * 1e3, t.branched / t.greedy, t.batched_ggml * 1e3, t.batched_ggml / t.greedy, t.batched * 1e3,
              t.batched / t.greedy, t.same ? "yes" : "NO", t.max_dp);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int tokens = argc > 1 ? std::max(2, std::atoi(argv[1])) : 32;
  const std::string stem = (fs::temp_directory_path() / ("quorle-beam-bench-" + std::to_string(getpid()))).string();
  const fs::path cohere_path = stem + "-cohere.gguf", canary_path = stem + "-canary.gguf";
  if (!bench::write_model(cohere_path.string(), quorle::testing::cohere_model({{"enc_layers", "4"},
                                                                               {"enc_d", "1280"},
                                                                               {"enc_heads", "8"},
                                                                               {"enc_ff", "5120"},
                                                                               {"kernel", "9"},
                                                                               {"layers", "8"},
                                                                               {"d", "1024"},
                                                                               {"heads", "8"},
                                                                               {"ff", "4096"},
                                                                               {"max_ctx", "1024"},
                                                                               {"n_mels", "128"},
                                                                               {"vocab", "16384"},
                                                                               {"type", "q8_0"},
                                                                               {"enc_type", "q8_0"}})) ||
      !bench::write_model(canary_path.string(), quorle::testing::canary_model({{"layers", "4"},
                                                                               {"dec_layers", "8"},
                                                                               {"d", "1024"},
                                                                               {"heads", "8"},
                                                                               {"ff", "4096"},
                                                                               {"kernel", "9"},
                                                                               {"channels", "256"},
                                                                               {"n_mels", "128"},
                                                                               {"max_ctx", "1024"},
                                                                               {"type", "q8_0"},
                                                                               {"vocab", "16384"}})))
    return 1;
  const std::vector<float> pcm = bench::speech_like_audio(5);
  const int n = static_cast<int>(pcm.size());
  std::printf("beam width %d against greedy, %d tokens each, decoders of 8 layers of 1024 (q8_0)\n", kWidth, tokens);
  std::printf("%-7s %7s %9s %10s %7s %10s %7s %10s %7s %5s %8s\n", "family", "threads", "greedy ms", "snapshots",
              "ratio", "shared,", "ratio", "shared", "ratio", "same", "max dp");
  std::printf("%-7s %7s %9s %10s %7s %10s %7s %10s %7s %5s %8s\n", "", "", "", "ms", "", "ggml ms", "", "ms", "", "",
              "");
  std::vector<int> thread_counts = {1, 8};
  if (argc > 2) thread_counts.clear();
  for (int i = 2; i < argc; ++i) thread_counts.push_back(std::max(1, std::atoi(argv[i])));
  for (int threads : thread_counts) {
    {
      cohere_context_params p = cohere_context_default_params();
      p.n_threads = threads;
      p.verbosity = 0;
      cohere_context* c = cohere_init_from_file(cohere_path.c_str(), p);
      if (c == nullptr) return 1;
      std::vector<float> fb, win;
      cohere_tensor_floats(c->w.mel_fb, fb);
      cohere_tensor_floats(c->w.window, win);
      int T_mel = 0, T_enc = 0;
      const std::vector<float> mel = cohere_compute_features(c, pcm.data(), n, fb.data(), win.data(), &T_mel);
      if (!cohere_encode(c, mel.data(), T_mel, &T_enc)) return 1;
      const std::vector<int32_t> prompt = {2, 3, 4, 5, 5, 7, 9, 10, 12};
      Decoder d{&c->rt,
                &c->kv,
                &c->w.dec,
                &c->cross,
                [&] {
                  ggml_backend_buffer_clear(c->kv.buffer, 0);
                  std::vector<float> all = cohere_decoder_forward(c, prompt.data(), 9, 0);
                  return std::vector<float>(all.end() - c->hp.vocab_size, all.end());
                },
                [&](int token, int position) {
                  const int32_t id = token;
                  return cohere_decoder_forward(c, &id, 1, position);
                },
                [&](core_kv_cache& rows, int count) { return cohere_alloc_cache(c, rows, count); },
                9,
                static_cast<int>(c->hp.vocab_size)};
      print("cohere", threads, measure(d, tokens));
      cohere_free(c);
    }
    {
      parakeet_context_params p = parakeet_context_default_params();
      p.n_threads = threads;
      p.use_gpu = 0;
      p.verbosity = 0;
      canary_context* c = canary_init_from_file(canary_path.c_str(), p);
      if (c == nullptr) return 1;
      const canary_hparams& h = c->hp;
      int T = 0, T_enc = 0;
      const std::vector<float> mel = canary_compute_mel(c, pcm.data(), n, &T);
      const std::vector<float> enc = canary_run_encoder(c, mel.data(), static_cast<int>(h.n_mels), T, &T_enc);
      if (enc.empty() || !canary_cross_kv_compute(c, enc.data(), T_enc)) return 1;
      const std::vector<int32_t> prompt = canary_build_prompt(c, "en", "en", true);
      const int L0 = static_cast<int>(prompt.size());
      Decoder d{&c->rt,
                &c->kv,
                &c->dec,
                &c->cross,
                [&] { return canary_decoder_step(c, prompt.data(), L0, 0); },
                [&](int token, int position) {
                  const int32_t id = token;
                  return canary_decoder_step(c, &id, 1, position);
                },
                [&](core_kv_cache& rows, int count) {
                  return core_kv_cache_init(rows, c->rt, static_cast<int>(h.head_dim),
                                            std::max<int>(count, static_cast<int>(h.max_dec_ctx)),
                                            static_cast<int>(h.n_heads), static_cast<int>(h.dec_n_layers), 0);
                },
                L0,
                static_cast<int>(c->dec.head.b->ne[0])};
      print("canary", threads, measure(d, tokens));
      canary_free(c);
    }
  }
  fs::remove(cohere_path);
  fs::remove(canary_path);
  return 0;
}
