// The rules behind quorle-cli's settings, project and hot-word commands.
//
//   qdev client-manage llm              the chat settings a hot-word import would use
//                                       (endpoint, model, whose key; never the key)
//   qdev client-manage parse-hotwords   standard input as an import text: the words and aliases
//   qdev client-manage removable NAME   whether delete-project may remove that project's folder
//
// The commands themselves run with `qdev client get-config | get-project-list |
// get-project-srt-list | get-hotwords | create-project | delete-project | batch-add-hotwords ...`.

#include "cli/client_manage.h"

#include <cstdio>

#include "records/json.h"
#include "records/record.h"
#include "tools/qdev/qdev.h"

namespace {

namespace cli = quorle::cli;
namespace json = quorle::json;

int client_manage(const qdev::Args& args) {
  const std::string what = args.empty() ? "" : args[0];
  if (what == "llm") {
    auto app = cli::client_read_app_json();
    if (!app) {
      std::fprintf(stderr, "%s\n", app.error().c_str());
      return 1;
    }
    const cli::ClientLlmSettings s = cli::client_llm_settings_of(*app);
    const char* whose = s.api_key.empty() ? "none"
                        : cli::json_text_at(*app, {"app_config", "apiConfig", "apiKey"}) == s.api_key
                            ? "apiConfig.apiKey"
                            : "user_session key";
    std::printf("endpoint: %s\nmodel: %s\nkey: %s\n", s.endpoint.c_str(), s.model.c_str(), whose);
    return 0;
  }
  if (what == "parse-hotwords") {
    const auto words = cli::parse_hot_word_lines(qdev::read_stdin());
    std::printf("%s\n", json::dump(quorle::records::to_value(words), json::Style::Indented).c_str());
    return 0;
  }
  if (what == "removable" && args.size() == 2) {
    const std::string name = cli::sanitize_project_name(args[1]);
    if (cli::is_unusable_project_name(name)) {
      std::printf("项目名称无效\n");
      return 1;
    }
    auto folder = cli::client_project_dir(name);
    if (!folder) {
      std::printf("%s\n", folder.error().c_str());
      return 1;
    }
    auto r = cli::check_removable_project(*folder, folder->parent_path());
    std::printf("%s\n", r ? ("removable: " + folder->string()).c_str() : r.error().c_str());
    return r ? 0 : 1;
  }
  std::fprintf(stderr, "usage: qdev client-manage llm | parse-hotwords | removable NAME\n");
  return 2;
}

qdev::Subcommand client_manage_cmd(
    "client-manage", "llm | parse-hotwords | removable NAME   quorle-cli's settings, project and hot-word rules",
    client_manage);

}  // namespace
