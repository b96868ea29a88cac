/*
 * Sends requests through fetch to scripted local servers and checks both the result and what the
 * servers logged, since a header wrongly sent or dropped shows only on the receiving side. The
 * tests cover multipart forms, header validation and redirects within and across origins. Decoding
 * a body by its charset is checked without a server, on a hand-made response head. Replies must be
 * scripted before the fetch that needs them, and the log is read after it.
 */
#include <gtest/gtest.h>

#include <variant>

#include "platform/http_client.h"
#include "testing/script_server.h"

namespace quorle::platform::http {
namespace {

using testing::ScriptedReply;
using testing::ScriptServer;

// The target may be a bare path, which stays on the same server, or a full URL, which can lead to
// the other one.
ScriptedReply redirect(int status, const std::string& to) {
  ScriptedReply r{status, "", "text/plain"};
  r.headers.emplace("Location", to);
  return r;
}

// Flattens either result into one string, so a single comparison covers success and failure. A
// reply with an empty body keeps the space after its status, as in "302 ".
std::string outcome(const std::variant<Response, Failure>& r) {
  if (auto* ok = std::get_if<Response>(&r)) return std::to_string(ok->head.status) + " " + ok->body;
  return "failure " + std::get<Failure>(r).message;
}

TEST(HttpForms, PartsGoOutInOrderWithTheirNames) {
  ScriptServer server;
  server.script("POST", "/form", {{200, "ok"}});
  // The plain body is set along with the form to show that the form takes its place: none of this
  // text may arrive as a part.
  Request req{"POST", server.url("/form"), {{"Authorization", "Bearer t"}}, "ignored"};
  // The first value holds a line break and a line starting with two dashes, much like a part
  // delimiter, and must still arrive whole. The name language comes twice and both values are kept
  // in order. The file's length is given as 5 because its first byte is zero, which would
  // otherwise end the string at once.
  req.form = std::vector<FormPart>{{"srt", "1\r\n--x\r\n", "", ""},
                                   {"language", "en", "", ""},
                                   {"language", "ja", "", ""},
                                   {"file", std::string("\0\1bin", 5), "a.bin", "application/octet-stream"}};
  EXPECT_EQ(outcome(fetch(req, {})), "200 ok");
  auto log = server.log();
  ASSERT_EQ(log.size(), 1u);
  using Parts = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      log[0].parts,
      (Parts{{"srt", "1\r\n--x\r\n"}, {"language", "en"}, {"language", "ja"}, {"file", std::string("\0\1bin", 5)}}));
  EXPECT_TRUE(log[0].header("Content-Type").starts_with("multipart/form-data; boundary="))
      << log[0].header("Content-Type");
}

TEST(HttpHeaders, ControlCharactersAreRefusedBeforeSending) {
  ScriptServer server;
  server.script("GET", "/h", {{200, "ok"}});
  struct Case {
    std::string name, value;
    std::string want;
  };
  // A refused value is reported with its header's name, a refused name without it. Carriage
  // return, line feed, zero and 0x7f are refused in values, while a tab and bytes above 0x7f pass.
  const Case cases[] = {
      {"Authorization", "Bearer a\r\nX-Injected: 1", "failure invalid header value for Authorization"},
      {"x-api-token", "t\n", "failure invalid header value for x-api-token"},
      {"x-api-token", std::string("t\0u", 3), "failure invalid header value for x-api-token"},
      {"X-Del", "a\x7f", "failure invalid header value for X-Del"},
      {"X-Bad Name", "v", "failure invalid header name"},
      {"X-Bad:Name", "v", "failure invalid header name"},
      {"", "v", "failure invalid header name"},
      {"X-Tab", "a\tb", "200 ok"},
      {"X-Utf8", "值", "200 ok"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    auto r = fetch({"GET", server.url("/h"), {{c.name, c.value}}, ""}, {});
    EXPECT_EQ(outcome(r), c.want) << c.name;
    if (std::holds_alternative<Failure>(r))
      EXPECT_EQ(std::get<Failure>(r).kind, Failure::Setup);
    else
      ++sent;
  }
  // Only the rows that succeeded may have reached the server: 2 of the 9. A request sent first and
  // refused afterwards would raise the count.
  EXPECT_EQ(server.count(), sent);
}

TEST(HttpRedirects, CredentialsStayWithinTheOrigin) {
  ScriptServer a, b;
  a.script("GET", "/here", {redirect(302, "/landing")});
  // Scripted once but fetched by several of the chains below, so the one reply has to serve
  // repeated requests.
  a.script("GET", "/landing", {{200, "a"}});
  a.script("GET", "/away", {redirect(301, b.url("/landing"))});
  a.script("POST", "/see-other", {redirect(303, "/landing")});
  a.script("POST", "/temporary", {redirect(307, b.url("/post"))});
  a.script("GET", "/loop", {redirect(302, "/loop")});
  b.script("GET", "/landing", {{200, "b"}});
  b.script("POST", "/post", {{200, "posted"}});
  a.script("GET", "/round-trip", {redirect(302, b.url("/back"))});
  b.script("GET", "/back", {redirect(308, a.url("/landing"))});
  // The first two are credentials and must be dropped when a redirect leaves the origin; X-Other
  // is an ordinary header and travels on.
  const Headers creds{{"Authorization", "Bearer k"}, {"x-api-token", "t"}, {"X-Other", "o"}};

  EXPECT_EQ(outcome(fetch({"GET", a.url("/here"), creds, ""}, {})), "200 a");
  // The last logged request is the one after the redirect, not the one that was answered with it.
  auto same = a.log().back();
  EXPECT_EQ(same.header("Authorization"), "Bearer k");
  EXPECT_EQ(same.header("x-api-token"), "t");

  EXPECT_EQ(outcome(fetch({"GET", a.url("/away"), creds, ""}, {})), "200 b");
  auto crossed = b.log().back();
  EXPECT_FALSE(crossed.has_header("Authorization"));
  EXPECT_FALSE(crossed.has_header("x-api-token"));
  EXPECT_EQ(crossed.header("X-Other"), "o");

  // Once dropped they stay dropped, also on the way back.
  EXPECT_EQ(outcome(fetch({"GET", a.url("/round-trip"), creds, ""}, {})), "200 a");
  EXPECT_FALSE(a.log().back().has_header("Authorization"));
  EXPECT_FALSE(a.log().back().has_header("x-api-token"));

  // 303 goes on as a GET without the body; 307 keeps method and body.
  EXPECT_EQ(outcome(fetch({"POST", a.url("/see-other"), {{"Content-Type", "application/json"}}, "{}"}, {})), "200 a");
  EXPECT_EQ(a.log().back().method, "GET");
  EXPECT_EQ(a.log().back().body, "");
  EXPECT_EQ(outcome(fetch({"POST", a.url("/temporary"), creds, "{\"x\":1}"}, {})), "200 posted");
  EXPECT_EQ(b.log().back().body, "{\"x\":1}");
  // Keeping the body across a 307 does not keep the credentials, since this hop also goes to the
  // other server.
  EXPECT_FALSE(b.log().back().has_header("Authorization"));

  // Not followed when switched off; a loop ends at the limit.
  Options no_follow;
  no_follow.follow_redirects = false;
  // With following off, the redirect itself is the result, a response and not a failure.
  EXPECT_EQ(outcome(fetch({"GET", a.url("/here"), {}, ""}, no_follow)), "302 ");
  Options few;
  few.max_redirects = 3;
  EXPECT_EQ(outcome(fetch({"GET", a.url("/loop"), {}, ""}, few)), "failure Maximum (3) redirects followed");
}

TEST(HttpText, BodiesAreDecodedByTheirCharset) {
  struct Case {
    const char* content_type;
    std::string bytes;
    std::string text;
  };
  // Without a charset, or with an unknown one, the bytes are read as UTF-8, and a byte that is
  // invalid there becomes U+FFFD: e9 turns into ef bf bd under no-such-set but into é under
  // ISO-8859-1. The charset's name may stand in quotes.
  const Case cases[] = {
      {"application/json", "\xe4\xbd\xa0\xe5\xa5\xbd", "你好"},
      {"application/json; charset=UTF-8", "ok\xff", "ok\xef\xbf\xbd"},
      {"text/plain; charset=\"gbk\"", "\xc4\xe3\xba\xc3", "你好"},
      {"text/plain;charset=ISO-8859-1", "caf\xe9", "café"},
      {"text/plain; charset=no-such-set", "caf\xe9", "caf\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    Head head;
    head.headers.emplace_back("Content-Type", c.content_type);
    EXPECT_EQ(body_text(head, c.bytes), c.text) << c.content_type;
  }
}

}  // namespace
}  // namespace quorle::platform::http
