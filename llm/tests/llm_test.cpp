/*
 * Checks the chat client from its pure helpers up to whole calls over HTTP. The plain tests run
 * tables of inputs through the URL, body, reply and token-count functions. The Chat tests script
 * replies on the local server, call call_llm_api and compare the result, or its error text, with
 * the requests the server logged. A path's last scripted reply is repeated for further requests,
 * and scripting a path again replaces what it answers. Log, request count and warnings build up
 * within a test, so the order of calls and of clear_log() matters wherever something is counted.
 */
#include "llm/llm.h"

#include <thread>

#include "llm/exchange.h"
#include "llm/tests/fixture.h"

namespace quorle::llm {
namespace {

using json::Json;
using test::kKey;
using test::kToken;
using namespace std::chrono_literals;

// A malformed literal marks the test as failed and shows its text, but the empty Json returned
// then lets the remaining rows of the table still run.
Json parse(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Json();
}

TEST(ChatUrls, CandidatesFollowTheEndpointsPath) {
  struct Case {
    const char* endpoint;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {"https://h/v1", {"https://h/v1", "https://h/v1/chat/completions"}},
      {"https://h/v1/", {"https://h/v1/", "https://h/v1/chat/completions"}},
      {"  https://h/v1 \n", {"https://h/v1", "https://h/v1/chat/completions"}},
      {"https://h/v1/chat/completions", {"https://h/v1/chat/completions"}},
      {"https://h/v1/chat/completions//", {"https://h/v1/chat/completions//"}},
      {"https://h/v1/completions", {"https://h/v1/completions"}},
      {"https://h/v1/responses/", {"https://h/v1/responses/"}},
      {"https://h/v1/Chat/Completions",
       {"https://h/v1/Chat/Completions", "https://h/v1/Chat/Completions/chat/completions"}},
      {"https://h/v1?key=x", {"https://h/v1?key=x", "https://h/v1/chat/completions?key=x"}},
      {"https://h/v1/?key=a/b#f", {"https://h/v1/?key=a/b#f", "https://h/v1/chat/completions?key=a/b#f"}},
      {"https://h/v1/chat/completions?key=x", {"https://h/v1/chat/completions?key=x"}},
      {" \t\u3000", {""}},
      {"", {""}},
  };
  // Comparing whole vectors checks order and number too; call_llm_api tries the candidates in this
  // order.
  for (const auto& c : cases) EXPECT_EQ(chat_completion_urls(c.endpoint), c.urls) << c.endpoint;
}

// The format is matched with case: "JSON" changes nothing, "text" shows up under options only, and
// "json" also sets the top-level format and response_format. A false thinking goes into options
// alone, while true is repeated as thinking and enable_thinking at the top level.
TEST(ChatBody, FormatAndThinkingShapeTheBody) {
  const std::string sys = R"({"role":"system","content":[{"type":"text","text":"P"}]})";
  auto user = [](const std::string& t) {
    // The text is spliced in without escaping, so a caller must pass it already escaped for JSON.
    return R"({"role":"user","content":[{"type":"text","text":")" + t + R"("}]})";
  };
  // With "json" a request for JSON output is put before the user's text. It stands alone here
  // because the text is empty, so a user message is sent even then, whereas blank text without the
  // format gives none. The doubled backslashes match the escaped newlines of the serialized body.
  const std::string json_user = user("请以 JSON 格式输出。\\n\\n");
  struct Case {
    const char* text;
    std::optional<std::string> format;
    std::optional<bool> thinking;
    std::string body;
  };
  const Case cases[] = {
      {"hi", std::nullopt, std::nullopt, R"({"model":"m","messages":[)" + sys + "," + user("hi") + "]}"},
      {"hi", "JSON", std::nullopt, R"({"model":"m","messages":[)" + sys + "," + user("hi") + "]}"},
      {"hi", "text", false,
       R"({"model":"m","messages":[)" + sys + "," + user("hi") + R"(],"options":{"format":"text","thinking":false}})"},
      {"", "json", std::nullopt,
       R"({"model":"m","messages":[)" + sys + "," + json_user +
           R"(],"format":"json","response_format":{"type":"json_object"},"options":{"format":"json"}})"},
      {" \n", std::nullopt, false, R"({"model":"m","messages":[)" + sys + R"(],"options":{"thinking":false}})"},
      {"", "json", true,
       R"({"model":"m","messages":[)" + sys + "," + json_user +
           R"(],"format":"json","thinking":true,"response_format":{"type":"json_object"},"enable_thinking":true,"options":{"format":"json","thinking":true}})"},
  };
  // The serialized text is compared, so the order of the keys is part of what is checked.
  for (const auto& c : cases)
    EXPECT_EQ(records::to_text(chat_completion_request("m", "P", c.text, c.format, c.thinking)), c.body) << c.body;
}

// The places are searched in order, with the data and result wrappers after the reply's own
// fields. An empty content string counts as found and gives "", but an empty text under output
// does not, so that the search goes on into data.
TEST(ChatReply, TextIsFoundInEveryReplyShape) {
  struct Case {
    const char* reply;
    std::optional<std::string> text;
  };
  // In the row with four parts, "a" comes from text and "b" from content, the empty value is
  // dropped, and the last part gives nothing because its text is a number, which hides the value
  // "c". The rest is joined as "a\nb".
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"hello"}}]})", "hello"},
      {R"({"choices":[{"message":{"content":""}}]})", ""},
      {R"({"choices":[{"message":{"content":[{"text":"a"},{"type":"x","content":"b"},{"value":""},{"text":5,"value":"c"}]}}]})",
       "a\nb"},
      {R"({"choices":[{"message":{"content":null},"text":"plain"}]})", "plain"},
      {R"({"choices":[],"output_text":"out"})", "out"},
      {R"({"output":[{"content":[{"text":"x"}]},{"text":""},{"text":"y"}]})", "x\ny"},
      {R"({"output":[{"text":""}],"data":{"choices":[{"message":{"content":"inner"}}]}})", "inner"},
      {R"({"data":5,"result":{"output_text":"r"}})", "r"},
      {R"({"choices":[{"message":{"content":[{"text":7}]}}]})", std::nullopt},
      {R"(["choices"])", std::nullopt},
      {R"({"foo":1})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_llm_content(parse(c.reply)), c.text) << c.reply;
}

