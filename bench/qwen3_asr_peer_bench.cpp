// qwen3-asr against the runtime a user would pick instead: the same random weights of the
// 0.6b shape (every matrix q8_0 in GGUF) exported to ONNX (bench/qwen3_asr_onnx_export.py)
// and run by ONNX Runtime's CPU provider in this process, fp32 and dynamic int8. Engine and
// peer run one after the other within each repetition; the table shows medians and the
// engine's time over each peer's. The decode step is also set against its DRAM floor: the
// bytes of weights a step reads over the read bandwidth measured here at the same thread
// count. Before any timing, a two-layer f32 model checks that the engine and ONNX Runtime
// compute the same thing.
//
//   qwen3_asr_peer_bench [--reps N] [--threads 1,8] [--dir DIR] [--step-sweep MOST]
//                        [--engine-only encoder|prefill|step] [--int8-only] [--no-chunk]
//                        [--q8 tiles|ggml|both] [--q8-kernel NAME] [--f32 blas|ggml|both]
//                        [--meetings fewer|all|both]
//
// --engine-only runs that engine stage alone, reps times on the first thread count, for a
// profiler to see nothing else. --q8 picks the CPU's q8_0 products: the AVX2 ones
// (interleaved rows for many columns, streamed rows for one; default) or ggml's own; "both"
// (with --engine-only) alternates them run by run.
// --q8-kernel picks the interleaved product's kernel (avx2, avx512bw, avxvnni, avx512vnni,
// portable; default the widest the CPU has).
// --f32 does the same for the f32 product (the convolutions): OpenBLAS on each thread's
// slice (default, where the build has it) or ggml's own.
// --meetings does the same for the threads of one-row graphs: meeting fewer times (each
// quantising a product's column itself, joined operations; default) or at every operation.
// --int8-only leaves out the fp32 peer (the largest of the four graphs in memory),
// --no-chunk the whole chunk (the longest stage): for a machine short of memory or time.
//
// DIR keeps the models and their exports between runs (default: a temporary folder,
// removed at the end). About 4 GB of disk and 5 GB of memory.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "bench/ort_peer.h"
#include "engine/families/qwen3_asr/qwen3_asr_impl.h"
#include "testing/qwen3_asr_model.h"

namespace {

namespace fs = std::filesystem;
using bench::max_rel_diff;
using bench::measure;
using bench::median;
using bench::OrtPeer;
using bench::OrtTensor;
using bench::Row;

constexpr int kPrefill = 340, kTokens = 64;
bool int8_only = false, no_chunk = false;
std::string q8_paths = "tiles", f32_paths = "blas", meetings = "fewer";

void set_q8_0_ours(bool on) {
  ggml_cpu_set_q8_0_tiles(on);
  ggml_cpu_set_q8_0_matvec(on);
}

quorle::testing::GgufParams shape(bool full) {
  quorle::testing::GgufParams p = {
      {"mels", "128"},          {"audio_layers", "18"}, {"audio_d", "896"}, {"audio_heads", "14"},
      {"audio_head_dim", "64"}, {"audio_ff", "3584"},   {"conv", "480"},    {"audio_type", "q8_0"},
      {"layers", "28"},         {"d", "1024"},          {"heads", "16"},    {"kv_heads", "8"},
      {"head_dim", "128"},      {"ff", "3072"},         {"type", "q8_0"},   {"vocab", "151936"}};
  if (!full) {
    p["audio_layers"] = p["layers"] = "2";
    p["audio_type"] = p["type"] = "f32";
    p["vocab"] = "4096";
  }
  return p;
}

// The model and its four exports under `dir`, made when not there yet.
bool prepare(const fs::path& dir, bool full) {
  const fs::path gguf = dir / "model.gguf";
  if (fs::exists(dir / "lm_int8.onnx")) return true;
  fs::create_directories(dir);
  if (!bench::write_model(gguf.string(), quorle::testing::qwen3_asr_model(shape(full)))) return false;
  const std::string cmd = "/usr/bin/python3 " QUORLE_SOURCE_DIR "/bench/qwen3_asr_onnx_export.py '" + gguf.string() +
                          "' '" + dir.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "the export failed: %s\n", cmd.c_str());
    return false;
  }
  return true;
}

// What one stage's inputs look like on both sides.
struct Inputs {
  std::vector<float> mel;  // n_mels rows of frames
  int n_mels = 0, frames = 0;
};

