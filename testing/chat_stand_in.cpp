/*
 * Answers chat-completion requests from their prompt text alone. Each request is flattened by
 * message_text, sorted by kind_of, and answered from the table, fixes or chapters a test has set.
 * The setters and answer share one mutex, so settings can change between requests while the server
 * runs. requests sorts the server's log with the same two functions, so a test sees the kinds by
 * which the replies were chosen.
 */
#include "testing/chat_stand_in.h"

#include <regex>

namespace quorle::testing {

using json::Json;

namespace {

// The content is a string inside the body, so a JSON answer is dumped twice: once by the caller as
// text, and again here, which escapes it.
ScriptedReply chat_reply(const std::string& content) {
  Json body{{"choices", Json::array({Json{{"index", 0}, {"message", Json{{"role", "assistant"}, {"content", content}}}}})},
            {"usage", Json{{"prompt_tokens", 11}, {"completion_tokens", 7}, {"total_tokens", 18}}}};
  return {200, json::dump(body)};
}

}  // namespace

ChatStandIn::ChatStandIn() {
  server_.respond("POST", kChatPath, [this](const LoggedRequest& r) { return answer(r); });
  server_.script("GET", "/v1/models", {{200, R"({"object":"list","data":[{"id":"stand-in"}]})"}});
}

void ChatStandIn::translate(std::map<std::string, std::string> table) {
  std::lock_guard lock(mu_);
  table_ = std::move(table);
}
void ChatStandIn::fix(std::vector<Fix> fixes) {
  std::lock_guard lock(mu_);
  fixes_ = std::move(fixes);
}
void ChatStandIn::chapters(Json list) {
  std::lock_guard lock(mu_);
  chapters_ = std::move(list);
}
void ChatStandIn::delay_detection(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  detection_delay_ = d;
}

// Accepts content as a plain string or as a list of parts with text. A body that is not a JSON
// object gives an empty text, which kind_of then counts as detection.
std::string ChatStandIn::message_text(const LoggedRequest& r) {
  auto body = json::parse(r.body);
  std::string out;
  if (!body || !body->is_object()) return out;
  for (const Json& m : body->value("messages", Json::array())) {
    const Json& c = m.value("content", Json());
    if (c.is_string()) out += c.get<std::string>() + "\n";
    if (c.is_array())
      for (const Json& part : c)
        if (part.is_object() && part.value("text", Json()).is_string()) out += part["text"].get<std::string>() + "\n";
  }
  return out;
}

// The first match wins, so the order matters: a chapter request that quotes subtitle times is
// still "chapters". Whatever matches nothing is taken for detection.
std::string ChatStandIn::kind_of(const std::string& text) {
  if (text.find("\"chapters\"") != std::string::npos) return "chapters";
  if (text.find("suspect_indices") != std::string::npos) return "correction";
  if (text.find(" --> ") != std::string::npos) return "translation";
  return "detection";
}

std::vector<LoggedRequest> ChatStandIn::requests(const std::string& kind) const {
  std::vector<LoggedRequest> out;
  for (auto& r : server_.log(kChatPath))
    if (kind_of(message_text(r)) == kind) out.push_back(r);
  return out;
}

ScriptedReply ChatStandIn::answer(const LoggedRequest& r) {
  std::lock_guard lock(mu_);
  const std::string text = message_text(r);
  const std::string kind = kind_of(text);
  if (kind == "chapters") return chat_reply(json::dump(Json{{"chapters", chapters_}}));

  if (kind == "translation") {
    // Each block once, in the order sent (a prompt may hold the text twice).
    static const std::regex block(R"((\d+)\n(\d\d:\d\d:\d\d,\d{3} --> \d\d:\d\d:\d\d,\d{3})\n([^\n]+))");
    // Keyed by block number, so a repeated block is stored once and the reply runs in rising
    // numbers. A block's text is one line: "7", its times and "Hi" come back with "EN Hi" unless
    // the table has "Hi".
    std::map<int, std::pair<std::string, std::string>> blocks;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), block); it != std::sregex_iterator(); ++it) {
      const std::string line = (*it)[3];
      auto hit = table_.find(line);
      blocks[std::stoi((*it)[1])] = {(*it)[2], hit != table_.end() ? hit->second : "EN " + line};
    }
    std::string out;
    for (auto& [n, b] : blocks) out += std::to_string(n) + "\n" + b.first + "\n" + b.second + "\n\n";
    return chat_reply(out);
  }

  // The lines' positions in a short document are their indices in both requests.
  Json segments = Json::array();
  for (const auto& f : fixes_) {
    // A fix applies if its line occurs anywhere in the prompt, even inside a longer line, so test
    // lines should not contain one another.
    if (text.find(f.line) == std::string::npos) continue;
    if (kind == "correction")
      segments.push_back({{"i", f.index}, {"t", f.fixed}, {"c", Json::array({{{"wrong", f.wrong}, {"correct", f.correct}}})}});
    else
      segments.push_back({{"i", f.index}});
  }
  if (kind == "correction") return chat_reply(json::dump(Json{{"segments", segments}}));
  ScriptedReply reply = chat_reply(json::dump(Json{{"segments", segments}}));
  // The delay travels with the reply and is not slept here, where the mutex is held.
  reply.delay = detection_delay_;
  return reply;
}

}  // namespace quorle::testing