// A count may be a number or a string of digits with a plus sign. Negative, fractional, overlong
// or partly numeric values are passed over for the next key, and 0 is the result when none is
// left. Zero itself is usable: a prompt count of 0 at the top hides the 5 under data.
TEST(ChatReply, TokenCountsTakeTheFirstUsableKey) {
  struct Case {
    const char* reply;
    std::uint32_t prompt, completion, total;
  };
  // The total is read and not added up: 10 and 5 without a total give 0, and 3 and 4 with a total
  // of 9 give 9. 4294967296 is one more than 32 bits hold. With both wrappers present, the prompt
  // count 2 comes from data, and the completion count 1 from result because data has none.
  const Case cases[] = {
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":9}})", 3, 4, 9},
      {R"({"usage":{"input_tokens":10,"output_tokens":"+5"}})", 10, 5, 0},
      {R"({"usage":{"prompt_tokens":-1,"input_tokens":7,"completion_tokens":1.5,"total_tokens":"4294967296"}})", 7, 0,
       0},
      {R"({"usage":{"prompt_tokens":"12a","completion_tokens":4294967295,"total_tokens":"0"}})", 0, 4294967295u, 0},
      {R"({"data":{"usage":{"prompt_tokens":2,"total_tokens":6}},"result":{"usage":{"prompt_tokens":8,"completion_tokens":1}}})",
       2, 1, 6},
      {R"({"usage":{"prompt_tokens":0},"data":{"usage":{"prompt_tokens":5}}})", 0, 0, 0},
      {R"({"choices":[]})", 0, 0, 0},
  };
  for (const auto& c : cases) {
    Json r = parse(c.reply);
    EXPECT_EQ(read_token_usage(r, {"prompt_tokens", "input_tokens"}), c.prompt) << c.reply;
    EXPECT_EQ(read_token_usage(r, {"completion_tokens", "output_tokens"}), c.completion) << c.reply;
    EXPECT_EQ(read_total_tokens(r), c.total) << c.reply;
  }
}

