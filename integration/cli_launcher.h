#pragma once
// quorle-cli on the current user's PATH: a batch launcher quorle-cli.cmd in
// LocalAppData\Programs\quorle\bin, and that folder in the user's Path value
// of HKEY_CURRENT_USER\Environment.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "records/record.h"
#include "records/result.h"

namespace quorle::integration {

struct CliToolStatus {
  bool installed = false;
  std::string command_name = "quorle-cli";
  std::string install_path;
  std::string target_path;
  bool path_configured = false;
  std::string platform = "windows";
};

// The names the executable may have, in the order they are tried.
const std::vector<std::string>& cli_binary_names();
// The first candidate executable that exists: the resource folder (and its
// "binaries"), then the running program's folder in six forms.
std::optional<std::filesystem::path> locate_cli_binary();
std::filesystem::path cli_tool_install_dir();
// The launcher's whole content for the executable at `exe`.
std::string cli_launcher_text(const std::filesystem::path& exe);

// The user PATH as read from the registry.
struct UserPath {
  std::string text;                              // empty when the key or value is missing or cannot be read
  std::optional<platform::registry::Type> type;  // of the stored value, when it is text
  // A value that is there but is not text: it must not be overwritten as if empty.
  std::optional<std::string> refusal;
};
UserPath read_user_path();
// Stores the PATH text with `type` under the name the value has, then
// broadcasts the change.
Result<void> write_user_path(const std::string& text, platform::registry::Type type);

Result<CliToolStatus> install_cli_launcher();
Result<CliToolStatus> uninstall_cli_launcher();
CliToolStatus cli_tool_status();

}  // namespace quorle::integration

namespace quorle::records {

template <>
struct Record<integration::CliToolStatus> {
  using S = integration::CliToolStatus;
  static constexpr std::string_view name = "CliToolStatus";
  static constexpr auto fields = std::tuple{
      field("installed", &S::installed),
      field("command_name", &S::command_name),
      field("install_path", &S::install_path),
      field("target_path", &S::target_path),
      field("path_configured", &S::path_configured),
      field("platform", &S::platform),
  };
};

}  // namespace quorle::records
