#pragma once
// qdev's subcommand table. Each source file registers its subcommands with a
// static `Subcommand` object, so adding one never touches another file.

#include <string>
#include <vector>

namespace qdev {

using Args = std::vector<std::string>;
using Run = int (*)(const Args& args);

struct Subcommand {
  Subcommand(const char* name, const char* usage, Run run);
};

// Reads all of standard input.
std::string read_stdin();

}  // namespace qdev
