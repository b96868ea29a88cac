/*
 * Feeds JSON texts to the word and subtitle segment records and compares the outcome with exact
 * strings. via_text gives back either the record written out again or "error: " with the message,
 * so one comparison covers reading, writing and error wording. The table tests run the same input
 * through several word shapes, which differ in how many trailing keys they declare. The other
 * tests build records in memory to check the two writers: to_text keeps the declared key order,
 * while to_value followed by dump gives sorted keys.
 */
#include "records/subtitle.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "records/tests/read_back.h"

namespace {

using namespace quorle;
using quorle::testing::via_text;

// One input read by each word shape: what the four-, six- and seven-key shapes
// write back (or their errors).
struct ShapeCase {
  // Raw JSON text, also streamed into the failure message so that a failing row can be found by
  // its input.
  const char* in;
  // A success is compact JSON in declared key order, with absent optionals as null and whole times
  // as 0.0 or 1.0; a failure starts with "error: ".
  const char* four;
  const char* six;
  const char* seven;
};

// `start` and `end` are required, while the other keys may be missing and then come back as null.
// Whether a bad value matters depends on the shape: "confidence":"high" is skipped as an
// undeclared key by the four-key shape, but it is a type error for the two shapes that declare it.
TEST(WordLevel, ReadByEachShape) {
  // In array form an element is needed for every key, even an optional one, so four elements
  // satisfy WordLevel4 alone. With ["a",null,0,1,null] the four-key reader is full after the 1 in
  // column 13 and rejects the extra element at column 15. The six-key reader still lacks an
  // element when it meets the closing bracket, so it reports length 5 at column 19.
  const ShapeCase cases[] = {
      {R"({"start":0,"end":1})", R"({"text":null,"word":null,"start":0.0,"end":1.0})",
       R"({"text":null,"word":null,"start":0.0,"end":1.0,"confidence":null,"probability":null})",
       R"({"text":null,"word":null,"start":0.0,"end":1.0,"confidence":null,"probability":null,"punctuation":null})"},
      {R"({"text":"hello","start":1.5,"end":2,"probability":0.75})",
       R"({"text":"hello","word":null,"start":1.5,"end":2.0})",
       R"({"text":"hello","word":null,"start":1.5,"end":2.0,"confidence":null,"probability":0.75})",
       R"({"text":"hello","word":null,"start":1.5,"end":2.0,"confidence":null,"probability":0.75,"punctuation":null})"},
      // A seven-key word loses what a smaller shape lacks; undeclared keys are skipped.
      {R"({"x":[1,{"y":null}],"text":"a","word":"b","start":0,"end":1,"confidence":0.5,"probability":0.25,"punctuation":","})",
       R"({"text":"a","word":"b","start":0.0,"end":1.0})",
       R"({"text":"a","word":"b","start":0.0,"end":1.0,"confidence":0.5,"probability":0.25})",
       R"({"text":"a","word":"b","start":0.0,"end":1.0,"confidence":0.5,"probability":0.25,"punctuation":","})"},
      {R"({"text":"a"})", "error: missing field `start` at line 1 column 12",
       "error: missing field `start` at line 1 column 12", "error: missing field `start` at line 1 column 12"},
      {R"({"start":0})", "error: missing field `end` at line 1 column 11",
       "error: missing field `end` at line 1 column 11", "error: missing field `end` at line 1 column 11"},
      {R"({"start":"1.5","end":2})", "error: invalid type: string \"1.5\", expected f64 at line 1 column 14",
       "error: invalid type: string \"1.5\", expected f64 at line 1 column 14",
       "error: invalid type: string \"1.5\", expected f64 at line 1 column 14"},
      {R"({"start":null,"end":2})", "error: invalid type: null, expected f64 at line 1 column 13",
       "error: invalid type: null, expected f64 at line 1 column 13",
       "error: invalid type: null, expected f64 at line 1 column 13"},
      {R"({"text":null,"text":"a","start":0,"end":1})", "error: duplicate field `text` at line 1 column 19",
       "error: duplicate field `text` at line 1 column 19", "error: duplicate field `text` at line 1 column 19"},
      {R"({"start":0,"end":1,"confidence":"high"})", R"({"text":null,"word":null,"start":0.0,"end":1.0})",
       "error: invalid type: string \"high\", expected f64 at line 1 column 38",
       "error: invalid type: string \"high\", expected f64 at line 1 column 38"},
      {R"({"start":0,"end":1,"punctuation":3})", R"({"text":null,"word":null,"start":0.0,"end":1.0})",
       R"({"text":null,"word":null,"start":0.0,"end":1.0,"confidence":null,"probability":null})",
       "error: invalid type: integer `3`, expected a string at line 1 column 34"},
      {R"(["a",null,0,1])", R"({"text":"a","word":null,"start":0.0,"end":1.0})",
       "error: invalid length 4, expected struct WordLevel with 6 elements at line 1 column 14",
       "error: invalid length 4, expected struct WordLevel with 7 elements at line 1 column 14"},
      {R"(["a",null,0,1,null])", "error: trailing characters at line 1 column 15",
       "error: invalid length 5, expected struct WordLevel with 6 elements at line 1 column 19",
       "error: invalid length 5, expected struct WordLevel with 7 elements at line 1 column 19"},
      {R"(["a",null,0,1,null,0.5])", "error: trailing characters at line 1 column 15",
       R"({"text":"a","word":null,"start":0.0,"end":1.0,"confidence":null,"probability":0.5})",
       R"({"text":"a","word":null,"start":0.0,"end":1.0,"confidence":null,"probability":0.5,"punctuation":null})"},
      {R"(["a",null,0,1,null,0.5,"."])", "error: trailing characters at line 1 column 15",
       "error: trailing characters at line 1 column 24",
       R"({"text":"a","word":null,"start":0.0,"end":1.0,"confidence":null,"probability":0.5,"punctuation":"."})"},
      {R"(["a",null,0,1,null,0.5,".",1])", "error: trailing characters at line 1 column 15",
       "error: trailing characters at line 1 column 24", "error: trailing characters at line 1 column 28"},
      {R"("x")", "error: invalid type: string \"x\", expected struct WordLevel at line 1 column 3",
       "error: invalid type: string \"x\", expected struct WordLevel at line 1 column 3",
       "error: invalid type: string \"x\", expected struct WordLevel at line 1 column 3"},
  };
  // EXPECT_EQ does not stop the loop, so one run shows every row and shape that fails.
  for (const auto& c : cases) {
    EXPECT_EQ(via_text<WordLevel4>(c.in), c.four) << c.in;
    EXPECT_EQ(via_text<WordLevel6>(c.in), c.six) << c.in;
    EXPECT_EQ(via_text<WordLevel7>(c.in), c.seven) << c.in;
  }
}

// JSON has no infinity or NaN, so the writer puts null in their place. That loses information: a
// required time written this way can't be read again, while an optional number merely comes back
// as absent.
TEST(WordLevel, NonFiniteTimesWriteNullAndDoNotReadBack) {
  // `start` is infinite and the optional `confidence` is NaN, so the same null is tested in a
  // required and in an optional field.
  WordLevel6 w{"a", std::nullopt, std::numeric_limits<double>::infinity(), 1, std::nan(""), 0.5};
  const std::string text = records::to_text(w);
  EXPECT_EQ(text, R"({"text":"a","word":null,"start":null,"end":1.0,"confidence":null,"probability":0.5})");
  // The error names the null of `start`, which ends at column 36; the earlier null of `word` was
  // accepted because that field is optional.
  EXPECT_EQ(via_text<WordLevel6>(text), "error: invalid type: null, expected f64 at line 1 column 36");
}

// Values keep object keys in byte order rather than declaration order, so `confidence` comes first
// here although `text` is declared first. Anything that compares dumped values with to_text output
// has to allow for this.
TEST(WordLevel, WrittenToValueInByteOrder) {
  WordLevel7 w{"a", "b", 0.5, 1, 0.9, std::nullopt, "."};
  EXPECT_EQ(json::dump(records::to_value(w)),
            R"({"confidence":0.9,"end":1.0,"probability":null,"punctuation":".","start":0.5,"text":"a","word":"b"})");
  // The smaller shape has no `punctuation` key at all, whereas its empty optionals still appear as
  // null.
  WordLevel6 six{std::nullopt, "b", 0.5, 1, std::nullopt, 0.25};
  EXPECT_EQ(json::dump(records::to_value(six)),
            R"({"confidence":null,"end":1.0,"probability":0.25,"start":0.5,"text":null,"word":"b"})");
}

// The word shape affects just the contents of `words`; the segment's own keys are the same for all
// three. A missing `words` list reads as empty and is written as [], and in array form that last
// element may be left out, so [3,"a",0.5,1.5] is a complete segment.
TEST(SubtitleSegment, ListReadByEachShape) {
  // The id 18446744073709551615 is the largest 64-bit unsigned value and must survive the round
  // trip digit for digit, which it would not do if it passed through a double.
  const ShapeCase cases[] = {
      {R"([{"id":3,"text":"a","start":0,"end":1}])", R"([{"id":3,"text":"a","start":0.0,"end":1.0,"words":[]}])",
       R"([{"id":3,"text":"a","start":0.0,"end":1.0,"words":[]}])",
       R"([{"id":3,"text":"a","start":0.0,"end":1.0,"words":[]}])"},
      {R"( [{"id":3,"text":"a","start":0,"end":1,"speaker":[1,2]}] )",
       R"([{"id":3,"text":"a","start":0.0,"end":1.0,"words":[]}])",
       R"([{"id":3,"text":"a","start":0.0,"end":1.0,"words":[]}])",
       R"([{"id":3,"text":"a","start":0.0,"end":1.0,"words":[]}])"},
      {R"([{"id":1,"text":"a","start":0,"end":1,"words":[{"word":"a","start":0,"end":1,"confidence":0.5,"punctuation":"!"}]}])",
       R"([{"id":1,"text":"a","start":0.0,"end":1.0,"words":[{"text":null,"word":"a","start":0.0,"end":1.0}]}])",
       R"([{"id":1,"text":"a","start":0.0,"end":1.0,"words":[{"text":null,"word":"a","start":0.0,"end":1.0,"confidence":0.5,"probability":null}]}])",
       R"([{"id":1,"text":"a","start":0.0,"end":1.0,"words":[{"text":null,"word":"a","start":0.0,"end":1.0,"confidence":0.5,"probability":null,"punctuation":"!"}]}])"},
      {"[]", "[]", "[]", "[]"},
      {R"([[3,"a",0.5,1.5]])", R"([{"id":3,"text":"a","start":0.5,"end":1.5,"words":[]}])",
       R"([{"id":3,"text":"a","start":0.5,"end":1.5,"words":[]}])",
       R"([{"id":3,"text":"a","start":0.5,"end":1.5,"words":[]}])"},
      {R"([[18446744073709551615,"a",0,1,[]]])",
       R"([{"id":18446744073709551615,"text":"a","start":0.0,"end":1.0,"words":[]}])",
       R"([{"id":18446744073709551615,"text":"a","start":0.0,"end":1.0,"words":[]}])",
       R"([{"id":18446744073709551615,"text":"a","start":0.0,"end":1.0,"words":[]}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(via_text<std::vector<SubtitleSegment4>>(c.in), c.four) << c.in;
    EXPECT_EQ(via_text<std::vector<SubtitleSegment6>>(c.in), c.six) << c.in;
    EXPECT_EQ(via_text<std::vector<SubtitleSegment7>>(c.in), c.seven) << c.in;
  }
}

// A fault anywhere makes the whole list fail: when the third segment lacks `start`, the two good
// ones before it are not returned.
TEST(SubtitleSegment, ListErrors) {
  struct Case {
    const char* in;
    // Message without the "error: " prefix, which the loop below adds.
    const char* error;
  };
  // A type error points at the last character of the bad value: "3" fills columns 8 to 10 and is
  // reported at 10. A missing field is reported at the closing brace of its object, and a
  // duplicate at the end of the second key. 18446744073709551616 is one too large for 64 bits, so
  // it is read as a floating point number and gives a type error, while -1 stays an integer and
  // gives a value error.
  const Case cases[] = {
      {R"([{"id":"3","text":"a","start":0,"end":1}])",
       "invalid type: string \"3\", expected usize at line 1 column 10"},
      {R"([{"id":3.0,"text":"a","start":0,"end":1}])",
       "invalid type: floating point `3.0`, expected usize at line 1 column 10"},
      {R"([{"id":7e0,"text":"a","start":0,"end":1}])",
       "invalid type: floating point `7.0`, expected usize at line 1 column 10"},
      {R"([{"id":18446744073709551616,"text":"a","start":0,"end":1}])",
       "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 27"},
      {R"([{"id":-1,"text":"a","start":0,"end":1}])", "invalid value: integer `-1`, expected usize at line 1 column 9"},
      {R"([{"text":"a","start":0}])", "missing field `id` at line 1 column 23"},
      {R"([{"id":3,"start":0}])", "missing field `text` at line 1 column 19"},
      {R"([{"id":3,"text":null,"start":0,"end":1}])", "invalid type: null, expected a string at line 1 column 20"},
      {R"([{"id":3,"text":"a","start":0,"end":1,"words":null}])",
       "invalid type: null, expected a sequence at line 1 column 50"},
      {R"([{"id":3,"text":"a","start":0,"end":1,"end":2}])", "duplicate field `end` at line 1 column 43"},
      {R"([[3,"a",0.5]])", "invalid length 3, expected struct SubtitleSegment with 5 elements at line 1 column 12"},
      {R"([[3,"a",0.5,1.5,[],1]])", "trailing characters at line 1 column 20"},
      {R"([{"id":1,"text":"a","start":0,"end":1},{"id":2,"text":"b","start":1,"end":2},{"id":3,"text":"c","end":3}])",
       "missing field `start` at line 1 column 104"},
      {R"([{"id":1,"text":"a","start":0,"end":1,"words":[{"start":0,"end":1},{"start":0,"end":1},{"start":1}]}])",
       "missing field `end` at line 1 column 98"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[7]", "invalid type: integer `7`, expected struct SubtitleSegment at line 1 column 2"},
  };
  for (const auto& c : cases) {
    // These messages don't mention the word shape, so the same text is expected for both segment
    // types.
    EXPECT_EQ(via_text<std::vector<SubtitleSegment6>>(c.in), std::string("error: ") + c.error) << c.in;
    EXPECT_EQ(via_text<std::vector<SubtitleSegment4>>(c.in), std::string("error: ") + c.error) << c.in;
  }
}

// Checks that a nested word follows the same key order as its segment in both writers: declared
// order for text, byte order for values.
TEST(SubtitleSegment, Written) {
  SubtitleSegment6 s{3, "hello", 1.5, 2.25, {{"hello", std::nullopt, 1.5, 2.25, std::nullopt, 0.75}}};
  EXPECT_EQ(records::to_text(s),
            R"({"id":3,"text":"hello","start":1.5,"end":2.25,"words":[{"text":"hello","word":null,"start":1.5,)"
            R"("end":2.25,"confidence":null,"probability":0.75}]})");
  // Sorting reaches into the nested objects too, so `confidence` leads inside `words`.
  EXPECT_EQ(json::dump(records::to_value(s)),
            R"({"end":2.25,"id":3,"start":1.5,"text":"hello","words":[{"confidence":null,"end":2.25,)"
            R"("probability":0.75,"start":1.5,"text":"hello","word":null}]})");

  // An infinite `end` on a segment behaves like one on a word: written as null, then refused on
  // reading.
  SubtitleSegment7 inf{1, "a", 0, std::numeric_limits<double>::infinity(), {}};
  // Wrapped in brackets because the text is read back as a list of segments, which shifts the
  // columns in the error by one.
  const std::string text = "[" + records::to_text(inf) + "]";
  EXPECT_EQ(text, R"([{"id":1,"text":"a","start":0.0,"end":null,"words":[]}])");
  EXPECT_EQ(via_text<std::vector<SubtitleSegment7>>(text),
            "error: invalid type: null, expected f64 at line 1 column 42");
}

}  // namespace
