#pragma once
// The program's entry: assembles the application in its fixed order, has the
// context built on a thread with a large stack, builds and runs it.

#include <filesystem>
#include <functional>
#include <string>

#include "app/application.h"

namespace quorle::app {

struct StartOptions {
  // The core's commands; tests put their own in.
  CommandHandler handler;
  // The build's context; tests make it fail.
  std::function<GeneratedContext()> make_context;
  // Development and tests only: serve the page from a folder, start elsewhere.
  std::filesystem::path asset_dir;
  std::string start_url;
  // Where followed http(s) links go; the system's opener when empty.
  platform::desktop::LinkOpener link_opener;
};

// Returns the exit code when the window's loop ends; the other ends of the
// process (command-line runs, quit, fatal errors) do not return.
int app_main(int argc, char** argv, StartOptions options = {});

// Runs `fn` on a new thread with an 8 MiB stack and waits for it. Fails when
// the thread cannot be made or `fn` throws.
Result<GeneratedContext> on_big_stack(const std::function<GeneratedContext()>& fn);

}  // namespace quorle::app
