// The web view's rules: which pages reach the core, where the view may go,
// how page paths map to files.

#include "platform/web_rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace web = quorle::platform::web;
namespace fs = std::filesystem;

TEST(WebRules, OnlyOurOriginIsTheApp) {
  struct Case {
    const char* uri;
    bool app;
  } cases[] = {
      {"quorle://localhost/", true},
      {"quorle://localhost/index.html?x=1", true},
      {"quorle://localhost", false},  // WebKit always shows the root path
      {"quorle://localhost.evil.example/", false},
      {"quorle://other/", false},
      {"http://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(web::is_app_origin(c.uri), c.app) << c.uri;
}

TEST(WebRules, NavigationVerdicts) {
  using N = web::Navigation;
  struct Case {
    const char* uri;
    bool link;
    bool new_window;
    N verdict;
  } cases[] = {
      {"quorle://localhost/settings.html", false, false, N::Allow},
      {"quorle://localhost/", true, true, N::Refuse},  // no second window, even of ours
      {"about:blank", false, false, N::Allow},
      {"https://example.com/help", true, false, N::OpenExternally},
      {"HTTP://example.com/", true, true, N::OpenExternally},  // target=_blank link
      {"https://example.com/", false, false, N::Refuse},       // script navigation
      {"http://127.0.0.1:8080/", false, true, N::Refuse},      // window.open
      {"file:///etc/passwd", true, false, N::Refuse},
      {"javascript:alert(1)", true, false, N::Refuse},
      {"data:text/html,<p>x</p>", false, false, N::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(web::navigation_verdict(c.uri, c.link, c.new_window), c.verdict) << c.uri;
}

// The served folder is `site`, and `secret.txt` lies just outside it, so a path that climbs out
// would find a real file. Without that file, a refusal could simply mean that nothing was there.
TEST(WebRules, AssetFilesStayInsideTheFolder) {
  fs::path root = fs::path(::testing::TempDir()) / "web_rules_assets";
  // Leftovers of an earlier run must go first: `create_symlink` throws when the link already
  // exists.
  fs::remove_all(root);
  fs::create_directories(root / "site" / "js");
  std::ofstream(root / "site" / "index.html") << "i";
  std::ofstream(root / "site" / "js" / "app.js") << "a";
  std::ofstream(root / "secret.txt") << "s";
  // The link's own name lies inside `site` and holds no `..`, so checking the text of the path is
  // not enough to refuse it; the resolved target has to be looked at.
  fs::create_symlink(root / "secret.txt", root / "site" / "leak.txt");
  fs::path site = root / "site";
  struct Case {
    const char* path;
    std::optional<fs::path> file;
  } cases[] = {
      {"/", site / "index.html"},
      {"", site / "index.html"},
      {"/js/app.js", site / "js" / "app.js"},
      {"/js/../index.html", std::nullopt},
      {"/../secret.txt", std::nullopt},
      {"/leak.txt", std::nullopt},  // a link that points out of the folder
      {"/js", std::nullopt},        // a folder is no file
      {"/missing.css", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = web::asset_file(site, c.path);
    if (c.file) {
      // ASSERT rather than EXPECT, because the next line dereferences `got`.
      ASSERT_TRUE(got) << c.path;
      // The answer is expected in resolved form. The temporary folder may itself be reached
      // through a link, so comparing with the unresolved path could fail for the right file.
      EXPECT_EQ(*got, fs::canonical(*c.file)) << c.path;
    } else {
      // The message dereferences `got` only when the expectation fails, which is just when it
      // holds a value.
      EXPECT_FALSE(got) << c.path << " -> " << got->string();
    }
  }
}

TEST(WebRules, MimeTypesByExtension) {
  EXPECT_EQ(web::mime_type("index.html"), "text/html");
  // Only the part after the last dot counts, in either case: `app.3f2a.JS` gives `JS`, which is
  // matched as `js`.
  EXPECT_EQ(web::mime_type("assets/app.3f2a.JS"), "text/javascript");
  EXPECT_EQ(web::mime_type("engine.wasm"), "application/wasm");
  // A name without an extension gets the general binary type, not an empty string.
  EXPECT_EQ(web::mime_type("README"), "application/octet-stream");
}

TEST(WebRules, EventNames) {
  for (const char* ok : {"menu-about", "menu-install_pr_plugin", "batch/progress:1"})
    EXPECT_TRUE(web::valid_event_name(ok)) << ok;
  // The refused names cover the empty name, a space, a dot, characters beyond ASCII and a quote;
  // hyphen, underscore, slash, colon and digits pass above.
  for (const char* bad : {"", "menu about", "menu.about", "事件", "a\"b"})
    EXPECT_FALSE(web::valid_event_name(bad)) << bad;
}

// User info, query and fragment are cut, while scheme, host, port and path stay so that a log line
// still tells where a request went.
TEST(WebRules, LoggedUrlsDropSecrets) {
  EXPECT_EQ(web::redact_url("https://user:pw@example.com/a/b?token=x#f"), "https://example.com/a/b");
  // There is no slash after the port here, so the query must be found without relying on a path
  // before it.
  EXPECT_EQ(web::redact_url("http://127.0.0.1:8080?k=v"), "http://127.0.0.1:8080");
  EXPECT_EQ(web::redact_url("about:blank"), "about:blank");
}

// A path is tried as it stands, then with `.html` or `/index.html` added, and at last the root
// page answers. `/docs` has no file of its own and no `/docs.html`, so it reaches
// `/docs/index.html`; `/x/y` matches nothing and ends at `/index.html`.
TEST(WebRules, RequestPathsFindTheirFile) {
  const std::set<std::string> keys = {"/index.html", "/logo.png", "/assets/index-1a2b3c4d.js", "/docs/index.html",
                                      "/about.html"};
  // The set compares `std::string` keys and cannot look up a view directly, hence the copy.
  auto exists = [&](std::string_view k) { return keys.count(std::string(k)) > 0; };
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/assets/index-1a2b3c4d.js", "/assets/index-1a2b3c4d.js"},
      {"/logo.png/", "/logo.png"},     // one trailing slash is dropped
      {"/index%2Ehtml", "/index.html"},  // percent-decoded before the lookup
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/x/y", "/index.html"},         // a client-side route reloads the page
      {"/quorle.svg", "/index.html"},  // the icon link has no file: the page answers
      {"/logo.png//", "/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::find_asset(c.path, exists), std::optional<std::string>(c.key)) << c.path;
  // The root page is asked for through the predicate too: when nothing exists the result is empty,
  // not a key without a file.
  EXPECT_EQ(web::find_asset("/x", [](std::string_view) { return false; }), std::nullopt);
}

// A broken escape is copied unchanged instead of failing: in `%zz%4` the first has no hex digits
// and the second is cut short. Decoding works on bytes, so three escapes together can form one
// character.
TEST(WebRules, PercentDecoding) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a%20b", "a b"}, {"%E4%B8%AD", "中"}, {"%zz%4", "%zz%4"}, {"100%", "100%"}, {"%2f", "/"}};
  for (const auto& c : cases) EXPECT_EQ(web::percent_decode(c.in), c.out) << c.in;
}

// An empty host and `localhost` both mean this machine; another host is refused even though its
// path looks local. `%00` is refused because a decoded zero byte would end the path early in
// system calls.
TEST(WebRules, DroppedUrisNameLocalFiles) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///home/u/a%20b.mp4", "/home/u/a b.mp4"},
      {"FILE:///tmp/%E4%B8%AD.wav", "/tmp/中.wav"},
      {"file://localhost/tmp/x.mp4", "/tmp/x.mp4"},
      {"file://otherhost/tmp/x.mp4", std::nullopt},
      {"https://example.com/x.mp4", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
      {"file:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(web::local_path_of_uri(c.uri), c.path) << c.uri;
}

// The hashes join an existing `script-src` wherever it stands. Without one a new directive is
// added, and it repeats `'self'` because browsers then stop using `default-src` for scripts. With
// no hashes the policy gains nothing.
TEST(WebRules, PolicyCarriesTheScriptHashes) {
  const std::vector<std::string_view> one = {"'sha256-AAA='"};
  const std::vector<std::string_view> none;
  struct Case {
    const char* configured;
    const std::vector<std::string_view>* hashes;
    const char* policy;
  } cases[] = {
      {"script-src 'self'; object-src 'none'", &one, "script-src 'self' 'sha256-AAA='; object-src 'none'"},
      {"object-src 'none';script-src 'self' ; ", &one, "object-src 'none'; script-src 'self' 'sha256-AAA='"},
      {"default-src 'self'", &one, "default-src 'self'; script-src 'self' 'sha256-AAA='"},
      {"script-src 'self'", &none, "script-src 'self'"},
  };
  // The comparison is exact, so it also fixes the layout: directives are joined by a semicolon and
  // one space, and the empty piece after a trailing semicolon is dropped.
  for (const auto& c : cases) EXPECT_EQ(web::content_security_policy(c.configured, *c.hashes), c.policy) << c.configured;
}
