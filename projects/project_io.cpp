/*
 * Passes project text between disk and caller without parsing it, and provides the relative result
 * folder. Loading opens the path once, then checks type, size and encoding through that
 * descriptor, so renaming the path meanwhile cannot change which file is judged. Failures return
 * as text, and no state is kept between calls.
 */
#include "projects/project_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/file_io.h"
#include "platform/os_error.h"
#include "projects/project_file.h"
#include "records/utf8.h"

namespace quorle::projects {

Result<void> save_project(const std::string& data, const std::string& path) {
  if (auto r = replace_document(path, data); !r) return fail("保存项目失败: " + r.error());
  return {};
}

Result<std::string> load_project(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; only regular files are read.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.fd < 0) return fail("Failed to load project: " + platform::os_error_text(errno));
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return fail("Failed to load project: " + platform::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("Failed to load project: not a regular file");
  auto too_large = [] {
    return fail("Failed to load project: the file is larger than " + std::to_string(kProjectFileCap >> 20) + " MiB");
  };
  // Checked before the reserve, so the reported size cannot demand more than the cap; a file of
  // exactly 128 MiB passes.
  if (static_cast<std::uint64_t>(st.st_size) > kProjectFileCap) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any bytes arrived, so it is simply retried.
      if (errno == EINTR) continue;
      return fail("Failed to load project: " + platform::os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kProjectFileCap) return too_large();  // the file grew while being read
  }
  // Checked on the whole text, since a multibyte character may straddle two reads.
  if (!utf8::is_valid(out)) return fail("Failed to load project: stream did not contain valid UTF-8");
  return out;
}

Result<std::string> create_result_directory() {
  std::error_code ec;
  // The link itself is examined, so even a dangling one counts as present and nothing is created.
  if (!std::filesystem::exists(std::filesystem::symlink_status("result", ec))) {
    std::filesystem::create_directories("result", ec);
    if (ec) return fail("Failed to create result directory: " + platform::os_error_text(ec.value()));
  }
  return std::string("result");
}

}  // namespace quorle::projects
