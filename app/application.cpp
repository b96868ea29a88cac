#include "app/application.h"

#include <cstdio>

namespace quorle::app {

namespace desktop = platform::desktop;

bool App::has_window(const std::string& label) const { return desktop::has_window(label); }

bool App::center_window(const std::string& label) { return desktop::center_window(label); }

void App::serve_assets_from(std::filesystem::path dir, std::string start_url) {
  generated_.main_window.asset_dir = std::move(dir);
  generated_.main_window.url = std::move(start_url);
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
  desktop::set_invoke_handler([this](const std::string&, const std::string& command, Json args, Reply reply) {
    if (invoke_)
      invoke_(ctx_, command, std::move(args), std::move(reply));
    else
      reply(fail("Command " + command + " not found"));
  });
  desktop::set_menu_handler([this](const std::string& id) {
    if (menu_hook_) menu_hook_(*this, id);
  });
  if (auto r = desktop::create_window(generated_.main_window); !r.ok()) {
    std::fprintf(stderr, "Failed to start quorle: %s\n", r.error().c_str());
    std::fflush(stderr);
    return 1;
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
  for (auto& p : plugins_) {
    app->plugin_names_.push_back(p.name);
    if (p.init) p.init(*app);
  }
  return app;
}

}  // namespace quorle::app
