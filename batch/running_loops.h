#pragma once
// The background loops of the translation and burn-in queues, counted so that
// a caller (the developer tool, a test) can wait until every one has ended.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace quorle::batch {

class RunningLoops {
 public:
  // Runs `loop` on the shared pool, counted until it returns.
  void spawn(std::function<void()> loop);
  // Returns once no counted loop is running.
  void wait_idle();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

RunningLoops& background_loops();

}  // namespace quorle::batch
