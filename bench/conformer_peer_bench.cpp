// The conformer encoders of parakeet (the 0.6b FastConformer) and cohere-transcribe against
// the runtime a user would pick instead: the same random weights (every matrix q8_0 in
// GGUF) exported to ONNX (bench/conformer_onnx_export.py) and run by ONNX Runtime's CPU
// provider in this process, fp32 and dynamic int8. Both sides encode the same features of
// 25 s of audio (the features themselves are not timed); cohere's encoder includes the
// projection to the decoder and every decoder layer's cross-attention keys and values, as
// the engine's does. Engine and peer run one after the other within each repetition; the
// table shows medians and the engine's time over each peer's. Before any timing, a
// two-layer f32 model of each family checks that the engine and ONNX Runtime compute the
// same thing.
//
//   conformer_peer_bench [--family parakeet|cohere] [--reps N] [--threads 1,8] [--dir DIR]
//                        [--int8-only] [--engine-only]
//
// --engine-only runs the engine's encoder alone, reps times on the first thread count, for a
// profiler to see nothing else (DIR must hold the model of an earlier run), in turn with the
// large f32 products on OpenBLAS and on ggml's own path.
// --int8-only leaves out the fp32 peer (cohere's fp32 graph alone holds about 8 GB), for a
// machine short of memory. DIR keeps the models and their exports between runs (default: a
// temporary folder, removed at the end). parakeet needs about 4 GB of disk and 4 GB of
// memory, cohere about 12 GB of disk and 11 GB of memory (4 GB with --int8-only).

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "bench/ort_peer.h"
#include "engine/families/cohere/cohere_impl.h"
#include "engine/families/parakeet/parakeet_impl.h"
#include "testing/cohere_model.h"
#include "testing/parakeet_model.h"

