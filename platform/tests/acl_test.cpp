// The permission check and the path and URL matchers.

#include "platform/acl.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/fixtures.h"

namespace acl = quorle::platform::acl;

namespace {

// The folder variables resolve against these.
class Folders : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every body starts with these values, even
  // after another test has changed HOME. The expected paths in the tables are spelled out from
  // them: $TEMP is /var/tmp, and $APPDATA is /home/ann/.data/com.quorle.
  quorle::testing::ScopedEnv home_{"HOME", "/home/ann"};
  quorle::testing::ScopedEnv tmp_{"TMPDIR", "/var/tmp"};
  quorle::testing::ScopedEnv data_{"XDG_DATA_HOME", "/home/ann/.data"};
  // Null stands for a variable that is not set, so $APPCACHE has to fall back to .cache under
  // HOME: the table expects /home/ann/.cache/com.quorle/x to match.
  quorle::testing::ScopedEnv cache_{"XDG_CACHE_HOME", nullptr};
};

TEST_F(Folders, PathPatterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool admitted;
  } cases[] = {
      {"$HOME/Documents/**", "/home/ann/Documents/a.mp4", true},
      {"$HOME/Documents/**", "/home/ann/Documents/x/y/z.srt", true},
      {"$HOME/Documents/**", "/home/ann/Documents", true},
      {"$HOME/Documents/**", "/home/ann/Documents/../.ssh/id", false},  // ".." is resolved first
      {"$HOME/Documents/**", "/home/ann/Documents/./a", true},
      {"$HOME/Documents/**", "/home/ann/DocumentsX/a", false},
      {"$HOME/Documents/**", "/home/bob/Documents/a", false},
      {"$HOME/Documents/**", "home/ann/Documents/a", false},  // not absolute
      {"$TEMP/**", "/var/tmp/q.wav", true},
      {"$APPDATA/**", "/home/ann/.data/com.quorle/app.json", true},
      {"$APPCACHE/**", "/home/ann/.cache/com.quorle/x", true},
      {"$DOCUMENT/**", "/home/ann/Documents/p/project.json", true},
      {"/Volumes/**", "/Volumes/disk/a.mov", true},
      {"/Volumes/*/a.mov", "/Volumes/disk/a.mov", true},
      {"/Volumes/*/a.mov", "/Volumes/disk/sub/a.mov", false},  // "*" stays within one level
      {"/etc/host?ame", "/etc/hostname", true},
      // Drive patterns take only Windows-form paths, of either separator and case.
      {"D:/**", "D:/a.mp4", true},
      {"D:/**", "d:\\media\\a.mp4", true},
      {"D:/**", "/D:/a.mp4", false},
      {"A:\\**", "a:/x", true},
      {"C:/**", "D:/a.mp4", false},
      {"D:/**", "/home/ann/a.mp4", false},
      // Not a folder variable: a relative pattern, which admits nothing.
      {"$USERPROFILE/**", "$USERPROFILE/x", false},
      {"$USERPROFILE/**", "/home/ann/x", false},
  };
  // EXPECT lets the loop go on after a mismatch, so the pattern and path are printed to tell which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(acl::path_matches(c.pattern, c.path), c.admitted) << c.pattern << " " << c.path;
}

