// Graphs on cores that other programs take: a graph runs on no more threads than the process
// may run on (its cores, its CPU quota) nor than its work pays for, fewer still where other
// programs take the cores, with the same bits as on the threads asked; exact thread counts
// where a caller wants them; barriers that sleep at once while the cores are taken; the
// caller's own scheduling kept.

#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/tests/random_values.h"
#include "testing/fixtures.h"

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

// A product of n x n by n x n (some milliseconds on a core at 256), computed on `threads`
// threads.
std::vector<float> product(int threads, int64_t n = 256) {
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
  struct Case {
    const char* name;
    int cores, threads;
    int64_t n;
    int loops;
    bool follow, fewer;
  };
  const Case cases[] = {
      {"more threads than cores", 1, 4, 256, 0, true, true},
      {"cores shared with busy loops, a product too small to share there", 2, 2, 256, 6, true, true},
      {"a product too small to share", 2, 2, 8, 0, true, true},
      {"exact counts asked for", 1, 4, 8, 0, false, false},  // more than the cores, too small to share
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> one = product(1, c.n);
    on_cores pinned(c.cores);
    if (!pinned.ok()) GTEST_SKIP() << "the process may not run on " << c.cores << " cores";
    following_load follow(c.follow);
    busy_loops loops(c.loops);
    const int64_t before = graphs_on_fewer_threads();
    for (int i = 0; i < 50 && graphs_on_fewer_threads() == before; ++i) EXPECT_EQ(product(c.threads, c.n), one);
    EXPECT_EQ(graphs_on_fewer_threads() > before, c.fewer);
  }
}

