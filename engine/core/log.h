#pragma once
// One line on standard error, "tag: message". Engine modules report through this so a
// line is written whole even when several threads log at once.

namespace sonus {

// tag may be null; `fallback` is used then.
void log_line(const char* tag, const char* fallback, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace sonus
