#include "platform/opener.h"

#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>

#include "platform/process.h"

namespace quorle::platform {

namespace fs = std::filesystem;

bool is_openable(std::string_view target) {
  if (target.starts_with('/')) return true;
  auto colon = target.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(target.substr(0, colon));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return scheme == "file" || scheme == "http" || scheme == "https";
}

Result<void> open_with_system(const std::string& target) {
  if (!is_openable(target)) return fail("只能打开绝对路径或 file:、http:、https: 链接");
  auto r = spawn_detached("xdg-open", {target});
  if (r.ok()) return r;
  // Desktops without xdg-utils still have GIO's launcher.
  if (auto gio = spawn_detached("gio", {"open", target}); gio.ok()) return gio;
  return r;
}

namespace {

// Asks the session's file manager to show the item. False when there is no
// session bus or no such service, or it refused.
bool show_item(const fs::path& path) {
  // Without an address GIO would try to start a bus of its own.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  bool shown = false;
  if (uri) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    shown = reply != nullptr;
    if (reply) g_variant_unref(reply);
    if (err) g_error_free(err);
    g_free(uri);
  }
  g_object_unref(bus);
  return shown;
}

}  // namespace

Result<void> reveal_in_file_manager(const fs::path& path) {
  if (show_item(path)) return {};
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = "/";
  return open_with_system(folder.string());
}

}  // namespace quorle::platform
