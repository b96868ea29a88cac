/*
 * Checks the start and end calls for AI tasks against a scripted local server: the exact bytes
 * sent, how each kind of reply is read, and which error text each failure gives. Each test scripts
 * replies for a path, makes the calls and compares flattened outcomes or the server's log. A lone
 * scripted reply serves repeated calls, while several are used up in order.
 */
#include "llm/ai_task.h"

#include "llm/tests/fixture.h"

namespace quorle::llm {
namespace {

using json::Json;
using test::kToken;
using namespace std::chrono_literals;

// Flattens results to strings so that tables can hold success and failure in one column. A false
// from an end call stays "false", apart from "ERR", because the service answered and the call
// itself worked.
class Tasks : public test::Service {
 protected:
  static std::string outcome(const Result<std::string>& r) { return r.ok() ? "id " + *r : "ERR " + r.error(); }
  static std::string outcome(const Result<bool>& r) { return r.ok() ? (*r ? "true" : "false") : "ERR " + r.error(); }
};

TEST_F(Tasks, StartSendsTheBodyAndReturnsTheId) {
  server_.script("POST", "/api/task/start_v2", {json_reply(200, R"({"success":true,"result":{"id":42},"trace":{}})")});
  EXPECT_EQ(outcome(start_ai_task(kToken, "ai_split", "qwen3.5-flash")), "id 42");
  EXPECT_EQ(outcome(start_ai_task(kToken, "chapter", std::nullopt)), "id 42");
  auto log = server_.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].body, R"({"app":"quorle","model_name":"qwen3.5-flash","new_task":true,"type":"ai_split"})");
  // A missing model is sent as an empty string; the key is not left out.
  EXPECT_EQ(log[1].body, R"({"app":"quorle","model_name":"","new_task":true,"type":"chapter"})");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
}

TEST_F(Tasks, StartRepliesAndTheirTexts) {
  struct Case {
    int status;
    const char* body;
    const char* content_type;
    std::string want;  // exact, or a prefix when it ends with ": "
  };
  // The two kinds of refusal read their text differently. With an accepted status and "success"
  // false, "error" wins over "message", and a null "error" gives the general text even beside a
  // "message". With a refused status "message" wins, and a body that is not JSON is shown as it
  // is. The id must be a whole number in signed 32-bit range, so 2147483648, one past the top,
  // fails while -7 passes. A record may also come as an array in field order.
  const Case cases[] = {
      {200, R"({"success":true,"result":{"id":-7}})", "application/json", "id -7"},
      {200, R"([true,{"id":5}])", "application/json", "id 5"},
      {200, R"({"success":true,"result":null})", "application/json", "ERR Missing task start result"},
      {200, R"({"success":true})", "application/json", "ERR Missing task start result"},
      {200, R"({"success":true,"result":{"id":1.5}})", "application/json", "ERR Failed to parse task start response: "},
      {200, R"({"success":true,"result":{"id":2147483648}})", "application/json",
       "ERR Failed to parse task start response: "},
      {200, R"({"result":{"id":1}})", "application/json", "ERR Failed to parse task start response: "},
      {200, R"({"success":true,"success":true})", "application/json", "ERR Failed to parse task start response: "},
      {200, "<html>", "text/html", "ERR Failed to parse task start response: "},
      {200, R"({"success":false,"error":"余额不足","message":"m"})", "application/json", "ERR 余额不足"},
      {200, R"({"success":false,"message":"请登录"})", "application/json", "ERR 请登录"},
      {200, R"({"success":false,"error":null,"message":"m"})", "application/json", "ERR 调用失败，请稍后重试"},
      {200, R"({"success":false})", "application/json", "ERR 调用失败，请稍后重试"},
      {403, R"({"message":"禁止访问","error":"x"})", "application/json", "ERR 禁止访问"},
      {502, "bad gateway", "text/plain", "ERR bad gateway"},
      {500, "", "text/plain", "ERR "},
  };
  for (const auto& c : cases) {
    server_.script("POST", "/api/task/start_v2", {Reply{c.status, c.body, c.content_type}});
    std::string got = outcome(start_ai_task(kToken, "discern", "m"));
    // Parse errors end in the parser's own wording, so only the fixed part before it is compared.
    if (c.want.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.want)) << c.body << " -> " << got;
    else
      EXPECT_EQ(got, c.want) << c.body;
  }
}

