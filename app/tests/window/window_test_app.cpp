// quorle's real start-up with a command handler of its own, for the window
// tests: the page drives it through the bridge and reports back on stdout.
//
//   quorle_window_test_app [--assets DIR] [--url URL] [--fail-context] [--probe] [quorle args...]
//
// --probe: with the built-in page, says whether the window was mapped at start,
// waits until the page shows it, then checks from outside the page that the
// page's module script ran, that an inline script it did not bring is
// blocked, and that a plug-in call the tables refuse fails.

#include <gtk/gtk.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/context.h"
#include "app/startup.h"
#include "platform/desktop.h"
#include "platform/known_folders.h"
#include "platform/window_state.h"

using namespace quorle;
using app::AppContext;
using app::Reply;
using json::Json;
namespace desktop = platform::desktop;

namespace {

void say(const std::string& what, const Json& value) {
  std::printf("[test] %s %s\n", what.c_str(), json::dump(value).c_str());
  std::fflush(stdout);
}

Json geometry_value(const desktop::WindowGeometry& g) {
  return {{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}, {"menu_bar_height", g.menu_bar_height}};
}

// Answers once the window manager (or the bare X server) has applied the
// geometry, so the page can rely on the window-state file being written.
void set_geometry(const Json& args, Reply reply) {
  int x = args.value("x", 0), y = args.value("y", 0), w = args.value("width", 800), h = args.value("height", 600);
  desktop::set_window_geometry("main", x, y, w, h);
  std::thread([=] {
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      desktop::post([=] {
        auto g = desktop::window_geometry("main");
        if (g && g->x == x && g->y == y && g->width == w && g->height == h) reply(geometry_value(*g));
      });
    }
    desktop::post([reply] { reply(quorle::fail("window did not reach the geometry")); });
  }).detach();
}

// A drag as a window manager makes it: the window moved `steps` times along a
// line to (x, y), each move once the window stands at the one before. Answers
// with the moves made.
void drag(const Json& args, Reply reply) {
  struct Drag {
    int x0, y0, x, y, steps, done = 0;
    Reply reply;
  };
  auto g = desktop::window_geometry("main");
  if (!g) return reply(quorle::fail("no window"));
  auto* d = new Drag{g->x, g->y, args.value("x", 0), args.value("y", 0), args.value("steps", 40), 0, std::move(reply)};
  g_idle_add([](gpointer data) -> gboolean {
    auto* d = static_cast<Drag*>(data);
    auto g = desktop::window_geometry("main");
    if (!g) {
      d->reply(quorle::fail("no window"));
      delete d;
      return G_SOURCE_REMOVE;
    }
    const int at_x = d->x0 + (d->x - d->x0) * d->done / d->steps, at_y = d->y0 + (d->y - d->y0) * d->done / d->steps;
    if (g->x != at_x || g->y != at_y) return G_SOURCE_CONTINUE;  // the last move has not arrived yet
    if (d->done == d->steps) {
      d->reply(Json{{"moves", d->done}});
      delete d;
      return G_SOURCE_REMOVE;
    }
    ++d->done;
    desktop::set_window_geometry("main", d->x0 + (d->x - d->x0) * d->done / d->steps,
                                 d->y0 + (d->y - d->y0) * d->done / d->steps, g->width, g->height);
    return G_SOURCE_CONTINUE;
  }, d);
}

// The writes of the window-state file from `watch_state_writes` on: each one
// ends in a rename onto the file's name.
int state_watch = -1;
Json state_writes() {
  if (state_watch < 0) return Json();
  int writes = 0;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(state_watch, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->len && std::strcmp(e->name, platform::kWindowStateFile) == 0) ++writes;
      p += sizeof(inotify_event) + e->len;
    }
  return writes;
}

