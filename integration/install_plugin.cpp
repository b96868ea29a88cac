#include "integration/install_plugin.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <variant>
#include <vector>

#include "media/text_util.h"
#include "models/folders.h"
#include "models/zip_extract.h"
#include "platform/file_io.h"
#include "platform/http_client.h"
#include "platform/known_folders.h"
#include "platform/log_lines.h"
#include "platform/no_links.h"
#include "platform/os_error.h"
#include "platform/signature.h"
#include "platform/staged_copy.h"
#include "platform/windows_folders.h"
#include "records/utf8.h"

namespace quorle::integration {

namespace {

using platform::print_line;
using platform::WindowsFolder;

// The panel archive is held whole in memory before it is checked and written.
constexpr std::size_t kPanelArchiveLimit = 512u << 20;
constexpr std::size_t kSignatureLimit = 4096;

std::string sys(const std::error_code& ec) { return platform::os_error_text(ec.value()); }

// An HTTP status with its standard phrase: "404 Not Found".
std::string status_with_phrase(long status) {
  std::string_view phrase = platform::http::reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// A GET with the client's defaults; the error is already worded for the panel installer.
Result<std::string> download(const std::string& url, std::size_t limit) {
  platform::http::Request request;
  request.url = url;
  platform::http::Options options;
  options.max_body = limit;
  auto reply = platform::http::fetch(request, options);
  if (auto* f = std::get_if<platform::http::Failure>(&reply)) {
    if (f->kind == platform::http::Failure::Body && f->head) return fail("读取下载内容失败: " + f->message);
    return fail("下载失败: " + f->message);
  }
  auto& response = std::get<platform::http::Response>(reply);
  if (response.head.status < 200 || response.head.status > 299)
    return fail("HTTP 错误: " + status_with_phrase(response.head.status));
  return std::move(response.body);
}

fs::path panel_dir_of(const std::string& extensions) { return fs::path(extensions) / "com.quorle"; }

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Enters the folder `name` in `dir`, making it when missing, without following
// a link. -1 with errno set on failure; ELOOP when a link holds the name.
int enter_folder(int dir, const std::string& name) {
  if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 && errno == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    errno = ELOOP;
  return fd;
}

enum class Unpacked { Written, PassedOver };

// Unpacks one entry at `rel` below the folder open as `top`, every folder on
// the way entered by descriptor: an entry whose way passes through a link is
// passed over, and a file is made new (O_EXCL|O_NOFOLLOW), never someone's
// file or link found there.
Result<Unpacked> unpack_entry(zip_file_t* entry, int top, const fs::path& rel, bool folder, const fs::path& shown) {
  std::vector<std::string> parts;
  for (const auto& part : rel)
    if (!part.empty() && part != ".") parts.push_back(part.string());
  if (parts.empty()) return Unpacked::PassedOver;
  std::deque<platform::UniqueFd> held;  // the folders on the way, closed at the end
  int dir = top;
  const std::size_t folders = folder ? parts.size() : parts.size() - 1;
  for (std::size_t i = 0; i < folders; ++i) {
    int next = enter_folder(dir, parts[i]);
    if (next < 0 && errno == ELOOP) return Unpacked::PassedOver;
    if (next < 0) return fail((folder ? "创建目录失败: " : "创建父目录失败: ") + platform::os_error_text(errno));
    dir = held.emplace_back(next).fd;
  }
  if (folder) return Unpacked::Written;
  platform::UniqueFd out(
      ::openat(dir, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (out.fd < 0) return fail("无法创建文件 " + path_text(shown) + ": " + platform::os_error_text(errno));
  std::vector<char> block(65536);
  for (;;) {
    zip_int64_t n = zip_fread(entry, block.data(), block.size());
    if (n < 0) return fail(std::string("写入文件失败: ") + zip_error_strerror(zip_file_get_error(entry)));
    if (n == 0) return Unpacked::Written;
    for (std::size_t done = 0; done < std::size_t(n);) {
      ssize_t w = ::write(out.fd, block.data() + done, std::size_t(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("写入文件失败: " + platform::os_error_text(errno));
      done += std::size_t(w);
    }
  }
}

// Unpacks the archive open as `fd` (taken over) into the folder open as
// `top`, shown as `target`. Every entry whose name stays inside is unpacked;
// others are passed over.
Result<void> unzip_plugin_archive(int fd, const fs::path& shown_archive, int top, const fs::path& target) {
  print_line("🔍 尝试解压: " + media::quoted(shown_archive) + " -> " + path_text(target));
  const auto nul_names = models::zip_names_with_nul(fd);
  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!zip) {
    ::close(fd);
    return fail("无法读取 zip 压缩包: " + models::zip_code_text(zerr));
  }
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (!nul_names || nul_names->size() != std::size_t(count))
    return fail("无法读取 zip 压缩包: the central directory cannot be read");
  print_line("📦 ZIP 内共有 " + std::to_string(count) + " 个文件");

  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = zip_uint64_t(i);
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(zip.get(), idx, 0));
    const char* raw = zip_get_name(zip.get(), idx, ZIP_FL_ENC_GUESS);
    if (!entry || !raw)
      return fail("无法读取 zip 内文件 " + std::to_string(i) + ": " + zip_error_strerror(zip_get_error(zip.get())));
    if ((*nul_names)[idx]) continue;  // its name would arrive cut short
    // Archives made on Windows separate with backslashes: "..\..\x" must climb as it would there.
    std::string name = raw;
    for (char& c : name)
      if (c == '\\') c = '/';
    auto rel = models::enclosed_zip_name(name);
    if (!rel) continue;
    const fs::path dest = target / *rel;
    print_line("  📄 解压: " + media::quoted(dest));
    if (auto r = unpack_entry(entry.get(), top, *rel, name.back() == '/', dest); !r) return fail(r.error());
  }
  print_line("✅ 解压完成!");
  return {};
}

constexpr const char* kPanelName = "com.quorle";
constexpr const char* kArchiveName = "com.quorle.zip";

// The extensions folder, opened without following a link on the way.
int open_extensions(const std::string& dir) {
  std::error_code ec;
  auto real = platform::resolve_links(fs::absolute(dir, ec).lexically_normal(), true);
  if (ec || !real) {
    errno = ec ? ec.value() : ELOOP;
    return -1;
  }
  return platform::open_no_links(*real, O_RDONLY | O_DIRECTORY);
}

bool same_entry(int dir, const char* name, const struct stat& want) {
  struct stat st;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino;
}

// Where the new panel is unpacked: a folder made new beside the panel under a
// name no one can have waiting (".com.quorle.unpacking-XXXXXX"), 0700 and ours.
Result<std::pair<int, std::string>> make_unpack_folder(int dir) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) return fail(platform::os_error_text(errno));
    std::string name = ".com.quorle.unpacking-";
    for (unsigned char b : bytes) name += kLetters[b % (sizeof kLetters - 1)];
    if (::mkdirat(dir, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(platform::os_error_text(errno));
    }
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // A set-group-id bit is the folder's inheritance, and goes with the later chmod.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && S_ISDIR(st.st_mode) &&
        (st.st_mode & 0777) == 0700)
      return std::pair{fd, name};
    if (fd >= 0) ::close(fd);
    return fail("解压目录 " + name + " 已被另一个用户替换");
  }
  return fail(platform::os_error_text(EEXIST));
}

// Puts the unpacked folder `fresh` (open as `fresh_fd`) at the panel's name
// in `dir` by renames between folder descriptors, which move names and never
// follow a link, and answers only when the panel's name holds it. What held
// the name goes: the user's own installed panel, or a link (itself, its
// target stays); another user's entry is left alone.
Result<void> swap_in_panel(int dir, const std::string& fresh, int fresh_fd, const fs::path& panel) {
  struct stat ours;
  if (::fstat(fresh_fd, &ours) != 0) return fail(platform::os_error_text(errno));
  const auto taken = [&] { return fail("解压目录已被另一个用户替换或移走，插件目录未改动: " + path_text(panel)); };
  if (::renameat2(dir, fresh.c_str(), dir, kPanelName, RENAME_NOREPLACE) == 0)
    return same_entry(dir, kPanelName, ours) ? Result<void>{} : taken();
  if (errno != EEXIST) return fail(platform::os_error_text(errno));
  struct stat old;
  if (::fstatat(dir, kPanelName, &old, AT_SYMLINK_NOFOLLOW) != 0) return fail(platform::os_error_text(errno));
  if (!S_ISLNK(old.st_mode) && old.st_uid != ::geteuid()) return fail(platform::not_own_file_text(panel));
  if (::renameat2(dir, fresh.c_str(), dir, kPanelName, RENAME_EXCHANGE) != 0)
    return fail(platform::os_error_text(errno));
  if (!same_entry(dir, kPanelName, ours) || !same_entry(dir, fresh.c_str(), old)) {
    // Swapped meanwhile: the exchange is undone, and whatever came out stays.
    (void)::renameat2(dir, fresh.c_str(), dir, kPanelName, RENAME_EXCHANGE);
    return taken();
  }
  (void)platform::remove_tree_at(dir, fresh);  // the earlier panel, now under our hidden name
  return {};
}

}  // namespace

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