// A container's CPU quota, read from control group files the way the kernel shows them
// (/proc/self/cgroup, /proc/self/mountinfo, the groups' folders), under a folder of the test's.
TEST(GraphThreads, CapAtTheCpuQuotaOfTheProcesssGroup) {
  const std::string v2_mount = "30 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev shared:4 - cgroup2 cgroup2 rw\n";
  const std::string v1_mount =
      "24 22 0:20 / /sys/fs/cgroup/cpuset rw,nosuid shared:6 - cgroup cgroup rw,cpuset\n"
      "31 22 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:5 - cgroup cgroup rw,cpu,cpuacct\n";
  const std::string v2_job = "sys/fs/cgroup/app/job/cpu.max", v2_app = "sys/fs/cgroup/app/cpu.max";
  const std::string v1_dir = "sys/fs/cgroup/cpu,cpuacct/app/job/";
  struct Case {
    const char* name;
    std::string cgroup, mountinfo;
    std::vector<std::pair<std::string, std::string>> files;
    int cores;
  };
  const Case cases[] = {
      {"no quota", "0::/app/job\n", v2_mount, {{v2_job, "max 100000\n"}, {v2_app, "max 100000\n"}}, 0},
      {"one core", "0::/app/job\n", v2_mount, {{v2_job, "100000 100000\n"}}, 1},
      {"a quota under its period", "0::/app/job\n", v2_mount, {{v2_job, "50000 100000\n"}}, 1},
      {"a quota not a multiple of its period", "0::/app/job\n", v2_mount, {{v2_job, "250000 100000\n"}}, 3},
      {"a tighter parent", "0::/app/job\n", v2_mount, {{v2_job, "800000 100000\n"}, {v2_app, "200000 100000\n"}}, 2},
      {"a tighter child", "0::/app/job\n", v2_mount, {{v2_job, "100000 50000\n"}, {v2_app, "max 100000\n"}}, 2},
      {"a group with no files of its own", "0::/app/job\n", v2_mount, {{v2_app, "400000 100000\n"}}, 4},
      {"cgroup v1", "5:cpuset:/other\n4:cpu,cpuacct:/app/job\n0::/\n", v1_mount,
       {{v1_dir + "cpu.cfs_quota_us", "150000\n"}, {v1_dir + "cpu.cfs_period_us", "100000\n"}}, 2},
      {"cgroup v1 without a quota", "4:cpu,cpuacct:/app/job\n", v1_mount,
       {{v1_dir + "cpu.cfs_quota_us", "-1\n"}, {v1_dir + "cpu.cfs_period_us", "100000\n"}}, 0},
      {"cgroup v1 mounted at the group (a container's view of it)", "4:cpu:/docker/c1\n",
       "31 22 0:27 /docker/c1 /sys/fs/cgroup/cpu ro,nosuid - cgroup cgroup rw,cpu\n",
       {{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "300000\n"}, {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}}, 3},
      {"both hierarchies: the tighter holds", "4:cpu,cpuacct:/app/job\n0::/app/job\n", v1_mount + v2_mount,
       {{v1_dir + "cpu.cfs_quota_us", "300000\n"}, {v1_dir + "cpu.cfs_period_us", "100000\n"},
        {v2_job, "200000 100000\n"}},
       2},
      {"a malformed child, its parent's quota holds", "0::/app/job\n", v2_mount,
       {{v2_job, "lots 100000\n"}, {v2_app, "200000 100000\n"}}, 2},
      {"a quota without its period", "0::/app/job\n", v2_mount, {{v2_job, "100000\n"}}, 0},
      {"a period of 0", "0::/app/job\n", v2_mount, {{v2_job, "100000 0\n"}}, 0},
      {"an empty file", "0::/app/job\n", v2_mount, {{v2_job, ""}}, 0},
      {"a v1 period that is no number", "4:cpu,cpuacct:/app/job\n", v1_mount,
       {{v1_dir + "cpu.cfs_quota_us", "150000\n"}, {v1_dir + "cpu.cfs_period_us", "1e5\n"}}, 0},
      {"no cgroup of the process", "", v2_mount, {{v2_job, "100000 100000\n"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quorle::testing::TempDir root;
    std::filesystem::create_directories(root / "proc/self");
    std::filesystem::create_directories(root / "sys/fs/cgroup/app/job");
    std::filesystem::create_directories(root / v1_dir);
    std::filesystem::create_directories(root / "sys/fs/cgroup/cpu");
    quorle::testing::write_file(root / "proc/self/cgroup", c.cgroup);
    quorle::testing::write_file(root / "proc/self/mountinfo", c.mountinfo);
    for (const auto& [name, text] : c.files) quorle::testing::write_file(root / name, text);
    EXPECT_EQ(ggml_cpu_quota_cores(root.path().c_str()), c.cores);
  }
  EXPECT_EQ(ggml_cpu_quota_cores("/nowhere"), 0);
}

// How often the threads other than the first of a graph of `ops` operations went to sleep in
// a wait at a barrier, a share of their waits: the first works `work_us` in each operation.
double waits_slept(int threads, int ops, int work_us) {
  struct Waits {
    int work_us;
    long slept[64];  // each thread's voluntary switches when it left its last operation
    std::atomic<long> sleeps{0};
    std::atomic<int> waits{0};
  } w{work_us, {}, {}, {}};
  for (long& l : w.slept) l = -1;
  ggml_custom1_op_t op = [](ggml_tensor*, const ggml_tensor*, int ith, int, void* data) {
    auto* w = static_cast<Waits*>(data);
    if (ith == 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(w->work_us);
      while (std::chrono::steady_clock::now() < until) {
      }
      return;
    }
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    if (w->slept[ith] >= 0) w->sleeps += ru.ru_nvcsw - w->slept[ith], ++w->waits;
    getrusage(RUSAGE_THREAD, &ru);
    w->slept[ith] = ru.ru_nvcsw;
  };
  ggml_context* ctx = ggml_init({4 * 1024 * 1024, nullptr, false});
  ggml_tensor* y = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
  for (int i = 0; i < ops; ++i) y = ggml_map_custom1(ctx, y, op, GGML_N_TASKS_MAX, &w);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, y);
  EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, threads), GGML_STATUS_SUCCESS);
  ggml_free(ctx);
  return w.waits > 0 ? static_cast<double>(w.sleeps) / w.waits : 0.0;
}

