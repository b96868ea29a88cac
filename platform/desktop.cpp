/*
 * Runs the program's GTK windows, each around one WebKit view, and carries calls and events
 * between page and program. A page call arrives as a script message, is checked for origin and
 * bridge key, passes the plug-in gate if its name asks for it, and reaches the invoke handler; the
 * reply goes back through post() as a script that settles the page's promise. Windows, handlers
 * and window states share one process-wide record, desk(), and other threads get their GTK work
 * done through post() or run_on_main(). init() must succeed before create_window();
 * persist_window_state() and allow_automation() affect only windows made after them.
 */
#include "platform/desktop.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/compression.h"
#include "platform/media_route.h"
#include "platform/temp_files.h"
#include "platform/thread_pool.h"
#include "platform/web_rules.h"
#include "platform/window_state.h"

namespace quorle::platform::desktop {

namespace fs = std::filesystem;
using json::Json;

namespace {

// The page side of the bridge, injected into the top frame before any page
// script runs. Calls carry {id, cmd, args} as one JSON text; the core settles
// them by id and delivers events by name. The message handler is reachable from
// every frame of the view, so each call starts with this process's bridge key,
// which only this script holds (in a closure, with the functions it needs taken
// before any page script runs): a message without it came from another frame.
constexpr std::string_view kBridgeKeyMark = "@BRIDGE_KEY@";
// The two marks are filled in by bridge_script. invoke stores the promise under its id before
// posting, so a reply always finds it, and drops it again if posting throws. emit walks a copy of
// the listener set, so a listener may remove itself while it runs. The property is defined without
// a writable flag and its value is frozen, so page code cannot swap the functions.
constexpr const char* kBridgeScript = R"JS((function () {
  if (window.__QUORLE__) return;
  const key = "@BRIDGE_KEY@";
  const handler = window.webkit.messageHandlers.quorle;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      const id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        post(key + stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args }));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }
  function settle(id, ok, value) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  }
  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return function () { const s = listeners.get(event); if (s) s.delete(handler); };
  }
  function emit(event, payload) {
    const s = listeners.get(event);
    if (!s) return;
    Array.from(s).forEach(function (fn) {
      try { fn({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  function report(text) {
    try { post(key + stringify({ report: String(text) })); } catch (e) {}
  }
  const config = Object.freeze(@PAGE_CONFIG@);
  Object.defineProperty(window, "__QUORLE__", {
    value: Object.freeze({ invoke: invoke, listen: listen, settle: settle, emit: emit, report: report, config: config }),
  });
})();)JS";

// Must equal the handler name the bridge script reads from window.webkit.messageHandlers; it is
// also the detail of the signal that create_window connects.
constexpr const char* kMessageHandler = "quorle";

// 128 random bits as hex, made once per process.
const std::string& bridge_key() {
  static const std::string key = web::random_secret();
  return key;
}

constexpr std::string_view kPageConfigMark = "@PAGE_CONFIG@";

// The bridge script with this process's key and the page's settings in it.
std::string bridge_script(const Json& page_config) {
  // The settings go in last, so text in them that happens to look like the key mark is never
  // replaced. Settings that are not an object become {}, which lets the page read a missing
  // setting as undefined.
  std::string script = kBridgeScript;
  script.replace(script.find(kBridgeKeyMark), kBridgeKeyMark.size(), bridge_key());
  Json config = page_config.is_object() ? page_config : Json::object();
  script.replace(script.find(kPageConfigMark), kPageConfigMark.size(), json::dump(config));
  return script;
}

// The message without its leading bridge key; none when the key is not there.
// Compared in constant time, so no frame can learn the key a character at a time.
std::optional<std::string_view> strip_bridge_key(std::string_view message) {
  // The length is tested first so that two texts of equal size are compared. The result is a view
  // into the message, so the caller must keep the message's memory until it has finished with the
  // rest.
  const std::string& key = bridge_key();
  if (message.size() < key.size() || !web::same_secret(message.substr(0, key.size()), key)) return std::nullopt;
  return message.substr(key.size());
}
// Name under which a menu item carries its id as GObject data; on_menu_activate and find_menu_item
// read it back. Separators and submenu titles have none.
constexpr const char* kMenuIdKey = "quorle-menu-id";
// An icon is used only when it has exactly 128 * 128 * 4 = 65536 bytes, four per pixel.
constexpr int kIconSide = 128;

// One top-level window and what belongs to it. The signal handlers hold plain pointers to this
// object, so it lives on the heap, owned by desk().windows, and keeps its address until on_destroy
// erases it.
struct Window {
  WindowSpec spec;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menu_bar = nullptr;
  WebKitWebView* view = nullptr;
  // Loaded first, loaded again after the page's process ends, and let through by on_decide_policy
  // without a verdict.
  std::string start_url;
  // Bumped on every committed page load, so a reply meant for an earlier page
  // never settles a call of the next one.
  uint64_t generation = 0;
  // The last state noted or restored. state_saved stays false until save_state has run once, so
  // the first state is passed on even if it equals the restored one.
  WindowState state;
  bool state_saved = false;
  // A size asked for that the window system has not confirmed yet: centring
  // right after a resize must use it, not the old size.
  std::optional<std::pair<int, int>> pending_size;
  // Reloads after the page's process ended, counted per minute.
  int reloads = 0;
  // Start of the minute that reloads counts in.
  std::chrono::steady_clock::time_point reloads_since{};
};

// The window-state file's writer. The main thread notes every new state; the
// file is written on the shared pool once the window has come to rest (a drag
// gives dozens of configure events a second, each of which was a synced write
// on the GTK thread), one write at a time with the latest state winning. A
// close and the way out write what is not written yet where they are called.
class StateWriter {
 public:
  // The state as the file holds it at start.
  void start(fs::path file, WindowStates states) {
    // The states just read count as already written, so a write before anything has changed leaves
    // the file alone.
    std::lock_guard lock(mu_);
    file_ = std::move(file);
    latest_ = states;
    written_ = std::move(states);
  }
  void note(const WindowStates& states) {
    std::lock_guard lock(mu_);
    latest_ = states;
  }
  void write_soon() {
    // Sets the wish for a write and starts a pool job only when none is running. If a job is
    // running, its loop in drain sees due_ and goes round once more.
    std::lock_guard lock(mu_);
    due_ = true;
    if (writing_) return;  // the write under way looks again when it is done
    writing_ = true;
    shared_pool().submit([this] {
      std::unique_lock lock(mu_);
      drain(lock);
    });
  }
  // From any thread; touches no GTK.
  void write_now() {
    // Waits for a write under way, then takes over the writer's role on the calling thread. On
    // return the latest state has been tried, not merely queued, which is what a closing program
    // needs.
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return !writing_; });
    due_ = true;
    writing_ = true;
    drain(lock);
  }

 private:
  // Called with the lock held and writing_ already set, by one thread at a time. Example: state A
  // is being written when B is noted and write_soon runs again; due_ is true once more, so after A
  // the loop turns and writes B.
  void drain(std::unique_lock<std::mutex>& lock) {
    while (due_) {
      due_ = false;
      // An empty path means start() was never called. The continue goes back to the loop test, so
      // an unchanged state ends the loop without touching the disk.
      if (file_.empty() || (written_ && *written_ == latest_)) continue;
      // The file is written from copies with the lock released, so note() on the main thread does
      // not wait for the disk.
      WindowStates states = latest_;
      const fs::path file = file_;
      lock.unlock();
      auto r = write_window_states(file, states);
      if (!r.ok()) {
        std::printf("[desktop] 保存窗口状态失败: %s\n", r.error().c_str());
        std::fflush(stdout);
      }
      lock.lock();
      // A write that failed is tried again by the next one.
      if (r.ok()) written_ = std::move(states);
    }
    // Cleared under the same lock as the last look at due_, so a write_soon that comes now starts
    // a new job and no request falls between the two.
    writing_ = false;
    idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable idle_;
  fs::path file_;
  WindowStates latest_;
  // What the file is known to hold; compared with latest_ to skip needless writes.
  std::optional<WindowStates> written_;
  // due_ says a write is wanted; writing_ says some thread is in drain or about to enter it.
  bool due_ = false, writing_ = false;
};

// How long the window stays still before its state is written.
constexpr guint kStateQuietMs = 500;

// The state shared by all functions here. It has no lock of its own, apart from the one inside
// state_writer, so its maps and handlers belong to the main thread.
struct Desktop {
  bool ready = false;
  std::thread::id main_thread;
  std::map<std::string, std::unique_ptr<Window>> windows;
  InvokeHandler invoke;
  PluginGate plugin_gate;
  MenuHandler on_menu;
  LinkOpener open_link;
  CloseHandler on_close;
  // Set by persist_window_state; while it is empty, save_state does nothing.
  std::optional<fs::path> state_file;
  WindowStates states;
  StateWriter state_writer;
  // Id of the pending quiet-time timer; 0 means that none is running.
  guint state_timer = 0;
  // None until set_app_menu is called, and windows then have no menu bar.
  std::optional<std::vector<Submenu>> menu;
  bool scheme_registered = false;
  bool automation = false;
};

// Lives until the process ends; nothing here is torn down.
Desktop& desk() {
  // Allocated and never deleted, so static destruction at exit cannot take it from a pool thread
  // that still uses state_writer.
  static Desktop* d = new Desktop;
  return *d;
}

Window* find_window(const std::string& label) {
  auto it = desk().windows.find(label);
  return it == desk().windows.end() ? nullptr : it->second.get();
}

// Needed where WebKit hands over only the view, as for a request of the custom scheme. Null for a
// view that belongs to none of the windows.
Window* find_window(WebKitWebView* view) {
  for (auto& [label, w] : desk().windows)
    if (w->view == view) return w.get();
  return nullptr;
}

// Judges the address the view shows now. It guards both directions: messages coming from the page,
// and the events and replies sent to it. A view that has loaded nothing yet has no address and
// does not count.
bool shows_app_page(Window* w) {
  const char* uri = webkit_web_view_get_uri(w->view);
  return uri && web::is_app_origin(uri);
}

// Starts the script and returns at once. No callback is given, so neither its value nor an error
// in it comes back.
void run_script(Window* w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void open_in_system(const std::string& url) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::printf("[desktop] 无法打开链接 %s: %s\n", web::redact_url(url).c_str(), err ? err->message : "");
    std::fflush(stdout);
    if (err) g_error_free(err);
  }
}

// ---- window state ----------------------------------------------------------

// Notes the window's state at each move, resize or change of its flags.
void save_state(Window* w) {
  if (!desk().state_file) return;
  // A window that is not realised has no GdkWindow and so no flags to read. A minimised one keeps
  // the state noted before it was minimised.
  GdkWindow* gw = gtk_widget_get_window(w->window);
  if (!gw) return;
  GdkWindowState flags = gdk_window_get_state(gw);
  if (flags & GDK_WINDOW_STATE_ICONIFIED) return;
  // GTK counts in logical pixels and the stored state in device pixels: a window 800 wide at scale
  // 2 is kept as 1600.
  int scale = gtk_widget_get_scale_factor(w->window);
  // Starts from the previous state, so the normal size and position carry over untouched while the
  // window is maximised or full screen.
  WindowState s = w->state;
  s.maximized = flags & GDK_WINDOW_STATE_MAXIMIZED;
  s.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
  s.visible = gtk_widget_get_visible(w->window);
  s.decorated = gtk_window_get_decorated(GTK_WINDOW(w->window));
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  s.x = x * scale;
  s.y = y * scale;
  // Size and prev position keep the normal window, which is what the user
  // gets back after leaving maximised or full-screen mode.
  if (!s.maximized && !s.fullscreen) {
    s.width = uint32_t(width * scale);
    s.height = uint32_t(height * scale);
    s.prev_x = s.x;
    s.prev_y = s.y;
  }
  // GTK sends many events that change nothing noted here; returning early also leaves a running
  // timer alone, so such events do not put the write off.
  if (w->state_saved && s == w->state) return;
  w->state = s;
  w->state_saved = true;
  desk().states[w->spec.label] = s;
  desk().state_writer.note(desk().states);
  // Written once no move or resize has come for a moment.
  if (desk().state_timer) g_source_remove(desk().state_timer);
  // Each new state restarts the 500 ms. The callback clears the id first because returning
  // G_SOURCE_REMOVE destroys the source, and its id must not be passed to g_source_remove
  // afterwards.
  desk().state_timer = g_timeout_add(kStateQuietMs, [](gpointer) -> gboolean {
    desk().state_timer = 0;
    desk().state_writer.write_soon();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// The last state is never lost to a close or an exit inside the quiet time.
void write_state_now() {
  // exit_process may come here from another thread, which must leave the main loop's timer alone.
  // Should that timer still fire, write_soon finds the state already written and does nothing.
  if (desk().state_timer && std::this_thread::get_id() == desk().main_thread) {
    g_source_remove(desk().state_timer);
    desk().state_timer = 0;
  }
  desk().state_writer.write_now();
}

// Takes logical coordinates. The right and bottom edges are outside: on a monitor at x = 0 with
// width 1920, x = 1919 is on it and x = 1920 belongs to a neighbour, if there is one.
bool on_monitor(int x, int y) {
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    if (x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height) return true;
  }
  return false;
}

// Runs in create_window after the spec's own size and decoration were set, so stored values win,
// and before the window is shown. The stored visible flag is not applied; spec.visible decides
// that.
void restore_state(Window* w) {
  auto it = desk().states.find(w->spec.label);
  if (it == desk().states.end()) return;
  const WindowState& s = it->second;
  GtkWindow* win = GTK_WINDOW(w->window);
  GdkMonitor* primary = gdk_display_get_primary_monitor(gdk_display_get_default());
  // The window is on no monitor yet, so the primary monitor's scale turns device pixels back into
  // logical ones: 1600 stored at scale 2 gives 800.
  int scale = primary ? gdk_monitor_get_scale_factor(primary) : 1;
  // A stored size with a zero in it keeps the size from the spec.
  if (s.width > 0 && s.height > 0) gtk_window_set_default_size(win, int(s.width) / scale, int(s.height) / scale);
  // A monitor that is gone must not leave the window off screen.
  if (on_monitor(s.prev_x / scale, s.prev_y / scale)) gtk_window_move(win, s.prev_x / scale, s.prev_y / scale);
  gtk_window_set_decorated(win, s.decorated);
  if (s.maximized) gtk_window_maximize(win);
  if (s.fullscreen) gtk_window_fullscreen(win);
  // Makes the restored state the base for save_state, so a window that opens maximised still knows
  // its normal size.
  w->state = s;
}

// An asked-for size is dropped only when an event reports exactly that size; events still carrying
// the old size leave it pending. FALSE lets GTK go on with its own handling.
gboolean on_configure(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->pending_size && event->configure.width == w->pending_size->first &&
      event->configure.height == w->pending_size->second)
    w->pending_size.reset();
  save_state(w);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
  save_state(static_cast<Window*>(data));
  return FALSE;
}

// ---- menu -----------------------------------------------------------------

void on_menu_activate(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kMenuIdKey));
  if (id && desk().on_menu) desk().on_menu(id);
}

