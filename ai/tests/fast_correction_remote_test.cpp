/*
 * Runs fast_correction_remote against a local scripted server and checks the request sent, the
 * segments or error returned, and the lines printed. The fixture points API_URL at that server,
 * and its run() stores the printed output in out_, so a test has to look at out_ before the next
 * run replaces it. Failures fall into three kinds with their own texts: no response, an error
 * status, and a response that cannot be used.
 */
#include "ai/fast_correction_remote.h"

#include <gtest/gtest.h>

#include "records/record.h"
#include "testing/fixtures.h"
#include "testing/script_server.h"

namespace quorle::ai {
namespace {

const std::string kToken = "tok-fast-4e1b";
const std::string kPath = "/api/fast-correction/v2";

// The maker's service, reached through API_URL.
class FastCorrectionRemote : public ::testing::Test {
 protected:
  // The 18 is the maximum subtitle length and shows up as maxSubtitleLength in the expected
  // bodies.
  FastCorrectionCall call_with(std::vector<SegmentInput> segments, std::string from = "desktop") const {
    return FastCorrectionCall{std::move(segments), 18, kToken, std::move(from)};
  }
  // The call with standard output captured.
  Result<std::vector<SegmentOutput>> run(const FastCorrectionCall& c, const FastCorrectionOptions& o = {}) {
    ::testing::internal::CaptureStdout();
    auto r = fast_correction_remote(c, o);
    out_ = ::testing::internal::GetCapturedStdout();
    // Checked here so that each call made through run(), failing ones included, proves that the
    // token stays out of the output.
    EXPECT_EQ(out_.find(kToken), std::string::npos) << out_;
    return r;
  }

