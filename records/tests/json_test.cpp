/*
 * Exercises the JSON layer beneath the records: the text of floating point numbers, the parser
 * with its error positions, the writer, and the StringOrNumber reader. Fast paths are checked
 * against a general method, on chosen edge values and on pseudo-random ones. Several tests send
 * text through both parser and writer, so a change in one can show up in a test of the other.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "records/json.h"
#include "records/record.h"

namespace {

using quorle::json::format_f32;
using quorle::json::format_f64;
using quorle::json::parse;
using quorle::records::from_text;
using quorle::records::from_value;
using quorle::records::Json;

TEST(FloatForm, Double) {
  struct Case {
    double v;
    const char* text;
  };
  // Plain decimals are used from 0.00001 up to below 1e16 and an exponent outside that range.
  // Whole values keep ".0" so that they read back as floats, and the sign of zero is kept. NaN and
  // infinity become null.
  const Case cases[] = {
      {1e16, "1e16"},        {1e15, "1000000000000000.0"},
      {0.1, "0.1"},          {2, "2.0"},
      {0.00001, "0.00001"},  {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},    {-0.0, "-0.0"},
      {0.0, "0.0"},          {123.25, "123.25"},
      {1.23456e20, "1.23456e20"}, {-2.5, "-2.5"},
      {5e-324, "5e-324"},    {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.text;
}

TEST(FloatForm, Single) {
  struct Case {
    float v;
    const char* text;
  };
  // The limits differ from those for double: 0.000001 is still plain, and 1e13 already takes an
  // exponent. The digits are the shortest that identify the float, so 0.9f is "0.9"; widened to
  // double first, it would show 0.8999999761581421.
  const Case cases[] = {
      {0.9f, "0.9"},           {1e13f, "1e13"},   {1e12f, "1000000000000.0"},
      {0.000001f, "0.000001"}, {1e-7f, "1e-7"},   {2.0f, "2.0"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.v), c.text) << c.text;
}

// Whole thousandths (rounded times) take a shortcut in the writer; its text
// must be the one the general shortest-digits form gives.
TEST(FloatForm, WriterAgreesWithGeneralForm) {
  // The pair around 549755813.888 straddles 2^39 thousandths. Values such as 0.0005 and 0.1 + 0.2
  // are close to whole thousandths without being such, and must keep all their digits.
  std::vector<double> values = {0.001,       -0.001,      0.005,        0.1,          0.12,          1.5,
                                2.0,         -2.0,        999.999,      1000.0,       1000.001,      -0.0,
                                0.0005,      0.0015,      1234567.891,  549755813.887, 549755813.888, 1e9 + 0.001,
                                0.1 + 0.2,   1.0 / 3,     1e-7,         5e-324,       1e300,         123456.7};
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int k = 0; k < 20000; ++k) {
    // The remainder is made signed before the shift, as an unsigned subtraction would wrap below
    // zero. A remainder of 1000000001500 gives 1500 thousandths, hence 1.5; the range is -1e9 to
    // just under 1e9.
    const auto m = static_cast<std::int64_t>(rng() % 2000000000000ULL) - 1000000000000LL;
    values.push_back(static_cast<double>(m) / 1000.0);
  }
  for (double v : values) EXPECT_EQ(quorle::json::dump(Json(v)), format_f64(v)) << format_f64(v);
}

// Short decimals are read without the general conversion; the value must be
// the correctly rounded one all the same.
TEST(JsonText, DecimalsReadExactly) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it has to be rounded. 1e22 is the
  // largest power of ten that is exact in a double, and 1e23 is the first that is not.
  std::vector<std::string> texts = {"0.1",   "-0.0",  "0.48809865", "123456789012345.6", "9007199254740993.0",
                                    "1e22",  "1e23",  "1.5e-22",    "4.9e-324",          "0.000000000000000000001",
                                    "-12.5e3", "1E+2", "0.30000000000000004", "7e-23", "100000000000000000000000.0"};
  std::mt19937_64 rng(11);
  for (int k = 0; k < 20000; ++k) {
    std::string digits = std::to_string(rng() % 1000000000000000ULL);
    // The point falls after at least one digit, as JSON requires. With digits "12345" and point 2
    // the text is "12.345"; with point 5 nothing is left over and "0" is added, giving "12345.0".
    const std::size_t point = 1 + rng() % digits.size();
    std::string text = digits.substr(0, point);
    text += '.';
    text += point < digits.size() ? digits.substr(point) : "0";
    // The cast to int comes before the subtraction, so exponents run from -25 to 25 instead of
    // wrapping.
    if (k % 2) text += 'e' + std::to_string(static_cast<int>(rng() % 51) - 25);
    if (k % 3 == 0) text.insert(0, 1, '-');
    texts.push_back(text);
  }
  for (const auto& text : texts) {
    double want = 0;
    std::from_chars(text.data(), text.data() + text.size(), want);
    auto v = parse(text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error();
    // The bits are compared because == would take -0.0 and 0.0 as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v->get<double>()), std::bit_cast<std::uint64_t>(want)) << text;
  }
}

// Syntax errors of whole texts, with the position where reading stopped.
TEST(JsonText, SyntaxErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The column counts the bytes consumed on the current line, so at the end of input it points at
  // the last one, and for empty text it is 0. A wrong letter and a text that stops early give
  // different messages: "nux" against "nul". 1e400 is an error, not infinity.
  const Case cases[] = {
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nux", "expected ident at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"[\n  1,\n  ]", "trailing comma at line 3 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonText, NestingLimit) {
  // 127 open arrays are accepted. The 128th is refused at its own bracket, which is why the error
  // below names column 128.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).ok());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonText, ValuesAndNumbers) {
  // Two of these integers turn into floats: 18446744073709551616 is one more than the largest
  // unsigned 64-bit value, and -0 would lose its sign as an integer.
  auto v = parse(R"({"b":[1,-2,2.0,2e0,18446744073709551616,-0],"a":"\u00e9\ud83d\ude00","a":"last"})");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ((*v)["a"], "last");  // a repeated key keeps its last value
  const auto& b = (*v)["b"];
  // Integers without a sign are stored as unsigned and negative ones as signed, so code that tests
  // the kind must expect both.
  EXPECT_TRUE(b[0].is_number_unsigned());
  EXPECT_TRUE(b[1].is_number_integer());
  EXPECT_TRUE(b[2].is_number_float());
  EXPECT_TRUE(b[3].is_number_float());
  EXPECT_TRUE(b[4].is_number_float());
  EXPECT_TRUE(b[5].is_number_float());
  EXPECT_TRUE(std::signbit(b[5].get<double>()));
  EXPECT_EQ(quorle::json::dump(*v), R"({"a":"last","b":[1,-2,2.0,2.0,1.8446744073709552e19,-0.0]})");
  // The two escapes are halves of one character and are joined into a single four-byte UTF-8
  // sequence.
  EXPECT_EQ(quorle::json::dump(*parse("\"\\ud83d\\ude00\"")), "\"\xF0\x9F\x98\x80\"");
}

TEST(JsonText, AByteOrderMarkBeforeTheFileIsSkipped) {
  auto v = parse("\xEF\xBB\xBF{\"segments\":[]}");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_TRUE((*v)["segments"].is_array());
  // only at the start: anywhere else it is a character like any other
  EXPECT_EQ(parse("[\xEF\xBB\xBF" "1]").error(), "expected value at line 1 column 2");
  // Just one mark is skipped, and it does not count towards the column: the second mark is
  // reported at column 1.
  EXPECT_EQ(parse("\xEF\xBB\xBF\xEF\xBB\xBF" "1").error(), "expected value at line 1 column 1");
  // The literal is split because "a" is a hex digit and would otherwise be taken into the \xBF
  // escape.
  auto inside = parse("\"\xEF\xBB\xBF" "a\"");
  ASSERT_TRUE(inside.ok()) << inside.error();
  EXPECT_EQ(*inside, "\xEF\xBB\xBF" "a");
}

TEST(JsonWriter, EscapesAndIndentation) {
  Json v = Json::object();
  v["Z"] = "a\"b\\c\n\t\x01中";
  v["a"] = Json::array();
  v["b"] = Json::object();
  v["c"] = {1, Json::object({{"k", nullptr}})};
  EXPECT_EQ(quorle::json::dump(v), "{\"Z\":\"a\\\"b\\\\c\\n\\t\\u0001中\",\"a\":[],\"b\":{},\"c\":[1,{\"k\":null}]}");
  // Empty arrays and objects stay on one line even when indented.
  EXPECT_EQ(quorle::json::dump(v, quorle::json::Style::Indented),
            "{\n  \"Z\": \"a\\\"b\\\\c\\n\\t\\u0001中\",\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n"
            "      \"k\": null\n    }\n  ]\n}");
}

TEST(JsonWriter, BrokenUtf8IsWrittenAsReplacementCharacters) {
  // EF BF BD is the replacement character U+FFFD. A character cut short gives one mark for all its
  // bytes, not one per byte.
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"\xB7", "\"\xEF\xBF\xBD\""},                     // a lone continuation byte, as a token may end
      {"ab\xE4\xB8", "\"ab\xEF\xBF\xBD\""},            // a character cut at the end: one mark
      {"\xE4\xB8\xADx\xFF\"", "\"中x\xEF\xBF\xBD\\\"\""},  // escapes still follow
      {"中文", "\"中文\""},                                   // valid text as it is
  };
  for (const auto& c : cases) {
    const std::string written = quorle::json::dump(Json(c.text));
    EXPECT_EQ(written, c.written) << c.text;
    // Whatever bytes went in, the text that comes out has to be valid JSON again.
    EXPECT_TRUE(quorle::json::parse(written).ok()) << written;
  }
}

TEST(StringOrNumber, Reading) {
  using quorle::records::StringOrNumber;
  struct Case {
    const char* text;
    int value;
    const char* error;  // nullptr when it reads
  };
  // This message stands for any JSON that is neither a string nor an integer in the range of int,
  // so 7.0 and 2147483648 share it.
  const char* untagged = "data did not match any variant of untagged enum StringOrNumber";
  // A string is read strictly as a 32-bit integer: one leading sign is fine, but blanks and
  // decimals are not. Its errors are more precise than those for numbers, telling too large from
  // too small.
  const Case cases[] = {
      {"\"7\"", 7, nullptr},
      {"\"+7\"", 7, nullptr},
      {"\"-0\"", 0, nullptr},
      {"-5", -5, nullptr},
      {"2147483647", 2147483647, nullptr},
      {"\" 7\"", 0, "invalid digit found in string"},
      {"\"\"", 0, "cannot parse integer from empty string"},
      {"\"+\"", 0, "invalid digit found in string"},
      {"\"3.0\"", 0, "invalid digit found in string"},
      {"\"2147483648\"", 0, "number too large to fit in target type"},
      {"\"-2147483649\"", 0, "number too small to fit in target type"},
      {"7.0", 0, untagged},
      {"2147483648", 0, untagged},
      {"true", 0, untagged},
      {"null", 0, untagged},
      {"[1]", 0, untagged},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_TRUE(parsed.ok());
    // Both routes must agree on the value and the message; only the text route adds a position.
    auto from_val = from_value<StringOrNumber>(*parsed);
    auto from_txt = from_text<StringOrNumber>(c.text);
    if (c.error) {
      ASSERT_FALSE(from_val.ok()) << c.text;
      EXPECT_EQ(from_val.error(), c.error) << c.text;
      ASSERT_FALSE(from_txt.ok()) << c.text;
      // From text the whole value is taken first, so the position lies after it.
      EXPECT_EQ(from_txt.error(),
                std::string(c.error) + " at line 1 column " + std::to_string(std::string(c.text).size()));
    } else {
      ASSERT_TRUE(from_val.ok()) << c.text << ": " << from_val.error();
      EXPECT_EQ(from_val->value, c.value);
      ASSERT_TRUE(from_txt.ok()) << c.text;
      EXPECT_EQ(from_txt->value, c.value);
    }
  }
}

}  // namespace
