/*
 * Runs the two-stage correction against a local scripted HTTP server, so the requests, their
 * grouping, progress events and merged result can all be observed. Detection requests flag
 * suspicious segments, windows holding flags are then sent for correction, and usable answers are
 * applied to the segments. Each stage is wrapped in a task start and end call unless the caller
 * supplies its own endpoint. The fixture points API_URL at the server and collects progress under
 * a lock. Tests at the end check merging, token sums and serialization without a server.
 */
#include "ai/two_stage_correction.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "testing/script_server.h"

namespace quorle::ai {
namespace {

using json::Json;
using testing::LoggedRequest;
using testing::ScriptedReply;

const std::string kToken = "tok-2stage-8c1f";
const std::string kChat = "/api/quorle-llm/v1";

// Segment i reads "句i" with one word spelling it.
std::vector<CorrectionSegment> numbered(std::size_t n) {
  std::vector<CorrectionSegment> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& s = out[i];
    // Ids start at 1 while indexes start at 0, so mixing the two up shows in the results.
    s.id = i + 1;
    s.text = "句" + std::to_string(i);
    s.start = static_cast<double>(i);
    s.end = static_cast<double>(i) + 0.5;
    WordLevel6 w;
    w.text = s.text;
    w.word = s.text;
    w.start = s.start;
    w.end = s.end;
    // Only the probability is set, so a word that is rebuilt can be told from one edited in place:
    // the rebuilt one loses it.
    w.probability = 0.9;
    s.words.push_back(w);
  }
  return out;
}

// The default usage of 7 and 3 lets tests derive token totals from the number of requests, as in
// two detection replies giving 14 input tokens.
std::string chat_reply(const std::string& content, int prompt_tokens = 7, int completion_tokens = 3) {
  return json::dump(Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})},
                         {"usage", Json{{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}}}});
}

// What one chat request carried.
struct Sent {
  std::string model;
  std::string system;
  std::string user;  // without the client's JSON instruction
  // Correction requests carry no system message, so its presence is what tells the two stages
  // apart.
  bool detection() const { return !system.empty(); }
};

Sent sent(const LoggedRequest& r) {
  const Json body = *json::parse(r.body);
  Sent s;
  s.model = body.at("model");
  for (const auto& m : body.at("messages")) {
    const std::string text = m.at("content").at(0).at("text");
    if (m.at("role") == "system") s.system = text;
    // The client puts its JSON instruction before the user text. It is cut off by length without a
    // comparison, so this relies on the instruction coming first.
    if (m.at("role") == "user") s.user = text.substr(llm::kJsonInstruction.size());
  }
  return s;
}

// The batch JSON at the end of a correction prompt.
Json prompt_batch(const Sent& s) { return *json::parse(s.user.substr(s.user.find("{\n  \"segments\""))); }

struct Event {
  std::uint64_t current, total;
  float percentage;
  // Percentages are compared exactly, so expected values must be representable or computed with
  // the same float steps.
  bool operator==(const Event&) const = default;
};
// Lets a failed comparison of event lists print readable triples.
std::ostream& operator<<(std::ostream& o, const Event& e) {
  return o << "(" << e.current << "," << e.total << "," << e.percentage << ")";
}

