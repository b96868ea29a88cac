#include "platform/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/temp_files.h"
#include "records/json.h"

namespace quorle::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFeedLimit = 1 << 20;

struct Version {
  std::vector<uint64_t> numbers;
  std::optional<std::string> pre;
};

std::optional<Version> parse_version(std::string_view s) {
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);  // build data does not rank
  Version v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    s = s.substr(0, dash);
  }
  while (true) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    v.numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return v;
}

// Removes the file unless it was handed over.
struct TempFile {
  fs::path path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

Result<void> verify_signature(int fd, const std::string& key, const std::string& signature) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  if (st.st_size == 0) return fail("更新包为空");
  void* data = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return fail(os_error_text(errno));
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             static_cast<const unsigned char*>(data), size_t(st.st_size)) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  ::munmap(data, size_t(st.st_size));
  if (!ok) return fail("更新包签名验证失败");
  return {};
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  std::size_t n = std::max(va->numbers.size(), vb->numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    uint64_t x = i < va->numbers.size() ? va->numbers[i] : 0;
    uint64_t y = i < vb->numbers.size() ? vb->numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (va->pre == vb->pre) return 0;
  if (!va->pre) return 1;
  if (!vb->pre) return -1;
  return *va->pre < *vb->pre ? -1 : 1;
}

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
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  if (bits >= 6 || padding > 2) return std::nullopt;
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

namespace {

constexpr std::string_view kKeyTag = "Ed";
constexpr std::string_view kKeyComment = "untrusted comment: quorle public key id ";

std::string key_id_hex(uint64_t id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, id >>= 4) s[size_t(i)] = kHex[id & 15];
  return s;
}

// The 8 id bytes as they are stored: least significant first.
uint64_t key_id_of(std::string_view bytes) {
  uint64_t id = 0;
  for (size_t i = 0; i < 8; ++i) id |= uint64_t(uint8_t(bytes[i])) << (8 * i);
  return id;
}

}  // namespace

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
  auto blob = decode_base64(std::string_view(*lines).substr(first_end + 1, lines->size() - first_end - 2));
  if (!blob) return fail("更新公钥无效: 第二行不是 Base64 文本");
  if (blob->size() != kKeyTag.size() + 8 + 32) return fail("更新公钥无效: 长度不符");
  if (!blob->starts_with(kKeyTag)) return fail("更新公钥无效: 签名算法标记不符");
  std::string hex = key_id_hex(key_id_of(std::string_view(*blob).substr(kKeyTag.size(), 8)));
  std::string named(comment.substr(comment.size() < 16 ? 0 : comment.size() - 16));
  for (char& c : named)
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
  if (named != hex) return fail("更新公钥无效: 注释中的密钥编号不符");
  return blob->substr(kKeyTag.size() + 8);
}

Result<void> verify_update_file(const fs::path& package, std::string_view pubkey, std::string_view signature) {
  auto key = parse_update_key(pubkey);
  if (!key) return fail(key.error());
  auto sig = decode_base64(signature);
  if (!sig || sig->size() != 64) return fail("更新包签名格式无效");
  int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("无法读取更新包: " + os_error_text(errno));
  auto verified = verify_signature(fd, *key, *sig);
  ::close(fd);
  return verified;
}

Result<Updater> Updater::create(UpdaterSettings settings) {
  if (settings.endpoint.empty()) return fail("未配置更新地址");
  if (settings.pubkey.empty()) return fail("未配置更新公钥");
  auto key = parse_update_key(settings.pubkey);
  if (!key) return fail(key.error());
  if (!parse_version(settings.current_version)) return fail("程序版本号无效: " + settings.current_version);
  if (settings.target.empty()) return fail("未指定安装位置");
  Updater u;
  u.settings_ = std::move(settings);
  u.key_ = std::move(*key);
  return u;
}

Result<std::optional<Update>> Updater::check() const {
  auto reply = fetch_bytes(settings_.endpoint, kFeedLimit);
  if (!reply) return fail(reply.error());
  if (reply->status == 204) return std::optional<Update>();
  if (reply->status < 200 || reply->status > 299) return fail("更新源回复状态 " + std::to_string(reply->status));
  auto feed = json::parse(reply->body);
  if (!feed) return fail("更新源内容无法解析: " + feed.error());
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!feed->is_object()) return std::nullopt;
    auto it = feed->find(key);
    if (it == feed->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text("version");
  if (!version) return fail("更新源缺少 version");
  auto order = compare_versions(*version, settings_.current_version);
  if (!order) return fail("更新源的版本号无效: " + *version);
  if (*order <= 0) return std::optional<Update>();
  auto url = text("url"), signature = text("signature");
  if (!url) return fail("更新源缺少 url");
  if (!signature) return fail("更新源缺少 signature");
  return std::optional<Update>(Update{*version, *url, *signature});
}

Result<void> Updater::download_and_install(const Update& update, const OnChunk& on_chunk,
                                           const std::function<void()>& on_downloaded) const {
  auto signature = decode_base64(update.signature);
  if (!signature || signature->size() != 64) return fail("更新包签名格式无效");

  // Next to the target, so the final step is one rename on the same volume.
  const fs::path& target = settings_.target;
  TempFile tmp;
  std::string name = ".";
  name += target.filename().string();
  name += ".update-";
  name += unique_stamp();
  tmp.path = target.parent_path() / name;
  auto fd = create_exclusive(tmp.path);
  if (!fd) {
    tmp.path.clear();
    return fail("无法写入安装位置: " + fd.error());
  }
  tmp.fd = *fd;

  auto status = fetch_to_fd(update.url, tmp.fd, on_chunk);
  if (on_downloaded) on_downloaded();
  if (!status) return fail(status.error());
  if (*status < 200 || *status > 299) return fail("下载失败，HTTP 状态 " + std::to_string(*status));

  int readable = ::open(tmp.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (readable < 0) return fail("无法读取更新包: " + os_error_text(errno));
  auto verified = verify_signature(readable, key_, *signature);
  ::close(readable);
  if (!verified) return verified;
  if (::fchmod(tmp.fd, 0755) != 0 || ::fsync(tmp.fd) != 0) return fail("安装失败: " + os_error_text(errno));
  if (::rename(tmp.path.c_str(), target.c_str()) != 0) return fail("安装失败: " + os_error_text(errno));
  tmp.keep = true;
  return {};
}

}  // namespace quorle::platform
