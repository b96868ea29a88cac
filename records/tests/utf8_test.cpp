/*
 * Checks UTF-8 validation, replacement of broken bytes, and trimming of white space beyond ASCII.
 */
#include "records/utf8.h"

#include <gtest/gtest.h>

namespace quorle::utf8 {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    std::string_view s;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"中文 é", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xff", false},
      {"\xC3", false},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid(c.s), c.valid) << c.s;
  // The literal is split because a hex escape takes in every hex digit that follows, so "\xffb"
  // would swallow the b.
  EXPECT_EQ(lossy("a\xff"
                  "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""}, {" \t\n ", ""}, {" a b ", "a b"}, {"\u3000x\u00A0", "x"}, {"\u2003中\u2028", "中"}, {"x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorle::utf8
