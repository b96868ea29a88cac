#pragma once
// What the flat interface's calls share around their bodies: sonus::guard, through which an
// exception thrown by the C++ inside (above all an allocation the system refuses) ends the
// call with one error line and its documented failure value instead of ending the caller's
// process, and the refusal of samples that are not numbers.

#include <algorithm>
#include <cmath>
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

// Whether every sample is a finite number; false after a line naming the first that is not.
// Every family's arithmetic turns one such sample into garbage or a refusal of its own deep
// inside, so the flat calls refuse them before any family sees them.
inline bool samples_finite(const char* tag, const float* samples, int n) {
  const float* bad = std::find_if(samples, samples + std::max(n, 0), [](float v) { return !std::isfinite(v); });
  if (bad == samples + std::max(n, 0)) return true;
  sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "the samples are not all finite: sample %lld is %s",
                 static_cast<long long>(bad - samples), std::isnan(*bad) ? "NaN" : "infinite");
  return false;
}

}  // namespace sonus
