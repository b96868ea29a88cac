#pragma once
// Runs one of our programs as a child process for tests: argument vector (no
// shell), a changed environment, captured output, a time limit.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace quorle::testing {

struct ChildOptions {
  std::vector<std::string> set_env;    // "NAME=value"
  std::vector<std::string> unset_env;  // "NAME"
  std::string working_dir;
  std::chrono::milliseconds timeout{60000};
  // Kill the child once its standard output holds this text (for programs
  // that keep running).
  std::string stop_when_output_has;
  // Or once this says so (asked every 50 ms).
  std::function<bool()> stop_when;
  // What stops it; a child that outlives another signal until the time limit
  // is killed.
  int stop_signal = SIGKILL;
};

struct ChildResult {
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  bool timed_out = false;
  bool stopped = false;  // killed after `stop_when_output_has` showed up
  std::string out;
  std::string err;
};

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Runs the child traced and kills it with SIGKILL on entry to its `step`-th
// system call that changes a file or the file tree (counting from 1, in
// every thread; creating, writing, syncing, renaming, removing), before that
// call is made: the state a crash at that point leaves. Output is discarded.
// True when it was killed; false when it ended before reaching the step.
bool run_child_killed_at_step(const std::vector<std::string>& argv, const ChildOptions& options, int step);

// Runs `body` in a forked child as the user `uid` (its group the same number,
// no others) when we are root, so that permissions hold; as ourselves
// otherwise. What `body` answers comes back.
std::string run_as(uid_t uid, const std::function<std::string()>& body);

}  // namespace quorle::testing
