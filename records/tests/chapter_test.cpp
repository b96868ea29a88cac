/*
 * Checks the chapter records: a list of timed text segments read from JSON, a response holding
 * chapters, and the chapter items written out. The first two go through via_text, so their
 * expected errors include the line and column where reading stopped. The third builds its items in
 * C++ and has no input to parse.
 */
#include "records/chapter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/tests/read_back.h"

namespace {

using namespace quorle;
using quorle::testing::via_text;

// The expected string is either the rewritten JSON or a full error message, position included.
struct Case {
  const char* in;
  const char* out;
};

// Objects and arrays may be mixed in one list and are written back as objects. A surplus value is
// reported here as trailing characters at its own position, column 13 for the 1, where reading
// from a parsed value reports a length. A top-level object fails at column 0.
TEST(ChapterSegment, ListFromText) {
  const Case cases[] = {
      {R"([{"start":0,"end":2.5,"text":"a"},[0,2.5,"a"]])",
       R"([{"start":0.0,"end":2.5,"text":"a"},{"start":0.0,"end":2.5,"text":"a"}])"},
      {"[]", "[]"},
      {R"([[0,2.5]])", "error: invalid length 2, expected struct ChapterSegment with 3 elements at line 1 column 8"},
      {R"([[0,2.5,"a",1]])", "error: trailing characters at line 1 column 13"},
      {R"([{"start":0,"text":"a"}])", "error: missing field `end` at line 1 column 23"},
      {R"([{"start":0,"end":1,"text":null}])", "error: invalid type: null, expected a string at line 1 column 31"},
      {R"({"start":0,"end":1,"text":"a"})", "error: invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(via_text<std::vector<ChapterSegment>>(c.in), c.out) << c.in;
}

// Unknown keys and surrounding whitespace are tolerated, but text after the closing brace is not:
// the T of "That" is at column 17. The response itself may be an array, so [[]] is a response
// whose one value is an empty chapter list.
TEST(ChapterResponse, FromText) {
  const Case cases[] = {
      {R"({"chapters":[]})", R"({"chapters":[]})"},
      {R"({"chapters":[[12,"hello","hello"]]})", R"({"chapters":[{"start":12.0,"title":"hello","content":"hello"}]})"},
      {R"({"chapters":[{"start":5,"title":"hello","content":"hello","end":9}],"summary":"a"})",
       R"({"chapters":[{"start":5.0,"title":"hello","content":"hello"}]})"},
      {R"( {"chapters":[{"start":1e3,"title":"t","content":"c"}]} )",
       R"({"chapters":[{"start":1000.0,"title":"t","content":"c"}]})"},
      {R"([[]])", R"({"chapters":[]})"},
      {"{}", "error: missing field `chapters` at line 1 column 2"},
      {"[]", "error: invalid length 0, expected struct ChapterResponse with 1 element at line 1 column 2"},
      {R"({"chapters":null})", "error: invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"chapters":[{"title":"hello","content":"hello"}]})", "error: missing field `start` at line 1 column 48"},
      {R"({"chapters":[{"start":1}]})", "error: missing field `title` at line 1 column 24"},
      {R"({"chapters":[["hello",12,"hello"]]})",
       "error: invalid type: string \"hello\", expected f64 at line 1 column 21"},
      {R"({"chapters":[{"start":1,"title":"a","content":"b"},{"start":"12","title":"a","content":"b"}]})",
       "error: invalid type: string \"12\", expected f64 at line 1 column 64"},
      {R"({"chapters":[]} That is all.)", "error: trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(via_text<ChapterResponse>(c.in), c.out) << c.in;
}

TEST(ChapterItem, Written) {
  // The second start is NaN, which JSON cannot express, so it is written as null and the key
  // stays.
  std::vector<ChapterItem> items{{62.5, "hello", "hello"}, {std::nan(""), "a", "b"}};
  EXPECT_EQ(records::to_text(items),
            R"([{"start":62.5,"title":"hello","content":"hello"},{"start":null,"title":"a","content":"b"}])");
}

}  // namespace
