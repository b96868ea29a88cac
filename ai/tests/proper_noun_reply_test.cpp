/*
 * Checks how a model's free-form reply becomes corrected lines, and how word corrections are
 * worked out when the reply lists none that can be used. Most tests pass a raw reply and the batch
 * that was sent to parse_proper_noun_batch_reply, then compare whole items or the exact error
 * text. The batch kSent is shared, so the expected byte offsets in the tables refer to its two
 * lines. The last two tests skip reply parsing and call the item readers and
 * derive_word_corrections on small inputs.
 */
#include "ai/proper_noun_reply.h"

#include <gtest/gtest.h>

namespace quorle::ai {
namespace {

using json::Json;

// The indexes 4 and 7 differ from the positions 0 and 1, so a result shows whether an item was
// matched by its own index or by its place in the reply. In the first line 用 takes three bytes and
// the space one, which puts "chat" at 4 to 8 and "gbt" at 9 to 12.
const ProperNounSent kSent = {{4, "用 chat gbt 写"}, {7, "Cloud Code 好"}};

// A failed parse is recorded as a test failure and then gives an empty list, so the remaining rows
// of a table still run.
std::vector<ProperNounItemResult> read_ok(const std::string& reply, const ProperNounSent& sent = kSent) {
  auto r = parse_proper_noun_batch_reply(reply, sent);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : std::vector<ProperNounItemResult>{};
}

TEST(ProperNounReply, FindsTheObjectInsideProse) {
  // Braces and escaped quotes inside strings do not move the depth count.
  const std::string reply =
      "好的，结果如下：\n```json\n"
      R"({"note":"a } and \" { b","items":[{"index":7,"text":"Claude Code 好","corrections":[]}]})"
      "\n```\n以上。";
  // A correction is written as correct word, wrong word, start, end. The reply lists none, so this
  // one comes from comparing the sent line with the returned one.
  EXPECT_EQ(read_ok(reply), (std::vector<ProperNounItemResult>{{"Claude Code 好", {{"Claude", "Cloud", 0, 5}}, 7}}));
}

TEST(ProperNounReply, ItemsInTheShapesModelsUse) {
  using Items = std::vector<ProperNounItemResult>;
  const Items none;
  // Items without a usable index take the sent index at their position, which is why the index "7"
  // given as a string ends up as 4. An item without readable text keeps the sent line. An empty
  // "items" array still counts as found, so "results" beside it is not read. In the fallback row
  // "Clod" does not occur in the sent line, "Code" changes nothing and the last wrong word is
  // empty, which leaves the comparison of the two texts to supply Claude for Cloud.
  struct Case {
    const char* name;
    std::string reply;
    Items want;
  } cases[] = {
      {"bare array, indexes by position",
       R"([{"text":"用 ChatGPT 写"},{"text":"Cloud Code 好"}])",
       // Two words became one: neither the walk nor the pairing can place it.
       {{"用 ChatGPT 写", {}, 4}, {"Cloud Code 好", {}, 7}}},
      {"data is an object: the nested search finds items",
       R"({"data":{"items":[{"index":4,"text":"用 chat GPT 写"}]}})",
       {{"用 chat GPT 写", {{"GPT", "gbt", 9, 12}}, 4}}},
      {"a result member makes the object one item",
       R"({"result":{"items":[{"index":7,"text":"Claude Code 好"}]}})",
       {{"用 chat gbt 写", {}, 4}}},
      {"an index given as text is not used",
       R"({"items":[{"index":"7","text":"用 chat gbt 写"}]})",
       {{"用 chat gbt 写", {}, 4}}},
      {"the same text keeps no corrections",
       R"({"items":[{"index":4,"text":"用 chat gbt 写","corrections":[{"wrong":"chat","correct":"Chat","start":4,"end":8}]}]})",
       {{"用 chat gbt 写", {}, 4}}},
      {"zero offsets go to the first occurrence",
       R"({"items":[{"index":4,"text":"用 ChatGPT 写","corrections":[{"wrong":"chat gbt","correct":"ChatGPT","start":0,"end":0}]}]})",
       {{"用 ChatGPT 写", {{"ChatGPT", "chat gbt", 4, 12}}, 4}}},
      {"unusable listed corrections fall back to the texts",
       R"({"items":[{"index":7,"text":"Claude Code 好","corrections":[)"
       R"({"wrong":"Clod","correct":"Claude","start":0,"end":4},{"wrong":"Code","correct":"Code","start":6,"end":10},)"
       R"({"wrong":"","correct":"x","start":0,"end":0}]}]})",
       {{"Claude Code 好", {{"Claude", "Cloud", 0, 5}}, 7}}},
      {"listed corrections keep their order", R"({"results":[{"index":4,"text":"用 Chat GPT 写","corrections":[)"
       R"({"wrong":"gbt","correct":"GPT","start":9,"end":12},{"wrong":"chat","correct":"Chat","start":4,"end":8}]}]})",
       {{"用 Chat GPT 写", {{"GPT", "gbt", 9, 12}, {"Chat", "chat", 4, 8}}, 4}}},
      {"a repeated index gives two items", R"({"items":[{"index":7},{"index":7,"content":"Claude Code 好"}]})",
       {{"Cloud Code 好", {}, 7}, {"Claude Code 好", {{"Claude", "Cloud", 0, 5}}, 7}}},
      {"no items", R"({"items":[],"results":[{"index":4}]})", none},
      {"a lone string", R"("全部正确")", none},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ok(c.reply), c.want) << c.name;
}

