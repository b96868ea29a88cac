// The permission tables of the context: the resolved grants of the program's
// one capability (the window "main", the program's own page) and the scopes
// of the HTTP and file plug-ins.

#include <optional>
#include <string>
#include <vector>

#include "app/context.h"

namespace quorle::app {

namespace acl = platform::acl;

namespace {

// One grant of the capability over some commands of a plug-in. A command that
// several grants name holds one entry per grant; they differ at most in the
// scope they name.
struct GrantRow {
  std::string_view plugin;
  std::vector<std::string_view> commands;
  std::optional<uint64_t> scope = std::nullopt;
};

const std::vector<std::string_view> kWindowReads = {
    "available_monitors", "current_monitor", "cursor_position",  "get_all_windows", "inner_position",
    "inner_size",         "internal_toggle_maximize",             "is_always_on_top", "is_closable",
    "is_decorated",       "is_enabled",      "is_focused",       "is_fullscreen",   "is_maximizable",
    "is_maximized",       "is_minimizable",  "is_minimized",     "is_resizable",    "is_visible",
    "monitor_from_point", "outer_position",  "outer_size",       "primary_monitor", "scale_factor",
    "theme",              "title",
};
const std::vector<std::string_view> kPath = {"basename", "dirname", "extname", "is_absolute",
                                             "join",     "normalize", "resolve", "resolve_directory"};
const std::vector<std::string_view> kStore = {"clear", "delete", "entries", "get",   "get_store", "has",  "keys",
                                              "length", "load",  "reload",  "reset", "save",      "set",  "values"};
const std::vector<std::string_view> kUpdater = {"check", "download", "download_and_install", "install"};
const std::vector<std::string_view> kHttp = {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"};

std::vector<GrantRow> grant_rows() {
  std::vector<GrantRow> rows = {
      {"app", {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
               "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"path", kPath},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", kWindowReads},
      {"window", {"center", "close", "hide", "maximize", "minimize", "set_focus", "set_position", "set_resizable",
                  "set_size", "set_title", "show", "start_dragging", "unmaximize", "unminimize"}},
      {"clipboard-manager", {"read_text", "write_text"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      // The two scope- keys come from grouped permissions and name no command.
      {"fs", {"copy_file", "create", "exists", "mkdir", "open", "read_dir", "read_file", "read_text_file",
              "read_text_file_lines", "read_text_file_lines_next", "remove", "rename", "scope-app-index",
              "scope-app-recursive", "stat", "write", "write_file", "write_text_file"}},
      {"http", kHttp},
      {"shell", {"open"}},
      {"store", kStore},
      {"updater", kUpdater},
      // Granted a second time, and a few a third.
      {"window", kWindowReads},
      {"path", kPath},
      {"path", {"resolve_directory"}},
      {"store", kStore},
      {"updater", kUpdater},
      {"updater", {"check", "download_and_install"}},
      {"dialog", {"ask", "open", "save"}},
  };
  for (uint64_t i = 0; i < kHttp.size(); ++i) rows.push_back({"http", {kHttp[i]}, i + 1});
  return rows;
}

std::vector<std::string> http_scope(const BuildHosts& h) {
  auto https = [](std::string_view host) { return "https://" + std::string(host) + "/*"; };
  return {
      https(h.download_host_2),
      https(h.other_product_host),
      https(h.web_host),
      "http://localhost:4001/*",  // the local development service
      https("*." + std::string(h.product_domain)),
      https(h.service_host_2),
      https("*." + std::string(h.maker_domain)),
      https(h.service_host),
      https(h.file_host),
      "https://pan.baidu.com/*",
      "https://pan.quark.cn/*",
      "https://developer.nvidia.com/*",
  };
}

std::vector<std::string> fs_scope() {
  std::vector<std::string> allow = {
      "$APPDATA/**",       "$APPCACHE/**",        "$APPLOCALDATA/**",   "$DOCUMENT/**",
      "$TEMP/**",          "$HOME/Desktop/**",    "$HOME/Downloads/**", "$HOME/Movies/**",
      // The Linux counterpart of the macOS movies folder.
      "$VIDEO/**",
      "$HOME/Documents/**", "/Volumes/**",        "/Users/**",          "$HOME/Library/**",
  };
  for (char drive = 'A'; drive <= 'Z'; ++drive) allow.push_back(std::string(1, drive) + ":\\**");
  return allow;
}

}  // namespace

acl::Grants resolved_grants() {
  acl::Grants g;
  for (const GrantRow& row : grant_rows())
    for (auto command : row.commands)
      g.allowed["plugin:" + std::string(row.plugin) + "|" + std::string(command)].push_back(
          {acl::Origin::Local, {"main"}, row.scope});
  acl::Scope http{http_scope(build_hosts()), {}};
  for (uint64_t id = 1; id <= kHttp.size(); ++id) g.command_scopes[id] = http;
  g.global_scopes["fs"] = {fs_scope(), {}};
  return g;
}

}  // namespace quorle::app
