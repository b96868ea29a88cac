#pragma once
// A stand-in for the maker's AI service on 127.0.0.1, for tests of whole AI
// runs: it opens and closes tasks, answers the chat requests of the line
// correction, hot-word, proper-noun and line-splitting steps in their own
// formats, translates the SRT blocks of translation requests, logs every
// request, and can turn down the start of a task type.
// While it lives, API_URL and QUORLE_TEST_LLM_PROXY point at it.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "records/json.h"
#include "testing/fixtures.h"
#include "testing/script_server.h"

namespace quorle::testing {

class AiServiceStandIn {
 public:
  static constexpr const char* kChat = "/api/quorle-llm/v1";
  static constexpr const char* kTaskStart = "/api/task/start_v2";
  static constexpr const char* kTaskEnd = "/api/task/end";

  AiServiceStandIn();

  // Starts of tasks of `type` ("correction", "hot_words_replace",
  // "ai_proper_noun_correction", "ai_split") are refused with `message`.
  void refuse_task(const std::string& type, const std::string& message);
  // The correction's answer for each line; unchanged lines by default.
  void correct_lines_with(std::function<std::string(const std::string&)> fix);
  // Correction requests whose first line is `first_line` fail with a 500.
  void fail_correction_of(const std::string& first_line);
  // The translation of each SRT block's text; "EN " before it by default.
  void translate_blocks_with(std::function<std::string(const std::string&)> translate);
  // The token usage every chat reply reports (10 and 5 by default).
  void report_usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens);

  // The user message of each chat request of one kind ("correction",
  // "hot_words", "proper_nouns", "split"), parsed, in arrival order;
  // translation requests are of the kind "translation" and give their SRT
  // text as a JSON string.
  std::vector<json::Json> chat_inputs(const std::string& kind) const;
  // The parsed bodies of the requests to `path`.
  std::vector<json::Json> bodies(const std::string& path) const;

  // Forgets the requests so far (the settings stay).
  void clear();

  ScriptServer& server() { return server_; }

 private:
  ScriptedReply chat(const LoggedRequest& r);
  ScriptedReply task_start(const LoggedRequest& r);

  ScriptServer server_;
  ScopedEnv api_url_;
  ScopedEnv proxy_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> refusals_;
  std::function<std::string(const std::string&)> fix_;
  std::function<std::string(const std::string&)> translate_;
  std::uint64_t prompt_tokens_ = 10, completion_tokens_ = 5;
  std::vector<std::string> failing_;
  std::vector<std::pair<std::string, json::Json>> inputs_;
};

}  // namespace quorle::testing
