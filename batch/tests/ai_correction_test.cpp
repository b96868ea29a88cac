#include "batch/ai_correction.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "records/record.h"
#include "testing/ai_service.h"

namespace quorle::batch {
namespace {

using json::Json;
using testing::AiServiceStandIn;

TEST(CorrectionLanguage, GuessAndPrompt) {
  auto texts = [](std::vector<std::string> t) {
    std::vector<Segment> out;
    for (auto& s : t) out.push_back(Segment{std::nullopt, 0, 1, s, std::nullopt});
    return out;
  };
  // One Chinese text outweighs an "en" hint, and Latin letters outweigh a "zh" one. Texts of plain
  // digits decide nothing, so the hint is answered as it stands ("zh-TW"), with "zh" in place of
  // "auto" or a blank. Full-width digits do not count as plain ones: they turn "en" into "zh".
  const struct {
    std::vector<std::string> texts;
    std::string language, want;
  } guesses[] = {
      {{"hello", "你好"}, "en", "zh"},
      {{"hello 123"}, "zh", "en"},
      {{"123", "4.5"}, "auto", "zh"},
      {{"123"}, " ", "zh"},
      {{"123"}, "zh-TW", "zh-TW"},
      {{"１２３"}, "en", "zh"},  // full-width digits
      {{}, "ja", "ja"},
  };
  for (const auto& g : guesses)
    EXPECT_EQ(guess_segments_language(texts(g.texts), g.language), g.want) << g.texts.size();
  // Only the first 20 texts count.
  std::vector<std::string> late(20, "1");
  // The 21st text. Had it counted, the answer would be "zh", as in the first row above.
  late.push_back("中");
  EXPECT_EQ(guess_segments_language(texts(late), "en"), "en");

  const std::map<std::string, std::string> prompts{{"zh", "  中文提示 "}, {"en", "english"}, {"fr", "french"}};
  // The map has no "de", so those rows show the selected key deciding, and a blank selection
  // falling back to the "zh" prompt. Prompts come back trimmed.
  const struct {
    std::string language;
    std::optional<std::string> selected;
    std::optional<std::string> want;
  } picks[] = {
      {"fr", std::nullopt, "french"}, {"auto", std::nullopt, "中文提示"},
      {"de", "en", "english"},        {"de", " ", "中文提示"},
      {"de", "fr", "french"},
  };
  for (const auto& p : picks) EXPECT_EQ(pick_correction_prompt(prompts, p.language, p.selected), p.want) << p.language;
  // With neither "ja" nor "zh" in the map, the prompt that is there is used; only an empty map
  // gives none.
  EXPECT_EQ(pick_correction_prompt({{"en", "e"}}, "ja", std::nullopt), "e");
  EXPECT_EQ(pick_correction_prompt({}, "zh", "zh"), std::nullopt);
}

TEST(CorrectionRecords, ScoresAndTimesSurviveTheRoundTrip) {
  // Scores and times such as 0.25 and 1.5 are exact in binary, so going from float to double and
  // back can be compared with plain equality.
  std::vector<Segment> segments{
      {"spk", 1.5, 2.5, "ab", std::vector<WordTimestamp>{{"a", 1.5, 2.0, 0.25f}, {"b", 2.0, 2.5, std::nullopt}}},
      {std::nullopt, 3, 4, "c", std::nullopt},
  };
  // The 7 is the id of the first segment; the second gets 8. The speaker has no place in the
  // correction records and is lost on the way back.
  auto input = segments_to_correction_input(segments, 7);
  ASSERT_EQ(input.size(), 2u);
  EXPECT_EQ(input[1].id, 8u);
  EXPECT_EQ(input[0].words[0], (WordLevel6{"a", "a", 1.5, 2.0, 0.25, 0.25}));
  EXPECT_EQ(input[0].words[1].confidence, std::nullopt);
  EXPECT_TRUE(input[1].words.empty());
  auto back = correction_output_to_segments(input);
  EXPECT_EQ(back[0].speaker_id, std::nullopt);
  EXPECT_EQ(back[0].words, segments[0].words);
  EXPECT_EQ(back[1].words, std::vector<WordTimestamp>{});  // always a list
  // The probability is the score when both are there.
  SubtitleSegment7 split{0, "x", 0, 1, {WordLevel7{std::nullopt, "x", 0, 1, 0.5, 0.75, std::nullopt}}};
  EXPECT_EQ(correction_output_to_segments(std::vector{split})[0].words->at(0).confidence, 0.75f);
}

class AiCorrection : public ::testing::Test {
 protected:
  CorrectionConnection connection(bool own = false) {
    return {ai_.server().url(AiServiceStandIn::kChat), "key-own-3b9", "corr-model", "tok-svc-51d", own};
  }
  // Segment i starts at second i, so a start time found in a result tells which input segment it
  // belongs to.
  static std::string input(const std::vector<std::string>& texts) {
    std::vector<SubtitleSegment6> segments;
    for (std::size_t i = 0; i < texts.size(); ++i) segments.push_back({i, texts[i], double(i), double(i) + 0.5, {}});
    return records::to_text(segments);
  }
  static std::vector<std::string> texts_of(const std::vector<SubtitleSegment6>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.text);
    return out;
  }
  // Chunks are sent several at once and may arrive in any order, so the sizes are sorted, largest
  // first, before they are compared.
  std::vector<std::size_t> request_sizes() const {
    std::vector<std::size_t> out;
    for (const auto& in : ai_.chat_inputs("correction")) out.push_back(in["lines"].size());
    std::sort(out.begin(), out.end(), std::greater<>());
    return out;
  }
  // Each run replaces `log_`, so log checks must come before the next run. Nothing may return
  // between starting and ending the capture, or stdout would stay captured.
  Result<std::vector<SubtitleSegment6>> run(const std::string& segments_json, bool own = false,
                                            const std::atomic<bool>* cancel = nullptr) {
    ::testing::internal::CaptureStdout();
    auto r = ai_correct_subtitle_lines(segments_json, connection(own), std::nullopt, kCorrectionChunksAtOnce, cancel);
    log_ = ::testing::internal::GetCapturedStdout();
    return r;
  }

