/*
 * Runs translate_srt end to end against the local chat server: first and second pass, counting of
 * lines that kept their source, task accounting, progress events, cancelling, failures and where
 * the service token may go. input() builds a request whose callbacks collect events_ and lines_,
 * and translate_with or set_rule installs the reply rule and resets the call counter, so it has to
 * come before the run it is meant for. Server log and collected events pile up over the runs of
 * one test and are cleared where the next assertions count them.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "chat_fixture.h"
#include "translation/ai_translation.h"

namespace quorle::translation {
namespace {

using test::kKey;
using test::kToken;

// Cue i starts at second 2 * i and lasts 1.5 s, so the third text runs from 00:00:04,000 to
// 00:00:05,500. There is no carry into minutes, which limits the helper to 30 texts.
std::string srt_from(int first, const std::vector<std::string>& texts) {
  std::string s;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    int sec = static_cast<int>(i) * 2;
    s += std::to_string(first + static_cast<int>(i)) + "\n00:00:" + (sec < 10 ? "0" : "") + std::to_string(sec) +
         ",000 --> 00:00:" + (sec + 1 < 10 ? "0" : "") + std::to_string(sec + 1) + ",500\n" + texts[i] + "\n\n";
  }
  return s;
}

class SingleTranslation : public test::ChatService {
 protected:
  TranslateSrtInput input(std::string srt) {
    TranslateSrtInput in;
    in.srt_content = std::move(srt);
    in.target_language = "中文";
    in.task_type = "translation";
    in.api_token = kToken;
    in.endpoint = endpoint();
    in.api_key = kToken;
    in.model = "qwen3.5-plus";
    // Shared, so a test can hold the pointer and set the flag while the run is under way.
    in.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    in.emit = [this](const std::string& name, const json::Json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(name + " " + json::dump(payload));
    };
    in.log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
    return in;
  }
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> lines_;
};

// Whatever the source numbering, each output block carries its own line's
// translation, also after the second pass re-translates a stubborn block.
TEST_F(SingleTranslation, EveryTranslationStaysOnItsOwnLine) {
  for (int first : {0, 1, 101}) {
    SCOPED_TRACE(first);
    // The request count below is per run, so requests of the previous round must go.
    server_.clear_log();
    // The first pass leaves "Stubborn" as it was; the second pass translates it.
    translate_with([](const std::string& t, int call) { return t == "Stubborn" && call == 0 ? t : "译" + t; });
    auto r = translate_srt(input(srt_from(first, {"Hello", "Stubborn", "World"})));
    ASSERT_TRUE(r.ok()) << r.error();
    Blocks out = parse_translation_blocks(r->srt);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].text, "译Hello");
    EXPECT_EQ(out[1].text, "译Stubborn");
    EXPECT_EQ(out[2].text, "译World");
    EXPECT_EQ(out[1].index, 2u);
    EXPECT_EQ(out[2].start, "00:00:04,000");
    auto chats = requests(test::kChatPath);
    ASSERT_EQ(chats.size(), 2u);
    // The second pass carries only the suspect.
    EXPECT_EQ(parse_translation_blocks(test::request_srt(chats[1])).size(), 1u);
    // Two calls at 10 + 5 tokens: the second pass is added to the totals.
    EXPECT_EQ(r->tokens, 30u);
    EXPECT_EQ(r->input_tokens, 20u);
    EXPECT_EQ(r->output_tokens, 10u);
    ASSERT_EQ(r->segments.size(), 3u);
    // Segment ids count from 0 while SRT numbers count from 1, so the third line is id 2 here and
    // block 3 in the text.
    EXPECT_EQ(json::dump(r->segments[2]), R"({"end":5.5,"id":2,"start":4.0,"text":"译World","words":[]})");
  }
}

TEST_F(SingleTranslation, SecondPassKeepsFirstResultWhenStillUntranslated) {
  // The rule ignores the call number, so the second pass gets "Stubborn" back unchanged as well.
  translate_with([](const std::string& t, int) { return t == "Stubborn" ? t : "译" + t; });
  auto r = translate_srt(input(srt_from(5, {"Hello", "Stubborn"})));
  ASSERT_TRUE(r.ok()) << r.error();
  Blocks out = parse_translation_blocks(r->srt);
  EXPECT_EQ(out[1].text, "Stubborn");
  // One request per pass: a line that is still untranslated after the second is not tried again,
  // and the run succeeds.
  EXPECT_EQ(requests(test::kChatPath).size(), 2u);
}

// Replies that cannot be used leave the source text and the run still
// succeeds; the answer counts the lines that kept it.
TEST_F(SingleTranslation, LinesThatKeptTheirSourceAreCounted) {
  struct Case {
    const char* name;
    std::function<testing::ScriptedReply(const testing::LoggedRequest&)> reply;  // none: the usual translator
    std::uint64_t kept;
  };
  const Case cases[] = {
      {"all translated", nullptr, 0},
      {"no SRT in the reply",
       [](const testing::LoggedRequest&) {
         return testing::ScriptedReply{200, test::chat_reply("sorry, no")};
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Installed again for each case, since the handler of an earlier case would otherwise stay in
    // place.
    translate_with([](const std::string& t, int) { return "译" + t; });
    if (c.reply) server_.respond("POST", test::kChatPath, c.reply);
    auto r = translate_srt(input(srt_from(1, {"Hello", "Stubborn", "World"})));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->fallback_count, c.kept);
    // The closing brace in the search text pins fallback_count as the last field and keeps 0 or 3
    // from matching the start of a longer number.
    EXPECT_NE(records::to_text(*r).find(",\"fallback_count\":" + std::to_string(c.kept) + "}"), std::string::npos);
  }
  translate_with([](const std::string& t, int) { return t == "Stubborn" ? t : "译" + t; });
  auto r = translate_srt(input(srt_from(5, {"Hello", "Stubborn"})));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->fallback_count, 1u);  // the second attempt did not mend it
}

TEST_F(SingleTranslation, TaskAccountingAndProgress) {
  // 12 chunks of one 600-byte block each, groups of 5, 5 and 2.
  std::vector<std::string> texts;
  for (int i = 0; i < 12; ++i) texts.push_back(std::string(599, 'a') + char('a' + i));
  auto in = input(srt_from(1, texts));
  in.cancel_flag->store(true);  // set before the run: cleared, stops nothing
  in.target_language = "xx";    // no language rule: nothing looks untranslated
  auto r = translate_srt(std::move(in));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_LE(server_.max_in_flight(), 5);
  // Two opening events at 0 and 5 percent, one for each of the 12 chunks and a closing one make
  // 15. Event 4 is therefore the third chunk, 3 / 12 = 25 percent.
  ASSERT_EQ(events_.size(), 15u);
  EXPECT_EQ(events_[0], R"(translate_progress {"current":0,"percentage":0.0,"total":12})");
  EXPECT_EQ(events_[1], R"(translate_progress {"current":0,"percentage":5.0,"total":12})");
  // The percentage is a 32-bit float and prints as one.
  EXPECT_EQ(events_[2], R"(translate_progress {"current":1,"percentage":8.333334,"total":12})");
  EXPECT_EQ(events_[4], R"(translate_progress {"current":3,"percentage":25.0,"total":12})");
  EXPECT_EQ(events_[14], R"(translate_progress {"current":12,"percentage":100.0,"total":12})");

  auto start = *json::parse(requests("/api/task/start_v2")[0].body);
  EXPECT_EQ(start, (json::Json{{"app", "quorle"}, {"type", "translation"}, {"model_name", "qwen3.5-plus"}, {"new_task", true}}));
  auto end = end_body();
  // The start reply carries the id as the number 77; it goes back as a string.
  EXPECT_EQ(end["task_id"], "77");
  EXPECT_EQ(end["status"], "completed");
  EXPECT_EQ(end["type"], "translation");
  // The run is reported as one call, while the tokens are summed over all 12 chat requests: 12 *
  // 10 = 120 and 12 * 5 = 60.
  EXPECT_EQ(end["call_nums"], 1);
  EXPECT_EQ(end["input_tokens"], 120);
  EXPECT_EQ(end["output_tokens"], 60);
  EXPECT_EQ(end["asr_time"], 0);
  EXPECT_EQ(end["model_name"], "qwen3.5-plus");
  EXPECT_EQ(end["segments"].size(), 12u);
  EXPECT_EQ(requests("/api/task/start_v2")[0].header("Authorization"), "Bearer " + kToken);
}

TEST_F(SingleTranslation, ChunksOfAGroupRunTogether) {
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) texts.push_back(std::string(600, 'a' + i));
  // The 3 makes the server hold its replies until three requests are in flight, so the chunks must
  // be sent together for the maximum below to reach 3.
  set_rule([](const std::string& t, int) { return "译" + t; }, 3);
  auto r = translate_srt(input(srt_from(1, texts)));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(server_.max_in_flight(), 3);
}

TEST_F(SingleTranslation, Failures) {
  // Empty SRT: the started task is ended as failed.
  auto r = translate_srt(input("no blocks here"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "SRT 内容为空或格式错误");
  // Compared whole: a failed task reports its id, status and error, with no token counts or
  // segments.
  EXPECT_EQ(end_body(), (json::Json{{"task_id", "77"}, {"status", "failed"}, {"error", "SRT 内容为空或格式错误"}}));

  // Two failing chunks of one group: the later error, after both progress events.
  server_.clear_log();
  // events_ lives in the fixture and is not touched by clearing the server log, so it needs its
  // own reset before the count below.
  events_.clear();
  server_.script("POST", test::kChatPath, {{400, "bad chunk"}});
  auto in = input(srt_from(1, {std::string(600, 'a'), std::string(600, 'b')}));
  in.endpoint = server_.url(test::kChatPath);
  r = translate_srt(std::move(in));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("LLM API failed with status 400"), std::string::npos) << r.error();
  // The two opening events and one for each failing chunk; no closing event follows a failure.
  EXPECT_EQ(events_.size(), 4u);
  EXPECT_EQ(end_body()["status"], "failed");

  // A refused task start stops the run before any model call.
  server_.clear_log();
  server_.script("POST", "/api/task/start_v2", {{200, R"({"success":false,"message":"余额不足"})"}});
  r = translate_srt(input(srt_from(1, {"Hello"})));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), " 余额不足");
  // The model must not be called for a task the service refused, and the caller gets the service's
  // own message.
  EXPECT_TRUE(requests(test::kChatPath).empty());
}

TEST_F(SingleTranslation, CancelAfterAGroupDiscardsItsReplies) {
  auto in = input(srt_from(1, {"Hello"}));
  auto flag = in.cancel_flag;
  translate_with([flag](const std::string& t, int) {
    // The flag goes up while the reply is being made, so the cancel lands between request and
    // result. A flag set before the run is cleared at its start, as TaskAccountingAndProgress
    // shows, and would not test this.
    flag->store(true);
    return "译" + t;
  });
  auto r = translate_srt(std::move(in));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "用户取消执行");
  EXPECT_EQ(end_body()["error"], "用户取消执行");
}

// The service token is for the maker's proxy only.
TEST_F(SingleTranslation, ServiceTokenGoesOnlyToTheMakersProxy) {
  // A second server on another port plays an endpoint outside the service, with a log of its own.
  testing::ScriptServer own;
  own.respond("POST", "/v1/chat/completions", [](const testing::LoggedRequest& req) {
    Blocks b = parse_translation_blocks(test::request_srt(req));
    for (auto& x : b) x.text = "译" + x.text;
    return testing::ScriptedReply{200, test::chat_reply(blocks_to_srt_text(b))};
  });
  struct Case {
    bool custom;
    bool own_server;
  };
  // The three cases are an own endpoint with the switch on, a foreign server with the switch off,
  // and the service's server with the switch on. The token must stay away in all of them: a
  // matching address alone is not enough, nor is the switch being off.
  for (auto c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
    server_.clear_log();
    own.clear_log();
    auto in = input(srt_from(1, {"Hello"}));
    in.use_custom_llm_endpoint = c.custom;
    // input() uses the token as key too. A distinct key lets the Authorization check tell which of
    // the two was sent.
    in.api_key = kKey;
    if (c.own_server) in.endpoint = own.url("/v1/chat/completions");
    auto r = translate_srt(std::move(in));
    ASSERT_TRUE(r.ok()) << r.error();
    auto log = c.own_server ? own.log() : requests(test::kChatPath);
    // Without this check the loop below would pass on an empty log and prove nothing.
    ASSERT_FALSE(log.empty());
    for (const auto& req : log) {
      EXPECT_FALSE(req.has_header("x-api-token"));
      EXPECT_EQ(req.header("Authorization"), "Bearer " + kKey);
    }
    // The own endpoint switch also means no service task.
    EXPECT_EQ(requests("/api/task/start_v2").empty(), c.custom);
  }
  server_.clear_log();
  // The counterpart to the cases above: with the default input the token must be sent, so leaving
  // it out everywhere would fail here.
  ASSERT_TRUE(translate_srt(input(srt_from(1, {"Hello"}))).ok());
  EXPECT_EQ(requests(test::kChatPath)[0].header("x-api-token"), kToken);
  // Nor does either secret reach the run's log lines.
  for (const auto& line : lines_) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace quorle::translation

namespace quorle::translation {
namespace {

TEST_F(SingleTranslation, TokenOnlyForTheServiceOrigin) {
  const std::string base = server_.url();  // http://127.0.0.1:PORT
  // Host and port without the scheme, from which the cases build addresses that almost match.
  const std::string host = base.substr(std::string("http://").size());
  struct Case {
    std::string endpoint;
    bool custom;
    bool gets_token;
  };
  // Scheme case and path do not matter, but host and port must match in full. A plain prefix
  // comparison would accept the rows that append ".example.org" or a further digit to the port. A
  // user part before the host is refused, the custom switch refuses even the right origin, and
  // text that is no URL gives an empty token.
  for (const auto& c : std::vector<Case>{{base + "/api/quorle-llm/v1", false, true},
                                         {"HTTP://" + host + "/x", false, true},
                                         {base + "/api/quorle-llm/v1", true, false},
                                         {"http://user@" + host + "/v1", false, false},
                                         {"http://" + host + ".example.org/v1", false, false},
                                         {"http://" + host + "1/v1", false, false},
                                         {"not a url", false, false}})
    EXPECT_EQ(service_token_for(c.endpoint, c.custom, kToken), c.gets_token ? kToken : "") << c.endpoint;
}

}  // namespace
}  // namespace quorle::translation
