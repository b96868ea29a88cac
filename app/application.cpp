#include "app/application.h"

#include <cstdio>

#include "app/open_project_media.h"
#include "platform/media_route.h"

namespace quorle::app {

namespace desktop = platform::desktop;

namespace {

// What a test program adds to every page's configuration.
std::function<void(Json&)>& page_config_extra() {
  static std::function<void(Json&)> extra;
  return extra;
}

// What a test program puts between a page call and its answer.
AnswerHook& answer_hook() {
  static AnswerHook hook;
  return hook;
}

}  // namespace

void set_page_config_extra(std::function<void(Json&)> extra) { page_config_extra() = std::move(extra); }

void set_answer_hook(AnswerHook hook) { answer_hook() = std::move(hook); }

bool App::has_window(const std::string& label) const { return desktop::has_window(label); }

bool App::center_window(const std::string& label) { return desktop::center_window(label); }

void App::serve_assets_from(std::filesystem::path dir, std::string start_url) {
  asset_dir_ = std::move(dir);
  start_url_ = std::move(start_url);
}

platform::desktop::WindowSpec App::window_spec(const WindowConfig& w) const {
  auto spec = app::window_spec(generated_, w);
  if (!asset_dir_.empty() || !start_url_.empty()) {
    spec.asset_dir = asset_dir_;
    spec.url = start_url_;
  }
  // The page turns file paths into URLs on the loopback media route.
  if (auto* route = platform::program_media_route()) {
    route->set_lookup(open_project_lookup(generated_.acl, w.label));
    spec.page_config["mediaBase"] = route->base();
  }
  if (page_config_extra()) page_config_extra()(spec.page_config);
  return spec;
}

void App::add_plugin_command(std::string key, PluginCommand command) {
  plugin_commands_[std::move(key)] = [command = std::move(command)](App& app, const std::string& window,
                                                                      const Json& args, Reply reply) {
    reply(command(app, window, args));
  };
}

void App::add_async_plugin_command(std::string key, AsyncPluginCommand command) {
  plugin_commands_[std::move(key)] = std::move(command);
}

void App::fatal_setup(const std::string& error) {
  std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
  desktop::exit_process(1);
}

int App::run() {
  bool setup_done = false;
  // A command-line run happens before the toolkit starts: editor plug-ins
  // start quorle where there may be no display.
  if (command_line_.ok() && !command_line_->subcommand.empty()) {
    if (setup_hook_) {
      if (auto r = setup_hook_(*this); !r.ok()) fatal_setup(r.error());
    }
    setup_done = true;
  }

  if (auto r = desktop::init(); !r.ok()) {
    std::fprintf(stderr, "Failed to start quorle: %s\n", r.error().c_str());
    std::fflush(stderr);
    return 1;
  }
  if (automation_) desktop::allow_automation();
  // The desktop layer has checked plug-in calls against the permission tables
  // before they get here.
  desktop::set_plugin_gate([this](const std::string& window, const std::string& key) -> Result<void> {
    auto admitted = platform::acl::check(generated_.acl, key, window, platform::acl::Origin::Local);
    if (!admitted) return fail(admitted.error());
    return {};
  });
  desktop::set_invoke_handler(
      [this](const std::string& window, const std::string& command, Json args, Reply reply) {
        if (answer_hook()) reply = answer_hook()(command, args, std::move(reply));
        if (command.starts_with("plugin:")) {
          auto it = plugin_commands_.find(command);
          if (it == plugin_commands_.end())
            reply(fail("Command " + command + " not found"));
          else
            it->second(*this, window, args, std::move(reply));
        } else if (invoke_) {
          invoke_(ctx_, command, std::move(args), std::move(reply));
        } else {
          reply(fail("Command " + command + " not found"));
        }
      });
  desktop::set_menu_handler([this](const std::string& id) {
    if (menu_hook_) menu_hook_(*this, id);
  });
  for (const WindowConfig& w : generated_.config.windows) {
    if (!w.create) continue;
    if (auto r = desktop::create_window(window_spec(w)); !r.ok()) {
      std::fprintf(stderr, "Failed to start quorle: %s\n", r.error().c_str());
      std::fflush(stderr);
      return 1;
    }
  }
  if (!setup_done && setup_hook_) {
    if (auto r = setup_hook_(*this); !r.ok()) fatal_setup(r.error());
  }
  desktop::run();
  return 0;
}

Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::on_menu_event(MenuHook hook) {
  menu_hook_ = std::move(hook);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_hook_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

namespace {

// The framework's own plug-ins that the page needs before the others arrive:
// the application's name and version, and showing a window (the window
// starts hidden).
void add_core_plugin_commands(App& app) {
  app.add_plugin_command("plugin:app|name", [](App& a, const std::string&, const Json&) -> Result<Json> {
    return Json(a.generated().package.name);
  });
  app.add_plugin_command("plugin:app|version", [](App& a, const std::string&, const Json&) -> Result<Json> {
    return Json(semver_text(a.generated().package.version));
  });
  app.add_plugin_command("plugin:window|show", [](App&, const std::string& window, const Json& args) -> Result<Json> {
    std::string label = window;
    if (args.is_object() && args.contains("label")) {
      if (!args["label"].is_string()) return fail("invalid args `label` for command `show`");
      label = args["label"].get<std::string>();
    }
    if (!desktop::show_window(label)) return fail("window not found: " + label);
    return Json();
  });
}

}  // namespace

std::unique_ptr<App> Builder::build(GeneratedContext context, std::vector<std::string> args) {
  std::unique_ptr<App> app(new App);
  app->generated_ = std::move(context);
  app->args_ = std::move(args);
  app->ctx_.emit = [](const std::string& window, const std::string& event, const Json& payload) {
    desktop::emit(window, event, payload);
  };
  app->ctx_.emit_text = [](const std::string& window, const std::string& event, const std::string& payload) {
    desktop::emit_text(window, event, payload);
  };
  for (auto& add : state_) add(app->ctx_.state);
  app->menu_hook_ = std::move(menu_hook_);
  app->setup_hook_ = std::move(setup_hook_);
  app->invoke_ = std::move(invoke_);
  add_core_plugin_commands(*app);
  for (auto& p : plugins_) {
    app->plugin_names_.push_back(p.name);
    if (p.init) p.init(*app);
  }
  return app;
}

}  // namespace quorle::app