struct Peer {
  OrtPeer encoder, lm;
  int layers, kv_heads, head_dim;
  float theta;
};

// The encoder's inputs as the engine forms them: chunks of 2·n_window frames, the position
// rows of one chunk, the mask over all tokens.
std::vector<float> peer_encode(Peer& p, const audio_encoder_hparams& hp, const Inputs& in, int* n_tokens) {
  const int64_t d = 2 * static_cast<int64_t>(hp.n_window), C = (in.frames + d - 1) / d;
  const int64_t t = audio_encoder_tokens_per_chunk(hp.n_window);
  std::vector<float> batched(static_cast<size_t>(C * d * in.n_mels), 0.0f);
  for (int64_t ch = 0; ch < C; ++ch) {
    const int64_t from = ch * d, len = std::min<int64_t>(d, in.frames - from);
    for (int m = 0; m < in.n_mels; ++m)
      std::memcpy(batched.data() + (ch * in.n_mels + m) * d, in.mel.data() + int64_t{m} * in.frames + from,
                  static_cast<size_t>(len) * sizeof(float));
  }
  int N = 0;
  const std::vector<float> mask =
      audio_tower_attention_mask(in.frames, hp.n_window, hp.n_window_infer, hp.attn_window_mode, &N);
  const std::vector<float> pe = audio_encoder_positions(hp.d_model, static_cast<uint32_t>(t));
  OrtTensor mel({C, 1, in.n_mels, d}, batched.data()), pos({t, hp.d_model}, pe.data()), m({N, N}, mask.data());
  auto out = p.encoder.run({{"mel", &mel}, {"pe", &pos}, {"mask", &m}}, {"embeddings"});
  *n_tokens = N;
  return {out[0].data(), out[0].data() + out[0].size()};
}

// One cached step of T rows at n_past over `past` (empty: no positions yet): the logits,
// with the present caches in `present`.
std::vector<float> peer_step(Peer& p, const std::vector<OrtTensor>& past, std::vector<OrtTensor>* present,
                             const float* x, int T, int n_past, int width) {
  const int hd = p.head_dim, half = hd / 2, M = n_past + T;
  std::vector<float> cos(static_cast<size_t>(T) * hd), sin(cos.size());
  for (int r = 0; r < T; ++r)
    for (int i = 0; i < half; ++i) {
      const double a = (n_past + r) * std::pow(static_cast<double>(p.theta), -2.0 * i / hd);
      cos[r * hd + i] = cos[r * hd + half + i] = static_cast<float>(std::cos(a));
      sin[r * hd + i] = sin[r * hd + half + i] = static_cast<float>(std::sin(a));
    }
  std::vector<float> mask(static_cast<size_t>(T) * M, 0.0f);
  for (int r = 0; r < T; ++r)
    for (int c = n_past + r + 1; c < M; ++c) mask[static_cast<size_t>(r) * M + c] = -INFINITY;
  std::vector<OrtTensor> empty;
  if (past.empty())
    for (int i = 0; i < 2 * p.layers; ++i) empty.emplace_back(std::vector<int64_t>{p.kv_heads, 0, hd}, nullptr);
  const std::vector<OrtTensor>& cache = past.empty() ? empty : past;
  OrtTensor xs({T, width}, x), c({T, hd}, cos.data()), s({T, hd}, sin.data()), m({T, M}, mask.data());
  std::vector<std::pair<std::string, const OrtTensor*>> in = {{"x", &xs}, {"cos", &c}, {"sin", &s}, {"mask", &m}};
  std::vector<std::string> out = {"logits"};
  for (int i = 0; i < p.layers; ++i) {
    in.push_back({"past_k." + std::to_string(i), &cache[2 * i]});
    in.push_back({"past_v." + std::to_string(i), &cache[2 * i + 1]});
    out.push_back("present_k." + std::to_string(i));
    out.push_back("present_v." + std::to_string(i));
  }
  std::vector<OrtTensor> r = p.lm.run(in, out);
  std::vector<float> logits(r[0].data(), r[0].data() + r[0].size());
  present->clear();
  for (int i = 0; i < 2 * p.layers; ++i) present->push_back(std::move(r[i + 1]));
  return logits;
}

