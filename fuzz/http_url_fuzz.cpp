// The page's HTTP requests on any bytes: URL patterns of a scope, a request
// URL and a redirect's Location, NUL-separated (patterns one to a line). The
// URL is parsed, redacted and checked against the scope as the plug-in checks
// the first URL; the Location is resolved against it and the target checked as
// every hop is. A target the scope admits must match one of its patterns, and
// a redacted URL keeps no query or user-info.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acl.h"
#include "platform/http_client.h"

using namespace quorle::platform;

namespace {

std::string_view next_part(std::string_view& in) {
  const std::size_t end = std::min(in.find('\0'), in.size());
  std::string_view part = in.substr(0, end);
  in.remove_prefix(std::min(end + 1, in.size()));
  return part;
}

void check_redacted(const std::string& url) {
  const std::string r = http::redact_url(url);
  if (r.find('?') != std::string::npos || r.find('#') != std::string::npos) std::abort();
  const auto scheme = r.find("://");
  const auto authority = r.substr(scheme == std::string::npos ? 0 : scheme + 3);
  if (authority.substr(0, authority.find('/')).find('@') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  acl::Scope scope;
  std::string_view patterns = next_part(in);
  while (!patterns.empty() && scope.allow.size() < 16) {
    const std::size_t eol = std::min(patterns.find('\n'), patterns.size());
    scope.allow.emplace_back(patterns.substr(0, eol));
    patterns.remove_prefix(std::min(eol + 1, patterns.size()));
  }
  const std::string url(next_part(in));
  const std::string location(next_part(in));
  const acl::Scope* scopes[] = {&scope};

  (void)http::parse_url(url);
  check_redacted(url);
  const bool admitted = acl::check_url(scopes, url).ok();
  auto target = http::resolve_location(url, location);
  if (!target) return 0;
  check_redacted(*target);
  (void)http::same_origin(url, *target);
  if (acl::check_url(scopes, *target).ok()) {
    bool matched = false;
    for (const auto& p : scope.allow) matched = matched || acl::url_matches(p, *target);
    if (!matched) std::abort();
  }
  (void)admitted;
  return 0;
}
