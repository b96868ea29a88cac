#pragma once
// The rules of the window's web view that need no toolkit: which pages may talk
// to the core, where the view may go, how page paths map to files, and which
// event names the bridge carries. Kept apart so they can be tested headless.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorle::platform::web {

// The page's own origin; the custom scheme serves the front end under it.
inline constexpr std::string_view kScheme = "quorle";
inline constexpr std::string_view kAppRoot = "quorle://localhost/";

// True when `uri` is a page of our own origin (the only pages whose script
// messages reach a command).
bool is_app_origin(std::string_view uri);

enum class Navigation { Allow, OpenExternally, Refuse };

// What the view does with a request to show `uri`. Our own pages may load in
// place; http(s) links the user follows go to the system's opener; everything
// else, and every new window, is refused.
Navigation navigation_verdict(std::string_view uri, bool link_click, bool new_window);

// The file under `folder` that the page path `path` (already percent-decoded,
// starting with '/') names; "/" names index.html. Nothing outside the folder.
std::optional<std::filesystem::path> asset_file(const std::filesystem::path& folder, std::string_view path);

// The table key for a page path: "/" becomes "/index.html".
std::string asset_key(std::string_view path);

// `text` with every "%XX" (two hex digits) replaced by its byte; other
// percent signs stay as they are.
std::string percent_decode(std::string_view text);

// The key of the built-in file that answers the request path `path` (as
// requested, still percent-encoded, without query). Tries the path itself, then
// with ".html", then with "/index.html", then "/index.html"; `exists` says
// whether the table holds a key. None when nothing answers.
std::optional<std::string> find_asset(std::string_view path, const std::function<bool(std::string_view)>& exists);

// The policy header of a page: the configured policy with the script hashes
// added to its script-src directive (a missing one becomes "script-src 'self'"
// and the hashes).
std::string content_security_policy(std::string_view configured, std::span<const std::string_view> script_hashes);

// The MIME type served for a file name, by extension.
std::string_view mime_type(std::string_view file_name);

// The local file a dropped "file://" URI names (empty host or "localhost",
// percent-decoded); none for other URIs and for paths holding a NUL byte.
std::optional<std::string> local_path_of_uri(std::string_view uri);

// 128 random bits as 32 hex digits: the secrets that only our page holds.
std::string random_secret();
// Equal texts, compared in constant time (no caller learns a secret a character at a time).
bool same_secret(std::string_view a, std::string_view b);

// Event names are letters, digits and "-", "/", ":", "_", and not empty.
bool valid_event_name(std::string_view name);

// `uri` without user info, query and fragment, for log lines.
std::string redact_url(std::string_view uri);

}  // namespace quorle::platform::web
