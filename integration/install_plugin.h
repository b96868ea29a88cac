#pragma once
// The editor plug-ins: the Premiere Pro panel (downloaded, checked and
// unpacked into Adobe's CEP extensions folder), the DaVinci Resolve utility
// script, and the plug-ins' shared configuration files in the documents.

#include <filesystem>
#include <string>
#include <string_view>

#include "records/json.h"
#include "records/result.h"

namespace quorle::integration {

namespace fs = std::filesystem;
using json::Json;

// Whether the file system has metadata for the path (links followed); any
// error counts as absence.
bool path_exists(const fs::path& path);
// A path as the user is shown it: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path);

// ---- Premiere Pro panel

// Where the panel archive comes from and the key its signature must match.
struct PanelSource {
  std::string zip_url;  // the archive; its signature is the same address with ".sig"
  std::string pubkey;   // key text (see platform/signature.h)
};
// "<base>/quorle/com.quorle.zip" for a host base such as "https://files.example".
std::string panel_zip_url(std::string_view base);

// The CEP extensions folder (APPDATA's Adobe\CEP\extensions, else, when that
// cannot be made, the common one under Program Files (x86)), created when missing.
Result<std::string> pr_plugin_dir();
// Downloads the archive and its signature, checks the signature before
// anything is written, unpacks the archive into the panel folder com.quorle
// and removes it. The reply names the panel folder.
Result<std::string> download_and_install_pr_plugin(const PanelSource& source);
Result<std::string> remove_pr_plugin();
// {platform, plugin_dir, plugin_installed, plugin_path}.
Result<Json> pr_plugin_status();

// ---- resources

// The file `name` of the application's resource folder, or of its
// "resources" subfolder.
Result<fs::path> resolve_bundled_resource(std::string_view name);

// ---- DaVinci Resolve script

struct DavinciDetection {
  std::string davinci_path;
  std::string installation_type;
};
bool is_davinci_resolve_installed();
DavinciDetection detect_davinci_resolve();
// APPDATA's Blackmagic Design\DaVinci Resolve\Support\Fusion\Scripts\Utility.
fs::path davinci_script_dir();
Result<void> ensure_dir_exists(const fs::path& dir);
Result<std::string> install_davinci_plugin();
// {davinci_installed, davinci_path, installation_type, platform, plugin_installed, plugin_path}.
Json davinci_plugin_status();
Result<std::string> uninstall_davinci_plugin();

// ---- plug-in data

// Copies the three configuration files that are missing or out of date into
// Documents/quorle/plugin_data/config.
Result<std::string> init_plugin_data();

}  // namespace quorle::integration