// The window's pixels as the X server shows them, menu bar included.
Result<Json> screenshot(const std::string& path) {
  auto g = desktop::window_geometry("main");
  if (!g) return quorle::fail("no window");
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), g->x, g->y, g->width, g->height);
  if (!shot) return quorle::fail("capture failed");
  GError* err = nullptr;
  bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", &err, nullptr);
  g_object_unref(shot);
  if (!saved) {
    std::string msg = err ? err->message : "save failed";
    if (err) g_error_free(err);
    return quorle::fail(msg);
  }
  return geometry_value(*g);
}

// Answers the next dialogs over the main window, as a user would click their
// buttons: for each answer ("ok" or "cancel") waits for a dialog, says what it
// shows, pictures the screen with it (when `shot` names a file) and answers it.
struct PendingDialogs {
  std::vector<std::string> answers;
  std::string shot;
  int waited = 0;
  int settle = 3;  // ticks between finding a dialog and picturing it
};

GtkWidget* shown_message_dialog() {
  GtkWidget* dialog = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
  g_list_free(all);
  return dialog;
}

Json dialog_facts(GtkWidget* dialog) {
  GtkWindow* win = GTK_WINDOW(dialog);
  GtkWindow* parent = gtk_window_get_transient_for(win);
  auto title = [](GtkWindow* w) { return std::string(w && gtk_window_get_title(w) ? gtk_window_get_title(w) : ""); };
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  Json buttons = Json::array();
  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK})
    if (GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response); b && GTK_IS_BUTTON(b))
      buttons.push_back(gtk_button_get_label(GTK_BUTTON(b)));
  Json facts{{"title", title(win)},
             {"text", text ? text : ""},
             {"buttons", buttons},
             {"modal", bool(gtk_window_get_modal(win))},
             {"parent_title", title(parent)}};
  g_free(text);
  return facts;
}

void save_screen(const std::string& path) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!picture) return;
  gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
}