// $VIDEO is the XDG videos folder as the user's user-dirs.dirs names it.
TEST_F(Folders, TheVideosFolderFollowsTheUsersDirectoryFile) {
  quorle::testing::TempDir config;
  // Declared after the folder it points to, so it is destroyed first, while that folder still
  // exists.
  quorle::testing::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string().c_str());
  struct Case {
    // Null writes no file at all, which is how the first two rows pin the default: Videos under
    // HOME is admitted and Filme is not.
    const char* file;  // user-dirs.dirs, or none
    const char* path;
    bool admitted;
  } cases[] = {
      {nullptr, "/home/ann/Videos/a.mp4", true},
      {nullptr, "/home/ann/Filme/a.mp4", false},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n", "/home/ann/Filme/a.mp4", true},
      {"XDG_VIDEOS_DIR=\"$HOME/Filme\"\n", "/home/ann/Videos/a.mp4", false},
      {"# written by xdg-user-dirs-update\nXDG_VIDEOS_DIR=\"/srv/media/video\"\n", "/srv/media/video/b.mov", true},
      {"XDG_VIDEOS_DIR=\"$HOME/My\\\"Clips\"\n", "/home/ann/My\"Clips/a.mp4", true},  // an escaped quote
      // The home folder itself turns the folder off: the whole home is not admitted.
      {"XDG_VIDEOS_DIR=\"$HOME/\"\n", "/home/ann/.ssh/id", false},
      {"XDG_VIDEOS_DIR=\"$HOME/\"\n", "/home/ann/Videos/a.mp4", true},
      {"XDG_VIDEOS_DIR=\"/\"\n", "/etc/passwd", false},
      // Neither of the file's two forms, or unclosed: ignored.
      {"XDG_VIDEOS_DIR=\"relative/v\"\n", "/home/ann/Videos/a.mp4", true},
      {"XDG_VIDEOS_DIR=\"$HOMEX/v\"\n", "/home/ann/Videos/a.mp4", true},
      {"XDG_VIDEOS_DIR=\"/srv/v\n", "/srv/v/a.mp4", false},
  };
  for (const auto& c : cases) {
    // Each row starts without the file, or a null row would read what an earlier one wrote.
    // Removing a file that is not there is no error, so the first row passes here too. As the file
    // changes between calls within one process, a matcher that kept its first reading would fail
    // at the third row, where Filme becomes admitted.
    std::filesystem::remove(config / "user-dirs.dirs");
    if (c.file) quorle::testing::write_file(config / "user-dirs.dirs", c.file);
    // A null char pointer must not be streamed, hence the substitute text for rows without a file.
    EXPECT_EQ(acl::path_matches("$VIDEO/**", c.path), c.admitted) << (c.file ? c.file : "(no file)") << " " << c.path;
  }
}

// Wildcards count only where the pattern itself has them, not in the value a variable brings in.
// With HOME set to /home/a*, the star is a plain character of the folder's name.
TEST_F(Folders, AFolderNameIsNoPattern) {
  ::setenv("HOME", "/home/a*", 1);
  EXPECT_TRUE(acl::path_matches("$HOME/**", "/home/a*/x"));
  // Were the value expanded first and matched as a pattern afterwards, a* would take in ab and
  // admit another folder.
  EXPECT_FALSE(acl::path_matches("$HOME/**", "/home/ab/x"));
}

