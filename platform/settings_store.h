#pragma once
// The settings files of the application data folder: app.json (settings, the
// signed-in session, model folder, stored batch tasks) and store.json (the
// page's own key-value file, which holds the user's token).
//
// Every writer of these files in both programs goes through here. Writes
// replace the file atomically (temporary file + rename), and a read-modify-
// write holds an exclusive lock across processes, so no writer can revert
// another's keys with a stale copy or leave a half-written file. Nothing is
// cached: each read sees the file as it is on disk now. The files hold
// secrets: they are created 0600 inside a 0700 folder, and their values are
// never logged.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/json.h"
#include "records/result.h"

namespace quorle::platform {

using json::Json;

// How a settings file operation failed, before the caller words it.
struct SettingsError {
  enum Stage { Read, Parse, CreateFolder, Serialize, Write, NotObject } stage;
  std::string detail;  // the system's or the parser's text
};

// The document, or how reading it failed.
struct SettingsRead {
  Json doc;
  std::optional<SettingsError> error;
};

// One settings file, by its full path.
class SettingsFile {
 public:
  // Whether the file is reached through links. The page's store files refuse
  // them: a link moved into the folder would lead the store to a file outside
  // every scope of the page's.
  enum class Links { Follow, Refuse };
  explicit SettingsFile(std::filesystem::path path, Links links = Links::Follow)
      : path_(std::move(path)), links_(links) {}
  const std::filesystem::path& path() const { return path_; }

  // The document on disk; a file that does not exist reads as an empty object.
  SettingsRead read() const;
  // Replaces the whole document with `doc`, written with two-space indentation
  // and keys in ascending byte order.
  std::optional<SettingsError> write(const Json& doc) const;
  // Reads, lets `change` edit the document, and writes it back, all under the
  // lock. A file that cannot be read or parsed is never overwritten, and
  // `change` returning an error (stage NotObject, its text as detail) leaves
  // the file untouched.
  std::optional<SettingsError> update(const std::function<Result<void>(Json& doc)>& change) const;

  // The key-value view used by the page's store plug-in and the batch queues:
  // top-level keys of an object document; each change is written at once.
  Result<Json> get(std::string_view key) const;  // null when absent
  Result<void> set(std::string_view key, Json value) const;
  Result<void> remove(std::string_view key) const;

  // The wording of the key-value view's errors.
  std::string describe(const SettingsError& e) const;

 private:
  std::filesystem::path path_;
  Links links_;
};

// The application data folder ($XDG_DATA_HOME/com.quorle); never fails, not created here.
std::filesystem::path resolve_app_data_dir();
// The path of app.json.
Result<std::filesystem::path> app_config_dir();
// A settings file of the application data folder by its file name ("app.json", "store.json").
Result<SettingsFile> settings_file(std::string_view name);

// app.json as the application reads it: an empty object when missing.
Result<Json> read_app_json();
// Replaces app.json with `data` (the front end's save).
Result<void> set_app_json_data(const Json& data);
// Stores the model folder under `models_dir_path`, keeping every other key.
Result<void> write_app_json(const std::filesystem::path& models_dir);
// The "transcription" member of app.json's "app_config" (or "appConfig"): the
// options of the transcript's last text pass. Read afresh on every call;
// nothing when any step is missing or the file cannot be read.
std::optional<Json> read_transcript_format_options();
// The service token: `token` itself when it is not blank, else the signed-in
// user's key from store.json.
Result<std::string> read_store_file(const std::string& token);

}  // namespace quorle::platform
