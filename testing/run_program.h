#pragma once
// Runs a program for a test (an argument vector, never a shell) and collects what it
// printed. Extra environment entries are set or, with a null value, removed.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorle::testing {

struct ProgramRun {
  int exit_code = -1;  // -1 when it did not start or did not exit normally
  std::string out;
  std::string err;
};

ProgramRun run_program(const std::vector<std::string>& argv,
                       const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace quorle::testing