// Ties the scripted server to call_llm_api with fixed model and prompts, so a test states only
// what it varies.
class Chat : public test::Service {
 protected:
  // The callback keeps a pointer to the fixture and appends without a lock, so these options
  // belong to calls made one at a time while the fixture lives.
  LlmCallOptions quick() {
    LlmCallOptions o;
    // Shortens the pause between tries, which is at least two seconds by default.
    o.retry_wait = 100ms;
    o.on_warning = [this](const std::string& w) { warnings_.push_back(w); };
    return o;
  }
  // The key is a parameter so that malformed ones can be tried; thinking is left unset.
  Result<LlmReply> call(const std::string& endpoint, const std::optional<std::string>& format, const LlmCallOptions& o,
                        const std::string& key = kKey) {
    return call_llm_api(endpoint, key, "m", "P", "hi", format, kToken, std::nullopt, o);
  }
  // Grows over all calls of a test that use quick(); clear_log() does not empty it.
  std::vector<std::string> warnings_;
};

// Runs with the default options to check the real pause, so it takes at least two seconds.
TEST_F(Chat, FallsBackToTheCompatibleUrlAfterTwoTries) {
  server_.script("POST", "/v1", {json_reply(404, "nope")});
  server_.script(
      "POST", "/v1/chat/completions",
      {json_reply(200,
                  R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}}],)"
                  R"("usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18}})")});
  auto r = call_llm_api(server_.url("/v1"), kKey, "m", "P", "hi", std::nullopt, kToken, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(records::to_text(*r), R"({"content":"a\nb","tokens":18,"prompt_tokens":11,"completion_tokens":7})");

  auto log = server_.log();
  // Two tries at the endpoint as given, then one at the fallback, which succeeds at once.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path, "/v1");
  EXPECT_EQ(log[1].path, "/v1");
  EXPECT_EQ(log[2].path, "/v1/chat/completions");
  EXPECT_GE(log[1].time - log[0].time, 2s);  // the pause before the second try
  EXPECT_LT(log[2].time - log[1].time, 1s);  // none before the next URL
  // Both URLs must get the same body and credentials.
  for (const auto& req : log) {
    EXPECT_EQ(req.body, R"({"model":"m","messages":[{"role":"system","content":[{"type":"text","text":"P"}]},)"
                        R"({"role":"user","content":[{"type":"text","text":"hi"}]}]})");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Authorization"), "Bearer " + kKey);
    EXPECT_EQ(req.header("x-api-token"), kToken);
  }
}

// Each of the two URLs gets two tries, and the error comes from the last of the four replies, not
// from the first.
TEST_F(Chat, AServerThatKeepsFailingGivesTheLastReply) {
  server_.script("POST", "/v1", {json_reply(500, "e1"), json_reply(500, "e2")});
  server_.script("POST", "/v1/chat/completions", {json_reply(500, "e3"), json_reply(429, "e4")});
  auto r = call(server_.url("/v1"), std::nullopt, quick());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "LLM API failed with status 429 Too Many Requests: e4");
  auto log = server_.log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_GE(log[1].time - log[0].time, 100ms);
  EXPECT_GE(log[3].time - log[2].time, 100ms);
  const std::string base = server_.url("/v1");
  // Four failures give three warnings: a retry, the change of URL, and a retry there. The last
  // failure has nothing after it to announce and is returned as the error.
  EXPECT_EQ(warnings_,
            (std::vector<std::string>{
                "LLM API 请求失败，endpoint: " + base + "，状态码: 500 Internal Server Error，准备重试... (1/2)",
                "LLM API 请求失败，endpoint: " + base + "，尝试兼容地址: " + base + "/chat/completions",
                "LLM API 请求失败，endpoint: " + base +
                    "/chat/completions，状态码: 500 Internal Server Error，准备重试... (1/2)",
            }));
}

