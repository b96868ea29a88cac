#pragma once
// The flat interface's calls run their bodies through sonus_guard: an exception thrown by
// the C++ inside (above all an allocation the system refuses) ends the call with one error
// line and the call's documented failure value instead of ending the caller's process.

#include <exception>
#include <new>

#include "engine/core/sonus_log.h"

namespace sonus {

// The line for an exception that reached the interface; never throws itself.
inline void log_escaped(const char* tag, const char* what) noexcept {
  try {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "%s", what);
  } catch (...) {
  }
}

template <class T, class Body>
T guard(const char* tag, T failed, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    log_escaped(tag, "out of memory: the call asked for more memory than the system gives");
  } catch (const std::exception& e) {
    log_escaped(tag, e.what());
  } catch (...) {
    log_escaped(tag, "unexpected failure");
  }
  return failed;
}

}  // namespace sonus
