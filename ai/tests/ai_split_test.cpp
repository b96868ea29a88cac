/*
 * Runs the AI line splitting against a local HTTP server that plays both the task service and the
 * model. The fixture points two environment variables at the server and scripts the task start and
 * end; a test then scripts the chat replies, runs the split and checks the segments together with
 * the logged requests. Sentences are generated with evenly timed words, so expected times can be
 * worked out by hand. The last test sets up a server of its own whose replies are computed from
 * each request.
 */
#include "ai/ai_split.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <random>

#include "ai/split_prompt.h"
#include "llm/llm.h"
#include "testing/script_server.h"
#include "text/utf8.h"

namespace quorle::ai {
namespace {

using json::Json;
using testing::ScriptedReply;

const std::string kToken = "tok-split-4e1a";

// Words follow each other without a gap, 0.25 s each. Quarters are exact in binary, so the tests
// can compare times with == : long_sentence(3) runs from 30.0 to exactly 33.0.
Segment sentence(std::uint64_t id, const std::vector<std::string>& words, double at) {
  Segment s;
  s.id = id;
  s.start = at;
  for (const auto& t : words) {
    Word w;
    w.text = t;
    w.word = t;
    w.start = at;
    w.end = at + 0.25;
    w.probability = 0.75;
    at += 0.25;
    s.words.push_back(w);
  }
  s.end = at;
  s.text = words_text(s.words);
  return s;
}

// Twelve one-unit words: cut into two by the rules at maximum 5.
Segment long_sentence(std::uint64_t id) {
  return sentence(id, {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9", "w10", "w11"}, 10.0 * double(id));
}

// The smallest chat completion these tests need. The 7 and 3 tokens come back as input_tokens and
// output_tokens at the task end.
std::string chat_reply(const std::string& content) {
  return json::dump(Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})},
                         {"usage", Json{{"prompt_tokens", 7}, {"completion_tokens", 3}}}});
}

class AiSplit : public ::testing::Test {
 protected:
  // Both variables lead to the same server, and the request path tells service calls from model
  // calls. They must be set before a split runs.
  void SetUp() override {
    ::setenv("API_URL", server_.url().c_str(), 1);
    ::setenv("QUORLE_TEST_LLM_PROXY", server_.url().c_str(), 1);
    server_.script("POST", "/api/task/start_v2", {{200, R"({"success":true,"result":{"id":42}})"}});
    server_.script("POST", "/api/task/end", {{200, R"({"success":true})"}});
  }
  void TearDown() override {
    ::unsetenv("API_URL");
    ::unsetenv("QUORLE_TEST_LLM_PROXY");
  }
  std::vector<testing::LoggedRequest> requests(const std::string& path) const {
    return server_.log(path);
  }
  static std::string input(const std::vector<Segment>& segments) { return records::to_text(segments); }

  testing::ScriptServer server_;
  const std::string chat_ = "/api/quorle-llm/v1";
};