TEST(ProperNounReply, FailuresEndTheBatch) {
  std::string chars;
  // One character more than the excerpt holds. Each takes three bytes, so the expected 400
  // characters are 1200 bytes, and a cut counted in bytes would give a shorter excerpt.
  for (int i = 0; i < 401; ++i) chars += "字";
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
  } cases[] = {
      {"no JSON at all", "  抱歉，我无法完成 {", "Failed to parse AI batch response: 未找到合法 JSON。内容片段: 抱歉，我无法完成 {"},
      {"400 characters of it", chars,
       "Failed to parse AI batch response: 未找到合法 JSON。内容片段: " + chars.substr(0, 400 * 3)},
      {"unknown index", R"({"items":[{"index":9,"text":"x"}]})", "AI batch response contains unknown index: 9"},
      {"more items than the batch without indexes", R"([{"text":"a"},{"text":"b"},{"text":"c"}])",
       "AI batch response item missing index and cannot infer by order"},
  };
  for (const auto& c : cases) {
    auto r = parse_proper_noun_batch_reply(c.reply, kSent);
    // The assertion must come before error() is read, since a successful result has no error to
    // compare.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // The first balanced object decides, even when a good one follows.
  auto r = parse_proper_noun_batch_reply(R"(先看 {"items": [} 再看 {"items":[]})", kSent);
  // Only braces count towards the balance, so the open square bracket does not stop the first
  // object from closing. Its text then fails to parse, and the error has its own prefix, different
  // from the one for a reply without JSON.
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Failed to parse AI batch response JSON object: ")) << r.error();
}

TEST(ProperNounReply, TextAndCorrectionsOfAnItem) {
  // An absent text and an empty one are different results: an empty string is accepted as the
  // item's text, while an empty array or a number gives nullopt. A member of the wrong type is
  // passed over, so the number in "text" lets "content" answer.
  struct TextCase {
    const char* value;
    std::optional<std::string> text;
  } texts[] = {
      {R"(["x","y"])", "x"},
      {"[]", std::nullopt},
      {R"({"corrected_text":"y","output":"o"})", "y"},
      {R"({"result":{"text":"z"}})", "z"},
      {R"({"text":5,"content":"c"})", "c"},
      {R"({"text":""})", ""},
      {"42", std::nullopt},
  };
  for (const auto& c : texts) EXPECT_EQ(read_item_text(*json::parse(c.value)), c.text) << c.value;

  const std::vector<WordCorrection> one{{"b", "a", 0, 1}};
  // An empty "corrections" array is an answer and ends the search, whereas a list whose entries
  // are all unusable lets the search go on into nested members. A bare array of corrections is not
  // accepted without the key.
  struct FixCase {
    const char* value;
    std::vector<WordCorrection> want;
  } fixes[] = {
      {R"({"corrections":[{"wrong":"a","correct":"b","start":0,"end":1}]})", one},
      {R"({"corrections":[],"x":{"corrections":[{"wrong":"a","correct":"b","start":0,"end":1}]}})", {}},
      {R"({"corrections":[{"wrong":"a"}],"x":{"corrections":[{"wrong":"a","correct":"b","start":0,"end":1}]}})", one},
      {R"([{"wrong":"a","correct":"b","start":0,"end":1}])", {}},
      {R"([1,{"corrections":[{"wrong":"a","correct":"b","start":0,"end":1}]}])", one},
  };
  for (const auto& c : fixes) EXPECT_EQ(read_item_corrections(*json::parse(c.value)), c.want) << c.value;
}

TEST(ProperNounReply, CorrectionsDerivedFromAChangedLine) {
  // Offsets are bytes in the original line: in the second row 和 takes bytes 13 to 16, so Cloud
  // sits at 17 to 22. A change outside the English words, such as 用 to 你, gives no corrections
  // even though the word counts agree.
  struct Case {
    const char* original;
    const char* changed;
    std::vector<WordCorrection> want;
  } cases[] = {
      {"用 chat GPT 和 Cloud 做", "用 chat GPT 和 Cloud 做", {}},
      {"用 chat gbt 和 Cloud 做", "用 chat GPT 和 Claude 做", {{"GPT", "gbt", 9, 12}, {"Claude", "Cloud", 17, 22}}},
      // The walk loses its place and the word counts differ.
      {"用 chat gbt 和 Cloud 做", "用 ChatGPT 和 Claude 做", {}},
      // The walk loses its place; equal counts pair the words in order.
      {"用 aa 和 bb 吧", "用 AA和 BB 吧", {{"AA", "aa", 4, 6}, {"BB", "bb", 11, 13}}},
      {"用 aa 吧", "你 AA 吧", {}},
      {"用 aa 吧", "用 42 吧", {}},
      {"全是中文", "全是中文！", {}},
      {"end with gpt", "end with GPT-4", {{"GPT-4", "gpt", 9, 12}}},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_word_corrections(c.original, c.changed), c.want) << c.changed;
}

}  // namespace
}  // namespace quorle::ai
