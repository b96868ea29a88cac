#pragma once
// Commands on the program's window and process.

#include <chrono>
#include <cstdint>

#include "app/commands.h"
#include "platform/file_lock.h"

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
// `pending_edits_saved`. When that save fails the page says why (`failure`)
// and asks the user whether to end the program anyway; its second answer
// carries the choice (`quit`). Ok when the program may end: the edit is
// saved, no window is open, the page did not answer within `bound`, or the
// user chose to end it without the edit; fails with the save's reason when
// the user chose to stay. `tag` names the way out in the log. Never call it
// on the main thread: the page's writes go through it.
// A page can wait on the project's lock twice (a save under way, then the
// pending edit's); a hung page must not hold the quit for long. The user
// being asked takes the time they need.
inline constexpr std::chrono::milliseconds kPageSaveBound = 2 * platform::kLockWaitBound + std::chrono::seconds(5);
Result<void> save_page_edits(const char* tag, std::chrono::milliseconds bound);
Result<Answer> pending_edits_saved(Call& call);

// The page's pending edits saved (see above), then the process ends with
// `code`; returns, with the reason, only when the user chose to stay.
Result<void> exit_after_page_saves(int code);

// Lets the page save its pending edits, starts the program's file afresh and
// ends this process; returns only when the new instance could not be started,
// with the system's text.
Result<void> restart_process();

}  // namespace quorle::app
