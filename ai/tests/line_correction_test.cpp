/*
 * Checks the correction of subtitle lines by a chat model: cutting text into chunks, building the
 * prompt, sending a chunk and judging the reply. The helpers are tested alone first; the LineChunk
 * fixture then runs the whole call against a scripted server while capturing stdout. A reply
 * replaces the chunk only if it matches the sent lines one for one. A reply of the wrong shape
 * keeps the original text without an error, whereas a failed call or a reply that is not JSON
 * keeps it and reports one.
 */
#include "ai/line_correction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/llm.h"
#include "testing/script_server.h"

namespace quorle::ai {
namespace {

using json::Json;
using testing::ScriptedReply;

const std::string kKey = "sk-line-9f3e71";

// Lines are split at line feeds, stripped of a carriage return just before the feed, and joined
// again without a final feed. A chunk is therefore not always a byte-for-byte slice of the text:
// "a\n" in the inner-empty-line case stands for two lines, "a" and "".
TEST(ChunkLines, CutsTextIntoChunksOfLines) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t per_chunk;
    std::vector<std::string> chunks;
  } cases[] = {
      {"empty text", "", 30, {}},
      {"last chunk shorter", "a\nb\nc", 2, {"a\nb", "c"}},
      {"final line feed adds no line", "a\nb\n", 2, {"a\nb"}},
      {"carriage returns dropped", "a\r\nb\r\n", 30, {"a\nb"}},
      {"inner empty line counts", "a\n\nb", 2, {"a\n", "b"}},
      {"a lone line feed is one empty line", "\n", 30, {""}},
      {"carriage return not before a line feed stays", "a\rb\n", 30, {"a\rb"}},
      {"zero taken as one", "a\nb", 0, {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_lines(c.text, c.per_chunk), c.chunks) << c.name;

  // 61 lines at 30 per chunk give 30, 30 and 1. The feed after line60 must not open a 62nd line.
  std::string text;
  for (int i = 0; i < 61; ++i) text += "line" + std::to_string(i) + "\n";
  auto chunks = chunk_lines(text, 30);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(split_text_lines(chunks[0]).size(), 30u);
  EXPECT_EQ(split_text_lines(chunks[1]).size(), 30u);
  EXPECT_EQ(chunks[2], "line60");
}

// The outer array has one entry per line, and an empty entry means nothing was corrected there.
TEST(ReadLineCorrections, OneListPerLineOrNothing) {
  auto read = [](const char* text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return read_line_corrections(*v);
  };
  auto two = read(R"([[], [{"correct":"调用","wrong":"调悦","start":6,"end":8}]])");
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ(*two, (LineCorrections{{}, {{"调用", "调悦", 6, 8}}}));
  // The array form is read by position: correct, wrong, start, end. Swapping the first two would
  // still parse but reverse the correction.
  auto array_form = read(R"([[["b","a",0,1]]])");
  ASSERT_TRUE(array_form.ok()) << array_form.error();
  EXPECT_EQ(*array_form, (LineCorrections{{{"b", "a", 0, 1}}}));

  // One bad entry fails the whole read instead of being skipped: a flat list, missing fields, a
  // negative start, a line that is not a list, or an object at the top.
  for (const char* bad : {R"([{"correct":"b","wrong":"a","start":0,"end":1}])", R"([[{"correct":"b"}]])",
                          R"([[{"correct":"b","wrong":"a","start":-1,"end":1}]])", R"([[], 3])", R"({})"})
    EXPECT_FALSE(read(bad).ok()) << bad;
}

TEST(LineCorrectionShapes, WordsAndSegments) {
  WordLevel6 w;
  w.text = "你好";
  w.start = 1.5;
  w.end = 2;
  w.probability = 0.25;
  // The value form prints its keys in alphabetical order, while the segment text below keeps a
  // fixed field order. Unset fields are written as null, not left out, and a whole number of
  // seconds keeps its ".0".
  EXPECT_EQ(json::dump(line_word_value(w)),
            R"({"confidence":null,"end":2.0,"probability":0.25,"start":1.5,"text":"你好","word":null})");

  SubtitleSegment6 s{3, "你好", 1.5, 2, {w}};
  EXPECT_EQ(line_segments_text({s}),
            R"([{"id":3,"text":"你好","start":1.5,"end":2.0,"words":[{"text":"你好","word":null,"start":1.5,)"
            R"("end":2.0,"confidence":null,"probability":0.25}]}])");
  Json v = line_segment_value(s);
  EXPECT_EQ(v["id"], 3);
  EXPECT_EQ(v["words"], Json::array({line_word_value(w)}));
  EXPECT_EQ(v.size(), 5u);
}

TEST(LineCorrectionPrompt, DefaultAndCustom) {
  // The line count is written into the prompt, so the expected ending repeats the 2 passed here.
  const std::string def = default_line_correction_prompt(2);
  EXPECT_TRUE(def.starts_with("你的任务是纠正字幕文本中的错别字，并以 JSON 格式返回结果。\n\n📋 核心规则")) << def;
  EXPECT_NE(def.find("\n5. 修正单词英文拼写错误"), std::string::npos);
  EXPECT_TRUE(def.ends_with("- 你的输出行数必须与输入完全一致（输入 2 行，输出也必须是 2 行）\n"
                            "- 返回 JSON 格式：{ \"lines\": [\"第1行\", \"第2行\", ...], \"count\": 2 }\n"
                            "- 如果某行没有错误，输出原文即可\n"
                            "- 绝不能通过删除行或合并行来\"优化\"文本"))
      << def;

  const std::string fallback_note = "[AI校正] 检测到不支持的翻译占位符，忽略自定义提示词并回退默认提示词\n";
  // A custom prompt replaces the default unless it is blank, where an ideographic space counts as
  // blank, or holds a placeholder meant for translation. One without {{text}} is still used, as
  // the lines also travel in the user message.
  struct Case {
    const char* name;
    std::optional<std::string> custom;
    std::string prompt;
    std::string printed;
  } cases[] = {
      {"none", std::nullopt, def, ""},
      {"blank", " \u3000\n", def, ""},
      {"made for translation", "译成{{top_language}}：{{text}}", def, fallback_note},
      {"text filled in and trimmed", "  请纠正下面的字幕：\n{{text}}\n", "请纠正下面的字幕：\n甲\n乙", ""},
      {"no text placeholder", " 只纠错 ", "只纠错", ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    // Stdout is captured around this one call, so an empty expected string proves that no note was
    // printed.
    const std::string prompt = line_correction_prompt(c.custom, "甲\n乙", 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.name;
    EXPECT_EQ(prompt, c.prompt) << c.name;
  }
}

// The content is a JSON string inside the reply, so what the model wrote is parsed in a second
// step, after the envelope. That is why a 200 answer can still fail as not being JSON.
std::string chat_reply(const std::string& content) {
  return json::dump(Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})},
                         {"usage", Json{{"prompt_tokens", 7}, {"completion_tokens", 3}}}});
}

