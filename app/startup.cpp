/*
 * Puts the application together, runs it and cleans up behind it. app_main fills a Builder with
 * the cancel flags, the components, the handlers and the setup hook, then has the context made by
 * on_big_stack and builds the App from both. The cli component stores the parsed command line in
 * the App, which is where the setup hook reads it. Leftovers of earlier processes are swept before
 * the window's loop starts, and this process's own temporary folder is removed once the loop has
 * ended.
 */
#include "app/startup.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/context.h"
#include "app/menu.h"
#include "app/page_plugins.h"
#include "app/setup.h"
#include "app/updater_plugin.h"
#include "batch/task_store.h"
#include "platform/known_folders.h"
#include "platform/output_notes.h"
#include "platform/temp_files.h"
#include "platform/window_state.h"
#include "projects/project_media.h"

namespace quorle::app {

namespace desktop = platform::desktop;

namespace {

// Set explicitly, because the default stack of a new thread depends on the system's limits.
constexpr size_t kContextStack = 8 * 1024 * 1024;

// Shared between on_big_stack and its thread without a lock: the thread writes it, and the caller
// reads it only after the join. It lives on the caller's stack, so the caller must not return
// before that join.
struct ContextJob {
  const std::function<GeneratedContext()>* fn;
  std::optional<GeneratedContext> result;
  std::string error;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception leaving a thread's start function would end the whole process, so it is caught
  // here and carried back as text.
  try {
    job->result = (*job->fn)();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown error";
  }
  return nullptr;
}

// The eleven components of the desktop layer, in the order they start. Those
// whose features arrive later are named shells.
void add_plugins(Builder& b, const StartOptions& options) {
  b.plugin({"cli", [](App& app) {
              // The plug-in reads its definition from its settings in the context.
              auto def = cli_definition_from_value(app.generated().config.plugins["cli"]);
              // An unusable definition takes the same way as a failed parse: the error is printed
              // and stored, and start-up goes on.
              auto parsed = def ? parse_command_line(*def, app.args()) : Result<ParsedCommandLine>(fail(def.error()));
              if (parsed.ok() && parsed->help) {
                std::fputs(parsed->help->c_str(), stdout);
                desktop::exit_process(0);
              }
              if (!parsed.ok()) std::printf("[cli] %s\n", parsed.error().c_str());
              app.set_command_line(std::move(parsed));
            }});
  b.plugin({"process", nullptr});
  b.plugin({"updater", [](App& app) {
              app.context().state.manage(with_test_overrides(updater_config(app.generated())));
              add_updater_plugin(app);
            }});
  b.plugin({"http", nullptr});
  b.plugin({"fs", add_page_plugins});
  b.plugin({"dialog", nullptr});
  b.plugin({"window-state",
            [](App&) { desktop::persist_window_state(platform::app_data_dir() / platform::kWindowStateFile); }});
  // The opener is captured by value, so the component does not depend on the lifetime of options.
  b.plugin({"shell", [opener = options.link_opener](App&) {
              if (opener) desktop::set_link_opener(opener);
            }});
  b.plugin({"clipboard", nullptr});
  b.plugin({"store", nullptr});
  b.plugin({"os", nullptr});
}

}  // namespace

Result<GeneratedContext> on_big_stack(const std::function<GeneratedContext()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job{&fn, std::nullopt, {}};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("unable to create thread with 8MiB stack");
  // The name has 11 characters; Linux takes at most 15. It is set before the join, after which the
  // thread id is no longer valid.
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  // After the join, a missing result means that the function threw.
  if (!job.result) return fail("generated context failed during its creation: " + job.error);
  return std::move(*job.result);
}

int app_main(int argc, char** argv, StartOptions options) {
  Builder builder;
  builder.manage(TranscriptionCancelFlag{});
  builder.manage(AiOperationCancelFlag{});
  add_plugins(builder, options);
  builder.on_menu_event(handle_menu_event);
  desktop::set_close_handler(handle_window_close);
  builder.setup(setup_app);
  builder.invoke_handler(options.handler ? options.handler : CommandHandler(handle_command));

  auto make = options.make_context ? options.make_context : std::function<GeneratedContext()>(generate_app_context);
  auto context = on_big_stack(make);
  if (!context.ok()) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    desktop::exit_process(101);
  }

  // Leaves out the program's name. With argc 0 both ends are argv and the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A WebDriver launches the program with --automation: the driver's own
  // argument, not one of the command line's.
  bool automation = std::erase(args, std::string("--automation")) > 0;
  auto app = builder.build(std::move(*context), std::move(args));
  if (automation) app->allow_automation();
  if (!options.asset_dir.empty() || !options.start_url.empty())
    app->serve_assets_from(options.asset_dir, options.start_url);
  // What runs of an earlier process left when it ended mid-run (its window
  // closed, or it was killed) goes now; this process's own goes at its end.
  platform::sweep_stale_temp_dirs();
  platform::sweep_noted_outputs();
  projects::sweep_unrecorded_merged_media();
  // Covers an end by signal during the loop, when the removal after run() is not reached.
  platform::remove_own_temp_dir_on_signals();
  const int code = app->run();
  platform::remove_own_temp_dir();
  return code;
}

}  // namespace quorle::app
