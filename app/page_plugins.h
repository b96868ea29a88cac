#pragma once
// The bodies of the plug-in commands the page calls ("plugin:fs|read_text_file"):
// paths, files, key-value stores, dialogs, the window, the clipboard. Each call
// has passed the permission tables first; the file commands then check every
// path against the scopes the call was admitted under.

#include <filesystem>
#include <span>
#include <string_view>

#include "platform/acl.h"
#include "records/json.h"
#include "records/result.h"

namespace quorle::app {

class App;
using json::Json;

// Registers every page plug-in command on `app`.
void add_page_plugins(App& app);

// The window-free commands (path, fs, store) by key, under the given scopes;
// "Command <key> not found" for any other key.
Result<Json> call_file_plugin(std::string_view key, const Json& args,
                              std::span<const platform::acl::Scope* const> scopes);

// Whether a file operation on a page path follows a link that is its last
// part (a read does), acts on the link itself (a removal, a rename, a new
// folder), or follows it only when it is the user's own (a write: see
// platform::resolve_written_path).
enum class LastPart { Follow, AsNamed, Written };

// Where the absolute, normalised page path `named` really leads (see
// platform::resolve_links), when both it and that place lie in `scopes`; else
// "forbidden path: <named>". The operation then goes to the result without
// following a link, so a link swapped in later fails it instead of leading it
// out of the scope.
Result<std::filesystem::path> checked_file_path(const std::filesystem::path& named,
                                                std::span<const platform::acl::Scope* const> scopes, LastPart last);

}  // namespace quorle::app