class LineChunk : public ::testing::Test {
 protected:
  // Runs one chunk and keeps what it printed in printed_, which the next run overwrites. Retries
  // do not wait, and the check that the key stays out of the log covers every test that goes
  // through here. The index counts from zero but is printed from one, so the default 2 shows as 第
  // 3 段.
  LineChunkCorrection run(const std::string& chunk, std::uint64_t index = 2) {
    llm::LlmCallOptions options;
    options.retry_wait = std::chrono::milliseconds(0);
    ::testing::internal::CaptureStdout();
    auto r = correct_line_chunk(chunk, server_.url(path_), kKey, "corr-model", std::nullopt, index, options);
    printed_ = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed_.find(kKey), std::string::npos) << printed_;
    EXPECT_EQ(r.chunk_index, index);
    return r;
  }

  testing::ScriptServer server_;
  const std::string path_ = "/v1/chat/completions";
  std::string printed_;
};

// Carriage returns and a final feed are there on purpose: corrected text comes back without them,
// so a kept chunk and a replaced one differ in their line ends too.
const std::string kChunk = "每天免费可以调悦2\r\n000次\r\n";
const std::string kCorrected = "每天免费可以调用2\n000次";

TEST_F(LineChunk, SendsTheLinesAndDefaultPrompt) {
  server_.script("POST", path_, {{200, chat_reply(R"({"lines":["每天免费可以调用2","000次"],"count":2})")}});
  auto r = run(kChunk, 0);
  EXPECT_EQ(r.text, kCorrected);
  ASSERT_EQ(server_.count(), 1u);
  const auto req = server_.log()[0];
  EXPECT_EQ(req.header("Authorization"), "Bearer " + kKey);
  EXPECT_FALSE(req.has_header("x-api-token"));
  auto body = json::parse(req.body);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ((*body)["model"], "corr-model");
  EXPECT_EQ((*body)["messages"][0]["content"][0]["text"], default_line_correction_prompt(2));
  // The model gets the lines as an array without their line ends, together with the count that its
  // reply has to match.
  EXPECT_EQ((*body)["messages"][1]["content"][0]["text"],
            std::string(llm::kJsonInstruction) + R"({"count":2,"lines":["每天免费可以调悦2","000次"]})");
  EXPECT_EQ((*body)["response_format"]["type"], "json_object");
  EXPECT_TRUE(printed_.starts_with("[AI校正] 第 1 段处理完成 (耗时 0.")) << printed_;
  EXPECT_TRUE(printed_.ends_with("s)\n")) << printed_;
}

