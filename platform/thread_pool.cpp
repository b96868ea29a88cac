#include "platform/thread_pool.h"

#include <thread>

namespace quorle::platform {

struct ThreadPool::State {
  std::mutex mu;
  std::condition_variable work_ready;
  std::condition_variable all_gone;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads = 0;
  std::chrono::milliseconds idle_timeout{};
  bool stopping = false;
};

ThreadPool::ThreadPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : s_(std::make_shared<State>()) {
  s_->max_threads = max_threads == 0 ? 1 : max_threads;
  s_->idle_timeout = idle_timeout;
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(s_->mu);
  s_->stopping = true;
  s_->work_ready.notify_all();
  s_->all_gone.wait(lock, [&] { return s_->threads == 0; });
}

void ThreadPool::submit(std::function<void()> job) {
  std::lock_guard lock(s_->mu);
  s_->jobs.push_back(std::move(job));
  // Idle workers that have not yet picked a job up count as taken.
  if (s_->idle >= s_->jobs.size() || s_->threads >= s_->max_threads) {
    s_->work_ready.notify_one();
    return;
  }
  ++s_->threads;
  // Workers are detached and hold the state themselves, so the process-wide
  // pool never has to be joined at exit.
  std::thread(work, s_).detach();
}

std::size_t ThreadPool::threads() const {
  std::lock_guard lock(s_->mu);
  return s_->threads;
}

void ThreadPool::work(std::shared_ptr<State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->jobs.empty()) {
      if (s->stopping) break;
      ++s->idle;
      bool woke = s->work_ready.wait_for(lock, s->idle_timeout, [&] { return !s->jobs.empty() || s->stopping; });
      --s->idle;
      if (!woke) break;
      continue;
    }
    auto job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // the job's captures die outside the lock
    lock.lock();
  }
  if (--s->threads == 0) s->all_gone.notify_all();
}

ThreadPool& shared_pool() {
  static auto* pool = new ThreadPool();  // never destroyed: bodies may still run at exit
  return *pool;
}

}  // namespace quorle::platform
