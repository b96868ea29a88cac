/*
 * Checks Ed25519 signatures against a public key carried as a Base64 text block. The file and
 * descriptor forms lead to verify_signed_bytes, which unpacks the key text, decodes the signature
 * and hands the raw bytes to OpenSSL. update_key_text builds the block that parse_update_key takes
 * apart, so a change to the layout must be made in both.
 */
#include "platform/signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.h"
#include "platform/os_error.h"

namespace quorle::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeyTag = "Ed";
constexpr std::string_view kKeyComment = "untrusted comment: quorle public key id ";

std::string key_id_hex(uint64_t id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s(16, '0');
  // Fills from the last digit back, four bits at a time, so leading zeros stay: 0x1A gives
  // 000000000000001A.
  for (int i = 15; i >= 0; --i, id >>= 4) s[size_t(i)] = kHex[id & 15];
  return s;
}

// The 8 id bytes as they are stored: least significant first.
uint64_t key_id_of(std::string_view bytes) {
  uint64_t id = 0;
  // The cast to uint8_t stops a byte such as 0x80 from being sign-extended over the higher bytes
  // where char is signed. The caller must pass at least 8 bytes.
  for (size_t i = 0; i < 8; ++i) id |= uint64_t(uint8_t(bytes[i])) << (8 * i);
  return id;
}

bool ed25519_verify(std::string_view data, const std::string& key, const std::string& signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing, and the data goes in as one
  // piece. Only a return of 1 means a match; 0 and negative values both count as failure. Both
  // free calls accept null, so a failed allocation needs no path of its own.
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding) return std::nullopt;  // data after padding
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      return std::nullopt;
    // Old bits shift out at the top of `acc`, which is harmless as only the lowest `bits` of it
    // are still to be used. "QUI=" brings 18 bits: two bytes go out and 2 bits are left.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  // Six bits left over mean a lone last character, too little for a byte: "QUJDR" ends that way.
  if (bits >= 6 || padding > 2) return std::nullopt;
  return out;
}

std::string encode_base64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte, which the resize cuts off.
  // Five bytes need 4 * 2 + 1 = 9, and n is 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

std::string update_key_text(uint64_t key_id, std::string_view raw_key) {
  std::string blob(kKeyTag);
  for (int i = 0; i < 8; ++i) blob.push_back(char((key_id >> (8 * i)) & 0xFF));
  blob += raw_key;
  return encode_base64(std::string(kKeyComment) + key_id_hex(key_id) + "\n" + encode_base64(blob) + "\n");
}

Result<std::string> parse_update_key(std::string_view text) {
  auto lines = decode_base64(text);
  if (!lines) return fail("更新公钥无效: 不是 Base64 文本");
  auto first_end = lines->find('\n');
  if (first_end == std::string::npos || first_end + 1 >= lines->size() || lines->back() != '\n' ||
      lines->find('\n', first_end + 1) != lines->size() - 1)
    return fail("更新公钥无效: 应为两行文本");
  std::string_view comment = std::string_view(*lines).substr(0, first_end);
  // Leaves out both line feeds: with first_end 3 and a size of 10, the second line is the 5
  // characters from index 4.
  auto blob = decode_base64(std::string_view(*lines).substr(first_end + 1, lines->size() - first_end - 2));
  if (!blob) return fail("更新公钥无效: 第二行不是 Base64 文本");
  // Two tag bytes, 8 of id and 32 of key make 42; the fixed offsets below rely on this check.
  if (blob->size() != kKeyTag.size() + 8 + 32) return fail("更新公钥无效: 长度不符");
  if (!blob->starts_with(kKeyTag)) return fail("更新公钥无效: 签名算法标记不符");
  std::string hex = key_id_hex(key_id_of(std::string_view(*blob).substr(kKeyTag.size(), 8)));
  // A comment shorter than 16 characters is taken whole and then fails the comparison, as `hex`
  // always has 16.
  std::string named(comment.substr(comment.size() < 16 ? 0 : comment.size() - 16));
  for (char& c : named)
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
  if (named != hex) return fail("更新公钥无效: 注释中的密钥编号不符");
  return blob->substr(kKeyTag.size() + 8);
}

Result<void> verify_signed_bytes(std::string_view data, std::string_view pubkey, std::string_view signature) {
  // The order decides the message: a bad key text is reported before a bad signature, and both
  // before empty content.
  auto key = parse_update_key(pubkey);
  if (!key) return fail(key.error());
  auto sig = decode_base64(signature);
  if (!sig || sig->size() != 64) return fail("签名格式无效");
  if (data.empty()) return fail("内容为空");
  if (!ed25519_verify(data, *key, *sig)) return fail("签名验证失败");
  return {};
}

Result<void> verify_signed_file(const fs::path& file, std::string_view pubkey, std::string_view signature) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return fail("无法读取: " + os_error_text(errno));
  return verify_signed_descriptor(fd.fd, pubkey, signature);
}

Result<void> verify_signed_descriptor(int fd, std::string_view pubkey, std::string_view signature) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("无法读取: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("无法读取: 不是普通文件");
  // mmap refuses a length of zero, so an empty file takes the normal check without a mapping and
  // still gets key or signature faults first.
  if (st.st_size == 0) return verify_signed_bytes({}, pubkey, signature);
  void* data = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return fail("无法读取: " + os_error_text(errno));
  auto r = verify_signed_bytes(std::string_view(static_cast<const char*>(data), size_t(st.st_size)), pubkey, signature);
  ::munmap(data, size_t(st.st_size));
  // `r` owns its error text, so it outlives the mapping.
  return r;
}

}  // namespace quorle::platform
