/*
 * Calls the language-model and task commands by name and checks both sides of each exchange: the
 * text that comes back to the page and the request that reached a local scripted server. SetUp
 * points the data folder at a fresh temporary directory and API_URL at that server. A test then
 * scripts a reply for a method and path, makes the call, and reads the last entry of the server's
 * log. Where arguments are bad, the number of logged requests is compared before and after, which
 * shows that the command refused them without sending anything.
 */
#include "app/llm_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/dispatcher.h"
#include "app/tests/command_call.h"
#include "testing/script_server.h"

namespace quorle::app {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedReply;

// The language-model and task commands as the page calls them, against a
// scripted service reached through API_URL.
class LlmCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy set in the developer's environment could otherwise catch the requests meant for the
    // local server.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(v);
    // mkdtemp writes the final name over the X's, so it needs a buffer it may change and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "quorle-llmcmd-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    ::setenv("API_URL", server_.url().c_str(), 1);
    manage_command_state(app_.state);
    app_.emit = [](const std::string&, const std::string&, const Json&) {};
  }
  void TearDown() override {
    ::unsetenv("API_URL");
    fs::remove_all(root_);
  }

  // The answer is one string, "OK " with the JSON value or "ERR " with the message, so a single
  // comparison covers both outcome and content.
  std::string call(const std::string& name, Json payload) {
    return call_command(app_, name, std::move(payload));
  }

  fs::path root_;
  testing::ScriptServer server_;
  AppContext app_;
};

TEST_F(LlmCommands, RunLlmAnswersTheReplyRecord) {
  // The model's content is itself JSON held in a string, and it must come back as that string, not
  // as an object. The usage block is uneven: total_tokens is the text "9" and becomes the number
  // 9, input_tokens is answered as prompt_tokens, and the absent output count becomes 0.
  server_.script(
      "POST", "/v1/chat/completions",
      {{200, R"({"choices":[{"message":{"content":"{\"a\":1}"}}],"usage":{"total_tokens":"9","input_tokens":4}})"}});
  Json args = {{"endpoint", server_.url("/v1/chat/completions")},
               {"apiKey", "k"},
               {"model", "m"},
               {"prompt", "P"},
               {"text", "t"},
               {"format", "json"},
               {"authToken", nullptr},
               {"thinking", false}};
  EXPECT_EQ(call("run_llm", args), R"(OK {"content":"{\"a\":1}","tokens":9,"prompt_tokens":4,"completion_tokens":0})");
  // The body is compared as text, so key order counts as well. With format "json" the user message
  // gains a leading line asking for JSON output.
  EXPECT_EQ(
      server_.log().back().body,
      R"({"model":"m","messages":[{"role":"system","content":[{"type":"text","text":"P"}]},)"
      R"({"role":"user","content":[{"type":"text","text":"请以 JSON 格式输出。\n\nt"}]}],)"
      R"("format":"json","response_format":{"type":"json_object"},"options":{"format":"json","thinking":false}})");
  EXPECT_FALSE(server_.log().back().has_header("x-api-token"));

  args.erase("text");
  EXPECT_EQ(call("run_llm", args),
            "ERR invalid args `text` for command `run_llm`: command run_llm missing required key text");
}

TEST_F(LlmCommands, TaskCommands) {
  // The service gives the id as the number 42, while the page gets the string "42". A null
  // modelName is sent as an empty string.
  server_.script("POST", "/api/task/start_v2", {{200, R"({"success":true,"result":{"id":42}})"}});
  server_.script("POST", "/api/task/end", {{200, R"({"success":false})"}});
  EXPECT_EQ(call("start_task", {{"apiToken", "t"}, {"taskType", "chapter"}, {"modelName", nullptr}}), R"(OK "42")");
  EXPECT_EQ(server_.log().back().body, R"({"app":"quorle","model_name":"","new_task":true,"type":"chapter"})");

  Json end = {{"apiToken", "t"}, {"taskId", "42"},   {"taskType", "chapter"}, {"segments", Json::array({1, "x"})},
              {"callNums", 2},   {"inputTokens", 3}, {"outputTokens", 4},     {"asrTime", 0},
              {"modelName", "m"}};
  // A service answer of success false is not a command error: the call is OK and carries false as
  // its value.
  EXPECT_EQ(call("end_task_success", end), "OK false");
  EXPECT_EQ(call("end_task_failed", {{"apiToken", "t"}, {"taskId", "42"}, {"error", "e"}}), "OK false");

  const std::size_t sent = server_.count();
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer holds. Each round starts from a
  // fresh copy of the good arguments, so callNums is the only thing wrong.
  for (Json bad : {Json(-1), Json(1.5), Json(4294967296)}) {
    Json args = end;
    args["callNums"] = bad;
    EXPECT_TRUE(
        call("end_task_success", args).starts_with("ERR invalid args `callNums` for command `end_task_success`: "))
        << bad;
  }
  Json no_model = end;
  no_model.erase("modelName");
  EXPECT_TRUE(call("end_task_success", no_model).starts_with("ERR invalid args `modelName`"));
  EXPECT_EQ(server_.count(), sent);
}

