/*
 * Decides whether a service token accompanies a request, cuts chunk indices into groups and runs
 * the requests of a group together. group_size feeds index_groups, and each resulting group can
 * become the requests handed to call_together.
 */
#include "translation/run_support.h"

#include <charconv>
#include <cstdio>

#include "llm/llm.h"
#include "platform/log_lines.h"
#include "platform/run_together.h"
#include "platform/service_base.h"
#include "records/json.h"
#include "text/utf8.h"

namespace quorle::translation {

namespace {

// scheme://host[:port], lower-cased; empty when the text names no origin.
std::string origin_of(std::string_view url) {
  url = text::trim(url);
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto rest = url.substr(scheme_end + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // Without an origin there is no match, so an address carrying user info gets no token from
  // service_token_for.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  std::string o = text::to_lower(url.substr(0, scheme_end)) + "://" + text::to_lower(authority);
  // A default port is dropped so that an origin with ":443" under https equals the same one
  // without a port.
  if (o.starts_with("https://") && o.ends_with(":443")) o.resize(o.size() - 4);
  if (o.starts_with("http://") && o.ends_with(":80")) o.resize(o.size() - 3);
  return o;
}

}  // namespace

void log_line(const LogFn& log, const std::string& line) {
  if (log) {
    log(line);
    return;
  }
  platform::print_line(line);
}

std::string service_token_for(const std::string& endpoint, bool use_custom_llm_endpoint, const std::string& token) {
  if (use_custom_llm_endpoint || token.empty()) return {};
  // The page names the proxy on the built-in host; API_URL may move the
  // service (and the proxy with it) elsewhere.
  const std::string target = origin_of(endpoint);
  // Needed before the comparison: a base address that names no origin also gives an empty string,
  // and the two would compare equal.
  if (target.empty()) return {};
  if (target == origin_of(platform::builtin_api_base_url()) || target == origin_of(platform::api_base_url()))
    return token;
  return {};
}

// Without a limit, groups hold 5. The result is never 0 because index_groups uses it as a divisor.
std::size_t group_size(std::optional<std::uint64_t> concurrency_limit) {
  std::uint64_t n = concurrency_limit.value_or(5);
  return n == 0 ? 1 : static_cast<std::size_t>(n);
}

std::vector<std::vector<std::size_t>> index_groups(std::size_t count, std::size_t size) {
  std::vector<std::vector<std::size_t>> out;
  for (std::size_t i = 0; i < count; ++i) {
    // Index 0 always opens a group, so back() has one to refer to. Seven chunks with size 3 give
    // {0,1,2}, {3,4,5}, {6}.
    if (i % size == 0) out.emplace_back();
    out.back().push_back(i);
  }
  return out;
}

std::vector<Result<LlmReply>> call_together(const std::vector<ChunkRequest>& requests) {
  return platform::run_together(0, requests.size(), [&](std::size_t i) {
    const ChunkRequest& r = requests[i];
    // An empty token is passed as no value, not as an empty string.
    std::optional<std::string> token;
    if (!r.service_token.empty()) token = r.service_token;
    return llm::call_llm_api(r.endpoint, r.api_key, r.model, r.system_prompt, r.user_message, std::nullopt, token,
                             std::nullopt);
  });
}

std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t pos = 0;
  // Steps over whole characters, so the cut never splits one: the first 2 of "你好吗" take 6 bytes. A
  // shorter string is returned whole.
  for (std::size_t k = 0; k < n && pos < s.size(); ++k) pos += text::decode_at(s, pos).len;
  return s.substr(0, pos);
}

}  // namespace quorle::translation
