// tokenizer.bin read from bytes the test writes, and the two ways ids become text.

#include "engine/core/moonshine_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fixtures.h"

namespace {

namespace qt = quorle::testing;

// The bytes are a std::string because a tokenizer file holds zero bytes. A failing case must set
// the line, since the loop builds a std::string from it; passing cases leave it null.
struct LoadCase {
  const char* name;
  std::string bytes;
  bool ok;
  std::vector<size_t> lengths;  // of the tokens read, when ok
  const char* line;             // what stderr holds, when not ok ("%s" is the path)
};

TEST(MoonshineTokenizer, FileLayoutTable) {
  // A first byte of 128 or more takes a second: the length is the first less 128, plus 128 times
  // the second. 81 01 gives 1 + 128 = 129.
  const std::string many = std::string("\x81\x01", 2) + std::string(129, 'a');
  // All eight bits of the second byte count, so FF FF is 127 + 255 * 128 = 32767, where LEB128
  // would read on.
  const std::string widest = std::string("\xFF\xFF", 2) + std::string(32767, 'b');
  const std::vector<LoadCase> cases = {
      {"single zero byte is one empty token", std::string(1, '\0'), true, {0}, nullptr},
      {"two length bytes announce 129", many, true, {129}, nullptr},
      {"80 00 is empty too", std::string("\x80\x00\x02hi", 5), true, {0, 2}, nullptr},
      {"FF FF is the widest", widest, true, {32767}, nullptr},
      {"LEB128 below 16384 reads alike", std::string("\x90\x03", 2) + std::string(400, 'c'), true, {400}, nullptr},
      {"empty file", "", false, {}, "load: no tokens found in '%s'\n"},
      {"end after a first length byte",
       std::string("\x01x\x85", 3),
       false,
       {},
       "load: unexpected EOF reading length\n"},
      {"end inside the bytes",
       std::string("\x05"
                   "abc",
                   4),
       false,
       {},
       "load: unexpected EOF reading token bytes\n"},
  };
  qt::TempDir dir;
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / "tokenizer.bin").string();
    qt::write_file(path, c.bytes);
    moonshine_tokenizer tok;
    // A load that appended instead of replacing would fail the size check below.
    tok.tokens = {"stale"};
    testing::internal::CaptureStderr();
    const bool ok = moonshine_tokenizer_load(tok, path.c_str());
    // Taken before the ASSERT, which leaves the test on a mismatch and would leave the capture
    // open.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(err, "");
      ASSERT_EQ(tok.tokens.size(), c.lengths.size());
      for (size_t i = 0; i < c.lengths.size(); ++i) EXPECT_EQ(tok.tokens[i].size(), c.lengths[i]) << i;
    } else {
      std::string want = c.line;
      // The path is known only at run time; lines without %s stay as they are.
      if (const size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
      EXPECT_EQ(err, want);
    }
  }
  moonshine_tokenizer tok;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(moonshine_tokenizer_load(tok, (dir / "absent.bin").c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "load: failed to open '" + (dir / "absent.bin").string() + "'\n");
}

TEST(MoonshineTokenizer, DecodingAndTokenText) {
  moonshine_tokenizer tok;
  // The index is the id, so 12 is the last valid one. E2 96 81 is the UTF-8 form of U+2581, which
  // becomes a space.
  tok.tokens = {
      "<s>",   "</s>", "\xE2\x96\x81Hello", "\xE2\x96\x81world", ".", "<0x0A>", "<>", "<a", "\t ", "\n", "\xE2\x96",
      "\x81x", ""};
  struct Case {
    std::vector<int32_t> ids;
    const char* text;
  };
  // Bracketed tokens such as <s> and <0x0A> add nothing, but <> and <a are plain text. Ids out of
  // range are skipped.
  const std::vector<Case> cases = {
      {{2, 3, 4}, "Hello world."},
      {{0, 2, 5, 1}, "Hello"},
      {{-1, 999999}, ""},
      {{6, 7}, "<><a"},
      {{2, 8}, "Hello"},    // a trailing tab and space go
      {{2, 9}, "Hello\n"},  // a trailing line feed stays
      {{8, 8}, ""},         // only spaces and tabs
      {{10, 11}, "x"},      // a marker split over two tokens is still a space, then trimmed
      {{12, 4}, "."},
  };
  for (const Case& c : cases) EXPECT_EQ(moonshine_tokenizer_decode(tok, c.ids), c.text);
  // A single token's text is not trimmed: id 2 keeps the leading space that decoding drops. Id 13
  // is one past the end.
  const std::vector<std::pair<int32_t, const char*>> texts = {{2, " Hello"}, {0, ""},  {5, ""}, {6, "<>"},
                                                              {8, "\t "},    {-1, ""}, {13, ""}};
  for (const auto& [id, text] : texts) EXPECT_EQ(moonshine_tokenizer_token_text(tok, id), text) << id;
}

}  // namespace
