#pragma once
// An estimated progress while the service transcribes: one long request says
// nothing, so a ticker reports a value grown from the time elapsed against an
// expected duration, every half second, until the flow stops it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "records/json.h"

namespace quorle::online {

struct TickerScale {
  std::uint32_t base = 0;
  std::uint32_t span = 0;
};
inline constexpr TickerScale kDesktopScale{30, 58};  // 30 .. 85
inline constexpr TickerScale kCliScale{40, 48};      // 40 .. 85
inline constexpr std::chrono::milliseconds kTickPeriod{500};

// max(audio duration / 15, 5) seconds.
double expected_seconds(double audio_duration);

// base + truncate(min(elapsed / expected, 0.95) × span).
std::uint32_t estimate_progress(double elapsed_seconds, double expected_seconds, TickerScale scale);

// A ticker running on a thread of its own. `finish` marks the call done and
// then stops it; destroying the ticker stops it too, so no path of a flow
// leaves it running. A tick that finds the call done reports nothing.
class ProgressTicker {
 public:
  using Report = std::function<void(std::uint32_t progress)>;
  ProgressTicker(double expected_seconds, TickerScale scale, Report report,
                 std::chrono::milliseconds period = kTickPeriod);
  ~ProgressTicker();
  ProgressTicker(ProgressTicker&&) noexcept;
  ProgressTicker& operator=(ProgressTicker&&) = delete;
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;

  // The done flag first, then the stop message.
  void finish();
  // Only the done flag: the ticker ends at its next tick.
  void mark_done();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The desktop ticker: "online-transcript-progress" {"message":"转录中...","progress":n,"step":4}.
using EmitProgress = std::function<void(const json::Json& payload)>;
ProgressTicker online_progress_ticker(EmitProgress emit, double expected_seconds);

// The command-line ticker: "====转录进度 n%====" lines on standard output.
ProgressTicker online_progress_ticker_cli(double expected_seconds);

}  // namespace quorle::online
