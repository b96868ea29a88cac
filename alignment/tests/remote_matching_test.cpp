/*
 * Runs the remote manuscript matching against a scripted local server and checks what is sent,
 * returned and printed. A test scripts the replies for a path, then makes its call through the
 * fixture, which points API_URL at the server and captures standard output. Afterwards the test
 * compares the result, the server's request log and the captured text. Error texts and printed
 * lines are compared literally in most places, so a change of wording in the client shows up here.
 */
#include "alignment/remote_matching.h"

#include <gtest/gtest.h>

#include "records/record.h"
#include "testing/fixtures.h"
#include "testing/script_server.h"

namespace quorle::alignment {
namespace {

const std::string kPath = "/api/draft/v1";

// The service's manuscript matching, reached through API_URL.
class RemoteMatching : public ::testing::Test {
 protected:
  // Makes one call with standard output captured and leaves the printed text in `out_`, replacing
  // that of the previous call. Nothing may return between the two capture calls, because
  // GoogleTest allows only one capture of stdout at a time.
  Result<std::vector<SegmentOutput>> run(const std::vector<SegmentInput>& segments, const std::string& manuscript,
                                         const RemoteMatchOptions& o = {}) {
    ::testing::internal::CaptureStdout();
    auto r = match_manuscript_remote(segments, "tok", manuscript, o);
    out_ = ::testing::internal::GetCapturedStdout();
    // Sits in the helper so that each call made through it also checks that the authorization
    // value is not printed.
    EXPECT_EQ(out_.find("Bearer tok"), std::string::npos) << out_;
    return r;
  }

  // Must be declared before `base_`: members are initialised in order of declaration, and `base_`
  // asks the running server for its URL.
  testing::ScriptServer server_;
  testing::ScopedEnv base_{"API_URL", server_.url()};
  std::string out_;
};

// Repeats the string, not bytes: 6000 times 字 is 6000 characters but 18000 bytes in UTF-8.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(RemoteMatching, SendsSegmentsAndManuscriptAndAnswersTheMatchedSegments) {
  server_.script(
      "POST", kPath,
      {{200,
        R"({"success":true,"message":null,"result":{"segments":[)"
        R"({"id":"a","start":0.5,"end":2,"text":"你好，世界","words":[{"text":"你好","start":0.5,"end":1}]}]},"trace":{}})"}});
  // One segment with words and one without, to show both forms in the request body.
  std::vector<SegmentInput> in{
      {"a", 0.5, 2, "你好 世界", std::vector<WordInput>{{"你好", 0.5, 1}, {"世界", 1, 2}}},
      {"b", 2, 3.25, "x", std::nullopt},
  };
  auto r = run(in, "你好，世界。");
  ASSERT_TRUE(r.ok()) << r.error();
  // The whole numbers of the reply come back as doubles: "end":2 is written as 2.0. The reply's
  // extra "trace" key does no harm.
  EXPECT_EQ(
      records::to_text(*r),
      R"([{"id":"a","start":0.5,"end":2.0,"text":"你好，世界","words":[{"text":"你好","start":0.5,"end":1.0}]}])");
  auto log = server_.log(kPath);
  ASSERT_EQ(log.size(), 1u);
  // The segment without words has no "words" key at all, rather than a null or an empty list. The
  // comparison is literal, so key order counts too.
  EXPECT_EQ(log[0].body, R"({"segments":[{"id":"a","start":0.5,"end":2.0,"text":"你好 世界","words":[)"
                         R"({"text":"你好","start":0.5,"end":1.0},{"text":"世界","start":1.0,"end":2.0}]},)"
                         R"({"id":"b","start":2.0,"end":3.25,"text":"x"}],"manuscript":"你好，世界。"})");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  // Covers the complete output, so an added, missing or reordered line fails. The manuscript's 6
  // characters include its comma and full stop, and would be 18 bytes.
  EXPECT_EQ(out_,
            "Input segments count: 2\n"
            "Manuscript length: 6 characters\n"
            "[API] Using runtime API_URL: " +
                server_.url() + "\nCalling API: " + server_.url(kPath) +
                "\n"
                "API Response status: 200 OK\n"
                "API Response: success=true\n"
                "SUCCESS: Corrected segments count: 1\n");
}

TEST_F(RemoteMatching, ManuscriptLimitCountsCharacters) {
  // This single reply answers all three accepted calls below.
  server_.script("POST", kPath, {{200, R"({"success":true,"result":{"segments":[]}})"}});
  auto too_long = run({}, repeat("字", 6001));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "文稿内容过长（当前 6001 字），最多支持 6000 字");
  EXPECT_EQ(out_, "Validation Error: 文稿内容过长（当前 6001 字），最多支持 6000 字\n");
  // The length is checked before anything is sent, so the server sees no request.
  EXPECT_EQ(server_.count(), 0u);

  // Exactly 6000 characters still pass, whether they take three bytes or one, and an empty
  // manuscript is sent like the others.
  for (const std::string& m : {repeat("字", 6000), repeat("a", 6000), std::string()}) {
    auto r = run({}, m);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->empty());
  }
  ASSERT_EQ(server_.count(), 3u);
  EXPECT_EQ(server_.log(kPath)[2].body, R"({"segments":[],"manuscript":""})");
}

