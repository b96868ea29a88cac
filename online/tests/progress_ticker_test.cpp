/*
 * Covers the progress estimate shown while a transcription is pending, first as a plain function
 * of elapsed and expected time, then as a ticker that reports it from its own thread. The ticker
 * tests gather reports under a mutex and wait on a condition variable for them to arrive. They
 * also check that a ticker which is finished, marked done or destroyed stays silent.
 */
#include "online/progress_ticker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quorle::online {
namespace {

using namespace std::chrono_literals;

TEST(ProgressEstimate, GrowsWithElapsedTimeUpToItsCap) {
  struct Case {
    double elapsed, expected;
    std::uint32_t desktop, cli;
  };
  // Half of the expected time, 30 of 60 seconds, gives 59 on the desktop and 64 on the command
  // line. From 95 percent on, as with 57 of 60 or 4.75 of 5, both stay at 85, and a negative
  // elapsed time counts as none.
  const Case cases[] = {
      {0.5, 60, 30, 40},  {30, 60, 59, 64},   {57, 60, 85, 85},   {600, 60, 85, 85},
      {0.5, 5, 35, 44},   {1, 5, 41, 49},     {1.5, 5, 47, 54},   {2, 5, 53, 59},
      {4.75, 5, 85, 85},  {0, 5, 30, 40},     {-1, 5, 30, 40},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_progress(c.elapsed, c.expected, kDesktopScale), c.desktop) << c.elapsed << "/" << c.expected;
    EXPECT_EQ(estimate_progress(c.elapsed, c.expected, kCliScale), c.cli) << c.elapsed << "/" << c.expected;
  }
  // These values fit one fifteenth of the audio length with a floor of 5: 3600 gives 240, 75 gives
  // exactly 5, and 0 gets the floor.
  EXPECT_EQ(expected_seconds(75), 5);
  EXPECT_EQ(expected_seconds(3600), 240);
  EXPECT_EQ(expected_seconds(0), 5);
}

// Reports collected from a ticker's thread.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint32_t> values;
  // The callback keeps a pointer to this object, so a Reports must be declared before the ticker
  // that uses it and outlive it.
  ProgressTicker::Report sink() {
    return [this](std::uint32_t n) {
      std::lock_guard lock(mu);
      values.push_back(n);
      cv.notify_all();
    };
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mu);
    // Gives up after ten seconds and returns false, so a silent ticker fails the test and does not
    // hang it.
    return cv.wait_for(lock, 10s, [&] { return values.size() >= n; });
  }
  std::vector<std::uint32_t> snapshot() {
    std::lock_guard lock(mu);
    return values;
  }
};

TEST(ProgressTicker, ReportsRisingValuesUntilFinished) {
  Reports reports;
  ProgressTicker ticker(0.05, kDesktopScale, reports.sink(), 5ms);
  ASSERT_TRUE(reports.wait_for_count(3));
  ticker.finish();
  const auto seen = reports.snapshot();
  // Equal neighbours are allowed, because estimates repeat once they reach the cap.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
  EXPECT_GE(seen.front(), 30u);
  EXPECT_LE(seen.back(), 85u);
}

TEST(ProgressTicker, StopsSilentlyOnEveryWayOut) {
  // Finished before its first tick: nothing is reported.
  {
    Reports reports;
    ProgressTicker ticker(5, kCliScale, reports.sink(), 50ms);
    ticker.finish();
    // Longer than two periods, so a ticker still running would have reported by now.
    std::this_thread::sleep_for(120ms);
    EXPECT_TRUE(reports.snapshot().empty());
  }
  // The done flag alone ends it at its next tick, without a report.
  {
    Reports reports;
    ProgressTicker ticker(5, kCliScale, reports.sink(), 20ms);
    ticker.mark_done();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(reports.snapshot().empty());
  }
  // Dropping the ticker stops it at once, even with a long period.
  {
    Reports reports;
    { ProgressTicker ticker(5, kCliScale, reports.sink(), 1h); }
    EXPECT_TRUE(reports.snapshot().empty());
  }
}

TEST(ProgressTicker, DesktopPayloadAndCommandLineLine) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json::Json> payloads;
  {
    ProgressTicker ticker = online_progress_ticker(
        [&](const json::Json& p) {
          std::lock_guard lock(mu);
          payloads.push_back(p);
          cv.notify_all();
        },
        5);
    // Declared after the ticker and so destroyed before it: the mutex is free again by the time
    // the ticker stops, and a callback waiting for it can finish.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !payloads.empty(); }));
  }
  std::lock_guard lock(mu);
  const std::string first = json::dump(payloads.front());
  // The progress number depends on timing, so the text is cut just before it and the step is
  // looked for separately.
  EXPECT_EQ(first.substr(0, first.find("\"progress\":")), R"({"message":"转录中...",)");
  EXPECT_NE(first.find(R"("step":4})"), std::string::npos) << first;

  ::testing::internal::CaptureStdout();
  { ProgressTicker ticker = online_progress_ticker_cli(5); std::this_thread::sleep_for(700ms); }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("====转录进度 4", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 6), "%====\n") << out;
}

}  // namespace
}  // namespace quorle::online