Peer* open_peer(const fs::path& dir, const char* kind, const qwen3_asr_context* c, int threads) {
  return new Peer{OrtPeer((dir / (std::string("encoder_") + kind + ".onnx")).string(), threads),
                  OrtPeer((dir / (std::string("lm_") + kind + ".onnx")).string(), threads),
                  static_cast<int>(c->hp.llm_n_layers),
                  static_cast<int>(c->hp.llm_n_kv_heads),
                  static_cast<int>(c->hp.llm_head_dim),
                  c->hp.rope_theta};
}

qwen3_asr_context* open_engine(const fs::path& gguf, int threads) {
  qwen3_asr_context_params p = qwen3_asr_default_params();
  p.n_threads = threads;
  p.verbosity = 0;
  qwen3_asr_context* c = qwen3_asr_init_from_file(gguf.c_str(), &p);
  if (c == nullptr || !qwen3_asr_kv_init(c, 4096)) std::exit(1);
  return c;
}

Inputs mel_from(qwen3_asr_context* c, const std::vector<float>& pcm) {
  Inputs in;
  float* mel = qwen3_asr_compute_mel(c, pcm.data(), static_cast<int>(pcm.size()), &in.n_mels, &in.frames);
  in.mel.assign(mel, mel + static_cast<size_t>(in.n_mels) * in.frames);
  std::free(mel);
  return in;
}

std::vector<float> engine_encode(qwen3_asr_context* c, const Inputs& in, int* n) {
  int dim = 0;
  float* e = qwen3_asr_run_encoder(c, in.mel.data(), in.n_mels, in.frames, n, &dim);
  std::vector<float> out(e, e + static_cast<size_t>(*n) * dim);
  std::free(e);
  return out;
}

std::vector<float> engine_step(qwen3_asr_context* c, const float* x, int T, int n_past) {
  float* l = qwen3_asr_run_llm_kv(c, x, T, n_past, nullptr, nullptr);
  std::vector<float> out(l, l + c->lm.n_vocab_out);
  std::free(l);
  return out;
}

std::vector<float> prompt_rows(int rows, int width) {
  std::vector<float> x(static_cast<size_t>(rows) * width);
  uint32_t s = 7;
  for (float& v : x) {
    s = s * 1664525u + 1013904223u;
    v = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * 0.1f;
  }
  return x;
}

// Engine f32 against ONNX Runtime fp32 on the two-layer model: encoder rows, prefill logits
// and one step's logits. False when any differs by more than 1e-2 of its largest value.
bool agreement(const fs::path& dir) {
  qwen3_asr_context* c = open_engine(dir / "model.gguf", 8);
  Peer* p = open_peer(dir, "fp32", c, 8);
  const Inputs in = mel_from(c, bench::speech_like_audio(5));
  int n_engine = 0, n_peer = 0;
  const double enc = max_rel_diff(engine_encode(c, in, &n_engine), peer_encode(*p, c->audio, in, &n_peer));
  const int D = c->lm.d_model;
  const std::vector<float> x = prompt_rows(kPrefill + 1, D);
  std::vector<OrtTensor> cache, next;
  qwen3_asr_kv_reset(c);
  const double pre =
      max_rel_diff(engine_step(c, x.data(), kPrefill, 0), peer_step(*p, {}, &cache, x.data(), kPrefill, 0, D));
  const double step = max_rel_diff(engine_step(c, x.data() + size_t{kPrefill} * D, 1, kPrefill),
                                   peer_step(*p, cache, &next, x.data() + size_t{kPrefill} * D, 1, kPrefill, D));
  std::printf(
      "agreement, engine f32 vs ONNX Runtime fp32 (max |diff| / max |value|): encoder %.2e, prefill %.2e, "
      "step %.2e\n",
      enc, pre, step);
  std::fflush(stdout);
  delete p;
  qwen3_asr_free(c);
  return enc < 1e-2 && pre < 1e-2 && step < 1e-2 && n_engine == n_peer;
}

// Bytes of weights one decode step reads: every layer's matrices and norms, the final norm
// and the output matrix.
double step_weight_bytes(const core_decoder_model& m) {
  double bytes = static_cast<double>(ggml_nbytes(m.output_norm) + ggml_nbytes(m.output));
  for (const core_decoder_layer& L : m.layers) {
    for (const ggml_tensor* t : {L.attn_norm, L.attn.wqkv, L.attn.wq, L.attn.wk, L.attn.wv, L.attn.wo, L.attn.q_norm,
                                 L.attn.k_norm, L.ffn_norm, L.gate, L.up, L.down})
      if (t && !(L.attn.wqkv && (t == L.attn.wq || t == L.attn.wk || t == L.attn.wv))) bytes += ggml_nbytes(t);
  }
  return bytes;
}

