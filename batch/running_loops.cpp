/*
 * Keeps a count of loops handed to the shared pool and wakes waiters when it returns to zero.
 */
#include "batch/running_loops.h"

#include "platform/thread_pool.h"

namespace quorle::batch {

void RunningLoops::spawn(std::function<void()> loop) {
  {
    // Counted before the submit, so a later wait_idle also waits for a loop still queued in the
    // pool.
    std::lock_guard lock(mu_);
    ++running_;
  }
  platform::shared_pool().submit([this, loop = std::move(loop)] {
    loop();
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  });
}

void RunningLoops::wait_idle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

RunningLoops& background_loops() {
  static RunningLoops loops;
  return loops;
}

}  // namespace quorle::batch