// Bodies are compared as whole strings, so a change in key order or number format fails here as
// well as a wrong value.
TEST_F(Tasks, EndBodiesInKeyOrder) {
  server_.script("POST", "/api/task/end", {json_reply(200, R"({"success":true})")});
  // The keys are given as text, id but expected as id, text: objects inside the segments are
  // written in sorted order too. A segment need not be an object.
  std::vector<Json> segments = {Json{{"text", "a"}, {"id", 1}}, Json("x")};
  EXPECT_EQ(outcome(end_ai_task(kToken, "42", "correction", segments, 3, 100, 20, 0, "mimo-v2.5-pro")), "true");
  // 4294967295 is the largest 32-bit unsigned value and must come out whole, not as -1. No
  // segments means an empty array, not a missing key.
  EXPECT_EQ(outcome(end_ai_task(kToken, "42", "chapter", {}, 0, 0, 0, 4294967295u, "")), "true");
  EXPECT_EQ(outcome(end_ai_task_failed(kToken, "42", "超时")), "true");
  auto log = server_.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(
      log[0].body,
      R"({"asr_time":0,"call_nums":3,"input_tokens":100,"model_name":"mimo-v2.5-pro","new_task":true,)"
      R"("output_tokens":20,"segments":[{"id":1,"text":"a"},"x"],"status":"completed","task_id":"42","type":"correction"})");
  EXPECT_EQ(log[1].body, R"({"asr_time":4294967295,"call_nums":0,"input_tokens":0,"model_name":"","new_task":true,)"
                         R"("output_tokens":0,"segments":[],"status":"completed","task_id":"42","type":"chapter"})");
  EXPECT_EQ(log[2].body, R"({"error":"超时","status":"failed","task_id":"42"})");
}

TEST_F(Tasks, EndRepliesAndTheirTexts) {
  struct Case {
    int status;
    const char* body;
    std::string want;
  };
  // Any accepted status will do, as 201 shows. A refused end call quotes the raw body after its
  // prefix, unlike a start call, which picks out the "message".
  const Case cases[] = {
      {200, R"({"success":false,"message":"x"})", "false"},
      {201, R"({"success":true})", "true"},
      {200, R"({"ok":true})", "ERR Failed to parse task end response: "},
      {404, "", "ERR End task failed: "},
      {500, R"({"message":"down"})", R"(ERR End task failed: {"message":"down"})"},
  };
  for (const auto& c : cases) {
    server_.script("POST", "/api/task/end", {json_reply(c.status, c.body)});
    // Completed and failed ends share the reply handling, so each case is run through both.
    for (const auto& got :
         {outcome(end_ai_task(kToken, "1", "t", {}, 0, 0, 0, 0, "m")), outcome(end_ai_task_failed(kToken, "1", "e"))}) {
      // The status matters because the 404 case also ends in ": " but has an empty body, so there
      // the text must match exactly.
      if (c.want.ends_with(": ") && c.status == 200)
        EXPECT_TRUE(got.starts_with(c.want)) << c.body << " -> " << got;
      else
        EXPECT_EQ(got, c.want) << c.body;
    }
  }
}

TEST_F(Tasks, ATokenWithALineBreakIsRefusedBeforeSending) {
  // A line break inside the value would begin a second header line. The DEL character below is
  // refused in the same way.
  const std::string bad = kToken + "\r\nX-Injected: yes";
  EXPECT_EQ(outcome(start_ai_task(bad, "discern", "m")),
            "ERR Failed to send request to start task: invalid header value for Authorization");
  EXPECT_EQ(outcome(end_ai_task(bad, "1", "t", {}, 0, 0, 0, 0, "m")),
            "ERR Failed to send request to end task: invalid header value for Authorization");
  EXPECT_EQ(outcome(end_ai_task_failed(kToken + "\x7f", "1", "e")),
            "ERR Failed to send request to end task: invalid header value for Authorization");
  // The error text alone would not show that nothing went out; the server's count does.
  EXPECT_EQ(server_.count(), 0u);
}

TEST_F(Tasks, TimeOutsSayWhereTheyHappened) {
  ServiceCallOptions quick{300ms};
  // The reply itself is a good one, held back 2 s against a limit of 300 ms, so only the time-out
  // can cause the failure.
  Reply late{200, R"({"success":true,"result":{"id":1}})", "application/json", 2s};
  server_.script("POST", "/api/task/start_v2", {late});
  server_.script("POST", "/api/task/end", {late});
  EXPECT_TRUE(
      outcome(start_ai_task(kToken, "t", "m", quick)).starts_with("ERR Failed to send request to start task: "));
  EXPECT_TRUE(
      outcome(end_ai_task_failed(kToken, "1", "e", quick)).starts_with("ERR Failed to send request to end task: "));

  // Time runs out while the body is read: accepted replies fail to read,
  // refused ones count as unreadable.
  auto stalled = [](int status) {
    Reply r{status, R"({"success":true,"result":{"id":1},"padding":"................"})", "application/json"};
    r.body_stall = 2s;
    return r;
  };
  // Order matters: the first call on each path meets the stalled 200 and the second the stalled
  // 500.
  server_.script("POST", "/api/task/start_v2", {stalled(200), stalled(500)});
  server_.script("POST", "/api/task/end", {stalled(200), stalled(500)});
  EXPECT_TRUE(outcome(start_ai_task(kToken, "t", "m", quick)).starts_with("ERR Failed to read response: "));
  // With no readable body a refused start gives the bare fallback text, while a refused end keeps
  // its prefix.
  EXPECT_EQ(outcome(start_ai_task(kToken, "t", "m", quick)), "ERR Unknown error");
  EXPECT_TRUE(outcome(end_ai_task_failed(kToken, "1", "e", quick)).starts_with("ERR Failed to read response: "));
  EXPECT_EQ(outcome(end_ai_task_failed(kToken, "1", "e", quick)), "ERR End task failed: Unknown error");
}

}  // namespace
}  // namespace quorle::llm
