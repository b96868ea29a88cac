// The application context: the record's data, the built-in front end as the
// window serves it, and the permission tables with the scopes' cases.

#include "app/context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <map>

#include "platform/compression.h"
#include "platform/updater.h"
#include "platform/web_rules.h"
#include "testing/fixtures.h"

namespace quorle::app {
namespace {

namespace fs = std::filesystem;
namespace acl = platform::acl;
using quorle::testing::read_file;
using quorle::testing::ScopedEnv;

// The two literals are joined at compile time, so QUORLE_SOURCE_DIR has to be defined as a quoted
// string.
const fs::path kDist = QUORLE_SOURCE_DIR "/frontend/dist";

// Built on the first call and shared by the later tests in the same process, so it is handed out
// as const.
const GeneratedContext& context() {
  static const GeneratedContext c = generate_app_context();
  return c;
}

// The decoded file that answers a request path, and its key.
std::optional<std::pair<std::string, std::string>> request(std::string_view path) {
  auto file = platform::desktop::built_in_file(context().assets, path);
  if (!file) return std::nullopt;
  return std::pair{file->key, file->bytes};
}

TEST(Context, RecordData) {
  const AppConfig& cfg = context().config;
  EXPECT_EQ(cfg.product_name, "quorle");
  EXPECT_EQ(cfg.version, "10.9.1");
  EXPECT_EQ(cfg.identifier, "com.quorle");
  // Stops here on a wrong count, since windows[0] is used below.
  ASSERT_EQ(cfg.windows.size(), 1u);
  const WindowConfig& w = cfg.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.center);
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_EQ(w.width, 1400);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.title, "quorle AI字幕");
  EXPECT_EQ(w.background_color, (std::vector<uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ(cfg.asset_scope.allow.size(), 13u);  // the twelve patterns and the XDG videos folder
  EXPECT_TRUE(cfg.asset_scope.deny.empty());
  EXPECT_EQ(context().icon.size(), 65536u);

  const PackageInfo& p = context().package;
  EXPECT_EQ(semver_text(p.version), "10.9.1");
  EXPECT_EQ(p.version.major, 10u);
  EXPECT_EQ(p.authors, "澄川");

  // The window the desktop layer gets.
  auto spec = window_spec(context(), w);
  EXPECT_FALSE(spec.visible);
  EXPECT_EQ(spec.width, 1400);
  EXPECT_EQ(spec.url, "quorle://localhost/index.html");
  ASSERT_TRUE(spec.background);
  // The alpha is the fourth element of background_color above, carried over to the desktop layer's
  // colour.
  EXPECT_EQ(spec.background->a, 255);
  EXPECT_EQ(spec.content_security_policy, "script-src 'self'; object-src 'none'");
}

TEST(Context, PluginSettings) {
  const Json& plugins = context().config.plugins;
  // The command-line plug-in reads back exactly the parser's definition.
  auto def = cli_definition_from_value(plugins["cli"]);
  ASSERT_TRUE(def.ok()) << def.error();
  EXPECT_EQ(*def, quorle_cli_definition());
  // Arguments are looked up by position, so reordering those of timeline-transcribe breaks this
  // check.
  const Json& from = plugins["cli"]["subcommands"]["timeline-transcribe"]["args"][1];
  EXPECT_EQ(from, Json::parse(R"({"name":"from","description":"调用来源（默认 cli）","takesValue":true,"required":false})"));
  // A subcommand without arguments leaves the key out altogether rather than storing an empty
  // list.
  EXPECT_FALSE(plugins["cli"]["subcommands"]["installed-models"].contains("args"));
  EXPECT_EQ(plugins["process"], Json::parse(R"({"all":{"allow":["restart"]}})"));
  EXPECT_EQ(plugins["shell"], Json::parse(R"({"open":true})"));

  auto updater = updater_config(context());
  // Only the scheme and the end of the address are pinned; the host between them may change
  // without touching this test.
  EXPECT_TRUE(updater.endpoint.starts_with("https://")) << updater.endpoint;
  EXPECT_TRUE(updater.endpoint.ends_with("/update/quorle/latest.json")) << updater.endpoint;
  EXPECT_EQ(updater.current_version, "10.9.1");
  EXPECT_EQ(updater.pubkey.size(), 152u);
  EXPECT_TRUE(platform::parse_update_key(updater.pubkey).ok());
}

TEST(Context, CliDefinitionsThatDoNotRead) {
  // In order: the top level is not an object, subcommands is missing, an argument has no name, a
  // short flag has two characters, and args is an object instead of a list.
  const char* cases[] = {
      R"([])",
      R"({"description":"d"})",
      R"({"subcommands":{"a":{"args":[{"description":"no name"}]}}})",
      R"({"subcommands":{"a":{"args":[{"name":"x","short":"xy"}]}}})",
      R"({"subcommands":{"a":{"args":{}}}})",
  };
  for (const char* c : cases) EXPECT_FALSE(cli_definition_from_value(Json::parse(c)).ok()) << c;
}

TEST(Context, SemanticVersions) {
  // The rejected texts have too few or too many parts, a leading zero (09), nothing after the
  // pre-release dash, or letters in place of numbers.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"10.9.1", true}, {"1.0.0-rc.1+b7", true}, {"0.0.0", true}, {"10.9", false},
               {"10.09.1", false}, {"1.2.3-", false},     {"a.b.c", false}, {"1.2.3.4", false}};
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      // Parsing must lose nothing: 1.0.0-rc.1+b7 has to come back with both its pre-release and
      // its build part.
      EXPECT_EQ(semver_text(*v), c.text);
    }
  }
}

