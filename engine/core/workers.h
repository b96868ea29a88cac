#pragma once
// Work split into independent parts on threads of their own, such that neither a thread the
// system will not start nor an exception inside a part ends the process: a std::thread that
// cannot start throws, and an exception leaving a thread's function or an OpenMP region calls
// std::terminate. What a part throws reaches the caller instead, where the flat interface's
// guard (sonus_guard.h) makes it the call's failure value with its reason.

#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace sonus {

// Test seams, off by default: at most `threads` threads start beside the caller's in one
// run_parts (negative: as many as asked), and part `failing_part` fails as a refused
// allocation would.
struct worker_faults {
  int threads = -1;
  int failing_part = -1;
};
inline worker_faults& worker_faults_for_tests() {
  static worker_faults faults;
  return faults;
}

// Keeps the first exception of the bodies run through it, so that a parallel loop's body never
// lets one escape, and throws it once the loop is over.
class first_failure {
 public:
  template <class Body>
  void run(Body&& body) noexcept {
    if (failed_.load(std::memory_order_relaxed)) return;  // the loop is failing: no new work
    try {
      body();
    } catch (...) {
      std::lock_guard lock(mu_);
      if (!first_) first_ = std::current_exception();
      failed_ = true;
    }
  }
  void rethrow() const {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::mutex mu_;
  std::exception_ptr first_;
  std::atomic<bool> failed_{false};
};

// Runs part(k) for every k in [0, n) on up to n threads, the calling one among them, and
// returns once all have run. Parts are taken in turn from one counter, so a thread that cannot
// be started leaves its share to those that run and the work is done on fewer. After a part
// throws, the parts not yet begun are skipped and the first exception is thrown here.
template <class Part>
void run_parts(int n, Part&& part) {
  std::atomic<int> next{0};
  first_failure failure;
  const int failing = worker_faults_for_tests().failing_part;
  auto work = [&]() noexcept {
    for (int k = next.fetch_add(1); k < n; k = next.fetch_add(1)) {
      failure.run([&] {
        if (k == failing) throw std::bad_alloc();
        part(k);
      });
    }
  };
  std::vector<std::thread> threads;
  const int allowed = worker_faults_for_tests().threads;
  for (int t = 1; t < n && (allowed < 0 || t <= allowed); ++t) {
    try {
      threads.emplace_back(work);
    } catch (...) {  // no thread (std::system_error) or no memory for its record
      break;
    }
  }
  work();
  for (auto& th : threads) th.join();
  failure.rethrow();
}

}  // namespace sonus