TEST(Acl, UrlPatterns) {
  struct Case {
    const char* pattern;
    const char* url;
    bool admitted;
  } cases[] = {
      {"http://localhost:4001/*", "http://localhost:4001/a", true},
      {"http://localhost:4001/*", "http://localhost:4001", true},
      {"http://localhost:4001/*", "http://localhost:4002/a", false},
      {"http://localhost:4001/*", "https://localhost:4001/a", false},
      {"http://localhost:4001/*", "http://LOCALHOST:4001/a?x=1#f", true},
      {"https://api.example.com/*", "https://api.example.com/v1/x", true},
      {"https://api.example.com/*", "https://api.example.com:443/v1", true},
      {"https://api.example.com/*", "https://api.example.com:8443/v1", false},
      {"https://api.example.com/*", "http://api.example.com/v1", false},
      {"https://api.example.com/*", "https://api.example.com.evil.net/", false},
      {"https://api.example.com/*", "https://api.example.com@evil.net/", false},
      {"https://api.example.com/*", "https://evil.net@api.example.com/", true},
      {"https://*.example.com/*", "https://a.b.example.com/x", true},
      {"https://*.example.com/*", "https://example.com/x", false},
      {"https://*.example.com/*", "https://evilexample.com/x", false},
      {"https://*.example.com/*", "not a url", false},
      {"https://*.example.com/*", "file:///etc/passwd", false},
      // A pattern whose port is no number admits nothing (and never throws).
      {"http://localhost:40http://localh0", "http://localhost:40/", false},
      {"http://localhost:/*", "http://localhost/a", false},
      {"http://localhost:99999/*", "http://localhost:99999/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acl::url_matches(c.pattern, c.url), c.admitted) << c.pattern << " " << c.url;
}

// A command passes when a grant fits both its origin and its window and no denial does; a key with
// no entry, such as plugin:process|exit, is refused. The result carries the scopes that the later
// URL and path checks are made against.
TEST(Acl, CheckFindsAGrantForTheWindowAndCollectsItsScopes) {
  acl::Grants g;
  // Both grants fit the main window, but only the first names a scope, number 1, which is looked
  // up in command_scopes below. The second must add nothing to the collected scopes.
  g.allowed["plugin:http|fetch"] = {{acl::Origin::Local, {"main"}, 1}, {acl::Origin::Local, {"main"}, std::nullopt}};
  // Window names are patterns as well: ma* fits main. This grant has no scope number, so the path
  // checks at the end can rest only on the global scope of fs.
  g.allowed["plugin:fs|read_dir"] = {{acl::Origin::Local, {"ma*"}, std::nullopt}};
  g.allowed["plugin:fs|remove"] = {{acl::Origin::Local, {"*"}, std::nullopt}};
  // A denial outweighs a grant: the star above admits each window to remove, yet settings is
  // refused while main still passes.
  g.denied["plugin:fs|remove"] = {{acl::Origin::Local, {"settings"}, std::nullopt}};
  g.command_scopes[1] = {{"https://api.example.com/*"}, {}};
  // The first list admits and the second forbids. The key is the plugin's name, the part between
  // the colon and the bar in plugin:fs|read_dir.
  g.global_scopes["fs"] = {{"/data/**"}, {"/data/secret/**"}};

  struct Case {
    const char* key;
    const char* window;
    acl::Origin origin;
    bool admitted;
  } cases[] = {
      {"plugin:http|fetch", "main", acl::Origin::Local, true},
      {"plugin:http|fetch", "other", acl::Origin::Local, false},
      {"plugin:http|fetch", "main", acl::Origin::Remote, false},
      {"plugin:fs|read_dir", "main", acl::Origin::Local, true},
      {"plugin:fs|remove", "main", acl::Origin::Local, true},
      {"plugin:fs|remove", "settings", acl::Origin::Local, false},
      {"plugin:process|exit", "main", acl::Origin::Local, false},
  };
  for (const auto& c : cases) {
    auto r = acl::check(g, c.key, c.window, c.origin);
    EXPECT_EQ(r.ok(), c.admitted) << c.key << " from " << c.window;
    if (!r.ok()) {
      // The refusal reads the same whether the window, the origin, a denial or a missing entry
      // caused it, and it is compared whole, so a change of wording fails here.
      EXPECT_EQ(r.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }

  auto fetch = acl::check(g, "plugin:http|fetch", "main", acl::Origin::Local);
  ASSERT_TRUE(fetch.ok());
  // Two grants matched, but one scope is expected: number 1. The global scope belongs to fs and
  // must not turn up for an http command.
  ASSERT_EQ(fetch->scopes.size(), 1u);
  EXPECT_TRUE(acl::check_url(fetch->scopes, "https://api.example.com/v1").ok());
  auto refused = acl::check_url(fetch->scopes, "https://other.example.com/v1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "url not allowed on the configured scope: https://other.example.com/v1");

  auto dir = acl::check(g, "plugin:fs|read_dir", "main", acl::Origin::Local);
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(acl::check_path(dir->scopes, "/data/a.txt").ok());
  auto secret = acl::check_path(dir->scopes, "/data/secret/k");
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.error(), "forbidden path: /data/secret/k");
}

}  // namespace
