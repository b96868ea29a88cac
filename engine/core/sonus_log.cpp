#include "engine/core/sonus_log.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Set before any thread logs and never changed while they do.
sonus_log_callback g_sink = sonus_log_default;
void* g_sink_data = nullptr;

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
  g_sink_data = callback ? user_data : nullptr;
}

void sonus_log(int level, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int len = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (len < 0) len = -1;
  if (len < static_cast<int>(sizeof buf)) {
    g_sink(level, len < 0 ? "" : buf, g_sink_data);
    return;
  }
  std::vector<char> big(static_cast<size_t>(len) + 1);
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big[static_cast<size_t>(len)] = '\0';
  g_sink(level, big.data(), g_sink_data);
}

std::string sonus_format_string(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  const int size = std::vsnprintf(nullptr, 0, fmt, ap);
  GGML_ASSERT(size >= 0 && size < INT_MAX);
  std::vector<char> buf(static_cast<size_t>(size) + 1, '\0');
  const int size2 = std::vsnprintf(buf.data(), buf.size(), fmt, ap2);
  GGML_ASSERT(size2 == size);
  va_end(ap2);
  va_end(ap);
  return std::string(buf.data(), static_cast<size_t>(size));
}

void sonus_assert_fail(const char* file, int line, const char* condition) {
  sonus_log(GGML_LOG_LEVEL_ERROR, "SONUS_ASSERT: %s:%d: %s\n", file, line, condition);
  std::abort();
}
