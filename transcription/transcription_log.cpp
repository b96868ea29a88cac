/*
 * Prints log lines to standard error, passes them and progress on to the application as events,
 * and formats the times they carry. A log line is printed before the sink is looked at, so it
 * appears in runs without an application too.
 */
#include "transcription/transcription_log.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace quorle::transcription {

void err_line(const std::string& line) {
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
}

void emit_transcription_log(const EventSink* app, const std::string& level, const std::string& message) {
  err_line("[" + level + "] " + message);
  // Covers both a null pointer and an empty std::function, whose call would throw.
  if (!app || !*app) return;
  json::Json payload = json::Json::object();
  payload["level"] = level;
  payload["message"] = message;
  payload["timestamp"] = now_rfc3339();
  (*app)("transcription-log", payload);
}

void emit_progress(const EventSink* app, unsigned percent) {
  if (app && *app) (*app)("transcription-progress", json::Json(percent));
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. Half a second
  // before the epoch gives 0 s and -500000000 ns, which becomes -1 s and 500000000 ns, printed as
  // 23:59:59.500.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    if (frac % 1000000 == 0)
      out += fmt::format(".{:03}", frac / 1000000);
    else if (frac % 1000 == 0)
      out += fmt::format(".{:06}", frac / 1000);
    else
      out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::string two_decimals(double seconds) { return fmt::format("{:.2f}", seconds); }

}  // namespace quorle::transcription
