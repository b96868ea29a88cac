/*
 * Pins how segment and word records are read from JSON and written back. Four of the tests run
 * tables of JSON input through a helper that reads it as one record type and yields either the
 * rewritten JSON or a message starting with "error: ". Whole strings are compared, so key order,
 * number format and error wording are all fixed by the tests. Messages from via_value carry no
 * position, while those from via_text end in a line and column. The last test starts from records
 * built in C++ and checks their value form instead. Tables are local to their test, so a row can
 * change without touching another test.
 */
#include "records/ai_segment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/tests/read_back.h"

namespace {

using namespace quorle;
using quorle::testing::via_text;
using quorle::testing::via_value;

// Both strings are compared exactly. A success row therefore has to list its keys in the record's
// own output order, whatever order the input used.
struct Case {
  const char* in;
  const char* out;  // written back, or "error: ..."
};

// Absent and null words both read as no list and are left out on writing, while an empty list is
// kept as []. The array form has no such leniency: its fifth place must be filled, if only with
// null, so four values fail with length 4. Times are not range-checked here, as the word starting
// at -1 shows. Integers are accepted for times and come back as 0.0 or 2.0, but a quoted "1.5" is
// refused.
TEST(SegmentInput, ReadFromValue) {
  const Case cases[] = {
      {R"({"id":"a","text":"hi","start":0,"end":1.5})", R"({"id":"a","start":0.0,"end":1.5,"text":"hi"})"},
      {R"({"id":"a","text":"hi","start":0,"end":1.5,"words":null})", R"({"id":"a","start":0.0,"end":1.5,"text":"hi"})"},
      {R"({"id":"a","text":"hi","start":0,"end":1.5,"words":[]})",
       R"({"id":"a","start":0.0,"end":1.5,"text":"hi","words":[]})"},
      {R"(["a",0,1.5,"hi",null])", R"({"id":"a","start":0.0,"end":1.5,"text":"hi"})"},
      {R"(["a",0,1.5,"hi",[["w",-1,2]]])",
       R"({"id":"a","start":0.0,"end":1.5,"text":"hi","words":[{"text":"w","start":-1.0,"end":2.0}]})"},
      // A front-end word where a service word is expected: the extra keys are skipped.
      {R"({"id":"a","text":"hi","start":0,"end":1,"words":[{"text":"w","word":"w","start":0,"end":1,"punctuation":"."}]})",
       R"({"id":"a","start":0.0,"end":1.0,"text":"hi","words":[{"text":"w","start":0.0,"end":1.0}]})"},
      {R"(["a",0,1.5,"hi"])", "error: invalid length 4, expected struct SegmentInput with 5 elements"},
      {R"({"id":7,"text":"hi","start":0,"end":1})", "error: invalid type: integer `7`, expected a string"},
      {R"({"id":"a","text":"hi","start":"1.5","end":1})", "error: invalid type: string \"1.5\", expected f64"},
      {R"({"text":"hi"})", "error: missing field `id`"},
      {R"({"id":"a","start":0,"end":1})", "error: missing field `text`"},
      {R"({"id":"a","text":"hi","start":0,"end":1,"words":"w"})",
       "error: invalid type: string \"w\", expected a sequence"},
      {R"({"id":"a","text":"hi","start":0,"end":1,"words":[["w",0]]})",
       "error: invalid length 2, expected struct WordInput with 3 elements"},
      {R"({"id":"a","text":"hi","start":0,"end":1,"words":[{"start":0,"end":1}]})", "error: missing field `text`"},
      {"true", "error: invalid type: boolean `true`, expected struct SegmentInput"},
  };
  // The input is streamed as the failure message because the rows have no names, and without it a
  // mismatch would not tell which row broke.
  for (const auto& c : cases) EXPECT_EQ(via_value<SegmentInput>(c.in), c.out) << c.in;
}

// The id may be a string or a number and is held as text. A number is formatted from its parsed
// value, not copied from the source: 2.5e0 becomes "2.5", while 3.0 keeps its fraction and
// 18446744073709551615 keeps all its digits. Other kinds are refused after the value has been
// consumed, so the column marks its end: null in {"id":null ends at column 10, and [1] in the same
// place closes at column 9. A repeated id is caught at the end of the second key, column 12.
TEST(SegmentOutput, ReadFromTextWithStringOrNumberId) {
  const Case cases[] = {
      {R"({"id":7,"start":0,"end":1,"text":"a"})", R"({"id":"7","start":0.0,"end":1.0,"text":"a"})"},
      {R"({"id":-3,"start":0,"end":1,"text":"a"})", R"({"id":"-3","start":0.0,"end":1.0,"text":"a"})"},
      {R"({"id":3.0,"start":0,"end":1,"text":"a"})", R"({"id":"3.0","start":0.0,"end":1.0,"text":"a"})"},
      {R"({"id":2.5e0,"start":0,"end":1,"text":"a"})", R"({"id":"2.5","start":0.0,"end":1.0,"text":"a"})"},
      {R"({"id":18446744073709551615,"start":0,"end":1,"text":"a"})",
       R"({"id":"18446744073709551615","start":0.0,"end":1.0,"text":"a"})"},
      {R"({"id":"x7","start":0,"end":1,"text":"a","words":[]})",
       R"({"id":"x7","start":0.0,"end":1.0,"text":"a","words":[]})"},
      {R"([12,0,1,"a",[{"text":"w","start":0,"end":1}]])",
       R"({"id":"12","start":0.0,"end":1.0,"text":"a","words":[{"text":"w","start":0.0,"end":1.0}]})"},
      {R"({"id":null,"start":0,"end":1,"text":"a"})",
       "error: Expected string or number for id field at line 1 column 10"},
      {R"({"id":true,"start":0,"end":1,"text":"a"})",
       "error: Expected string or number for id field at line 1 column 10"},
      {R"({"id":[1],"start":0,"end":1,"text":"a"})",
       "error: Expected string or number for id field at line 1 column 9"},
      {R"({"id":{"a":1},"start":0,"end":1,"text":"a"})",
       "error: Expected string or number for id field at line 1 column 13"},
      {R"([null,0,1,"a",null])", "error: Expected string or number for id field at line 1 column 5"},
      {R"({"id":1,"id":2,"start":0,"end":1,"text":"a"})", "error: duplicate field `id` at line 1 column 12"},
      {R"({"start":0,"end":1,"text":"a"})", "error: missing field `id` at line 1 column 30"},
      {R"([1,0,1,"a"])", "error: invalid length 4, expected struct SegmentOutput with 5 elements at line 1 column 11"},
      {R"({"id":1,"start":0,"end":1,"text":"a","words":[{"text":"w","start":"0","end":1}]})",
       "error: invalid type: string \"0\", expected f64 at line 1 column 69"},
  };
  for (const auto& c : cases) EXPECT_EQ(via_text<SegmentOutput>(c.in), c.out) << c.in;
}

// Here a missing id is written as null and missing words as an empty list, so both keys appear in
// the output. An explicit null for words is an error, unlike in SegmentInput. In array form the
// words may be left off the end, so four values are enough, but the id has to be given: an empty
// array fails at length 0.
TEST(FrontendSegment, ReadFromValue) {
  const Case cases[] = {
      {R"({"text":"hi","start":0,"end":1})", R"({"id":null,"text":"hi","start":0.0,"end":1.0,"words":[]})"},
      {R"([null,"hi",0,1])", R"({"id":null,"text":"hi","start":0.0,"end":1.0,"words":[]})"},
      {R"(["s1","hi",0,1,[["a",null,0,1]]])",
       R"({"id":"s1","text":"hi","start":0.0,"end":1.0,"words":[{"text":"a","word":null,"start":0.0,"end":1.0,"punctuation":null}]})"},
      {R"({"text":"hi","start":0,"end":1,"words":null})", "error: invalid type: null, expected a sequence"},
      {"[]", "error: invalid length 0, expected struct FrontendSegment with 5 elements"},
      {R"([null,"hi",0])", "error: invalid length 3, expected struct FrontendSegment with 5 elements"},
      {R"({"id":"a","start":0,"end":1})", "error: missing field `text`"},
      {R"({"id":3,"text":"a","start":0,"end":1})", "error: invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(via_value<FrontendSegment>(c.in), c.out) << c.in;
}

// Text and word take null by default even in array form. That is why an empty array reports length
// 2 and not 0: the first two places are filled by default and start, the third, is the first value
// that cannot be. Punctuation may be left off the end.
TEST(FrontendWord, ReadFromValue) {
  const Case cases[] = {
      {R"({"start":0,"end":1})", R"({"text":null,"word":null,"start":0.0,"end":1.0,"punctuation":null})"},
      {R"(["a",null,0,1])", R"({"text":"a","word":null,"start":0.0,"end":1.0,"punctuation":null})"},
      {R"(["a","b",0,1,"!"])", R"({"text":"a","word":"b","start":0.0,"end":1.0,"punctuation":"!"})"},
      {"[]", "error: invalid length 2, expected struct FrontendWord with 5 elements"},
      {R"(["a","b"])", "error: invalid length 2, expected struct FrontendWord with 5 elements"},
      {R"(["a","b",0])", "error: invalid length 3, expected struct FrontendWord with 5 elements"},
      {R"({"text":"a","end":1})", "error: missing field `start`"},
  };
  for (const auto& c : cases) EXPECT_EQ(via_value<FrontendWord>(c.in), c.out) << c.in;
}

// Value form sorts its keys, so end comes before start. Word times are rounded to three decimals,
// 1.23456 to 1.235 and 0.0005 to 0.001, while the segment's own start stays 1.23456. A word
// without confidence still writes null.
TEST(ResultSegment, WrittenToValue) {
  ResultSegment with{1.23456, 2, "a", std::vector<WordTimestamp>{{"w", 1.23456, 0.0005, std::nullopt}}};
  EXPECT_EQ(
      json::dump(records::to_value(with)),
      R"({"end":2.0,"start":1.23456,"text":"a","words":[{"confidence":null,"end":0.001,"start":1.235,"word":"w"}]})");
  // With no word list the key is dropped altogether, not written as null.
  ResultSegment without{0, 1, "b", std::nullopt};
  EXPECT_EQ(json::dump(records::to_value(without)), R"({"end":1.0,"start":0.0,"text":"b"})");
}

}  // namespace
