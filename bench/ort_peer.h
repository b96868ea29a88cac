#pragma once
// ONNX Runtime as the peer of the engine's benches: a session on the CPU provider with a
// given thread count, float tensors in and out by name. Bench code only.

#include <onnxruntime_c_api.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench.h"

namespace bench {

// Stops the bench with ONNX Runtime's message: a bench has nothing to fall back on.
inline void ort_check(const OrtApi* api, OrtStatus* st, const char* what) {
  if (st == nullptr) return;
  std::fprintf(stderr, "onnxruntime: %s: %s\n", what, api->GetErrorMessage(st));
  api->ReleaseStatus(st);
  std::exit(1);
}

inline const OrtApi* ort_api() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(24);
  if (api == nullptr) {
    std::fprintf(stderr, "onnxruntime: API version 24 is not served\n");
    std::exit(1);
  }
  return api;
}

// One float tensor that owns its value; moves only.
class OrtTensor {
 public:
  OrtTensor() = default;
  explicit OrtTensor(OrtValue* v) : v_(v) {}
  // A copy of `data` in a tensor of `shape` (a zero in the shape gives an empty tensor).
  OrtTensor(const std::vector<int64_t>& shape, const float* data) {
    const OrtApi* api = ort_api();
    OrtAllocator* alloc = nullptr;
    ort_check(api, api->GetAllocatorWithDefaultOptions(&alloc), "allocator");
    ort_check(api,
              api->CreateTensorAsOrtValue(alloc, shape.data(), shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v_),
              "tensor");
    size_t n = 1;
    for (int64_t d : shape) n *= static_cast<size_t>(d);
    if (n > 0) std::copy(data, data + n, this->data());
  }
  OrtTensor(OrtTensor&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  OrtTensor& operator=(OrtTensor&& o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  ~OrtTensor() {
    if (v_) ort_api()->ReleaseValue(v_);
  }
  OrtValue* get() const { return v_; }
  float* data() const {
    void* p = nullptr;
    ort_check(ort_api(), ort_api()->GetTensorMutableData(v_, &p), "data");
    return static_cast<float*>(p);
  }
  size_t size() const {
    OrtTensorTypeAndShapeInfo* info = nullptr;
    size_t n = 0;
    ort_check(ort_api(), ort_api()->GetTensorTypeAndShape(v_, &info), "shape");
    ort_check(ort_api(), ort_api()->GetTensorShapeElementCount(info, &n), "count");
    ort_api()->ReleaseTensorTypeAndShapeInfo(info);
    return n;
  }

 private:
  OrtValue* v_ = nullptr;
};

class OrtPeer {
 public:
  OrtPeer(const std::string& onnx, int threads) : api_(ort_api()) {
    ort_check(api_, api_->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "quorle-peer", &env_), "env");
    ort_check(api_, api_->CreateSessionOptions(&options_), "options");
    ort_check(api_, api_->SetIntraOpNumThreads(options_, threads), "threads");
    ort_check(api_, api_->SetInterOpNumThreads(options_, 1), "threads");
    ort_check(api_, api_->SetSessionGraphOptimizationLevel(options_, ORT_ENABLE_ALL), "optimisation");
    ort_check(api_, api_->CreateSession(env_, onnx.c_str(), options_, &session_), onnx.c_str());
  }
  OrtPeer(const OrtPeer&) = delete;
  OrtPeer& operator=(const OrtPeer&) = delete;
  ~OrtPeer() {
    api_->ReleaseSession(session_);
    api_->ReleaseSessionOptions(options_);
    api_->ReleaseEnv(env_);
  }

  // The named outputs for the named inputs.
  std::vector<OrtTensor> run(const std::vector<std::pair<std::string, const OrtTensor*>>& inputs,
                             const std::vector<std::string>& outputs) {
    std::vector<const char*> in_names, out_names;
    std::vector<const OrtValue*> in_values;
    for (const auto& [name, t] : inputs) {
      in_names.push_back(name.c_str());
      in_values.push_back(t->get());
    }
    for (const std::string& n : outputs) out_names.push_back(n.c_str());
    std::vector<OrtValue*> out(outputs.size(), nullptr);
    ort_check(api_,
              api_->Run(session_, nullptr, in_names.data(), in_values.data(), in_values.size(), out_names.data(),
                        out_names.size(), out.data()),
              "run");
    std::vector<OrtTensor> result;
    for (OrtValue* v : out) result.emplace_back(v);
    return result;
  }

 private:
  const OrtApi* api_;
  OrtEnv* env_ = nullptr;
  OrtSessionOptions* options_ = nullptr;
  OrtSession* session_ = nullptr;
};

// Bytes per second that `threads` threads read from a buffer much larger than the caches
// (the median of five passes), in 4 KiB pages and, where the system gives them, in 2 MiB
// pages, as the loader asks for the weights; each the faster of a plain read and one that
// fetches 4 KB ahead as the q8_0 products do. The fastest is the bound a memory-bound step
// cannot beat.
struct ReadBandwidth {
  double small_pages = 0, huge_pages = 0;
  double best() const { return std::max(small_pages, huge_pages); }
};

template <bool kFetchAhead>
double read_pass_bandwidth(const uint64_t* buf, size_t n, int threads) {
  std::vector<double> runs;
  for (int r = 0; r < 6; ++r) {
    std::vector<std::thread> pool;
    std::vector<uint64_t> sums(static_cast<size_t>(threads));
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        const size_t from = n * t / threads, to = n * (t + 1) / threads;
        uint64_t a = 0, b = 0, c = 0, d = 0;
        for (size_t i = from; i + 8 <= to; i += 8) {  // a cache line a turn
          if (kFetchAhead) __builtin_prefetch(buf + i + 512);
          a += buf[i] + buf[i + 4];
          b += buf[i + 1] + buf[i + 5];
          c += buf[i + 2] + buf[i + 6];
          d += buf[i + 3] + buf[i + 7];
        }
        sums[static_cast<size_t>(t)] = a + b + c + d;
      });
    }
    for (auto& th : pool) th.join();
    if (r > 0) runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    static std::atomic<uint64_t> sink;  // the sums are used, so the reads stay
    sink += sums[0];
  }
  std::sort(runs.begin(), runs.end());
  return static_cast<double>(n * sizeof(uint64_t)) / runs[runs.size() / 2];
}

