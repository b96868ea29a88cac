#pragma once
// Commands on the program's window and process.

#include <cstdint>

#include "app/commands.h"

namespace quorle::app {

Result<Answer> adapt_window_to_screen(Call& call);
Result<Answer> restart_app(Call& call);
Result<Answer> exit_app(Call& call);

// `v` as an unsigned 32-bit size: truncated, negatives and NaN as 0, too
// large as the largest.
uint32_t saturate_u32(double v);

// Starts the program's file afresh and ends this process at once; returns
// only when the new instance could not be started, with the system's text.
Result<void> restart_process();

}  // namespace quorle::app