// The error text is the message if it is a string, even an empty one, then the error if it is a
// string. A null message is passed over, an empty one is not. With neither, a failed status gives
// the raw body, and a reply with success=false gives a fixed text.
TEST_F(RemoteMatching, EveryReplyHasItsText) {
  struct Case {
    const char* name;
    testing::ScriptedReply reply;
    std::string error;               // a trailing "*" matches any rest
    std::vector<std::string> lines;  // printed after the status
  } cases[] = {
      {"401 message", {401, R"({"message":"bad token"})"}, "bad token", {"API Error (401 Unauthorized): bad token"}},
      {"500 plain text",
       {500, "down for upkeep", "text/plain"},
       "down for upkeep",
       {"API Error (500 Internal Server Error): down for upkeep"}},
      {"502 error that is no string",
       {502, R"({"error":5})"},
       R"({"error":5})",
       {R"(API Error (502 Bad Gateway): {"error":5})"}},
      {"403 error string",
       {403, R"({"message":null,"error":"no access"})"},
       "no access",
       {"API Error (403 Forbidden): no access"}},
      {"success without result", {200, R"({"success":true})"}, "文稿匹配结果不完整", {"API Response: success=true"}},
      {"success with null result",
       {200, R"({"success":true,"result":null})"},
       "文稿匹配结果不完整",
       {"API Response: success=true"}},
      {"empty message wins over error",
       {200, R"({"success":false,"message":"","error":"E"})"},
       "",
       {"API Response: success=false", "ERROR: "}},
      {"error without message",
       {200, R"({"success":false,"message":null,"error":"E"})"},
       "E",
       {"API Response: success=false", "ERROR: E"}},
      {"neither",
       {200, R"({"success":false})"},
       "文稿匹配失败，但未提供错误信息",
       {"API Response: success=false", "ERROR: 文稿匹配失败，但未提供错误信息"}},
      {"no success key", {200, R"({"message":"ok"})"}, "无法解析文稿匹配响应: *", {}},
      {"not JSON", {200, "<html>", "text/html"}, "无法解析文稿匹配响应: *", {}},
  };
  for (const auto& c : cases) {
    server_.script("POST", kPath, {c.reply});
    auto r = run({}, "稿");
    ASSERT_FALSE(r.ok()) << c.name;
    // The rest of such a text describes the parse failure in detail, so only its fixed beginning
    // is compared.
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 1))) << c.name << ": " << r.error();
      // The expected size still counts the "*", so at least two bytes must follow the fixed
      // beginning.
      EXPECT_GT(r.error().size(), c.error.size()) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    const std::string status_line = "API Response status: " + std::to_string(c.reply.status) + " ";
    const auto at = out_.find(status_line);
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << out_;
    // Takes what was printed after the status line. For the two replies that cannot be parsed this
    // must be empty.
    const std::string rest = out_.substr(out_.find('\n', at) + 1);
    std::string want;
    for (const auto& l : c.lines) want += l + "\n";
    EXPECT_EQ(rest, want) << c.name;
  }
  EXPECT_EQ(server_.count(), std::size(cases));  // no retries
}

TEST_F(RemoteMatching, NoAnswerAndTimeOuts) {
  // Replaces the fixture's URL with a loopback port where no service is expected, so the
  // connection is refused.
  testing::ScopedEnv closed{"API_URL", std::string("http://127.0.0.1:1")};
  auto refused = run({}, "稿");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("无法连接到文稿匹配服务: ")) << refused.error();
  EXPECT_GT(refused.error().size(), std::string("无法连接到文稿匹配服务: ").size());
  // Without a reply there is no status to print.
  EXPECT_EQ(out_.find("API Response status"), std::string::npos) << out_;
}

TEST_F(RemoteMatching, TimeOutBeforeTheStatusOrWhileReadingTheBody) {
  const std::string ok = R"({"success":true,"result":{"segments":[]}})";
  // The reply is held back for 1000 ms against a limit of 200 ms, so the time runs out before a
  // status arrives and the call reports a failed connection.
  server_.script("POST", kPath, {{200, ok, "application/json", std::chrono::milliseconds(1000)}});
  auto slow = run({}, "稿", RemoteMatchOptions{std::chrono::milliseconds(200)});
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().starts_with("无法连接到文稿匹配服务: ")) << slow.error();

  // Trailing spaces are valid in JSON, so the padded body would parse if it arrived in full. Here
  // the status arrives but the body stalls past the 300 ms limit, and the error is the parse
  // error, not the connection error.
  testing::ScriptedReply stall{200, ok + std::string(4096, ' '), "application/json"};
  stall.body_stall = std::chrono::milliseconds(1000);
  server_.script("POST", kPath, {stall});
  auto stalled = run({}, "稿", RemoteMatchOptions{std::chrono::milliseconds(300)});
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(stalled.error().starts_with("无法解析文稿匹配响应: ")) << stalled.error();

  // An error reply whose body cannot be read.
  stall.status = 500;
  server_.script("POST", kPath, {stall});
  auto broken = run({}, "稿", RemoteMatchOptions{std::chrono::milliseconds(300)});
  ASSERT_FALSE(broken.ok());
  // The body would normally supply the error text; when reading it fails, this fixed text takes
  // its place.
  EXPECT_EQ(broken.error(), "Unknown error");
}

TEST_F(RemoteMatching, BaseIsJoinedAsWritten) {
  testing::ScopedEnv slash{"API_URL", server_.url("/")};
  // The base already ends in a slash and the path begins with one. Neither is trimmed, so the
  // reply has to be scripted under the doubled slash.
  server_.script("POST", "/" + kPath, {{200, R"({"success":true,"result":{"segments":[]}})"}});
  ASSERT_TRUE(run({}, "稿").ok());
  EXPECT_EQ(server_.log().at(0).path, "//api/draft/v1");
}

}  // namespace
}  // namespace quorle::alignment
