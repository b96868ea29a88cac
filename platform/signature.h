#pragma once
// The one Ed25519 check of the program: update packages, the editor panel
// archive and downloaded installers are all verified here against the key
// text the build carries, before anything of them is put in place or run.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/result.h"

namespace quorle::platform {

// The key text: Base64 of two lines, each ending in a line feed: a comment
// that ends with the key id in 16 hex digits, then the Base64 of the tag
// "Ed", the 8-byte key id and the 32-byte Ed25519 public key.
std::string update_key_text(uint64_t key_id, std::string_view raw_key);
// The raw 32-byte key of a key text; fails when the form, the tag, the length
// or the id in the comment is not right.
Result<std::string> parse_update_key(std::string_view text);

// Checks the Ed25519 signature (Base64 text, as a ".sig" file or a feed holds
// it) of `data` against the key text. Failures: "签名格式无效" (not 64 bytes of
// Base64), "签名验证失败" (another key or other bytes), "内容为空", or the key
// text's own fault.
Result<void> verify_signed_bytes(std::string_view data, std::string_view pubkey, std::string_view signature);
// The same for a file's bytes, read without copying; "无法读取: ..." when the
// file cannot be opened.
Result<void> verify_signed_file(const std::filesystem::path& file, std::string_view pubkey, std::string_view signature);
// The same for the bytes of the file open as `fd` (all of them, whatever its offset).
Result<void> verify_signed_descriptor(int fd, std::string_view pubkey, std::string_view signature);

// Standard base64 (padding optional, white space ignored); none when malformed.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

}  // namespace quorle::platform
