/*
 * Drives ai_correct_subtitle_v2 and cancel_ai_operation through call_command, with local script
 * servers playing both the task service and the language model. The fixture points API_URL at its
 * own server and XDG_DATA_HOME at a temporary folder, so each test decides what is stored and what
 * is answered. A run first asks the chat path for suspicious segments, then for corrections, and
 * one reply function serves both by looking into the request body. The tests judge a run by its
 * reply text, its progress events and the server's request log.
 */
#include "app/correction_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "app/dispatcher.h"
#include "app/tests/command_call.h"
#include "llm/llm.h"
#include "testing/script_server.h"

namespace quorle::app {
namespace {

namespace fs = std::filesystem;
using testing::LoggedRequest;
using testing::ScriptedReply;

const std::string kToken = "tok-cmd-v2-6b0e";
const std::string kChat = "/api/quorle-llm/v1";

std::string chat_reply(const std::string& content) {
  return json::dump(Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}});
}

struct Sent {
  std::string model;
  bool detection = false;
};
// The first content part of the first message tells the two kinds of chat request apart: text
// there means detection, an empty string means correction.
Sent sent(const LoggedRequest& r) {
  const Json body = *json::parse(r.body);
  return {body.at("model"), !body.at("messages").at(0).at("content").at(0).at("text").get<std::string>().empty()};
}

// Flags the first item of every detection batch; corrects it to "改".
ScriptedReply flag_first_and_fix(const LoggedRequest& r) {
  if (sent(r).detection) return {200, chat_reply(R"({"segments":[{"i":0}]})")};
  // The pair has to fit the text from segments(): 说 is character 1 of 他说好了0, so the first test
  // expects start 1 and end 2. These positions count characters, not UTF-8 bytes.
  return {200, chat_reply(R"({"segments":[{"i":0,"t":"他改好了0","c":[{"wrong":"说","correct":"改"}]}]})")};
}

// The command as the page calls it, against a scripted service and proxy.
class CorrectionCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a writable string that has a name.
    std::string tmpl = (fs::temp_directory_path() / "quorle-correction-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    ::setenv("API_URL", server_.url().c_str(), 1);
    server_.script("POST", "/api/task/start_v2", {{200, R"({"success":true,"result":{"id":5}})"}});
    server_.script("POST", "/api/task/end", {{200, R"({"success":true})"}});
    manage_command_state(app_.state);
    app_.emit = [this](const std::string&, const std::string& event, const Json& payload) {
      // The lock lets events arrive from several threads. Tests read events_ without it, but only
      // after the call has returned.
      std::lock_guard lock(mu_);
      events_.push_back(event + " " + json::dump(payload));
    };
  }
  void TearDown() override {
    ::unsetenv("API_URL");
    ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(root_);
  }

  void app_json(const std::string& text) {
    fs::create_directories(root_ / "com.quorle");
    std::ofstream(root_ / "com.quorle" / "app.json") << text;
  }

  std::string call(const std::string& name, Json payload) {
    return call_command(app_, name, std::move(payload));
  }

  static std::string segments(std::size_t n) {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i)
      list.push_back(Json{{"id", i}, {"text", "他说好了" + std::to_string(i)}, {"start", i}, {"end", i + 1}});
    return json::dump(list);
  }
  // endpoint and apiKey are filled even for proxy runs, so that a run which wrongly used them
  // would show: no scripted server listens at that address, and the key is searched for in the
  // logged bodies.
  Json args(std::size_t n) const {
    return Json{{"segmentsJson", segments(n)}, {"endpoint", "http://127.0.0.1:9/own"}, {"apiKey", "sk-own-key-44"},
                {"model", ""},                 {"apiToken", kToken}};
  }
  bool cancel_flag() const { return app_.state.get<AiOperationCancelFlag>()->flag->load(); }

  fs::path root_;
  testing::ScriptServer server_;
  AppContext app_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(CorrectionCommand, ProxyRunWithStoredModels) {
  app_json(R"({"ai_model_config":{"discern":"det-stored"}})");
  server_.respond("POST", kChat, flag_first_and_fix);
  // Asked for before the run: not meant for it.
  EXPECT_EQ(call("cancel_ai_operation", Json::object()), "OK null");

  Json a = args(2);
  a["detectionModel"] = "ignored";
  // Zero is accepted as a limit, and a null useCustomLlmEndpoint leads to the proxy just as false
  // does.
  a["concurrencyLimit"] = 0;
  a["useCustomLlmEndpoint"] = nullptr;
  a["lang"] = "zh";
  const std::string reply = call("ai_correct_subtitle_v2", a);

  ASSERT_TRUE(reply.starts_with(R"(OK {"segments":[{"id":0,"text":"他改好了0","start":0.0,"end":1.0,"words":[]},)"))
      << reply;
  // Each search starts at the previous match, so the keys must also appear in this order. The
  // elapsed time varies between runs, so the text stops before its value.
  std::size_t at = 0;
  for (const char* key : {"\"corrected_count\":1,", "\"corrections\":[[{\"correct\":\"改\",\"wrong\":\"说\",\"start\":1,"
                          "\"end\":2}],[]],",
                          "\"suspicious_segments\":[{\"segment_index\":0,\"id\":0,\"text\":\"他说好了0\",",
                          "\"stats\":{\"suspect_count\":1,\"elapsed_seconds\":",
                          "\"detection\":{\"request_count\":1,", "\"correction\":{\"request_count\":1,"}) {
    auto found = reply.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << reply;
    at = found;
  }
  // total is 2, the number of segments, in the first and last event. The three between carry 1, in
  // step with the one detection request and the one flagged segment.
  EXPECT_EQ(events_, (std::vector<std::string>{
                         R"(ai_correction_progress {"current":0,"percentage":5.0,"total":2})",
                         R"(ai_correction_progress {"current":1,"percentage":50.0,"total":1})",
                         R"(ai_correction_progress {"current":1,"percentage":50.0,"total":1})",
                         R"(ai_correction_progress {"current":1,"percentage":95.0,"total":1})",
                         R"(ai_correction_progress {"current":2,"percentage":100.0,"total":2})",
                     }));
  std::vector<std::string> models;
  for (const auto& r : server_.log()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken) << r.path;
    EXPECT_EQ(r.body.find("sk-own-key-44"), std::string::npos) << r.path;
    if (r.path == kChat) models.push_back(sent(r).model);
  }
  // Detection takes the stored discern model, not the detectionModel argument. Nothing is stored
  // for correction and the model argument is empty, so the second name is the default.
  EXPECT_EQ(models, (std::vector<std::string>{"det-stored", "mimo-v2.5-pro"}));
}

