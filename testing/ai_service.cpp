/*
 * Answers the application's task and chat requests from a local server, so tests need no real AI
 * service. The constructor installs the handlers; tests then adjust the replies through setters
 * and look at what arrived through chat_inputs and bodies. A chat request is sorted by the shape
 * of its user message, recorded under that kind, and answered in the matching form. The settings
 * and recorded inputs are shared between handlers and tests under mu_.
 */
#include "testing/ai_service.h"

#include <algorithm>

namespace quorle::testing {

namespace {

using json::Json;

// `content` is a string even when it holds JSON, so callers dump their result first and the client
// has to parse twice.
std::string chat_reply(const std::string& content, std::uint64_t prompt, std::uint64_t completion) {
  return json::dump(Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})},
                         {"usage", Json{{"prompt_tokens", prompt}, {"completion_tokens", completion}}}});
}

// The blocks of an SRT text with each block's text lines through `translate`.
std::string translate_srt_blocks(const std::string& srt, const std::function<std::string(const std::string&)>& translate) {
  std::vector<std::vector<std::string>> blocks(1);
  std::size_t pos = 0;
  // With <= a text ending in a newline gets one more, empty line; without a final newline, `end`
  // is set to the size and the next `pos` passes it.
  while (pos <= srt.size()) {
    std::size_t end = srt.find('\n', pos);
    if (end == std::string::npos) end = srt.size();
    std::string line = srt.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      // Several blank lines in a row open just one new block.
      if (!blocks.back().empty()) blocks.emplace_back();
    } else {
      blocks.back().push_back(line);
    }
    pos = end + 1;
  }
  std::string out;
  for (const auto& b : blocks) {
    // A block needs a number line, a timing line and at least one text line; shorter ones are
    // dropped from the reply.
    if (b.size() < 3) continue;
    std::string text;
    // The text lines go to `translate` in one call, so with the default translator the lines a and
    // b become "EN a" and b.
    for (std::size_t i = 2; i < b.size(); ++i) text += (i > 2 ? "\n" : "") + b[i];
    out += b[0] + "\n" + b[1] + "\n" + translate(text) + "\n\n";
  }
  return out;
}

// The text of the user message, whichever form its content takes.
std::string user_text(const Json& body) {
  // Takes the second message by position, without looking at its role.
  if (!body.contains("messages") || body["messages"].size() < 2) return {};
  const Json& content = body["messages"][1]["content"];
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array() && !content.empty() && content[0].contains("text")) return content[0]["text"];
  return {};
}

// The order of the tests matters: items with `target_text` must be recognised before the general
// `items` case. An empty `items` list counts as hot_words.
std::string kind_of(const Json& input) {
  if (!input.is_object()) return "unknown";
  if (input.contains("lines")) return "correction";
  if (input.contains("max_length")) return "split";
  if (input.contains("items") && !input["items"].empty() && input["items"][0].contains("target_text"))
    return "proper_nouns";
  if (input.contains("items")) return "hot_words";
  return "unknown";
}

}  // namespace

// Initialisation uses server_.url(), so server_ must be declared ahead of the members that take
// it. The handlers capture `this`, so the object has to stay in place while the server can call
// them.
AiServiceStandIn::AiServiceStandIn()
    : api_url_("API_URL", server_.url()),
      proxy_("QUORLE_TEST_LLM_PROXY", server_.url()),
      fix_([](const std::string& line) { return line; }),
      translate_([](const std::string& text) { return "EN " + text; }) {
  server_.respond("POST", kTaskStart, [this](const LoggedRequest& r) { return task_start(r); });
  server_.script("POST", kTaskEnd, {{200, R"({"success":true})"}});
  server_.respond("POST", kChat, [this](const LoggedRequest& r) { return chat(r); });
}

// The refusal is sent with status 200 and success false; a second call for the same type replaces
// the message.
void AiServiceStandIn::refuse_task(const std::string& type, const std::string& message) {
  std::lock_guard lock(mu_);
  refusals_[type] = message;
}

void AiServiceStandIn::correct_lines_with(std::function<std::string(const std::string&)> fix) {
  std::lock_guard lock(mu_);
  fix_ = std::move(fix);
}