namespace {

namespace fs = std::filesystem;
using bench::OrtPeer;
using bench::OrtTensor;
using quorle::testing::GgufParams;

constexpr int kSeconds = 25;
bool int8_only = false;

// What the bench needs of a family: its model, features and encoder, and what the encoder
// gives (the outputs the check compares first).
struct Parakeet {
  using Ctx = parakeet_context;
  static constexpr const char* kName = "parakeet";
  static GgufParams shape(bool full) {
    GgufParams p = {{"layers", "24"}, {"d", "1024"},       {"heads", "8"},    {"ff", "4096"},
                    {"kernel", "9"},  {"channels", "256"}, {"n_mels", "128"}, {"pred", "640"},
                    {"joint", "640"}, {"vocab", "8192"},   {"type", "q8_0"}};
    if (!full) {
      p["layers"] = "2";
      p["type"] = "f32";
    }
    return p;
  }
  static quorle::Result<quorle::testing::GgufModel> model(const GgufParams& p) {
    return quorle::testing::parakeet_model(p);
  }
  static Ctx* open(const fs::path& path, int threads) {
    parakeet_context_params p = parakeet_context_default_params();
    p.n_threads = threads;
    p.use_gpu = 0;
    return parakeet_init_from_file(path.c_str(), p);
  }
  static void close(Ctx* c) { parakeet_free(c); }
  static int width(const Ctx* c) { return static_cast<int>(c->model.hp.d_model); }
  static std::vector<float> features(Ctx* c, const std::vector<float>& pcm, int* T) {
    return parakeet_compute_mel(c, pcm.data(), static_cast<int>(pcm.size()), T);
  }
  static int frames(const Ctx* c, int T) {
    return static_cast<int>(fastconformer_subsampled(c->model.enc.pre, T, true));
  }
  static std::vector<std::string> outputs(const Ctx*) { return {"encoded"}; }
  static std::vector<std::vector<float>> encode(Ctx* c, const std::vector<float>& f, int T) {
    int n = 0;
    return {parakeet_run_encoder(c, f.data(), static_cast<int>(c->model.hp.n_mels), T, &n)};
  }
  static void encode_timed(Ctx* c, const std::vector<float>& f, int T) { encode(c, f, T); }
};

struct Cohere {
  using Ctx = cohere_context;
  static constexpr const char* kName = "cohere";
  static GgufParams shape(bool full) {
    GgufParams p = {{"enc_layers", "48"}, {"enc_d", "1280"},   {"enc_heads", "8"}, {"enc_ff", "5120"},
                    {"kernel", "9"},      {"layers", "8"},     {"d", "1024"},      {"heads", "8"},
                    {"ff", "4096"},       {"max_ctx", "1024"}, {"n_mels", "128"},  {"vocab", "16384"},
                    {"type", "q8_0"},     {"enc_type", "q8_0"}};
    if (!full) {
      p["enc_layers"] = p["layers"] = "2";
      p["type"] = p["enc_type"] = "f32";
      p["vocab"] = "0";
    }
    return p;
  }
  static quorle::Result<quorle::testing::GgufModel> model(const GgufParams& p) {
    return quorle::testing::cohere_model(p);
  }
  static Ctx* open(const fs::path& path, int threads) {
    cohere_context_params p = cohere_context_default_params();
    p.n_threads = threads;
    p.verbosity = 0;
    return cohere_init_from_file(path.c_str(), p);
  }
  static void close(Ctx* c) { cohere_free(c); }
  static int width(const Ctx* c) { return static_cast<int>(c->hp.enc_d_model); }
  static std::vector<float> features(Ctx* c, const std::vector<float>& pcm, int* T) {
    std::vector<float> fb, win;
    cohere_tensor_floats(c->w.mel_fb, fb);
    cohere_tensor_floats(c->w.window, win);
    return cohere_compute_features(c, pcm.data(), static_cast<int>(pcm.size()), fb.data(), win.data(), T);
  }
  static int frames(const Ctx*, int T) { return cohere_encoder_frames(T); }
  static std::vector<std::string> outputs(const Ctx* c) {
    std::vector<std::string> names = {"encoded"};
    for (uint32_t l = 0; l < c->hp.dec_n_layers; ++l) {
      names.push_back("ck." + std::to_string(l));
      names.push_back("cv." + std::to_string(l));
    }
    return names;
  }
  // The encoder graph on its own, for its outputs: the projected rows and layer 0's
  // cross-attention keys (the product path keeps them only in its F16 cache).
  static std::vector<std::vector<float>> encode(Ctx* c, const std::vector<float>& f, int T) {
    core_graph g(c->rt, 8192);
    cohere_build_encoder(c, g.ctx, g.gf, T);
    const std::vector<float> pos = core_rel_pos_sinusoids(width(c), frames(c, T));
    if (!core_runtime_compute(
            c->rt, g.gf,
            {{"mel", f.data(), f.size() * sizeof(float)}, {"pos_enc", pos.data(), pos.size() * sizeof(float)}},
            "encoder"))
      std::exit(1);
    std::vector<std::vector<float>> out;
    for (const char* name : {"enc_out", "ck_0"}) {
      const ggml_tensor* t = ggml_graph_get_tensor(g.gf, name);
      out.emplace_back(static_cast<size_t>(ggml_nelements(t)));
      ggml_backend_tensor_get(t, out.back().data(), 0, ggml_nbytes(t));
    }
    return out;
  }
  static void encode_timed(Ctx* c, const std::vector<float>& f, int T) {
    int n = 0;
    if (!cohere_encode(c, f.data(), T, &n)) std::exit(1);
  }
};

// The model and its exports under `dir`, made when not there yet.
template <class F>
bool prepare(const fs::path& dir, bool full) {
  if (fs::exists(dir / "encoder_int8.onnx") && ((int8_only && full) || fs::exists(dir / "encoder_fp32.onnx")))
    return true;
  fs::create_directories(dir);
  const fs::path gguf = dir / "model.gguf";
  if (!bench::write_model(gguf.string(), F::model(F::shape(full)))) return false;
  const std::string cmd = "/usr/bin/python3 " QUORLE_SOURCE_DIR "/bench/conformer_onnx_export.py '" + gguf.string() +
                          "' '" + dir.string() + "'" + (int8_only && full ? " int8" : "");
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "the export failed: %s\n", cmd.c_str());
    return false;
  }
  return true;
}

