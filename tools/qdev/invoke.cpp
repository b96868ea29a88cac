// qdev invoke CMD [JSON] [--bytes] [--wait] [--on WHEN CMD2]...: runs a command as
// the page would call it, without a window. Each event the command sends is
// printed as "EVENT name json"; the answer as "OK json" or "ERR text". The
// window-free plug-in commands ("plugin:fs|read_dir", "plugin:store|get") run
// as the main window's page would call them, through the permission check.
//
//   --wait          after the answer, keep printing the events of the batch loops
//                   the command started, until every loop has ended
//   --on WHEN CMD2  send CMD2 into this process, with {"taskId": the task}, the first
//                   time WHEN happens: WHEN is an event name ("transcription-progress"),
//                   a batch stage ("转录中"), or "end" (every batch loop has ended;
//                   needs --wait). The event's sender waits for CMD2's answer,
//                   printed as "AFTER CMD2 OK json" or "AFTER CMD2 ERR text".
// The page's HTTP plug-in runs a whole exchange: "plugin:http|fetch" with the
// page's clientConfig prints the reply's head and the body's size and SHA-256
// (the user's endpoint in app.json is admitted as in the program).
// "plugin:updater|check" asks the program's update feed (in test builds the
// QUORLE_UPDATE_ENDPOINT and QUORLE_UPDATE_PUBKEY of the environment).
//
//   QDEV_FAKE_ENGINE_COST_NS=N   slows the stand-in engine (see transcription.cpp)

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/context.h"
#include "app/dispatcher.h"
#include "app/http_plugin.h"
#include "app/page_plugins.h"
#include "app/update_commands.h"
#include "app/updater_plugin.h"
#include "testing/file_host.h"
#include "batch/running_loops.h"
#include "batch/transcription_queue.h"
#include "tools/qdev/qdev.h"

namespace {

using quorle::Result;
using quorle::app::Json;

// The page's HTTP plug-in: the head with the body's size and SHA-256.
Result<Json> http_exchange(const Json& args, std::span<const quorle::platform::acl::Scope* const> scopes) {
  quorle::app::HttpPlugin plugin(quorle::app::test_origin_patterns(), quorle::app::token_url_patterns(),
                                 quorle::app::user_endpoint_patterns);
  auto r = quorle::app::fetch_whole(plugin, args, scopes);
  if (!r) return quorle::fail(r.error());
  Json out = r->head;
  out["bodyBytes"] = r->body.size();
  out["bodySha256"] = quorle::testing::sha256_hex(r->body);
  return out;
}

Result<Json> update_check() {
  auto config = std::make_shared<quorle::app::UpdaterConfig>(
      quorle::app::with_test_overrides(quorle::app::updater_config(quorle::app::generate_app_context())));
  auto settings = quorle::app::updater_settings(config);
  if (!settings) return quorle::fail(settings.error());
  auto updater = quorle::platform::Updater::create(std::move(*settings));
  if (!updater) return quorle::fail(updater.error());
  auto update = updater->check();
  if (!update) return quorle::fail(update.error());
  return quorle::app::update_json(*update, updater->settings().current_version);
}

struct Trigger {
  std::string when;
  std::string command;
  bool fired = false;
};

// Runs one command through the dispatcher and waits for its answer.
Result<std::string> call(quorle::app::AppContext& app, quorle::app::Invoke req) {
  std::mutex mu;
  std::condition_variable done;
  std::optional<Result<std::string>> answer;
  req.reply = [&](Result<std::string> r) {
    std::lock_guard lock(mu);
    answer.emplace(std::move(r));
    done.notify_all();
  };
  const std::string name = req.command;
  if (!quorle::app::dispatch_command(app, std::move(req))) return quorle::fail("Command " + name + " not found");
  std::unique_lock lock(mu);
  done.wait(lock, [&] { return answer.has_value(); });
  return std::move(*answer);
}

class Session {
 public:
  explicit Session(std::vector<Trigger> triggers) : triggers_(std::move(triggers)) {
    quorle::app::manage_command_state(app_.state);
    app_.emit = [this](const std::string&, const std::string& event, const Json& payload) {
      on_event(event, quorle::json::dump(payload), &payload);
    };
    app_.emit_text = [this](const std::string&, const std::string& event, const std::string& payload) {
      on_event(event, payload, nullptr);
    };
  }

  quorle::app::AppContext& app() { return app_; }