  // Order matters: members are initialised in the order they are declared, and base_ needs the URL
  // of a server that already exists. They are destroyed in reverse, so base_ goes before the
  // server.
  testing::ScriptServer server_;
  testing::ScopedEnv base_{"API_URL", server_.url()};
  std::string out_;
};

TEST_F(FastCorrectionRemote, SendsTheBodyAndAnswersTheServiceSegments) {
  // The reply is deliberately loose: one id is a number, one end time is an integer and one words
  // field is null. They come back as the string "7", as 2.0, and with words left out.
  server_.script("POST", kPath,
                 {{200, R"({"success":true,"message":null,"result":{"segments":[)"
                        R"({"id":7,"start":0.5,"end":2,"text":"你好，世界","words":null},)"
                        R"({"id":"b","start":2,"end":3.25,"text":"x","words":[{"text":"x","start":2,"end":3.25}]}]}})"}});
  std::vector<SegmentInput> in{
      {"a", 0.5, 2, "你好 世界", std::vector<WordInput>{{"你好", 0.5, 1}, {"世界", 1, 2}}},
      {"b", 2, 3.25, "x", std::nullopt},
  };
  auto r = run(call_with(in, ""));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(records::to_text(*r),
            R"([{"id":"7","start":0.5,"end":2.0,"text":"你好，世界"},)"
            R"({"id":"b","start":2.0,"end":3.25,"text":"x","words":[{"text":"x","start":2.0,"end":3.25}]}])");

  auto log = server_.log();
  ASSERT_EQ(log.size(), 1u);
  // Absent words are left out, not sent as null, while an empty from is still sent. Whole times
  // keep their decimal, as in 2.0.
  EXPECT_EQ(log[0].body,
            R"({"segments":[{"id":"a","start":0.5,"end":2.0,"text":"你好 世界","words":[)"
            R"({"text":"你好","start":0.5,"end":1.0},{"text":"世界","start":1.0,"end":2.0}]},)"
            R"({"id":"b","start":2.0,"end":3.25,"text":"x"}],"maxSubtitleLength":18,"from":""})");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  // The whole output is compared, so adding, removing or moving a line breaks this test.
  EXPECT_EQ(out_,
            "[FAST-CORRECTION] Starting remote API correction...\n"
            "[FAST-CORRECTION] Input segments count: 2\n"
            "[FAST-CORRECTION] Max subtitle length: 18\n"
            "[API] Using runtime API_URL: " +
                server_.url() +
                "\n"
                "[FAST-CORRECTION] Calling API: " +
                server_.url(kPath) +
                "\n"
                "[FAST-CORRECTION] API Response status: 200 OK\n"
                "[FAST-CORRECTION] SUCCESS: Corrected segments count: 2\n");
}

// An empty list does not cut the call short: the request goes out, and the service's empty answer
// counts as success.
TEST_F(FastCorrectionRemote, EmptyListIsStillSent) {
  server_.script("POST", kPath, {{200, R"({"success":true,"result":{"segments":[]}})"}});
  auto r = run(call_with({}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(server_.log().at(0).body, R"({"segments":[],"maxSubtitleLength":18,"from":"desktop"})");
  EXPECT_NE(out_.find("[FAST-CORRECTION] SUCCESS: Corrected segments count: 0\n"), std::string::npos) << out_;
}

// With an error status the body is quoted as it stands, even if it is JSON. With status 200 and
// success false, message comes before error, null counts as absent, and Unknown error is the last
// resort. A missing success key is a parse failure, whereas success without a result has its own
// text. Only replies that say success false print the ERROR line.
TEST_F(FastCorrectionRemote, EveryErrorReplyHasItsText) {
  struct Case {
    const char* name;
    testing::ScriptedReply reply;
    std::string error;  // a trailing "*" matches any rest
    bool error_line;    // the ERROR line is printed
  } cases[] = {
      {"plain-text 503", {503, "down for upkeep", "text/plain"},
       "Fast-correction API failed with status 503 Service Unavailable: down for upkeep", false},
      {"JSON-looking 500 is not read", {500, R"({"success":false,"message":"m"})"},
       R"(Fast-correction API failed with status 500 Internal Server Error: {"success":false,"message":"m"})", false},
      {"message wins over error", {200, R"({"success":false,"message":"M","error":"E"})"},
       "Fast-correction API failed: M", true},
      {"error without message", {200, R"({"success":false,"message":null,"error":"E"})"},
       "Fast-correction API failed: E", true},
      {"neither", {200, R"({"success":false})"}, "Fast-correction API failed: Unknown error", true},
      {"success without result", {200, R"({"success":true})"}, "Missing fast-correction result", false},
      {"success with null result", {200, R"({"success":true,"result":null})"}, "Missing fast-correction result",
       false},
      {"no success key", {200, R"({"message":"ok"})"}, "Failed to parse fast-correction API response: *", false},
      {"not JSON", {200, "<html>", "text/html"}, "Failed to parse fast-correction API response: *", false},
      {"segment without text", {200, R"({"success":true,"result":{"segments":[{"id":"1","start":0,"end":1}]}})"},
       "Failed to parse fast-correction API response: *", false},
  };
  for (const auto& c : cases) {
    server_.script("POST", kPath, {c.reply});
    auto r = run(call_with({}));
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 1))) << c.name << ": " << r.error();
      // c.error still counts its trailing star, so at least two characters of detail have to
      // follow the prefix.
      EXPECT_GT(r.error().size(), c.error.size()) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // The status line is printed as soon as a response arrives, so it is there even if the body
    // turns out to be unreadable.
    EXPECT_NE(out_.find("[FAST-CORRECTION] API Response status: " + std::to_string(c.reply.status) + " "),
              std::string::npos)
        << c.name;
    // Comparing with the flag checks both directions: the line has to come last where it is
    // expected and must not end the output elsewhere.
    EXPECT_EQ(out_.ends_with("[FAST-CORRECTION] ERROR: " + r.error() + "\n"), c.error_line) << c.name << "\n" << out_;
  }
  EXPECT_EQ(server_.count(), std::size(cases));  // no retries
}

TEST_F(FastCorrectionRemote, UnsentRequestsFailBeforeAnyStatus) {
  // The server holds its answer back for 1000 ms while the call allows 200 ms, so the time limit
  // is sure to strike first.
  server_.script("POST", kPath, {{200, R"({"success":true,"result":{"segments":[]}})", "application/json",
                                  std::chrono::milliseconds(1000)}});
  auto slow = run(call_with({}), FastCorrectionOptions{std::chrono::milliseconds(200)});
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().starts_with("Failed to call fast-correction API: ")) << slow.error();
  EXPECT_EQ(out_.find("API Response status"), std::string::npos) << out_;

  // Overrides the fixture's address for the rest of the test. A refused connection has to give the
  // same prefix as the timeout.
  testing::ScopedEnv closed{"API_URL", std::string("http://127.0.0.1:1")};
  auto refused = run(call_with({}));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("Failed to call fast-correction API: ")) << refused.error();
}

// The base ends in a slash and the path begins with one, and both are kept, hence the double
// slash. This differs from resolve_two_stage_correction_llm, which strips trailing slashes from
// the same variable.
TEST_F(FastCorrectionRemote, BaseIsJoinedAsWritten) {
  testing::ScopedEnv slash{"API_URL", server_.url("/")};
  server_.script("POST", "/" + kPath, {{200, R"({"success":true,"result":{"segments":[]}})"}});
  ASSERT_TRUE(run(call_with({})).ok());
  EXPECT_EQ(server_.log().at(0).path, "//api/fast-correction/v2");
}

}  // namespace
}  // namespace quorle::ai
