#include "projects/project_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "platform/os_error.h"
#include "projects/project_file.h"
#include "records/utf8.h"

namespace quorle::projects {

Result<void> save_project(const std::string& data, const std::string& path) {
  if (auto r = replace_document(path, data); !r) return fail("Failed to save project: " + r.error());
  return {};
}

Result<std::string> load_project(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Failed to load project: " + platform::os_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail("Failed to load project: " + platform::os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!utf8::is_valid(out)) return fail("Failed to load project: stream did not contain valid UTF-8");
  return out;
}

Result<std::string> create_result_directory() {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status("result", ec))) {
    std::filesystem::create_directories("result", ec);
    if (ec) return fail("Failed to create result directory: " + platform::os_error_text(ec.value()));
  }
  return std::string("result");
}

}  // namespace quorle::projects