// While the cores count as taken by other programs, a thread that waits at a barrier sleeps
// after a few pauses; otherwise it first looks at the clock after a thousand (some tens of
// microseconds), so a wait shorter than that ends before it would sleep.
TEST(GraphThreads, SleepAtBarriersWhileTheCoresAreTaken) {
  if (ggml_cpu_cores_available() < 3) GTEST_SKIP() << "fewer than three cores";
  const double free_share = waits_slept(3, 200, 5);
  if (free_share > 0.3)
    GTEST_SKIP() << "on cores that count as free " << free_share
                 << " of the short waits slept: the machine's cores are taken already";
  ggml_cpu_mark_cores_busy(60'000'000);
  const double taken_share = waits_slept(3, 200, 5);
  ggml_cpu_mark_cores_busy(0);
  EXPECT_GT(taken_share, free_share + 0.4) << "on cores that count as free " << free_share << " of the waits slept";
}

// The kernel's struct sched_attr (its first version), which older C libraries lack.
struct sched_state {
  uint32_t size = sizeof(sched_state), policy = SCHED_OTHER;
  uint64_t flags = 0;
  int32_t nice = 0;
  uint32_t priority = 0;
  uint64_t runtime = 0, deadline = 0, period = 0;
};
constexpr uint64_t reset_on_fork = 0x01;  // SCHED_FLAG_RESET_ON_FORK

sched_state own_sched() {
  sched_state s;
  syscall(SYS_sched_getattr, 0, &s, sizeof(s), 0);
  return s;
}

// The kernel's default time slice, set for a moment through its debug files (where a mount
// namespace of a child's own can mount them), so a test can tell a slice that follows the
// default from one set to the same value; false where that cannot be done.
bool set_default_slice(uint64_t ns) {
  try {
    quorle::testing::run_tool("unshare", {"-m", "sh", "-c",
                                          "mount -t debugfs none /sys/kernel/debug && echo " + std::to_string(ns) +
                                              " > /sys/kernel/debug/sched/base_slice_ns"});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The calling thread's scheduling is its own: a graph's threads take short time slices, and
// the caller gets its whole scheduling back after the graph (policy, flags, nice value, and a
// slice that stays the kernel's default where it was).
TEST(GraphThreads, LeaveTheCallersSchedulingAsItWas) {
  struct Case {
    const char* name;
    uint64_t flags;
    int nice;
    uint64_t slice;
  };
  const Case cases[] = {
      {"the kernel's default slice", 0, 0, 0},
      {"a slice of its own", 0, 0, 1'000'000},
      {"reset on fork", reset_on_fork, 0, 0},
      {"a nice value", 0, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string skipped;
    std::thread([&] {
      sched_state want;
      want.flags = c.flags, want.nice = c.nice, want.runtime = c.slice;
      if (syscall(SYS_sched_setattr, 0, &want, 0) != 0) {
        skipped = "the kernel refuses the caller's scheduling";
        return;
      }
      const sched_state before = own_sched();
      if (c.slice != 0 && before.runtime != c.slice) {
        skipped = "the kernel does not set a thread's time slice";
        return;
      }
      product(4);
      const sched_state after = own_sched();
      EXPECT_EQ(after.policy, before.policy);
      EXPECT_EQ(after.flags, before.flags);
      EXPECT_EQ(after.nice, before.nice);
      EXPECT_EQ(after.runtime, before.runtime);
      if (c.slice == 0 && c.flags == 0 && c.nice == 0) {
        // a slice that follows the default takes a new default up once it has run a slice
        const uint64_t kernel = before.runtime;
        if (!set_default_slice(kernel + 500'000)) {
          std::printf("(the kernel's default slice cannot be changed here: its value is compared only)\n");
          return;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
        while (std::chrono::steady_clock::now() < until) {
        }
        const uint64_t followed = own_sched().runtime;
        set_default_slice(kernel);
        EXPECT_EQ(followed, kernel + 500'000) << "the slice no longer follows the kernel's default";
      }
    }).join();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
  }
}

}  // namespace
