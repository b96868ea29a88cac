/*
 * Checks chapter generation in two stages. The first tests take the building blocks one at a time:
 * clock format, prompt lines, chunking, the system prompt, and the clamping and merging of
 * chapters. The ChapterRun tests then run generate_chapters against a local server acting as both
 * task service and model, with the settings in a temporary data directory. A rule chosen by the
 * test answers each chat request from its user text, and the request log and recorded progress
 * events show what was sent, in which groups, and how the task ended.
 */
#include "ai/chapters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "llm/llm.h"
#include "testing/fixtures.h"
#include "testing/script_server.h"

namespace quorle::ai {
namespace {

using json::Json;

// A segment whose prompt line, as measured, is `length` characters: the
// bracket of two zero times takes 22 of them.
ChapterSegment measured(std::size_t length, const std::string& unit = "a", std::size_t trailing_spaces = 0) {
  std::string text;
  // Adding on the left instead of subtracting from length avoids unsigned wrap-around:
  // measured(10) simply gives an empty text and so a line of 22. measured(201, "a", 3) has 176
  // letters and 3 spaces.
  for (std::size_t i = 0; i + 22 + trailing_spaces < length; ++i) text += unit;
  text.append(trailing_spaces, ' ');
  return {0, 0, text};
}

TEST(ChapterText, ClockFormLineAndInput) {
  // Fractions are cut off, not rounded, so 59.999 stays at 59 seconds. For 1e20 just the hours
  // saturate; minutes and seconds are the true remainder, as 1e20 modulo 3600 is 2800 s, or 46:40.
  struct {
    double seconds;
    const char* clock;
  } times[] = {{3725.9, "01:02:05"},
               {59.999, "00:00:59"},
               {-5, "00:00:00"},
               {360000, "100:00:00"},
               {std::nan(""), "00:00:00"},
               {0, "00:00:00"},
               // Hours saturate at the 32-bit limit instead of wrapping.
               {1e20, "4294967295:46:40"},
               {INFINITY, "4294967295:00:00"}};
  for (const auto& t : times) EXPECT_EQ(format_chapter_time(t.seconds), t.clock) << t.seconds;

  EXPECT_EQ(format_chapter_line({1.5, 3.2, "  大家好 "}), "[00:00:01 - 00:00:03] 大家好");
  // The ideographic space is white space too.
  EXPECT_EQ(format_chapter_line({3725.9, 3731.2, "\u3000你好\u3000"}), "[01:02:05 - 01:02:11] 你好");
  // A newline stands between lines, with none after the last.
  EXPECT_EQ(format_chapter_input({{0, 1, "a"}, {61, 62, "b "}}), "[00:00:00 - 00:00:01] a\n[00:01:01 - 00:01:02] b");
}

TEST(ChapterChunks, CutAtTheCharacterLimit) {
  // `sizes` lists how many segments each chunk should hold. 3000 + 200 fills the limit of 3200
  // exactly and stays together, as do 100 lines of 32, so the newlines between lines are not
  // counted. With trailing spaces, 3000 + 201 is too much although the trimmed line would be 198
  // and fit. A line over the limit is kept whole in a chunk of its own.
  struct Case {
    const char* name;
    std::vector<ChapterSegment> segments;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"empty list", {}, {}},
      {"one segment", {{0, 1, "A"}}, {1}},
      {"exactly the limit", {measured(3000), measured(200)}, {2}},
      {"one over the limit", {measured(3000), measured(201)}, {1, 1}},
      {"an over-long line alone", {measured(10), measured(5000), measured(10)}, {1, 1, 1}},
      {"a Chinese character counts once", {measured(3000), measured(200, "中")}, {2}},
      {"trailing spaces are measured", {measured(3000), measured(201, "a", 3)}, {1, 1}},
      {"many small lines", std::vector<ChapterSegment>(300, measured(32)), {100, 100, 100}},
  };
  for (const auto& c : cases) {
    auto chunks = chunk_chapter_segments(c.segments, 3200);
    std::vector<std::size_t> sizes;
    for (const auto& chunk : chunks) sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
  // Copies keep their text untrimmed and their times as given.
  std::vector<ChapterSegment> odd{{5, -1, " x "}};
  EXPECT_EQ(chunk_chapter_segments(odd, 3200).at(0), odd);
}

TEST(ChapterPrompt, FixedTextAroundTheTrimmedPrompt) {
  // The rules are spelled out in full, so a change to the wording of the prompt has to be made
  // here too.
  const std::string rules =
      "硬性要求：\n"
      R"(1. 你必须输出 JSON 对象，格式为 {"chapters":[{"start": 0, "title": "", "content": ""}]})"
      "\n"
      "2. chapters 中每个元素必须包含 start、title、content 三个字段\n"
      "3. start 使用秒数，必须来自输入字幕的时间范围\n"
      "4. title 要简洁明确，适合作为章节标题\n"
      "5. content 需要是该章节的完整总结文稿，可以补充合适的中文标点，使内容可读\n"
      "6. 输入字幕原文可能没有标点，你需要基于语义补全标点后再总结\n"
      "7. 不要输出 markdown，不要输出解释，不要遗漏 JSON 外层对象\n"
      "8. 章节按时间顺序输出，避免重复和重叠\n";
  const std::string head = "你是一名专业的视频章节编辑。请根据用户提示词和字幕内容，生成章节总结。\n\n用户提示词：\n";
  // An empty user prompt leaves its heading and the blank line in place.
  EXPECT_EQ(build_chapter_system_prompt(""), head + "\n\n" + rules);
  // Only the ends are trimmed, the ideographic space included; the line break inside the prompt
  // stays.
  EXPECT_EQ(build_chapter_system_prompt(" \n按主题分段\n每段一句 \u3000"), head + "按主题分段\n每段一句\n\n" + rules);
}

TEST(ChapterNormalize, ClampTrimAndDrop) {
  const double inf = INFINITY;
  // `lower` and `upper` are the time range the starts are pulled into. When the range is reversed
  // the lower bound wins: with 30 and 25, a start of 28 becomes 30. Infinity also takes the lower
  // bound, not the upper one it would seem closer to. A blank title or empty content is enough to
  // drop a chapter.
  struct Case {
    const char* name;
    std::vector<ChapterItem> in;
    double lower, upper;
    std::vector<ChapterItem> out;
  } cases[] = {
      {"into the range",
       {{5, "a", "x"}, {15, "b", "x"}, {25, "c", "x"}},
       10,
       20,
       {{10, "a", "x"}, {15, "b", "x"}, {20, "c", "x"}}},
      {"range ends before it starts",
       {{0, "a", "x"}, {28, "b", "x"}, {99, "c", "x"}},
       30,
       25,
       {{30, "a", "x"}, {30, "b", "x"}, {30, "c", "x"}}},
      {"not finite starts take the lower bound",
       {{std::nan(""), "a", "x"}, {inf, "b", "x"}, {-inf, "c", "x"}},
       10,
       20,
       {{10, "a", "x"}, {10, "b", "x"}, {10, "c", "x"}}},
      {"trimmed, and empty ones dropped",
       {{12, "  ", "x"}, {13, " 标题\u3000", "\n内容 "}, {14, "t", ""}},
       10,
       20,
       {{13, "标题", "内容"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_chapters(c.in, c.lower, c.upper), c.out) << c.name;
}

TEST(ChapterDedup, OnlyNearRepeatsOfTheLastKept) {
  // `kept` holds the starts that survive. In the chain, 10.009 is dropped as a repeat of 10.0;
  // 10.018 is then compared with 10.0, not with the dropped 10.009, and at 0.018 s away it stays.
  // Title and content must both match for a repeat.
  struct Case {
    const char* name;
    std::vector<ChapterItem> in;
    std::vector<double> kept;
  } cases[] = {
      {"chain compares with the last kept", {{10.0, "t", "c"}, {10.009, "t", "c"}, {10.018, "t", "c"}}, {10.0, 10.018}},
      {"titles differ", {{60.0, "a", "c"}, {60.004, "b", "c"}}, {60.0, 60.004}},
      {"contents differ", {{60.0, "a", "c"}, {60.004, "a", "d"}}, {60.0, 60.004}},
      {"just apart", {{1.0, "a", "c"}, {1.02, "a", "c"}}, {1.0, 1.02}},
  };
  for (const auto& c : cases) {
    std::vector<double> kept;
    for (const auto& ch : dedup_adjacent_chapters(c.in)) kept.push_back(ch.start);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
  // The generic JSON form has its keys in ascending order, unlike the start, title, content order
  // of the record text checked further down.
  EXPECT_EQ(json::dump(Json(chapters_to_json({{62.5, "t", "c"}}))), R"([{"content":"c","start":62.5,"title":"t"}])");
}

// A local proxy and service: each chat request is answered by a rule of the
// test from its user message.
std::string chat_reply(const std::string& content, int prompt = 10, int completion = 5) {
  return json::dump(
      Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}},
           {"usage",
            {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}}}});
}

// Gives the first user message, or an empty string when the body does not parse, so a rule can
// look for a line marker without failing on bad JSON.
std::string user_text(const testing::LoggedRequest& r) {
  auto body = json::parse(r.body);
  if (!body.ok()) return {};
  for (const auto& m : (*body)["messages"])
    if (m["role"] == "user") return m["content"][0]["text"].get<std::string>();
  return {};
}

const std::string kToken = "tok-login-5d1e";
const std::string kChatPath = "/api/quorle-llm/v1";

// Each test gets its own server, data directory and cancel flag. SetUp installs a working service
// and a default model answer; a test replaces just the part it is about and then calls
// generate_chapters with input().
class ChapterRun : public ::testing::Test {
 protected:
  using Rule = std::function<testing::ScriptedReply(const std::string& user, int call)>;

