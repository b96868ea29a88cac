// quorle's command-line runs for editor plug-ins, in-process, so the stand-in
// engine of QDEV_FAKE_ENGINE=1 serves the local transcription.
//
//   qdev cli timeline-transcribe -n NAME -f AUDIO [-o DIR] [-w true] [-a false] ...
//   qdev cli installed-models
//   qdev cli format-draft -p MANUSCRIPT
//   qdev cli manuscript-matching -p MANUSCRIPT -t RESULT.json [-f true]
//   qdev run-log-body START END [REMARK]   the run log a matching run sends (times as
//                                          2025-03-07T14:05:09; "now" for the local time)
//   qdev matching-result-path PROJECT_DIR NAME   the transcript quorle-cli's matching reads
//
// The lines and the exit code are quorle's own; a failure of the start-up
// itself (a missing option) is printed as quorle prints it.

#include <cstdio>

#include "app/command_line.h"
#include "app/setup.h"
#include "cli/cli.h"
#include "cli/client_app.h"
#include "tools/qdev/qdev.h"

namespace {

namespace app = quorle::app;

int cli(const qdev::Args& args) {
  auto parsed = app::parse_command_line(app::quorle_cli_definition(), args);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().c_str());
    return 2;
  }
  if (parsed->help) {
    std::printf("%s", parsed->help->c_str());
    return 0;
  }
  auto run = app::run_subcommand(*parsed);
  if (!run) {
    std::fprintf(stderr, "usage: qdev cli SUBCOMMAND [OPTIONS]  (installed-models, timeline-transcribe, "
                         "manuscript-matching, format-draft)\n");
    return 2;
  }
  std::fflush(stdout);
  if (!run->ok()) {
    std::fprintf(stderr, "Failed to setup app: %s\n", run->error().c_str());
    return 1;
  }
  return **run;
}

int run_log_body(const qdev::Args& args) {
  if (args.size() < 2 || args.size() > 3) {
    std::fprintf(stderr, "usage: qdev run-log-body START END [REMARK]\n");
    return 2;
  }
  auto time = [](const std::string& t) { return t == "now" ? quorle::cli::local_time_now() : t; };
  const std::optional<std::string> remark = args.size() == 3 ? std::optional(args[2]) : std::nullopt;
  std::printf("%s\n", quorle::cli::run_log_body(remark, "cli_manuscript_matching", time(args[0]), time(args[1]),
                                                remark ? "failed" : "completed")
                          .c_str());
  return 0;
}

int matching_result_path(const qdev::Args& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: qdev matching-result-path PROJECT_DIR NAME\n");
    return 2;
  }
  auto r = quorle::cli::matching_result_path(args[0], args[1]);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("%s\n", r->c_str());
  return 0;
}

qdev::Subcommand cli_cmd("cli", "SUBCOMMAND [OPTIONS]   quorle's command-line runs, in-process", cli);
qdev::Subcommand run_log_body_cmd("run-log-body", "START END [REMARK]   a matching run's run-log body", run_log_body);
qdev::Subcommand matching_path_cmd("matching-result-path", "PROJECT_DIR NAME   quorle-cli's matching transcript",
                                   matching_result_path);

}  // namespace
