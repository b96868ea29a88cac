/*
 * Decides questions about addresses, page paths and names for a web view whose pages come from a
 * custom scheme. The origin test underlies the navigation verdict. Page paths reach files by two
 * routes: find_asset decodes the path itself and probes a table through the caller's callback,
 * while asset_file expects decoded text and resolves it on disk. No function keeps state between
 * calls, so they may be called in any order.
 */
#include "platform/web_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <array>
#include <utility>

namespace quorle::platform::web {

namespace fs = std::filesystem;

namespace {
// Only `s` is folded to lower case, so `prefix` must be given in lower case. The folding covers
// ASCII letters and ignores the locale.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}
}  // namespace

// kAppRoot ends in a slash, so a host that merely begins with "localhost" does not match.
bool is_app_origin(std::string_view uri) { return uri.starts_with(kAppRoot); }

Navigation navigation_verdict(std::string_view uri, bool link_click, bool new_window) {
  // An iframe's about:blank or srcdoc shares the opener's origin.
  bool own = is_app_origin(uri) || uri == "about:blank" || uri == "about:srcdoc";
  if (own) return new_window ? Navigation::Refuse : Navigation::Allow;
  // A web address that arrives without link_click falls through to Refuse, so a page cannot launch
  // the system's opener just by navigating.
  if (link_click && (starts_with_ci(uri, "http://") || starts_with_ci(uri, "https://")))
    return Navigation::OpenExternally;
  return Navigation::Refuse;
}

std::string asset_key(std::string_view path) {
  if (path.empty() || path == "/") return "/index.html";
  return std::string(path);
}

std::optional<fs::path> asset_file(const fs::path& folder, std::string_view path) {
  std::string key = asset_key(path);
  // Checked before any path is built: a NUL would end the name early once it reaches a system
  // call.
  if (key.find('\0') != std::string::npos || key.find('\\') != std::string::npos) return std::nullopt;
  // Without relative_path the leading slash would make `rel` absolute, and `root / rel` would then
  // drop the root altogether.
  fs::path rel = fs::path(key).relative_path();
  for (const auto& part : rel)
    if (part == "..") return std::nullopt;
  std::error_code ec;
  // Both sides must have their links resolved before they can be compared; this also fails when
  // the folder does not exist.
  fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  // The weak form accepts a path whose tail does not exist, so a missing file is turned away by
  // the is_regular_file test below.
  fs::path file = fs::weakly_canonical(root / rel, ec);
  if (ec) return std::nullopt;
  // A link inside the folder must not lead out of it either.
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  // The comparison goes by whole components: "/srv/app2/x" is not inside "/srv/app", though the
  // text begins alike.
  if (r != root.end()) return std::nullopt;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::string random_secret() {
  std::random_device random;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    // Padding to eight digits keeps the length at 32 even for small numbers; the ninth byte of
    // `part` holds the terminator.
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    out += part;
  }
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered over the full length instead of stopping at the first, so the time
  // depends on the length and not on where the texts differ.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string> local_path_of_uri(std::string_view uri) {
  constexpr std::string_view kFile = "file://";
  if (uri.size() < kFile.size() || !std::equal(kFile.begin(), kFile.end(), uri.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      }))
    return std::nullopt;
  std::string_view rest = uri.substr(kFile.size());
  // Only the host is removed; the slash after it must stay, as it begins the path and is tested
  // next.
  if (rest.starts_with("localhost/")) rest.remove_prefix(std::string_view("localhost").size());
  if (!rest.starts_with('/')) return std::nullopt;  // another machine's file
  std::string path = percent_decode(rest);
  // Tested after decoding, because "%00" becomes a NUL only there.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    int hi, lo;
    // The tests run left to right, so both digits are set before they are used. A cut-off "%4" at
    // the end is copied as it is, and decoded bytes are not scanned again: "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && (hi = hex(text[i + 1])) >= 0 && (lo = hex(text[i + 2])) >= 0) {
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> find_asset(std::string_view path, const std::function<bool(std::string_view)>& exists) {
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  std::string key = "/";
  // The first decoded byte is dropped as the leading slash. "/docs/" is thus tried as "/docs",
  // "/docs.html", "/docs/index.html" and at last "/index.html".
  key += decoded.empty() ? std::string("index.html") : decoded.substr(1);
  for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")})
    if (exists(candidate)) return candidate;
  return std::nullopt;
}

std::string content_security_policy(std::string_view configured, std::span<const std::string_view> script_hashes) {
  std::string out;
  bool added = false;
  auto add_hashes = [&] {
    for (auto h : script_hashes) (out += ' ') += h;
    added = true;
  };
  // Directives are separated by ";", their names by white space.
  size_t start = 0;
  while (start <= configured.size()) {
    size_t end = configured.find(';', start);
    if (end == std::string_view::npos) end = configured.size();
    std::string_view d = configured.substr(start, end - start);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (!d.empty()) {
      if (!out.empty()) out += "; ";
      out += d;
      // The whole name is compared, so "script-src-elem" gets no hashes. A directive without a
      // space is all name, as find then gives npos.
      std::string_view name = d.substr(0, d.find(' '));
      if (name == "script-src") add_hashes();
    }
    // Steps past the separator; after the last directive this is size + 1, which ends the loop.
    start = end + 1;
  }
  if (!added && !script_hashes.empty()) {
    if (!out.empty()) out += "; ";
    out += "script-src 'self'";
    add_hashes();
  }
  return out;
}

std::string_view mime_type(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(file_name.substr(dot));
    for (char& c : ext)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (const auto& [e, m] : kTypes)
      if (e == ext) return m;
  }
  return "application/octet-stream";
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

std::string redact_url(std::string_view uri) {
  // Cut first, so that a "://" or "@" inside the query cannot be taken for part of the address.
  std::string_view rest = uri.substr(0, uri.find_first_of("?#"));
  auto scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return std::string(rest);
  auto host_start = scheme_end + 3;
  auto path_start = rest.find('/', host_start);
  std::string_view authority =
      rest.substr(host_start, path_start == std::string_view::npos ? rest.npos : path_start - host_start);
  // The last "@" counts, so user info that itself holds one is dropped whole. An "@" in the path
  // is outside `authority` and stays.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string out(rest.substr(0, host_start));
  out += authority;
  if (path_start != std::string_view::npos) out += rest.substr(path_start);
  return out;
}

}  // namespace quorle::platform::web
