#pragma once
// The application as the desktop layer runs it: assembled by a builder in a
// fixed order (managed state, plug-ins, hooks), built with the generated
// context, then run. Command-line runs are decided before the window toolkit
// starts, so they need no display.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/context.h"
#include "app/host.h"
#include "platform/desktop.h"

namespace quorle::app {

using CommandHandler = std::function<void(AppContext& app, const std::string& command, Json args, Reply reply)>;

class App;

// A command of a plug-in, called from the page as "plugin:NAME|COMMAND" once the
// permission tables admitted it, with the calling window's label.
using PluginCommand = std::function<Result<Json>(App& app, const std::string& window, const Json& args)>;
// One that answers later, from any thread (network calls stay off the main loop).
using AsyncPluginCommand = std::function<void(App& app, const std::string& window, const Json& args, Reply reply)>;

// A component of the desktop layer; `init` runs when the application is built
// (shells of features that come later have none).
struct Plugin {
  std::string name;
  std::function<void(App&)> init;
};

using MenuHook = std::function<void(App& app, const std::string& id)>;
using SetupHook = std::function<Result<void>(App& app)>;

class App {
 public:
  AppContext& context() { return ctx_; }
  const GeneratedContext& generated() const { return generated_; }
  const std::vector<std::string>& args() const { return args_; }
  const std::vector<std::string>& plugins() const { return plugin_names_; }

  // The command line as the command-line plug-in parsed it.
  const Result<ParsedCommandLine>& command_line() const { return command_line_; }
  void set_command_line(Result<ParsedCommandLine> parsed) { command_line_ = std::move(parsed); }

  // Adds a plug-in command under its key ("plugin:window|show").
  void add_plugin_command(std::string key, PluginCommand command);
  void add_async_plugin_command(std::string key, AsyncPluginCommand command);

  bool has_window(const std::string& label) const;
  bool center_window(const std::string& label);
  void emit(const std::string& window, const std::string& event, const Json& payload) {
    ctx_.emit(window, event, payload);
  }

  // Lets a WebDriver session drive the window (the --automation run).
  void allow_automation() { automation_ = true; }

  // Development and tests: the page from a folder, a different start page.
  void serve_assets_from(std::filesystem::path dir, std::string start_url);
  // The window the desktop layer creates for `w`, with the development overrides.
  platform::desktop::WindowSpec window_spec(const WindowConfig& w) const;

  // Runs the setup hook and, unless it ended the process, the window and its
  // loop. Returns the exit code when the loop ends.
  int run();

 private:
  friend class Builder;
  App() = default;
  [[noreturn]] void fatal_setup(const std::string& error);

  AppContext ctx_;
  GeneratedContext generated_;
  std::vector<std::string> args_;
  std::vector<std::string> plugin_names_;
  Result<ParsedCommandLine> command_line_ = ParsedCommandLine{};
  std::map<std::string, AsyncPluginCommand, std::less<>> plugin_commands_;
  std::filesystem::path asset_dir_;
  std::string start_url_;
  bool automation_ = false;
  MenuHook menu_hook_;
  SetupHook setup_hook_;
  CommandHandler invoke_;
};

// Adds to the configuration every window's page is given; only the test
// program sets it (the models a window test installed).
void set_page_config_extra(std::function<void(Json&)> extra);

// Gives the reply a page call (plug-in calls too) is answered through; only
// the test program sets it (to hold an answer while a test changes the disk).
using AnswerHook = std::function<Reply(const std::string& command, const Json& args, Reply reply)>;
void set_answer_hook(AnswerHook hook);

class Builder {
 public:
  template <class T>
  Builder& manage(T value) {
    state_.push_back([v = std::move(value)](ManagedState& s) mutable { s.manage(std::move(v)); });
    return *this;
  }
  Builder& plugin(Plugin p);
  Builder& on_menu_event(MenuHook hook);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);

  // Registers the state, then initialises the plug-ins in their order.
  std::unique_ptr<App> build(GeneratedContext context, std::vector<std::string> args);

 private:
  std::vector<std::function<void(ManagedState&)>> state_;
  std::vector<Plugin> plugins_;
  MenuHook menu_hook_;
  SetupHook setup_hook_;
  CommandHandler invoke_;
};

}  // namespace quorle::app