// Turns the menu description into widgets; an item with an empty id becomes a separator. A new bar
// is built for each window, since a GTK widget can have only one parent.
GtkWidget* build_menu_bar(const std::vector<Submenu>& menu) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* list = gtk_menu_new();
    for (const auto& item : sub.items) {
      GtkWidget* mi;
      if (item.id.empty()) {
        mi = gtk_separator_menu_item_new();
      } else {
        mi = gtk_menu_item_new_with_label(item.label.c_str());
        // The item owns a copy of the id and frees it with itself, so the menu description need
        // not outlive the bar.
        g_object_set_data_full(G_OBJECT(mi), kMenuIdKey, g_strdup(item.id.c_str()), g_free);
        g_signal_connect(mi, "activate", G_CALLBACK(on_menu_activate), nullptr);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(list), mi);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), list);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  gtk_widget_show_all(bar);
  return bar;
}

void install_menu(Window* w) {
  // Destroying the old bar also takes it out of the box. The pointer is cleared straight away,
  // because without a menu the function returns before setting a new one.
  if (w->menu_bar) gtk_widget_destroy(w->menu_bar);
  w->menu_bar = nullptr;
  if (!desk().menu) return;
  w->menu_bar = build_menu_bar(*desk().menu);
  gtk_box_pack_start(GTK_BOX(w->box), w->menu_bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(w->box), w->menu_bar, 0);
}

