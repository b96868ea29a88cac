// qdev context: the application context record (indented JSON).
// qdev page-config: what the page of the window "main" reads before its first
//   call (platform, the maker's addresses, the language-model proxy).
// qdev assets list | get PATH: the built-in front end; `get` answers a request
//   path as the window does (its key, type, size and the SHA-256 of the bytes).
// qdev acl check KEY [WINDOW] | path PATH | url URL | asset PATH | grants: the
//   permission tables: a plug-in call from a window ("main" by default), a
//   file-system path, an HTTP request URL, a file of the local-file protocol,
//   and the grants counted.
// qdev update keygen KEYFILE | sign KEYFILE FILE | verify FILE SIGNATURE [KEYTEXT]:
//   the update key pair (the private half written 0600, the key text printed),
//   a package's signature, and its check against the build's key or KEYTEXT.
// qdev update install TARGET: the in-app update's download and install, with
//   TARGET in place of the running program (the feed and key as the program
//   has them, QUORLE_UPDATE_ENDPOINT and QUORLE_UPDATE_PUBKEY in test builds).

#include "app/context.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "app/update_commands.h"
#include "app/updater_plugin.h"
#include "platform/compression.h"
#include "platform/desktop.h"
#include "platform/updater.h"
#include "platform/web_rules.h"
#include "testing/update_key.h"
#include "tools/qdev/qdev.h"

namespace {

namespace acl = quorle::platform::acl;
namespace web = quorle::platform::web;

int usage(const char* text) {
  std::fprintf(stderr, "usage: %s\n", text);
  return 2;
}

std::string hex_sha256(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  char b[3];
  for (unsigned char c : digest) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

int context(const qdev::Args&) {
  std::printf("%s\n", quorle::app::context_text(quorle::app::generate_app_context()).c_str());
  return 0;
}

int page_config(const qdev::Args&) {
  auto c = quorle::app::generate_app_context();
  for (const auto& w : c.config.windows)
    if (w.label == "main") {
      std::printf("%s\n", quorle::json::dump(quorle::app::window_spec(c, w).page_config).c_str());
      return 0;
    }
  std::fprintf(stderr, "no window main\n");
  return 1;
}

int assets(const qdev::Args& a) {
  auto c = quorle::app::generate_app_context();
  if (a.size() == 1 && a[0] == "list") {
    for (const auto& asset : c.assets) {
      auto bytes = quorle::platform::decode_brotli(asset.brotli);
      std::printf("%-40s %8zu -> %8zu bytes\n", std::string(asset.path).c_str(), asset.brotli.size(),
                  bytes ? bytes->size() : 0);
    }
    for (auto h : c.script_hashes) std::printf("script hash %s\n", std::string(h).c_str());
    return 0;
  }
  if (a.size() != 2 || a[0] != "get") return usage("qdev assets list | get PATH");
  auto file = quorle::platform::desktop::built_in_file(c.assets, a[1]);
  if (!file) {
    std::printf("asset not found: %s\n", a[1].c_str());
    return 1;
  }
  std::printf("key %s\ntype %s\nbytes %zu\nsha256 %s\n", file->key.c_str(),
              std::string(web::mime_type(file->key)).c_str(), file->bytes.size(), hex_sha256(file->bytes).c_str());
  return 0;
}

int answer(const quorle::Result<void>& r) {
  std::printf("%s\n", r ? "admitted" : r.error().c_str());
  return r ? 0 : 1;
}

int acl_cmd(const qdev::Args& a) {
  const char* help = "qdev acl check KEY [WINDOW] | path PATH | url URL | asset PATH | grants";
  if (a.empty()) return usage(help);
  auto c = quorle::app::generate_app_context();
  if (a[0] == "grants" && a.size() == 1) {
    std::map<size_t, size_t> by_count;
    size_t entries = 0;
    for (const auto& [key, grants] : c.acl.allowed) {
      ++by_count[grants.size()];
      entries += grants.size();
    }
    std::printf("%zu keys, %zu entries\n", c.acl.allowed.size(), entries);
    for (auto [n, keys] : by_count) std::printf("  %zu keys with %zu entries\n", keys, n);
    return 0;
  }
  if (a.size() < 2) return usage(help);
  if (a[0] == "check") {
    auto r = acl::check(c.acl, a[1], a.size() > 2 ? a[2] : "main", acl::Origin::Local);
    if (!r) return answer(quorle::fail(r.error()));
    std::printf("admitted with %zu scopes\n", r->scopes.size());
    return 0;
  }
  if (a[0] == "path") {
    auto r = acl::check(c.acl, "plugin:fs|read_file", "main", acl::Origin::Local);
    return answer(r ? acl::check_path(r->scopes, a[1]) : quorle::fail(r.error()));
  }
  if (a[0] == "url") {
    auto r = acl::check(c.acl, "plugin:http|fetch", "main", acl::Origin::Local);
    return answer(r ? acl::check_url(r->scopes, a[1]) : quorle::fail(r.error()));
  }
  if (a[0] == "asset") {
    const acl::Scope* scope = &c.config.asset_scope;
    return answer(acl::check_path({&scope, 1}, a[1]));
  }
  return usage(help);
}

int keygen(const std::string& file) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::string raw(32, '\0');
  size_t len = raw.size();
  uint64_t id = 0;
  int fd = key ? ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
  FILE* out = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  bool ok = out && PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
            EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len) == 1 &&
            RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) == 1;
  if (out) std::fclose(out);
  EVP_PKEY_free(key);
  if (!ok) {
    std::fprintf(stderr, "cannot write a new key to %s (it must not exist)\n", file.c_str());
    return 1;
  }
  std::printf("%s\n", quorle::platform::update_key_text(id, raw).c_str());
  return 0;
}

