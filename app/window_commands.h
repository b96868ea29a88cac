#pragma once
// Commands on the program's window and process.

#include <chrono>
#include <cstdint>

#include "app/commands.h"

namespace quorle::app {

Result<Answer> adapt_window_to_screen(Call& call);
Result<Answer> restart_app(Call& call);
Result<Answer> exit_app(Call& call);

// `v` as an unsigned 32-bit size: truncated, negatives and NaN as 0, too
// large as the largest.
uint32_t saturate_u32(double v);

// Every way out of the program first lets the page write the edit its
// one-second save still holds: the main window's page is asked
// ("save-pending-edits" with a request number) and answers with
// `pending_edits_saved`. Waits at most `bound`; true when the page answered
// or no window is open. Never call it on the main thread: the page's writes
// go through it.
// A page on a busy machine can take seconds to save; a hung one must not hold the quit for long.
inline constexpr std::chrono::milliseconds kPageSaveBound{10000};
bool save_page_edits(std::chrono::milliseconds bound);
Result<Answer> pending_edits_saved(Call& call);

// The page's pending edits saved (see above), then the process ends with `code`.
[[noreturn]] void exit_after_page_saves(int code);

// Lets the page save its pending edits, starts the program's file afresh and
// ends this process; returns only when the new instance could not be started,
// with the system's text.
Result<void> restart_process();

}  // namespace quorle::app