class TwoStage : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("API_URL", server_.url().c_str(), 1);
    server_.script("POST", "/api/task/start_v2", {{200, R"({"success":true,"result":{"id":42}})"}});
    server_.script("POST", "/api/task/end", {{200, R"({"success":true})"}});
    // Keeps the cases with failing replies quick when the client retries.
    options_.call_options.retry_wait = std::chrono::milliseconds(1);
    options_.on_progress = [this](std::uint64_t c, std::uint64_t t, float p) {
      // Progress may be reported while requests run, so the append is guarded by the mutex.
      std::lock_guard lock(mu_);
      events_.push_back({c, t, p});
    };
  }
  // The variable belongs to the whole process, so it is removed to keep later tests from calling a
  // server that is gone.
  void TearDown() override { ::unsetenv("API_URL"); }

  // Detection flags the segments whose text is in `flagged`; correction
  // answers with `correct` for each batch.
  void answer(std::set<std::string> flagged, std::function<ScriptedReply(const Json& batch)> correct) {
    // The captures are copies because the server keeps the responder after answer() has returned
    // and its parameters are gone.
    auto responder = [flagged, correct](const LoggedRequest& r) -> ScriptedReply {
      const Sent s = sent(r);
      // `correct` may be empty when a test flags nothing, since this line is then never reached
      // with a correction request; calling an empty std::function would throw.
      if (!s.detection()) return correct(prompt_batch(s));
      Json hits = Json::array();
      const Json items = *json::parse(s.user);
      for (const auto& item : items)
        if (flagged.count(item.at("t"))) hits.push_back(Json{{"i", item.at("i")}});
      return {200, chat_reply(json::dump(Json{{"segments", hits}}))};
    };
    // Both paths get the same responder, so a request is answered with or without the
    // /chat/completions suffix.
    server_.respond("POST", kChat, responder);
    server_.respond("POST", kChat + "/chat/completions", responder);
  }

  TwoStageCorrectionInput input(const std::vector<CorrectionSegment>& segments) const {
    TwoStageCorrectionInput in;
    in.segments_json = records::to_text(segments);
    in.api_token = kToken;
    // This endpoint and key must be ignored unless use_custom_llm_endpoint is set. The tests that
    // leave it off expect the token and the scripted server instead.
    in.endpoint = "http://127.0.0.1:9/unused";
    in.api_key = "sk-unused-5d";
    return in;
  }

  std::vector<LoggedRequest> requests(const std::string& path) const {
    return server_.log(path);
  }
  std::vector<Sent> chats(bool detection) const {
    std::vector<Sent> out;
    // Only the bare chat path is read, so requests sent to the longer path would not be counted
    // here.
    for (const auto& r : requests(kChat))
      if (sent(r).detection() == detection) out.push_back(sent(r));
    return out;
  }
  std::vector<std::string> task_types(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : requests(path)) out.push_back(json::parse(r.body)->at("type"));
    return out;
  }

  testing::ScriptServer server_;
  StageOptions options_;
  std::mutex mu_;
  std::vector<Event> events_;
};

TEST_F(TwoStage, NothingFlaggedAfterBatchesOf30And59) {
  // With nothing flagged no correction request is expected, so no responder is given for one.
  answer({}, nullptr);
  auto r = run_two_stage_correction(input(numbered(89)), options_);
  ASSERT_TRUE(r.ok()) << r.error();

  std::vector<std::size_t> sizes;
  for (const auto& s : chats(true)) {
    sizes.push_back(json::parse(s.user)->size());
    EXPECT_EQ(s.model, "qwen3.5-plus");
    EXPECT_EQ(s.system, build_detection_prompt("zh"));
  }
  // Requests of one group may arrive in either order, hence the sort. Batches hold 30 segments,
  // and the remaining 29 join the second batch instead of forming a third: 30 + 29 = 59.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{30, 59}));
  for (const auto& req : server_.log()) EXPECT_EQ(req.header("Authorization"), "Bearer " + kToken) << req.path;

  EXPECT_EQ(task_types("/api/task/start_v2"), std::vector<std::string>{"discern"});
  EXPECT_EQ(task_types("/api/task/end"), std::vector<std::string>{"discern"});
  // Detection fills the range from 5 to 50 percent, so one batch of two gives 5 + 45 / 2 = 27.5.
  // With nothing to correct, progress goes from 50 straight to 100.
  EXPECT_EQ(events_, (std::vector<Event>{{0, 89, 5}, {1, 2, 27.5f}, {2, 2, 50}, {89, 89, 100}}));
  EXPECT_EQ(r->corrected_count, 0u);
  // One list per segment, also where nothing changed, so the lists can be indexed like the
  // segments.
  EXPECT_EQ(r->corrections, std::vector<std::vector<WordCorrection>>(89));
  EXPECT_TRUE(r->suspicious_segments.empty());
  EXPECT_EQ(r->segments, numbered(89));
  EXPECT_EQ(r->stats.detection.request_count, 2u);
  EXPECT_EQ(r->stats.detection.input_tokens, 14u);
  EXPECT_EQ(r->stats.correction.request_count, 0u);
  EXPECT_GT(r->stats.elapsed_seconds, 0.0);
}

