// quorle-cli in-process, and the pieces its commands are made of.
//
//   qdev client [SUBCOMMAND OPTIONS...]   quorle-cli's whole run, exit code as quorle-cli's;
//                                         QUORLE_FAKE_ENGINE=1: local runs on the stand-in engine
//                                         with its model files put in place, as in test builds
//   qdev client-files app-json            app.json as the client reads it
//   qdev client-files write-app-json      writes standard input's JSON as the client writes app.json
//   qdev client-files project NAME        the cleaned name, its folder, the current project
//   qdev client-files hot-words           hot_words.json as the client reads it
//   qdev client-files srt DIR             the SRT files under DIR, sorted
//   qdev client-files table               standard input {"headers":[...],"rows":[[...]]} as a table
//   qdev client-files error TEXT          the error line of the transcription commands
//   qdev client-files model-ready MODEL   the local-model check of a transcription

#include <algorithm>
#include <cstdio>

#include "cli/client_app.h"
#include "records/json.h"
#include "testing/fake_engine.h"
#include "tools/qdev/qdev.h"

namespace {

namespace cli = quorle::cli;
namespace json = quorle::json;

int client(const qdev::Args& args) {
  quorle::testing::install_fake_engine_from_env();
  std::vector<std::string> argv{"quorle-cli"};
  argv.insert(argv.end(), args.begin(), args.end());
  return cli::cli_main(argv);
}

int show_error(const std::string& e) {
  std::fprintf(stderr, "%s\n", e.c_str());
  return 1;
}

int client_files(const qdev::Args& args) {
  const std::string what = args.empty() ? "" : args[0];
  const std::string arg = args.size() > 1 ? args[1] : "";
  if (what == "app-json") {
    auto doc = cli::client_read_app_json();
    if (!doc) return show_error(doc.error());
    std::printf("%s\n", json::dump(*doc, json::Style::Indented).c_str());
    return 0;
  }
  if (what == "write-app-json") {
    auto doc = json::parse(qdev::read_stdin());
    if (!doc) return show_error(doc.error());
    auto r = cli::client_write_app_json(*doc);
    return r ? 0 : show_error(r.error());
  }
  if (what == "project" && args.size() == 2) {
    const std::string name = cli::sanitize_project_name(arg);
    auto dir = cli::client_project_dir(name);
    std::printf("name: %s\nfolder: %s\ncurrent: %s (%s)\n", name.c_str(),
                dir ? dir->c_str() : ("(" + dir.error() + ")").c_str(),
                cli::client_current_project().value_or("-").c_str(),
                cli::client_current_project_name().value_or("-").c_str());
    return 0;
  }
  if (what == "hot-words") {
    auto entries = cli::client_read_hot_words();
    if (!entries) return show_error(entries.error());
    std::printf("%s\n", quorle::hot_words_file_text(*entries).c_str());
    return 0;
  }
  if (what == "srt" && args.size() == 2) {
    std::vector<std::filesystem::path> found;
    if (auto r = cli::collect_srt_files(arg, found); !r) return show_error(r.error());
    std::sort(found.begin(), found.end());
    for (const auto& p : found) std::printf("%s\n", p.c_str());
    return 0;
  }
  if (what == "table") {
    auto doc = json::parse(qdev::read_stdin());
    if (!doc) return show_error(doc.error());
    try {
      cli::print_table(doc->at("headers").get<std::vector<std::string>>(),
                       doc->at("rows").get<std::vector<std::vector<std::string>>>());
    } catch (const json::Json::exception& e) {
      return show_error(e.what());
    }
    return 0;
  }
  if (what == "error" && args.size() == 2) {
    cli::report_cli_error(arg);
    return 0;
  }
  if (what == "model-ready" && args.size() == 2) {
    auto r = cli::check_local_model_ready(arg);
    std::printf("%s\n", r ? "ready" : r.error().c_str());
    return r ? 0 : 1;
  }
  std::fprintf(stderr,
               "usage: qdev client-files app-json | write-app-json | project NAME | hot-words | srt DIR | table | "
               "error TEXT | model-ready MODEL\n");
  return 2;
}

qdev::Subcommand client_cmd("client", "[SUBCOMMAND OPTIONS...]   quorle-cli's run, in-process", client);
qdev::Subcommand client_files_cmd("client-files", "WHAT [ARG]   the client's shared files and helpers", client_files);

}  // namespace
