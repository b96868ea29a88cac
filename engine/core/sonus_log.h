#pragma once
// The engine's one logger. Every line goes to one process-wide sink, ggml's own lines
// included once sonus_log_route_ggml has run. A line starts with the family or operation
// that reports it and a colon, and ends with a newline; levels are ggml's (1 debug, 2 info,
// 3 warning, 4 error). The error lines are kept per thread, so a caller of the flat
// interface can show why an open or a run failed (sonus_last_error in sonus.h).

#include <ggml.h>

#include <string>

using sonus_log_callback = void (*)(int level, const char* text, void* user_data);

// printf-style text as is (the caller writes "name: ...\n"); one sink call per message,
// never cut, no heap use below 1024 bytes.
void sonus_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// "prefix: text\n"; a null prefix is written as "sonus".
void sonus_log_from(int level, const char* prefix, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Text from a file as a line can carry it: printable ASCII as is, every other byte as \xNN.
std::string sonus_printable(const std::string& text);

// printf-style into a new string.
std::string sonus_format_string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The sink in force and its user data. The default writes every level but debug to
// standard error as is and flushes.
sonus_log_callback sonus_log_get(void** user_data);
// Replaces the sink; null restores the default. Only before threads log (tests use it).
void sonus_log_set(sonus_log_callback callback, void* user_data);
// The default sink itself.
void sonus_log_default(int level, const char* text, void* user_data);

// Hands ggml's log lines to the sink in force.
void sonus_log_route_ggml();

// The calling thread's error lines since the last reset, without newlines and joined by
// "; " ("" when none; at most about 2 KB), and the reset at the start of an operation whose
// failure they should explain.
const char* sonus_log_last_error();
void sonus_log_clear_error();

[[noreturn]] void sonus_assert_fail(const char* file, int line, const char* condition);

// A broken internal invariant: one error line, then the process ends.
#define SONUS_ASSERT(x)                                  \
  do {                                                   \
    if (!(x)) sonus_assert_fail(__FILE__, __LINE__, #x); \
  } while (0)
