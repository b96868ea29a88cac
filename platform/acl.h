#pragma once
// Which plug-in commands the page may call, from which window, and which files
// and addresses the plug-ins may then reach. The tables are the build's data
// (app/context); the check and the matchers are here.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"

namespace quorle::platform::acl {

// Patterns a plug-in may reach: file paths for the file plug-ins, URLs for HTTP.
struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// Where a call comes from: the application's own page, or a remote page.
enum class Origin { Local, Remote };

// One grant of a command key.
struct Grant {
  Origin origin = Origin::Local;
  std::vector<std::string> windows;  // glob patterns of window labels
  std::optional<uint64_t> scope;     // id of a command scope
};

// A command key is "plugin:" + plug-in name + "|" + command ("plugin:fs|read_file").
struct Grants {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  std::map<uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;  // by plug-in name
};

// The scopes an admitted call works under: the command scopes its matching
// grants name, then its plug-in's global scope.
struct Admitted {
  std::vector<const Scope*> scopes;
};

// Admits the call of `key` from window `window` when a grant for the key
// matches the window and origin and no denial does; else fails with
// "Command <key> not allowed by ACL".
Result<Admitted> check(const Grants& grants, std::string_view key, std::string_view window, Origin origin);

// Glob match of a window label: "*" any run of characters, "?" one.
bool label_matches(std::string_view pattern, std::string_view label);

// The folder a pattern's leading variable stands for ($APPDATA, $APPLOCALDATA,
// $APPCACHE, $DOCUMENT, $TEMP, $HOME, $VIDEO); none for any other name.
std::optional<std::filesystem::path> folder_variable(std::string_view name);

// True when the path pattern admits `path`. Paths are absolute: "/..." or a
// Windows form "X:\..." / "X:/..." (matched without regard to case); "." and
// ".." are resolved first. In patterns a leading folder variable is replaced
// by its folder, "**" stands for any number of levels and "*" and "?" match
// within one level. A pattern that is not absolute after that admits nothing.
bool path_matches(std::string_view pattern, std::string_view path);

// True when the URL pattern ("https://*.example.com/*") admits `url`: same
// scheme, the host glob, the pattern's port (the scheme's own when it names
// none) and the path glob, where "*" also crosses "/".
bool url_matches(std::string_view pattern, std::string_view url);

// A path admitted by an allow entry of some scope and by no deny entry; else
// "forbidden path: <path>".
Result<void> check_path(std::span<const Scope* const> scopes, std::string_view path);
// check_path for a path with no link in it (platform::resolve_links): a
// pattern's leading variable with the plain names after it ("$HOME/Downloads")
// also stands for the place that folder really leads to, so a downloads
// folder that is itself a link still admits what lies in it.
Result<void> check_real_path(std::span<const Scope* const> scopes, std::string_view real);
// The same for a request URL; else "url not allowed on the configured scope: <url>".
Result<void> check_url(std::span<const Scope* const> scopes, std::string_view url);

}  // namespace quorle::platform::acl
