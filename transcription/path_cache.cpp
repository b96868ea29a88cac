/*
 * Gives the engine an ASCII path for a file or folder whose own path is not ASCII, by copying it
 * into a private cache folder. A source with an ASCII path is handed back unchanged; otherwise the
 * entry under the given name is compared with the source and reused, or a new copy is made under a
 * fresh name, given the source's time and renamed into place. The next comparison relies on that
 * time, so it must be set after the content is complete and before the rename.
 */
#include "transcription/path_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/known_folders.h"
#include "platform/temp_files.h"
#include "transcription/transcription_log.h"

namespace quorle::transcription {
namespace fs = std::filesystem;
namespace {

Result<void> copy_file_exclusive(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(std::strerror(errno));
  // When creation fails, `to` is not removed, since whatever stands there was not made by this
  // call.
  auto out = platform::create_exclusive(to);
  if (!out) {
    ::close(in);
    return fail(out.error());
  }
  char buf[1 << 16];
  std::string err;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so the rest is sent again from `off`. An error leaves
    // only this inner loop; the check after it ends the outer one.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(*out, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = std::strerror(errno);
        break;
      }
      off += w;
    }
    if (!err.empty()) break;
  }
  ::close(in);
  // Closing can report a write error that came late; an earlier error is kept, as it is nearer the
  // cause.
  if (::close(*out) != 0 && err.empty()) err = std::strerror(errno);
  if (!err.empty()) {
    std::error_code ec;
    fs::remove(to, ec);
    return fail(err);
  }
  return {};
}

// The copy carries the source's time, so a later run can tell it still matches.
void take_time(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  auto t = fs::last_write_time(from, ec);
  if (!ec) fs::last_write_time(to, t, ec);
}

bool matches(const fs::path& source, const fs::path& entry) {
  std::error_code ec;
  // The entry is looked at without following links, so a link under its name never counts as a
  // match.
  auto ss = fs::symlink_status(entry, ec);
  if (ec || fs::is_symlink(ss)) return false;
  if (fs::is_directory(source, ec) != fs::is_directory(ss)) return false;
  if (!fs::is_directory(ss)) {
    auto a = fs::file_size(source, ec);
    if (ec) return false;
    auto b = fs::file_size(entry, ec);
    if (ec || a != b) return false;
  }
  auto ta = fs::last_write_time(source, ec);
  if (ec) return false;
  auto tb = fs::last_write_time(entry, ec);
  return !ec && ta == tb;
}

}  // namespace

bool has_non_ascii(std::string_view text) {
  // As plain char, bytes above 127 may be negative, and the comparison would miss them.
  for (unsigned char c : text)
    if (c > 127) return true;
  return false;
}

std::string audio_cache_entry_name() { return "audio_" + platform::unique_stamp() + ".wav"; }

Result<fs::path> path_cache_dir() {
  // Shared by every process: a model copied here is reused by the next run.
  auto tmp = platform::private_temp_base();
  if (!tmp) return fail(tmp.error());
  // A temp folder whose name holds non-ASCII characters is what the cache
  // avoids: then the same private folder in /tmp, which no other user can
  // take from us first.
  if (has_non_ascii(tmp->string())) tmp = platform::private_temp_base("/tmp");
  if (!tmp) return fail(tmp.error());
  fs::path dir = *tmp / "quorle_cache";
  if (auto r = platform::ensure_private_dir(dir); !r) return fail(r.error());
  return dir;
}

Result<void> copy_dir_recursive(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    const auto st = it->symlink_status(ec);
    if (ec) return fail(ec.message());
    if (fs::is_symlink(st)) continue;
    fs::path to = target / it->path().filename();
    if (fs::is_directory(st)) {
      if (auto r = copy_dir_recursive(it->path(), to); !r) return r;
    } else if (fs::is_regular_file(st)) {
      if (auto r = copy_file_exclusive(it->path(), to); !r) return r;
      take_time(it->path(), to);
    }
  }
  // A failed increment makes `it` the end iterator, so the loop stops as if done; this check tells
  // the two apart.
  if (ec) return fail(ec.message());
  return {};
}

Result<CachedPath> cache_non_ascii_path(const fs::path& source, const std::string& entry_name) {
  const std::string text = source.string();
  if (!has_non_ascii(text)) {
    err_line("[CACHE] 路径不包含非 ASCII 字符，使用原路径: " + text);
    return CachedPath{source, false};
  }
  err_line("[CACHE] 检测到路径包含非 ASCII 字符: " + text);
  auto dir = path_cache_dir();
  if (!dir) return fail("创建缓存目录失败: " + dir.error());
  const fs::path entry = *dir / entry_name;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(entry, ec)) && matches(source, entry)) {
    err_line("[CACHE] 使用已缓存的文件: " + entry.string());
    return CachedPath{entry, false};
  }
  err_line("[CACHE] 复制文件到缓存目录...");
  err_line("[CACHE]   源文件: " + text);
  err_line("[CACHE]   目标: " + entry.string());
  // Written under a fresh name, then moved into place: a stale entry is replaced whole.
  const fs::path part = *dir / (entry_name + "." + platform::unique_stamp() + ".part");
  if (fs::is_directory(source, ec)) {
    if (auto r = copy_dir_recursive(source, part); !r) {
      // A failed folder copy can leave a partial tree behind; the file copy below removes its own
      // remains.
      fs::remove_all(part, ec);
      return fail("复制目录到缓存失败: " + r.error());
    }
  } else {
    if (auto r = copy_file_exclusive(source, part); !r) return fail("复制文件到缓存失败: " + r.error());
  }
  take_time(source, part);
  // A folder cannot be renamed over one that has content, so the old one goes first. A file entry
  // stays until the rename replaces it; if the new copy is a folder, that rename fails and the
  // error is returned.
  if (fs::is_directory(fs::symlink_status(entry, ec))) fs::remove_all(entry, ec);
  fs::rename(part, entry, ec);
  if (ec) {
    std::error_code ec2;
    fs::remove_all(part, ec2);
    return fail("复制文件到缓存失败: " + ec.message());
  }
  err_line("[CACHE] ✓ 文件已复制到缓存");
  return CachedPath{entry, true};
}

}  // namespace quorle::transcription
