/*
 * Decides whether a window may run a command, and which paths and URLs the command may then touch.
 * check looks up the command's grants, refusals first, and collects pointers to the scopes that
 * apply; check_path, check_real_path and check_url take such a list and test a value against its
 * patterns. In both stages a matching denial beats any permission, and no match at all means
 * refusal. Paths are compared level by level after "." and ".." are resolved, URLs part by part
 * after libcurl has parsed them.
 */
#include "platform/acl.h"

#include <curl/curl.h>
#include <fnmatch.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "platform/known_folders.h"
#include "platform/no_links.h"

namespace quorle::platform::acl {

namespace fs = std::filesystem;

namespace {

// "plugin:fs|read" gives "fs". Without a "|" the whole rest is the name, and a key without the
// prefix gives an empty one.
std::string_view plugin_of(std::string_view key) {
  if (!key.starts_with("plugin:")) return {};
  key.remove_prefix(7);
  return key.substr(0, key.find('|'));
}

// Origin must be equal, for denials as well: a denial for one origin has no effect on another.
bool grant_matches(const Grant& g, std::string_view window, Origin origin) {
  if (g.origin != origin) return false;
  return std::any_of(g.windows.begin(), g.windows.end(), [&](const std::string& p) { return label_matches(p, window); });
}

bool glob(std::string_view pattern, std::string_view text, int flags) {
  // fnmatch takes C strings, so a NUL would cut the text short and only the part before it would
  // be compared.
  if (pattern.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
  return ::fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), flags) == 0;
}

// ASCII only and independent of the locale; other bytes pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// "c:", "c:/x" and "c:\x" count, while "c:x", which is relative to the drive's current folder,
// does not.
bool is_drive(std::string_view p) {
  return p.size() >= 2 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':' &&
         (p.size() == 2 || p[2] == '/' || p[2] == '\\');
}

// An absolute path cut into levels, "." and ".." resolved.
struct Levels {
  bool windows = false;
  std::string root;  // "/" or a drive such as "c:"
  std::vector<std::string> parts;
};

void push_level(Levels& l, std::string_view part) {
  if (part.empty() || part == ".") return;
  if (part == "..") {
    // ".." at the root stays at the root, so "/../a" is "/a".
    if (!l.parts.empty()) l.parts.pop_back();
    return;
  }
  l.parts.emplace_back(part);
}

// Works on the text alone and does not touch the disk, so links are not followed. "/a//b/../c/"
// gives the parts a and c; a relative path gives nothing.
std::optional<Levels> levels(std::string_view path) {
  Levels l;
  if (path.starts_with('/')) {
    l.root = "/";
  } else if (is_drive(path)) {
    l.windows = true;
    // The drive letter is lowered so that "C:" and "c:" compare equal as roots.
    l.root = {lower(path[0]), ':'};
    path.remove_prefix(2);
  } else {
    return std::nullopt;
  }
  std::string_view seps = l.windows ? "/\\" : "/";
  size_t start = 0;
  // The bound includes path.size() so that the piece after the last separator is handled too;
  // start then moves past the size and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find_first_of(seps, start);
    if (end == std::string_view::npos) end = path.size();
    push_level(l, path.substr(start, end - start));
    start = end + 1;
  }
  return l;
}

// A pattern level: "**", a glob, or a literal (a variable's folder is taken as
// it is, so a folder name holding "*" stays a name).
struct PatternLevel {
  std::string text;
  bool literal = false;
};

// Matches pattern levels from pi on against path levels from xi on; both must be used up together.
bool match_levels(const std::vector<PatternLevel>& pat, size_t pi, const std::vector<std::string>& parts, size_t xi,
                  bool windows) {
  if (pi == pat.size()) return xi == parts.size();
  const PatternLevel& p = pat[pi];
  if (!p.literal && p.text == "**") {
    for (size_t k = xi; k <= parts.size(); ++k)
      if (match_levels(pat, pi + 1, parts, k, windows)) return true;
    return false;
  }
  if (xi == parts.size()) return false;
  bool same = p.literal ? p.text == parts[xi] : glob(p.text, parts[xi], windows ? FNM_CASEFOLD : 0);
  return same && match_levels(pat, pi + 1, parts, xi + 1, windows);
}

