/*
 * Reads and writes JSON settings files as whole documents; SettingsFile reports a failure as a
 * stage plus a detail text, which its callers turn into a message. Changes to single keys run
 * through update(), which locks, reads, lets a callback edit the document and writes it back,
 * while write() replaces everything without reading. read() itself takes no lock. The free
 * functions at the end apply this to app.json and walk store.json for the signed-in user's token.
 */
#include "platform/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/known_folders.h"
#include "platform/no_links.h"
#include "platform/os_error.h"
#include "records/utf8.h"

namespace quorle::platform {

namespace fs = std::filesystem;

namespace {

SettingsError error(SettingsError::Stage stage, std::string detail) { return {stage, std::move(detail)}; }

// Creates the folder with its ancestors and makes it private.
std::optional<SettingsError> make_private_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return error(SettingsError::CreateFolder, os_error_text(ec.value()));
  // Runs for a folder that already existed too, so one created earlier with a wider mode is
  // narrowed. Only the last folder is changed, not its ancestors.
  if (::chmod(dir.c_str(), 0700) != 0) return error(SettingsError::CreateFolder, os_error_text(errno));
  return std::nullopt;
}

std::optional<SettingsError> replace_file(const fs::path& path, const std::string& bytes) {
  auto r = platform::replace_file(path, bytes, FileMode::Private);
  if (!r) return error(SettingsError::Write, r.error());
  return std::nullopt;
}

// The caller must already hold the FileLock for `path`: nothing is locked here, which lets
// update() write under the lock it took before reading.
std::optional<SettingsError> write_locked(const fs::path& path, const Json& doc) {
  return replace_file(path, json::dump(doc, json::Style::Indented));
}

Result<std::string> read_file(const fs::path& path) { return read_own_file(path); }

}  // namespace

