// Graphs on cores that other programs take: a graph runs on no more threads than the process
// may run on, with the same bits as on the threads asked, and on the threads asked where the
// cores are only busy; exact thread counts where a caller wants them; the caller's own time
// slice kept.

#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/tests/random_values.h"

namespace {

// The calling thread, and the threads it starts, on the first `cores` of the cores it may run
// on, while in scope.
class on_cores {
 public:
  explicit on_cores(int cores) {
    pthread_getaffinity_np(pthread_self(), sizeof(before_), &before_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < cores; ++c)
      if (CPU_ISSET(c, &before_)) CPU_SET(c, &set), ++taken;
    ok_ = CPU_COUNT(&set) == cores && pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
  }
  ~on_cores() { pthread_setaffinity_np(pthread_self(), sizeof(before_), &before_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t before_;
  bool ok_ = false;
};

// Threads that only spin, as other programs' busy loops would, on the caller's cores.
class busy_loops {
 public:
  explicit busy_loops(int n) {
    for (int i = 0; i < n; ++i)
      loops_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~busy_loops() {
    stop_ = true;
    for (auto& t : loops_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> loops_;
};

// Whether graphs follow the load while in scope (the engine's tests run exact counts).
class following_load {
 public:
  explicit following_load(bool on) { ggml_cpu_set_threads_follow_load(on); }
  ~following_load() { ggml_cpu_set_threads_follow_load(false); }
};

int64_t graphs_on_fewer_threads() {
  int64_t graphs = 0, fewer = 0;
  ggml_cpu_graphs_on_load(&graphs, &fewer);
  return fewer;
}

// A product of some milliseconds on a core, computed on `threads` threads.
std::vector<float> product(int threads) {
  constexpr int64_t n = 256;
  ggml_context* ctx = ggml_init({16 * 1024 * 1024, nullptr, false});
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, n);
  ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, n);
  const auto av = uniform(static_cast<size_t>(n * n), 3, -1.0f, 1.0f), bv = uniform(n * n, 4, -1.0f, 1.0f);
  std::copy(av.begin(), av.end(), static_cast<float*>(a->data));
  std::copy(bv.begin(), bv.end(), static_cast<float*>(b->data));
  ggml_tensor* y = ggml_soft_max(ctx, ggml_mul_mat(ctx, a, b));  // two operations: a barrier between them
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, y);
  EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, threads), GGML_STATUS_SUCCESS);
  const float* p = static_cast<const float*>(y->data);
  std::vector<float> out(p, p + ggml_nelements(y));
  ggml_free(ctx);
  return out;
}

TEST(GraphThreads, FollowTheCoresTheProcessGets) {
  const std::vector<float> one = product(1);
  struct Case {
    const char* name;
    int cores, threads, loops;
    bool follow, fewer;
  };
  const Case cases[] = {
      {"more threads than cores", 1, 4, 0, true, true},
      {"cores shared with busy loops", 2, 2, 6, true, false},
      {"exact counts asked for", 2, 2, 6, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_cores pinned(c.cores);
    if (!pinned.ok()) GTEST_SKIP() << "the process may not run on " << c.cores << " cores";
    following_load follow(c.follow);
    busy_loops loops(c.loops);
    const int64_t before = graphs_on_fewer_threads();
    for (int i = 0; i < 50 && graphs_on_fewer_threads() == before; ++i) EXPECT_EQ(product(c.threads), one);
    EXPECT_EQ(graphs_on_fewer_threads() > before, c.fewer);
  }
}

// The calling thread's scheduling is its own: a graph's threads take short time slices, and
// the caller gets its own back after the graph.
TEST(GraphThreads, LeaveTheCallersTimeSliceAsItWas) {
  auto slice = [] {
    std::ifstream sched("/proc/thread-self/sched");
    for (std::string line; std::getline(sched, line);)
      if (line.rfind("se.slice", 0) == 0) return line.substr(line.find(':') + 1);
    return std::string();
  };
  const std::string before = slice();
  if (before.empty()) GTEST_SKIP() << "the kernel does not show the thread's time slice";
  product(4);
  EXPECT_EQ(slice(), before);
}

}  // namespace
