// qdev llm ...: the chat-completion client and the service calls from a shell.
//   qdev llm chat ENDPOINT MODEL PROMPT [--text T] [--json] [--thinking true|false]
//       the key comes from QDEV_LLM_KEY and the service token from QDEV_LLM_TOKEN
//       (never on the command line); retry notes go to stderr.
//   qdev llm urls ENDPOINT        the candidate URLs of an endpoint
//   qdev llm model TASK           the model of a task type from app.json
//   qdev llm serve PORT [--latency MS]
//       a stand-in chat endpoint and service on 127.0.0.1 for trying the
//       commands: "/v1" answers 404 (to show the fallback), ".../chat/completions"
//       echoes the user text with usage, and the task, run-log, model-list and
//       remote-correction paths answer success. Point API_URL at it.

#include "llm/llm.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "llm/get_model_name.h"
#include "records/json.h"
#include "tools/qdev/qdev.h"

namespace {

using quorle::json::Json;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int chat(const qdev::Args& a) {
  if (a.size() < 3) {
    std::fprintf(stderr, "usage: qdev llm chat ENDPOINT MODEL PROMPT [--text T] [--json] [--thinking true|false]\n");
    return 2;
  }
  std::string text;
  std::optional<std::string> format;
  std::optional<bool> thinking;
  for (std::size_t i = 3; i < a.size(); ++i) {
    if (a[i] == "--text" && i + 1 < a.size())
      text = a[++i];
    else if (a[i] == "--json")
      format = "json";
    else if (a[i] == "--thinking" && i + 1 < a.size())
      thinking = a[++i] == "true";
    else {
      std::fprintf(stderr, "unknown option %s\n", a[i].c_str());
      return 2;
    }
  }
  std::string token = env_or_empty("QDEV_LLM_TOKEN");
  quorle::llm::LlmCallOptions opts;
  opts.on_warning = [](const std::string& w) { std::fprintf(stderr, "[llm] %s\n", w.c_str()); };
  auto r = quorle::llm::call_llm_api(a[0], env_or_empty("QDEV_LLM_KEY"), a[1], a[2], text, format,
                                     token.empty() ? std::nullopt : std::optional(token), thinking, opts);
  if (!r) {
    std::printf("ERR %s\n", r.error().c_str());
    return 1;
  }
  std::printf("OK %s\n", quorle::records::to_text(*r).c_str());
  return 0;
}

int urls(const qdev::Args& a) {
  if (a.size() != 1) {
    std::fprintf(stderr, "usage: qdev llm urls ENDPOINT\n");
    return 2;
  }
  for (const auto& u : quorle::llm::chat_completion_urls(a[0])) std::printf("%s\n", u.c_str());
  return 0;
}

int model(const qdev::Args& a) {
  if (a.size() != 1) {
    std::fprintf(stderr, "usage: qdev llm model TASK\n");
    return 2;
  }
  auto m = quorle::llm::read_ai_model_name(a[0]);
  if (!m) {
    std::printf("ERR %s\n", m.error().c_str());
    return 1;
  }
  std::printf("%s\n", m->c_str());
  return 0;
}

int serve(const qdev::Args& a) {
  if (a.empty()) {
    std::fprintf(stderr, "usage: qdev llm serve PORT [--latency MS]\n");
    return 2;
  }
  int port = std::atoi(a[0].c_str());
  int latency = 0;
  for (std::size_t i = 1; i + 1 < a.size(); ++i)
    if (a[i] == "--latency") latency = std::atoi(a[i + 1].c_str());
  httplib::Server s;
  std::mutex out;
  auto say = [&](const httplib::Request& req, int status) {
    std::lock_guard lock(out);
    std::printf("[serve] %s %s -> %d\n", req.method.c_str(), req.path.c_str(), status);
    std::fflush(stdout);
  };
  auto json = [](httplib::Response& res, int status, const Json& v) {
    res.status = status;
    res.set_content(quorle::json::dump(v), "application/json");
  };
  s.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (latency > 0) std::this_thread::sleep_for(std::chrono::milliseconds(latency));
    const std::string& p = req.path;
    if (p.ends_with("/chat/completions")) {
      std::string user;
      bool wants_json = false;
      if (auto body = quorle::json::parse(req.body); body && body->contains("messages")) {
        for (const auto& m : (*body)["messages"])
          if (m.value("role", "") == "user") user = m["content"][0].value("text", "");
        wants_json = body->value("format", "") == "json";
      }
      // A JSON reply when one is asked for; else the text in two parts.
      Json content = wants_json
                         ? Json(quorle::json::dump(Json{{"echo", user}}))
                         : Json::array({{{"type", "text"}, {"text", "echo"}}, {{"type", "text"}, {"text", user}}});
      json(res, 200,
           {{"choices", Json::array({{{"message", {{"content", content}}}}})},
            {"usage", {{"prompt_tokens", 11}, {"completion_tokens", "+7"}, {"total_tokens", 18}}}});
    } else if (p == "/api/task/start_v2") {
      json(res, 200, {{"success", true}, {"result", {{"id", 42}}}});
    } else if (p == "/api/task/end" || p == "/api/run_log/v1") {
      json(res, 200, {{"success", true}});
    } else if (p == "/api/translation/v1") {
      std::string srt = req.has_file("srt") ? req.get_file_value("srt").content : "";
      json(res, 200, {{"success", true}, {"result", {{"type", "correction"}, {"srt", srt}, {"old_srt", srt}}}});
    } else {
      json(res, 404, {{"error", "not found"}});
    }
    say(req, res.status);
  });
  s.Get("/api/models/v1", [&](const httplib::Request& req, httplib::Response& res) {
    json(res, 200,
         {{"llm", Json::array({{{"model_name", "qwen3.5-plus"}, {"inputPrice", 2}, {"outputPrice", 6}}})},
          {"asr", Json::array()}});
    say(req, 200);
  });
  std::printf("serving on http://127.0.0.1:%d (Ctrl-C to stop)\n", port);
  std::fflush(stdout);
  return s.listen("127.0.0.1", port) ? 0 : 1;
}

int llm_main(const qdev::Args& a) {
  if (a.empty()) {
    std::fprintf(stderr, "usage: qdev llm chat|urls|model|serve ...\n");
    return 2;
  }
  qdev::Args rest(a.begin() + 1, a.end());
  if (a[0] == "chat") return chat(rest);
  if (a[0] == "urls") return urls(rest);
  if (a[0] == "model") return model(rest);
  if (a[0] == "serve") return serve(rest);
  std::fprintf(stderr, "unknown llm subcommand %s\n", a[0].c_str());
  return 2;
}

qdev::Subcommand llm_cmd("llm",
                         "chat ENDPOINT MODEL PROMPT [--text T] [--json] | urls ENDPOINT | model TASK | serve PORT",
                         llm_main);

}  // namespace
