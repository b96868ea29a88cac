/*
 * Picks the base address for calls to the service: a usable API_URL wins over the address compiled
 * in, and is logged in redacted form while the caller gets its text unchanged. The default
 * chat-completion endpoint builds on the compiled address directly and so bypasses the override.
 */
#include "platform/service_base.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "records/utf8.h"

#ifndef QUORLE_API_BASE_URL
#error "QUORLE_API_BASE_URL must be set by the build"
#endif

namespace quorle::platform {

namespace {

// The address without user-info and query, for the log: an override may carry
// credentials.
std::string redacted(std::string_view url) {
  std::string out(url);
  if (auto q = out.find_first_of("?#"); q != std::string::npos) out = out.substr(0, q) + "?<redacted>";
  auto scheme = out.find("://");
  std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  auto slash = out.find('/', host);
  // Searching back from the first slash keeps an '@' in the path from counting as user-info;
  // taking the last '@' covers user-info that holds one itself.
  auto at = out.rfind('@', slash == std::string::npos ? out.size() : slash);
  if (at != std::string::npos && at >= host) out = out.substr(0, host) + "<redacted>@" + out.substr(at + 1);
  return out;
}

}  // namespace

std::string builtin_api_base_url() { return QUORLE_API_BASE_URL; }

std::string api_base_url() {
  const char* env = std::getenv("API_URL");
  if (env) {
    std::string_view v(env);
    if (utf8::is_valid(v) && !utf8::trim(v).empty()) {
      std::printf("[API] Using runtime API_URL: %s\n", redacted(v).c_str());
      std::fflush(stdout);
      return std::string(v);
    }
  }
  return builtin_api_base_url();
}

std::string default_llm_endpoint() { return builtin_api_base_url() + "/api/quorle-llm/v1"; }

}  // namespace quorle::platform