// Searches depth first and stops at the first match, so with a repeated id the earlier item wins.
// The list from gtk_container_get_children is ours to free, but the items in it still belong to
// the container.
GtkMenuItem* find_menu_item(GtkWidget* shell, const std::string& id) {
  GtkMenuItem* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c && !found; c = c->next) {
    if (!GTK_IS_MENU_ITEM(c->data)) continue;
    auto* mi = GTK_MENU_ITEM(c->data);
    const char* mid = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), kMenuIdKey));
    if (mid && id == mid)
      found = mi;
    else if (GtkWidget* sub = gtk_menu_item_get_submenu(mi))
      found = find_menu_item(sub, id);
  }
  g_list_free(children);
  return found;
}

// ---- page bridge ------------------------------------------------------------

// A page's report as one log line of bounded length, cut at a character boundary.
std::string page_report_line(std::string text) {
  // Counted in bytes, without the three dots added after a cut. Line breaks become spaces first,
  // so one report stays one line.
  constexpr std::size_t kMaxReport = 2000;
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  if (text.size() > kMaxReport) {
    // UTF-8 continuation bytes have the top bits 10. If a three-byte character starts at byte
    // 1999, byte 2000 is a continuation, so the cut moves back to 1999 and the whole character
    // goes.
    std::size_t cut = kMaxReport;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return text;
}

// Entry point for everything the page posts. A message is dropped unless the view shows an app
// page, the value is a string, the bridge key leads it and the rest is a JSON object; only then is
// it taken as a report or a call.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!shows_app_page(w)) {
    const char* uri = webkit_web_view_get_uri(w->view);
    std::printf("[desktop] 拒绝来自其他来源页面的调用: %s\n", web::redact_url(uri ? uri : "").c_str());
    std::fflush(stdout);
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  auto body = strip_bridge_key(text);
  if (!body) {
    g_free(text);
    std::printf("[desktop] 拒绝来自子框架的调用\n");
    std::fflush(stdout);
    return;
  }
  // body points into text, so text may be freed only after the parse.
  auto message = json::parse(*body);
  g_free(text);
  if (!message || !message->is_object()) return;
  // A failure the page met (a panel that could not draw): one line of our log.
  if (auto r = message->find("report"); r != message->end() && r->is_string()) {
    std::printf("[page] %s\n", page_report_line(r->get<std::string>()).c_str());
    std::fflush(stdout);
    return;
  }
  const Json& id = (*message)["id"];
  const Json& cmd = (*message)["cmd"];
  // Without an integer id there is no promise to answer, so such a message is dropped without a
  // reply.
  if (!id.is_number_integer() || !cmd.is_string()) return;
  Json args = message->contains("args") ? (*message)["args"] : Json::object();

  // Shared by all copies of the reply. The atomic exchange lets only the first answer through,
  // even if two threads answer at once.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The reply may run long after this function, when the window may be gone, so it keeps the label
  // and generation by value and not the Window pointer.
  std::string label = w->spec.label;
  uint64_t generation = w->generation;
  std::string call_id = std::to_string(id.get<int64_t>());
  Reply reply = [answered, label, generation, call_id](Result<Json> r) {
    if (answered->exchange(true)) return;
    std::string script = "window.__QUORLE__&&window.__QUORLE__.settle(" + call_id + "," +
                         (r.ok() ? "true," + json::dump(*r) : "false," + json::dump(Json(r.error()))) + ")";
    // The window is looked up when the task runs on the main loop. Example: a call made in
    // generation 3 is answered after a reload, in generation 4. A new page counts its ids from 1
    // again, so the old answer could settle a different call there; it is dropped instead.
    post([label, generation, script] {
      Window* w = find_window(label);
      if (w && w->generation == generation && shows_app_page(w)) run_script(w, script);
    });
  };
  std::string command = cmd.get<std::string>();
  // The plug-ins reach the user's files and the network: each call is checked
  // before any plug-in sees it.
  if (command.starts_with("plugin:")) {
    // With no gate set, plug-in calls are refused. The refusal goes through reply, so the page's
    // promise is rejected and does not hang.
    auto admitted = desk().plugin_gate ? desk().plugin_gate(label, command)
                                       : Result<void>(fail("Command " + command + " not allowed by ACL"));
    if (!admitted) {
      reply(fail(admitted.error()));
      return;
    }
  }
  if (!desk().invoke) {
    reply(fail("Command " + command + " not found"));
    return;
  }
  desk().invoke(label, command, std::move(args), std::move(reply));
}

