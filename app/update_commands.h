#pragma once
// The in-app update command.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/commands.h"
#include "app/context.h"
#include "platform/updater.h"

namespace quorle::app {

Result<Answer> perform_update(Call& call);

// The updater's settings for this program: the plug-in's feed and key, and the
// running program's own file as the target.
Result<platform::UpdaterSettings> updater_settings(const std::shared_ptr<UpdaterConfig>& config);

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
