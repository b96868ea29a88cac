#pragma once
// Our desktop layer: one GTK main loop, windows by label, each a menu bar over
// a web view that shows the front end from the custom scheme quorle://localhost/,
// and the bridge between the page and the core. Nothing above platform/ sees GTK.
//
// Threads: everything here runs on the main thread except `emit`, `post` and
// the reply function handed to the invoke handler, which may be called from any
// thread (they go through the main loop).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/json.h"
#include "records/result.h"

namespace quorle::platform::desktop {

// One file of the page, built into the program as one Brotli stream.
struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view brotli;
};

// A built-in file as served: its key and its decoded bytes.
struct ServedFile {
  std::string key;
  std::string bytes;
};
// The file of `assets` that answers the request path `path` (still
// percent-encoded; the page itself for paths with no file), or none.
std::optional<ServedFile> built_in_file(std::span<const Asset> assets, std::string_view path);

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowSpec {
  std::string label = "main";
  std::string title;
  int width = 1280;
  int height = 800;
  bool center = false;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  std::optional<Rgba> background;
  // 128 x 128 pixels, 4 bytes each (red, green, blue, alpha); none: the
  // toolkit's own icon. Referenced, so it must outlive the window.
  std::span<const uint8_t> icon;
  std::span<const Asset> assets;
  // The content-security policy of the built-in pages and the hashes of the
  // scripts they may run; no header when the policy is empty.
  std::string content_security_policy;
  std::span<const std::string_view> script_hashes;
  // Development and tests only: serve the page from this folder instead of the
  // built-in table (without a policy); start at `url` instead of the origin's
  // root.
  std::filesystem::path asset_dir;
  std::string url;
  // Settings the page reads at start-up as window.__QUORLE__.config (an object).
  json::Json page_config;
};

// Answers one page call; the first call wins, later ones are dropped.
using Reply = std::function<void(Result<json::Json>)>;
// A page call: on the main thread, with the label of the calling window.
using InvokeHandler =
    std::function<void(const std::string& window, const std::string& command, json::Json args, Reply reply)>;
// Decides a page's plug-in call ("plugin:NAME|COMMAND") before any plug-in
// sees it, given the calling window's label; the error text refuses it.
using PluginGate = std::function<Result<void>(const std::string& window, const std::string& key)>;
// A menu choice, by item id, on the main thread.
using MenuHandler = std::function<void(const std::string& id)>;
using LinkOpener = std::function<void(const std::string& url)>;
// The user closes a window (its title bar's button), on the main thread:
// true when the handler takes the close over, and the window stays until it
// ends the program itself.
using CloseHandler = std::function<bool(const std::string& window)>;

struct MenuItem {
  std::string id;  // empty: a separator
  std::string label;
};
struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

// Opens the display. Fails where there is none; nothing else here works then.
Result<void> init();
bool initialised();

void set_invoke_handler(InvokeHandler handler);
// Without a gate every plug-in call is refused.
void set_plugin_gate(PluginGate gate);
void set_menu_handler(MenuHandler handler);
// Where http(s) links the user follows go; the system's opener by default.
void set_link_opener(LinkOpener opener);
// Without a handler a closed window goes at once.
void set_close_handler(CloseHandler handler);
// Closes the window as its title bar's button does (the handler is asked).
void request_close(const std::string& label);
// Closes the window `label` each time the process gets the signal `signo`
// (SIGUSR2), as its close button does: for test runs, whose driver cannot
// reach the title bar, nor the page while a question of the page is open.
void close_on_signal(int signo, const std::string& label);
// Keeps every window's size, position and flags in `file`: restored when the
// window is created, saved whenever it moves, resizes or changes state.
void persist_window_state(std::filesystem::path file);

Result<void> create_window(const WindowSpec& spec);
bool has_window(const std::string& label);

// The label under which an event goes to every window.
inline constexpr const char* kEveryWindow = "*";

// Sends `event` with `payload` to the page of window `label` (or of every
// window). False when the name breaks the event-name rules; a missing window
// drops the event.
bool emit(const std::string& label, const std::string& event, const json::Json& payload);
// The same with the payload's JSON text as written.
bool emit_text(const std::string& label, const std::string& event, const std::string& payload);

// Replaces the application menu (every window's menu bar).
Result<void> set_app_menu(const std::vector<Submenu>& menu);
// Chooses a menu item as the user would (tools and tests).
bool activate_menu_item(const std::string& id);

bool center_window(const std::string& label);
bool show_window(const std::string& label);
// Whether the window is mapped on screen.
bool window_visible(const std::string& label);

// Runs `script` in the window's page as the program's own (not subject to the
// page's policy) and drops its value (tools and tests).
bool evaluate_script(const std::string& label, const std::string& script);

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;  // physical pixels, outer position and content size
  int menu_bar_height = 0;
};
std::optional<WindowGeometry> window_geometry(const std::string& label);
bool set_window_geometry(const std::string& label, int x, int y, int width, int height);

// Physical pixels.
struct ScreenSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
// The size of the monitor that holds most of the window; for a window not shown
// yet, of the monitor at its position, else of the primary one. None without
// the window or any monitor.
std::optional<ScreenSize> window_monitor_size(const std::string& label);
// The size of the primary monitor (the one at the desktop's origin when the
// display names none).
std::optional<ScreenSize> primary_monitor_size();
// Resizes the window's content to `width` by `height` physical pixels (within
// what the display allows, at least 1 by 1).
Result<void> resize_window(const std::string& label, uint32_t width, uint32_t height);

// Lets a WebDriver session drive the program (its --automation run): before
// any window is created. The session takes the main window's view.
void allow_automation();

// Moves the window's outer corner to (x, y) physical pixels.
bool move_window(const std::string& label, int x, int y);

struct FileDialog {
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
  std::string start_dir;  // the folder shown first; empty: the toolkit's choice
};
// A modal file or folder chooser over the window; none when cancelled.
std::optional<std::vector<std::string>> choose_files(const std::string& label, const FileDialog& dialog);

struct ConfirmDialog {
  std::string message, title, ok_label = "确认", cancel_label = "取消";
};
// A modal question over the window: true for OK.
bool confirm(const std::string& label, const ConfirmDialog& dialog);

// The clipboard's text (empty when it holds none); none without a display.
std::optional<std::string> clipboard_text();
bool set_clipboard_text(const std::string& text);

// Runs `fn` on the main thread.
void post(std::function<void()> fn);
// Runs `fn` on the main thread and waits for it: at once when called there,
// else through the loop. False when there is no display, or the loop did not
// get to it within `timeout` (it may still run later, so `fn` must own what
// it touches).
bool run_on_main(std::function<void()> fn, std::chrono::milliseconds timeout = std::chrono::seconds(10));
void run();

// Flushes standard output and error and ends the process at once: nothing
// that the loop or static destructors would do at the end runs.
[[noreturn]] void exit_process(int code);

}  // namespace quorle::platform::desktop