// Response decisions are left to WebKit by returning FALSE. The remaining types are navigations
// and new windows, for which the cast to a navigation decision holds. Every path after that
// settles the decision itself and returns TRUE.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* w = static_cast<Window*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // Tells a clicked link from a navigation by script or redirect; navigation_verdict takes this
  // into account.
  bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // The page the program itself opened is always allowed in place.
  if (!new_window && uri == w->start_url) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  switch (web::navigation_verdict(uri, link, new_window)) {
    case web::Navigation::Allow:
      webkit_policy_decision_use(decision);
      break;
    case web::Navigation::OpenExternally:
      // The view stays on its page while the address goes to the link opener.
      webkit_policy_decision_ignore(decision);
      if (desk().open_link) desk().open_link(uri);
      break;
    case web::Navigation::Refuse:
      webkit_policy_decision_ignore(decision);
      std::printf("[desktop] 已拒绝导航: %s\n", web::redact_url(uri).c_str());
      std::fflush(stdout);
      break;
  }
  return TRUE;
}

// Null tells WebKit that no view was made, so a page cannot open a second window here.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Commit is the moment when the new document replaces the old one. Replies to calls made before it
// carry the old generation and are dropped from then on.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<Window*>(data)->generation;
}

// ---- the page's alert and confirm boxes ----------------------------------------
// Shown as the program's own dialogs, modal over the window and titled like it,
// with the buttons the page asked for; the web view's own box would carry the
// page's address as its title. A WebDriver session can read and answer only the
// web view's own boxes, so a driven run keeps those.

