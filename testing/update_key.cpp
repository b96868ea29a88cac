/*
 * Reads the test key text and signs bytes with a private key, by default the one in the
 * QUORLE_TESTING_KEYS directory. Failures pass through missing(), which prints the reason and
 * returns an empty string, so callers tell failure by emptiness.
 */
#include "testing/update_key.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>

#include "platform/updater.h"

namespace quorle::testing {

namespace {

const std::string kKeys = QUORLE_TESTING_KEYS;

std::string missing(const std::string& what) {
  std::fprintf(stderr, "testing: %s\n", what.c_str());
  return {};
}

}  // namespace

std::string test_update_pubkey() {
  std::ifstream in(kKeys + "/update_test.pub");
  std::string text;
  std::getline(in, text);
  return text.empty() ? missing("no key text in " + kKeys + "/update_test.pub") : text;
}

std::string sign_with_test_key(std::string_view bytes) { return sign_with_key_file(kKeys + "/update_test.key", bytes); }

std::string sign_with_key_file(const std::string& key_file, std::string_view bytes) {
  FILE* f = std::fopen(key_file.c_str(), "r");
  if (!f) return missing("no " + key_file);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) return missing("unreadable key " + key_file);
  // An Ed25519 signature is 64 bytes. EVP_DigestSign reads `len` as the room available and then
  // stores the length written.
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest argument stays null and the message is signed in one
  // call.
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return missing("signing failed");
  return platform::encode_base64(sig);
}

}  // namespace quorle::testing
