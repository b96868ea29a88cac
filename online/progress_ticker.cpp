/*
 * Turns elapsed time into an estimated percentage and reports it from a background thread. The
 * constructor starts that thread, which waits on a condition variable between ticks; the owner
 * ends it through two flags in a heap-held State, and the destructor joins it. The two factory
 * functions differ only in scale and in where the number goes.
 */
#include "online/progress_ticker.h"
#include "platform/log_lines.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace quorle::online {

// Ten minutes of audio (600 s) gives 40; anything under 75 s gets the floor of 5.
double expected_seconds(double audio_duration) { return std::max(audio_duration / 15.0, 5.0); }

// On the desktop scale, 20 s of an expected 40 gives 30 + 29 = 59; an overdue call stays at 30 +
// 55 = 85.
std::uint32_t estimate_progress(double elapsed, double expected, TickerScale scale) {
  const double ratio = std::min(elapsed / expected, 0.95);
  double product = ratio * static_cast<double>(scale.span);
  if (!(product > 0)) product = 0;  // NaN and negatives
  product = std::min(product, 4294967295.0);
  return scale.base + static_cast<std::uint32_t>(product);
}

struct ProgressTicker::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::atomic<bool> done{false};
  std::thread thread;
};

ProgressTicker::ProgressTicker(double expected, TickerScale scale, Report report, std::chrono::milliseconds period)
    : state_(std::make_shared<State>()) {
  State* s = state_.get();
  // The raw pointer survives a move of the ticker, because State stays at its heap address and is
  // joined before release.
  s->thread = std::thread([s, expected, scale, report = std::move(report), period] {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(s->mu);
    for (;;) {
      // A fresh timer each round, so reports come a little more than a period apart.
      if (s->cv.wait_for(lock, period, [s] { return s->stopped; })) return;
      if (s->done.load()) return;
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const std::uint32_t n = estimate_progress(elapsed, expected, scale);
      // Reporting unlocked lets finish() take the mutex during a slow report.
      lock.unlock();
      report(n);
      lock.lock();
    }
  });
}

ProgressTicker::ProgressTicker(ProgressTicker&& o) noexcept = default;

ProgressTicker::~ProgressTicker() {
  // A moved-from ticker has no state and nothing to join.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

void ProgressTicker::finish() {
  mark_done();
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }
  state_->cv.notify_all();
}

void ProgressTicker::mark_done() { state_->done.store(true); }

ProgressTicker online_progress_ticker(EmitProgress emit, double expected) {
  return ProgressTicker(expected, kDesktopScale, [emit = std::move(emit)](std::uint32_t n) {
    if (emit) emit(json::Json{{"message", "转录中..."}, {"progress", n}, {"step", 4}});
  });
}

ProgressTicker online_progress_ticker_cli(double expected) {
  return ProgressTicker(expected, kCliScale,
                        [](std::uint32_t n) { platform::print_line("====转录进度 " + std::to_string(n) + "%===="); });
}

}  // namespace quorle::online