std::string path_text(const fs::path& path) { return utf8::lossy(path.native()); }

// ---- Premiere Pro panel

std::string panel_zip_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/quorle/com.quorle.zip";
}

Result<std::string> pr_plugin_dir() {
  std::error_code ec;
  {
    fs::path candidate = platform::windows_folder(WindowsFolder::AppData) / "Adobe" / "CEP" / "extensions";
    if (path_exists(candidate)) return path_text(candidate);
    // A failure here is not reported: the common folder is tried next.
    if (fs::create_directories(candidate, ec), !ec) return path_text(candidate);
  }
  fs::path common = platform::host_path("C:\\Program Files (x86)\\Common Files\\Adobe\\CEP\\extensions");
  if (path_exists(common)) return path_text(common);
  fs::create_directories(common, ec);
  if (ec) return fail("无法创建插件目录: " + sys(ec) + " (请检查权限)");
  return path_text(common);
}

Result<std::string> download_and_install_pr_plugin(const PanelSource& source) {
  auto dir = pr_plugin_dir();
  if (!dir) return fail(dir.error());
  const fs::path archive = fs::path(*dir) / "com.quorle.zip";
  print_line("📥 开始下载 PR 插件: " + platform::http::redact_url(source.zip_url));
  print_line("📂 保存到: " + media::quoted(archive));

  auto body = download(source.zip_url, kPanelArchiveLimit);
  if (!body) return fail(body.error());
  // Downloaded code: nothing is written or unpacked before its signature matches the build's key.
  auto signature = download(source.zip_url + ".sig", kSignatureLimit);
  if (!signature) return fail("插件签名校验失败: " + signature.error());
  if (auto verified = platform::verify_signed_bytes(*body, source.pubkey, *signature); !verified)
    return fail("插件签名校验失败: " + verified.error());

  if (auto written = platform::replace_file(archive, *body, platform::FileMode::Document); !written)
    return fail("创建文件失败: " + written.error());
  print_line("✅ 下载完成，文件大小: " + std::to_string(body->size()) + " bytes");
  print_line("📦 开始解压缩...");

  const fs::path target = panel_dir_of(*dir);
  print_line("🔍 ZIP 文件信息: " + media::quoted(archive));
  if (!path_exists(archive)) return fail("ZIP 文件不存在!");
  std::error_code ec;
  auto size = fs::file_size(archive, ec);
  if (ec) return fail("获取文件元数据失败: " + sys(ec));
  print_line("📄 ZIP 文件大小: " + std::to_string(size) + " bytes");

  platform::UniqueFd ext(open_extensions(*dir));
  if (ext.fd < 0) return fail("创建 com.quorle 目录失败: " + platform::os_error_text(errno));
  // Its name is removed, never a file through it.
  auto drop_archive = [&] { return platform::remove_tree_at(ext.fd, kArchiveName); };
  // What is unpacked is the signed bytes held here: the archive's name could
  // lead elsewhere by now.
  int archive_fd = ::memfd_create(kArchiveName, MFD_CLOEXEC);
  if (archive_fd < 0 || ::write(archive_fd, body->data(), body->size()) != ssize_t(body->size())) {
    if (archive_fd >= 0) ::close(archive_fd);
    return fail("无法打开 zip 文件: " + platform::os_error_text(errno));
  }
  ::lseek(archive_fd, 0, SEEK_SET);
  // Unpacked beside the panel and moved into place only when whole: a failed
  // unpack leaves the panel as it was, and no half-written folder.
  auto made = make_unpack_folder(ext.fd);
  if (!made) {
    ::close(archive_fd);
    drop_archive();
    return fail("创建 com.quorle 目录失败: " + made.error());
  }
  platform::UniqueFd fresh(made->first);
  const std::string fresh_name = made->second;
  auto unpacked = unzip_plugin_archive(archive_fd, archive, fresh.fd, target.parent_path() / fresh_name);
  if (unpacked) {
    // Private while it fills; once it is the panel, a folder like any the user makes.
    ::fchmod(fresh.fd, 0777 & ~platform::process_umask());
    unpacked = swap_in_panel(ext.fd, fresh_name, fresh.fd, target);
    if (!unpacked) unpacked = fail("创建 com.quorle 目录失败: " + unpacked.error());
  }
  if (!unpacked) {
    struct stat st;
    if (::fstat(fresh.fd, &st) == 0 && same_entry(ext.fd, fresh_name.c_str(), st))
      (void)platform::remove_tree_at(ext.fd, fresh_name);
    drop_archive();
    return fail(unpacked.error());
  }
  if (int e = drop_archive()) return fail("删除 zip 文件失败: " + platform::os_error_text(e));
  print_line("✅ PR 插件安装完成！");
  return "PR 插件安装成功！\n插件目录: " + path_text(target);
}