  void SetUp() override {
    // With a proxy set in the environment, requests meant for the local server could be sent
    // elsewhere.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    std::filesystem::create_directories(data_.path() / "com.quorle");
    // The stored model name is unlike the default one, so the tests can tell which of the two was
    // used.
    testing::write_file(data_.path() / "com.quorle" / "app.json", R"({"ai_model_config":{"chapter":"stored-m"}})");
    server_.script("POST", "/api/task/start_v2", {{200, R"({"success":true,"result":{"id":77}})"}});
    server_.script("POST", "/api/task/end", {{200, R"({"success":true})"}});
    answer([](const std::string&, int) {
      return testing::ScriptedReply{200, chat_reply(R"({"chapters":[{"start":0,"title":"t","content":"c"}]})")};
    });
  }

  // Replaces the current rule and restarts the call count. The rule is captured by value because
  // the server keeps the handler after this function returns. With `hold_until` above zero,
  // replies wait for that many requests in flight.
  void answer(Rule rule, int hold_until = 0) {
    calls_ = 0;
    server_.respond("POST", kChatPath, [this, rule, hold_until](const testing::LoggedRequest& r) {
      // Requests may be handled at the same time, which is why the counter is atomic.
      auto reply = rule(user_text(r), calls_++);
      reply.hold_until_in_flight = hold_until;
      return reply;
    });
  }

