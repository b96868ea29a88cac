#pragma once
// Bodies of the model store's commands.

#include "app/commands.h"
#include "platform/desktop.h"

namespace quorle::app {

// The window label under which an event goes to every window of the application.
inline constexpr const char* kEveryWindow = platform::desktop::kEveryWindow;

Result<Answer> get_model_cache_dir_path(Call& call);
Result<Answer> get_model_dir_path(Call& call);
Result<Answer> set_model_dir_path(Call& call);
Result<Answer> download_model_from_cdn(Call& call);
Result<Answer> download_model_if_needed(Call& call);
Result<Answer> get_downloaded_models(Call& call);
Result<Answer> ensure_model_cache_preserved(Call& call);
Result<Answer> verify_model_cache_integrity(Call& call);
Result<Answer> delete_model(Call& call);
Result<Answer> extract_zip(Call& call);
Result<Answer> extract_coreml_zip(Call& call);

}  // namespace quorle::app