Result<std::string> remove_pr_plugin() {
  auto dir = pr_plugin_dir();
  if (!dir) return fail(dir.error());
  const fs::path panel = panel_dir_of(*dir);
  platform::UniqueFd ext(open_extensions(*dir));
  struct stat st;
  if (ext.fd < 0 && errno != ENOENT) return fail("删除插件目录失败: " + platform::os_error_text(errno));
  if (ext.fd < 0 || ::fstatat(ext.fd, kPanelName, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::string("插件未安装或已被删除");
  // The user's own panel goes, or a link at its name (not what it leads to);
  // another user's entry stays.
  if (!S_ISLNK(st.st_mode) && st.st_uid != ::geteuid())
    return fail("删除插件目录失败: " + platform::not_own_file_text(panel));
  if (int e = platform::remove_tree_at(ext.fd, kPanelName))
    return fail("删除插件目录失败: " + platform::os_error_text(e));
  return std::string("PR 插件卸载成功！");
}

Result<Json> pr_plugin_status() {
  auto dir = pr_plugin_dir();
  if (!dir) return fail(dir.error());
  const fs::path panel = panel_dir_of(*dir);
  std::error_code ec;
  fs::directory_iterator it(panel, ec);
  const bool installed = !ec && it != fs::directory_iterator();
  return Json{{"platform", "windows"},
              {"plugin_dir", path_text(panel)},
              {"plugin_installed", installed},
              {"plugin_path", *dir}};
}

// ---- resources

Result<fs::path> resolve_bundled_resource(std::string_view name) {
  auto dir = platform::resource_dir();
  if (!dir) return fail("无法解析资源文件路径 " + std::string(name) + ": 找不到程序的资源目录");
  const fs::path first = *dir / std::string(name);
  if (path_exists(first)) return first;
  const fs::path second = *dir / "resources" / std::string(name);
  if (path_exists(second)) return second;
  return fail("资源文件不存在: " + std::string(name) + "\n尝试的路径:\n  1. " + path_text(first) + "\n  2. " +
              path_text(second));
}

// ---- DaVinci Resolve script

namespace {

struct ResolveCandidate {
  fs::path exe;
  bool x86;
};

std::vector<ResolveCandidate> resolve_candidates() {
  auto under = [](const fs::path& program_files) {
    return program_files / "Blackmagic Design" / "DaVinci Resolve" / "Resolve.exe";
  };
  std::vector<ResolveCandidate> out = {{under(platform::windows_folder(WindowsFolder::ProgramFiles)), false},
                                       {under(platform::windows_folder(WindowsFolder::ProgramFilesX86)), true}};
  for (char letter : {'C', 'D', 'E', 'F'}) {
    const std::string drive = std::string(1, letter) + ":\\";
    out.push_back({under(platform::host_path(drive + "Program Files")), false});
    out.push_back({under(platform::host_path(drive + "Program Files (x86)")), true});
  }
  return out;
}

fs::path resolve_config_dir() {
  return platform::windows_folder(WindowsFolder::AppData) / "Blackmagic Design" / "DaVinci Resolve";
}

}  // namespace

bool is_davinci_resolve_installed() {
  for (const auto& c : resolve_candidates())
    if (path_exists(c.exe)) return true;
  return path_exists(resolve_config_dir());
}

DavinciDetection detect_davinci_resolve() {
  for (const auto& c : resolve_candidates())
    if (path_exists(c.exe)) return {path_text(c.exe), c.x86 ? "官网版本 (x86)" : "官网版本"};
  if (path_exists(resolve_config_dir()))
    return {"已检测到配置目录: " + path_text(platform::windows_folder(WindowsFolder::AppData)) +
                "\\Blackmagic Design\\DaVinci Resolve",
            "已安装（自定义路径）"};
  return {"未检测到达芬奇安装", "未安装"};
}

fs::path davinci_script_dir() {
  return platform::windows_folder(WindowsFolder::AppData) / "Blackmagic Design" / "DaVinci Resolve" / "Support" /
         "Fusion" / "Scripts" / "Utility";
}

Result<void> ensure_dir_exists(const fs::path& dir) {
  if (path_exists(dir)) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("创建目录失败 " + path_text(dir) + ": " + sys(ec));
  return {};
}

Result<std::string> install_davinci_plugin() {
  if (!is_davinci_resolve_installed()) return fail("未检测到达芬奇解析(DaVinci Resolve)安装，请先安装达芬奇");
  const fs::path dir = davinci_script_dir();
  if (auto r = ensure_dir_exists(dir); !r) return fail(r.error());
  auto source = resolve_bundled_resource("quorle.lua");
  if (!source) return fail(source.error());
  if (!path_exists(*source)) return fail("源文件不存在: " + path_text(*source));
  const fs::path dest = dir / "quorle.lua";
  if (auto r = platform::copy_file_staged(*source, dest, platform::FileMode::Document); !r)
    return fail("复制插件文件失败: " + r.error());
  return "达芬奇插件安装成功！\n插件位置: " + path_text(dest) +
         "\n\n使用说明:\n1. 打开达芬奇解析(DaVinci Resolve)\n2. 在菜单栏选择 Workspace > Scripts > Utility > quorle\n";
}

Json davinci_plugin_status() {
  const bool installed = is_davinci_resolve_installed();
  const fs::path script = davinci_script_dir() / "quorle.lua";
  DavinciDetection found = detect_davinci_resolve();
  return Json{{"davinci_installed", installed},
              {"davinci_path", found.davinci_path},
              {"installation_type", found.installation_type},
              {"platform", "windows"},
              {"plugin_installed", path_exists(script)},
              {"plugin_path", path_text(script)}};
}

Result<std::string> uninstall_davinci_plugin() {
  const fs::path script = davinci_script_dir() / "quorle.lua";
  if (!path_exists(script)) return std::string("插件未安装或已被删除");
  std::error_code ec;
  fs::remove(script, ec);
  if (ec) return fail("删除插件文件失败: " + sys(ec));
  return std::string("达芬奇插件卸载成功！");
}

// ---- plug-in data

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Up to date: same size and the source not newer; any metadata that cannot be read means a copy.
bool up_to_date(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  if (!path_exists(dest)) return false;
  auto source_size = fs::file_size(source, ec);
  if (ec) return false;
  auto dest_size = fs::file_size(dest, ec);
  if (ec) return false;
  auto source_time = fs::last_write_time(source, ec);
  if (ec) return false;
  auto dest_time = fs::last_write_time(dest, ec);
  if (ec) return false;
  return source_size == dest_size && source_time <= dest_time;
}

}  // namespace

Result<std::string> init_plugin_data() {
  auto base = models::documents_app_dir();
  if (!base) return fail(base.error());
  const fs::path dir = *base / "plugin_data" / "config";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("创建目录失败: " + sys(ec));

  std::vector<std::string> copied, failed;
  for (const char* name : {"pr-plugin.json", "quorle.epr", "davinci-plugin.json"}) {
    auto source = resolve_bundled_resource(name);
    if (!source) {
      print_line("❌ 获取资源文件路径失败: " + std::string(name) + " - " + source.error());
      failed.push_back(name);
      continue;
    }
    const fs::path dest = dir / name;
    if (!path_exists(*source)) {
      print_line("⚠️ 资源文件不存在: " + path_text(*source));
      failed.push_back(name);
      continue;
    }
    if (up_to_date(*source, dest)) continue;
    if (auto r = platform::copy_file_staged(*source, dest, platform::FileMode::Document); !r) {
      print_line("❌ 复制文件失败: " + std::string(name) + " - " + r.error());
      failed.push_back(name);
      continue;
    }
    copied.push_back(name);
  }
  if (failed.empty()) return "plugin_data 初始化成功！\n复制的文件: " + joined(copied) + "\n目录: " + path_text(dir);
  if (!copied.empty())
    return "plugin_data 部分初始化成功\n已复制: " + joined(copied) + "\n失败: " + joined(failed) +
           "\n目录: " + path_text(dir);
  return fail("plugin_data 初始化失败\n失败的: " + joined(failed));
}

}  // namespace quorle::integration