void on_script_dialog_response(GtkDialog* dialog, int response, gpointer data) {
  // A confirm box counts as accepted only on OK; Cancel, Escape and closing the dialog all mean
  // no. Closing the script dialog lets the page's script go on, and the unref gives back the
  // reference taken in on_script_dialog.
  auto* script = static_cast<WebKitScriptDialog*>(data);
  if (webkit_script_dialog_get_dialog_type(script) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(script, response == GTK_RESPONSE_OK);
  webkit_script_dialog_close(script);
  webkit_script_dialog_unref(script);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script, gpointer data) {
  if (desk().automation) return FALSE;
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  // Other kinds, such as prompt, stay with the web view: FALSE asks WebKit for its own box.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWindow* parent = GTK_WINDOW(static_cast<Window*>(data)->window);
  // The page's text is passed as an argument of "%s", so percent signs in it are shown and not
  // read as a format.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                             GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(script));
  const char* title = gtk_window_get_title(parent);
  gtk_window_set_title(GTK_WINDOW(dialog), title ? title : "");
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) gtk_dialog_add_button(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "确定", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // The page waits until the dialog is answered; the main loop keeps running.
  webkit_script_dialog_ref(script);
  // The added reference keeps the script dialog alive after this handler returns; the response
  // handler uses it and then releases it.
  g_signal_connect(dialog, "response", G_CALLBACK(on_script_dialog_response), script);
  gtk_widget_show(dialog);
  return TRUE;
}

// ---- files dropped on the window ---------------------------------------------
// Files dragged in from other programs reach the page as its drop event with
// their paths (the view by itself would navigate to the first file). Drags
// that start inside the page keep the view's own handling.

constexpr const char* kDropEvent = "quorle://drag-drop";

// A source widget exists only when the drag began inside this program. Of the other drags only
// those offering a URI list count as files. The target list belongs to the context and is not
// freed.
bool external_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

// The page draws the hints of its controls itself. The view's own tooltips are
// popup windows that could stay up after the pointer left and later paint as a
// blank box, so the view never gets to show one: whenever it asks for them,
// the request is taken back.
void on_view_has_tooltip(GObject* view, GParamSpec*, gpointer) {
  // Setting the property raises this same signal again; the test ends that second call, which
  // would otherwise go on without end.
  if (gtk_widget_get_has_tooltip(GTK_WIDGET(view))) gtk_widget_set_has_tooltip(GTK_WIDGET(view), FALSE);
}

// Stopping the emission keeps the view's own handler from seeing the drag. The handler must then
// answer the source itself: gdk_drag_status offers a copy, and TRUE says that a drop is possible
// here.
gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, int, int, guint time, gpointer) {
  if (!external_file_drag(context)) return FALSE;
  g_signal_stop_emission_by_name(view, "drag-motion");
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer) {
  if (external_file_drag(context)) g_signal_stop_emission_by_name(view, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, int, int, guint time, gpointer) {
  if (!external_file_drag(context)) return FALSE;
  g_signal_stop_emission_by_name(view, "drag-drop");
  // The data does not come back from this call. It arrives in on_drag_data_received, which also
  // has to finish the drag.
  gtk_drag_get_data(view, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* view, GdkDragContext* context, int x, int y, GtkSelectionData* data, guint,
                           guint time, gpointer user) {
  if (!external_file_drag(context)) return;
  g_signal_stop_emission_by_name(view, "drag-data-received");
  Json paths = Json::array();
  // Entries that have no local path are skipped, so a mixed drop still delivers its local files.
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u)
      if (auto p = web::local_path_of_uri(*u)) paths.push_back(std::move(*p));
    g_strfreev(uris);
  }
  // The drag is finished on this path even when nothing usable came, or the source would go on
  // waiting. It counts as a success only with at least one path, and FALSE keeps the source from
  // deleting its files.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (paths.empty()) return;
  // What the user drops, the page may play.
  if (auto* route = program_media_route())
    for (const Json& p : paths) route->admit(p.get<std::string>());
  // The paths are admitted to the media route before the event is sent, so a page that plays a
  // file as soon as it gets the event finds it allowed. x and y are relative to the view.
  auto* w = static_cast<Window*>(user);
  emit(w->spec.label, kDropEvent, Json{{"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
}

// ---- the custom scheme ------------------------------------------------------

void finish_not_found(WebKitURISchemeRequest* request, const std::string& path) {
  GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

// Takes over the caller's reference to bytes and releases it, so the caller must not use bytes
// afterwards. An empty policy sends no policy header.
void finish_with(WebKitURISchemeRequest* request, GBytes* bytes, std::string_view mime, const std::string& policy = {}) {
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  std::string type(mime);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  if (!policy.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

GBytes* bytes_of(std::string data) {
  // GBytes will point straight at the text, so the string is first moved to the heap and its
  // address taken there; a short string keeps its characters inside the object itself. The free
  // function deletes the string with the last reference.
  auto* owned = new std::string(std::move(data));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

void serve_from_folder(WebKitURISchemeRequest* request, const fs::path& folder, const std::string& raw_path) {
  // Gives null when the escapes cannot be decoded; the path is then treated as empty.
  char* decoded = g_uri_unescape_string(raw_path.c_str(), nullptr);
  std::string path = decoded ? decoded : "";
  g_free(decoded);
  auto file = web::asset_file(folder, path);
  if (!file) return finish_not_found(request, path);
  std::ifstream in(*file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  finish_with(request, bytes_of(ss.str()), web::mime_type(file->filename().string()));
}

void serve_built_in(WebKitURISchemeRequest* request, const WindowSpec& spec, const std::string& raw_path) {
  // The file is unpacked for each request and nothing is cached. Only an .html file gets the
  // policy, built from the window's policy text and script hashes.
  auto file = built_in_file(spec.assets, raw_path);
  if (!file) {
    std::printf("[desktop] asset not found: %s\n", raw_path.c_str());
    std::fflush(stdout);
    return finish_not_found(request, raw_path);
  }
  std::string policy;
  if (file->key.ends_with(".html") && !spec.content_security_policy.empty())
    policy = web::content_security_policy(spec.content_security_policy, spec.script_hashes);
  auto mime = web::mime_type(file->key);
  finish_with(request, bytes_of(std::move(file->bytes)), mime, policy);
}

// One handler serves all windows, so the view tells whose files are meant. A request from an
// unknown view or for another origin is answered as not found. A set asset_dir wins over the
// built-in files.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  Window* w = find_window(webkit_uri_scheme_request_get_web_view(request));
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string raw_path = path ? path : "";
  if (!w || !web::is_app_origin(uri)) return finish_not_found(request, raw_path);
  if (!w->spec.asset_dir.empty()) return serve_from_folder(request, w->spec.asset_dir, raw_path);
  serve_built_in(request, w->spec, raw_path);
}

void register_scheme() {
  // Each create_window comes here, but all windows share the default context and a scheme can be
  // registered there only once.
  if (desk().scheme_registered) return;
  desk().scheme_registered = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  std::string scheme(web::kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// Destroying the window directly sends no delete-event, so the close handler is not asked, unlike
// with request_close.
void on_view_close(WebKitWebView*, gpointer data) { gtk_widget_destroy(static_cast<Window*>(data)->window); }

// The page's process ended (a crash, or out of memory): the view would stay an
// empty black window with only the menu. The page is loaded again instead; it
// reopens the project from its files. A page that keeps failing at once is
// given up after a few tries, so it cannot spin.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                    : reason == WEBKIT_WEB_PROCESS_CRASHED            ? "crashed"
                                                                      : "ended";
  const auto now = std::chrono::steady_clock::now();
  // The minute starts at an ending and does not slide. With endings at 0, 10, 20 and 30 seconds
  // the first three reload the page and the fourth gives up; one at 61 seconds starts a new count
  // at zero.
  if (now - w->reloads_since > std::chrono::minutes(1)) {
    w->reloads_since = now;
    w->reloads = 0;
  }
  if (++w->reloads > 3) {
    std::printf("[desktop] 页面进程已结束 (%s)，一分钟内已重新载入三次，不再重试\n", why);
    std::fflush(stdout);
    return;
  }
  std::printf("[desktop] 页面进程已结束 (%s)，重新载入页面\n", why);
  std::fflush(stdout);
  // Goes back to the start address and not to the one last shown.
  webkit_web_view_load_uri(view, w->start_url.c_str());
}

// A driver's session takes the main window's view, the one the program made.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) {
  Window* w = find_window(std::string("main"));
  // Without a window labelled "main" the first in label order is taken, as the map is sorted. Null
  // when there is no window at all.
  if (!w && !desk().windows.empty()) w = desk().windows.begin()->second.get();
  return w ? w->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quorle");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // Copied because the handler may lead to the window's end, which frees the Window. A true result
  // stops the closing; false, or no handler, lets GTK destroy the window.
  const std::string label = static_cast<Window*>(data)->spec.label;
  return desk().on_close && desk().on_close(label);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // The state is written before the window is forgotten. Erasing the entry frees w, so nothing
  // after it may use that pointer.
  write_state_now();
  desk().windows.erase(w->spec.label);
  // Closing the last window ends the program, as the user expects.
  if (desk().windows.empty()) gtk_main_quit();
}

}  // namespace

std::optional<ServedFile> built_in_file(std::span<const Asset> assets, std::string_view path) {
  auto find = [&](std::string_view key) -> const Asset* {
    for (const Asset& a : assets)
      if (a.path == key) return &a;
    return nullptr;
  };
  // find_asset sees the table only through this yes-or-no test of a key; the bytes are looked up
  // afterwards by the key it chose.
  auto key = web::find_asset(path, [&](std::string_view k) { return find(k) != nullptr; });
  if (!key) return std::nullopt;
  // A stream that does not decode is a fault of the build.
  auto bytes = decode_brotli(find(*key)->brotli);
  if (!bytes) return std::nullopt;
  return ServedFile{std::move(*key), std::move(*bytes)};
}

// Calling it again after success does nothing. gtk_init_check reports a missing display where
// gtk_init would end the program.
Result<void> init() {
  if (desk().ready) return {};
  if (!gtk_init_check(nullptr, nullptr)) return fail("无法打开显示 (DISPLAY 未设置或不可用)");
  // GTK takes the user's locale; numbers in our output and in the libraries'
  // text must keep the dot.
  std::setlocale(LC_NUMERIC, "C");
  desk().ready = true;
  // The thread that calls init() becomes the main thread: run_on_main and write_state_now compare
  // against it, so the same thread must later call run().
  desk().main_thread = std::this_thread::get_id();
  // An opener set before init() is kept.
  if (!desk().open_link) desk().open_link = open_in_system;
  return {};
}

bool initialised() { return desk().ready; }

// The setters store without a lock, while the main loop's callbacks read these fields; set them on
// the main thread or before the loop runs.
void set_invoke_handler(InvokeHandler handler) { desk().invoke = std::move(handler); }
void set_plugin_gate(PluginGate gate) { desk().plugin_gate = std::move(gate); }
void set_menu_handler(MenuHandler handler) { desk().on_menu = std::move(handler); }
void set_link_opener(LinkOpener opener) { desk().open_link = std::move(opener); }
void set_close_handler(CloseHandler handler) { desk().on_close = std::move(handler); }
void request_close(const std::string& label) {
  // Goes through delete-event, so the close handler can still refuse. An unknown label is ignored.
  if (Window* w = find_window(label)) gtk_window_close(GTK_WINDOW(w->window));
}

void close_on_signal(int signo, const std::string& label) {
  // GLib turns the signal into a main-loop callback, where GTK may be used, which a plain signal
  // handler must not do. It accepts only a few signals, SIGINT and SIGTERM among them. The source
  // stays installed because the close handler may refuse, and a later signal must be able to ask
  // again.
  g_unix_signal_add(
      signo,
      [](gpointer data) -> gboolean {
        request_close(*static_cast<std::string*>(data));
        return G_SOURCE_CONTINUE;
      },
      new std::string(label));  // for the whole run
}

void persist_window_state(fs::path file) {
  auto states = read_window_states(file);
  // A file that cannot be read leaves the states as they were and does not stop the program; the
  // next changed state then replaces that file.
  if (states.ok()) {
    desk().states = std::move(*states);
  } else {
    std::printf("[desktop] 忽略无法读取的窗口状态文件: %s\n", states.error().c_str());
    std::fflush(stdout);
  }
  // The writer gets a copy of the path first, since the next line moves it away. Setting
  // state_file is what turns on save_state.
  desk().state_writer.start(file, desk().states);
  desk().state_file = std::move(file);
}

// Builds a window in a fixed order: size and stored state first, then the bridge and the view,
// then the signals, and loading last. Must run on the main thread, and a label can be used by only
// one window at a time.
Result<void> create_window(const WindowSpec& spec) {
  if (!desk().ready) return fail("窗口系统尚未初始化");
  if (find_window(spec.label)) return fail("窗口 " + spec.label + " 已存在");
  register_scheme();
  auto owned = std::make_unique<Window>();
  // The handlers get this pointer; it stays valid when ownership moves into the map below, because
  // the object itself does not move.
  Window* w = owned.get();
  w->spec = spec;
  w->start_url = spec.url.empty() ? std::string(web::kAppRoot) : spec.url;

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, spec.title.c_str());
  gtk_window_set_default_size(win, spec.width, spec.height);
  gtk_window_set_resizable(win, spec.resizable);
  gtk_window_set_decorated(win, spec.decorations);
  if (spec.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (spec.icon.size() == kIconSide * kIconSide * 4) {
    // The pixbuf uses spec.icon's bytes in place and gets no free function, so those bytes must
    // outlive the icon.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(spec.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide,
                                               kIconSide * 4, nullptr, nullptr);
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
  }
  // Has to follow the spec's defaults, which it overrides, and come before the window is shown.
  restore_state(w);
  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(w->window), w->box);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bridge_script(spec.page_config);
  WebKitUserScript* bridge = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  std::string signal = std::string("script-message-received::") + kMessageHandler;
  // Connected before the handler is registered, so no message can arrive with nobody listening.
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), w);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

  // These properties can be set only while the object is being made, hence g_object_new. This is
  // also why allow_automation has to be called before the window is created.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "web-context",
                                         webkit_web_context_get_default(), "is-controlled-by-automation",
                                         desk().automation, nullptr));
  // The view holds its own reference to the manager.
  g_object_unref(content);
  if (spec.background) {
    // Colour parts run from 0 to 255 in the spec and from 0 to 1 in GDK: 128 becomes about 0.5.
    GdkRGBA c{spec.background->r / 255.0, spec.background->g / 255.0, spec.background->b / 255.0,
              spec.background->a / 255.0};
    webkit_web_view_set_background_color(w->view, &c);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), w);
  // A driver closes its session's window through the view.
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  g_signal_connect(w->view, "notify::has-tooltip", G_CALLBACK(on_view_has_tooltip), w);
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);

  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);

  // The window has to be in the map before loading starts: on_scheme_request finds it there by its
  // view and would answer not found otherwise.
  desk().windows.emplace(spec.label, std::move(owned));
  install_menu(w);
  // Only the contents are shown here, so a window made hidden needs just show_window later.
  gtk_widget_show_all(w->box);
  if (spec.visible) gtk_widget_show(w->window);
  webkit_web_view_load_uri(w->view, w->start_url.c_str());
  return {};
}

