/*
 * Checks the way from a model's raw reply to a replacement that may be applied.
 * parse_hot_word_decisions reads the reply as strict JSON or, when it is cut off, salvages the
 * complete items; resolve_hot_word_target then matches one decision against the options its
 * candidate offered. Failures come back as error texts, and describe folds both outcomes into one
 * string for comparison.
 */
#include "ai/hot_word_decisions.h"

#include <gtest/gtest.h>

namespace quorle::ai {
namespace {

std::string describe(const Result<std::vector<HotWordDecision>>& r) {
  if (!r) return "ERR " + r.error();
  std::string out;
  // Decisions are printed in the order returned, which lets the cases tell a strict read from a
  // salvaged one.
  for (const auto& d : *r)
    out += (out.empty() ? "" : " | ") + std::to_string(d.index) + (d.replace ? " yes " : " no ") + d.target + "/" +
           d.reason;
  return out;
}

// A reply that parses as JSON is judged strictly: a repeated index, a wrong count or a malformed
// item fails the whole batch, and the items keep the reply's order. A reply that does not parse is
// salvaged instead: bad items are skipped, the first of a repeated index stays, the result is
// sorted by index, and each missing index below the expected count is filled in as no replacement.
// With 5 expected and items 1 and 0 complete, indexes 2 to 4 carry the fallback reason.
TEST(HotWordReply, ReadsWholeObjectOrSalvagesItems) {
  const std::string fallback(kIncompleteReplyReason);
  struct Case {
    const char* name;
    std::string reply;
    // Number of items sent to the model, which the strict path demands back exactly and the
    // salvage path fills up to.
    std::size_t expected;
    std::string want;
  } cases[] = {
      {"plain object", R"({"items":[{"index":1,"replace":false},{"index":0,"replace":true,"target":"A","reason":"r"}]})", 2,
       "1 no / | 0 yes A/r"},
      {"bare array", R"([{"index":0,"replace":true,"target":7}])", 1, "0 yes /"},
      {"fenced with a language tag",
       "```json\n{\"items\":[{\"index\":0,\"replace\":true,\"target\":\"A\",\"reason\":\"括号}在字符串里\"}]}\n```", 1,
       "0 yes A/括号}在字符串里"},
      {"duplicate index fails the strict path",
       R"({"items":[{"index":0,"replace":true},{"index":0,"replace":false}]})", 2, "ERR AI 返回了重复 index=0"},
      {"wrong count", R"({"items":[{"index":0,"replace":true}]})", 2, "ERR AI 返回条目数不一致: 输入 2 条，输出 1 条"},
      {"no items member, no salvage", R"({"result":[{"index":0,"replace":true}], "x":"\"items\": ["})", 1,
       "ERR AI 返回 JSON 缺少 items 字段"},
      {"items not an array", R"({"items":{"index":0}})", 1, "ERR AI 返回的 items 不是数组"},
      {"fractional index is invalid",
       R"({"items":[{"index":1.0,"replace":true}]})", 1, R"(ERR AI 返回的 item 结构无效: {"index":1.0,"replace":true})"},
      {"negative index is invalid", R"({"items":[{"index":-1,"replace":true}]})", 1,
       R"(ERR AI 返回的 item 结构无效: {"index":-1,"replace":true})"},
      {"cut after two items: the rest do not replace",
       R"(好的：{"items":[{"index":1,"replace":true,"target":"B"},{"index":0,"replace":false},{"index":2,"repl)", 5,
       "0 no / | 1 yes B/ | 2 no /" + fallback + " | 3 no /" + fallback + " | 4 no /" + fallback},
      {"salvage skips bad and repeated items, keeps indexes past the batch",
       R"({"items":[{"index":1.0,"replace":true},{"index":0,"replace":true,"target":"A"},{"index":0,"replace":false},)"
       R"({"index":9,"replace":false,"reason":"[x]"},{"ind)",
       2, "0 yes A/ | 1 no /" + fallback + " | 9 no /[x]"},
  };
  for (const Case& k : cases) EXPECT_EQ(describe(parse_hot_word_decisions(k.reply, k.expected)), k.want) << k.name;
}

TEST(HotWordReply, SalvageErrorsQuoteTheReply) {
  const std::string prose = "我认为第一个应该替换，第二个不用。";
  // The quote is trimmed, so the blanks and newline around the prose do not show up in the error.
  EXPECT_EQ(describe(parse_hot_word_decisions("  " + prose + "\n", 2)),
            "ERR Failed to parse AI decision batch: AI 返回内容中未找到 items 字段. 内容片段: " + prose);
  EXPECT_EQ(describe(parse_hot_word_decisions(R"(见 "items": 无)", 1)),
            R"(ERR Failed to parse AI decision batch: AI 返回内容中的 items 不是数组. 内容片段: 见 "items": 无)");
  // The quote stops after 400 characters, not bytes.
  const std::string long_reply = R"("items": [ {"index": 0, )" + std::string(500, 'x') + "中";
  auto r = parse_hot_word_decisions(long_reply, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to parse AI decision batch: AI 返回的 JSON 无法解析，且未能抢救出任何 item. 内容片段: " +
                           long_reply.substr(0, 400));
}

TEST(HotWordReply, TargetMustNameOneOfferedHotWord) {
  HotWordCandidate c;
  c.source = "成川";
  c.segment_index = 2;
  c.start = 3;
  c.end = 9;
  // Both words can be reached by more than one spelling, so the cases below can check that the
  // result always carries the standard word and not what the model wrote.
  c.options = {{"澄川", "alias", {"成川", "程川"}}, {"Open AI", "word", {"openai"}}};
  struct Case {
    const char* name;
    HotWordDecision decision;
    // What is put into the text. The key of "open-ai" equals that of "Open AI", so the latter
    // comes back.
    std::string target;  // "" : not applied
  } cases[] = {
      {"the standard word", {" 澄川 ", "r", 0, true}, "澄川"},
      {"by key", {"open-ai", "", 0, true}, "Open AI"},
      {"an alias names its word", {"程川", "", 0, true}, "澄川"},
      {"the source itself, an alias of the option", {"成川", "", 0, true}, "澄川"},
      {"a word not offered", {"别的", "", 0, true}, ""},
      {"replace false", {"澄川", "", 0, false}, ""},
      {"blank target", {"  ", "", 0, true}, ""},
  };
  for (const Case& k : cases) {
    auto r = resolve_hot_word_target(c, k.decision);
    EXPECT_EQ(r.target, k.target) << k.name;
    EXPECT_EQ(r.apply, !k.target.empty()) << k.name;
    // Span, place and reason are filled in even when nothing is applied, so a refused decision can
    // still be reported.
    EXPECT_EQ(r.span_text, "成川");
    EXPECT_EQ(r.reason, k.decision.reason);
    EXPECT_EQ(std::tie(r.segment_index, r.start, r.end), std::make_tuple(2u, 3u, 9u));
  }

  // Two different words share the alias the model named: nothing changes.
  c.options = {{"澄川", "alias", {"成川"}}, {"诚川", "pinyin", {"成川"}}};
  // 成川 could mean 澄川 or 诚川, and a guess might write the wrong name into the subtitle.
  EXPECT_FALSE(resolve_hot_word_target(c, {"成川", "", 0, true}).apply);
  // The same word twice is no conflict.
  c.options = {{"澄川", "alias", {"成川"}}, {"澄川", "pinyin", {}}};
  EXPECT_EQ(resolve_hot_word_target(c, {"成川", "", 0, true}).target, "澄川");
}

}  // namespace
}  // namespace quorle::ai
