/*
 * Checks how segments and their timed words are read from JSON and written back. Tables run inputs
 * through a parsed value or straight from text, and a last test compares the two written forms of
 * one segment built in code. Along the way they fix the rounding of times, the second names
 * accepted for word keys, and what becomes of numbers JSON cannot hold.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/segment.h"

namespace {

using quorle::Segment;
using quorle::WordTimestamp;
using quorle::json::parse;
using quorle::records::from_text;
using quorle::records::from_value;
using quorle::records::to_text;
using quorle::records::to_value;

template <class T>
std::string via_value(const std::string& text) {
  auto v = parse(text);
  if (!v) return "parse error: " + v.error();
  auto r = from_value<T>(*v);
  return r ? to_text(*r) : "error: " + r.error();
}
template <class T>
std::string via_text(const std::string& text) {
  auto r = from_text<T>(text);
  return r ? to_text(*r) : "error: " + r.error();
}

TEST(Segment, ReadFromValueAndWriteBack) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Times are written to three decimals with halves going away from zero: 12.3456789 gives 12.346
  // and -0.0005 gives -0.001. A word may use text for word and probability for confidence, but
  // both names together count as a duplicate, even in a parsed value where the keys differ. A
  // confidence of 1e40 is too large for a float and is written as null. The array form needs all
  // five places, including a final null for words.
  const Case cases[] = {
      {R"({"start":0,"end":1,"text":"a"})",
       R"({"speaker_id":null,"start":0.0,"end":1.0,"text":"a","words":null})"},
      {R"({"start":12.3456789,"end":1.23456,"text":"","words":[]})",
       R"({"speaker_id":null,"start":12.346,"end":1.235,"text":"","words":[]})"},
      {R"({"start":0.0005,"end":-0.0005,"text":"t","speaker_id":"S1","words":null})",
       R"({"speaker_id":"S1","start":0.001,"end":-0.001,"text":"t","words":null})"},
      {R"({"start":0,"end":1,"text":"a","words":[{"text":"hi","start":1,"end":1.5,"probability":0.9}]})",
       R"({"speaker_id":null,"start":0.0,"end":1.0,"text":"a","words":[{"word":"hi","start":1.0,"end":1.5,"confidence":0.9}]})"},
      {R"({"start":0,"end":1,"text":"a","words":[{"word":"x","start":0,"end":1,"confidence":1e40}]})",
       R"({"speaker_id":null,"start":0.0,"end":1.0,"text":"a","words":[{"word":"x","start":0.0,"end":1.0,"confidence":null}]})"},
      {R"([null,0.5,1.25,"hi",null])", R"({"speaker_id":null,"start":0.5,"end":1.25,"text":"hi","words":null})"},
      {R"([null,0.5,1.25,"hi"])", "error: invalid length 4, expected struct Segment with 5 elements"},
      {R"([null,0.5,1.25,"hi",null,1])", "error: invalid length 6, expected fewer elements in array"},
      {R"({"start":"1","end":1,"text":"a"})", "error: invalid type: string \"1\", expected f64"},
      {R"({"start":1,"end":1})", "error: missing field `text`"},
      {R"("s")", "error: invalid type: string \"s\", expected struct Segment"},
      {R"({"start":0,"end":1,"text":"a","words":[{"word":"x","text":"y","start":0,"end":1}]})",
       "error: duplicate field `word`"},
      {R"({"start":0,"end":1,"text":"a","words":[{"word":"x","start":0,"end":1,"probability":1,"confidence":1}]})",
       "error: duplicate field `confidence`"},
      {R"({"start":0,"end":1,"text":"a","words":[["w",0,1]]})",
       "error: invalid length 3, expected struct WordTimestamp with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(via_value<Segment>(c.in), c.out) << c.in;
}

TEST(Segment, ReadFromText) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The column points at the closing quote of the repeated key: the second "start" ends at column
  // 18.
  const Case cases[] = {
      {R"({"start":1,"start":2,"end":3,"text":"a"})", "error: duplicate field `start` at line 1 column 18"},
      {R"([null,0.5,1.25,"hi"])", "error: invalid length 4, expected struct Segment with 5 elements at line 1 column 20"},
      {R"([null,0.5,1.25,"hi",null,1])", "error: trailing characters at line 1 column 26"},
      {R"({"start":0,"end":1,"text":"a","words":[{"text":"x","start":0,"end":1,"word":"y"}]})",
       "error: duplicate field `word` at line 1 column 75"},
  };
  for (const auto& c : cases) EXPECT_EQ(via_text<Segment>(c.in), c.out) << c.in;
  // The same repeated key parsed into a value first keeps the last value.
  EXPECT_EQ(via_value<Segment>(R"({"start":1,"start":2,"end":3,"text":"a"})"),
            R"({"speaker_id":null,"start":2.0,"end":3.0,"text":"a","words":null})");
}

TEST(Segment, WrittenToValue) {
  Segment s{std::nullopt, 1.23456, 2, "a\"\n中", std::vector<WordTimestamp>{{"w", 0.0004, 1, 0.9f}}};
  // The value holds confidence as a double, so 0.9f shows its widened digits, while direct text
  // below uses the float's shortest form, 0.9. Keys are sorted here and in declared order there.
  EXPECT_EQ(quorle::json::dump(to_value(s)),
            R"({"end":2.0,"speaker_id":null,"start":1.235,"text":"a\"\n中",)"
            R"("words":[{"confidence":0.8999999761581421,"end":1.0,"start":0.0,"word":"w"}]})");
  EXPECT_EQ(to_text(s), R"({"speaker_id":null,"start":1.235,"end":2.0,"text":"a\"\n中",)"
                        R"("words":[{"word":"w","start":0.0,"end":1.0,"confidence":0.9}]})");
  std::vector<Segment> list{s, s};
  auto back = from_value<std::vector<Segment>>(to_value(list));
  // Must hold before the list is read through the result below.
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].text, s.text);
  // JSON has no NaN, so the time is written as null and the text stays valid.
  Segment nan{std::nullopt, std::nan(""), 1, "", std::nullopt};
  EXPECT_EQ(to_text(nan), R"({"speaker_id":null,"start":null,"end":1.0,"text":"","words":null})");
}

}  // namespace
