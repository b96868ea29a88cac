#pragma once
// The transcription's log: every line goes to standard error and, inside the desktop
// program, to the page as a "transcription-log" event; progress as "transcription-progress".
#include <chrono>
#include <functional>
#include <string>

#include "records/json.h"

namespace quorle::transcription {

// The application's emit; null in command-line runs, which send no events.
using EventSink = std::function<void(const std::string& event, const json::Json& payload)>;

void emit_transcription_log(const EventSink* app, const std::string& level, const std::string& message);
// "transcription-progress" with the integer payload; nothing without an app.
void emit_progress(const EventSink* app, unsigned percent);
// One line on standard error, written in one piece.
void err_line(const std::string& line);

// RFC 3339 in UTC with "+00:00", a fraction of 3, 6 or 9 digits only when not zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string now_rfc3339();
// Seconds with two decimals, as the timing lines show them.
std::string two_decimals(double seconds);

}  // namespace quorle::transcription
