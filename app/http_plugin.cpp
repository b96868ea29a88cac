/*
 * Carries out the page's HTTP requests in steps tied together by a request id. fetch checks the
 * arguments, scopes and credential headers and stores an entry; send runs the transfer on the
 * shared pool and answers with the response head; read_body hands over the body once and drops the
 * entry; cancel may come at any point. The entry table, the id counter and the stored bodies are
 * shared between threads under one mutex. fetch_whole chains the steps for callers that want to
 * wait, and the functions at the end build the URL patterns for hosts.
 */
#include "app/http_plugin.h"

#include <condition_variable>
#include <cstdlib>

#include "app/context.h"
#include "platform/settings_store.h"
#include "platform/thread_pool.h"
#include "platform/updater.h"

namespace quorle::app {

namespace http = platform::http;
namespace acl = platform::acl;

namespace {

// A missing or null list means no headers, while one malformed pair rejects the whole list.
// Repeated names are kept in order.
Result<http::Headers> header_list(const Json& v) {
  http::Headers out;
  if (v.is_null()) return out;
  if (!v.is_array()) return fail("invalid args `headers`: expected a list of [name, value]");
  for (const Json& h : v) {
    if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
      return fail("invalid args `headers`: expected a list of [name, value]");
    out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
  }
  return out;
}

// Headers go out as a list of pairs, not as an object, so a name that occurs twice keeps both
// values.
Json head_json(const http::Head& head) {
  Json headers = Json::array();
  for (const auto& [name, value] : head.headers) headers.push_back(Json::array({name, value}));
  return headers;
}

}  // namespace

HttpPlugin::HttpPlugin(std::vector<std::string> extra_scope, std::vector<std::string> token_hosts, LivePatterns live)
    : extra_{std::move(extra_scope), {}}, token_hosts_(std::move(token_hosts)), live_(std::move(live)) {}

// Nothing is sent here. The id it returns is good for one send.
Result<Json> HttpPlugin::fetch(const Json& args, Scopes scopes) {
  if (!args.is_object() || !args.contains("clientConfig") || !args["clientConfig"].is_object())
    return fail("invalid args `clientConfig`: expected an object");
  const Json& c = args["clientConfig"];
  if (!c.contains("url") || !c["url"].is_string()) return fail("invalid args `url`: expected a string");
  auto e = std::make_shared<Entry>();
  e->request.url = c["url"].get<std::string>();
  if (c.contains("method") && c["method"].is_string()) e->request.method = c["method"].get<std::string>();
  auto headers = header_list(c.value("headers", Json()));
  if (!headers) return fail(headers.error());
  e->request.headers = std::move(*headers);
  if (c.contains("data") && c["data"].is_string()) {
    auto body = platform::decode_base64(c["data"].get<std::string>());
    if (!body) return fail("invalid args `data`: expected base64");
    e->request.body = std::move(*body);
  }
  // A negative, fractional or non-number value is passed over and the default stays.
  if (c.contains("connectTimeout") && c["connectTimeout"].is_number_unsigned())
    e->options.connect_timeout = std::chrono::milliseconds(c["connectTimeout"].get<uint64_t>());
  if (c.contains("maxRedirections") && c["maxRedirections"].is_number_unsigned()) {
    // The limit is capped at 100, so 500 becomes 100; 0 also turns following off.
    e->options.max_redirects = long(std::min<uint64_t>(c["maxRedirections"].get<uint64_t>(), 100));
    e->options.follow_redirects = e->options.max_redirects > 0;
  }
  e->options.max_body = kHttpPluginMaxBody;
  // A raw pointer to the entry's own flag: the worker shares the entry, so the flag lives as long
  // as the transfer.
  e->options.cancel = e->cancelled.get();
  e->options.total_timeout = time_limit_;

  // Asked anew for each call, so a changed endpoint counts from the next fetch on.
  const acl::Scope live{live_ ? live_() : std::vector<std::string>(), {}};
  std::vector<const acl::Scope*> all(scopes.begin(), scopes.end());
  all.push_back(&extra_);
  all.push_back(&live);
  if (auto ok = acl::check_url(all, e->request.url); !ok) return fail(ok.error());
  // Each hop answers to the scopes of this call, as they are now.
  auto hop_scopes = std::make_shared<std::vector<acl::Scope>>();
  // Copied by value, because the local scope is gone by the time a worker meets a redirect.
  for (const auto* scope : all) hop_scopes->push_back(*scope);
  e->options.check_redirect = [hop_scopes](const std::string& url) -> std::optional<std::string> {
    std::vector<const acl::Scope*> list;
    for (const auto& scope : *hop_scopes) list.push_back(&scope);
    // A returned text refuses the hop; no value lets it go on.
    if (auto ok = acl::check_url(list, url); !ok) return ok.error();
    return std::nullopt;
  };
  // A token travels only to the maker's own hosts over HTTPS, a key only to the user's endpoint.
  auto any_match = [&](const std::vector<std::string>& patterns) {
    for (const auto& pattern : patterns)
      if (acl::url_matches(pattern, e->request.url)) return true;
    return false;
  };
  for (const auto& [name, value] : e->request.headers) {
    if (!http::is_credential_header(name)) continue;
    // Being in scope is not enough for a credential header. The URL must also match a token host
    // or a live pattern; a URL allowed only by the extra scope or by the call's own scopes is
    // refused.
    if (!any_match(token_hosts_) && !any_match(live.allow))
      return fail("credentials not allowed for url: " + http::redact_url(e->request.url));
  }
  // Stored only after every check has passed, so a refused call leaves no entry behind.
  std::lock_guard lock(mu_);
  uint64_t rid = next_++;
  entries_[rid] = std::move(e);
  return Json(rid);
}

Result<uint64_t> HttpPlugin::rid_arg(const Json& args) const {
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned())
    return fail("invalid args `rid`: expected a number");
  return args["rid"].get<uint64_t>();
}