  void note_task(const std::string& reply) {
    auto v = quorle::json::parse(reply);
    if (!v || !v->is_object()) return;
    auto id = v->find("id");
    std::lock_guard lock(mu_);
    if (id != v->end() && id->is_string()) task_id_ = id->get<std::string>();
  }

  // Fires the first "end" trigger not yet fired; false when none is left.
  bool fire_end() { return fire(take("end", "")); }

 private:
  void on_event(const std::string& event, const std::string& text, const Json* value) {
    std::optional<Json> parsed;
    if (!value) {
      if (auto v = quorle::json::parse(text)) parsed = std::move(*v);
      value = parsed ? &*parsed : nullptr;
    }
    std::string stage;
    if (value && value->is_object()) {
      if (auto s = value->find("stage"); s != value->end() && s->is_string()) stage = s->get<std::string>();
    }
    {
      std::lock_guard lock(mu_);
      std::printf("EVENT %s %s\n", event.c_str(), text.c_str());
      std::fflush(stdout);
      if (value && value->is_object()) {
        if (auto id = value->find("task_id"); id != value->end() && id->is_string()) task_id_ = id->get<std::string>();
      }
    }
    fire(take(event, stage));
  }

  std::optional<std::string> take(const std::string& event, const std::string& stage) {
    std::lock_guard lock(mu_);
    for (auto& t : triggers_) {
      if (t.fired || (t.when != event && (stage.empty() || t.when != stage))) continue;
      t.fired = true;
      return t.command;
    }
    return std::nullopt;
  }

  bool fire(const std::optional<std::string>& command) {
    if (!command) return false;
    quorle::app::Invoke req;
    req.command = *command;
    {
      std::lock_guard lock(mu_);
      req.payload = Json{{"taskId", task_id_}};
    }
    auto r = call(app_, std::move(req));
    std::lock_guard lock(mu_);
    if (r)
      std::printf("AFTER %s OK %s\n", command->c_str(), r->c_str());
    else
      std::printf("AFTER %s ERR %s\n", command->c_str(), r.error().c_str());
    std::fflush(stdout);
    return true;
  }

  quorle::app::AppContext app_;
  std::mutex mu_;
  std::vector<Trigger> triggers_;
  std::string task_id_;
};

int invoke(const qdev::Args& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: qdev invoke CMD [JSON] [--bytes] [--wait] [--on WHEN CMD2]...\n");
    return 2;
  }
  quorle::app::Invoke req;
  req.command = args[0];
  bool wait = false;
  std::vector<Trigger> triggers;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--bytes") {
      req.bytes_payload = true;
      continue;
    }
    if (args[i] == "--wait") {
      wait = true;
      continue;
    }
    if (args[i] == "--on") {
      if (i + 2 >= args.size()) {
        std::fprintf(stderr, "--on needs WHEN and a command\n");
        return 2;
      }
      triggers.push_back({args[i + 1], args[i + 2]});
      i += 2;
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
      r = req.command == "plugin:http|fetch"      ? http_exchange(req.payload, admitted->scopes)
          : req.command == "plugin:updater|check" ? update_check()
                                                  : quorle::app::call_file_plugin(req.command, req.payload, admitted->scopes);
    if (!r) {
      std::printf("ERR %s\n", r.error().c_str());
      return 1;
    }
    std::printf("OK %s\n", quorle::json::dump(*r).c_str());
    return 0;
  }

  static Session* session = new Session(std::move(triggers));  // outlives any task still running at exit
  const bool starts_loop = req.command.starts_with("start_batch_") || req.command.starts_with("resume_batch_");
  auto answer = call(session->app(), std::move(req));
  int rc = 0;
  if (answer) {
    session->note_task(*answer);
    std::printf("OK %s\n", answer->c_str());
  } else {
    std::printf("ERR %s\n", answer.error().c_str());
    rc = 1;
  }
  std::fflush(stdout);
  if (wait) {
    do {
      quorle::batch::wait_for_batch_transcription_loops();
      quorle::batch::background_loops().wait_idle();
    } while (session->fire_end());
  } else if (starts_loop) {
    // The loop is cut off here, as when the program stops in the middle of a run.
    std::_Exit(rc);
  }
  return rc;
}

qdev::Subcommand invoke_cmd("invoke", "CMD [JSON] [--bytes] [--wait] [--on WHEN CMD2]...", invoke);

}  // namespace
