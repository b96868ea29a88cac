/*
 * Sends translate_subtitle and translate_bilingual_subtitle JSON payloads and compares the reply
 * text, while a scripted HTTP server answers the task start, the chat request and the task end.
 * The fixture points the data folder and API_URL at places of its own before a command runs, so an
 * app.json written by a test takes part in choosing the model. Besides the reply, the tests read
 * two traces of a call: the events the app emitted and the requests the server logged.
 */
#include "app/translation_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "app/dispatcher.h"
#include "app/tests/command_call.h"
#include "app/state.h"
#include "testing/script_server.h"

namespace quorle::app {
namespace {

namespace fs = std::filesystem;

// The numbers 5 and 9 are not positions. The expected replies number these blocks 1 and 2, so
// source numbers carried through would fail the comparison.
const std::string kSrt = "5\n00:00:01,000 --> 00:00:02,000\nHello\n\n9\n00:00:03,000 --> 00:00:04,000\nWorld\n";

// Both commands through the dispatcher, against a scripted service and proxy
// reached through API_URL.
class TranslationCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // An inherited proxy setting could carry the requests away from the scripted server.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    std::string tmpl = (fs::temp_directory_path() / "quorle-trcmd-XXXXXX").string();
    // mkdtemp writes the unique name over the X's, so it needs the string's own writable buffer.
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    ::setenv("API_URL", server_.url().c_str(), 1);
    fs::create_directories(root_ / "com.quorle");
    manage_command_state(app_.state);
    // Keeps one string per event, such as `main translate_progress {...}`. The lock keeps the list
    // whole if events come from more than one thread.
    app_.emit = [this](const std::string& window, const std::string& event, const Json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(window + " " + event + " " + json::dump(payload));
    };
    server_.script("POST", "/api/task/start_v2", {{200, R"({"success":true,"result":{"id":5}})"}});
    server_.script("POST", "/api/task/end", {{200, R"({"success":true})"}});
    // Answers every chat request with the fixed translation of both blocks.
    server_.script("POST", "/api/quorle-llm/v1/chat/completions",
                   {{200, R"({"choices":[{"message":{"content":"1\n00:00:01,000 --> 00:00:02,000\n你好\n\n)"
                          R"(2\n00:00:03,000 --> 00:00:04,000\n世界"}}],"usage":{"total_tokens":7}})"}});
  }
  void TearDown() override {
    ::unsetenv("API_URL");
    fs::remove_all(root_);
  }

  // The reply comes back as one string, `OK ` with the JSON or `ERR ` with the message, so a
  // prefix check tells success from failure.
  std::string call(const std::string& name, Json payload) {
    return call_command(app_, name, std::move(payload));
  }
  // A valid payload that tests copy and then spoil or extend. Without useCustomLlmEndpoint the
  // model argument has no effect, which is why it can say "ignored" here.
  Json single_args() const {
    return {{"srtContent", kSrt},   {"targetLanguage", "中文"},
            {"endpoint", server_.url("/api/quorle-llm/v1/chat/completions")},
            {"apiKey", "tok"},      {"model", "ignored"},
            {"apiToken", "tok"},    {"taskType", "translation"},
            {"concurrencyLimit", nullptr}, {"cancelFlag", true}};
  }
  // Finds the first task start in the log, so a test that makes several calls must clear the log
  // between them or it reads the earliest model again.
  std::string started_model() const {
    for (const auto& r : server_.log())
      if (r.path == "/api/task/start_v2") return (*json::parse(r.body))["model_name"].get<std::string>();
    return "(no task)";
  }

  fs::path root_;
  testing::ScriptServer server_;
  AppContext app_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(TranslationCommands, TranslateSubtitleAnswersTheRecord) {
  // Written after the command state was set up, so the setting has to be read later than that. The
  // spaces around the name must be gone by the time the task starts.
  std::ofstream(root_ / "com.quorle" / "app.json") << R"({"ai_model_config":{"translation":"  deepseek-v4-flash  "}})";
  std::string out = call("translate_subtitle", single_args());
  // Start and end are matched apart because the duration between them differs from run to run.
  ASSERT_TRUE(out.starts_with(R"(OK {"srt":"1\n00:00:01,000 --> 00:00:02,000\n你好\n\n2\n00:00:03,000 --> 00:00:04,000\n世界","tokens":7,"input_tokens":0,"output_tokens":0,"duration":)"))
      << out;
  EXPECT_TRUE(out.ends_with(
      R"(,"segments":[{"end":2.0,"id":0,"start":1.0,"text":"你好","words":[]},{"end":4.0,"id":1,"start":3.0,"text":"世界","words":[]}],"fallback_count":0})"))
      << out;
  EXPECT_EQ(started_model(), "deepseek-v4-flash");
  EXPECT_EQ(events_.back(), R"(main translate_progress {"current":1,"percentage":100.0,"total":1})");
}