void HttpPlugin::send(const Json& args, Reply reply) {
  auto rid = rid_arg(args);
  if (!rid) return reply(fail(rid.error()));
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(*rid);
    // The sent mark is tested and set under one lock, so of two sends with the same id only one
    // starts a transfer.
    if (it == entries_.end() || it->second->sent) return reply(fail("invalid request id"));
    e = it->second;
    e->sent = true;
  }
  // The worker uses the plug-in through this, so the plug-in must live until the reply. Its own
  // share of the entry keeps the request valid even after the table has dropped it.
  platform::shared_pool().submit([this, rid = *rid, e, reply = std::move(reply)] {
    // Run without the lock, so that cancel can reach the flag during the transfer.
    auto out = http::fetch(e->request, e->options);
    if (auto* f = std::get_if<http::Failure>(&out)) {
      {
        std::lock_guard lock(mu_);
        entries_.erase(rid);
      }
      // Replied after the lock is let go: the caller may end the plug-in's life on the reply.
      if (f->kind == http::Failure::Cancelled) return reply(fail("fetch cancelled"));
      // A hop out of the scope is refused in the scope's own words.
      if (f->message.starts_with("url not allowed")) return reply(fail(f->message));
      return reply(fail("error sending request: " + f->message));
    }
    auto& r = std::get<http::Response>(out);
    Json head = {{"status", r.head.status},
                 {"statusText", std::string(http::reason_phrase(r.head.status))},
                 {"url", r.head.url},
                 {"headers", head_json(r.head)},
                 {"rid", rid}};
    {
      std::lock_guard lock(mu_);
      // Stored before the reply goes out, because the caller may ask for the body as soon as it
      // has the head.
      e->body = std::move(r.body);
    }
    reply(std::move(head));
  });
}

Result<Json> HttpPlugin::read_body(const Json& args) {
  auto rid = rid_arg(args);
  if (!rid) return fail(rid.error());
  std::lock_guard lock(mu_);
  auto it = entries_.find(*rid);
  if (it == entries_.end() || !it->second->body) return fail("invalid request id");
  std::string body = platform::encode_base64(*it->second->body);
  // The entry goes with its body, so a second read of the same id fails.
  entries_.erase(it);
  return Json(std::move(body));
}

Result<Json> HttpPlugin::cancel(const Json& args) {
  auto rid = rid_arg(args);
  if (!rid) return fail(rid.error());
  std::lock_guard lock(mu_);
  auto it = entries_.find(*rid);
  if (it != entries_.end()) {
    // An unsent entry is dropped at once. A sent one is left to the worker, which erases it when
    // the transfer fails; if the body is already in, the flag changes nothing and the body can
    // still be read. An unknown id is no error.
    it->second->cancelled->store(true);
    if (!it->second->sent) entries_.erase(it);
  }
  return Json();
}