  std::vector<testing::LoggedRequest> requests(const std::string& path) const {
    return server_.log(path);
  }

  // Line i spans the i-th pair of times (by default 100·i to 100·i + 50 s);
  // each is about 2000 characters long, so every line is a chunk of its own.
  static std::string track(std::size_t lines, std::vector<std::pair<double, double>> spans = {}) {
    Json list = Json::array();
    for (std::size_t i = 0; i < lines; ++i) {
      // `spans` may be shorter than the track; the lines beyond it take the default times.
      auto [start, end] = i < spans.size() ? spans[i] : std::pair{100.0 * i, 100.0 * i + 50};
      // The space after the number belongs to the marker: searching for "line1 " does not also
      // find "line10 ".
      std::string text = "line" + std::to_string(i) + " " + std::string(2000, 'x');
      list.push_back(Json{{"start", start}, {"end", end}, {"text", text}});
    }
    return json::dump(list);
  }

  GenerateChaptersInput input(const std::string& segments) {
    GenerateChaptersInput in;
    in.segments_json = segments;
    in.prompt = "按主题分章";
    in.llm.api_token = kToken;
    in.cancel_flag = cancel_;
    // Records events as text such as "1/3 33.333336", so a whole run can be compared as one list.
    // The lock covers callbacks from another thread.
    in.progress = [this](std::uint64_t current, std::uint64_t total, float percentage) {
      std::lock_guard lock(mu_);
      events_.push_back(std::to_string(current) + "/" + std::to_string(total) + " " + json::format_f32(percentage));
    };
    return in;
  }

