#pragma once
// The detector's log lines: "operation: text" on standard error at ggml's levels (1 debug,
// dropped; 2 information; 3 warning; 4 error), one write per line.

#include <cstdio>

namespace whisper_vad_internal {

void log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace whisper_vad_internal