  AiServiceStandIn ai_;
  std::string log_;
};

TEST_F(AiCorrection, EverySegmentGetsItsOwnLinesBack) {
  // Empty lines inside a chunk do reach the corrector and have to come back empty.
  ai_.correct_lines_with([](const std::string& l) { return l.empty() ? l : "[" + l + "]"; });
  std::vector<std::string> sixty_one, sixty_one_fixed;
  for (int i = 0; i < 61; ++i) {
    sixty_one.push_back(fmt::format("s{}", i));
    sixty_one_fixed.push_back(fmt::format("[s{}]", i));
  }
  std::vector<std::string> empty_30th(29, "x"), empty_30th_fixed(29, "[x]");
  empty_30th.insert(empty_30th.end(), {"", "y"});
  empty_30th_fixed.insert(empty_30th_fixed.end(), {"", "[y]"});
  // The texts are joined with line breaks and cut into chunks of 30 lines: 61 lines make 30, 30
  // and 1. An empty line counts for the cut but is not sent when it ends its chunk: 29 "x" and the
  // empty 30th go out as 29 lines, and "y" goes alone. Inside a chunk it is sent, so "a\n" and "b"
  // make three lines. A last empty text adds no line: "a", "", "" count as 2. A "\r\n" comes back
  // as "\n".
  const struct {
    const char* name;
    std::vector<std::string> texts;
    std::vector<std::size_t> requests;  // lines per chat request, largest first
    std::vector<std::string> want;
    std::size_t counted;  // the lines the log reports: of the joined text, an empty text having none
  } cases[] = {
      {"61 lines", sixty_one, {30, 30, 1}, sixty_one_fixed, 61},
      {"a line break inside a text", {"a\nb", "c", "d\r\ne"}, {5}, {"[a]\n[b]", "[c]", "[d]\n[e]"}, 5},
      {"empty texts at the end", {"a", "", ""}, {1}, {"[a]", "", ""}, 2},
      {"an empty 30th line", empty_30th, {29, 1}, empty_30th_fixed, 31},
      {"a text ending in a line break", {"a\n", "b"}, {3}, {"[a]\n", "[b]"}, 3},
      {"nothing but an empty text", {""}, {}, {""}, 0},
  };
  for (const auto& c : cases) {
    // Drops the earlier case's requests, without which the counts of one start and one end would
    // fail. The corrector set above stays in force.
    ai_.clear();
    auto r = run(input(c.texts));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(texts_of(*r), c.want) << c.name;
    EXPECT_EQ(request_sizes(), c.requests) << c.name;
    ASSERT_EQ(ai_.bodies(AiServiceStandIn::kTaskStart).size(), 1u) << c.name;
    EXPECT_EQ(ai_.bodies(AiServiceStandIn::kTaskStart)[0]["type"], "correction");
    auto end = ai_.bodies(AiServiceStandIn::kTaskEnd);
    ASSERT_EQ(end.size(), 1u) << c.name;
    // The whole run counts as one call, whether it sent three chat requests or, for the lone empty
    // text, none.
    EXPECT_EQ(end[0]["call_nums"], 1) << c.name;
    EXPECT_EQ(end[0]["segments"].size(), c.texts.size()) << c.name;
    for (std::size_t i = 0; i < r->size(); ++i) EXPECT_EQ((*r)[i].start, double(i)) << c.name;
    EXPECT_NE(log_.find(fmt::format("[AI校正] 字幕总共 {} 行\n", c.counted)), std::string::npos) << c.name << log_;
    EXPECT_NE(log_.find(fmt::format("[AI校正] 行数验证: 输入 {0} 行，输出 {0} 行 ✓\n", c.counted)), std::string::npos)
        << c.name << log_;
  }
}

// The corrected text has as many characters as the old one, so it is dealt out again by word
// length, 2 and 3: only the second word changes, and its times and scores stay.
TEST_F(AiCorrection, WordsFollowTheNewTextAndKeepTheirTimes) {
  ai_.correct_lines_with([](const std::string& l) { return l == "今天天汽好" ? "今天天气好" : l; });
  const std::vector<SubtitleSegment6> in{
      {0, "今天天汽好", 2.0, 3.0, {{"今天", "今天", 2.0, 2.4, 0.9, 0.9}, {"天汽好", "天汽好", 2.4, 3.0, 0.5, 0.5}}}};
  auto r = run(records::to_text(in));
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& w = (*r)[0].words;
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1], (WordLevel6{"天气好", "天气好", 2.4, 3.0, 0.5, 0.5}));
  EXPECT_EQ(w[0], in[0].words[0]);
}

