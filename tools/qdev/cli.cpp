// quorle's command-line runs for editor plug-ins, in-process, so the stand-in
// engine of QDEV_FAKE_ENGINE=1 serves the local transcription.
//
//   qdev cli timeline-transcribe -n NAME -f AUDIO [-o DIR] [-w true] [-a false] ...
//   qdev cli installed-models
//   qdev cli format-draft -p MANUSCRIPT
//   qdev cli manuscript-matching -p MANUSCRIPT -t RESULT.json
//
// The lines and the exit code are quorle's own; a failure of the start-up
// itself (a missing option) is printed as quorle prints it.

#include <cstdio>

#include "app/command_line.h"
#include "app/setup.h"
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

qdev::Subcommand cli_cmd("cli", "SUBCOMMAND [OPTIONS]   quorle's command-line runs, in-process", cli);

}  // namespace
