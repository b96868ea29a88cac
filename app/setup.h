#pragma once
// The setup hook: runs once when the program starts. With one of quorle's
// subcommands it performs that run for an editor plug-in and ends the process;
// otherwise it prepares the window.

#include <functional>
#include <optional>
#include <string>

#include "app/application.h"
#include "app/shell_services.h"
#include "cli/cli.h"

namespace quorle::app {

Result<void> setup_app(App& app);

// max-subtitle-length: an unsigned 32-bit decimal with an optional "+";
// anything else, and no value, give 25.
uint32_t parse_max_subtitle_length(const std::optional<std::string>& value);

// The timeline run's request from the parsed command line; the errors are the
// hook's fatal texts. `output_dir` gives the folder when --output is missing.
Result<cli::CliTranscribeRequest> read_timeline_options(
    const ParsedCommandLine& cl, const std::function<Result<std::string>(const std::string&)>& output_dir);

// Performs the run of one of the four subcommands: its exit code, or the
// hook's own failure (a missing option, an unreadable manuscript, an output
// folder that cannot be made), which fails the start-up. Nothing for any
// other command line.
std::optional<Result<int>> run_subcommand(const ParsedCommandLine& cl);

}  // namespace quorle::app