TEST_F(CorrectionCommand, OwnEndpointSendsNothingToTheService) {
  app_json("{ not json");  // only read when the maker's proxy is used
  testing::ScriptServer own;
  own.respond("POST", "/v1/chat/completions", flag_first_and_fix);
  Json a = args(2);
  a["endpoint"] = own.url("/v1/chat/completions");
  a["model"] = "own-model";
  a["detectionModel"] = "own-detect";
  a["useCustomLlmEndpoint"] = true;
  EXPECT_TRUE(call("ai_correct_subtitle_v2", a).starts_with("OK {\"segments\":"));
  // Zero covers the task start and end calls as well as the chat path.
  EXPECT_EQ(server_.count(), 0u);
  std::vector<std::string> models;
  for (const auto& r : own.log()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-own-key-44");
    EXPECT_EQ(r.body.find(kToken), std::string::npos);
    EXPECT_FALSE(r.has_header("x-api-token"));
    models.push_back(sent(r).model);
  }
  EXPECT_EQ(models, (std::vector<std::string>{"own-detect", "own-model"}));

  // The proxy path reads the stored models, and a broken store ends the call.
  a["useCustomLlmEndpoint"] = false;
  EXPECT_TRUE(call("ai_correct_subtitle_v2", a).starts_with("ERR 获取 store 失败: "));
  // Still zero, so the store is read before a task is started.
  EXPECT_EQ(server_.count(), 0u);
}

TEST_F(CorrectionCommand, CancelDuringDetection) {
  int seen = 0;
  server_.respond("POST", kChat, [this, &seen](const LoggedRequest&) {
    // Cancelling from inside the first reply makes sure the run has already cleared the flag and
    // is waiting on detection.
    if (++seen == 1) {
      EXPECT_EQ(call("cancel_ai_operation", Json::object()), "OK null");
    }
    return ScriptedReply{200, chat_reply(R"({"segments":[]})")};
  });
  EXPECT_EQ(call("ai_correct_subtitle_v2", args(750)), "ERR 用户取消执行");
  std::size_t chats = 0;
  for (const auto& r : server_.log()) chats += r.path == kChat;
  // The count is exact: ten chat requests reach the server although the flag was set during the
  // first, and the run then reports the cancel instead of a result.
  EXPECT_EQ(chats, 10u);
}

TEST_F(CorrectionCommand, BadArgumentsLeaveTheFlag) {
  // The flag is set beforehand because a run clears it on starting. If it is still set after a
  // refused call, the arguments were read before the run touched any state.
  EXPECT_EQ(call("cancel_ai_operation", Json::object()), "OK null");
  struct Case {
    const char* key;
    Json value;
  } cases[] = {{"concurrencyLimit", "8"}, {"concurrencyLimit", -1}, {"useCustomLlmEndpoint", 1}, {"endpoint", nullptr}};
  for (const auto& c : cases) {
    Json a = args(1);
    a[c.key] = c.value;
    EXPECT_TRUE(call("ai_correct_subtitle_v2", a).starts_with(std::string("ERR invalid args `") + c.key + "`"))
        << c.key;
    EXPECT_TRUE(cancel_flag()) << c.key;
  }
  EXPECT_EQ(server_.count(), 0u);
}

}  // namespace
}  // namespace quorle::app