TEST_F(LineChunk, RepliesThatKeepOrReplaceTheText) {
  // One empty list for each of the two lines. Replies that were read but not used give this as
  // well, unlike failed calls, whose corrections are empty altogether.
  const LineCorrections none{{}, {}};
  // Positions count characters of the original line, with the end exclusive: in 每天免费可以调悦2, 调悦 is 6
  // to 8. A correction is kept only if that range holds its wrong text, so 60 to 62 (past the
  // end), 0 to 2 (每天), 3 to 1 (reversed) and 0 to 4 in a line of three characters are dropped one
  // by one, without rejecting the text.
  struct Case {
    const char* name;
    std::string content;
    bool replaced;
    LineCorrections corrections;
  } cases[] = {
      {"good reply",
       R"({"lines":["每天免费可以调用2","000次"],"count":2,)"
       R"("corrections":[[{"correct":"调用","wrong":"调悦","start":6,"end":8}],[]]})",
       true,
       {{{"调用", "调悦", 6, 8}}, {}}},
      {"no corrections", R"({"lines":["每天免费可以调用2","000次"]})", true, none},
      {"unreadable corrections", R"({"lines":["每天免费可以调用2","000次"],"corrections":[{"correct":"调用"}]})", true,
       none},
      {"positions that do not name the wrong text are dropped",
       R"({"lines":["每天免费可以调用2","000次"],"corrections":[[)"
       R"({"correct":"调用","wrong":"调悦","start":60,"end":62},)"
       R"({"correct":"调用","wrong":"调悦","start":0,"end":2},)"
       R"({"correct":"调用","wrong":"调悦","start":6,"end":8}],)"
       R"([{"correct":"千","wrong":"000","start":3,"end":1},{"correct":"千","wrong":"000","start":0,"end":4}]]})",
       true,
       {{{"调用", "调悦", 6, 8}}, {}}},
      {"one line short", R"({"lines":["每天免费可以调用2000次"],"count":2})", false, none},
      {"one line too many", R"({"lines":["每天免费可以调用2","000次",""]})", false, none},
      {"corrections for fewer lines",
       R"({"lines":["每天免费可以调用2","000次"],"corrections":[[{"correct":"调用","wrong":"调悦","start":6,"end":8}]]})",
       false, none},
      {"corrections for more lines", R"({"lines":["每天免费可以调用2","000次"],"corrections":[[],[],[]]})", false,
       none},
      {"a number among the lines", R"({"lines":["每天免费可以调用2",0]})", false, none},
      {"a line holding a line feed", R"({"lines":["每天免费可以调用2\n000","次"]})", false, none},
      {"an array reply", R"(["每天免费可以调用2","000次"])", false, none},
  };
  // The real length of the array decides, not the "count" field, which may be wrong or absent.
  // Corrections that cannot be read are ignored, but readable ones covering a different number of
  // lines reject the text as well. A feed inside a line is refused because two entries would then
  // join into three lines.
  for (const auto& c : cases) {
    server_.script("POST", path_, {{200, chat_reply(c.content)}});
    auto r = run(kChunk);
    EXPECT_EQ(r.text, c.replaced ? kCorrected : kChunk) << c.name;
    EXPECT_EQ(r.corrections, c.corrections) << c.name;
    // A refused reply is not an error, so the log reports the chunk as done in both outcomes.
    EXPECT_EQ(r.error, std::nullopt) << c.name;
    EXPECT_TRUE(printed_.starts_with("[AI校正] 第 3 段处理完成 (耗时 ")) << c.name << printed_;
  }
}

// Each failure keeps the chunk with its original line ends and reports an error. Filtered content
// gets its own label, and a key repeated by the server is masked as *** before the text is stored
// or printed.
TEST_F(LineChunk, FailuresLeaveTheText) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string error_part;
    std::string label;
  } cases[] = {
      {"server error", {500, "boom"}, "LLM API failed with status 500", "处理失败"},
      {"filtered", {400, R"({"error":"inappropriate content"})"}, "inappropriate content", "敏感内容过滤"},
      {"key echoed back", {401, "invalid key " + kKey}, "invalid key ***", "处理失败"},
      {"reply not JSON", {200, chat_reply("好的")}, "AI返回的不是有效的JSON格式", "处理失败"},
  };
  for (const auto& c : cases) {
    server_.script("POST", path_, {c.reply});
    auto r = run(kChunk);
    EXPECT_EQ(r.text, kChunk) << c.name;
    EXPECT_TRUE(r.corrections.empty()) << c.name;
    ASSERT_TRUE(r.error.has_value()) << c.name;
    EXPECT_NE(r.error->find(c.error_part), std::string::npos) << c.name << ": " << *r.error;
    EXPECT_EQ(r.error->find(kKey), std::string::npos) << c.name;
    EXPECT_TRUE(printed_.starts_with("[AI校正] 第 3 段" + c.label + "（耗时 ")) << c.name << printed_;
    // The log line ends with the very text stored in the error, so masking has to happen before
    // both.
    EXPECT_TRUE(printed_.ends_with("s）: " + *r.error + "\n")) << c.name << printed_;
  }
}

// The byte 0xff cannot be written as JSON, so building the request fails and nothing reaches the
// server.
TEST_F(LineChunk, TextThatIsNotUtf8IsNotSent) {
  auto r = run("ab\xff\n");
  EXPECT_EQ(r.text, "ab\xff\n");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->starts_with("JSON serialization error: "));
  EXPECT_EQ(server_.count(), 0u);
}

}  // namespace
}  // namespace quorle::ai
