// qdev invoke CMD [JSON] [--bytes]: runs a command as the page would call it,
// without a window. Each event the command sends is printed as
// "EVENT name json"; the answer as "OK json" or "ERR text". The window-free
// plug-in commands ("plugin:fs|read_dir", "plugin:store|get") run as the main
// window's page would call them, through the permission check.

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "app/context.h"
#include "app/dispatcher.h"
#include "app/page_plugins.h"
#include "tools/qdev/qdev.h"

namespace {

using quorle::Result;
using quorle::app::Json;

int invoke(const qdev::Args& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: qdev invoke CMD [JSON] [--bytes]\n");
    return 2;
  }
  quorle::app::Invoke req;
  req.command = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--bytes") {
      req.bytes_payload = true;
      continue;
    }
    auto v = quorle::json::parse(args[i]);
    if (!v) {
      std::fprintf(stderr, "arguments are not JSON: %s\n", v.error().c_str());
      return 2;
    }
    req.payload = std::move(*v);
  }

  if (req.command.starts_with("plugin:")) {
    auto grants = quorle::app::resolved_grants();
    auto admitted = quorle::platform::acl::check(grants, req.command, "main", quorle::platform::acl::Origin::Local);
    auto r = admitted ? quorle::app::call_file_plugin(req.command, req.payload, admitted->scopes)
                      : Result<Json>(quorle::fail(admitted.error()));
    if (!r) {
      std::printf("ERR %s\n", r.error().c_str());
      return 1;
    }
    std::printf("OK %s\n", quorle::json::dump(*r).c_str());
    return 0;
  }

  static quorle::app::AppContext app;  // outlives any task still running at exit
  quorle::app::manage_command_state(app.state);
  std::mutex mu;
  std::condition_variable done;
  std::optional<Result<std::string>> answer;
  app.emit = [&](const std::string&, const std::string& event, const Json& payload) {
    std::lock_guard lock(mu);
    std::printf("EVENT %s %s\n", event.c_str(), quorle::json::dump(payload).c_str());
    std::fflush(stdout);
  };
  app.emit_text = [&](const std::string&, const std::string& event, const std::string& payload) {
    std::lock_guard lock(mu);
    std::printf("EVENT %s %s\n", event.c_str(), payload.c_str());
    std::fflush(stdout);
  };
  req.reply = [&](Result<std::string> r) {
    std::lock_guard lock(mu);
    answer.emplace(std::move(r));
    done.notify_all();
  };
  std::string name = req.command;
  if (!quorle::app::dispatch_command(app, std::move(req))) {
    std::printf("ERR Command %s not found\n", name.c_str());
    return 1;
  }
  std::unique_lock lock(mu);
  done.wait(lock, [&] { return answer.has_value(); });
  if (!answer->ok()) {
    std::printf("ERR %s\n", answer->error().c_str());
    return 1;
  }
  std::printf("OK %s\n", answer->value().c_str());
  return 0;
}

qdev::Subcommand invoke_cmd("invoke", "CMD [JSON] [--bytes]", invoke);

}  // namespace
