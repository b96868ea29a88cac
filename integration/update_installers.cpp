#include "integration/update_installers.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "integration/install_plugin.h"
#include "platform/file_io.h"
#include "platform/log_lines.h"
#include "platform/os_error.h"
#include "platform/path_helpers.h"
#include "platform/process.h"
#include "platform/settings_store.h"
#include "platform/signature.h"
#include "records/utf8.h"

namespace quorle::integration {

namespace fs = std::filesystem;

namespace {

using platform::print_line;

// The file's signature, "<file>.sig" beside it, checked against the key text.
Result<void> verify_beside(const fs::path& file, const std::string& pubkey) {
  fs::path sig_file = file;
  sig_file += ".sig";
  auto signature = platform::read_whole_file(sig_file);
  if (!signature) return fail("无法读取签名文件 " + sig_file.string() + ": " + signature.error());
  return platform::verify_signed_file(file, pubkey, *signature);
}

// The check before a file is started: the file's own absence keeps the system's text.
Result<void> start_checked(const fs::path& path, const std::string& pubkey) {
  // Absolute, so the file started is the one checked, never a namesake found on PATH.
  std::error_code ec;
  const fs::path program = fs::absolute(path, ec);
  if (ec) return fail("Failed to run installer: " + platform::os_error_text(ec.value()));
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return fail("Failed to run installer: " + platform::os_error_text(errno));
  if (auto verified = verify_beside(program, pubkey); !verified) {
    print_line("[installer] " + program.string() + ": " + verified.error());
    return fail("Failed to run installer: signature check failed");
  }
  if (auto started = platform::spawn_detached(program, {}); !started)
    return fail("Failed to run installer: " + started.error());
  return {};
}

void detach(const std::string& mount) { (void)platform::run_process("hdiutil", {"detach", mount}); }

void remove_tree(const fs::path& p) { (void)platform::run_process("rm", {"-rf", p.string()}); }

}  // namespace

Result<void> save_downloaded_file(const fs::path& file, const std::vector<std::uint8_t>& data) {
  if (file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail("Failed to create directory: " + platform::os_error_text(ec.value()));
  }
  std::string bytes(data.begin(), data.end());
  if (auto r = platform::replace_file(file, bytes, platform::FileMode::Keep); !r)
    return fail("Failed to save file: " + r.error());
  return {};
}

Result<void> run_installer(const fs::path& path, const std::string& pubkey) { return start_checked(path, pubkey); }

fs::path applications_dir() {
  if (auto doc = platform::read_app_json(); doc && doc->is_object()) {
    auto it = doc->find("applications_dir");
    if (it != doc->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return "/Applications";
}

std::optional<std::string> mount_point_of(std::string_view out) {
  for (;;) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (line.find("/Volumes/") != std::string_view::npos) {
      auto tab = line.rfind('\t');
      return std::string(tab == std::string_view::npos ? line : line.substr(tab + 1));
    }
    if (nl == std::string_view::npos) return std::nullopt;
    out.remove_prefix(nl + 1);
  }
}

Result<void> install_mac_update(const fs::path& dmg, const std::string& pubkey) {
  if (auto verified = verify_beside(dmg, pubkey); !verified) {
    print_line("[installer] " + dmg.string() + ": " + verified.error());
    return fail("Failed to mount DMG: signature check failed");
  }
  auto attached = platform::run_process("hdiutil", {"attach", dmg.string(), "-nobrowse"});
  if (!attached) return fail("Failed to mount DMG: " + attached.error());
  if (!attached->success()) return fail("Failed to mount DMG");
  auto mount = mount_point_of(utf8::lossy(attached->out));
  if (!mount) return fail("Could not find mount point");

  fs::path app = fs::path(*mount) / "quorle.app";
  if (!path_exists(app)) {
    std::error_code ec;
    fs::directory_iterator listing(*mount, ec);
    if (ec) return fail("Failed to read mount point: " + platform::os_error_text(ec.value()));
    auto other = platform::find_app_bundle(*mount);
    if (!other) {
      detach(*mount);
      return fail("No application found in DMG");
    }
    app = *other;  // an image whose bundle has another name installs it as quorle.app
  }

  // The new bundle is copied next to the installed one first: a failed copy
  // leaves the installed application as it was. The folder it is copied into
  // is made new under a name no one can have waiting, 0700, so nothing in it
  // is anyone else's and its names cannot be swapped.
  const fs::path apps = applications_dir(), installed = apps / "quorle.app";
  std::string pattern = (apps / ".quorle-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    const int e = errno;
    detach(*mount);
    return fail("Failed to copy app: " + platform::os_error_text(e));
  }
  const fs::path staging = pattern;
  std::error_code ec;
  auto copied = platform::run_process("cp", {"-R", app.string(), (staging / "quorle.app").string()});
  if (!copied) {
    remove_tree(staging);
    return fail("Failed to copy app: " + copied.error());
  }
  detach(*mount);
  if (!copied->success()) {
    remove_tree(staging);
    return fail("Failed to install application");
  }
  const bool had_old = path_exists(installed);
  if (had_old && (fs::rename(installed, staging / "quorle.app.old", ec), ec)) {
    remove_tree(staging);
    return fail("Failed to install application");
  }
  if (fs::rename(staging / "quorle.app", installed, ec); ec) {
    if (had_old) fs::rename(staging / "quorle.app.old", installed, ec);
    remove_tree(staging);
    return fail("Failed to install application");
  }
  remove_tree(staging);
  if (auto opened = platform::spawn_detached("open", {installed.string()}); !opened)
    print_line("[installer] open " + installed.string() + ": " + opened.error());
  return {};
}

}  // namespace quorle::integration
