/*
 * Carries project.json through a locked cycle of read, change and replace, and supplies the text
 * forms that go with it. Both public update functions lead into `edit`, which differs for them in
 * whether a missing file may be created and in who decides about writing back. Failures travel as
 * a stage plus detail and become user text only in `project_file_error_text`. `replace_document`
 * skips the reading and writes bytes it is handed, taking the lock just for the two file names
 * that have one.
 */
#include "projects/project_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/os_error.h"

namespace quorle::projects {

namespace fs = std::filesystem;

std::string format_project_json(const Json& doc) {
  std::string text = json::dump(doc, json::Style::Indented);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string rfc3339_utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so a clock before 1970 gives a negative remainder. Borrowing a
  // second fixes it: -1 ns becomes second -1 with fraction 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    // Picks the shortest of the three widths that loses nothing. A fraction of 5000000 ns prints
    // as ".005000000" and is cut to ".005"; 1500 ns is no whole number of microseconds and keeps
    // all nine digits.
    int digits = frac % 1'000'000 == 0 ? 3 : frac % 1000 == 0 ? 6 : 9;
    std::snprintf(buf, sizeof buf, ".%09ld", frac);
    out.append(buf, static_cast<std::size_t>(1 + digits));
  }
  return out + "+00:00";
}

std::string project_file_error_text(const ProjectFileError& e) {
  switch (e.stage) {
    case ProjectFileError::NoFolder:
      return "项目文件夹不存在: " + e.detail;
    case ProjectFileError::Missing:
    case ProjectFileError::Read:
      return "读取项目文件失败: " + e.detail;
    case ProjectFileError::Parse:
    case ProjectFileError::NotObject:
      return "解析项目文件失败: " + e.detail;
    case ProjectFileError::Refused:
      return e.detail;
    case ProjectFileError::Write:
      return "写入项目文件失败: " + e.detail;
  }
  // Reached only by a stage value outside the enumerators.
  return e.detail;
}

namespace {

// The lock lives until this function returns, so the read, the callback and the replacement form
// one step for other lock holders. Without that, two writers could start from the same old text
// and the later one would drop the earlier one's keys.
std::optional<ProjectFileError> edit(const fs::path& folder, bool create,
                                     const std::function<Result<ProjectEdit>(Json& doc)>& change) {
  const auto is_folder = [&] {
    struct stat st;
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  const auto no_folder = [&] { return ProjectFileError{ProjectFileError::NoFolder, folder.string()}; };
  if (!is_folder()) return no_folder();
  const fs::path path = folder / "project.json";
  platform::FileLock lock(path);
  // A failed lock is reported as a write error only while the folder still exists; otherwise the
  // lost folder is the real cause.
  if (!lock.held()) return is_folder() ? ProjectFileError{ProjectFileError::Write, lock.reason()} : no_folder();
  if (!is_folder()) return no_folder();
  Json doc = Json::object();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    auto text = platform::read_own_file(path);
    if (!text) return ProjectFileError{ProjectFileError::Read, text.error()};
    auto parsed = json::parse(*text);
    if (!parsed) return ProjectFileError{ProjectFileError::Parse, parsed.error()};
    if (!parsed->is_object()) return ProjectFileError{ProjectFileError::NotObject, "顶层不是对象"};
    doc = std::move(*parsed);
  } else if (!create) {
    // `errno` still belongs to the `stat` above; a call placed between them could overwrite it.
    return ProjectFileError{ProjectFileError::Missing, platform::os_error_text(errno)};
  }
  auto decided = change(doc);
  if (!decided) return ProjectFileError{ProjectFileError::Refused, decided.error()};
  // Whatever the callback did to `doc` is discarded here, since it edited only the parsed copy.
  if (*decided == ProjectEdit::Keep) return std::nullopt;
  if (auto w = platform::replace_file(path, format_project_json(doc), platform::FileMode::Keep); !w) {
    return ProjectFileError{ProjectFileError::Write, w.error()};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProjectFileError> update_project_json(const fs::path& folder,
                                                    const std::function<Result<void>(Json& doc)>& change) {
  // Adapts a callback that can only succeed or refuse: success always means writing, even when
  // `doc` came out unchanged.
  return edit(folder, true, [&](Json& doc) -> Result<ProjectEdit> {
    if (auto r = change(doc); !r) return fail(r.error());
    return ProjectEdit::Write;
  });
}

std::optional<ProjectFileError> edit_project_json(const fs::path& folder,
                                                  const std::function<Result<ProjectEdit>(Json& doc)>& change) {
  return edit(folder, false, change);
}

Result<void> replace_document(const fs::path& path, const std::string& bytes) {
  // Declared outside the condition so that a lock, once taken, is held until the replacement has
  // finished.
  std::optional<platform::FileLock> lock;
  const std::string name = path.filename().string();
  if (name == "project.json" || name == "cli_result.json") lock.emplace(path);
  if (lock && !lock->held()) return fail(lock->reason());
  return platform::replace_file(path, bytes, platform::FileMode::Keep);
}

}  // namespace quorle::projects