struct UrlParts {
  std::string scheme, host, path;
  long port = 0;
};

// 0 marks a scheme with no known port; a pattern using one has to name its port to match.
long default_port(std::string_view scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : 0; }

// The build's own patterns: "scheme://host[:port]/path".
std::optional<UrlParts> pattern_parts(std::string_view pattern) {
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts u;
  u.scheme = pattern.substr(0, sep);
  std::string_view rest = pattern.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // A pattern without a path covers just "/", not the whole host.
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto colon = authority.rfind(':');
  u.port = default_port(u.scheme);
  if (colon != std::string_view::npos) {
    // A port that is not a number admits nothing (a bracketed IPv6 host always names one).
    const std::string_view digits = authority.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u.port);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || u.port > 65535)
      return std::nullopt;
    authority = authority.substr(0, colon);
  }
  u.host = authority;
  return u;
}

// A request URL as the HTTP client reads it.
std::optional<UrlParts> url_parts(std::string_view url) {
  // The URL goes to libcurl as a C string, which would end at the NUL, so the rest would go
  // unchecked.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, void (*)(CURLU*)> h(curl_url(), curl_url_cleanup);
  // Flags of 0 mean no scheme is guessed, so a URL without one is refused. libcurl also removes
  // dot segments here: "/v1/../x" is compared as "/x".
  if (!h || curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart what, unsigned flags) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(h.get(), what, &v, flags) != CURLUE_OK) return std::nullopt;
    // The string belongs to libcurl, so it is copied before curl_free releases it.
    std::string s = v;
    curl_free(v);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME, 0), host = part(CURLUPART_HOST, 0), path = part(CURLUPART_PATH, 0);
  // Asks for the scheme's default port when the URL names none, so a URL with ":443" and one
  // without it compare equal under https.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !path || !port) return std::nullopt;
  UrlParts u{*scheme, *host, *path, 0};
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), lower);
  std::transform(u.host.begin(), u.host.end(), u.host.begin(), lower);
  u.port = std::stol(*port);
  return u;
}

// Goes through the whole list even after a permission is found, since a later scope may still
// deny. If the first scope allows a path and the second denies it, the answer is no. An empty list
// admits nothing.
template <class Match>
bool scope_admits(std::span<const Scope* const> scopes, Match match) {
  bool allowed = false;
  for (const Scope* s : scopes) {
    for (const auto& p : s->deny)
      if (match(p)) return false;
    allowed = allowed || std::any_of(s->allow.begin(), s->allow.end(), match);
  }
  return allowed;
}

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) { return glob(pattern, label, 0); }

// The returned scopes point into grants, so grants must outlive the result and stay unchanged
// while it is used.
Result<Admitted> check(const Grants& grants, std::string_view key, std::string_view window, Origin origin) {
  auto refused = [&] { return fail("Command " + std::string(key) + " not allowed by ACL"); };
  if (auto d = grants.denied.find(key); d != grants.denied.end())
    for (const Grant& g : d->second)
      if (grant_matches(g, window, origin)) return refused();
  auto a = grants.allowed.find(key);
  if (a == grants.allowed.end()) return refused();
  Admitted out;
  bool matched = false;
  for (const Grant& g : a->second) {
    if (!grant_matches(g, window, origin)) continue;
    matched = true;
    // A grant without a scope admits the command but adds no patterns. If no other scope applies,
    // later path and URL checks refuse.
    if (!g.scope) continue;
    auto s = grants.command_scopes.find(*g.scope);
    if (s != grants.command_scopes.end()) out.scopes.push_back(&s->second);
  }
  if (!matched) return refused();
  // The plugin's global scope is added whichever grant matched, so its denials apply to each of
  // the plugin's commands.
  if (auto s = grants.global_scopes.find(plugin_of(key)); s != grants.global_scopes.end())
    out.scopes.push_back(&s->second);
  return out;
}