// Matches correction requests whose first line equals this text exactly, and goes on failing them
// on every retry.
void AiServiceStandIn::fail_correction_of(const std::string& first_line) {
  std::lock_guard lock(mu_);
  failing_.push_back(first_line);
}

void AiServiceStandIn::translate_blocks_with(std::function<std::string(const std::string&)> translate) {
  std::lock_guard lock(mu_);
  translate_ = std::move(translate);
}

void AiServiceStandIn::report_usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens) {
  std::lock_guard lock(mu_);
  prompt_tokens_ = prompt_tokens;
  completion_tokens_ = completion_tokens;
}

ScriptedReply AiServiceStandIn::task_start(const LoggedRequest& r) {
  auto body = json::parse(r.body);
  const std::string type = body && body->contains("type") ? (*body)["type"].get<std::string>() : "";
  std::lock_guard lock(mu_);
  if (auto it = refusals_.find(type); it != refusals_.end())
    return {200, json::dump(Json{{"success", false}, {"message", it->second}})};
  return {200, R"({"success":true,"result":{"id":42}})"};
}

ScriptedReply AiServiceStandIn::chat(const LoggedRequest& r) {
  auto body = json::parse(r.body);
  // A JSON reply is asked for with a line of its own before the input.
  const std::string user = body ? user_text(*body) : "";
  // Tested before any JSON parsing, because a subtitle text with timing arrows is not a JSON
  // object.
  if (user.find("-->") != std::string::npos) {
    std::lock_guard lock(mu_);
    inputs_.emplace_back("translation", Json(user));
    return {200, chat_reply(translate_srt_blocks(user, translate_), prompt_tokens_, completion_tokens_)};
  }
  // Skips the instruction before the first brace. The min turns "not found" into the end of the
  // text, as substr would throw on npos.
  auto input = json::parse(user.substr(std::min(user.find('{'), user.size())));
  if (!input) return {400, R"({"error":"the user message is not JSON"})"};
  const std::string kind = kind_of(*input);
  std::lock_guard lock(mu_);
  // Recorded before the reply is chosen, so requests answered with 500 or as unknown still show up
  // in chat_inputs under their kind.
  inputs_.emplace_back(kind, *input);
  Json out;
  if (kind == "correction") {
    const Json& lines = (*input)["lines"];
    if (!lines.empty() && std::find(failing_.begin(), failing_.end(), lines[0].get<std::string>()) != failing_.end())
      return {500, R"({"error":"overloaded"})"};
    Json fixed = Json::array();
    // fix_ is called once per line, so the reply keeps the number of lines it was sent.
    for (const auto& l : lines) fixed.push_back(fix_(l.get<std::string>()));
    out = Json{{"count", lines.size()}, {"lines", fixed}};
  } else if (kind == "hot_words") {
    out = Json{{"items", Json::array()}};
    for (const auto& item : (*input)["items"])
      out["items"].push_back(Json{{"index", item["index"]}, {"replace", false}});
  } else if (kind == "proper_nouns") {
    out = Json{{"items", Json::array()}};
    for (const auto& item : (*input)["items"])
      out["items"].push_back(Json{{"corrections", Json::array()}, {"index", item["index"]}, {"text", item["target_text"]}});
  } else if (kind == "split") {
    out = Json::array({(*input)["text"]});  // one line: the rule split stands
  } else {
    return {400, R"({"error":"unknown request"})"};
  }
  return {200, chat_reply(json::dump(out), prompt_tokens_, completion_tokens_)};
}

// Forgets requests and inputs but keeps refusals, failures, translators and usage counts as set.
void AiServiceStandIn::clear() {
  server_.clear_log();
  std::lock_guard lock(mu_);
  inputs_.clear();
}

// Returns copies in order of arrival; for "translation" each is the whole user text as a JSON
// string.
std::vector<Json> AiServiceStandIn::chat_inputs(const std::string& kind) const {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  for (const auto& [k, v] : inputs_)
    if (k == kind) out.push_back(v);
  return out;
}

std::vector<Json> AiServiceStandIn::bodies(const std::string& path) const {
  std::vector<Json> out;
  for (const auto& r : server_.log(path)) {
    auto v = json::parse(r.body);
    // A body that doesn't parse becomes null rather than being skipped, so indexes still match the
    // logged requests.
    out.push_back(v ? *v : Json());
  }
  return out;
}

}  // namespace quorle::testing
