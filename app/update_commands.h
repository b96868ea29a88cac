#pragma once
// The in-app update command.

#include <functional>
#include <optional>
#include <string>

#include "app/commands.h"
#include "platform/updater.h"

namespace quorle::app {

Result<Answer> perform_update(Call& call);

// One update run as the command performs it, printing its lines: the text
// "📭 已是最新版本" when there is nothing newer, an error text, or (after a
// successful install) whatever `restart` gives back; the program's own
// restart does not return.
struct UpdateRun {
  std::function<Result<platform::UpdaterSettings>()> settings;
  std::function<Result<void>()> restart;
};
Result<std::string> run_update(const UpdateRun& run);

}  // namespace quorle::app