TEST_F(AiCorrection, TaskAccountingAndFailedChunks) {
  std::vector<std::string> texts;
  // 40 lines make two chunks, t0 to t29 and t30 to t39.
  for (int i = 0; i < 40; ++i) texts.push_back(fmt::format("t{}", i));

  // The user's own endpoint: no task with the service.
  ASSERT_TRUE(run(input(texts), true).ok());
  EXPECT_TRUE(ai_.bodies(AiServiceStandIn::kTaskStart).empty());
  EXPECT_TRUE(ai_.bodies(AiServiceStandIn::kTaskEnd).empty());
  EXPECT_EQ(log_.find("task_id"), std::string::npos);

  // A chunk whose call fails keeps its lines; the run still succeeds.
  ai_.clear();
  ai_.correct_lines_with([](const std::string& l) { return l + "!"; });
  // Fails the second chunk only, so t29 is the last line with "!" and t30 the first left as it
  // was.
  ai_.fail_correction_of("t30");
  auto r = run(input(texts));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[29].text, "t29!");
  EXPECT_EQ((*r)[30].text, "t30");
  EXPECT_NE(log_.find("[AI校正] 字幕优化: 共 2 段，其中 1 段处理失败（已返回原文）"), std::string::npos) << log_;
  // A failed chunk neither stops the end report nor changes its call count.
  EXPECT_EQ(ai_.bodies(AiServiceStandIn::kTaskEnd).at(0)["call_nums"], 1);

  // A refused start sends no chunk.
  ai_.clear();
  ai_.refuse_task("correction", "AI调用次数不足");
  r = run(input(texts));
  ASSERT_FALSE(r.ok());
  // The error itself begins with a space, which is why the log line below has two after its tag.
  EXPECT_EQ(r.error(), " AI调用次数不足");
  EXPECT_NE(log_.find("[AI校正]  AI调用次数不足\n"), std::string::npos) << log_;
  EXPECT_TRUE(ai_.chat_inputs("correction").empty());
}

// Empty or unreadable segments end the run before a task is started. The cancel flag, set before
// the run, is noticed only after the start and before the first chunk, so that case leaves a start
// with no chat request and no end.
TEST_F(AiCorrection, InputsThatEndTheRunEarly) {
  std::atomic<bool> cancelled{true};
  const struct {
    std::string input;
    const std::atomic<bool>* cancel;
    std::string error;  // prefix
    bool task_started;
  } cases[] = {
      {"[]", nullptr, "Segments is empty", false},
      {"[{\"id\":0}", nullptr, "Failed to parse segments: ", false},
      {input({"a"}), &cancelled, "用户取消执行", true},
  };
  for (const auto& c : cases) {
    ai_.clear();
    auto r = run(c.input, false, c.cancel);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(ai_.bodies(AiServiceStandIn::kTaskStart).size(), c.task_started ? 1u : 0u) << c.input;
    EXPECT_TRUE(ai_.bodies(AiServiceStandIn::kTaskEnd).empty()) << c.input;  // a cancelled run is not reported
    EXPECT_TRUE(ai_.chat_inputs("correction").empty()) << c.input;
  }
}

}  // namespace
}  // namespace quorle::batch
