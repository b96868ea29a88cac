/*
 * Asks a feed for a newer version and replaces the program file with a signed package. `create`
 * checks the settings, so the other methods can rely on them. `check` returns an `Update` only for
 * a higher version, and the caller passes it to `download_and_install`. That stages the package
 * beside the target, verifies its signature and only then commits it.
 */
#include "platform/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/signature.h"
#include "platform/stager.h"
#include "records/json.h"

namespace quorle::platform {

namespace fs = std::filesystem;

namespace {

// 1 MiB, or 1048576 bytes; a longer feed makes `fetch_bytes` fail before it is parsed.
constexpr std::size_t kFeedLimit = 1 << 20;

// `pre` without a value means a full release, which ranks above any pre-release of the same
// numbers.
struct Version {
  std::vector<uint64_t> numbers;
  std::optional<std::string> pre;
};

// `v1.2.3-rc.1+77` gives the numbers 1, 2, 3 and the pre-release text `rc.1`. The part after the
// plus goes first, so a dash inside it is not taken for a pre-release. An empty part as in `1..2`,
// a letter among the numbers or a value beyond 64 bits gives no version.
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
    // On the last part `dot` is `npos`, and `substr` then takes all that remains.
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

// The shared check's wording, for an update package.
std::string package_fault(const std::string& e) {
  // Faults are recognised by their text, so these strings must stay in step with the messages of
  // the signature check. An unknown message passes through unchanged.
  if (e == "内容为空") return "更新包为空";
  if (e.starts_with("签名")) return "更新包" + e;
  if (e.starts_with("无法读取: ")) return "无法读取更新包: " + e.substr(std::string_view("无法读取: ").size());
  return e;
}

}  // namespace

// Returns -1, 0 or 1, or nothing when either side cannot be parsed. Missing numbers count as zero,
// so `1.2` equals `1.2.0`, and `1.0.0-rc1` ranks below `1.0.0`.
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

Result<void> verify_update_file(const fs::path& package, std::string_view pubkey, std::string_view signature) {
  auto verified = verify_signed_file(package, pubkey, signature);
  if (!verified) return fail(package_fault(verified.error()));
  return {};
}

Result<Updater> Updater::create(UpdaterSettings settings) {
  if (settings.endpoint.empty()) return fail("未配置更新地址");
  if (settings.pubkey.empty()) return fail("未配置更新公钥");
  // Parsed only to report a bad key early; the text itself is kept and handed to the verifier at
  // install time.
  auto key = parse_update_key(settings.pubkey);
  if (!key) return fail(key.error());
  // Since the program's own version is known to parse from here on, a failed comparison in `check`
  // can only be the feed's fault, and its message says so.
  if (!parse_version(settings.current_version)) return fail("程序版本号无效: " + settings.current_version);
  if (settings.target.empty()) return fail("未指定安装位置");
  Updater u;
  u.settings_ = std::move(settings);
  return u;
}

Result<std::optional<Update>> Updater::check() const {
  auto reply = fetch_bytes(settings_.endpoint, kFeedLimit);
  if (!reply) return fail(reply.error());
  // Status 204 is the feed's way to say there is no update. It has no body, so it must be answered
  // before parsing.
  if (reply->status == 204) return std::optional<Update>();
  if (reply->status < 200 || reply->status > 299) return fail("更新源回复状态 " + std::to_string(reply->status));
  auto feed = json::parse(reply->body);
  if (!feed) return fail("更新源内容无法解析: " + feed.error());
  // A field of another type counts as missing, and so does every field when the feed is not an
  // object; `find` is reached only on an object.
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
  // An equal or older version ends here, before `url` and `signature` are required, so such a feed
  // may leave them out.
  if (*order <= 0) return std::optional<Update>();
  auto url = text("url"), signature = text("signature");
  if (!url) return fail("更新源缺少 url");
  if (!signature) return fail("更新源缺少 signature");
  return std::optional<Update>(
      Update{*version, *url, *signature, text("notes").value_or(""), text("pub_date").value_or("")});
}

Result<void> Updater::download_and_install(const Update& update, const OnChunk& on_chunk,
                                           const std::function<void()>& on_downloaded) const {
  // A malformed signature is refused before the target is looked at or anything is downloaded.
  auto signature = decode_base64(update.signature);
  if (!signature || signature->size() != 64) return fail("更新包签名格式无效");

  // The program in place is replaced, keeping its mode: only the user's own
  // one, so another user's file or link there never lends the update its mode.
  const fs::path& target = settings_.target;
  struct stat earlier;
  // `lstat` does not follow links, so a link at the target is seen as one and refused. When
  // nothing is there the call fails, and the install goes on as a new file.
  if (::lstat(target.c_str(), &earlier) == 0 && (!S_ISREG(earlier.st_mode) || earlier.st_uid != ::geteuid()))
    return fail("安装失败: " + target.string() + " 不是你自己的程序文件，未改动");
  // Staged next to the target, so the final step is one commit on the same volume.
  auto staged = Stager::create(target);
  if (!staged) return fail("无法写入安装位置: " + staged.error());

  auto status = fetch_to_fd(update.url, staged->fd(), on_chunk);
  // Called before the result is tested, so the caller learns that the transfer is over even when
  // it failed.
  if (on_downloaded) on_downloaded();
  if (!status) return fail(status.error());
  // Tested before the signature: the body of such a reply was never written, and the user should
  // read the HTTP status, not a complaint about an empty package.
  if (*status < 200 || *status > 299) return fail("下载失败，HTTP 状态 " + std::to_string(*status));

  // Checked from the descriptor that wrote it: its name can be swapped, the file held cannot.
  if (auto verified = verify_signed_descriptor(staged->fd(), settings_.pubkey, update.signature); !verified)
    return fail(package_fault(verified.error()));
  // The data must reach the disk before the commit; otherwise a power loss could leave the new
  // program in place with its contents incomplete.
  if (::fsync(staged->fd()) != 0) return fail("安装失败: " + os_error_text(errno));
  if (auto r = staged->commit(FileMode::Keep); !r) return fail("安装失败: " + r.error());
  return {};
}

}  // namespace quorle::platform