TEST(Context, EveryFileOfTheFrontEndRoundTrips) {
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kDist)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Turns a disk path into a request path with a leading slash and forward slashes, so logo.png
    // directly under kDist becomes /logo.png.
    std::string key = (fs::path("/") / e.path().lexically_relative(kDist)).generic_string();
    auto got = request(key);
    ASSERT_TRUE(got) << key;
    // Getting an answer proves little, because unknown paths are answered with index.html. The key
    // shows that the file itself was found.
    EXPECT_EQ(got->first, key);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print whole files into the log.
    EXPECT_TRUE(got->second == read_file(e.path())) << key;
  }
  // Covers the other direction: a built-in asset with no file on disk would make the counts
  // differ.
  EXPECT_EQ(files, context().assets.size());
}

TEST(Context, RequestsFindThePageAndItsFiles) {
  std::string page = read_file(kDist / "index.html");
  std::string logo = read_file(kDist / "logo.png");
  // Paths that match no file fall back to the page, a trailing slash is ignored, and percent
  // escapes are decoded before the lookup, so %2E counts as a dot.
  struct Case {
    const char* path;
    const char* key;
    const std::string* bytes;
  } cases[] = {
      {"/", "/index.html", &page},         {"/x/y", "/index.html", &page},
      {"/quorle.svg", "/index.html", &page}, {"/logo.png/", "/logo.png", &logo},
      {"/index%2Ehtml", "/index.html", &page},
  };
  for (const auto& c : cases) {
    auto got = request(c.path);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->first, c.key) << c.path;
    EXPECT_TRUE(got->second == *c.bytes) << c.path;
  }
  EXPECT_EQ(platform::web::mime_type("/index.html"), "text/html");
}

TEST(Context, TheScriptHashIsTheBundles) {
  ASSERT_EQ(context().script_hashes.size(), 1u);
  std::string js;
  for (const auto& a : context().assets)
    if (a.path.ends_with(".js")) js = *platform::decode_brotli(a.brotli);
  // The page names its one module script.
  EXPECT_NE(request("/")->second.find("<script type=\"module\" crossorigin src=\""), std::string::npos);
  // The hash is recomputed from the decompressed script, since a browser hashes the script's
  // content and not its compressed form.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(js.data()), js.size(), digest);
  // Base64 turns 32 bytes into 44 characters. EVP_EncodeBlock also writes a terminating zero,
  // which lands on the string's own terminator.
  std::string b64(44, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, SHA256_DIGEST_LENGTH);
  std::string expected = "'sha256-";
  expected += b64;
  expected += "'";
  EXPECT_EQ(context().script_hashes[0], expected);
  // 8 characters for the opening quote and sha256-, 44 of base64 and 1 closing quote make 53.
  EXPECT_EQ(context().script_hashes[0].size(), 53u);
}

TEST(Context, GrantCounts) {
  // Maps a number of grants to how many commands have that many. The totals below agree with it:
  // 91 + 56 + 3 = 150 commands, and 91 + 2*56 + 3*3 = 212 entries. A changed permission usually
  // means updating all three figures.
  std::map<size_t, size_t> keys_by_entries;
  size_t entries = 0;
  for (const auto& [key, grants] : context().acl.allowed) {
    ++keys_by_entries[grants.size()];
    entries += grants.size();
  }
  EXPECT_EQ(context().acl.allowed.size(), 150u);
  EXPECT_EQ(entries, 212u);
  EXPECT_EQ(keys_by_entries, (std::map<size_t, size_t>{{1, 91}, {2, 56}, {3, 3}}));
  // These are the three commands counted under 3 in the map above.
  for (const char* key : {"plugin:path|resolve_directory", "plugin:updater|check", "plugin:updater|download_and_install"})
    EXPECT_EQ(context().acl.allowed.at(key).size(), 3u) << key;
  EXPECT_TRUE(context().acl.denied.empty());
}