TEST_F(AiSplit, ProgressEventsOfTheCommand) {
  // The content "nope" is not JSON, so all three calls fail while the command itself still
  // succeeds.
  server_.script("POST", chat_, {{200, chat_reply("nope")}});
  struct Event {
    std::uint64_t current, total;
    float percentage;
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> events;
  auto reply = run_ai_split_subtitle(input({long_sentence(5), long_sentence(6), long_sentence(7)}), 5, kToken, "en",
                                     [&](std::uint64_t c, std::uint64_t t, float p) { events.push_back({c, t, p}); });
  ASSERT_TRUE(reply.ok()) << reply.error();
  // Total counts the sentences to cut, not the segments that result. The full count comes twice:
  // once for the third sentence and once for the end of the run.
  const std::vector<Event> want{{0, 3, 0.0f}, {1, 3, 33.333336f}, {2, 3, 66.66667f}, {3, 3, 100.0f}, {3, 3, 100.0f}};
  EXPECT_EQ(events, want);
  auto value = json::parse(*reply);
  ASSERT_TRUE(value.ok());
  // split_count is the number of sentences that needed cutting, even though no model line was used
  // for them. The first rule line holds six words, so it ends at 50.0 + 6 × 0.25 = 51.5.
  EXPECT_EQ((*value)["split_count"], 3);
  EXPECT_EQ((*value)["segments"].size(), 6u);  // failed calls keep the rule lines
  EXPECT_EQ((*value)["fallback_count"], 3);    // and say so
  // A rule line ends where the next begins.
  EXPECT_TRUE(reply->starts_with(R"({"segments":[{"id":0,"text":"w0 w1 w2 w3 w4 w5","start":50.0,"end":51.5,)"))
      << *reply;

  // Nothing to cut: one event, no call.
  events.clear();
  ASSERT_TRUE(run_ai_split_subtitle(input({sentence(1, {"a", "b"}, 0)}), 5, kToken, "en",
                                    [&](std::uint64_t c, std::uint64_t t, float p) { events.push_back({c, t, p}); })
                  .ok());
  EXPECT_EQ(events, (std::vector<Event>{{0, 0, 100.0f}}));
  // The log still holds the three calls of the first run, so an unchanged count proves that the
  // second run made none.
  EXPECT_EQ(requests(chat_).size(), 3u);
}

TEST_F(AiSplit, CallsRunTenAtATime) {
  // A held reply waits until ten requests are in flight together, so groups smaller than ten would
  // stall here. 23 sentences make groups of 10, 10 and 3, hence the separate hold of 3 for the
  // last group.
  ScriptedReply held{200, chat_reply("[]")};
  held.hold_until_in_flight = 10;
  ScriptedReply last{200, chat_reply("[]")};
  last.hold_until_in_flight = 3;
  std::vector<ScriptedReply> replies(20, held);
  // There are 21 replies for 23 calls: the final three all rely on this last one.
  replies.push_back(last);
  server_.script("POST", chat_, replies);
  std::vector<Segment> segments;
  for (std::uint64_t i = 0; i < 23; ++i) segments.push_back(long_sentence(i));
  auto out = ai_split_segments(input(segments), kToken, "en", 5);
  ASSERT_TRUE(out.ok()) << out.error();
  auto chat = requests(chat_);
  // Checked first, because the indexing below needs all 23 entries.
  ASSERT_EQ(chat.size(), 23u);
  // A chunk starts only when the one before has finished.
  EXPECT_EQ(chat[10].in_flight, 1);
  // The count includes the request itself, so 1 on the first request of a group means the group
  // before had drained.
  EXPECT_EQ(chat[20].in_flight, 1);
  EXPECT_EQ(server_.max_in_flight(), 10);
  EXPECT_EQ(out->split_count, 23u);
}

TEST_F(AiSplit, RepliesThatCannotBeUsedKeepTheRuleLines) {
  // The number is the call_nums expected at the task end. The third reply is a proper array, but
  // it ends in w12, a word the sentence does not have.
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"not json", 0},                         // the client refuses it: not counted
      {R"({"lines":["w0 w1","w2"]})", 1},      // JSON, but no array: counted
      {R"(["w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12"])", 1},
  };
  for (const auto& [content, calls] : cases) {
    // Without this, at(0) below would read the task end of an earlier case.
    server_.clear_log();
    server_.script("POST", chat_, {{200, chat_reply(content)}});
    auto out = ai_split_segments(input({long_sentence(3)}), kToken, "en", 5);
    ASSERT_TRUE(out.ok()) << out.error();
    // The expected lines come from the rule splitter itself, so this test holds whatever cuts the
    // rules choose.
    auto rules = split_segments_by_rules({long_sentence(3)}, 5);
    EXPECT_EQ(out->segments, rules.segments) << content;
    EXPECT_EQ(out->fallback_count, 1u) << content;
    auto end = json::parse(requests("/api/task/end").at(0).body);
    EXPECT_EQ((*end)["call_nums"], calls) << content;
  }
}

