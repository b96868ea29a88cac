/*
 * Compares the JSON text of the transcription, manuscript match and translation results with
 * literals, and checks the RFC 3339 time text. The records are filled by hand and written with
 * records::to_text, and the whole string is compared, so a changed key order, number form or null
 * fails the test.
 */
#include "records/command_result.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

namespace {

using namespace quorle;
using std::chrono::system_clock;

TEST(TranscriptionResultFile, CancelledReplyIsAllEmpty) {
  EXPECT_EQ(records::to_text(TranscriptionResultFile{}),
            R"({"processing_time_sec":0,"segments":[],"vad_segments":[],"speakers":[],"srt":"","last_updated":""})");
}

TEST(TranscriptionResultFile, Written) {
  TranscriptionResultFile f;
  f.processing_time_sec = 12;
  // The start is rounded to three decimals, 1.23456 to 1.235, and the two empty optionals are
  // written as null, not left out.
  f.segments.push_back({std::nullopt, 1.23456, 2, "hi", std::nullopt});
  // The duration is end minus start in doubles and is not rounded: 0.3 - 0.1 gives
  // 0.19999999999999998. A NaN start makes the duration NaN as well, and both are written as null.
  f.vad_segments = {VadSpan::between(1.2, 3.7), VadSpan::between(0.1, 0.3), VadSpan::between(std::nan(""), 1)};
  f.speakers.push_back({"A", {0.5, 1}, {1, 2, 3, 255}, {0, 0, 0, 0}, {255, 255, 255, 128}});
  f.last_updated = "2025-03-04T05:06:07+00:00";
  EXPECT_EQ(records::to_text(f),
            R"({"processing_time_sec":12,)"
            R"("segments":[{"speaker_id":null,"start":1.235,"end":2.0,"text":"hi","words":null}],)"
            R"("vad_segments":[{"start":1.2,"end":3.7,"duration":2.5},)"
            R"({"start":0.1,"end":0.3,"duration":0.19999999999999998},{"start":null,"end":1.0,"duration":null}],)"
            R"("speakers":[{"name":"A","sample":{"start":0.5,"end":1.0},"fill":{"r":1,"g":2,"b":3,"a":255},)"
            R"("outline":{"r":0,"g":0,"b":0,"a":0},"border":{"r":255,"g":255,"b":255,"a":128}}],)"
            R"("srt":"","last_updated":"2025-03-04T05:06:07+00:00"})");
}

TEST(ManuscriptMatchResult, Written) {
  EXPECT_EQ(records::to_text(ManuscriptMatchResult{{}, 0.875}), R"({"segments":[],"confidence":0.875})");
  EXPECT_EQ(records::to_text(ManuscriptMatchResult{{}, std::nan("")}), R"({"segments":[],"confidence":null})");
}

TEST(TranslationResult, BlocksKeepByteOrder) {
  // The segment objects have their keys in alphabetical order (end, index, start, text), unlike
  // the record around them. No fallback_count is given here, and it is written as 0.
  TranslationResult t{"1\n00:00:00,000 --> 00:00:01,000\n你好\nhello\n",
                      30,
                      20,
                      10,
                      1500,
                      {{1, 0, 1, "你好"}},
                      {{1, 0, 1, "hello"}},
                      {{1, 0, 1.5, "你好\nhello"}}};
  EXPECT_EQ(records::to_text(t),
            R"({"srt":"1\n00:00:00,000 --> 00:00:01,000\n你好\nhello\n","tokens":30,"input_tokens":20,)"
            R"("output_tokens":10,"duration":1500,)"
            R"("top_language_segments":[{"end":1.0,"index":1,"start":0.0,"text":"你好"}],)"
            R"("bottom_language_segments":[{"end":1.0,"index":1,"start":0.0,"text":"hello"}],)"
            R"("segments":[{"end":1.5,"index":1,"start":0.0,"text":"你好\nhello"}],"fallback_count":0})");
}

TEST(LastUpdated, Rfc3339WithFewestFractionDigits) {
  // 2025-03-04T05:06:07Z
  const system_clock::time_point base{std::chrono::seconds(1741064767)};
  struct Case {
    std::chrono::nanoseconds after;
    const char* text;
  };
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 120 ms gives .120. The
  // last row rolls the minute over, as 05:06:07 plus 53 seconds is 05:07:00.
  const Case cases[] = {
      {std::chrono::nanoseconds(0), "2025-03-04T05:06:07+00:00"},
      {std::chrono::milliseconds(120), "2025-03-04T05:06:07.120+00:00"},
      {std::chrono::microseconds(1), "2025-03-04T05:06:07.000001+00:00"},
      {std::chrono::nanoseconds(5), "2025-03-04T05:06:07.000000005+00:00"},
      {std::chrono::hours(24 * 302) + std::chrono::seconds(53), "2025-12-31T05:07:00+00:00"},
  };
  for (const auto& c : cases) {
    const auto at = base + std::chrono::duration_cast<system_clock::duration>(c.after);
    EXPECT_EQ(rfc3339_utc(at), c.text);
    // The clock is passed in as a callable, so a fixed moment can stand for the current time.
    EXPECT_EQ(rfc3339_now([at] { return at; }), c.text);
  }
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
}

}  // namespace