TEST_F(TwoStage, AtMostTenDetectionRequestsInFlight) {
  // The first two groups are held until all ten of a group have arrived.
  int seen = 0;
  server_.respond("POST", kChat, [&seen](const LoggedRequest&) {
    ScriptedReply r{200, chat_reply(R"({"segments":[]})")};
    // 750 segments make 25 batches of 30, sent as groups of 10, 10 and 5. The last five must not
    // be held, because ten would never be in flight together.
    if (++seen <= 20) r.hold_until_in_flight = 10;
    return r;
  });
  auto r = run_two_stage_correction(input(numbered(750)), options_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(requests(kChat).size(), 25u);
  EXPECT_EQ(server_.max_in_flight(), 10);
  // One start event, 25 batches and the final one. After ten batches the progress is 5 + 10 / 25 *
  // 45 = 23.
  ASSERT_EQ(events_.size(), 27u);
  EXPECT_EQ(events_[10].current, 10u);
  EXPECT_EQ(events_[10].total, 25u);
  EXPECT_FLOAT_EQ(events_[10].percentage, 23.0f);
}

TEST_F(TwoStage, FlagsAt5And130CorrectTwoWindows) {
  answer({"句5", "句130"}, [](const Json& batch) {
    // Indexes in a correction batch count from the start of its window of 120, so segment 130
    // appears as 10. The first reply also changes index 6, which was not flagged and must be
    // ignored.
    const std::uint64_t i = batch.at("suspect_indices").at(0);
    const std::string reply = i == 5
        ? R"({"segments":[{"i":5,"t":"改5","c":[{"wrong":"句","correct":"改"}]},{"i":6,"t":"不该改","c":[{"a":"b"}]}]})"
        : R"({"segments":[{"i":10,"t":"改成一百三十","c":[{"wrong":"句130","correct":"改成一百三十"}]}]})";
    return ScriptedReply{200, chat_reply(reply, 100, 20)};
  });
  auto r = run_two_stage_correction(input(numbered(300)), options_);
  ASSERT_TRUE(r.ok()) << r.error();

  // One request per window holding a flag, the whole window as context.
  auto corrections = chats(false);
  // Segments 240 to 299 form a third window, but it holds no flag and is not sent.
  ASSERT_EQ(corrections.size(), 2u);
  // Keyed by the first text of the window because the order in which the two requests arrive is
  // not fixed.
  std::map<std::string, std::vector<std::uint64_t>> windows;  // first text -> targets
  for (const auto& s : corrections) {
    EXPECT_EQ(s.model, "mimo-v2.5-pro");
    const Json batch = prompt_batch(s);
    ASSERT_EQ(batch.at("segments").size(), 120u);
    std::vector<std::uint64_t> targets;
    for (const auto& item : batch.at("segments"))
      if (item.at("is_target")) targets.push_back(item.at("i"));
    EXPECT_EQ(targets, batch.at("suspect_indices").get<std::vector<std::uint64_t>>());
    windows[batch.at("segments").at(0).at("text")] = targets;
  }
  EXPECT_EQ(windows, (std::map<std::string, std::vector<std::uint64_t>>{{"句0", {5}}, {"句120", {10}}}));

  auto want = numbered(300);
  want[5].text = "改5";
  want[5].words[0].text = want[5].words[0].word = "改5";  // same length: times kept
  want[130].text = "改成一百三十";
  // The new text has six characters against four in "句130", so the words are replaced by a single
  // one spanning the segment's time, without the old probability.
  want[130].words = {WordLevel6{"改成一百三十", "改成一百三十", 130, 130.5, std::nullopt, std::nullopt}};
  EXPECT_EQ(r->segments, want);
  EXPECT_EQ(r->corrected_count, 2u);
  EXPECT_EQ(r->corrections[5], (std::vector<WordCorrection>{{"改", "句", 0, 1}}));
  // The reply gave no offsets, so they were found by searching the original text. They count
  // characters here: "句130" runs from 0 to 4, although it takes six bytes.
  EXPECT_EQ(r->corrections[130], (std::vector<WordCorrection>{{"改成一百三十", "句130", 0, 4}}));
  EXPECT_TRUE(r->corrections[6].empty());
  // The items keep the text as it was before correction, along with both the index and the id.
  EXPECT_EQ(r->suspicious_segments,
            (std::vector<CorrectionSegmentItem>{{5, 6, "句5", 5, 5.5}, {130, 131, "句130", 130, 130.5}}));
  EXPECT_EQ(r->stats.suspect_count, 2u);
  EXPECT_EQ(r->stats.correction.request_count, 2u);
  EXPECT_EQ(r->stats.correction.input_tokens, 200u);
  EXPECT_EQ(r->stats.correction.output_tokens, 40u);

  std::vector<Event> want_events{{0, 300, 5}};
  // Written with the same order of float operations as the expected progress, because the
  // comparison is exact.
  for (std::uint64_t k = 1; k <= 10; ++k) want_events.push_back({k, 10, 5.0f + float(k) / 10.0f * 45.0f});
  // The event at 50 percent occurs twice: once for the last detection batch and once for the
  // switch to correction. Correction then covers 50 to 95, so one window of two gives 72.5.
  want_events.insert(want_events.end(), {{10, 10, 50}, {1, 2, 72.5f}, {2, 2, 95}, {300, 300, 100}});
  EXPECT_EQ(events_, want_events);

  EXPECT_EQ(task_types("/api/task/start_v2"), (std::vector<std::string>{"discern", "correction"}));
  auto ends = requests("/api/task/end");
  ASSERT_EQ(ends.size(), 2u);
  // The detection task is closed before the correction task starts, so its end call comes first in
  // the log.
  const Json discern = *json::parse(ends[0].body);
  EXPECT_EQ(discern.at("call_nums"), 10);
  EXPECT_EQ(discern.at("model_name"), "qwen3.5-plus");
  EXPECT_EQ(json::dump(discern.at("segments").at(0)),
            R"({"end":5.5,"id":6,"segment_index":5,"start":5.0,"text":"句5"})");
  const Json correction = *json::parse(ends[1].body);
  EXPECT_EQ(correction.at("type"), "correction");
  EXPECT_EQ(correction.at("call_nums"), 2);
  EXPECT_EQ(correction.at("input_tokens"), 200);
  // The correction task reports the full list of segments with the new texts, while the detection
  // task reported the flagged ones.
  EXPECT_EQ(correction.at("segments").size(), 300u);
  EXPECT_EQ(correction.at("segments").at(5).at("text"), "改5");
}

TEST_F(TwoStage, CorrectionRequestsInGroupsOfFour) {
  // One flag in each of nine windows: groups of 4, 4 and 1.
  std::set<std::string> flagged;
  // Windows hold 120 segments, so flags at 0, 120 and so on up to 960 put one in each of the nine.
  for (int w = 0; w < 9; ++w) flagged.insert("句" + std::to_string(w * 120));
  server_.respond("POST", kChat, [&](const LoggedRequest& r) {
    const Sent s = sent(r);
    if (s.detection()) {
      Json hits = Json::array();
      const Json items = *json::parse(s.user);
      for (const auto& item : items)
        if (flagged.count(item.at("t"))) hits.push_back(Json{{"i", item.at("i")}});
      return ScriptedReply{200, chat_reply(json::dump(Json{{"segments", hits}}))};
    }
    // Slow enough that a whole group is in flight together.
    ScriptedReply reply{200, chat_reply(R"({"segments":[]})")};
    reply.delay = std::chrono::milliseconds(200);
    return reply;
  });
  auto r = run_two_stage_correction(input(numbered(1080)), options_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(chats(false).size(), 9u);
  EXPECT_EQ(r->stats.suspect_count, 9u);
  EXPECT_EQ(r->corrected_count, 0u);
  // Start, 36 detection batches, the switch to correction, then the batches.
  ASSERT_EQ(events_.size(), 1u + 36u + 1u + 9u + 1u);
  // Event 0 is the start, 1 to 36 are detection and 37 is the switch, so 38 is the first
  // correction batch and three further is the fourth: 50 + 4 / 9 * 45 = 70.
  const Event fourth = events_[38 + 3];
  EXPECT_EQ(fourth.current, 4u);
  EXPECT_EQ(fourth.total, 9u);
  EXPECT_FLOAT_EQ(fourth.percentage, 70.0f);

  // Detection requests are left out of the maximum because their groups are larger, up to ten.
  int in_flight = 0;
  for (const auto& req : requests(kChat))
    if (!sent(req).detection()) in_flight = std::max(in_flight, req.in_flight);
  EXPECT_EQ(in_flight, 4);
}

TEST_F(TwoStage, FailedCorrectionBatchEndsTheRun) {
  answer({"句5", "句130"}, [](const Json& batch) {
    // Index 10 in the second window is segment 130; the window with segment 5 gets a good answer,
    // which does not save the run.
    if (batch.at("suspect_indices").at(0) == 10) return ScriptedReply{500, "upstream down"};
    return ScriptedReply{200, chat_reply(R"({"segments":[{"i":5,"t":"改5","c":[{"wrong":"句","correct":"改"}]}]})")};
  });
  auto r = run_two_stage_correction(input(numbered(300)), options_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("调用批量纠错 LLM 失败: LLM API failed with status 500")) << r.error();
  // The correction task was started but gets no end call when its stage fails.
  EXPECT_EQ(task_types("/api/task/end"), std::vector<std::string>{"discern"});
  EXPECT_NE(events_.back().percentage, 100.0f);

  // The stage on its own: the first window's correction is not applied anywhere.
  const auto segments = numbered(300);
  const auto before = segments;
  TwoStageLlmSettings settings{server_.url(kChat), kToken, "d", "c"};
  auto stage = run_correction_stage(segments, {5, 130}, build_correction_batches(segments, {5, 130}), "zh", settings,
                                    options_);
  ASSERT_FALSE(stage.ok());
  EXPECT_EQ(segments, before);
}

TEST_F(TwoStage, CancelIsSeenBetweenGroups) {
  struct Case {
    std::size_t n;
    std::size_t detection_requests;
    std::vector<std::string> ended;
    std::vector<std::string> started;
  } cases[] = {
      // Set in the first of three detection groups: the next group never starts.
      {750, 10, {}, {"discern"}},
      // Set in the only detection group: seen before the first correction group.
      {60, 2, {"discern"}, {"discern", "correction"}},
  };
  for (const auto& c : cases) {
    server_.clear_log();
    // Set from the server's side while the run reads it, hence atomic. It has to outlive the run
    // because the options hold only a pointer to it.
    std::atomic<bool> cancel{false};
    options_.cancel = &cancel;
    server_.respond("POST", kChat, [&cancel](const LoggedRequest&) {
      // The flag is raised by the first reply, yet the requests of that group are still made: ten
      // of 25 for 750 segments, and both for 60.
      cancel = true;
      // The flagged index makes the second case enter the correction stage, where the cancel is
      // found after the task start but before a chat request. Without a flag that run would never
      // reach this check.
      return ScriptedReply{200, chat_reply(R"({"segments":[{"i":0}]})")};
    });
    auto r = run_two_stage_correction(input(numbered(c.n)), options_);
    ASSERT_FALSE(r.ok()) << c.n;
    EXPECT_EQ(r.error(), "用户取消执行");
    EXPECT_EQ(requests(kChat).size(), c.detection_requests) << c.n;
    EXPECT_EQ(task_types("/api/task/end"), c.ended) << c.n;
    EXPECT_EQ(task_types("/api/task/start_v2"), c.started) << c.n;
  }
}

TEST_F(TwoStage, OwnEndpointKeepsTheServiceOut) {
  testing::ScriptServer own;
  own.respond("POST", "/v1/chat/completions", [](const LoggedRequest& r) {
    const Sent s = sent(r);
    if (s.detection()) return ScriptedReply{200, chat_reply(R"({"segments":[{"i":1}]})")};
    return ScriptedReply{200, chat_reply(R"({"segments":[{"i":1,"t":"改1","c":[{"wrong":"句","correct":"改"}]}]})")};
  });
  auto in = input(numbered(3));
  in.use_custom_llm_endpoint = true;
  in.endpoint = own.url("/v1/chat/completions");
  in.api_key = "sk-own-77";
  in.model = " mine ";
  // A blank detection model falls back to the general model, which is itself trimmed to "mine".
  // The correction model is set and is used as given.
  in.detection_model = "   ";
  in.correction_model = "fixer";
  auto r = run_two_stage_correction(in, options_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->segments[1].text, "改1");
  // Nothing reaches the service, so no task start or end is sent for a run on the caller's own
  // endpoint.
  EXPECT_EQ(server_.count(), 0u);
  std::vector<std::string> models;
  for (const auto& req : own.log()) {
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-own-77");
    EXPECT_FALSE(req.has_header("x-api-token"));
    EXPECT_EQ(req.body.find(kToken), std::string::npos);
    models.push_back(sent(req).model);
  }
  // Three segments give one detection and one correction request, one after the other, so the
  // order can be compared directly.
  EXPECT_EQ(models, (std::vector<std::string>{"mine", "fixer"}));
}

TEST_F(TwoStage, DetectionPromptFromRulesOrLanguage) {
  // Rules made only of white space count as absent, so the language chooses the prompt, with
  // Chinese as the default. Real rules are trimmed and replace the whole prompt, whatever the
  // language.
  struct Case {
    std::optional<std::string> rules;
    std::optional<std::string> lang;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, build_detection_prompt("zh")},
      {"  \n ", "English", build_detection_prompt("en")},
      {"  只看品牌名\n", "ja", "只看品牌名"},
  };
  answer({}, nullptr);
  for (const auto& c : cases) {
    // Removes the previous case's requests, since the count of one below covers only this run.
    server_.clear_log();
    auto in = input(numbered(2));
    in.custom_rules = c.rules;
    in.lang = c.lang;
    ASSERT_TRUE(run_two_stage_correction(in, options_).ok());
    ASSERT_EQ(chats(true).size(), 1u);
    EXPECT_EQ(chats(true)[0].system, c.want);
  }
}

TEST_F(TwoStage, InputAndTaskStartFailures) {
  EXPECT_EQ(run_two_stage_correction(input({}), options_).error(), "Segments is empty");
  auto bad = input({});
  bad.segments_json = "[{\"id\":1}]";
  const std::string error = run_two_stage_correction(bad, options_).error();
  EXPECT_TRUE(error.starts_with("Failed to parse segments: ")) << error;
  EXPECT_NE(error.find("missing field"), std::string::npos) << error;
  // Both faults are found while reading the input, before a task is started.
  EXPECT_EQ(server_.count(), 0u);

  server_.script("POST", "/api/task/start_v2", {{200, R"({"success":false,"message":"余额不足"})"}});
  auto r = run_two_stage_correction(input(numbered(2)), options_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("启动 AI 识错任务失败: ")) << r.error();
  EXPECT_TRUE(requests(kChat).empty());
  // The first progress event comes after the task start has succeeded, so a refused start reports
  // none.
  EXPECT_TRUE(events_.empty());
}

TEST_F(TwoStage, NeitherKeyNorTokenIsPrinted) {
  answer({"句1"}, [](const Json&) { return ScriptedReply{500, "no"}; });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The first run uses the token and the second the caller's key. The correction reply fails in
  // both, so the error paths are covered by the captured output as well.
  auto own = input(numbered(3));
  (void)run_two_stage_correction(own, options_);
  own.use_custom_llm_endpoint = true;
  own.endpoint = server_.url(kChat);
  own.api_key = "sk-secret-key-31";
  (void)run_two_stage_correction(own, options_);
  const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  // Proves that the log was captured, without which the two searches below would pass on empty
  // output.
  EXPECT_NE(out.find("[AI校正V2] 识别出的可疑点: count=1"), std::string::npos) << out;
  EXPECT_EQ(out.find(kToken), std::string::npos);
  EXPECT_EQ(out.find("sk-secret-key-31"), std::string::npos);
}

TEST(ApplyCorrections, OnlyUsableChangesOfFlaggedSegments) {
  // Only segment 1 is flagged. A change needs a non-blank text that differs from the original
  // after trimming and at least one listed correction. When two replies name the same segment the
  // later one replaces the first, so one correction remains instead of two.
  struct Case {
    const char* name;
    std::vector<CorrectedSegmentItem> replies;
    std::string want_text;
    std::size_t want_corrections;
  } cases[] = {
      {"applied", {{1, "", "", " 改1\t", {{"改", "句", 0, 1}}}}, "改1", 1},
      {"same text", {{1, "", "", "句1", {{"改", "句", 0, 1}}}}, "句1", 0},
      {"blank text", {{1, "", "", "  ", {{"改", "句", 0, 1}}}}, "句1", 0},
      {"no corrections", {{1, "", "", "改1", {}}}, "句1", 0},
      {"later wins", {{1, "", "", "甲1", {{"甲", "句", 0, 1}}}, {1, "", "", "乙1", {{"乙", "句", 0, 1}}}}, "乙1", 1},
      {"not flagged", {{2, "", "", "改2", {{"改", "句", 0, 1}}}}, "句1", 0},
  };
  for (const auto& c : cases) {
    auto out = apply_segment_corrections(numbered(3), {1}, c.replies);
    EXPECT_EQ(out.segments[1].text, c.want_text) << c.name;
    EXPECT_EQ(out.segments[2].text, "句2") << c.name;
    EXPECT_EQ(out.corrections[1].size(), c.want_corrections) << c.name;
    // Each row changes at most one segment with at most one correction, so the same number serves
    // for both counts.
    EXPECT_EQ(out.corrected_count, c.want_corrections) << c.name;
  }
}

TEST(ApplyCorrections, LoneEmptyWordFilledOnlyAfterCorrection) {
  auto segments = numbered(1);
  segments[0].text = "，。";
  segments[0].words[0].text.reset();
  segments[0].words[0].word.reset();
  auto plain = resync_segments(segments, false);
  EXPECT_FALSE(plain[0].words[0].text);
  // No flags and no replies: the word is filled in by the resync that follows correction, not by a
  // change of text. Its time is left as it was.
  auto corrected = apply_segment_corrections(segments, {}, {});
  EXPECT_EQ(corrected.segments[0].words[0].text, "，。");
  EXPECT_EQ(corrected.segments[0].words[0].word, "，。");
  EXPECT_EQ(corrected.segments[0].words[0].start, 0.0);
}

TEST(CorrectionUsage, TokenSumsStopAtTheMaximum) {
  CorrectionStageStats s;
  // Five below the 32-bit maximum, so adding 10 would wrap to 4 if the sum did not stop at the
  // limit.
  add_usage(s, 4294967290u, 1);
  add_usage(s, 10, 2);
  EXPECT_EQ(s.input_tokens, 4294967295u);
  EXPECT_EQ(s.output_tokens, 3u);
  add_usage(s, 4294967295u, 4294967295u);
  EXPECT_EQ(s.output_tokens, 4294967295u);
}

TEST(TwoStageResult, WrittenInReplyOrder) {
  TwoStageCorrectionResult r;
  r.segments = numbered(1);
  // The start lies after the end and the word still begins at 0, which shows that the writer
  // copies times without adjusting them.
  r.segments[0].start = 2;
  r.corrected_count = 1;
  r.corrections = {{{"改", "句", 0, 1}}};
  r.suspicious_segments = {{0, 1, "句0", 2, 0.5}};
  r.stats = {1, 0.25, {1, 7, 3}, {1, 9, 4}};
  EXPECT_EQ(serialize_two_stage_result(r),
            R"({"segments":[{"id":1,"text":"句0","start":2.0,"end":0.5,"words":[{"text":"句0","word":"句0","start":0.0,)"
            R"("end":0.5,"confidence":null,"probability":0.9}]}],"corrected_count":1,)"
            R"("corrections":[[{"correct":"改","wrong":"句","start":0,"end":1}]],)"
            R"("suspicious_segments":[{"segment_index":0,"id":1,"text":"句0","start":2.0,"end":0.5}],)"
            R"("stats":{"suspect_count":1,"elapsed_seconds":0.25,"detection":{"request_count":1,"input_tokens":7,)"
            R"("output_tokens":3},"correction":{"request_count":1,"input_tokens":9,"output_tokens":4}}})");
}

TEST(CorrectionSegmentItem, FromSuspiciousIndices) {
  std::vector<SubtitleSegment6> segments;
  const char* texts[] = {"s0", "s1", "s2", "s3", "s4"};
  for (std::uint64_t i = 0; i < 5; ++i) segments.push_back({10 + i, texts[i], 1.0 * i, 1.0 * i + 1, {}});
  // Not a number has no JSON form and must come out as null in both the text and the value.
  segments[4].end = std::nan("");

  // The indexes come back sorted and without the repeated 4. With five segments, 5 is the first
  // index past the end, so it and 99 are dropped without an error.
  auto items = suspicious_segment_items(segments, {4, 2, 4, 5, 99});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(records::to_text(items), R"([{"segment_index":2,"id":12,"text":"s2","start":2.0,"end":3.0},)"
                                     R"({"segment_index":4,"id":14,"text":"s4","start":4.0,"end":null}])");
  // The value form sorts its keys, unlike the text form above, which keeps the field order.
  EXPECT_EQ(json::dump(records::to_value(items[1])),
            R"({"end":null,"id":14,"segment_index":4,"start":4.0,"text":"s4"})");
  EXPECT_EQ(records::to_text(std::vector<CorrectionSegmentItem>{items[0]}, json::Style::Indented),
            "[\n  {\n    \"segment_index\": 2,\n    \"id\": 12,\n    \"text\": \"s2\",\n    \"start\": 2.0,\n"
            "    \"end\": 3.0\n  }\n]");
  EXPECT_TRUE(suspicious_segment_items(segments, {5}).empty());
}

}  // namespace
}  // namespace quorle::ai