bool has_window(const std::string& label) { return find_window(label) != nullptr; }

bool emit(const std::string& label, const std::string& event, const Json& payload) {
  return emit_text(label, event, json::dump(payload));
}

// payload is put into the script as it stands, so it must already be JSON text; emit() does that
// conversion. False means a bad event name. True means only that the event was queued: a missing
// window or a foreign page drops it later without notice.
bool emit_text(const std::string& label, const std::string& event, const std::string& payload) {
  if (!web::valid_event_name(event)) return false;
  std::string script = "window.__QUORLE__&&window.__QUORLE__.emit(" + json::dump(Json(event)) + "," + payload + ")";
  post([label, script] {
    if (label == kEveryWindow) {
      for (auto& [name, w] : desk().windows)
        if (shows_app_page(w.get())) run_script(w.get(), script);
      return;
    }
    Window* w = find_window(label);
    if (w && shows_app_page(w)) run_script(w, script);
  });
  return true;
}

Result<void> set_app_menu(const std::vector<Submenu>& menu) {
  // Kept as a copy, so windows created later get the same menu; those already open are rebuilt
  // now.
  desk().menu = menu;
  for (auto& [label, w] : desk().windows) install_menu(w.get());
  return {};
}

bool activate_menu_item(const std::string& id) {
  // Each window has its own copy of the menu, so the search ends at the first one that holds the
  // item, and the menu handler runs once.
  for (auto& [label, w] : desk().windows) {
    if (!w->menu_bar) continue;
    if (GtkMenuItem* item = find_menu_item(w->menu_bar, id)) {
      gtk_menu_item_activate(item);
      return true;
    }
  }
  return false;
}

