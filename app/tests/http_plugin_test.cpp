// The page's HTTP plug-in against the ranged file host on 127.0.0.1, which test
// builds admit as the API_URL origin; the scope and the token's hosts.

#include "app/http_plugin.h"

#include <gtest/gtest.h>

#include <optional>

#include "app/context.h"
#include "testing/file_host.h"
#include "testing/fixtures.h"

namespace quorle::app {
namespace {

using quorle::testing::FileHost;
using quorle::testing::ScopedEnv;

// The plug-in as the page meets it: the scope of its grant, then its own rules.
class HttpPluginTest : public ::testing::Test {
 protected:
  HttpPluginTest() {
    host_.add_file("m.gguf", content_);
    host_.start();
  }

  Result<WholeReply> fetch(HttpPlugin& plugin, Json config) {
    const platform::acl::Scope* scopes[] = {&grants_.command_scopes.at(1)};
    return fetch_whole(plugin, {{"clientConfig", std::move(config)}}, scopes);
  }

  Result<Json> admit(HttpPlugin& plugin, const std::string& url, Json headers = Json::array()) {
    const platform::acl::Scope* scopes[] = {&grants_.command_scopes.at(1)};
    return plugin.fetch({{"clientConfig", {{"url", url}, {"headers", std::move(headers)}}}}, scopes);
  }

  static Json bearer(const std::string& token) {
    return Json::array({Json::array({"Authorization", "Bearer " + token})});
  }

  std::string content_ = quorle::testing::seeded_bytes(1000, 7);
  FileHost host_{"tok"};
  platform::acl::Grants grants_ = resolved_grants();
};

TEST_F(HttpPluginTest, RangedFetchFromTheApiUrlOriginCarriesTheToken) {
  ScopedEnv api("API_URL", host_.url());
  HttpPlugin plugin(test_origin_patterns(), token_url_patterns());
  auto r = fetch(plugin, {{"method", "GET"},
                          {"url", host_.url("/ok/m.gguf")},
                          {"headers", Json::array({Json::array({"Authorization", "Bearer tok"}),
                                                   Json::array({"Range", "bytes=100-199"})})},
                          {"connectTimeout", 60000},
                          {"maxRedirections", 10}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->head["status"], 206);
  EXPECT_EQ(r->head["statusText"], "Partial Content");
  bool range_seen = false;
  for (const Json& h : r->head["headers"])
    if (h[0].get<std::string>() == "Content-Range") range_seen = h[1] == "bytes 100-199/1000";
  EXPECT_TRUE(range_seen) << r->head.dump();
  EXPECT_EQ(r->body, content_.substr(100, 100));
  ASSERT_EQ(host_.hits().size(), 1u);
  EXPECT_TRUE(host_.hits()[0].authorized);

  // A status of the host is a reply, not a failure: the page decides.
  auto missing = fetch(plugin, {{"url", host_.url("/ok/none.gguf")}, {"headers", bearer("tok")}});
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(missing->head["status"], 404);
}

TEST_F(HttpPluginTest, ScopeAndTokenHostsDecideBeforeAnythingIsSent) {
  const std::string file_host = "https://" + std::string(build_hosts().file_host);
  const std::string local = host_.url("/ok/m.gguf");
  struct Case {
    std::string url;
    Json headers;
    bool api_url_set;
    std::string error;  // "" when admitted
  } cases[] = {
      {file_host + "/model/a.gguf", bearer("t"), false, ""},
      {"https://pan.baidu.com/s/1", Json::array(), false, ""},
      {"http://localhost:4001/x", Json::array(), false, ""},
      {local, bearer("t"), true, ""},
      // The token never goes to another site, nor to the maker's over plain HTTP.
      {"https://pan.baidu.com/s/1", bearer("t"), false, "credentials not allowed for url: https://pan.baidu.com/s/1"},
      {"http://localhost:4001/x?k=secret", Json::array({Json::array({"x-api-token", "t"})}), false,
       "credentials not allowed for url: http://localhost:4001/x"},
      {"http://" + std::string(build_hosts().file_host) + "/model/a.gguf", bearer("t"), false,
       "url not allowed on the configured scope: http://" + std::string(build_hosts().file_host) + "/model/a.gguf"},
      {"https://example.com/a", Json::array(), false, "url not allowed on the configured scope: https://example.com/a"},
      // Without API_URL the local host is nobody's.
      {local, Json::array(), false, "url not allowed on the configured scope: " + local},
      {file_host + "/a", Json::array({"Authorization"}), false,
       "invalid args `headers`: expected a list of [name, value]"},
  };
  for (const Case& c : cases) {
    std::optional<ScopedEnv> api;
    if (c.api_url_set) api.emplace("API_URL", host_.url());
    HttpPlugin plugin(test_origin_patterns(), token_url_patterns());
    auto r = admit(plugin, c.url, c.headers);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.url;
  }
  EXPECT_TRUE(host_.hits().empty());
}

TEST_F(HttpPluginTest, FailuresCancelAndStaleIds) {
  ScopedEnv api("API_URL", std::string("http://127.0.0.1:1"));
  HttpPlugin plugin(test_origin_patterns(), token_url_patterns());
  auto refused = fetch(plugin, {{"url", "http://127.0.0.1:1/ok/m.gguf"}, {"connectTimeout", 2000}});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("error sending request: ")) << refused.error();

  // A cancelled request is gone; its id answers nothing more.
  auto rid = admit(plugin, "http://127.0.0.1:1/x");
  ASSERT_TRUE(rid.ok()) << rid.error();
  ASSERT_TRUE(plugin.cancel({{"rid", *rid}}).ok());
  std::optional<Result<Json>> sent;
  plugin.send({{"rid", *rid}}, [&](Result<Json> r) { sent.emplace(std::move(r)); });
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->error(), "invalid request id");
  EXPECT_EQ(plugin.read_body({{"rid", *rid}}).error(), "invalid request id");
  EXPECT_EQ(plugin.read_body({{"rid", "1"}}).error(), "invalid args `rid`: expected a number");
}

}  // namespace
}  // namespace quorle::app