TEST_F(LlmCommands, RunLogAndModelList) {
  server_.script("POST", "/api/run_log/v1", {{200, R"({"success":true})"}});
  // This duration is 2^64 - 1. A double cannot hold it and would round it up to
  // 18446744073709551616, so the exact digits in the body show that it stays an integer
  // throughout. The null remark is left out of the body.
  Json args = {{"taskType", "t"},   {"startTime", "s"}, {"endTime", "e"}, {"durationMs", 18446744073709551615u},
               {"remark", nullptr}, {"status", "ok"},   {"apiToken", "k"}};
  EXPECT_EQ(call("run_log", args), "OK null");
  EXPECT_EQ(server_.log().back().body,
            R"({"task_type":"t","start_time":"s","end_time":"e","duration_ms":18446744073709551615,"status":"ok"})");
  const std::size_t sent = server_.count();
  for (Json bad : {Json(-1), Json(2.5)}) {
    args["durationMs"] = bad;
    EXPECT_TRUE(call("run_log", args).starts_with("ERR invalid args `durationMs` for command `run_log`: ")) << bad;
  }
  EXPECT_EQ(server_.count(), sent);

  // Prices written as 2 and 1e0 come back as 2.0 and 1.0, so the list is rebuilt from parsed
  // numbers rather than passed through as text.
  server_.script("GET", "/api/models/v1",
                 {{200, R"({"llm":[{"model_name":"l","inputPrice":2,"outputPrice":1e0}],"asr":[]})"}});
  EXPECT_EQ(call("get_llm_models", Json::object()),
            R"(OK {"llm":[{"model_name":"l","inputPrice":2.0,"outputPrice":1.0}],"asr":[]})");
}

TEST_F(LlmCommands, RemoteCorrectionAndModelName) {
  server_.script("POST", "/api/translation/v1",
                 {{200, R"({"success":true,"result":{"type":"c","srt":"s","old_srt":"o"}})"}});
  ::testing::internal::CaptureStdout();
  auto answer =
      call("run_correction_api",
           {{"srt", "x"}, {"correctionType", "c"}, {"apiToken", "t"}, {"maxLineLength", nullptr}, {"title", "T"}});
  ::testing::internal::GetCapturedStdout();
  // Fields the service left out are still present in the reply, as null.
  EXPECT_EQ(answer, R"(OK {"type":"c","srt":"s","old_srt":"o","task_id":null,"token":null,"call_nums":null,)"
                    R"("duration":null,"remain_call_nums":null,"changePoints":null})");
  using Parts = std::vector<std::pair<std::string, std::string>>;
  // The form uses other names than the page: correctionType goes out as type and title as theme.
  // The null maxLineLength adds no part.
  EXPECT_EQ(server_.log().back().parts, (Parts{{"srt", "x"}, {"type", "c"}, {"theme", "T"}}));
  EXPECT_TRUE(
      call("run_correction_api", {{"srt", "x"}, {"correctionType", "c"}, {"apiToken", "t"}, {"maxLineLength", -3}})
          .starts_with("ERR invalid args `maxLineLength`"));

  // This call has to come before app.json is written, as it checks the model name used without any
  // configuration.
  EXPECT_EQ(call("get_model_name", {{"taskName", "discern"}}), R"(OK "qwen3.5-plus")");
  fs::create_directories(root_ / "com.quorle");
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the next call reads it.
  std::ofstream(root_ / "com.quorle" / "app.json") << R"({"ai_model_config":{"discern":"d1"}})";
  EXPECT_EQ(call("get_model_name", {{"taskName", " discern"}}), R"(OK "d1")");
}

}  // namespace
}  // namespace quorle::app