bool center_window(const std::string& label) {
  Window* w = find_window(label);
  if (!w) return false;
  GtkWindow* win = GTK_WINDOW(w->window);
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* gw = gtk_widget_get_window(w->window);
  // Before the window is realised it has no monitor of its own, so the primary one is used, then
  // the first one; some displays name no primary.
  GdkMonitor* monitor = gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return false;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(win, &width, &height);
  if (w->pending_size) std::tie(width, height) = *w->pending_size;
  // The work area leaves out desktop panels. Example: an area of 1920 x 1040 starting at (0, 40)
  // and a window of 800 x 600 give x = 1120 / 2 = 560 and y = 40 + 440 / 2 = 260.
  gtk_window_move(win, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  return true;
}

bool show_window(const std::string& label) {
  Window* w = find_window(label);
  if (!w) return false;
  gtk_widget_show(w->window);
  return true;
}

bool window_visible(const std::string& label) {
  Window* w = find_window(label);
  // Mapped is stricter than shown: the window must really have been put on the display.
  return w && gtk_widget_get_mapped(w->window);
}

bool evaluate_script(const std::string& label, const std::string& script) {
  Window* w = find_window(label);
  if (!w) return false;
  // Runs at once and not through post(), so the caller must be on the main thread. True says only
  // that the script was handed to the view.
  run_script(w, script);
  return true;
}

std::optional<WindowGeometry> window_geometry(const std::string& label) {
  Window* w = find_window(label);
  if (!w) return std::nullopt;
  // All results are in device pixels: a position of 100 at scale 2 is reported as 200. The menu
  // bar's height is 0 when there is none.
  int scale = gtk_widget_get_scale_factor(w->window);
  WindowGeometry g;
  gtk_window_get_position(GTK_WINDOW(w->window), &g.x, &g.y);
  gtk_window_get_size(GTK_WINDOW(w->window), &g.width, &g.height);
  g.x *= scale;
  g.y *= scale;
  g.width *= scale;
  g.height *= scale;
  g.menu_bar_height = w->menu_bar ? gtk_widget_get_allocated_height(w->menu_bar) * scale : 0;
  return g;
}

bool set_window_geometry(const std::string& label, int x, int y, int width, int height) {
  Window* w = find_window(label);
  if (!w) return false;
  // The reverse of window_geometry. Whole-number division drops the rest: x = 101 at scale 2 moves
  // to 50 and reads back as 100.
  int scale = gtk_widget_get_scale_factor(w->window);
  gtk_window_move(GTK_WINDOW(w->window), x / scale, y / scale);
  gtk_window_resize(GTK_WINDOW(w->window), width / scale, height / scale);
  return true;
}

namespace {

std::optional<ScreenSize> monitor_size(GdkMonitor* monitor) {
  if (!monitor) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  int scale = gdk_monitor_get_scale_factor(monitor);
  // Logical size times scale gives device pixels: 1920 x 1080 at scale 2 is 3840 x 2160. The lower
  // bound of 0 keeps a negative size from wrapping to a huge unsigned number.
  return ScreenSize{uint32_t(std::max(0, r.width * scale)), uint32_t(std::max(0, r.height * scale))};
}

}  // namespace

std::optional<ScreenSize> window_monitor_size(const std::string& label) {
  Window* w = find_window(label);
  if (!w) return std::nullopt;
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* gw = gtk_widget_get_window(w->window);
  GdkMonitor* monitor = nullptr;
  if (gw && gtk_widget_get_mapped(w->window)) {
    monitor = gdk_display_get_monitor_at_window(display, gw);
  } else {
    // A window not shown yet (the page shows it after sizing it) has no place
    // on any monitor: take the one at the place it will open, else the primary.
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    // Tested first because GDK answers with a nearby monitor for a point that lies on none, which
    // would hide that the place is off screen.
    if (on_monitor(x, y)) monitor = gdk_display_get_monitor_at_point(display, x, y);
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  }
  return monitor_size(monitor);
}

std::optional<ScreenSize> primary_monitor_size() {
  if (!desk().ready) return std::nullopt;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Where the display names no primary monitor, the one at or near the origin stands in.
  if (!monitor) monitor = gdk_display_get_monitor_at_point(display, 0, 0);
  return monitor_size(monitor);
}

Result<void> resize_window(const std::string& label, uint32_t width, uint32_t height) {
  Window* w = find_window(label);
  if (!w) return fail("window not found: " + label);
  int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
  // X11 sizes are 16-bit; GTK refuses 0.
  constexpr uint32_t kMax = 32767;
  // Clamped while still unsigned, so a huge value cannot turn negative as an int. Example at scale
  // 2: 100000 becomes 32767 and then 16383; 1 becomes 0, which the next lines raise to 1.
  int lw = int(std::clamp<uint32_t>(width, 1, kMax)) / scale;
  int lh = int(std::clamp<uint32_t>(height, 1, kMax)) / scale;
  lw = std::max(1, lw);
  lh = std::max(1, lh);
  gtk_window_resize(GTK_WINDOW(w->window), lw, lh);
  // Kept in logical pixels, the unit of the configure event that clears it and of center_window,
  // which reads it.
  w->pending_size = std::pair{lw, lh};
  return {};
}

void allow_automation() {
  // The early return keeps the signal from being connected twice. The flag also makes
  // on_script_dialog leave boxes to the web view.
  if (desk().automation) return;
  desk().automation = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
}

bool move_window(const std::string& label, int x, int y) {
  Window* w = find_window(label);
  if (!w) return false;
  int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
  gtk_window_move(GTK_WINDOW(w->window), x / scale, y / scale);
  return true;
}

// Blocks the caller while gtk_dialog_run runs a nested main loop, so posted tasks and page calls
// are still handled meanwhile. Gives none when the user cancels. An unknown label only means a
// dialog without a parent.
std::optional<std::vector<std::string>> choose_files(const std::string& label, const FileDialog& d) {
  Window* w = find_window(label);
  GtkFileChooserAction action = d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(d.title.empty() ? nullptr : d.title.c_str(),
                                                  w ? GTK_WINDOW(w->window) : nullptr, action, "取消",
                                                  GTK_RESPONSE_CANCEL, "打开", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, d.multiple);
  if (!d.start_dir.empty()) gtk_file_chooser_set_current_folder(chooser, d.start_dir.c_str());
  for (const auto& [name, extensions] : d.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    // Extensions come without the dot: "png" becomes "*.png".
    for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  std::optional<std::vector<std::string>> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    chosen.emplace();
    // Both the list and each name in it are ours: names are copied out and freed one by one, then
    // the list.
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next) {
      chosen->emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

bool confirm(const std::string& label, const ConfirmDialog& d) {
  Window* w = find_window(label);
  GtkWidget* dialog = gtk_message_dialog_new(w ? GTK_WINDOW(w->window) : nullptr, GTK_DIALOG_MODAL,
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", d.message.c_str());
  if (!d.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), d.cancel_label.c_str(), GTK_RESPONSE_CANCEL, d.ok_label.c_str(),
                         GTK_RESPONSE_OK, nullptr);
  // Also waits in a nested main loop. Closing the dialog or pressing Escape counts as no.
  bool ok = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
  gtk_widget_destroy(dialog);
  return ok;
}

std::optional<std::string> clipboard_text() {
  if (!desk().ready) return std::nullopt;
  // Waits for the program that owns the clipboard while the main loop keeps running. A clipboard
  // without text gives an empty string; none is returned only before init().
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (!text) return std::string();
  std::string out = text;
  g_free(text);
  return out;
}

bool set_clipboard_text(const std::string& text) {
  if (!desk().ready) return false;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.c_str(), gint(text.size()));
  // Asks the desktop's clipboard manager to keep the text after this program ends.
  gtk_clipboard_store(clipboard);
  return true;
}

bool run_on_main(std::function<void()> fn, std::chrono::milliseconds timeout) {
  if (!desk().ready) return false;
  // On the main thread the function runs directly; queueing it and waiting would block the very
  // loop that has to run it.
  if (std::this_thread::get_id() == desk().main_thread) {
    fn();
    return true;
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared by waiter and task, because after a timeout the waiter is gone while the task may still
  // run and set done.
  auto done = std::make_shared<Done>();
  post([done, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mu);
  // False after a timeout does not cancel anything: fn stays queued and may run later, so it must
  // not refer to the caller's locals.
  return done->cv.wait_for(lock, timeout, [&] { return done->done; });
}

void post(std::function<void()> fn) {
  // Callable from any thread, since GLib allows adding a source from anywhere; the task runs once
  // the main loop turns. Default priority, above idle, keeps redraws from holding it back. The
  // last function given frees the task after it has run or if its source is removed.
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void run() {
  // Returns when on_destroy has seen the last window go.
  gtk_main();
  write_state_now();
}

void exit_process(int code) {
  // _exit runs no destructors or exit handlers and flushes no streams, so what must still happen
  // is done here by hand: the state is written, the temporary folder removed and the output
  // flushed.
  write_state_now();
  remove_own_temp_dir();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace quorle::platform::desktop