// A blank or non-string configured model falls back to qwen3.5-plus, and a switch of null counts
// like false. With the switch true the model argument is sent as given, even when empty.
TEST_F(TranslationCommands, ModelIsSettledFromTheSwitch) {
  struct Case {
    const char* app_json;
    Json custom;
    const char* model_sent;
  };
  for (const auto& c : std::vector<Case>{{R"({"ai_model_config":{"translation":"   "}})", nullptr, "qwen3.5-plus"},
                                         {R"({"ai_model_config":{"translation":3}})", false, "qwen3.5-plus"},
                                         {R"({})", true, ""}}) {
    server_.clear_log();
    std::ofstream(root_ / "com.quorle" / "app.json") << c.app_json;
    Json args = single_args();
    args["useCustomLlmEndpoint"] = c.custom;
    args["model"] = "";
    ASSERT_TRUE(call("translate_subtitle", args).starts_with("OK ")) << c.app_json;
    testing::LoggedRequest chat;
    // The last chat request wins, and the cleared log holds only this case's requests.
    for (const auto& r : server_.log())
      if (r.path == "/api/quorle-llm/v1/chat/completions") chat = r;
    EXPECT_EQ((*json::parse(chat.body))["model"], c.model_sent) << c.app_json;
    // The own endpoint means no task and no service token on the request.
    EXPECT_EQ(started_model() == "(no task)", c.custom == true);
    EXPECT_EQ(chat.has_header("x-api-token"), c.custom != true);
  }
}

// The limit may be null, as in single_args, but a negative number, a fraction or a numeric string
// is refused. The final count of 0 shows that no request left before the arguments were checked.
TEST_F(TranslationCommands, ArgumentErrorsComeFirst) {
  for (const Json& bad : {Json(-1), Json(2.5), Json("5")}) {
    Json args = single_args();
    args["concurrencyLimit"] = bad;
    EXPECT_TRUE(call("translate_subtitle", args).starts_with("ERR invalid args `concurrencyLimit`")) << bad;
  }
  Json args = single_args();
  args["useCustomLlmEndpoint"] = "true";
  EXPECT_TRUE(call("translate_subtitle", args).starts_with("ERR invalid args `useCustomLlmEndpoint`"));
  EXPECT_EQ(server_.count(), 0u);
}

TEST_F(TranslationCommands, BilingualAnswersTheTranslationResult) {
  Json args = single_args();
  args.erase("targetLanguage");
  args["sourceLanguage"] = "auto";
  args["topLanguage"] = "en";
  args["bottomLanguage"] = "zh";
  args["topCustomPrompt"] = nullptr;
  // The scripted reply reports 7 tokens each time, so a total of 7 means one counted chat reply:
  // the English line is the source text itself. Here segments carry an index from 1, while the
  // single translation uses an id from 0.
  std::string out = call("translate_bilingual_subtitle", args);
  ASSERT_TRUE(out.starts_with(R"(OK {"srt":"1\n00:00:01,000 --> 00:00:02,000\nHello\n你好\n\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n世界","tokens":7,)"))
      << out;
  EXPECT_NE(out.find(R"("bottom_language_segments":[{"end":2.0,"index":1,"start":1.0,"text":"你好"})"), std::string::npos)
      << out;
  EXPECT_NE(events_.back().find("bilingual_translate_progress"), std::string::npos);
  args["srtContent"] = "";
  EXPECT_EQ(call("translate_bilingual_subtitle", args), "ERR SRT 内容为空或格式错误");
}

}  // namespace
}  // namespace quorle::app
