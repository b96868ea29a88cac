#pragma once
// quorle's own command line: four subcommands for editor plug-ins, every option
// taking a text value. Parsed before any window toolkit starts, so the runs
// work on machines without a display.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/json.h"
#include "records/result.h"

namespace quorle::app {

struct CliOption {
  std::string name;
  char short_name = 0;  // 0: none
  bool required = false;
  std::string description;
  bool operator==(const CliOption&) const = default;
};

struct CliSubcommand {
  std::string name;
  std::string description;
  std::vector<CliOption> options;
  bool operator==(const CliSubcommand&) const = default;
};

struct CliDefinition {
  std::string description;
  std::vector<CliSubcommand> subcommands;
  bool operator==(const CliDefinition&) const = default;
};

struct ParsedCommandLine {
  std::string subcommand;  // empty: none given
  // Every option of the subcommand: its text, or nullopt when it was not given.
  std::map<std::string, std::optional<std::string>> options;
  // Set when --help/-h or --version/-V asked for text instead of a run.
  std::optional<std::string> help;

  std::optional<std::string> option(const std::string& name) const;
};

// The definition the program carries.
CliDefinition quorle_cli_definition();

// The definition as the command-line plug-in's settings: {"description",
// "subcommands": {name: {"description", "args": [{"name", "short",
// "description", "takesValue", "required"}]}}}; and read back from them.
json::Json cli_definition_value(const CliDefinition& def);
Result<CliDefinition> cli_definition_from_value(const json::Json& value);

// Parses `args` (without the program name). Fails on an unknown subcommand or
// option, a missing value, a repeated option, a stray argument or a missing
// required option.
Result<ParsedCommandLine> parse_command_line(const CliDefinition& def, const std::vector<std::string>& args);

}  // namespace quorle::app