TEST_F(AiSplit, ModelLinesReplaceTheRuleLinesInPlace) {
  // The leading space of the second line is deliberate: the resulting text must come out trimmed.
  server_.script("POST", chat_, {{200, chat_reply(R"(["w0 w1 w2", " w3 w4 w5 w6 w7", "w8 w9 w10 w11"])")}});
  auto out = ai_split_segments(input({sentence(8, {"a"}, 0), long_sentence(3), sentence(9, {"z"}, 99)}), kToken, "en", 5);
  ASSERT_TRUE(out.ok()) << out.error();
  std::vector<std::string> texts;
  for (const auto& s : out->segments) texts.push_back(std::to_string(s.id) + " " + s.text);
  // The input ids 8, 3 and 9 are gone: segments are numbered from 0 in output order, and the short
  // neighbours keep their places around the cut sentence.
  EXPECT_EQ(texts, (std::vector<std::string>{"0 a", "1 w0 w1 w2", "2 w3 w4 w5 w6 w7", "3 w8 w9 w10 w11", "4 z"}));
  // Three words of 0.25 s from 30.0 end at 30.75.
  EXPECT_EQ(out->segments[1].end, 30.75);  // the line ends with its own last word
  EXPECT_EQ(out->fallback_count, 0u);

  // Task start and end as the service expects them; the token is the only credential.
  auto start = requests("/api/task/start_v2");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].body, R"({"app":"quorle","model_name":"qwen3.5-flash","new_task":true,"type":"ai_split"})");
  auto end = requests("/api/task/end");
  ASSERT_EQ(end.size(), 1u);
  auto body = json::parse(end[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["asr_time"], 0);
  EXPECT_EQ((*body)["call_nums"], 1);
  EXPECT_EQ((*body)["input_tokens"], 7);
  EXPECT_EQ((*body)["output_tokens"], 3);
  EXPECT_EQ((*body)["model_name"], "qwen3.5-flash");
  // The service gave the id as the number 42; it goes back as a string.
  EXPECT_EQ((*body)["task_id"], "42");
  EXPECT_EQ((*body)["type"], "ai_split");
  EXPECT_EQ((*body)["segments"].size(), 5u);
  // Compared as text because a parsed object would not show the order of the keys or that 30.0
  // keeps its decimal.
  EXPECT_TRUE(end[0].body.find(R"({"end":30.75,"id":1,"start":30.0,"text":"w0 w1 w2","words":[)") != std::string::npos)
      << end[0].body;

  auto chat = requests(chat_);
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].header("Authorization"), "Bearer " + kToken);
  EXPECT_FALSE(chat[0].has_header("x-api-token"));
  auto request = json::parse(chat[0].body);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ((*request)["model"], "qwen3.5-flash");
  // Message 0 carries the system prompt and message 1 the sentence, as a JSON item behind a fixed
  // instruction.
  EXPECT_EQ((*request)["messages"][0]["content"][0]["text"], build_split_prompt(5, "en"));
  EXPECT_EQ((*request)["messages"][1]["content"][0]["text"],
            std::string(llm::kJsonInstruction) + R"({"max_length":5,"text":"w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11"})");
}

TEST_F(AiSplit, RepeatedInputIdsLoseNoSegment) {
  server_.script("POST", chat_, {{200, chat_reply(R"(["w0 w1 w2 w3 w4 w5", "w6 w7 w8 w9 w10 w11"])")}});
  auto first = long_sentence(4), second = long_sentence(5);
  // Both sentences now have id 4 but different times. Results filed under the input id would
  // overwrite each other.
  second.id = 4;
  auto out = ai_split_segments(input({first, second}), kToken, "en", 5);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->split_count, 2u);
  ASSERT_EQ(out->segments.size(), 4u);
  EXPECT_EQ(out->segments[0].start, 40);
  // Each sentence gives two lines, so index 2 is the first line of the second sentence.
  EXPECT_EQ(out->segments[2].start, 50);
}

TEST_F(AiSplit, ErrorsAndCancel) {
  server_.script("POST", chat_, {{200, chat_reply("[]")}});
  EXPECT_EQ(ai_split_segments("[]", kToken, "en", 5).error(), "Segments is empty");
  EXPECT_TRUE(ai_split_segments("[]a", kToken, "en", 5).error().starts_with("Failed to parse segments: "));
  // Both bad inputs are refused before a single request goes out, the task start included.
  EXPECT_EQ(server_.count(), 0u);

  std::atomic<bool> cancel{true};
  AiSplitOptions options;
  options.cancel = &cancel;
  // The flag is already set, yet the task is started first; the cancel is noticed before the first
  // model call.
  EXPECT_EQ(ai_split_segments(input({long_sentence(1)}), kToken, "en", 5, options).error(), "用户取消执行");
  EXPECT_EQ(requests("/api/task/start_v2").size(), 1u);
  EXPECT_EQ(server_.count(), 1u);  // no call, no task end
  // With nothing to cut the flag is never looked at.
  EXPECT_TRUE(ai_split_segments(input({sentence(1, {"a"}, 0)}), kToken, "en", 5, options).ok());

  server_.script("POST", "/api/task/start_v2", {{500, "down"}});
  auto refused = ai_split_segments(input({long_sentence(1)}), kToken, "en", 5);
  ASSERT_FALSE(refused.ok());
  // Only the leading space of the message is pinned here, not the text after it.
  EXPECT_EQ(refused.error().substr(0, 1), " ");
}

