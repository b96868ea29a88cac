#pragma once
// The recogniser's one log call and its process-wide sink. ggml is handed the same sink, so
// its own lines come out the same way. Lines start with the reporting operation's name and
// a colon and end with a newline; levels are ggml's (1 debug, 2 info, 3 warning, 4 error).

#include <ggml.h>

#include <string>

using sonus_log_callback = void (*)(int level, const char* text, void* user_data);

// printf-style; one sink call per message, never cut, no heap use below 1024 bytes.
void sonus_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// printf-style into a new string.
std::string sonus_format_string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The sink in force and its user data. The default writes every level but debug to
// standard error as is and flushes.
sonus_log_callback sonus_log_get(void** user_data);
// Replaces the sink; null restores the default. Only before threads log (tests use it).
void sonus_log_set(sonus_log_callback callback, void* user_data);
// The default sink itself.
void sonus_log_default(int level, const char* text, void* user_data);

[[noreturn]] void sonus_assert_fail(const char* file, int line, const char* condition);

// A broken internal invariant: one error line, then the process ends.
#define SONUS_ASSERT(x)                                  \
  do {                                                   \
    if (!(x)) sonus_assert_fail(__FILE__, __LINE__, #x); \
  } while (0)
