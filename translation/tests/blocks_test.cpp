/*
 * Calls the text helpers behind a translation run directly, with no server: parsing and writing
 * SRT, chunking by bytes, putting replies back onto their blocks, spotting untranslated lines,
 * cleaning punctuation and joining two languages in one block. Many tests loop over a table of
 * cases and stream the input into the failure message, so a failing row can be found. Blocks are
 * often compared whole, so number, times and text must all agree. The tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include "translation/bilingual_text.h"
#include "translation/language_checks.h"
#include "translation/srt_blocks.h"

namespace quorle::translation {
namespace {

// The default times let a test leave them out where they don't matter, and two blocks built this
// way differ only in number and text.
SrtBlock blk(std::uint64_t i, std::string text, std::string s = "00:00:01,000", std::string e = "00:00:02,000") {
  return SrtBlock{i, std::move(s), std::move(e), std::move(text)};
}

TEST(SrtBlocks, ParseAndWriteBack) {
  // The cues vary the number line and the arrow. "007" and "+7" both read as 7, while "abc" and
  // "-3" are no valid number and give 0 without losing the block.
  const std::string srt =
      "  \n007\n00:00:01,000 --> 00:00:02,000\n  first  \nsecond\n\n\n\n"
      "abc\n00:00:03,000 --> 00:00:04,000 X1:10\nthird\r\n\n"
      "+7\n00:00:05,000 --> 00:00:06,000\nfourth\n\n"
      "-3\n00:00:07,000 --> 00:00:08,000\nfifth\n\n"
      "9\n00:00:09,000 --> 00:00:10,000\n\n"  // no text line: skipped
      "10\n00:00:11,000-->00:00:12,000\nno spaces\n\n"
      "11\n00:00:13,000 --> 00:00:14,000 --> 00:00:15,000\ntwo arrows\n";
  Blocks b = parse_translation_blocks(srt);
  // Seven cues go in and four come out: 9 has no text, 10 lacks the spaces around its arrow and 11
  // has two arrows.
  ASSERT_EQ(b.size(), 4u);
  // Spaces at the edges of text lines survive parsing; trimming is left to the clean-up helpers.
  EXPECT_EQ(b[0], blk(7, "  first  \nsecond"));
  EXPECT_EQ(b[1].index, 0u);
  // Whatever follows the end time stays in the field, so writing back loses nothing, and the
  // conversion to seconds below ignores it.
  EXPECT_EQ(b[1].end, "00:00:04,000 X1:10");
  EXPECT_DOUBLE_EQ(srt_time_to_seconds(b[1].end), 4.0);
  EXPECT_EQ(b[2].index, 7u);
  EXPECT_EQ(b[3].index, 0u);
  // Writing back normalizes "007" to 7, drops the carriage return after "third", puts one blank
  // line between blocks and ends without a newline.
  EXPECT_EQ(blocks_to_srt_text({b[0], b[1]}),
            "7\n00:00:01,000 --> 00:00:02,000\n  first  \nsecond\n\n0\n00:00:03,000 --> 00:00:04,000 X1:10\nthird");
  // The ideographic space U+3000 counts as blank too.
  EXPECT_TRUE(parse_translation_blocks(" \n\u3000").empty());
  EXPECT_EQ(blocks_to_srt_text({}), "");
  // The number is larger than 64 bits can hold. It becomes 0 and does not wrap, and the block is
  // kept.
  EXPECT_EQ(parse_translation_blocks("99999999999999999999\n00:00:01,000 --> 00:00:02,000\nx")[0].index, 0u);
}

TEST(SrtBlocks, TimeTexts) {
  struct Case {
    const char* t;
    double s;
  };
  // The first case is 3600 + 120 + 3.45 = 3723.45. A dot for the comma or a missing hour field
  // makes the whole time 0, while an unreadable minute field counts as 0 and the 5 seconds still
  // add up.
  for (auto c : std::vector<Case>{{"01:02:03,450", 3723.45}, {"00:00:01.500", 0.0}, {"01:02,000", 0.0},
                                  {"00:xx:05,000", 5.0}, {"00:00:00,005", 0.005}})
    EXPECT_NEAR(srt_time_to_seconds(c.t), c.s, 1e-9) << c.t;
}

TEST(SrtBlocks, ChunkingBySizeInBytes) {
  // Turns a list of text lengths into blocks and returns the lengths grouped by chunk, so each
  // expectation reads as a picture of the split.
  auto sizes = [](std::vector<std::size_t> in) {
    Blocks b;
    for (auto n : in) b.push_back(blk(1, std::string(n, 'a')));
    std::vector<std::vector<std::size_t>> out;
    for (const auto& c : group_blocks_into_chunks(b, 600)) {
      out.emplace_back();
      for (const auto& x : c) out.back().push_back(x.text.size());
    }
    return out;
  };
  using V = std::vector<std::vector<std::size_t>>;
  // 300 + 300 reaches the limit of 600 exactly and still fits; one byte more opens the next chunk.
  EXPECT_EQ(sizes({300, 300, 1}), (V{{300, 300}, {1}}));
  // A block above the limit is not split: it gets a chunk to itself, whether it comes first or
  // last.
  EXPECT_EQ(sizes({700, 10}), (V{{700}, {10}}));
  EXPECT_EQ(sizes({10, 700}), (V{{10}, {700}}));
  // No blocks give no chunks, not one empty chunk.
  EXPECT_EQ(sizes({}), V{});
  std::string han;
  for (int i = 0; i < 200; ++i) han += "汉";
  // 200 characters of 3 UTF-8 bytes each make 600 bytes, so "a" needs a second chunk. Counted in
  // characters, 201 would have fitted in one.
  EXPECT_EQ(group_blocks_into_chunks({blk(1, han), blk(2, "a")}, 600).size(), 2u);
}

TEST(SrtBlocks, MergeByIndex) {
  Blocks sent{blk(3, "a"), blk(4, "b")};
  Blocks reply{blk(4, "first", "9", "9"), blk(4, "later"), blk(99, "stray")};
  // Index 4 appears twice and the later text wins. Index 3 has no reply and keeps the sent block,
  // and 99 matches nothing and is dropped, so the result has the size and order of what was sent.
  Blocks m = merge_translations_by_index(sent, reply);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], sent[0]);
  EXPECT_EQ(m[1], blk(4, "later"));
  EXPECT_EQ(merge_translations_by_index(sent, {blk(7, "x")}), sent);
}

TEST(SrtBlocks, TranslatedSegmentsReuseSourceSegmentsByTime) {
  Blocks b{blk(1, "one", "00:00:01,000", "00:00:02,000"), blk(2, "two", "00:00:05,050", "00:00:06,050"),
           blk(3, "three", "00:00:10,000", "00:00:11,000")};
  std::vector<json::Json> src{
      json::Json{{"id", 41}, {"start", 1.5}, {"end", 2.5}, {"text", "uno"}, {"words", {1}}},  // 0.5 s away: own slot
      json::Json{{"id", 42}, {"start", 7}, {"end", 8}},                                        // 2 s away: no
      json::Json{{"id", 43}, {"start", 5.0}, {"end", 6.0}},  // 0.05 s from block 2, another slot
  };
  // Block 1 takes the source segment in its own slot in spite of the 0.5 s gap. Block 2 finds its
  // own slot 2 s away and takes the one 0.05 s off in another slot. Block 3 has no source near it
  // and gets a new segment.
  auto out = translated_segments_json(b, src);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["id"], 41);
  EXPECT_EQ(out[0]["words"], json::Json::array({1}));
  // A reused segment keeps extra fields such as id and words, but text and times come from the
  // block: the start is 1.0, not the source's 1.5.
  EXPECT_EQ(out[0]["text"], "one");
  EXPECT_DOUBLE_EQ(out[0]["start"].get<double>(), 1.0);
  EXPECT_EQ(out[1]["id"], 43);
  // A new segment takes its zero-based position as id, here 2 for the third block, and an empty
  // word list.
  EXPECT_EQ(out[2], (json::Json{{"id", 2}, {"start", 10.0}, {"end", 11.0}, {"text", "three"}, {"words", json::Json::array()}}));
  EXPECT_EQ(json::dump(translated_segments_json({b[0]}, std::nullopt)[0]),
            R"({"end":2.0,"id":0,"start":1.0,"text":"one","words":[]})");
}

TEST(SrtBlocks, AssDialogueLinesPickOneSide) {
  const std::string srt = " 1 \n00:00:01,000 --> 00:00:02,000 \n Top \n\n Bottom \n\n2\nno text\n\n";
  EXPECT_EQ(collect_ass_dialogue_lines(srt, "top"),
            std::vector<std::string>{"1\n00:00:01,000 --> 00:00:02,000\nTop"});  // a blank line ends a block
  // The line between the texts holds two spaces. Unlike an empty line it does not end the block,
  // so both sides are still found.
  const std::string two = "1\n00:00:01,000 --> 00:00:02,000\n Top \n  \nBottom";
  EXPECT_EQ(collect_ass_dialogue_lines(two, "top")[0], "1\n00:00:01,000 --> 00:00:02,000\nTop");
  EXPECT_EQ(collect_ass_dialogue_lines(two, "bottom")[0], "1\n00:00:01,000 --> 00:00:02,000\nBottom");
  // The two sides are joined by a backslash and N as two characters, the ASS line break, and not
  // by a real newline.
  EXPECT_EQ(collect_ass_dialogue_lines(two, "both")[0], "1\n00:00:01,000 --> 00:00:02,000\nTop\\NBottom");
}

TEST(LanguageChecks, ScriptsAndLanguages) {
  auto c = count_scripts("Hello, 世界");
  EXPECT_EQ(c.latin, 5u);
  EXPECT_EQ(c.han, 2u);
  EXPECT_EQ(count_scripts("カタカナ").katakana, 4u);
  // Greek letters belong to none of the counted scripts, so the census equals an empty one.
  EXPECT_EQ(count_scripts("Ελληνικά"), ScriptCensus{});
  // Han characters alone pass as Japanese and as Chinese, so this check cannot tell the two apart.
  EXPECT_TRUE(text_is_in_language("漢字", "ja"));
  EXPECT_TRUE(text_is_in_language("漢字", "zh"));
  EXPECT_FALSE(text_is_in_language("안녕", "zh"));
  EXPECT_TRUE(text_is_in_language("abc", "xx"));
  EXPECT_FALSE(text_is_in_language("123", "xx"));
}

TEST(LanguageChecks, LooksUntranslated) {
  struct Case {
    const char* src;
    const char* tr;
    const char* target;
    bool untranslated;
  };
  // A line counts as untranslated when it is empty, has only punctuation, equals the source apart
  // from case and punctuation, or stays in the source's script though the target uses another:
  // "Hola" for Chinese, "您好" for English. A change to a third script, such as Hangul for Chinese,
  // passes. For "xx" there is no script to expect, so "Salut" passes.
  for (auto c : std::vector<Case>{{"Hello", "", "zh", true},
                                  {"Hello", "?!…", "zh", true},
                                  {"Hello, world.", "hello world", "zh", true},
                                  {"Hello", "你好", "zh", false},
                                  {"Hello", "Hola", "zh", true},
                                  {"Hello", "안녕하세요", "zh", false},
                                  {"你好", "您好", "en", true},
                                  {"Hello", "Привет", "en", false},
                                  {"你好", "Привет", "ru", false},
                                  {"Hello", "Salut", "xx", false}})
    EXPECT_EQ(looks_untranslated(c.src, c.tr, c.target), c.untranslated) << c.src << " -> " << c.tr;

  Blocks src, tr;
  for (int i = 0; i < 10; ++i) src.push_back(blk(100 + i, "Line " + std::to_string(i)));
  for (int i = 0; i < 8; ++i) tr.push_back(blk(i + 1, "译文"));
  tr[2].text = "line 2!";
  // Pairs go by position, since the numbers (100 and up against 1 and up) never meet. The last two
  // source lines have no counterpart and are not reported, and what comes back is the source
  // block, not the reply.
  Blocks sus = find_untranslated_blocks(src, tr, "zh");
  ASSERT_EQ(sus.size(), 1u);
  EXPECT_EQ(sus[0], src[2]);
}

TEST(LanguageChecks, LineCleanUp) {
  struct Case {
    const char* in;
    std::optional<std::string> translated_line;  // clean_translated_line
    std::string subtitle_line;                   // clean_subtitle_line
  };
  // Commas turn into spaces and closing marks go, but dots inside a line stay. The two functions
  // part on "Wait ...", where the subtitle version keeps the space, and on "...", where one
  // returns no value and the other an empty string.
  for (auto c : std::vector<Case>{{"Hello, world!", "Hello world", "Hello world"},
                                  {"你好，世界。", "你好 世界", "你好 世界"},
                                  {"Good night。 ", "Good night", "Good night"},
                                  {"Wait ...", "Wait", "Wait "},
                                  {"...", std::nullopt, ""},
                                  {"Wait... really?", "Wait... really", "Wait... really"},
                                  {"a\tb", "a b", "a b"},
                                  {"end．", "end．", "end．"}}) {
    EXPECT_EQ(clean_translated_line(c.in), c.translated_line) << c.in;
    EXPECT_EQ(clean_subtitle_line(c.in), c.subtitle_line) << c.in;
  }
  Blocks b{blk(1, "Hello, world!\n\nGood night。 \n"), blk(2, "...")};
  clean_translated_blocks(b);
  // Each line is cleaned on its own and lines left empty vanish, so the blank line in the middle
  // is gone.
  EXPECT_EQ(b[0].text, "Hello world\nGood night");
  EXPECT_EQ(b[1].text, "");
  Blocks again = b;
  // Cleaning is idempotent: cleaned blocks come through a second call unchanged.
  clean_translated_blocks(again);
  EXPECT_EQ(again, b);
}

TEST(LanguageChecks, SourceDetectionAndBlockTests) {
  EXPECT_EQ(detect_source_language({blk(1, "こんにちは世界")}), "ja");
  // Two Han and two Hangul characters are a tie by count, and Hangul decides, as kana does over
  // Han in the line above.
  EXPECT_EQ(detect_source_language({blk(1, "世界"), blk(2, "안녕")}), "ko");
  EXPECT_EQ(detect_source_language({blk(1, "Café")}), "en");
  // Digits give no language, and neither does an empty list. Callers get no value here and must
  // handle that case.
  EXPECT_EQ(detect_source_language({blk(1, "123")}), std::nullopt);
  EXPECT_EQ(detect_source_language({}), std::nullopt);
  EXPECT_TRUE(is_auto_language(" Auto "));
  EXPECT_TRUE(is_auto_language(""));
  EXPECT_FALSE(is_auto_language("auto-detect"));
  // One digit is enough to count as text, although digits say nothing about the language.
  EXPECT_TRUE(blocks_have_text({blk(1, "…"), blk(2, "7")}));
  EXPECT_FALSE(blocks_have_text({blk(1, "?! …")}));
  // Runs of spaces are collapsed and the ends trimmed, and number and times play no part. A
  // different number of blocks makes the texts unequal.
  EXPECT_TRUE(block_texts_equal({blk(1, "a  b")}, {blk(9, " a b ", "x", "y")}));
  EXPECT_FALSE(block_texts_equal({blk(1, "a")}, {}));
}

TEST(BilingualText, ReplyLinesAndTexts) {
  // Fences, timing lines and a bare number are dropped. A number must fill its line to be taken
  // for a cue number, so "12 apples" stays.
  EXPECT_EQ(reply_text_lines("```srt\n12\n12 apples\n00:00:01,000 --> 00:00:02,000\n  inside  \n```\n"),
            (std::vector<std::string>{"12 apples", "inside"}));
  // A reply equal to the trimmed source keeps its punctuation; the one two lines below differs
  // from its source and is cleaned.
  EXPECT_EQ(clean_translated_text("Hello, world.", " Hello, world. "), "Hello, world.");
  EXPECT_EQ(clean_translated_text("", "  src  "), "src");
  EXPECT_EQ(clean_translated_text("Bonjour, monde!\n.", "Hello"), "Bonjour monde");

  Blocks five;
  for (int i = 0; i < 5; ++i) five.push_back(blk(i + 1, " own " + std::to_string(i) + " "));
  // Three lines for five blocks: blocks 4 and 5 fall back to their own text, trimmed. With seven
  // lines, further down, the last two are dropped, so the block count never changes.
  Blocks three = apply_reply_lines_to_blocks("a\nb\nc", five);
  EXPECT_EQ(three[2].text, "c");
  EXPECT_EQ(three[3].text, "own 3");
  EXPECT_EQ(three[4].index, 5u);
  Blocks seven = apply_reply_lines_to_blocks("a\nb\nc\nd\ne\nf\ng", five);
  EXPECT_EQ(seven.size(), 5u);
  EXPECT_EQ(seven[4].text, "e");

  // Equal sides are written once, and when both are empty the trimmed source stands in, so the
  // block is not left without text.
  EXPECT_EQ(bilingual_block_text("Hi", "Hi", "src"), "Hi");
  EXPECT_EQ(bilingual_block_text("", "", " src "), "src");
  EXPECT_EQ(bilingual_block_text("Top", "Bottom", "src"), "Top\nBottom");
}

TEST(BilingualText, MergeMatchesByIndex) {
  Blocks src{blk(1, "one"), blk(2, "two")};
  Blocks top{blk(2, "deux")};
  Blocks bottom{blk(1, "一"), blk(2, "二")};
  Blocks m = merge_bilingual_blocks(src, top, true, bottom, true, "en", "zh");
  EXPECT_EQ(m[0].text, "one\n一");  // top side lacks index 1: the source stands in
  EXPECT_EQ(m[1].text, "deux\n二");
  // Nothing translated, bottom in the source language: each block once.
  Blocks same = merge_bilingual_blocks(src, src, false, src, false, "en", "english");
  EXPECT_EQ(same[0].text, "one");
  // Bottom not translated and not the source language: it repeats the top.
  Blocks top_only = merge_bilingual_blocks(src, {blk(1, "un"), blk(2, "deux")}, true, {}, false, "en", "fr");
  EXPECT_EQ(top_only[1].text, "deux");
}

}  // namespace
}  // namespace quorle::translation