// Once a reply has status 200, a body that can't be used ends the call, although quick() would
// leave room for a second try.
TEST_F(Chat, FailuresAfterAnAcceptedReplyAreNotRetried) {
  struct Case {
    std::string body;
    std::optional<std::string> format;
    std::string error;  // a prefix
  };
  const Case cases[] = {
      {"hello", std::nullopt, "Failed to parse LLM API response: "},
      {R"({"choices":[{"message":{"content":null}}]})", std::nullopt,
       R"(AI处理失败: 无法从返回数据中提取内容。Response body: {"choices":[{"message":{"content":null}}]})"},
      {R"({"choices":[{"message":{"content":"```json\n{}\n```"}}]})", "json", "AI返回的不是有效的JSON格式: "},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so that the count below covers this call alone.
    server_.clear_log();
    server_.script("POST", "/v1/chat/completions", {json_reply(200, c.body)});
    auto r = call(server_.url("/v1/chat/completions"), c.format, quick());
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(server_.count(), 1u) << c.body;
  }
  // The exact text of a reply that is not JSON ends with the body.
  server_.script("POST", "/v1/chat/completions", {json_reply(200, "hello")});
  EXPECT_TRUE(
      call(server_.url("/v1/chat/completions"), std::nullopt, quick()).error().ends_with(". Response body: hello"));

  // The same fenced text without the format is returned as it came.
  server_.script("POST", "/v1/chat/completions",
                 {json_reply(200, R"({"choices":[{"message":{"content":" ```json\n{}\n``` "}}]})")});
  auto plain = call(server_.url("/v1/chat/completions"), std::nullopt, quick());
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->content, " ```json\n{}\n``` ");
  // With the format, surrounding white space is fine; the text stays as extracted.
  server_.script("POST", "/v1/chat/completions",
                 {json_reply(200, R"({"choices":[{"message":{"content":" {\"a\":1} "}}]})")});
  auto json_ok = call(server_.url("/v1/chat/completions"), "json", quick());
  ASSERT_TRUE(json_ok.ok()) << json_ok.error();
  EXPECT_EQ(json_ok->content, R"( {"a":1} )");
}

TEST_F(Chat, TransportFailuresAndTimeOuts) {
  // A blank endpoint: one empty candidate, tried twice.
  auto blank = call(" ", std::nullopt, quick());
  ASSERT_FALSE(blank.ok());
  EXPECT_TRUE(blank.error().starts_with("Failed to call LLM API: ")) << blank.error();
  // The single warning falls between the two tries; with one candidate there is no change of URL
  // to report.
  EXPECT_EQ(warnings_.size(), 1u);

  // No head within the time-out: retried like any failed attempt.
  auto o = quick();
  o.attempt_timeout = 300ms;
  // The head is held back for two seconds against a limit of 300 ms. The path already ends in
  // /chat/completions, so there is one candidate and two requests in all. The count also shows
  // that the blank endpoint reached no server, as the log was not cleared in between.
  server_.script("POST", "/x/chat/completions", {Reply{200, R"({"output_text":"late"})", "application/json", 2s}});
  auto slow = call(server_.url("/x/chat/completions"), std::nullopt, o);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().starts_with("Failed to call LLM API: ")) << slow.error();
  EXPECT_EQ(server_.count(), 2u);

  // The time-out runs out while an accepted reply's body is read: not retried.
  server_.clear_log();
  Reply stall{200, R"({"output_text":"a long enough reply"})", "application/json"};
  stall.body_stall = 2s;
  server_.script("POST", "/y/chat/completions", {stall});
  auto broken = call(server_.url("/y/chat/completions"), std::nullopt, o);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().starts_with("Failed to read LLM API response body: ")) << broken.error();
  EXPECT_EQ(server_.count(), 1u);
}

