/*
 * Checks the rules that turn JSON into records and back. Two small record types declare their
 * fields, and two helpers send the same input along two routes, straight from text or through a
 * parsed value first, then write the result back compact. A table row can so compare both routes
 * as plain text. The routes share the field rules but differ in places: errors from text carry a
 * position, and a repeated key is refused only in text. The later tests cover lists, key order,
 * integers built in code and very deep input.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "records/record.h"

// A record with one field of each kind the rules distinguish.
struct Sample {
  std::string name;
  std::uint32_t count = 0;
  // Missing from an object, it reads as none, and none is written as null. The array form still
  // needs its place filled: ["a",1] fails with length 2.
  std::optional<std::string> note;
  // Whole numbers are accepted and come back with a fraction, so 3 is written as 3.0.
  double ratio = 0;
  std::vector<std::int64_t> ids;
  // The initialiser is false while the record's default is true, so a reader that kept the
  // initialiser for a missing key would fail the first case.
  bool flag = false;
  // Stored under the key Z and dropped from the output when empty, unlike note, which stays as
  // null.
  std::optional<std::string> zone;
};

template <>
struct quorle::records::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr bool array_form = true;
  // The order here sets both the key order in written text and the positions in the array form.
  // The defaulted fields may be missing; name, count and ratio may not.
  static constexpr auto fields = std::tuple{
      field("name", &Sample::name),
      field("count", &Sample::count),
      field("note", &Sample::note),
      field("ratio", &Sample::ratio),
      field("ids", &Sample::ids).defaulted(),
      field("flag", &Sample::flag).defaulted(+[] { return true; }),
      field("Z", &Sample::zone).defaulted().omit_when_none(),
  };
};

struct NoArray {
  std::string a;
};
// With no array_form member this record reads from an object only, so ["x"] is a type error here
// and not a one-element record.
template <>
struct quorle::records::Record<NoArray> {
  static constexpr std::string_view name = "NoArray";
  static constexpr auto fields = std::tuple{field("a", &NoArray::a)};
};

namespace {

using quorle::json::parse;
using quorle::records::from_text;
using quorle::records::from_value;
using quorle::records::to_text;
using quorle::records::to_value;

struct Case {
  const char* text;
  const char* from_text;   // written back compact, or the error with its position
  const char* from_value;  // the same after parsing into a value first
};

template <class T>
std::string via_text(const char* text) {
  auto r = from_text<T>(text);
  return r ? to_text(*r) : "error: " + r.error();
}
template <class T>
std::string via_value(const char* text) {
  // Parsing first folds repeated keys into one and keeps the last value, so count 1 followed by
  // count 2 reads as 2 here but is an error in via_text.
  auto v = parse(text);
  // The separate prefix shows that the text failed before the record rules ran, as with the
  // trailing comma case.
  if (!v) return "parse error: " + v.error();
  auto r = from_value<T>(*v);
  return r ? to_text(*r) : "error: " + r.error();
}

TEST(RecordRules, ReadAndWriteBack) {
  // For a scalar of the wrong type the column is that of its last character: null in {"name":null
  // ends at column 12. A map where a list is wanted is reported before its brace is consumed, so
  // the ids case gives 38 although the brace is the 39th character. The count limit is tested with
  // 4294967296, one past the largest u32.
  const Case cases[] = {
      {R"({"name":"a","count":1,"note":null,"ratio":3})",
       R"({"name":"a","count":1,"note":null,"ratio":3.0,"ids":[],"flag":true})",
       R"({"name":"a","count":1,"note":null,"ratio":3.0,"ids":[],"flag":true})"},
      // Undeclared keys are skipped whatever they hold.
      {R"({"x":{"y":[1,{"z":null}]},"name":"a","count":1,"ratio":0.5,"Z":"q"})",
       R"({"name":"a","count":1,"note":null,"ratio":0.5,"ids":[],"flag":true,"Z":"q"})",
       R"({"name":"a","count":1,"note":null,"ratio":0.5,"ids":[],"flag":true,"Z":"q"})"},
      {R"({"name":null,"count":1,"ratio":1})",
       "error: invalid type: null, expected a string at line 1 column 12",
       "error: invalid type: null, expected a string"},
      {R"({"name":"a","count":3.0,"ratio":1})",
       "error: invalid type: floating point `3.0`, expected u32 at line 1 column 23",
       "error: invalid type: floating point `3.0`, expected u32"},
      {R"({"name":"a","count":-1,"ratio":1})",
       "error: invalid value: integer `-1`, expected u32 at line 1 column 22",
       "error: invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","count":4294967296,"ratio":1})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 30",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","count":1,"count":2,"ratio":1})",
       "error: duplicate field `count` at line 1 column 29",
       R"({"name":"a","count":2,"note":null,"ratio":1.0,"ids":[],"flag":true})"},
      {R"({"name":"a","ratio":1})", "error: missing field `count` at line 1 column 22",
       "error: missing field `count`"},
      {R"({"name":"a","count":1,"ratio":"1"})",
       "error: invalid type: string \"1\", expected f64 at line 1 column 33",
       "error: invalid type: string \"1\", expected f64"},
      {R"({"name":"a","count":1,"ratio":1,"ids":{}})",
       "error: invalid type: map, expected a sequence at line 1 column 38",
       "error: invalid type: map, expected a sequence"},
      {R"({"name":"a","count":1,"ratio":1,"flag":null})",
       "error: invalid type: null, expected a boolean at line 1 column 43",
       "error: invalid type: null, expected a boolean"},
      {R"("a\"b")", "error: invalid type: string \"a\\\"b\", expected struct Sample at line 1 column 6",
       "error: invalid type: string \"a\\\"b\", expected struct Sample"},
      {"7", "error: invalid type: integer `7`, expected struct Sample at line 1 column 1",
       "error: invalid type: integer `7`, expected struct Sample"},
      // Array form: trailing defaulted fields may be left off, others may not.
      {R"(["a",1,null,2.5])", R"({"name":"a","count":1,"note":null,"ratio":2.5,"ids":[],"flag":true})",
       R"({"name":"a","count":1,"note":null,"ratio":2.5,"ids":[],"flag":true})"},
      {R"(["a",1,null,2.5,[-3],false,"z"])",
       R"({"name":"a","count":1,"note":null,"ratio":2.5,"ids":[-3],"flag":false,"Z":"z"})",
       R"({"name":"a","count":1,"note":null,"ratio":2.5,"ids":[-3],"flag":false,"Z":"z"})"},
      {R"(["a",1,null])", "error: invalid length 3, expected struct Sample with 7 elements at line 1 column 12",
       "error: invalid length 3, expected struct Sample with 7 elements"},
      {R"(["a",1])", "error: invalid length 2, expected struct Sample with 7 elements at line 1 column 7",
       "error: invalid length 2, expected struct Sample with 7 elements"},
      {R"(["a",1,null,2.5,[],true,null,8])", "error: trailing characters at line 1 column 30",
       "error: invalid length 8, expected fewer elements in array"},
      {R"(["a",1,null,2.5,[],true,null,])", "error: trailing comma at line 1 column 30",
       "parse error: trailing comma at line 1 column 30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(via_text<Sample>(c.text), c.from_text) << c.text;
    EXPECT_EQ(via_value<Sample>(c.text), c.from_value) << c.text;
  }
}

TEST(RecordRules, ArrayFormOnlyWhereDeclared) {
  // Column 0, because the sequence is refused before its opening bracket is consumed.
  EXPECT_EQ(via_text<NoArray>(R"(["x"])"), "error: invalid type: sequence, expected struct NoArray at line 1 column 0");
  EXPECT_EQ(via_value<NoArray>(R"(["x"])"), "error: invalid type: sequence, expected struct NoArray");
  EXPECT_EQ(via_text<NoArray>(R"({"a":"x"})"), R"({"a":"x"})");
}

TEST(RecordRules, ListsFailOnTheirFirstBadElement) {
  using List = std::vector<NoArray>;
  // The second element closes at column 18 without its a, and reading stops there; the wrong type
  // in the third element is not reported.
  EXPECT_EQ(via_text<List>(R"([{"a":"x"},{"b":1},{"a":2}])"), "error: missing field `a` at line 1 column 18");
  EXPECT_EQ(via_value<List>(R"([{"a":"x"},{"b":1}])"), "error: missing field `a`");
  EXPECT_EQ(via_value<List>(R"({"a":"x"})"), "error: invalid type: map, expected a sequence");
  EXPECT_EQ(via_text<List>("[]"), "[]");
}

TEST(RecordRules, ValueKeysInByteOrder) {
  Sample s{"n", 1, std::nullopt, 0.5, {}, true, "zz"};
  auto v = to_value(s);
  // A value sorts its keys by byte, which puts the capital Z before the lower-case names. Writing
  // the record straight to text keeps the declared order instead, with Z last.
  EXPECT_EQ(quorle::json::dump(v), R"({"Z":"zz","count":1,"flag":true,"ids":[],"name":"n","note":null,"ratio":0.5})");
  EXPECT_EQ(to_text(s, quorle::json::Style::Indented),
            "{\n  \"name\": \"n\",\n  \"count\": 1,\n  \"note\": null,\n  \"ratio\": 0.5,\n  \"ids\": [],\n"
            "  \"flag\": true,\n  \"Z\": \"zz\"\n}");
}

TEST(RecordRules, IntegersBuiltInCodeReadByValue) {
  // A value built in code holds even non-negative numbers as signed integers.
  using quorle::records::Json;
  using quorle::records::StringOrNumber;
  struct Case {
    Json value;
    const char* u32;
    const char* son;
  };
  // The two targets have different ranges. 4294967295 still fits u32 but is past the i32 limit
  // that StringOrNumber accepts, 2147483647 fits both, and -1 fits only StringOrNumber. The check
  // must go by the number itself, not by whether it is stored as signed.
  const Case cases[] = {
      {Json(std::int64_t{4294967295}), "4294967295", "error: data did not match any variant of untagged enum StringOrNumber"},
      {Json(std::int64_t{4294967296}), "error: invalid value: integer `4294967296`, expected u32",
       "error: data did not match any variant of untagged enum StringOrNumber"},
      {Json(std::int64_t{2147483647}), "2147483647", "2147483647"},
      {Json(std::int64_t{-1}), "error: invalid value: integer `-1`, expected u32", "-1"},
  };
  auto show = [](auto r) { return r ? to_text(*r) : "error: " + r.error(); };
  for (const auto& c : cases) {
    EXPECT_EQ(show(from_value<std::uint32_t>(c.value)), c.u32) << c.value;
    EXPECT_EQ(show(from_value<StringOrNumber>(c.value)), c.son) << c.value;
  }
}

TEST(RecordRules, DeepSkippedValueDoesNotExhaustTheStack) {
  // The 200000 nested arrays sit under a key the record does not declare. Skipping them with one
  // stack frame per level could overflow the stack and end the whole test program.
  std::string text = R"({"a":"x","deep":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  auto r = from_text<NoArray>(text);
  // Stops the test here on failure, since the next line reads through the result.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->a, "x");
}

}  // namespace
