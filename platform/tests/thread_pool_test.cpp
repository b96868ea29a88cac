#include "platform/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace quorle::platform {
namespace {

// Bodies block; each must get a thread of its own instead of waiting behind
// the others, or calls that wait for each other would never finish.
TEST(ThreadPool, RunsBlockingJobsSideBySide) {
  constexpr int kJobs = 16;
  std::latch all_started(kJobs);
  std::latch finished(kJobs);
  ThreadPool pool;
  for (int i = 0; i < kJobs; ++i)
    pool.submit([&] {
      all_started.arrive_and_wait();  // returns only when every job runs at once
      finished.count_down();
    });
  finished.wait();
}

TEST(ThreadPool, CapQueuesJobsAndDestructorRunsThemAll) {
  std::atomic<int> done{0};
  {
    ThreadPool pool(2);
    for (int i = 0; i < 50; ++i) pool.submit([&] { ++done; });
    EXPECT_LE(pool.threads(), 2u);
  }
  EXPECT_EQ(done, 50);
}

}  // namespace
}  // namespace quorle::platform
