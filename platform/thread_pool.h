#pragma once
// The shared pool that runs command bodies and other background work.
//
// Bodies block (files, child processes, HTTP), and any number of calls may be
// in flight at once, so the pool grows a thread whenever every worker is busy
// (up to a cap) instead of queueing work behind a long transcription; workers
// that stay idle for a while leave.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quorle::platform {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t max_threads = 512, std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  // Runs the queued jobs to their end, then stops the workers.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void submit(std::function<void()> job);

  std::size_t threads() const;

 private:
  struct State;
  static void work(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// The process-wide pool. It lives until the process ends.
ThreadPool& shared_pool();

}  // namespace quorle::platform
