/*
 * Assembles the tagged message in one string and passes it to stderr with a single fputs, so the
 * line is not pieced together there from several writes.
 */
#include "engine/core/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace sonus {

void log_line(const char* tag, const char* fallback, const char* fmt, ...) {
  std::string line = tag ? tag : (fallback ? fallback : "sonus");
  line += ": ";
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n >= static_cast<int>(sizeof buf)) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf consumed ap, so the list is restarted for the second pass.
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    line += big;
  } else if (n > 0) {
    line.append(buf, static_cast<size_t>(n));
  }
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace sonus