// The peer's outputs for the same features, in the order F::outputs names them.
template <class F>
std::vector<std::vector<float>> peer_encode(OrtPeer& p, const typename F::Ctx* c, const std::vector<float>& f, int T) {
  const int d = F::width(c), Tp = F::frames(c, T);
  const std::vector<float> pos = core_rel_pos_sinusoids(d, Tp);
  OrtTensor feats({T, static_cast<int64_t>(f.size() / T)}, f.data()), table({2 * Tp - 1, d}, pos.data());
  std::vector<std::vector<float>> out;
  for (const OrtTensor& t : p.run({{"features", &feats}, {"pos", &table}}, F::outputs(c)))
    out.emplace_back(t.data(), t.data() + t.size());
  return out;
}

// Engine f32 against ONNX Runtime fp32 on the two-layer model. False when an output differs
// by more than 1e-2 of its largest value.
template <class F>
bool agreement(const fs::path& dir) {
  typename F::Ctx* c = F::open(dir / "model.gguf", 8);
  if (c == nullptr) return false;
  OrtPeer p((dir / "encoder_fp32.onnx").string(), 8);
  int T = 0;
  const std::vector<float> f = F::features(c, bench::speech_like_audio(5), &T);
  const std::vector<std::vector<float>> engine = F::encode(c, f, T), peer = peer_encode<F>(p, c, f, T);
  std::printf("%s agreement, engine f32 vs ONNX Runtime fp32 (max |diff| / max |value|):", F::kName);
  bool ok = true;
  for (size_t i = 0; i < engine.size(); ++i) {
    const double r = bench::max_rel_diff(engine[i], peer[i]);
    std::printf(" %s %.2e", i == 0 ? "encoder" : "cross keys", r);
    ok = ok && r < 1e-2;
  }
  std::printf("\n");
  std::fflush(stdout);
  F::close(c);
  return ok;
}

