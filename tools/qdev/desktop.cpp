// qdev desktop menu: the application menu as the program builds it.
// qdev desktop args ARG...: how quorle reads its command line (a run, help, or
//   rejected: the window opens).
// qdev desktop window-state: the window-state file's place and content.
// qdev desktop window-state save LABEL W H X Y: what the window writes when
//   the window LABEL moves there (the other windows' states kept); "OK state"
//   or "ERR reason".
// qdev desktop window [--assets DIR] [--url URL] [--screenshot PNG]: quorle's
//   window with a developer command handler (echo, emit, exit; other names go
//   to the core). The window starts hidden until its page calls
//   "plugin:window|show" (the built-in page does); with --screenshot it saves the window after three seconds
//   and ends. Needs a display (xvfb-run -a qdev desktop window ...).

#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/command_line.h"
#include "app/menu.h"
#include "app/startup.h"
#include "platform/known_folders.h"
#include "platform/window_state.h"
#include "tools/qdev/qdev.h"

namespace {

using quorle::json::Json;
namespace desktop = quorle::platform::desktop;

int menu(const qdev::Args&) {
  for (const auto& sub : quorle::app::app_menu()) {
    std::printf("%s\n", sub.title.c_str());
    for (const auto& item : sub.items) {
      if (item.id.empty())
        std::printf("  ----\n");
      else
        std::printf("  %-24s %s\n", item.id.c_str(), item.label.c_str());
    }
  }
  return 0;
}

int args(const qdev::Args& a) {
  auto parsed = quorle::app::parse_command_line(quorle::app::quorle_cli_definition(), a);
  if (!parsed.ok()) {
    std::printf("rejected (window mode): %s\n", parsed.error().c_str());
    return 0;
  }
  if (parsed->help) {
    std::printf("help:\n%s", parsed->help->c_str());
    return 0;
  }
  if (parsed->subcommand.empty()) {
    std::printf("no subcommand (window mode)\n");
    return 0;
  }
  Json options = Json::object();
  for (const auto& [name, value] : parsed->options) options[name] = value ? Json(*value) : Json();
  std::printf("%s %s\n", parsed->subcommand.c_str(), quorle::json::dump(options).c_str());
  return 0;
}

// The window's own write of its moved window: the file's other windows kept,
// the new state in, the whole file replaced.
int save_window_state(const std::filesystem::path& file, const qdev::Args& a) {
  int w = 0, h = 0, x = 0, y = 0;
  if (a.size() != 5 || !qdev::parse_int(a[1], w) || !qdev::parse_int(a[2], h) || !qdev::parse_int(a[3], x) ||
      !qdev::parse_int(a[4], y) || w <= 0 || h <= 0) {
    std::fprintf(stderr, "usage: qdev desktop window-state save LABEL W H X Y\n");
    return 2;
  }
  namespace platform = quorle::platform;
  auto states = platform::read_window_states(file);
  // The window too starts afresh from a file it cannot read.
  if (!states) states = platform::WindowStates{};
  platform::WindowState& s = (*states)[a[0]];
  s.width = uint32_t(w);
  s.height = uint32_t(h);
  s.x = s.prev_x = x;
  s.y = s.prev_y = y;
  if (auto r = platform::write_window_states(file, *states); !r) {
    std::printf("ERR %s\n", r.error().c_str());
    return 1;
  }
  std::printf("OK %s\n", quorle::records::to_text(s).c_str());
  return 0;
}

int window_state(const qdev::Args& a) {
  auto file = quorle::platform::app_data_dir() / quorle::platform::kWindowStateFile;
  if (!a.empty() && a[0] == "save") return save_window_state(file, qdev::Args(a.begin() + 1, a.end()));
  std::printf("%s\n", file.c_str());
  std::ifstream in(file);
  if (!in) {
    std::printf("(missing)\n");
    return 0;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::printf("%s\n", ss.str().c_str());
  return 0;
}

std::string shot_path;

gboolean take_shot(gpointer) {
  auto g = desktop::window_geometry("main");
  GdkPixbuf* img =
      g ? gdk_pixbuf_get_from_window(gdk_get_default_root_window(), g->x, g->y, g->width, g->height) : nullptr;
  bool ok = img && gdk_pixbuf_save(img, shot_path.c_str(), "png", nullptr, nullptr);
  if (img) g_object_unref(img);
  std::printf("%s %s\n", ok ? "saved" : "failed to save", shot_path.c_str());
  desktop::exit_process(ok ? 0 : 1);
}

int window(const qdev::Args& a) {
  quorle::app::StartOptions options;
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    if (a[i] == "--assets")
      options.asset_dir = a[i + 1];
    else if (a[i] == "--url")
      options.start_url = a[i + 1];
    else if (a[i] == "--screenshot")
      shot_path = a[i + 1];
  }
  options.handler = [](quorle::app::AppContext& app, const std::string& command, Json args, quorle::app::Reply reply) {
    if (command == "echo") {
      reply(args);
    } else if (command == "emit") {
      app.emit("main", args.value("event", std::string()), args.value("payload", Json()));
      reply(Json());
    } else if (command == "exit") {
      desktop::exit_process(args.value("code", 0));
    } else {
      quorle::app::handle_command(app, command, std::move(args), std::move(reply));
    }
  };
  if (!shot_path.empty()) {
    // Queued before the loop runs; fires once the window has had time to paint.
    g_timeout_add(3000, take_shot, nullptr);
  }
  char name[] = "quorle";
  char* argv[] = {name, nullptr};
  return quorle::app::app_main(1, argv, options);
}

qdev::Subcommand desktop_cmd(
    "desktop",
    "menu | args ARG... | window-state [save LABEL W H X Y] | window [--assets DIR] [--url URL] [--screenshot PNG]",
    [](const qdev::Args& a) -> int {
      if (a.empty()) return 2;
      qdev::Args rest(a.begin() + 1, a.end());
      if (a[0] == "menu") return menu(rest);
      if (a[0] == "args") return args(rest);
      if (a[0] == "window-state") return window_state(rest);
      if (a[0] == "window") return window(rest);
      std::fprintf(stderr, "unknown: qdev desktop %s\n", a[0].c_str());
      return 2;
    });

}  // namespace
