#pragma once
// The page's HTTP plug-in, carried out by the core: the page downloads model
// files through it. A call is admitted by the permission tables first; the
// request URL must then lie in the HTTP scope, and a request that carries a
// credential header (Authorization, x-api-token) may go only to the maker's
// HTTPS hosts (the download token is the signed-in user's access token) or to
// the user's own chat endpoint (the user's key for it).
//
// The user's endpoint is the one thing the page may reach beyond the build's
// hosts: its origin is read from app.json on every call, so a changed or
// cleared endpoint takes effect at once and nothing else is ever admitted.
//
// The four commands keep the framework's shape:
//   fetch {clientConfig: {method, url, headers: [[name, value]], data (base64),
//          connectTimeout (ms), maxRedirections}}     -> rid
//   fetch_send {rid}       -> {status, statusText, url, headers, rid}; runs off the main thread;
//                             `url` is the last hop's
//
// Every redirect hop is checked against the same scopes as the first URL, so
// a host in the scope cannot send the page on to one outside it; credential
// headers are dropped on a hop to another origin. The whole request, redirects
// included, must end within the time limit.
//   fetch_read_body {rid}  -> the reply body as base64 (the page hands it on to
//                             the file plug-in without decoding it)
//   fetch_cancel {rid}

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/host.h"
#include "platform/acl.h"
#include "platform/http_client.h"
#include "records/json.h"
#include "records/result.h"

namespace quorle::app {

using json::Json;

// The most of one reply the plug-in keeps: a download chunk is 5 MiB, and a
// host that ignores ranges sends a small file whole.
inline constexpr std::size_t kHttpPluginMaxBody = 64u << 20;
// The most one request may take, reply body included: a 5 MiB chunk at 20 KB/s.
inline constexpr std::chrono::milliseconds kHttpPluginTimeLimit{300'000};

class HttpPlugin {
 public:
  using Scopes = std::span<const platform::acl::Scope* const>;

  // URL patterns read at call time (the user's endpoint).
  using LivePatterns = std::function<std::vector<std::string>()>;

  // `extra_scope`: URL patterns admitted beside the call's scopes; `token_hosts`:
  // the URL patterns a credential header may be sent to; `live`: patterns
  // admitted for both.
  HttpPlugin(std::vector<std::string> extra_scope, std::vector<std::string> token_hosts, LivePatterns live = {});

  Result<Json> fetch(const Json& args, Scopes scopes);
  // Replies from a worker thread once the whole reply has arrived.
  void send(const Json& args, Reply reply);
  Result<Json> read_body(const Json& args);
  Result<Json> cancel(const Json& args);
  // Tests: a shorter limit than kHttpPluginTimeLimit.
  void set_time_limit(std::chrono::milliseconds limit) { time_limit_ = limit; }

 private:
  struct Entry {
    platform::http::Request request;
    platform::http::Options options;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    bool sent = false;
    std::optional<std::string> body;
  };
  Result<uint64_t> rid_arg(const Json& args) const;

  platform::acl::Scope extra_;
  std::vector<std::string> token_hosts_;
  LivePatterns live_;
  std::chrono::milliseconds time_limit_ = kHttpPluginTimeLimit;
  std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, std::shared_ptr<Entry>> entries_;
};

// fetch, fetch_send and fetch_read_body in turn, waiting on the calling thread
// (the developer tool, tests): the reply's head and its body.
struct WholeReply {
  Json head;
  std::string body;
};
Result<WholeReply> fetch_whole(HttpPlugin& plugin, const Json& args, HttpPlugin::Scopes scopes);

// The maker's HTTPS hosts of the build (the HTTPS entries of the HTTP scope
// that name the maker's own hosts), and in test builds the API_URL origin.
std::vector<std::string> token_url_patterns();

// "scheme://host[:port]/*" for an http or https URL; none for anything else.
std::optional<std::string> origin_pattern(std::string_view url);

// The origins of the chat endpoint the user entered in the settings: the saved
// `app_config.apiConfig.endpoint` of app.json and `api_endpoint_draft`, the one
// being edited (the settings panel lists its models before it is saved).
// Read from disk on each call; empty when neither is set.
std::vector<std::string> user_endpoint_patterns();

// Test builds: the origin API_URL names ("http://127.0.0.1:PORT/*"), so that
// tests can stand a local host in for the maker's. Empty otherwise.
std::vector<std::string> test_origin_patterns();

}  // namespace quorle::app
