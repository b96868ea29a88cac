// qdev invoke CMD [JSON] [--bytes]: runs a command as the page would call it,
// without a window. Each event the command sends is printed as
// "EVENT name json"; the answer as "OK json" or "ERR text". The window-free
// plug-in commands ("plugin:fs|read_dir", "plugin:store|get") run as the main
// window's page would call them, through the permission check. The page's HTTP
// plug-in runs a whole exchange: "plugin:http|fetch" with the page's
// clientConfig prints the reply's head and the body's size and SHA-256.

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "app/context.h"
#include "app/dispatcher.h"
#include "app/http_plugin.h"
#include "app/page_plugins.h"
#include "testing/file_host.h"
#include "tools/qdev/qdev.h"

namespace {

using quorle::Result;
using quorle::app::Json;

// The page's HTTP plug-in: the head with the body's size and SHA-256.
Result<Json> http_exchange(const Json& args, std::span<const quorle::platform::acl::Scope* const> scopes) {
  quorle::app::HttpPlugin plugin(quorle::app::test_origin_patterns(), quorle::app::token_url_patterns());
  auto r = quorle::app::fetch_whole(plugin, args, scopes);
  if (!r) return quorle::fail(r.error());
  Json out = r->head;
  out["bodyBytes"] = r->body.size();
  out["bodySha256"] = quorle::testing::sha256_hex(r->body);
  return out;
}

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
    Result<Json> r = quorle::fail(admitted ? std::string() : admitted.error());
    if (admitted)
      r = req.command == "plugin:http|fetch" ? http_exchange(req.payload, admitted->scopes)
                                             : quorle::app::call_file_plugin(req.command, req.payload, admitted->scopes);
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
