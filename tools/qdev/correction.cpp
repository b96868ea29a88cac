// qdev correction-serve PORT WRONG=RIGHT...
//   A stand-in for the chat endpoint and the task service to try the two-stage
//   correction by hand: detection flags every item whose text holds one of the
//   WRONG terms, correction replaces them by their RIGHT terms, task start and
//   end answer success. Any path ending in "/chat/completions" or
//   "/api/quorle-llm/v1" is the chat endpoint. Point API_URL at it (the maker's
//   proxy) or pass its URL as `endpoint` with useCustomLlmEndpoint true.

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "records/json.h"
#include "tools/qdev/qdev.h"

namespace {

using quorle::json::Json;
using Terms = std::vector<std::pair<std::string, std::string>>;

std::string chat_reply(const Json& content) {
  return quorle::json::dump(Json{{"choices", Json::array({Json{{"message", {{"content", quorle::json::dump(content)}}}}})},
                                 {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}});
}

// Detection: the items holding a wrong term.
Json detect(const Json& items, const Terms& terms) {
  Json hits = Json::array();
  for (const auto& item : items) {
    const std::string t = item.value("t", "");
    for (const auto& [wrong, right] : terms)
      if (t.find(wrong) != std::string::npos) {
        hits.push_back({{"i", item.value("i", 0)}});
        break;
      }
  }
  return {{"segments", hits}};
}

// Correction: each marked item with its wrong terms replaced.
Json correct(const Json& batch, const Terms& terms) {
  Json out = Json::array();
  for (const auto& index : batch.value("suspect_indices", Json::array())) {
    const Json& item = batch["segments"].at(index.get<std::size_t>());
    std::string text = item.value("text", "");
    Json c = Json::array();
    for (const auto& [wrong, right] : terms)
      for (std::size_t at = text.find(wrong); at != std::string::npos; at = text.find(wrong, at + right.size())) {
        text.replace(at, wrong.size(), right);
        c.push_back({{"wrong", wrong}, {"correct", right}});
      }
    out.push_back({{"i", index}, {"t", text}, {"c", c}});
  }
  return {{"segments", out}};
}

int serve(const qdev::Args& a) {
  if (a.empty()) {
    std::fprintf(stderr, "usage: qdev correction-serve PORT WRONG=RIGHT...\n");
    return 2;
  }
  const int port = std::atoi(a[0].c_str());
  Terms terms;
  for (std::size_t i = 1; i < a.size(); ++i)
    if (auto eq = a[i].find('='); eq != std::string::npos && eq > 0)
      terms.emplace_back(a[i].substr(0, eq), a[i].substr(eq + 1));

  httplib::Server s;
  std::mutex out;
  s.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    std::string note;
    res.status = 200;
    if (p.ends_with("/chat/completions") || p.ends_with("/api/quorle-llm/v1")) {
      auto body = quorle::json::parse(req.body);
      std::string system, user;
      if (body && body->contains("messages"))
        for (const auto& m : (*body)["messages"]) {
          const std::string text = m["content"][0].value("text", "");
          (m.value("role", "") == "system" ? system : user) = text;
        }
      const auto json_start = user.find_first_of("[{");
      auto input = quorle::json::parse(json_start == std::string::npos ? "" : user.substr(json_start));
      if (!system.empty() && input && input->is_array()) {
        note = "detection";
        res.set_content(chat_reply(detect(*input, terms)), "application/json");
      } else if (auto at = user.find("{\n  \"segments\""); at != std::string::npos) {
        note = "correction";
        auto batch = quorle::json::parse(user.substr(at));
        res.set_content(chat_reply(correct(batch ? *batch : Json::object(), terms)), "application/json");
      } else {
        res.status = 400;
      }
      if (body) note += " model=" + body->value("model", "");
    } else if (p == "/api/task/start_v2") {
      if (auto body = quorle::json::parse(req.body)) note = "type=" + body->value("type", "");
      res.set_content(R"({"success":true,"result":{"id":42}})", "application/json");
    } else if (p == "/api/task/end") {
      if (auto body = quorle::json::parse(req.body))
        note = "type=" + body->value("type", "") + " call_nums=" + std::to_string(body->value("call_nums", 0));
      res.set_content(R"({"success":true})", "application/json");
    } else {
      res.status = 404;
    }
    std::lock_guard lock(out);
    std::printf("[serve] %s %s -> %d %s\n", req.method.c_str(), p.c_str(), res.status, note.c_str());
    std::fflush(stdout);
  });
  std::printf("serving on http://127.0.0.1:%d (Ctrl-C to stop)\n", port);
  std::fflush(stdout);
  return s.listen("127.0.0.1", port) ? 0 : 1;
}

qdev::Subcommand serve_cmd("correction-serve", "PORT WRONG=RIGHT...: a chat stand-in for the two-stage correction",
                           serve);

}  // namespace
