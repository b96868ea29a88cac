#pragma once
// Where speech models live: the model folder (chosen by the user and kept in
// app.json, else Documents/quorle/models), the hub-style cache inside it, the
// application's bundled models, and the candidate folders of the alignment
// model lookups.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"

namespace quorle::models {

namespace fs = std::filesystem;

// $HOME/Documents/quorle/models.
Result<fs::path> default_models_dir();
// The model folder: `models_dir_path` of app.json when it is a non-blank
// string, else the default (which is then stored). Both folders are created.
Result<fs::path> get_model_cache_dir();

// Why the model folder `folder` could not be made (`error`, from making it),
// with its path: a missing HOME or one that is not a folder is named as the
// cause, not the refusal that follows from it.
std::string model_folder_failure(const fs::path& folder, const std::error_code& error);
// QORLE_MODEL_DIR, the model folder, the default folder, without repeats.
std::vector<fs::path> get_model_dir_env_first();
// The folder the user picked, with "models" appended unless it already ends so.
Result<fs::path> models_dir_under(std::string_view chosen);
// Whether two paths name the same place (links resolved when both exist).
bool same_path(const fs::path& a, const fs::path& b);
// Copies the folder tree, skipping files whose copy already has the same size.
// The target itself (when it lies inside the source) and folders already
// visited through links are not entered again.
Result<void> copy_models_dir(const fs::path& source, const fs::path& target);
// Chooses a new model folder: copies the installed models there (the old
// folder keeps its files) and stores it in app.json only after the copy.
Result<fs::path> set_model_dir_path(std::string_view chosen);

// "models--OWNER--speech-models".
std::string hub_repository_name();
// The hub cache's repository folder, inside the model folder (or the
// temporary folder's dolvin_models when the model folder cannot be had).
fs::path hub_cache_repo_dir();
// Its "snapshots" folder: one subfolder per revision.
fs::path hub_cache_snapshots_dir();
// The bundled "models" folder of the application's resources, when there is one.
std::optional<fs::path> resource_models_dir();
// $HOME/Documents/quorle.
Result<fs::path> documents_app_dir();

}  // namespace quorle::models
