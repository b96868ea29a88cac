#pragma once
// The update key pair kept for the tests in testing/keys: its key text (the
// form the program carries) and signatures made with its private half.

#include <string>
#include <string_view>

namespace quorle::testing {

// The key text of testing/keys/update_test.pub (empty, with a message on
// standard error, when it cannot be read; so for the signature).
std::string test_update_pubkey();
// Base64 of the Ed25519 signature of `bytes` by the test key.
std::string sign_with_test_key(std::string_view bytes);
// The same by the private key in the PEM file `key_file`.
std::string sign_with_key_file(const std::string& key_file, std::string_view bytes);

}  // namespace quorle::testing
