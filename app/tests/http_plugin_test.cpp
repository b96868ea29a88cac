// The page's HTTP plug-in against the ranged file host on 127.0.0.1, which test
// builds admit as the API_URL origin; the scope and the token's hosts.

#include "app/http_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "app/context.h"
#include "platform/settings_store.h"
#include "testing/file_host.h"
#include "testing/fixtures.h"
#include "testing/local_server.h"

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

// The user's own endpoint: its origin, read from app.json at each call, is
// admitted with the user's key; nothing else about it is.
TEST_F(HttpPluginTest, TheUsersEndpointOriginIsReadAtCallTime) {
  quorle::testing::TempDir data;
  ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
  const std::filesystem::path app_json = data.path() / "com.quorle" / "app.json";
  auto store = [&](const Json& doc) { ASSERT_TRUE(platform::SettingsFile(app_json).write(doc) == std::nullopt); };
  HttpPlugin plugin({}, token_url_patterns(), user_endpoint_patterns);
  const std::string models = "http://127.0.0.1:11434/v1/models";
  auto error_of = [&](const std::string& url, Json headers = Json::array()) {
    auto r = admit(plugin, url, std::move(headers));
    return r.ok() ? std::string() : r.error();
  };
  const std::string refused = "url not allowed on the configured scope: ";

  EXPECT_EQ(error_of(models), refused + models);  // nothing entered yet
  store({{"app_config", {{"apiConfig", {{"endpoint", " http://127.0.0.1:11434/v1 "}}}}}});
  struct Case {
    std::string url;
    Json headers;
    std::string error;
  } cases[] = {
      {models, bearer("sk"), ""},
      {"http://127.0.0.1:11434/v1/chat/completions?x=1", Json::array(), ""},
      {"http://127.0.0.1:11435/v1/models", Json::array(), refused + "http://127.0.0.1:11435/v1/models"},
      {"https://127.0.0.1:11434/v1/models", Json::array(), refused + "https://127.0.0.1:11434/v1/models"},
      {"http://localhost:11434/v1/models", Json::array(), refused + "http://localhost:11434/v1/models"},
      // The user's key never goes to the maker's hosts' neighbours either.
      {"https://pan.baidu.com/s/1", bearer("sk"), "credentials not allowed for url: https://pan.baidu.com/s/1"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.url, c.headers), c.error) << c.url;

  // The endpoint being edited counts too; a changed endpoint drops the old origin.
  store({{"app_config", {{"apiConfig", {{"endpoint", "https://llm.example.org/v1"}}}}},
         {"api_endpoint_draft", "http://[::1]:8080/v1/chat/completions"}});
  EXPECT_EQ(error_of(models), refused + models);
  EXPECT_EQ(error_of("https://llm.example.org/v1/models", bearer("sk")), "");
  EXPECT_EQ(error_of("http://[::1]:8080/v1/models"), "");
  // Endpoints that name no http(s) origin admit nothing.
  for (const char* endpoint : {"ftp://127.0.0.1/v1", "127.0.0.1:11434/v1", ""}) {
    store({{"app_config", {{"apiConfig", {{"endpoint", endpoint}}}}}});
    EXPECT_EQ(error_of(models), refused + models) << endpoint;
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

// Redirects from the admitted origin (API_URL's) to an address outside the
// scope, within it, and a reply that never ends.
TEST_F(HttpPluginTest, EveryHopAnswersToTheScopeAndTheWholeRequestToTheTimeLimit) {
  quorle::testing::LocalServer outside;
  outside.routes().Get(
      "/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  outside.start();
  quorle::testing::LocalServer allowed;
  allowed.routes().Get(R"(/to/(\d+)/x)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::string(req.matches[1]) + "/x");
  });
  allowed.routes().Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/there"); });
  allowed.routes().Get("/there",
                       [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  allowed.routes().Get("/stall", [](const httplib::Request&, httplib::Response& res) {
    // A byte now and then, never the end; the provider stops once the client has gone.
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return sink.write("a", 1);
    });
  });
  allowed.start();
  ScopedEnv api("API_URL", allowed.url(""));
  HttpPlugin plugin(test_origin_patterns(), token_url_patterns());
  plugin.set_time_limit(std::chrono::milliseconds(1500));

  const std::string away = "http://127.0.0.1:" + std::to_string(outside.port()) + "/x";
  auto direct = fetch(plugin, {{"url", away}});
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error(), "url not allowed on the configured scope: " + away);
  auto hop =
      fetch(plugin, {{"url", allowed.url("/to/" + std::to_string(outside.port()) + "/x")}, {"maxRedirections", 5}});
  ASSERT_FALSE(hop.ok()) << hop->body;
  EXPECT_EQ(hop.error(), "url not allowed on the configured scope: " + away);

  auto within = fetch(plugin, {{"url", allowed.url("/here")}, {"maxRedirections", 5}});
  ASSERT_TRUE(within.ok()) << within.error();
  EXPECT_EQ(within->body, "ok");
  EXPECT_EQ(within->head["url"], allowed.url("/there"));  // the last hop's address

  const auto began = std::chrono::steady_clock::now();
  auto stalled = fetch(plugin, {{"url", allowed.url("/stall")}});
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(), "error sending request: request timed out after 1500 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

}  // namespace
}  // namespace quorle::app
