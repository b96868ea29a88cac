/*
 * Checks the calls to the service itself (run log, model list, correction, task start and end) and
 * the choice of a model name per task type. The Calls tests script replies on the local server,
 * which the client finds through API_URL, and compare results, error texts and logged requests.
 * Errors are matched in full where the text is fixed, and by prefix where a parser or the
 * transport adds its own words. The ModelNames tests need no server. API_URL, the proxy variables
 * and XDG_DATA_HOME belong to the whole process, so these tests can't share one process in
 * parallel.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "llm/ai_task.h"
#include "llm/get_llm_models.h"
#include "llm/get_model_name.h"
#include "llm/llm.h"
#include "llm/run_correction_api.h"
#include "llm/run_log.h"
#include "llm/tests/fixture.h"

namespace quorle::llm {
namespace {

using json::Json;
using test::kKey;
using test::kToken;
using namespace std::chrono_literals;

// Turns success and failure into one comparable string; a failure with an empty message gives "ERR
// " and stays distinct from "OK".
std::string outcome(const Result<void>& r) { return r.ok() ? "OK" : "ERR " + r.error(); }

class Calls : public test::Service {};

TEST_F(Calls, RunLogBodyAndReplies) {
  // A null message is accepted. The one scripted reply answers both calls below.
  server_.script("POST", "/api/run_log/v1", {json_reply(200, R"({"success":true,"message":null})")});
  RunLogRequest req{"ai_split", "2024-01-01 10:00:00", "2024-01-01 10:00:05", 5000, std::nullopt, "success"};
  EXPECT_EQ(outcome(run_log(kToken, req)), "OK");
  // An unset remark leaves its key out of the body; once set, it stands between duration_ms and
  // status. The value stays set for the table further down.
  req.remark = "备注";
  EXPECT_EQ(outcome(run_log("", req)), "OK");
  auto log = server_.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].body,
            R"({"task_type":"ai_split","start_time":"2024-01-01 10:00:00","end_time":"2024-01-01 10:00:05",)"
            R"("duration_ms":5000,"status":"success"})");
  EXPECT_EQ(log[1].body,
            R"({"task_type":"ai_split","start_time":"2024-01-01 10:00:00","end_time":"2024-01-01 10:00:05",)"
            R"("duration_ms":5000,"remark":"备注","status":"success"})");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(log[1].header("Authorization"), "Bearer");  // an empty token is sent as it is
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");

  struct Case {
    int status;
    const char* body;
    std::string want;  // a prefix when it ends with ": "
  };
  // A refusal without a message gets a general text, but an empty message is passed on as it is. A
  // reply without success can't be parsed, even with status 200. Status 599 has no reason phrase,
  // so a placeholder stands in.
  const Case cases[] = {
      {200, R"({"success":false})", "ERR 未知错误"},
      {200, R"({"success":false,"message":"拒绝"})", "ERR 拒绝"},
      {200, R"({"success":false,"message":""})", "ERR "},
      {200, R"({"message":"x"})", "ERR 解析响应失败: "},
      {500, "", "ERR run_log API 返回错误 500 Internal Server Error: "},
      {599, "odd", "ERR run_log API 返回错误 599 <unknown status code>: odd"},
  };
  for (const auto& c : cases) {
    server_.script("POST", "/api/run_log/v1", {json_reply(c.status, c.body)});
    std::string got = outcome(run_log(kToken, req));
    // The status matters here: the row with status 500 and an empty body also ends in ": ", yet
    // its text is complete and must match exactly.
    if (c.want.ends_with(": ") && c.status == 200)
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    else
      EXPECT_EQ(got, c.want) << c.body;
  }
}

TEST_F(Calls, ModelListAndItsRefusals) {
  // The reply puts asr before llm and carries unknown keys. The output below has its own fixed
  // order, drops what it doesn't know and writes the prices as floating point, so 2 becomes 2.0.
  server_.script("GET", "/api/models/v1",
                 {json_reply(200, R"({"asr":[{"model_name":"a","inputPrice":0.5,"outputPrice":1,"x":1}],)"
                                  R"("llm":[{"model_name":"l","inputPrice":2,"outputPrice":3.25}],"extra":true})")});
  auto models = get_llm_models();
  ASSERT_TRUE(models.ok()) << models.error();
  EXPECT_EQ(supported_models_response_to_json(*models),
            R"({"llm":[{"model_name":"l","inputPrice":2.0,"outputPrice":3.25}],)"
            R"("asr":[{"model_name":"a","inputPrice":0.5,"outputPrice":1.0}]})");
  // The model list is asked for without credentials.
  EXPECT_FALSE(server_.log()[0].has_header("Authorization"));

  const std::string head = "ERR 模型列表 API 返回错误 503 Service Unavailable: ";
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // A message with visible text is preferred, then error, then the whole body. A blank message
  // does not lead on to error: that row quotes the body in full. The chosen text is not trimmed,
  // as " 忙 " shows. In the last row the list is refused because asr is missing.
  const Case cases[] = {
      {503, R"({"message":"维护中","error":"e"})", head + "维护中"},
      {503, R"({"message":"  ","error":"e"})", head + R"({"message":"  ","error":"e"})"},
      {503, R"({"message":5})", head + R"({"message":5})"},
      {503, R"({"error":" 忙 "})", head + " 忙 "},
      {503, "plain", head + "plain"},
      {200, R"({"llm":[]})", "ERR 解析模型列表失败: "},
  };
  for (const auto& c : cases) {
    server_.script("GET", "/api/models/v1", {json_reply(c.status, c.body)});
    auto r = get_llm_models();
    std::string got = r.ok() ? "OK" : "ERR " + r.error();
    if (c.status == 200)
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    else
      EXPECT_EQ(got, c.want);
  }
}

// A time-out before the head is a failed request. After the head, the status decides which error
// is given.
TEST_F(Calls, RunLogAndModelListTimeOuts) {
  Reply late{200, R"({"success":true})", "application/json", 2s};
  server_.script("POST", "/api/run_log/v1", {late});
  server_.script("GET", "/api/models/v1", {late});
  RunLogRequest req{"t", "s", "e", 1, std::nullopt, "ok"};
  EXPECT_TRUE(outcome(run_log(kToken, req, {300ms})).starts_with("ERR 请求失败: "));
  EXPECT_TRUE(get_llm_models({300ms}).error().starts_with("获取模型列表失败: "));

  // The body holds the fields that both calls need, so the failures below come from the stall and
  // not from the content.
  Reply stall{200, R"({"llm":[],"asr":[],"success":true,"padding":"........"})", "application/json"};
  stall.body_stall = 2s;
  // Copied after body_stall is set, so that the refused reply stalls as well.
  Reply refused_stall = stall;
  refused_stall.status = 500;
  // The replies are used up in order: the first call gets status 200 and the second 500, so the
  // pairs of calls below can't be swapped.
  server_.script("POST", "/api/run_log/v1", {stall, refused_stall});
  server_.script("GET", "/api/models/v1", {stall, refused_stall});
  EXPECT_TRUE(outcome(run_log(kToken, req, {300ms})).starts_with("ERR 解析响应失败: "));
  // With a refused status the error still names it and leaves the unread body empty, instead of
  // reporting a parse failure.
  EXPECT_EQ(outcome(run_log(kToken, req, {300ms})), "ERR run_log API 返回错误 500 Internal Server Error: ");
  EXPECT_TRUE(get_llm_models({300ms}).error().starts_with("解析模型列表失败: "));
  EXPECT_EQ(get_llm_models({300ms}).error(), "模型列表 API 返回错误 500 Internal Server Error: ");
}

// The parts are compared as an ordered list, because order counts and one name may occur twice.
TEST_F(Calls, CorrectionFormPartsInOrder) {
  CorrectionCall c{"1\n00:00:01,000 --> 00:00:02,000\nhi\n", "translate", kToken};
  server_.script(
      "POST", "/api/translation/v1",
      {json_reply(200,
                  R"({"success":true,"result":{"type":"translate","srt":"new","old_srt":"old",)"
                  R"("task_id":9,"token":"t","call_nums":1,"duration":1.5,"remain_call_nums":3,"changePoints":2}})")});
  auto r = run_correction_api(c);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(records::to_text(*r), R"({"type":"translate","srt":"new","old_srt":"old","task_id":9,"token":"t",)"
                                  R"("call_nums":1,"duration":1.5,"remain_call_nums":3,"changePoints":2})");

  // An empty srt is still sent as a part, and a line length of 0 goes out as "0": being set is
  // what counts, not being non-zero.
  c.srt = "";
  c.max_line_length = 0;
  c.title = "T";
  c.correction_rules = "R";
  c.top_language = "zh";
  c.bottom_language = "en";
  c.target_lang = "ja";
  c.manuscript = "M";
  ASSERT_TRUE(run_correction_api(c).ok());
  auto log = server_.log();
  ASSERT_EQ(log.size(), 2u);
  using Parts = std::vector<std::pair<std::string, std::string>>;
  // Options left unset add no parts, so only the two required ones remain.
  EXPECT_EQ(log[0].parts, (Parts{{"srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n"}, {"type", "translate"}}));
  // The bottom language and the target language both go out under the name language, in that
  // order, which a map of parts could not show.
  EXPECT_EQ(log[1].parts, (Parts{{"srt", ""},
                                 {"type", "translate"},
                                 {"maxLength", "0"},
                                 {"theme", "T"},
                                 {"rules", "R"},
                                 {"topLanguage", "zh"},
                                 {"language", "en"},
                                 {"language", "ja"},
                                 {"manuscript", "M"}}));
  EXPECT_EQ(log[0].header("Authorization"), "Bearer " + kToken);
  // The boundary after the prefix is not fixed by the test.
  EXPECT_TRUE(log[0].header("Content-Type").starts_with("multipart/form-data; boundary="));
}

// Checks the returned error together with the lines printed on standard output, as both are part
// of the call's behaviour.
TEST_F(Calls, CorrectionRepliesAndTheirTexts) {
  CorrectionCall c{"srt", "correct", kToken};
  struct Case {
    int status;
    const char* body;
    std::string want;
    std::vector<std::string> printed;  // after the three opening lines
  };
  // A missing result gives an error but prints no ERROR line, unlike the refusals above it. An
  // empty want marks the reply that isn't JSON, where only the start of the error is compared and
  // the printed lines are not.
  const Case cases[] = {
      {500,
       "boom",
       "HTTP 错误 500 Internal Server Error: boom",
       {"Response status: 500 Internal Server Error", "ERROR: HTTP 错误 500 Internal Server Error: boom"}},
      {200,
       R"({"success":false})",
       "接口返回失败: Unknown error",
       {"Response status: 200 OK", "API Response: success=false", "ERROR: 接口返回失败: Unknown error"}},
      {200,
       R"({"success":false,"error":"额度不足"})",
       "接口返回失败: 额度不足",
       {"Response status: 200 OK", "API Response: success=false", "ERROR: 接口返回失败: 额度不足"}},
      {200,
       R"({"success":true,"result":null})",
       "接口返回数据格式错误",
       {"Response status: 200 OK", "API Response: success=true"}},
      {200, "not json", "", {}},
  };
  for (const auto& c2 : cases) {
    server_.script("POST", "/api/translation/v1", {json_reply(c2.status, c2.body)});
    ::testing::internal::CaptureStdout();
    auto r = run_correction_api(c);
    // The capture ends before the first assertion, so a failure message goes to the real output
    // and not into the captured text.
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok());
    if (c2.want.empty()) {
      EXPECT_TRUE(r.error().starts_with("解析响应失败: ")) << r.error();
      continue;
    }
    EXPECT_EQ(r.error(), c2.want);
    // The second of the opening lines, about API_URL, has a different tag from the others, so it
    // can't be built with the common prefix.
    std::string want = "[RUN-CORRECTION-API] Starting correction API call...\n[RUN-CORRECTION-API] Type: correct\n";
    want += "[API] Using runtime API_URL: " + server_.url() + "\n";
    want += "[RUN-CORRECTION-API] Calling API: " + server_.url("/api/translation/v1") + "\n";
    for (const auto& line : c2.printed) want += "[RUN-CORRECTION-API] " + line + "\n";
    EXPECT_EQ(out, want);
  }

  // A reply body that breaks off after the head, on a refused status.
  Reply stall{500, "some body text", "text/plain"};
  stall.body_stall = 3s;
  server_.script("POST", "/api/translation/v1", {stall});
  CorrectionCallOptions quick;  // a high floor, so a second without bytes is enough
  quick.low_speed_bytes = 1'000'000;
  quick.low_speed_time = 1s;
  // The status survives the broken body, but whatever part of the text had arrived is dropped for
  // "Unknown error".
  EXPECT_EQ(run_correction_api(c, quick).error(), "HTTP 错误 500 Internal Server Error: Unknown error");
}

TEST_F(Calls, CorrectionCallEndsOnAStalledServer) {
  // The call has no overall limit, but a connection where nothing moves ends.
  server_.script("POST", "/api/translation/v1", {Reply{200, R"({"success":true})", "application/json", 4s}});
  CorrectionCallOptions quick;  // a high floor, so a second without bytes is enough
  quick.low_speed_bytes = 1'000'000;
  quick.low_speed_time = 1s;
  auto r = run_correction_api({"srt", "correct", kToken}, quick);
  ASSERT_FALSE(r.ok());
  // No head came within the second, so this is a failed request, unlike the stalled body above,
  // where the status was already known.
  EXPECT_TRUE(r.error().starts_with("请求失败: ")) << r.error();
}

// Task and chat calls go straight to the service; run log, model list and
// remote correction take the proxy from the environment.
TEST_F(Calls, ProxyVariablesRouteOnlyTheCallsThatHonourThem) {
  // These three replies are for the direct calls. The other three paths are not scripted on this
  // server, since no such request should reach it.
  server_.script("POST", "/api/task/start_v2", {json_reply(200, R"({"success":true,"result":{"id":1}})")});
  server_.script("POST", "/api/task/end", {json_reply(200, R"({"success":true})")});
  server_.script("POST", "/v1/chat/completions", {json_reply(200, R"({"output_text":"ok"})")});
  RunLogRequest req{"t", "s", "e", 1, std::nullopt, "ok"};

  auto dead_proxy = std::make_unique<testing::ScriptServer>();  // started and stopped: nobody listens
  // Copied before the server is destroyed, as the address is still needed afterwards.
  const std::string dead = dead_proxy->url();
  dead_proxy.reset();
  ::setenv("http_proxy", dead.c_str(), 1);
  ::setenv("HTTP_PROXY", dead.c_str(), 1);
  ::setenv("ALL_PROXY", dead.c_str(), 1);
  // The service sends the id as a number, and the caller gets it as text.
  EXPECT_EQ(*start_ai_task(kToken, "t", "m"), "1");
  EXPECT_TRUE(*end_ai_task_failed(kToken, "1", "e"));
  EXPECT_EQ(
      call_llm_api(server_.url("/v1/chat/completions"), kKey, "m", "P", "x", std::nullopt, std::nullopt, std::nullopt)
          ->content,
      "ok");
  // One request for each direct call, in spite of the dead proxy.
  EXPECT_EQ(server_.count(), 3u);
  EXPECT_TRUE(outcome(run_log(kToken, req)).starts_with("ERR 请求失败: "));
  EXPECT_TRUE(get_llm_models().error().starts_with("获取模型列表失败: "));
  EXPECT_TRUE(run_correction_api({"srt", "correct", kToken}).error().starts_with("请求失败: "));
  // Still three: a call whose proxy can't be reached fails and does not fall back to a direct
  // connection.
  EXPECT_EQ(server_.count(), 3u);

  // A live proxy sees those three, by their full URLs.
  testing::ScriptServer proxy;
  // A client sends the full URL to a plain HTTP proxy, so the scripts are keyed by URL and not by
  // path.
  proxy.script("POST", server_.url("/api/run_log/v1"), {json_reply(200, R"({"success":true})")});
  proxy.script("GET", server_.url("/api/models/v1"), {json_reply(200, R"({"llm":[],"asr":[]})")});
  proxy.script("POST", server_.url("/api/translation/v1"),
               {json_reply(200, R"({"success":true,"result":{"type":"x","srt":"","old_srt":""}})")});
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  // HTTP_PROXY and ALL_PROXY still name the dead address, so success also shows that the
  // lower-case http_proxy comes first.
  EXPECT_EQ(outcome(run_log(kToken, req)), "OK");
  EXPECT_TRUE(get_llm_models().ok());
  EXPECT_TRUE(run_correction_api({"srt", "correct", kToken}).ok());
  EXPECT_EQ(proxy.count(), 3u);
  // The proxy answers by itself and forwards nothing, so the service's count stays as it was.
  EXPECT_EQ(server_.count(), 3u);
}

// The task type and the configured name are both trimmed, but keys are matched with case:
// "Correction" is not "correction" and has the general default.
TEST(ModelNames, ChoiceOrDefaultPerTaskType) {
  const Json config = {{"correction", " my-model "},    {"Correction", "cap"}, {"chapter", "   "}, {"discern", 5},
                       {"translation", Json::object()}, {"asr", "other-asr"},  {"custom", "c1"}};
  struct Case {
    std::optional<Json> config;
    const char* task;
    const char* model;
  };
  // A blank or non-string entry counts as no choice. For asr the configured "other-asr" is ignored
  // and the fixed model stays. The array in the last row contains the word "correction" but is no
  // object, so the default applies.
  const Case cases[] = {
      {std::nullopt, " correction ", "mimo-v2.5-pro"},
      {std::nullopt, "Correction", "qwen3.5-plus"},
      {std::nullopt, "asr", "qwen3-asr-flash"},
      {std::nullopt, "", "qwen3.5-plus"},
      {std::nullopt, "translation", "qwen3.5-plus"},
      {config, "correction", "my-model"},
      {config, "Correction", "cap"},
      {config, "chapter", "qwen3.5-plus"},
      {config, "discern", "qwen3.5-plus"},
      {config, "translation", "qwen3.5-plus"},
      {config, "asr", "qwen3-asr-flash"},
      {config, "custom", "c1"},
      {config, "unknown", "qwen3.5-plus"},
      {Json::array({"correction"}), "correction", "mimo-v2.5-pro"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_for_task_type(c.config, c.task), c.model) << c.task;
}

TEST(ModelNames, ReadFromAppJsonOnEveryCall) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name over the X's in place, so it needs a writable string that
  // outlives the call.
  std::string tmpl = (fs::temp_directory_path() / "quorle-llm-XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  // A missing file is no error and gives the default.
  EXPECT_EQ(*read_ai_model_name("correction"), "mimo-v2.5-pro");  // no app.json yet
  fs::create_directories(root / "com.quorle");
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next read.
  std::ofstream(root / "com.quorle" / "app.json") << R"({"ai_model_config":{"correction":"m2"}})";
  // The new name is seen at once, so nothing is kept from the earlier read.
  EXPECT_EQ(*read_ai_model_name("correction"), "m2");
  std::ofstream(root / "com.quorle" / "app.json") << "{broken";
  auto broken = read_ai_model_name("correction");
  ASSERT_FALSE(broken.ok());
  // A file that exists but can't be parsed is reported, and not hidden behind the default.
  EXPECT_TRUE(broken.error().starts_with("获取 store 失败: ")) << broken.error();
  fs::remove_all(root);
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace quorle::llm