// An unknown name gives nothing, and a pattern starting with it then matches no path.
std::optional<fs::path> folder_variable(std::string_view name) {
  if (name == "APPDATA" || name == "APPLOCALDATA") return app_data_dir();
  if (name == "APPCACHE") return app_cache_dir();
  if (name == "DOCUMENT") return documents_dir();
  if (name == "TEMP") return temp_dir();
  if (name == "HOME") return home_dir();
  if (name == "VIDEO") return videos_dir();
  return std::nullopt;
}

namespace {

// path_matches; with `real_folders` a leading variable and the plain names
// after it ("$HOME/Downloads") stand for the place that folder really leads to.
bool matches(std::string_view pattern, std::string_view path, bool real_folders) {
  auto target = levels(path);
  if (!target) return false;
  std::vector<PatternLevel> pat;
  std::string root;
  bool windows = false;
  if (pattern.starts_with('$')) {
    auto end = pattern.find_first_of("/\\");
    auto folder = folder_variable(pattern.substr(1, end == std::string_view::npos ? end : end - 1));
    if (folder && real_folders) {
      while (end != std::string_view::npos) {
        auto next = pattern.find('/', end + 1);
        std::string_view name = pattern.substr(end + 1, next == std::string_view::npos ? next : next - end - 1);
        if (name.empty() || name.find_first_of("*?[\\") != std::string_view::npos) break;
        *folder /= std::string(name);
        end = next;
      }
      folder = resolve_links(*folder, true);
    }
    if (!folder) return false;
    auto base = levels(folder->string());
    if (!base) return false;
    root = base->root;
    for (auto& p : base->parts) pat.push_back({std::move(p), true});
    pattern = end == std::string_view::npos ? std::string_view() : pattern.substr(end);
  } else {
    // Only the root is read with levels; the rest is split below, where wildcards keep their
    // meaning. A pattern that is not absolute fails here.
    auto base = levels(pattern.substr(0, is_drive(pattern) ? 2 : 1));
    if (!base) return false;
    root = base->root;
    windows = base->windows;
    pattern.remove_prefix(windows ? 2 : 1);
  }
  if (windows != target->windows || root != target->root) return false;
  std::string_view seps = windows ? "/\\" : "/";
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t end = pattern.find_first_of(seps, start);
    if (end == std::string_view::npos) end = pattern.size();
    std::string_view part = pattern.substr(start, end - start);
    // A ".." still in the pattern is not resolved. It can't match, because the target's levels
    // never contain one.
    if (!part.empty() && part != ".") pat.push_back({std::string(part), false});
    start = end + 1;
  }
  return match_levels(pat, 0, target->parts, 0, windows);
}

}  // namespace

bool path_matches(std::string_view pattern, std::string_view path) { return matches(pattern, path, false); }

bool url_matches(std::string_view pattern, std::string_view url) {
  auto p = pattern_parts(pattern);
  auto u = url_parts(url);
  if (!p || !u) return false;
  // The query is not compared, so it can't affect the answer. A "*" in the host also spans dots.
  return p->scheme == u->scheme && p->port == u->port && glob(p->host, u->host, 0) && glob(p->path, u->path, 0);
}

// Judges the path as written; links on disk play no part.
Result<void> check_path(std::span<const Scope* const> scopes, std::string_view path) {
  if (scope_admits(scopes, [&](const std::string& p) { return path_matches(p, path); })) return {};
  return fail("forbidden path: " + std::string(path));
}

Result<void> check_real_path(std::span<const Scope* const> scopes, std::string_view real) {
  if (scope_admits(scopes, [&](const std::string& p) { return matches(p, real, true) || matches(p, real, false); }))
    return {};
  return fail("forbidden path: " + std::string(real));
}

Result<void> check_url(std::span<const Scope* const> scopes, std::string_view url) {
  if (scope_admits(scopes, [&](const std::string& p) { return url_matches(p, url); })) return {};
  return fail("url not allowed on the configured scope: " + std::string(url));
}

}  // namespace quorle::platform::acl