// Blocks the calling thread until the worker has replied.
Result<WholeReply> fetch_whole(HttpPlugin& plugin, const Json& args, HttpPlugin::Scopes scopes) {
  auto rid = plugin.fetch(args, scopes);
  if (!rid) return fail(rid.error());
  // Shared with the worker: it may still be leaving the lock when the wait here ends.
  struct Wait {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Result<Json>> head;
  };
  auto wait = std::make_shared<Wait>();
  plugin.send({{"rid", *rid}}, [wait](Result<Json> r) {
    std::lock_guard lock(wait->mu);
    wait->head.emplace(std::move(r));
    wait->done.notify_all();
  });
  Result<Json> head = fail("");
  {
    std::unique_lock lock(wait->mu);
    // The predicate covers a reply that arrives before the wait begins, as well as spurious
    // wake-ups.
    wait->done.wait(lock, [&] { return wait->head.has_value(); });
    head = std::move(*wait->head);
  }
  if (!head) return fail(head.error());
  auto body = plugin.read_body({{"rid", *rid}});
  if (!body) return fail(body.error());
  return WholeReply{*head, platform::decode_base64(body->get<std::string>()).value_or("")};
}

std::vector<std::string> token_url_patterns() {
  const BuildHosts h = build_hosts();
  // Each pattern covers every path of its host over HTTPS; the forms with a leading *. are for
  // subdomains.
  auto https = [](std::string_view host) { return "https://" + std::string(host) + "/*"; };
  std::vector<std::string> out = {
      https(h.download_host_2), https(h.other_product_host),
      https(h.web_host),        https("*." + std::string(h.product_domain)),
      https(h.service_host_2),  https("*." + std::string(h.maker_domain)),
      https(h.service_host),    https(h.file_host),
  };
  for (auto& p : test_origin_patterns()) out.push_back(std::move(p));
  return out;
}

std::optional<std::string> origin_pattern(std::string_view url) {
  auto parts = http::parse_url(url);
  if (!parts || parts->host.empty() || (parts->scheme != "http" && parts->scheme != "https")) return std::nullopt;
  // A pattern character in the host would widen the origin.
  if (parts->host.find_first_of("*?[]/\\") != std::string::npos) return std::nullopt;
  std::string pattern = parts->scheme;
  pattern.append("://");
  // An IPv6 host keeps its brackets escaped (they are pattern characters) and
  // always names its port, so the last colon is the port's.
  const bool ipv6 = parts->host.find(':') != std::string::npos;
  if (ipv6) pattern.append("\\[");
  pattern.append(parts->host);
  if (ipv6) pattern.append("\\]");
  const uint16_t port = parts->port.value_or(parts->scheme == "https" ? 443 : 80);
  if (parts->port || ipv6) pattern.append(":").append(std::to_string(port));
  pattern.append("/*");
  return pattern;
}

// Reads the settings afresh on each call. Settings that cannot be read give an empty list, so no
// user endpoint is allowed then.
std::vector<std::string> user_endpoint_patterns() {
  auto doc = platform::read_app_json();
  if (!doc || !doc->is_object()) return {};
  std::vector<std::string> out;
  auto add = [&](const Json* v) {
    if (!v || !v->is_string()) return;
    std::string text = v->get<std::string>();
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return;
    // For a text of one space, ab and one space, first is 1 and the last index is 2, which keeps 2
    // characters.
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    if (auto p = origin_pattern(text)) out.push_back(std::move(*p));
  };
  // The pointer leads into the parsed settings and is valid only while they live; a missing key or
  // a non-object gives null, which add skips.
  auto member = [](const Json& obj, const char* key) -> const Json* {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  };
  if (const Json* config = member(*doc, "app_config"))
    if (const Json* api = member(*config, "apiConfig")) add(member(*api, "endpoint"));
  // The draft endpoint counts beside the configured one; if both name the same origin, the pattern
  // is listed twice.
  add(member(*doc, "api_endpoint_draft"));
  return out;
}

// Gives at most one pattern, and only in a build that defines QUORLE_HTTP_TEST_ORIGIN; in others
// the environment is not read.
std::vector<std::string> test_origin_patterns() {
#ifdef QUORLE_HTTP_TEST_ORIGIN
  const char* base = std::getenv("API_URL");
  if (!base || !*base) return {};
  auto p = origin_pattern(base);
  if (!p) return {};
  return {*p};
#else
  return {};
#endif
}

}  // namespace quorle::app
