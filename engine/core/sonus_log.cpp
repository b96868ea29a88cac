/*
 * Turns printf-style messages into text and passes them to one process-wide sink. The logging
 * calls and ggml's routed lines meet in emit, which first records error text for the calling
 * thread and then calls the sink. The sink pair is shared without a lock and must be set before
 * threads log, whereas the recorded errors are thread-local and need none.
 */
#include "engine/core/sonus_log.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Set before any thread logs and never changed while they do.
sonus_log_callback g_sink = sonus_log_default;
void* g_sink_data = nullptr;

// The error lines since the thread's last reset, joined: the first is usually the cause and
// the later ones what failed because of it.
thread_local std::string t_errors;
constexpr size_t kErrorsCap = 2048;

void emit(int level, const char* text) {
  if (level == GGML_LOG_LEVEL_ERROR && t_errors.size() < kErrorsCap) {
    // Trailing line ends are dropped from the recorded copy only; the sink still gets the text
    // unchanged. Two errors "a: x\n" and "b: y\n" are recorded as "a: x; b: y".
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    if (!t_errors.empty()) t_errors += "; ";
    t_errors.append(text, std::min(n, kErrorsCap - t_errors.size()));
  }
  g_sink(level, text, g_sink_data);
}

// Formats into `stack` when it fits, else into `heap`; null on a format error.
const char* format(char (&stack)[1024], std::vector<char>& heap, const char* fmt, va_list ap) {
  // The first vsnprintf uses up ap, so a second pass needs its own copy, closed on each way out.
  va_list again;
  va_copy(again, ap);
  const int len = std::vsnprintf(stack, sizeof stack, fmt, ap);
  if (len < 0) {
    va_end(again);
    return nullptr;
  }
  // The length excludes the terminator: 1023 characters still fit the stack buffer, 1024 go to a
  // heap buffer of 1025 bytes. The result points into one of the caller's two buffers, so both
  // must outlive its use.
  if (len < static_cast<int>(sizeof stack)) {
    va_end(again);
    return stack;
  }
  heap.resize(static_cast<size_t>(len) + 1);
  std::vsnprintf(heap.data(), heap.size(), fmt, again);
  va_end(again);
  return heap.data();
}

// The level passes through, so an error from ggml is recorded for the thread that logged it too.
void ggml_to_sink(ggml_log_level level, const char* text, void*) { emit(static_cast<int>(level), text); }

}  // namespace

void sonus_log_default(int level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_DEBUG) return;
  std::fputs(text, stderr);
  std::fflush(stderr);
}

sonus_log_callback sonus_log_get(void** user_data) {
  if (user_data) *user_data = g_sink_data;
  return g_sink;
}

void sonus_log_set(sonus_log_callback callback, void* user_data) {
  g_sink = callback ? callback : sonus_log_default;
  // The data belongs to the callback it came with, so restoring the default drops it as well.
  g_sink_data = callback ? user_data : nullptr;
}

void sonus_log(int level, const char* fmt, ...) {
  char stack[1024];
  std::vector<char> heap;
  va_list ap;
  va_start(ap, fmt);
  const char* text = format(stack, heap, fmt, ap);
  va_end(ap);
  emit(level, text ? text : "");
}

void sonus_log_from(int level, const char* prefix, const char* fmt, ...) {
  char stack[1024];
  std::vector<char> heap;
  va_list ap;
  va_start(ap, fmt);
  const char* text = format(stack, heap, fmt, ap);
  va_end(ap);
  std::string line = prefix ? prefix : "sonus";
  line += ": ";
  line += text ? text : "";
  line += '\n';
  emit(level, line.c_str());
}

std::string sonus_format_string(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  const int size = std::vsnprintf(nullptr, 0, fmt, ap);
  // A format error ends the process here, whereas sonus_log carries on with an empty text.
  GGML_ASSERT(size >= 0 && size < INT_MAX);
  std::vector<char> buf(static_cast<size_t>(size) + 1, '\0');
  const int size2 = std::vsnprintf(buf.data(), buf.size(), fmt, ap2);
  GGML_ASSERT(size2 == size);
  va_end(ap2);
  va_end(ap);
  return std::string(buf.data(), static_cast<size_t>(size));
}

std::string sonus_printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up do not turn negative and print as more than two hex
  // digits. A newline becomes \x0A.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

void sonus_log_route_ggml() { ggml_log_set(ggml_to_sink, nullptr); }

// The pointer is into the thread's own string; copy it before this thread logs another error or
// clears the record.
const char* sonus_log_last_error() { return t_errors.c_str(); }

void sonus_log_clear_error() { t_errors.clear(); }

void sonus_assert_fail(const char* file, int line, const char* condition) {
  sonus_log(GGML_LOG_LEVEL_ERROR, "SONUS_ASSERT: %s:%d: %s\n", file, line, condition);
  std::abort();
}