// The peers one at a time, beside the engine: both graphs at once with the engine's
// weights take more memory than a shared machine may have. Gives fp32's row, then int8's.
template <class F>
std::vector<bench::Row> run_threads(const fs::path& dir, int threads, int reps) {
  typename F::Ctx* c = F::open(dir / "model.gguf", threads);
  if (c == nullptr) std::exit(1);
  int T = 0;
  const std::vector<float> f = F::features(c, bench::speech_like_audio(kSeconds), &T);
  std::vector<bench::Row> rows;
  for (const char* kind : {"fp32", "int8"}) {
    if (int8_only && kind[0] == 'f') {
      rows.push_back({"", 0, 0});
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    OrtPeer p((dir / (std::string("encoder_") + kind + ".onnx")).string(), threads);
    std::fprintf(stderr, "%s: ORT %s session on %d threads made in %.1f s\n", F::kName, kind, threads,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    rows.push_back(bench::measure(
        kind, reps, [&] { F::encode_timed(c, f, T); }, [&] { peer_encode<F>(p, c, f, T); }));
  }
  F::close(c);
  return rows;
}

// The engine's encoder alone, `reps` times, with its median.
template <class F>
bool engine_only(const fs::path& dir, int threads, int reps) {
  typename F::Ctx* c = F::open(dir / "model.gguf", threads);
  if (c == nullptr) return false;
  int T = 0;
  const std::vector<float> f = F::features(c, bench::speech_like_audio(kSeconds), &T);
  F::encode_timed(c, f, T);  // warm-up
  // the large f32 products on OpenBLAS and on ggml's own path, run by run in turn, so that a
  // loaded machine weighs on both
  auto timed = [&](bool blas) {
    ggml_cpu_set_f32_blas(blas);
    return bench::seconds([&] { F::encode_timed(c, f, T); });
  };
  const auto [blas, own] = bench::interleaved_medians(reps, [&] { return timed(true); }, [&] { return timed(false); });
  ggml_cpu_set_f32_blas(true);
  std::printf("%s encoder, %d threads: %.1f ms with the f32 products on %s, %.1f ms on ggml's own path (medians of "
              "%d, in turn)\n",
              F::kName, threads, blas * 1e3, ggml_cpu_f32_blas_name() ? ggml_cpu_f32_blas_name() : "(no BLAS)",
              own * 1e3, reps);
  F::close(c);
  return true;
}

template <class F>
bool run_family(const fs::path& dir, const std::vector<int>& threads, int reps) {
  if (!prepare<F>(dir / "check", false) || !agreement<F>(dir / "check")) return false;
  if (!prepare<F>(dir / "full", true)) return false;
  bench::print_shape(F::shape(true));
  std::printf("%-9s %7s | %10s %12s %8s | %10s %12s %8s\n", F::kName, "threads", "engine ms", "ORT fp32 ms", "ratio",
              "engine ms", "ORT int8 ms", "ratio");
  for (int t : threads) {
    const std::vector<bench::Row> r = run_threads<F>(dir / "full", t, reps);
    const bench::Row &f = r[0], &q = r[1];
    char fp32[48] = "         -            -        -";  // --int8-only
    if (!int8_only)
      std::snprintf(fp32, sizeof fp32, "%10.1f %12.1f %7.2fx", f.engine * 1e3, f.peer * 1e3, f.engine / f.peer);
    std::printf("%-9s %7d | %s | %10.1f %12.1f %7.2fx\n", "encoder", t, fp32, q.engine * 1e3, q.peer * 1e3,
                q.engine / q.peer);
    std::fflush(stdout);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  std::vector<int> threads = {1, 8};
  std::vector<std::string> families = {Parakeet::kName, Cohere::kName};
  fs::path dir;
  bool only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--int8-only") {
      int8_only = true;
      continue;
    }
    if (a == "--engine-only") {
      only = true;
      continue;
    }
    if (i + 1 == argc) break;
    const char* v = argv[++i];
    if (a == "--reps") reps = std::max(1, std::atoi(v));
    if (a == "--dir") dir = v;
    if (a == "--family") families = {v};
    if (a == "--threads") {
      threads.clear();
      std::stringstream s(v);
      for (std::string t; std::getline(s, t, ',');)
        if (std::atoi(t.c_str()) > 0) threads.push_back(std::atoi(t.c_str()));
    }
  }
  if (only) {
    bench::print_cpu_and_products(ggml_cpu_f32_blas_name() != nullptr);
    if (dir.empty() || threads.empty()) {
      std::fprintf(stderr, "--engine-only needs --dir with the models of an earlier run, and a thread count\n");
      return 1;
    }
    for (const std::string& f : families) {
      if (f == Parakeet::kName && !engine_only<Parakeet>(dir / f / "full", threads[0], reps)) return 1;
      if (f == Cohere::kName && !engine_only<Cohere>(dir / f / "full", threads[0], reps)) return 1;
    }
    return 0;
  }
  bench::print_cpu_and_products(ggml_cpu_f32_blas_name() != nullptr);
  const bool temporary = dir.empty();
  if (temporary) dir = fs::temp_directory_path() / ("quorle-conformer-peer-" + std::to_string(getpid()));
  std::printf("25 s of audio; medians of %d interleaved pairs; ratio = engine q8_0 / ONNX Runtime\n", reps);
  bool ok = true;
  for (const std::string& f : families) {
    if (f == Parakeet::kName) ok = ok && run_family<Parakeet>(dir / f, threads, reps);
    if (f == Cohere::kName) ok = ok && run_family<Cohere>(dir / f, threads, reps);
  }
  if (temporary) fs::remove_all(dir);
  return ok ? 0 : 1;
}