// Covers two separate limits: how much of a reply is read, and how much of it an error message
// repeats.
TEST_F(Chat, HugeRepliesAreRefusedAndQuotedShort) {
  // An accepted reply past the cap is not kept, and the call says why.
  server_.script("POST", "/big/chat/completions", {json_reply(200, std::string(9u << 20, ' '))});
  auto big = call(server_.url("/big/chat/completions"), std::nullopt, quick());
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "Failed to read LLM API response body: reply body larger than 8388608 bytes");

  // A long failing reply is quoted by its start only, cut between characters.
  const std::string body = std::string(kQuotedBodyBytes - 1, 'e') + "错错";
  // The limit falls one byte into the first three-byte character. The cut moves back to before it,
  // so the message keeps only the run of 'e' and an ellipsis, and no broken UTF-8.
  server_.script("POST", "/long/chat/completions", {json_reply(500, body)});
  auto failed = call(server_.url("/long/chat/completions"), std::nullopt, quick());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "LLM API failed with status 500 Internal Server Error: " + std::string(kQuotedBodyBytes - 1, 'e') + "…");
  server_.script("POST", "/text/chat/completions", {json_reply(200, std::string(2 * kQuotedBodyBytes, 'h'))});
  auto not_json = call(server_.url("/text/chat/completions"), std::nullopt, quick());
  ASSERT_FALSE(not_json.ok());
  // The extra 200 bytes leave room for the wording around the quoted part.
  EXPECT_LT(not_json.error().size(), kQuotedBodyBytes + 200);
}

TEST_F(Chat, CredentialsAreSentOnlyWhenGivenAndNeverInjected) {
  server_.script("POST", "/v1/chat/completions", {json_reply(200, R"({"output_text":"ok"})")});
  // An empty key or token means no header at all, rather than one with an empty value.
  auto none = call_llm_api(server_.url("/v1/chat/completions"), "", "m", "P", "", std::nullopt, "", std::nullopt);
  ASSERT_TRUE(none.ok()) << none.error();
  auto log = server_.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].has_header("Authorization"));
  EXPECT_FALSE(log[0].has_header("x-api-token"));
  // An empty text without the format sends the system prompt alone.
  EXPECT_EQ(log[0].body, R"({"model":"m","messages":[{"role":"system","content":[{"type":"text","text":"P"}]}]})");

  server_.clear_log();
  // A line break would let the key start a header of its own. The NUL is added as a counted
  // string, since within a literal it would end the text.
  for (const std::string& bad : {kKey + "\r\nX-Injected: 1", kKey + "\n", kKey + std::string(1, '\0')}) {
    auto r = call(server_.url("/v1/chat/completions"), std::nullopt, quick(), bad);
    ASSERT_FALSE(r.ok());
    // The message names the header but not its value, which keeps the key out of the output.
    EXPECT_EQ(r.error(), "Failed to call LLM API: invalid header value for Authorization");
  }
  // The key is refused before anything is sent.
  EXPECT_EQ(server_.count(), 0u);
}

TEST_F(Chat, CallsRunTogetherWithoutWaitingForEachOther) {
  Reply together{200, R"({"output_text":"ok"})"};
  // Replies are held back until eight requests are open at once, which calls that waited for each
  // other could not bring about.
  together.hold_until_in_flight = 8;
  server_.script("POST", "/v1/chat/completions", {together});
  std::vector<std::thread> calls;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    calls.emplace_back([&] {
      // Default options, because the callback of quick() would append to warnings_ from several
      // threads.
      if (call(server_.url("/v1/chat/completions"), std::nullopt, LlmCallOptions{}).ok()) ++ok;
    });
  for (auto& t : calls) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(server_.max_in_flight(), 8);
}

TEST_F(Chat, ACancelStopsTheWaitBetweenTries) {
  server_.script("POST", "/v1/chat/completions", {json_reply(503, "busy")});
  std::atomic<bool> cancel{false};
  LlmCallOptions o;
  // Far longer than the test should take, so a wait that ignored the flag would be plain to see.
  o.retry_wait = 30s;
  o.cancel = &cancel;
  // The flag is raised only after the server has counted the first request, so the cancel can't
  // come before the call has sent anything.
  std::thread raise([&] {
    while (server_.count() == 0) std::this_thread::sleep_for(5ms);
    cancel = true;
  });
  auto r = call(server_.url("/v1/chat/completions"), std::nullopt, o);
  // The thread refers to cancel and the server, so it has to end before they do.
  raise.join();
  // The cancel takes the place of the 503 as the reported error, and no second request follows.
  EXPECT_EQ(r.error(), "Failed to call LLM API: cancelled");
  EXPECT_EQ(server_.count(), 1u);
}

}  // namespace
}  // namespace quorle::llm