// The prompt of a chunk: the audio rows with 9 text rows before and 6 after.
std::vector<float> prompt_of(const std::vector<float>& audio, int width) {
  std::vector<float> rows(audio.size() + size_t{15} * width, 0.0f);
  std::copy(audio.begin(), audio.end(), rows.begin() + 9 * width);
  return rows;
}

// A whole chunk as the pipeline runs it: mel, encoder, the prompt, then `kTokens`
// single-token steps.
void engine_chunk(qwen3_asr_context* c, const std::vector<float>& pcm) {
  int n = 0;
  const std::vector<float> embeds = prompt_of(engine_encode(c, mel_from(c, pcm), &n), c->lm.d_model);
  qwen3_asr_kv_reset(c);
  bench::prompt_and_steps(c, qwen3_asr_embed_tokens, qwen3_asr_run_llm_kv, embeds, n + 15, kTokens);
}

// The same on the peer; the mel and the token rows come from the engine (both cheap).
void peer_chunk(qwen3_asr_context* c, Peer& p, const std::vector<float>& pcm) {
  int n = 0;
  const int dim = c->lm.d_model;
  const std::vector<float> embeds = prompt_of(peer_encode(p, c->audio, mel_from(c, pcm), &n), dim);
  const int prompt = n + 15;
  std::vector<OrtTensor> cache, next;
  peer_step(p, {}, &cache, embeds.data(), prompt, 0, dim);
  for (int i = 0; i < kTokens; ++i) {
    const int32_t id = 100 + i;
    float* e = qwen3_asr_embed_tokens(c, &id, 1);
    peer_step(p, cache, &next, e, 1, prompt + i, dim);
    std::free(e);
    std::swap(cache, next);
  }
}

// Every stage, the engine and one peer in turn.
std::vector<Row> versus(qwen3_asr_context* c, Peer& p, int reps) {
  const int D = c->lm.d_model;
  const Inputs a25 = mel_from(c, bench::speech_like_audio(25)), a5 = mel_from(c, bench::speech_like_audio(5));
  std::vector<Row> rows;
  int n = 0;
  for (const auto& [name, in] : {std::pair<const char*, const Inputs*>{"encoder 25 s", &a25}, {"encoder 5 s", &a5}})
    rows.push_back(measure(
        name, reps, [&] { engine_encode(c, *in, &n); }, [&] { peer_encode(p, c->audio, *in, &n); }));
  const std::vector<float> x = prompt_rows(kPrefill + 1, D);
  std::vector<OrtTensor> prefilled, tmp;
  rows.push_back(measure(
      "prefill 340", reps, [&] { engine_step(c, x.data(), kPrefill, 0); },
      [&] { peer_step(p, {}, &prefilled, x.data(), kPrefill, 0, D); }));
  // every run steps from the prefill's caches, which stay as they were
  const float* row = x.data() + size_t{kPrefill} * D;
  rows.push_back(measure(
      "step at 341", 4 * reps, [&] { engine_step(c, row, 1, kPrefill); },
      [&] { peer_step(p, prefilled, &tmp, row, 1, kPrefill, D); }));
  if (no_chunk) return rows;
  const std::vector<float> pcm = bench::speech_like_audio(25);
  rows.push_back(measure(
      "25 s chunk + 64 tokens", std::max(1, (reps + 1) / 2), [&] { engine_chunk(c, pcm); },
      [&] { peer_chunk(c, p, pcm); }));
  return rows;
}

