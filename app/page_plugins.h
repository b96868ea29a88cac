#pragma once
// The bodies of the plug-in commands the page calls ("plugin:fs|read_text_file"):
// paths, files, key-value stores, dialogs, the window, the clipboard. Each call
// has passed the permission tables first; the file commands then check every
// path against the scopes the call was admitted under.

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

}  // namespace quorle::app