gboolean answer_next_dialog(gpointer data) {
  auto* p = static_cast<PendingDialogs*>(data);
  GtkWidget* dialog = shown_message_dialog();
  if (!dialog) {
    if (++p->waited < 100) return G_SOURCE_CONTINUE;
    say("dialog", Json{{"error", "no dialog"}});
    delete p;
    return G_SOURCE_REMOVE;
  }
  if (!p->shot.empty()) {
    // A few redraws, so the picture holds the dialog's contents.
    if (p->settle-- > 0) return G_SOURCE_CONTINUE;
    save_screen(p->shot);
    p->shot.clear();
  }
  say("dialog", dialog_facts(dialog));
  const bool ok = p->answers.front() == "ok";
  p->answers.erase(p->answers.begin());
  p->waited = 0;
  gtk_dialog_response(GTK_DIALOG(dialog), ok ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
  if (!p->answers.empty()) return G_SOURCE_CONTINUE;
  delete p;
  return G_SOURCE_REMOVE;
}

void answer_dialogs(std::vector<std::string> answers, std::string shot) {
  g_timeout_add(100, answer_next_dialog, new PendingDialogs{std::move(answers), std::move(shot)});
}

void handle(AppContext& app, const std::string& command, Json args, Reply reply) {
  if (command == "echo") {
    // From another thread, after a delay: replies need not come in call order.
    std::thread([args, reply] {
      std::this_thread::sleep_for(std::chrono::milliseconds(args.value("delay_ms", 0)));
      reply(args.value("value", Json()));
    }).detach();
  } else if (command == "fail") {
    reply(quorle::fail(args.value("message", std::string())));
  } else if (command == "emit") {
    app.emit(args.value("window", std::string("main")), args.value("event", std::string()),
             args.value("payload", Json()));
    reply(Json());
  } else if (command == "emit_text") {
    app.send_text(args.value("window", std::string("main")), args.value("event", std::string()),
                  args.value("text", std::string()));
    reply(Json());
  } else if (command == "flags") {
    auto t = app.state.get<app::TranscriptionCancelFlag>();
    auto a = app.state.get<app::AiOperationCancelFlag>();
    reply(Json{{"transcription", t ? Json(t->flag->load()) : Json()}, {"ai", a ? Json(a->flag->load()) : Json()}});
  } else if (command == "menu") {
    std::string id = args.value("id", std::string());
    reply(Json(true));
    desktop::activate_menu_item(id);
  } else if (command == "geometry") {
    auto g = desktop::window_geometry("main");
    reply(g ? Result<Json>(geometry_value(*g)) : quorle::fail("no window"));
  } else if (command == "set_geometry") {
    set_geometry(args, reply);
  } else if (command == "drag") {
    drag(args, reply);
  } else if (command == "watch_state_writes") {
    state_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const auto dir = platform::app_data_dir();
    const bool ok = state_watch >= 0 && inotify_add_watch(state_watch, dir.c_str(), IN_MOVED_TO) >= 0;
    reply(ok ? Result<Json>(Json(true)) : quorle::fail("cannot watch " + dir.string()));
  } else if (command == "state_writes") {
    reply(state_writes());
  } else if (command == "stored_state") {
    auto states = platform::read_window_states(platform::app_data_dir() / platform::kWindowStateFile);
    auto it = states ? states->find("main") : platform::WindowStates::iterator{};
    if (!states || it == states->end()) reply(Json());
    else reply(Json{{"x", it->second.x}, {"y", it->second.y}});
  } else if (command == "screenshot") {
    reply(screenshot(args.value("path", std::string())));
  } else if (command == "answer_dialogs") {
    std::vector<std::string> answers;
    for (const Json& a : args.value("answers", Json::array())) answers.push_back(a.get<std::string>());
    if (!answers.empty()) answer_dialogs(std::move(answers), args.value("shot", std::string()));
    reply(Json());
  } else if (command == "report") {
    say("report", args);
    reply(Json());
  } else if (command == "exit") {
    say("exit", args);
    desktop::exit_process(args.value("code", 0));
  } else {
    app::handle_command(app, command, std::move(args), std::move(reply));
  }
}

// Runs as the program's own script (the page's policy does not apply to it);
// the inline script it adds is the page's and must be blocked.
constexpr const char* kProbe = R"JS((async function () {
  const q = window.__QUORLE__;
  let policy = null;
  document.addEventListener("securitypolicyviolation", (e) => { policy = e.originalPolicy; });
  const s = document.createElement("script");
  s.textContent = "window.__inlineRan = true;";
  document.head.appendChild(s);
  await new Promise((r) => setTimeout(r, 300));
  const refused = await q.invoke("plugin:process|exit", { code: 7 }).then(() => null, (e) => e);
  const version = await q.invoke("plugin:app|version");
  await q.invoke("report", {
    started: document.querySelector(".layout") !== null,
    root: document.getElementById("root").textContent,
    inline: window.__inlineRan === true,
    policy, refused, version,
  });
  await q.invoke("exit", { code: 0 });
})())JS";

gboolean probe_start(gpointer) {
  say("initial", Json{{"mapped", desktop::window_visible("main")}});
  g_timeout_add(50, [](gpointer) -> gboolean {
    if (!desktop::window_visible("main")) return G_SOURCE_CONTINUE;
    say("shown", Json(true));
    desktop::evaluate_script("main", kProbe);
    return G_SOURCE_REMOVE;
  }, nullptr);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  app::StartOptions options;
  options.handler = handle;
  options.link_opener = [](const std::string& url) { say("open", url); };
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--assets") && i + 1 < argc)
      options.asset_dir = argv[++i];
    else if (!std::strcmp(argv[i], "--url") && i + 1 < argc)
      options.start_url = argv[++i];
    else if (!std::strcmp(argv[i], "--probe"))
      g_idle_add(probe_start, nullptr);  // runs once the loop starts, after the window exists
    else if (!std::strcmp(argv[i], "--fail-context"))
      options.make_context = []() -> app::GeneratedContext { throw std::runtime_error("broken context"); };
    else
      rest.push_back(argv[i]);
  }
  return app::app_main(int(rest.size()), rest.data(), options);
}