inline ReadBandwidth read_bandwidth(int threads) {
  const size_t n = size_t{1} << 26;  // 512 MB of 8-byte words
  const size_t huge = size_t{2} << 20, bytes = n * sizeof(uint64_t) + huge;
  ReadBandwidth out;
  for (const bool advise : {false, true}) {
    void* raw = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) continue;
    auto* buf = reinterpret_cast<uint64_t*>((reinterpret_cast<uintptr_t>(raw) + huge - 1) & ~(huge - 1));
    if (advise) madvise(buf, n * sizeof(uint64_t), MADV_HUGEPAGE);
    std::fill(buf, buf + n, uint64_t{1});
    (advise ? out.huge_pages : out.small_pages) =
        std::max(read_pass_bandwidth<false>(buf, n, threads), read_pass_bandwidth<true>(buf, n, threads));
    munmap(raw, bytes);
  }
  return out;
}

// Largest difference over the largest value of `b`; infinite when the sizes differ.
inline double max_rel_diff(const std::vector<float>& a, const std::vector<float>& b) {
  double diff = 0, scale = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    diff = std::max(diff, std::fabs(double(a[i]) - b[i]));
    scale = std::max(scale, std::fabs(double(b[i])));
  }
  return a.size() == b.size() ? diff / std::max(scale, 1e-30) : INFINITY;
}

// One stage's medians, in seconds, of the engine and its peer.
struct Row {
  std::string stage;
  double engine, peer;
};

// The engine and the peer in turn, `reps` pairs after one warm-up each (first runs pay for
// allocations), so both see the same load on a shared machine.
template <class E, class P>
Row measure(const std::string& stage, int reps, E engine, P peer) {
  std::vector<double> t[2];
  auto time = [](auto& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Between runs the other side's threads are given time to go to sleep: ONNX Runtime's
  // workers and OpenMP's keep spinning for a while after a run, and on the same cores they
  // would take the time of the next run of the other.
  auto rest = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
  engine();
  rest();
  peer();
  for (int r = 0; r < reps; ++r) {
    rest();
    t[0].push_back(time(engine));
    rest();
    t[1].push_back(time(peer));
  }
  return {stage, median(t[0]), median(t[1])};
}

}  // namespace bench