int sign(const std::string& key_file, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string signature = in ? quorle::testing::sign_with_key_file(key_file, ss.str()) : "";
  if (signature.empty()) {
    std::fprintf(stderr, "cannot sign %s with %s\n", file.c_str(), key_file.c_str());
    return 1;
  }
  std::printf("%s\n", signature.c_str());
  return 0;
}

int update(const qdev::Args& a) {
  const char* help =
      "qdev update keygen KEYFILE | sign KEYFILE FILE | verify FILE SIGNATURE [KEYTEXT] | install TARGET";
  if (a.size() == 2 && a[0] == "keygen") return keygen(a[1]);
  if (a.size() == 3 && a[0] == "sign") return sign(a[1], a[2]);
  if ((a.size() == 3 || a.size() == 4) && a[0] == "verify") {
    std::string key =
        a.size() == 4 ? a[3] : quorle::app::updater_config(quorle::app::generate_app_context()).pubkey;
    auto r = quorle::platform::verify_update_file(a[1], key, a[2]);
    std::printf("%s\n", r ? "verified" : r.error().c_str());
    return r ? 0 : 1;
  }
  if (a.size() == 2 && a[0] == "install") {
    auto config = std::make_shared<quorle::app::UpdaterConfig>(
        quorle::app::with_test_overrides(quorle::app::updater_config(quorle::app::generate_app_context())));
    auto settings = quorle::app::updater_settings(config);
    if (!settings) return std::printf("ERR %s\n", settings.error().c_str()), 1;
    settings->target = a[1];
    auto updater = quorle::platform::Updater::create(std::move(*settings));
    if (!updater) return std::printf("ERR %s\n", updater.error().c_str()), 1;
    auto update = updater->check();
    if (!update) return std::printf("ERR %s\n", update.error().c_str()), 1;
    if (!*update) return std::printf("OK up to date\n"), 0;
    auto r = updater->download_and_install(**update, {}, {});
    if (!r) return std::printf("ERR %s\n", r.error().c_str()), 1;
    return std::printf("OK installed %s\n", (*update)->version.c_str()), 0;
  }
  return usage(help);
}

qdev::Subcommand context_cmd("context", "", context);
qdev::Subcommand page_config_cmd("page-config", "", page_config);
qdev::Subcommand assets_cmd("assets", "list | get PATH", assets);
qdev::Subcommand acl_sub("acl", "check KEY [WINDOW] | path PATH | url URL | asset PATH | grants", acl_cmd);
qdev::Subcommand update_cmd("update",
                            "keygen KEYFILE | sign KEYFILE FILE | verify FILE SIGNATURE [KEYTEXT] | install TARGET",
                            update);

}  // namespace
