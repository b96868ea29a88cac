/*
 * Checks the hot word records and the file that stores them. Items and entries are read from
 * parsed values and from text, in object and array form, to fix which fields may be absent and
 * which key names count as the same field. The file test then writes a full list, compares it with
 * a stored file byte for byte and reads it back.
 */
#include "records/hot_word.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "records/tests/read_back.h"

namespace {

using namespace quorle;
using quorle::testing::via_text;
using quorle::testing::via_value;

struct Case {
  const char* in;
  const char* out;
};

TEST(HotWordItem, ReadFromValueAndText) {
  // Only word is required. A list may stop early and the rest takes defaults, so ["a"] reads, but
  // [] does not. Leaving a field out is not the same as null, which is refused for pinyin and
  // aliases alike.
  const Case cases[] = {
      {R"({"word":"a"})", R"({"word":"a","pinyin":"","first_letters":"","aliases":[]})"},
      {R"(["a"])", R"({"word":"a","pinyin":"","first_letters":"","aliases":[]})"},
      {R"(["通义","tong yi","ty",["同义"]])",
       R"({"word":"通义","pinyin":"tong yi","first_letters":"ty","aliases":["同义"]})"},
      {R"({"word":"a","aliases":null})", "error: invalid type: null, expected a sequence"},
      {R"({"word":"a","aliases":"b"})", "error: invalid type: string \"b\", expected a sequence"},
      {R"({"word":"a","aliases":[1]})", "error: invalid type: integer `1`, expected a string"},
      {R"({"word":"a","pinyin":null})", "error: invalid type: null, expected a string"},
      {R"({"pinyin":"a"})", "error: missing field `word`"},
      {"[]", "error: invalid length 0, expected struct HotWordItem with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(via_value<HotWordItem>(c.in), c.out) << c.in;
  EXPECT_EQ(via_text<HotWordItem>(R"(["a","b"] )"), R"({"word":"a","pinyin":"b","first_letters":"","aliases":[]})");
  // A repeated key is noticed only while reading text, since a parsed value has already kept just
  // the last one. Column 18 is the end of the second "word" key.
  EXPECT_EQ(via_text<HotWordItem>(R"({"word":"a","word":"b"})"), "error: duplicate field `word` at line 1 column 18");
}

TEST(HotWordEntry, KeyAndItsSecondName) {
  // Both hotWords and hot_words are accepted, but hot_words is the one written. Being different
  // keys, they both survive in a parsed value, so giving the two together is caught there as well.
  const Case cases[] = {
      {R"({"lang":"zh","hotWords":[{"word":"a"}]})",
       R"({"lang":"zh","hot_words":[{"word":"a","pinyin":"","first_letters":"","aliases":[]}]})"},
      {R"({"lang":"zh","hot_words":[{"word":"a"}]})",
       R"({"lang":"zh","hot_words":[{"word":"a","pinyin":"","first_letters":"","aliases":[]}]})"},
      {R"({"lang":"en"})", R"({"lang":"en","hot_words":[]})"},
      {R"(["en"])", R"({"lang":"en","hot_words":[]})"},
      {R"({"lang":"zh","hot_words":[],"hotWords":[]})", "error: duplicate field `hot_words`"},
      {R"({"hot_words":[]})", "error: missing field `lang`"},
      {R"({"lang":"zh","hot_words":null})", "error: invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(via_value<HotWordEntry>(c.in), c.out) << c.in;
  // Read from text the second name met is the repeated one.
  EXPECT_EQ(via_text<HotWordEntry>(R"({"lang":"zh","hotWords":[],"hot_words":[]})"),
            "error: duplicate field `hot_words` at line 1 column 38");
}

TEST(HotWordInputs, BatchAndLanguageModelItems) {
  EXPECT_EQ(via_value<std::vector<BatchHotWordInput>>(R"([{"word":"a"},["b",["c"]]])"),
            R"([{"word":"a","aliases":[]},{"word":"b","aliases":["c"]}])");
  EXPECT_EQ(via_value<BatchHotWordInput>(R"({"aliases":[]})"), "error: missing field `word`");
  EXPECT_EQ(via_text<std::vector<NotCnHotWordLlmItem>>(
                R"([{"word":"Kubernetes","pinyin":"ku bo nei ti si","aliases":["K8s"]},["Rust"]])"),
            R"([{"word":"Kubernetes","pinyin":"ku bo nei ti si","aliases":["K8s"]},)"
            R"({"word":"Rust","pinyin":"","aliases":[]}])");
  // A single item is not taken as a list of one. Column 0 means that nothing was consumed before
  // the brace was refused.
  EXPECT_EQ(via_text<std::vector<NotCnHotWordLlmItem>>(R"({"word":"a"})"),
            "error: invalid type: map, expected a sequence at line 1 column 0");
}

std::string golden() {
  // Binary mode keeps line ends untouched, which the byte comparison relies on. The path is joined
  // from adjacent literals, so QUORLE_SOURCE_DIR must be defined as a string literal.
  std::ifstream in(QUORLE_SOURCE_DIR "/records/tests/data/hot_words.json", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HotWordsFile, WrittenAsTheGoldenFile) {
  // The rows cover empty pinyin, no aliases, a language without words, and an alias whose quotes
  // and tab must be escaped.
  const std::vector<HotWordEntry> entries{
      {"zh", {{"通义千问", "tong yi qian wen", "tyqw", {"通意千问", "同义千问"}}, {"GPT-4o", "", "gpto", {}}}},
      {"en", {{"Kubernetes", "ku bo nei ti si", "kubernetes", {"\"K8s\"\tcluster"}}}},
      {"ja", {}},
  };
  const std::string file = golden();
  // A file that cannot be opened yields an empty string; stopping here tells that apart from a
  // wrong text.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(hot_words_file_text(entries), file);
  auto back = read_hot_words_file(file);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, entries);

  EXPECT_EQ(hot_words_file_text({}), "[]");
  auto fresh = read_hot_words_file("[]");
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->empty());
}

}  // namespace