// Negative times clamp to zero, and milliseconds follow a comma: 3661.5 is 1 h, 1 min, 1 s and 500
// ms.
TEST(SplitTime, Format) {
  EXPECT_EQ(format_split_time(3661.5), "01:01:01,500");
  EXPECT_EQ(format_split_time(-2), "00:00:00,000");
  EXPECT_EQ(format_split_time(0.25), "00:00:00,250");
}

// A model that cuts every sentence near its middle, as a real one would, in
// Chinese text often inside a word.
TEST(AiSplitLong, WordTimesComeFromTheInput) {
  testing::LocalServer server;
  auto& routes = server.routes();
  routes.Post("/api/task/start_v2", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"success":true,"result":{"id":1}})", "application/json");
  });
  routes.Post("/api/task/end", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"success":true})", "application/json");
  });
  routes.Post("/api/quorle-llm/v1", [](const httplib::Request& req, httplib::Response& res) {
    auto body = json::parse(req.body);
    std::string user = (*body)["messages"][1]["content"][0]["text"];
    // The user message is the instruction followed by a JSON item, so the instruction has to be
    // cut off before parsing.
    auto item = json::parse(user.substr(llm::kJsonInstruction.size()));
    auto chars = text::decode((*item)["text"].get<std::string>());
    // The cut is made in code points; halving the bytes could tear a Chinese character apart and
    // give invalid UTF-8.
    auto cut = chars.size() / 2;
    res.set_content(chat_reply(json::dump(Json::array({text::encode(chars.substr(0, cut)), text::encode(chars.substr(cut))}))),
                    "application/json");
  });
  server.start();
  ::setenv("API_URL", server.url("").c_str(), 1);
  ::setenv("QUORLE_TEST_LLM_PROXY", server.url("").c_str(), 1);

  // A fixed seed gives the same sentences on each run. The generator's output is set by the
  // standard, and taking remainders avoids the library-dependent distributions.
  std::mt19937 rng(7);
  const std::vector<std::string> zh{"我们", "今天", "去", "公园", "散步", "，", "然后", "吃", "晚饭", "。", "大家", "好"};
  std::vector<Segment> segments;
  std::vector<Word> all_words;
  double at = 0;
  for (std::uint64_t i = 0; i < 200; ++i) {
    std::vector<std::string> words;
    const auto n = 1 + rng() % 14;
    for (std::uint32_t k = 0; k < n; ++k) words.push_back(zh[rng() % zh.size()]);
    segments.push_back(sentence(i, words, at));
    // The half-second pause makes a time borrowed from the neighbouring sentence differ from the
    // right one.
    at = segments.back().end + 0.5;
    all_words.insert(all_words.end(), segments.back().words.begin(), segments.back().words.end());
  }
  auto out = ai_split_segments(records::to_text(segments), kToken, "zh", 8);
  ::unsetenv("API_URL");
  ::unsetenv("QUORLE_TEST_LLM_PROXY");
  ASSERT_TRUE(out.ok()) << out.error();
  // Guards against an empty success: if hardly anything were cut, the word comparison below would
  // prove little.
  EXPECT_GT(out->split_count, 50u);
  std::vector<Word> got;
  for (std::size_t i = 0; i < out->segments.size(); ++i) {
    const auto& s = out->segments[i];
    EXPECT_EQ(s.id, i);
    ASSERT_FALSE(s.words.empty());
    EXPECT_EQ(s.start, s.words.front().start);
    // Taken by value because `word` is changed. sentence() set `word` equal to `text`, so copying
    // it back restores the input word.
    for (auto w : s.words) {
      w.word = w.text;  // the enumeration-comma clean-up may touch `word` only
      got.push_back(w);
    }
  }
  // Equal lists mean that no word was lost, repeated, reordered, broken up or retimed, although
  // the model's cuts may fall inside words.
  EXPECT_EQ(got, all_words);
}

}  // namespace
}  // namespace quorle::ai
