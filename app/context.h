#pragma once
// The application context: everything the desktop layer starts from, built in
// code from literal data once at start-up and only read afterwards. It holds
// the configuration record (product data, the window "main", the page's
// security settings, the plug-ins' settings), the built-in front end, the
// default window icon, the package information and the permission tables.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "platform/acl.h"
#include "platform/desktop.h"
#include "records/record.h"

namespace quorle::app {

using json::Json;

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;  // empty: none
};
// "MAJOR.MINOR.PATCH[-PRE][+BUILD]", numbers without leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);
std::string semver_text(const SemVer& v);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// A window of the configuration record; settings it leaves to the toolkit are absent.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;
  bool drag_drop_enabled = true;
  bool center = false;
  double width = 800, height = 600;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  std::string title;
  bool fullscreen = false, focus = true, focusable = true, transparent = false, maximized = false;
  bool visible = true, decorations = true;
  bool always_on_bottom = false, always_on_top = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  std::string title_bar_style = "Visible";
  bool hidden_title = false, accept_first_mouse = false, shadow = true, incognito = false;
  bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false, use_https_scheme = false;
  std::vector<uint8_t> background_color;  // red, green, blue, alpha
  bool javascript_disabled = false, allow_link_preview = true, disable_input_accessory_view = false;
  std::string scroll_bar_style = "Default";
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  // The pages' content-security policy; the scripts' hashes are added when a
  // page is served.
  std::optional<std::string> csp;
  // Files the page may load through the local-file protocol.
  platform::acl::Scope asset_scope;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_bin;
  // Plug-in name to its settings: "cli", "process", "shell", "updater".
  Json plugins;
};

struct GeneratedContext {
  AppConfig config;
  std::span<const platform::desktop::Asset> assets;
  std::span<const std::string_view> script_hashes;
  std::span<const uint8_t> icon;
  PackageInfo package;
  platform::acl::Grants acl;
};

// Builds the context; a version that does not parse throws (it cannot, with
// the literal data).
GeneratedContext generate_app_context();

// The maker's hosts and the update key, as the build sets them.
struct BuildHosts {
  std::string_view download_host_2, other_product_host, web_host, product_domain, service_host_2, maker_domain,
      service_host, file_host;
};
BuildHosts build_hosts();

// The resolved grants of the program's one capability, with the HTTP and
// file-system scopes.
platform::acl::Grants resolved_grants();

// The updater plug-in's settings as the plug-in reads them.
struct UpdaterConfig {
  std::string endpoint;
  std::string pubkey;
  std::string current_version;
};
UpdaterConfig updater_config(const GeneratedContext& context);

// The window the desktop layer creates for `w`.
platform::desktop::WindowSpec window_spec(const GeneratedContext& context, const WindowConfig& w);

// The context as indented JSON in its record order, for the developer tool.
std::string context_text(const GeneratedContext& context);

}  // namespace quorle::app