SettingsRead SettingsFile::read() const {
  Result<std::string> text = std::string();
  if (links_ == Links::Refuse) {
    // Every part from the root on is entered without following a link; a
    // missing file or folder is a file not written yet, a link an error.
    UniqueFd file(open_no_links(path_, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (file.fd < 0 && errno == ENOENT) return {Json::object(), std::nullopt};
    text = file.fd < 0 ? Result<std::string>(fail(os_error_text(errno))) : read_own_descriptor(file.fd);
  } else {
    struct stat st;
    // A file whose metadata cannot be had counts as not written yet.
    if (::stat(path_.c_str(), &st) != 0) return {Json::object(), std::nullopt};
    text = read_file(path_);
  }
  // With an error set, `doc` is only a null placeholder, so callers must look at `error` first.
  if (!text) return {Json(), error(SettingsError::Read, text.error())};
  auto doc = json::parse(*text);
  if (!doc) return {Json(), error(SettingsError::Parse, doc.error())};
  return {std::move(*doc), std::nullopt};
}

std::optional<SettingsError> SettingsFile::write(const Json& doc) const {
  if (auto e = make_private_folder(path_.parent_path())) return e;
  FileLock lock(path_);
  if (!lock.held()) return error(SettingsError::Write, lock.reason());
  return write_locked(path_, doc);
}

std::optional<SettingsError> SettingsFile::update(const std::function<Result<void>(Json& doc)>& change) const {
  if (auto e = make_private_folder(path_.parent_path())) return e;
  FileLock lock(path_);
  if (!lock.held()) return error(SettingsError::Write, lock.reason());
  // Must come after the lock. If two processes both read {a:1} before locking and then added b and
  // c, the later write would drop the other's key.
  SettingsRead current = read();
  if (current.error) return current.error;
  // Whatever the callback fails with gets the stage NotObject, so that stage means "the change was
  // refused" and its detail is already a full message.
  if (auto r = change(current.doc); !r) return error(SettingsError::NotObject, r.error());
  return write_locked(path_, current.doc);
}

std::string SettingsFile::describe(const SettingsError& e) const {
  const std::string p = path_.string();
  switch (e.stage) {
    case SettingsError::Read:
      return "无法读取 " + p + ": " + e.detail;
    case SettingsError::Parse:
      return "无法解析 " + p + ": " + e.detail;
    case SettingsError::CreateFolder:
      return "无法创建 " + p + " 所在的文件夹: " + e.detail;
    case SettingsError::Serialize:
      return "无法序列化 " + p + ": " + e.detail;
    case SettingsError::Write:
      return "无法写入 " + p + ": " + e.detail;
    case SettingsError::NotObject:
      return e.detail;
  }
  return e.detail;
}

// An absent key, a stored null and a document that is not an object all come back as null without
// an error; only a failed read or parse fails.
Result<Json> SettingsFile::get(std::string_view key) const {
  SettingsRead r = read();
  if (r.error) return fail(describe(*r.error));
  if (!r.doc.is_object()) return Json();
  auto it = r.doc.find(std::string(key));
  return it == r.doc.end() ? Json() : *it;
}

Result<void> SettingsFile::set(std::string_view key, Json value) const {
  // Capturing by reference and moving `value` out work because update() runs the callback at most
  // once and before it returns. A missing file reads as an empty object, so the first set creates
  // it.
  auto e = update([&](Json& doc) -> Result<void> {
    if (!doc.is_object()) return fail(path_.string() + " does not hold a JSON object");
    doc[std::string(key)] = std::move(value);
    return {};
  });
  if (e) return fail(describe(*e));
  return {};
}

Result<void> SettingsFile::remove(std::string_view key) const {
  auto e = update([&](Json& doc) -> Result<void> {
    if (!doc.is_object()) return fail(path_.string() + " does not hold a JSON object");
    // Erasing an absent key is no error, and the document is still written back.
    doc.erase(std::string(key));
    return {};
  });
  if (e) return fail(describe(*e));
  return {};
}

fs::path resolve_app_data_dir() { return app_data_dir(); }

// Yields the path of the file, not of its folder; callers that need the folder take parent_path().
Result<fs::path> app_config_dir() { return resolve_app_data_dir() / "app.json"; }

// A slash is refused anywhere, so "../x" fails as "a/b" does. A NUL is refused because system
// calls take C strings and would stop at it, opening another name than the one checked.
Result<SettingsFile> settings_file(std::string_view name) {
  // Only plain file names: the page must not reach outside the folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return fail("invalid settings file name: " + std::string(name));
  return SettingsFile(resolve_app_data_dir() / std::string(name));
}

Result<Json> read_app_json() {
  auto path = app_config_dir();
  if (!path) return fail(path.error());
  SettingsRead r = SettingsFile(*path).read();
  if (!r.error) return std::move(r.doc);
  // read() fails only with the stages Read and Parse, so whatever is not Read here is a parse
  // failure.
  if (r.error->stage == SettingsError::Read)
    return fail("读取 app.json 文件失败: " + r.error->detail + "。文件路径: " + path->string());
  return fail("解析 app.json 文件失败: " + r.error->detail + "。请确保文件是有效的 JSON 格式");
}

Result<void> set_app_json_data(const Json& data) {
  // Every reader of app.json expects an object; anything else is refused and the file kept.
  if (!data.is_object()) return fail("app.json 数据必须是 JSON 对象");
  auto path = app_config_dir();
  if (!path) return fail(path.error());
  // Keys that `data` lacks are gone afterwards; a change to one key belongs in update().
  auto e = SettingsFile(*path).write(data);
  if (!e) return {};
  switch (e->stage) {
    case SettingsError::CreateFolder:
      return fail("创建目录失败: " + e->detail + "。路径: " + path->parent_path().string());
    case SettingsError::Serialize:
      return fail("序列化数据失败: " + e->detail);
    default:
      return fail("写入 app.json 文件失败: " + e->detail + "。文件路径: " + path->string());
  }
}

Result<void> write_app_json(const fs::path& models_dir) {
  auto path = app_config_dir();
  if (!path) return fail(path.error());
  SettingsFile file(*path);
  auto e = file.update([&](Json& doc) -> Result<void> {
    if (!doc.is_object()) return fail("app.json 数据格式异常");
    // A Linux path may hold any bytes but NUL and slash, while JSON text has to be UTF-8.
    doc["models_dir_path"] = utf8::lossy(models_dir.string());
    return {};
  });
  if (!e) return {};
  switch (e->stage) {
    case SettingsError::Read:
      return fail("读取 app.json 文件失败: " + e->detail + "。文件路径: " + path->string());
    case SettingsError::Parse:
      return fail("解析 app.json 文件失败: " + e->detail + "。请确保文件是有效的 JSON 格式");
    case SettingsError::NotObject:
      return fail(e->detail);
    case SettingsError::CreateFolder:
      return fail("创建应用数据目录失败: " + e->detail);
    case SettingsError::Serialize:
      return fail("序列化 app.json 失败: " + e->detail);
    case SettingsError::Write:
      return fail("写入 app.json 失败: " + e->detail);
  }
  return fail(e->detail);
}

std::optional<Json> read_transcript_format_options() {
  auto root = read_app_json();
  if (!root || !root->is_object()) return std::nullopt;
  auto cfg = root->find("app_config");
  // The second spelling is tried only when the first is absent: an "app_config" that is present
  // but not an object ends the search with nothing.
  if (cfg == root->end()) cfg = root->find("appConfig");
  if (cfg == root->end() || !cfg->is_object()) return std::nullopt;
  auto tr = cfg->find("transcription");
  if (tr == cfg->end()) return std::nullopt;
  // Copied out, since `tr` points into the local `root`. Its type is not checked, so the caller
  // may get something other than an object.
  return *tr;
}

Result<std::string> read_store_file(const std::string& token) {
  // A usable token is returned as given, outer spaces included, and store.json is not touched.
  if (utf8::is_valid(token) && !utf8::trim(token).empty()) return token;
  fs::path path = resolve_app_data_dir() / "store.json";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail("No API token provided and user session not found");
  auto text = read_file(path);
  if (!text) return fail("Failed to read store file: " + text.error());
  auto doc = json::parse(*text);
  if (!doc) return fail("Failed to parse store file: " + doc.error());
  // `v` steps down through USER_SESSION, user and key, pointing into `doc`, so no level is copied.
  // A missing or non-object level gives the same answer as a blank key.
  const Json* v = &*doc;
  for (const char* key : {"USER_SESSION", "user", "key"}) {
    if (!v->is_object()) return fail("No valid API token in user session");
    auto it = v->find(key);
    if (it == v->end()) return fail("No valid API token in user session");
    v = &*it;
  }
  if (!v->is_string()) return fail("No valid API token in user session");
  const auto& key = v->get_ref<const std::string&>();
  if (!utf8::is_valid(key) || utf8::trim(key).empty()) return fail("No valid API token in user session");
  return key;
}

}  // namespace quorle::platform