TEST(Context, PluginCallsFromThePage) {
  // The read_dir pair shows that a grant belongs to a window: the same command passes from main
  // and fails from other.
  struct Case {
    const char* key;
    const char* window;
    bool admitted;
  } cases[] = {
      {"plugin:fs|read_dir", "main", true},
      {"plugin:fs|read_dir", "other", false},
      {"plugin:fs|write_text_file", "main", true},
      {"plugin:window|show", "main", true},
      {"plugin:updater|check", "main", true},  // three entries, as one
      {"plugin:process|exit", "main", false},
      {"plugin:process|restart", "main", false},
      {"plugin:os|platform", "main", false},
      {"plugin:cli|cli_matches", "main", false},
      {"plugin:window-state|save_window_state", "main", false},
      {"plugin:fs|watch", "main", false},
      {"plugin:fs|truncate", "main", false},
      {"plugin:fs|lstat", "main", false},
      {"plugin:clipboard-manager|read_image", "main", false},
      {"plugin:clipboard-manager|clear", "main", false},
  };
  for (const auto& c : cases) {
    auto r = acl::check(context().acl, c.key, c.window, acl::Origin::Local);
    EXPECT_EQ(r.ok(), c.admitted) << c.key << " from " << c.window;
    if (!r.ok()) {
      // The refusal text is compared whole, and it names the command but not the window.
      EXPECT_EQ(r.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
  auto fetch = acl::check(context().acl, "plugin:http|fetch", "main", acl::Origin::Local);
  ASSERT_TRUE(fetch.ok());
  // The scope entries for this command are expected as one merged scope, and the size is asserted
  // before scopes[0] is read.
  ASSERT_EQ(fetch->scopes.size(), 1u);
  EXPECT_EQ(fetch->scopes[0]->allow.size(), 12u);
  auto read = acl::check(context().acl, "plugin:fs|read_file", "main", acl::Origin::Local);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->scopes.size(), 1u);
  EXPECT_EQ(read->scopes[0]->allow.size(), 39u);  // with the XDG videos folder
}

TEST(Context, ScopesOfFilesAndAddresses) {
  // Fixes the home folder so that the /home/ann targets below match on every machine.
  ScopedEnv home("HOME", "/home/ann");
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);  // no user-dirs.dirs: the videos folder is ~/Videos
  // The scopes are copied out because the result holding them is a temporary that ends with this
  // statement.
  auto fs_scopes = acl::check(context().acl, "plugin:fs|read_file", "main", acl::Origin::Local)->scopes;
  auto http_scopes = acl::check(context().acl, "plugin:http|fetch", "main", acl::Origin::Local)->scopes;
  const acl::Scope* asset = &context().config.asset_scope;
  // The service and product hosts come from the build's settings, so the http cases are put
  // together from them instead of spelling them out.
  auto hosts = build_hosts();
  enum Which { Fs, Http, Asset };
  // Each target is tried against one scope only, as the scopes differ: G:/a.mp4 passes for files
  // but not for assets. For addresses the scheme and port count too, so http on 4001 passes while
  // https on 4001 and http on 4002 fail.
  struct Case {
    Which scope;
    std::string target;
    bool admitted;
  } cases[] = {
      {Fs, "/etc/hostname", false},
      {Fs, "/home/ann/Documents/a", true},
      {Fs, "/home/ann/Movies/b.mov", true},
      {Fs, "/home/ann/Videos/c.mp4", true},
      {Fs, "/home/ann/.ssh/id", false},
      {Fs, "G:/a.mp4", true},  // every drive
      {Http, "http://localhost:4001/a", true},
      {Http, "http://localhost:4002/a", false},
      {Http, "https://localhost:4001/a", false},
      {Http, "https://" + std::string(hosts.service_host) + "/api/task/end", true},
      {Http, "https://x." + std::string(hosts.product_domain) + "/a", true},
      {Http, "https://pan.baidu.com/s/1", true},
      {Http, "https://example.com/", false},
      {Asset, "D:/a.mp4", true},
      {Asset, "G:/a.mp4", false},  // drives C to F only
      {Asset, "$USERPROFILE/x", false},
      {Asset, "/home/ann/Documents/v.mp4", true},
      {Asset, "/home/ann/Videos/v.mp4", true},
      {Asset, "/home/ann/other/v.mp4", false},
  };
  for (const auto& c : cases) {
    // Addresses go through check_url and both kinds of path through check_path. That function
    // takes a list of scope pointers, so the single asset scope is passed as a list of one.
    Result<void> r = c.scope == Fs     ? acl::check_path(fs_scopes, c.target)
                     : c.scope == Http ? acl::check_url(http_scopes, c.target)
                                       : acl::check_path({&asset, 1}, c.target);
    EXPECT_EQ(r.ok(), c.admitted) << c.target;
  }
  // The error text ends with the refused target exactly as it was passed in.
  EXPECT_EQ(acl::check_path(fs_scopes, "/etc/hostname").error(), "forbidden path: /etc/hostname");
  EXPECT_EQ(acl::check_url(http_scopes, "http://localhost:4002/a").error(),
            "url not allowed on the configured scope: http://localhost:4002/a");
}

}  // namespace
}  // namespace quorle::app