  // The declaration order matters. The directory and the server must exist before the variables
  // below can point at them, and members are destroyed in reverse, so those variables are dealt
  // with before their targets go away.
  testing::TempDir data_;
  testing::ScriptServer server_;
  testing::ScopedEnv home_{"XDG_DATA_HOME", data_.path().string()};
  testing::ScopedEnv proxy_{"QUORLE_TEST_LLM_PROXY", server_.url()};
  testing::ScopedEnv api_{"API_URL", server_.url()};
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(ChapterRun, GroupsProgressMergeAndTaskEnd) {
  // Chunk 1 repeats chunk 0's chapter a little earlier: after sorting the
  // earlier one leads and the later one goes. Chunk 1's blank chapter is
  // dropped, and chunk 2's start is pulled into its range.
  answer([](const std::string& user, int) {
    // Chunks are recognised by their text, since two requests in flight can arrive in either
    // order.
    std::string chapters;
    if (user.find("line0 ") != std::string::npos)
      chapters = R"([{"start":60.004,"title":"开场","content":"介绍"}])";
    else if (user.find("line1 ") != std::string::npos)
      chapters = R"([{"start":130,"title":"中段","content":"展开"},{"start":140,"title":" ","content":"x"},)"
                 R"({"start":60,"title":"开场","content":"介绍"}])";
    else
      chapters = R"([{"start":0,"title":"结尾","content":"总结"}])";
    return testing::ScriptedReply{200, chat_reply(R"({"chapters":)" + chapters + "}", 100, 7)};
  });
  // The first two ranges overlap between 60 and 70, so chunk 0's 60.004 and chunk 1's 60 are both
  // left unclamped and meet as near repeats. Chunk 2's start of 0 becomes 200.
  auto in = input(track(3, {{0, 70}, {60, 150}, {200, 250}}));
  in.llm.concurrency_limit = 2;
  // The run must clear the flag at its start, or it would end as cancelled.
  cancel_->store(true);  // left over from an earlier operation
  auto r = generate_chapters(std::move(in));
  ASSERT_TRUE(r.ok()) << r.error();

  EXPECT_EQ(records::to_text(r->chapters),
            R"([{"start":60.0,"title":"开场","content":"介绍"},{"start":130.0,"title":"中段","content":"展开"},)"
            R"({"start":200.0,"title":"结尾","content":"总结"}])");
  // Three calls of 100 + 7 tokens each.
  EXPECT_EQ(r->tokens, 321u);
  EXPECT_EQ(events_, (std::vector<std::string>{"0/3 0.0", "1/3 33.333336", "2/3 66.66667", "3/3 100.0", "3/3 100.0"}));
  // An upper bound, not an exact count: without a hold, the first reply may be finished before the
  // second request arrives.
  EXPECT_LE(server_.max_in_flight(), 2);

  auto chats = requests(kChatPath);
  ASSERT_EQ(chats.size(), 3u);
  // The first entry of the log need not be the first chunk, so it is looked up by its marker.
  auto first = std::find_if(chats.begin(), chats.end(),
                            [](const auto& c) { return user_text(c).find("line0 ") != std::string::npos; });
  ASSERT_NE(first, chats.end());
  auto body = json::parse(first->body);
  EXPECT_EQ((*body)["model"], "stored-m");
  EXPECT_EQ((*body)["response_format"], Json({{"type", "json_object"}}));
  EXPECT_EQ(user_text(*first),
            std::string(llm::kJsonInstruction) + "[00:00:00 - 00:01:10] line0 " + std::string(2000, 'x'));
  EXPECT_EQ((*body)["messages"][0]["content"][0]["text"], build_chapter_system_prompt("按主题分章"));

  auto start = requests("/api/task/start_v2");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(*json::parse(start[0].body),
            Json({{"app", "quorle"}, {"model_name", "stored-m"}, {"new_task", true}, {"type", "chapter"}}));
  auto ends = requests("/api/task/end");
  ASSERT_EQ(ends.size(), 1u);
  auto end = *json::parse(ends[0].body);
  EXPECT_EQ(end["status"], "completed");
  EXPECT_EQ(end["type"], "chapter");
  // The whole run counts as one call, although three chat requests were logged; the token counts
  // below are sums over all three.
  EXPECT_EQ(end["call_nums"], 1);
  EXPECT_EQ(end["input_tokens"], 300);
  EXPECT_EQ(end["output_tokens"], 21);
  EXPECT_EQ(end["model_name"], "stored-m");
  EXPECT_EQ(end["segments"].size(), 3u);
  EXPECT_EQ(end["segments"][0], Json({{"start", 60.0}, {"title", "开场"}, {"content", "介绍"}}));
}

TEST_F(ChapterRun, RequestsInFlightAreBounded) {
  // A limit of 0 is raised to 1, 100 is cut to 8, and an absent limit means 8. The 24 lines divide
  // evenly by 1, 3 and 8; a smaller last group could never reach the number its replies are held
  // for.
  struct Case {
    std::optional<std::uint64_t> limit;
    int in_flight;
  } cases[] = {{0, 1}, {1, 1}, {3, 3}, {100, 8}, {std::nullopt, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "absent");
    server_.clear_log();
    // Held until the expected number are in flight, so a smaller group would
    // show as a 10 s stall, a larger one as a higher count.
    answer(
        [](const std::string&, int) {
          return testing::ScriptedReply{200, chat_reply(R"({"chapters":[{"start":0,"title":"t","content":"c"}]})")};
        },
        c.in_flight);
    auto in = input(track(24));  // whole groups for every size here
    in.llm.concurrency_limit = c.limit;
    auto r = generate_chapters(std::move(in));
    ASSERT_TRUE(r.ok()) << r.error();
    // Each reply says start 0, which is pulled to its own chunk's start, 100·i. Without that the
    // identical chapters would merge into one.
    EXPECT_EQ(r->chapters.size(), 24u);
    EXPECT_EQ(server_.max_in_flight(), c.in_flight);
  }
}

TEST_F(ChapterRun, FailingChunkEndsTheTaskAsFailed) {
  // The middle case fixes just the start of the message; the detail after it is left open. The
  // first two cases are valid JSON of the wrong shape, and the third is not JSON, which gives a
  // different message.
  struct Case {
    const char* name;
    std::string content;  // the reply of line1's chunk
    std::string error_start;
  } cases[] = {
      {"missing key", R"({"chapters":[{"start":1,"title":"t"}]})", "解析章节 JSON 失败: missing field `content`"},
      {"not an object of chapters", R"([1,2])", "解析章节 JSON 失败: "},
      {"not JSON at all", "Sure! Here are your chapters.", "AI返回的不是有效的JSON格式: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_log();
    // The fixture lives through the whole loop, so events of the previous case have to be removed
    // by hand.
    events_.clear();
    // `c` can be captured by reference because generate_chapters returns within the same pass, and
    // the next pass installs a new rule.
    answer([&c](const std::string& user, int) {
      if (user.find("line1 ") != std::string::npos) return testing::ScriptedReply{200, chat_reply(c.content)};
      return testing::ScriptedReply{200, chat_reply(R"({"chapters":[{"start":0,"title":"t","content":"c"}]})")};
    });
    auto in = input(track(4));
    in.llm.concurrency_limit = 2;
    auto r = generate_chapters(std::move(in));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    // The first chunk of the group counted; nothing after the failing group ran.
    EXPECT_EQ(events_, (std::vector<std::string>{"0/4 0.0", "1/4 25.0"}));
    // Four chunks in groups of two: the group with the failing chunk was sent whole, and the
    // second group was never started.
    EXPECT_EQ(requests(kChatPath).size(), 2u);
    auto ends = requests("/api/task/end");
    ASSERT_EQ(ends.size(), 1u);
    // Comparing the whole object shows that a failed end carries just the error, the status and
    // the task id, without tokens or segments.
    EXPECT_EQ(*json::parse(ends[0].body), Json({{"error", r.error()}, {"status", "failed"}, {"task_id", "77"}}));
  }
}

TEST_F(ChapterRun, CancelTakesEffectAfterTheRunningGroup) {
  answer([this](const std::string&, int) {
    // The flag goes up while the first group is running, after the run has already cleared it.
    // Both chunks of the group still finish and count, and the third is not sent.
    cancel_->store(true);
    return testing::ScriptedReply{200, chat_reply(R"({"chapters":[{"start":0,"title":"t","content":"c"}]})")};
  });
  auto in = input(track(3));
  in.llm.concurrency_limit = 2;
  auto r = generate_chapters(std::move(in));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "用户取消执行");
  EXPECT_EQ(requests(kChatPath).size(), 2u);
  EXPECT_EQ(events_, (std::vector<std::string>{"0/3 0.0", "1/3 33.333336", "2/3 66.66667"}));
  auto ends = requests("/api/task/end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(*json::parse(ends[0].body), Json({{"error", "用户取消执行"}, {"status", "failed"}, {"task_id", "77"}}));
}

TEST_F(ChapterRun, FailuresBeforeTheTaskStartNoTask) {
  // An empty app_json or start_reply means the fixture's own setup stays in force. In the first
  // case, column 20 is the closing brace of the object, the point where the missing text is
  // noticed.
  struct Case {
    const char* name;
    std::string segments;
    std::string app_json;
    std::string start_reply;
    std::string error;
  } cases[] = {
      {"unreadable segments", R"([{"start":0,"end":1}])", "", "",
       "Failed to parse segments: missing field `text` at line 1 column 20"},
      {"not a list", R"({"start":0})", "", "", "Failed to parse segments: "},
      {"trailing text", R"([] x)", "", "", "Failed to parse segments: trailing characters"},
      {"empty list", " [ ] ", "", "", "Segments is empty"},
      {"stored model unreadable", track(1), "{broken", "", "获取 store 失败: "},
      {"task start refused", track(1), "", R"({"success":false,"message":"余额不足"})", " 余额不足"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_log();
    if (!c.app_json.empty()) testing::write_file(data_.path() / "com.quorle" / "app.json", c.app_json);
    if (!c.start_reply.empty()) server_.script("POST", "/api/task/start_v2", {{200, c.start_reply}});
    auto r = generate_chapters(input(c.segments));
    ASSERT_FALSE(r.ok());
    // Compared as a prefix, since several cases leave out the parser's own detail. A refused start
    // puts a space before the service's message.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_TRUE(requests(kChatPath).empty());
    EXPECT_TRUE(requests("/api/task/end").empty());
    // Only the case with a scripted refusal gets as far as asking for a task; the others fail
    // before the service is contacted.
    EXPECT_EQ(requests("/api/task/start_v2").size(), c.start_reply.empty() ? 0u : 1u);
    // Puts back a readable store, so the broken one does not decide the outcome of the next case.
    testing::write_file(data_.path() / "com.quorle" / "app.json", "{}");
  }
}

TEST_F(ChapterRun, LoginTokenGoesOnlyToTheProxy) {
  // The user's own endpoint is another path on the same server, so a single log shows where a
  // request went.
  const std::string own_path = "/own/v1/chat/completions";
  server_.respond("POST", own_path, [](const testing::LoggedRequest&) {
    return testing::ScriptedReply{200, chat_reply(R"({"chapters":[{"start":0,"title":"t","content":"c"}]})")};
  });
  // An empty endpoint counts as none: the proxy is used with the login token, and the user's own
  // key is ignored. On an own endpoint the model is the default, not the stored one, and without a
  // key the Authorization header is expected to read as empty.
  struct Case {
    const char* name;
    std::optional<std::string> endpoint, api_key;
    std::string path, authorization, model;
    bool service_token;
  } cases[] = {
      {"proxy fallback", std::nullopt, std::nullopt, kChatPath, "Bearer " + kToken, "stored-m", true},
      {"empty endpoint is the proxy", "", "sk-own", kChatPath, "Bearer " + kToken, "stored-m", true},
      {"own endpoint with own key", server_.url(own_path), "sk-own", own_path, "Bearer sk-own", "qwen3.5-flash", false},
      {"own endpoint without a key", server_.url(own_path), std::nullopt, own_path, "", "qwen3.5-flash", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_log();
    auto in = input(track(1));
    in.llm.endpoint = c.endpoint;
    in.llm.api_key = c.api_key;
    in.llm.use_custom_llm_endpoint = c.endpoint.has_value() && !c.endpoint->empty();
    auto r = generate_chapters(std::move(in));
    ASSERT_TRUE(r.ok()) << r.error();
    auto chats = requests(c.path);
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].header("Authorization"), c.authorization);
    // The proxy gets the login token in two headers, Authorization and x-api-token; an own
    // endpoint must not get the second one at all.
    EXPECT_EQ(chats[0].has_header("x-api-token"), c.service_token);
    if (c.service_token) {
      EXPECT_EQ(chats[0].header("x-api-token"), kToken);
    }
    EXPECT_EQ((*json::parse(chats[0].body))["model"], c.model);
    if (!c.service_token) {
      // Searches all the headers and the body, so the token would be found under an unexpected
      // name as well.
      for (const auto& [name, value] : chats[0].headers) EXPECT_EQ(value.find(kToken), std::string::npos) << name;
      EXPECT_EQ(chats[0].body.find(kToken), std::string::npos);
    }
    // The task itself is always accounted with the login token.
    auto start = requests("/api/task/start_v2");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_NE(start[0].header("Authorization").find(kToken), std::string::npos);
  }
}

}  // namespace
}  // namespace quorle::ai
