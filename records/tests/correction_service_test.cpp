/*
 * Checks the records exchanged with the correction service in both directions. Replies are read
 * from JSON text and written back, so one string shows which fields were kept, defaulted or
 * dropped, and a failed read shows its error instead. Requests are only written, and their text is
 * compared with literals.
 */
#include "records/correction_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "records/tests/read_back.h"

namespace {

using namespace quorle;
using quorle::testing::via_text;

// The expected text is either the record written back or "error: " followed by the reader's
// message.
struct Case {
  const char* in;
  const char* out;
};

TEST(CorrectionResult, ReadFromReplyAndWritten) {
  // In object form the optional fields may be absent and unknown keys such as extra are dropped.
  // In array form the fields go by position and all nine must be there, so the list of three fails
  // although the six it lacks are optional. A wrong string is reported just after its closing
  // quote, a wrong map just before its opening brace.
  const Case cases[] = {
      {R"({"success":true,"result":{"type":"t","srt":"1","old_srt":"0"}})",
       R"({"type":"t","srt":"1","old_srt":"0","task_id":null,"token":null,"call_nums":null,"duration":null,)"
       R"("remain_call_nums":null,"changePoints":null})"},
      {R"({"success":true,"result":{"type":"t","srt":"","old_srt":"","task_id":9223372036854775807,"token":"k",)"
       R"("call_nums":-2147483648,"duration":1.5,"remain_call_nums":7,"changePoints":3,"extra":[1]}})",
       R"({"type":"t","srt":"","old_srt":"","task_id":9223372036854775807,"token":"k","call_nums":-2147483648,)"
       R"("duration":1.5,"remain_call_nums":7,"changePoints":3})"},
      {R"({"success":true,"result":{"type":"t","srt":"","old_srt":"","task_id":-9223372036854775808}})",
       R"({"type":"t","srt":"","old_srt":"","task_id":-9223372036854775808,"token":null,"call_nums":null,)"
       R"("duration":null,"remain_call_nums":null,"changePoints":null})"},
      {R"([true,null,["t","a","b",null,null,null,2,null,null]])",
       R"({"type":"t","srt":"a","old_srt":"b","task_id":null,"token":null,"call_nums":null,"duration":2.0,)"
       R"("remain_call_nums":null,"changePoints":null})"},
      {R"({"success":true,"result":{"type":"t","srt":"","old_srt":"","task_id":"1"}})",
       "error: invalid type: string \"1\", expected i64 at line 1 column 72"},
      {R"({"success":true,"result":{"type":"t","srt":"","old_srt":"","call_nums":"1"}})",
       "error: invalid type: string \"1\", expected i32 at line 1 column 74"},
      {R"({"success":true,"result":{"type":"t","srt":""}})", "error: missing field `old_srt` at line 1 column 46"},
      {R"([true,{"type":"t","srt":"","old_srt":""},null])",
       "error: invalid type: map, expected a string at line 1 column 6"},
      {R"([true,null,["t","a","b"]])",
       "error: invalid length 3, expected struct CorrectionResult with 9 elements at line 1 column 24"},
      {R"({"result":null})", "error: missing field `success` at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto r = records::from_text<CorrectionResponse>(c.in);
    // The error is tested first because the result may only be looked at after a successful read.
    // Only the inner result is written back, so the success flag does not show in the expected
    // text.
    std::string got = !r ? "error: " + r.error() : r->result ? records::to_text(*r->result) : "no result";
    EXPECT_EQ(got, c.out) << c.in;
  }
  // JSON text cannot carry a NaN, so this record is built by hand to reach the null that the
  // writer puts in its place.
  CorrectionResult nan{"t", "", "", std::nullopt, std::nullopt, std::nullopt, std::nan(""), std::nullopt, std::nullopt};
  EXPECT_NE(records::to_text(nan).find(R"("duration":null)"), std::string::npos);
}

TEST(FastCorrectionResponse, Read) {
  // The numeric id 5 comes back as the string "5", and a segment without words is written without
  // that key, while an empty message or error is written as null. In the nested array the outer
  // bracket is the result, the next its segment list and the innermost one segment.
  const Case cases[] = {
      {R"({"success":true,"result":{"segments":[]}})",
       R"({"success":true,"result":{"segments":[]},"message":null,"error":null})"},
      {R"({"success":false,"result":null,"message":"m","error":"e","trace":{"x":1}})",
       R"({"success":false,"result":null,"message":"m","error":"e"})"},
      {R"([true,[[[5,0,1,"a",null]]],null,null])",
       R"({"success":true,"result":{"segments":[{"id":"5","start":0.0,"end":1.0,"text":"a"}]},"message":null,"error":null})"},
      {R"({"success":true,"result":{}})", "error: missing field `segments` at line 1 column 27"},
      {R"({"success":true,"result":{"segments":null}})",
       "error: invalid type: null, expected a sequence at line 1 column 41"},
      {R"({"success":true,"result":{"segments":[{"id":1,"start":0,"end":1,"text":"a","words":[["w",0]]}]}})",
       "error: invalid length 2, expected struct WordOutput with 3 elements at line 1 column 91"},
      {R"({"success":"true"})", "error: invalid type: string \"true\", expected a boolean at line 1 column 17"},
      {R"([true,null,null])",
       "error: invalid length 3, expected struct FastCorrectionResponse with 4 elements at line 1 column 16"},
      {"{\"success\":true}\n", R"({"success":true,"result":null,"message":null,"error":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(via_text<FastCorrectionResponse>(c.in), c.out) << c.in;
}

TEST(ServiceRequests, Written) {
  // The first segment has no word list and its words key is left out; the second has one and the
  // key appears.
  FastCorrectionRequest fast{
      {{"1", 0, 1.5, "a", std::nullopt}, {"2", 1.5, 3, "b", std::vector<WordInput>{{"b", 1.5, 3}}}}, 20, ""};
  EXPECT_EQ(records::to_text(fast),
            R"({"segments":[{"id":"1","start":0.0,"end":1.5,"text":"a"},)"
            R"({"id":"2","start":1.5,"end":3.0,"text":"b","words":[{"text":"b","start":1.5,"end":3.0}]}],)"
            R"("maxSubtitleLength":20,"from":""})");
  EXPECT_EQ(records::to_text(FastCorrectionRequest{}), R"({"segments":[],"maxSubtitleLength":0,"from":""})");

  // An empty word list is not the same as none: it is written as "words":[]. The infinite end
  // becomes null, and the line break and quotes of the manuscript are escaped.
  ManuscriptMatchRequest match{{{"1", 0, INFINITY, "a", std::vector<WordInput>{}}}, "第一行\n\"引用\""};
  EXPECT_EQ(
      records::to_text(match),
      R"({"segments":[{"id":"1","start":0.0,"end":null,"text":"a","words":[]}],"manuscript":"第一行\n\"引用\""})");
}

}  // namespace