// The peers one at a time, beside the engine: the fp32 and int8 graphs together with the
// engine's weights take more memory than a shared machine may have.
void run_threads(const fs::path& dir, int threads, int reps) {
  qwen3_asr_context* c = open_engine(dir / "model.gguf", threads);
  std::vector<Row> rows[2];
  for (int k = int8_only ? 1 : 0; k < 2; ++k) {
    const auto start = std::chrono::steady_clock::now();
    Peer* p = open_peer(dir, k == 0 ? "fp32" : "int8", c, threads);
    std::fprintf(stderr, "ORT %s sessions on %d threads made in %.1f s\n", k == 0 ? "fp32" : "int8", threads,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    rows[k] = versus(c, *p, reps);
    delete p;
  }
  if (int8_only) {
    rows[0] = rows[1];
    for (Row& r : rows[0]) r.peer = NAN;
  }
  const bench::ReadBandwidth read = bench::read_bandwidth(threads);
  const double bandwidth = read.best(), bytes = step_weight_bytes(c->lm);
  const double floor = bytes / bandwidth;
  std::printf("\n%d thread%s (medians; each ratio from the same interleaved run)\n", threads, threads == 1 ? "" : "s");
  std::printf("%-24s %10s %12s %8s | %10s %12s %8s\n", "stage", "engine ms", "ORT fp32 ms", "ratio", "engine ms",
              "ORT int8 ms", "ratio");
  for (size_t i = 0; i < rows[0].size(); ++i) {
    const Row &f = rows[0][i], &q = rows[1][i];
    std::printf("%-24s %10.1f %12.1f %7.2fx | %10.1f %12.1f %7.2fx\n", f.stage.c_str(), f.engine * 1e3, f.peer * 1e3,
                f.engine / f.peer, q.engine * 1e3, q.peer * 1e3, q.engine / q.peer);
  }
  const Row& step = rows[1][3];
  std::printf(
      "step DRAM floor: %.0f MB of weights / %.1f GB/s read (the faster of %.1f GB/s in 4 KiB pages and %.1f GB/s "
      "in 2 MiB pages) = %.2f ms; engine step %.2fx of it, ORT int8 %.2fx\n",
      bytes / 1e6, bandwidth / 1e9, read.small_pages / 1e9, read.huge_pages / 1e9, floor * 1e3, step.engine / floor,
      step.peer / floor);
  std::fflush(stdout);
  qwen3_asr_free(c);
}

// The engine's decode step alone on 1 to `most` threads: where more threads stop paying.
void step_sweep(const fs::path& dir, int most, int reps) {
  qwen3_asr_context* c = open_engine(dir / "model.gguf", most);
  const std::vector<float> x = prompt_rows(kPrefill + 1, c->lm.d_model);
  engine_step(c, x.data(), kPrefill, 0);
  std::printf("\nengine step at 341 by thread count\n");
  for (int t = 1; t <= most; t += t < 4 ? 1 : 2) {
    c->rt.step_threads = t;
    const double s = bench::median_seconds(
        6 * reps, [&] { engine_step(c, x.data() + size_t{kPrefill} * c->lm.d_model, 1, kPrefill); });
    std::printf("%2d threads %8.2f ms\n", t, s * 1e3);
  }
  std::fflush(stdout);
  qwen3_asr_free(c);
}

// One engine stage alone, `reps` times, with its median.
void engine_only(const fs::path& dir, const std::string& stage, int threads, int reps) {
  qwen3_asr_context* c = open_engine(dir / "model.gguf", threads);
  const Inputs a25 = mel_from(c, bench::speech_like_audio(25));
  const std::vector<float> x = prompt_rows(kPrefill + 1, c->lm.d_model);
  int n = 0;
  if (stage == "step") engine_step(c, x.data(), kPrefill, 0);
  // with both products of a type, run by run in turn, so that a loaded machine weighs on both
  struct Paths {
    bool tiles, blas, fewer;
  };
  std::vector<Paths> paths;
  for (bool tiles : {true, false})
    for (bool blas : {true, false})
      for (bool fewer : {true, false})
        if ((q8_paths == "both" || tiles == (q8_paths != "ggml")) &&
            (f32_paths == "both" || blas == (f32_paths != "ggml")) &&
            (meetings == "both" || fewer == (meetings != "all")))
          paths.push_back({tiles, blas, fewer});
  std::vector<double> wall[8], cpu[8];
  std::vector<float> out[8];
  for (int r = 0; r < reps; ++r)
    for (size_t k = 0; k < paths.size(); ++k) {
      set_q8_0_ours(paths[k].tiles);
      ggml_cpu_set_f32_blas(paths[k].blas);
      ggml_cpu_set_fewer_meetings(paths[k].fewer);
      const std::clock_t start = std::clock();
      wall[k].push_back(bench::seconds([&] {
        if (stage == "encoder") out[k] = engine_encode(c, a25, &n);
        if (stage == "prefill") out[k] = engine_step(c, x.data(), kPrefill, 0);
        if (stage == "step") out[k] = engine_step(c, x.data() + size_t{kPrefill} * c->lm.d_model, 1, kPrefill);
      }));
      cpu[k].push_back(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
    }
  for (size_t k = 0; k < paths.size(); ++k) {
    double sum = 0;  // a fingerprint of the result, to compare builds by
    for (float v : out[k]) sum += std::fabs(v);
    // the CPU time of all threads: on a shared machine a steadier figure than the wall's
    std::printf(
        "engine %s on %d threads, %s q8_0 product, %s f32 product, %s meetings: %.2f ms, %.1f ms of CPU (sum of "
        "|output| %.6e)\n",
        stage.c_str(), threads, paths[k].tiles ? "our" : "ggml's", paths[k].blas ? "OpenBLAS" : "ggml's",
        paths[k].fewer ? "fewer" : "all", median(wall[k]) * 1e3, median(cpu[k]) * 1e3, sum);
  }
  set_q8_0_ours(q8_paths != "ggml");
  ggml_cpu_set_f32_blas(f32_paths != "ggml");
  ggml_cpu_set_fewer_meetings(meetings != "all");
  qwen3_asr_free(c);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  std::vector<int> threads = {1, 8};
  fs::path dir;
  int sweep = 0;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--int8-only" || a == "--no-chunk") {  // switches without a value
      (a == "--int8-only" ? int8_only : no_chunk) = true;
      continue;
    }
    if (i + 1 == argc) break;
    const char* v = argv[++i];
    if (a == "--reps") reps = std::max(1, std::atoi(v));
    if (a == "--dir") dir = v;
    if (a == "--engine-only") only = v;
    if (a == "--q8") q8_paths = v;
    if (a == "--q8-kernel" && !bench::set_q8_kernel(v)) {
      std::fprintf(stderr, "--q8-kernel %s: unknown, or this CPU lacks it\n", v);
      return 1;
    }
    if (a == "--f32") f32_paths = v;
    if (a == "--meetings") meetings = v;
    if (a == "--step-sweep") sweep = std::max(1, std::atoi(v));
    if (a == "--threads") {
      threads.clear();
      std::stringstream s(v);
      for (std::string t; std::getline(s, t, ',');)
        if (std::atoi(t.c_str()) > 0) threads.push_back(std::atoi(t.c_str()));  // "0": the sweep only
    }
  }
  if (q8_paths != "tiles" && q8_paths != "ggml" && q8_paths != "both") {
    std::fprintf(stderr, "--q8 takes tiles, ggml or both\n");
    return 1;
  }
  if (f32_paths == "blas" && ggml_cpu_f32_blas_name() == nullptr) f32_paths = "ggml";  // a build without it
  if (f32_paths != "blas" && f32_paths != "ggml" && f32_paths != "both") {
    std::fprintf(stderr, "--f32 takes blas, ggml or both\n");
    return 1;
  }
  if (meetings != "fewer" && meetings != "all" && meetings != "both") {
    std::fprintf(stderr, "--meetings takes fewer, all or both\n");
    return 1;
  }
  if ((q8_paths == "both" || f32_paths == "both" || meetings == "both") && only.empty()) {
    std::fprintf(stderr, "--q8 both, --f32 both and --meetings both need --engine-only\n");
    return 1;
  }
  ggml_cpu_set_fewer_meetings(meetings != "all");
  set_q8_0_ours(q8_paths != "ggml");
  ggml_cpu_set_f32_blas(f32_paths != "ggml");
  bench::print_cpu_and_products(f32_paths != "ggml");
  if (!only.empty()) {
    if (dir.empty() || !fs::exists(dir / "full" / "model.gguf") || threads.empty()) {
      std::fprintf(stderr, "--engine-only needs --dir with a model made by an earlier run, and a thread count\n");
      return 1;
    }
    engine_only(dir / "full", only, threads[0], reps);
    return 0;
  }
  const bool temporary = dir.empty();
  if (temporary) dir = fs::temp_directory_path() / ("quorle-qwen3-peer-" + std::to_string(getpid()));
  if (!prepare(dir / "check", false) || !agreement(dir / "check")) return 1;
  if (!prepare(dir / "full", true)) return 1;
  if (sweep > 0) step_sweep(dir / "full", sweep, reps);
  for (int t : threads) run_threads(dir / "full", t, reps);
  if (temporary) fs::remove_all(dir);
  return 0;
}
