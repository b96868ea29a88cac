#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

extern char** environ;

namespace quorle::testing {

namespace {

std::vector<std::string> child_environment(const ChildOptions& o) {
  std::vector<std::string> env;
  auto name_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  auto replaced = [&](const std::string& name) {
    if (std::find(o.unset_env.begin(), o.unset_env.end(), name) != o.unset_env.end()) return true;
    return std::any_of(o.set_env.begin(), o.set_env.end(), [&](const std::string& kv) { return name_of(kv) == name; });
  };
  for (char** e = environ; *e; ++e)
    if (!replaced(name_of(*e))) env.emplace_back(*e);
  env.insert(env.end(), o.set_env.begin(), o.set_env.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Reads what is there without waiting; false at end of stream.
bool drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
      into.append(buf, size_t(n));
    else
      return n < 0 && (errno == EAGAIN || errno == EINTR);
  }
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  ChildResult result;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  std::vector<std::string> args = argv, env = child_environment(options);
  auto argp = pointers(args), envp = pointers(env);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);

  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int status = 0;
  bool exited = false;
  while (!exited) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    ::poll(fds, 2, 50);
    drain(out[0], result.out);
    drain(err[0], result.err);
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    bool stop =
        !options.stop_when_output_has.empty() && result.out.find(options.stop_when_output_has) != std::string::npos;
    if (stop || std::chrono::steady_clock::now() > deadline) {
      (stop ? result.stopped : result.timed_out) = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      exited = true;
    }
  }
  // Helpers the child started may still hold the pipes; take what is written
  // and do not wait for them to close.
  for (int i = 0; i < 4; ++i) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (::poll(fds, 2, 20) <= 0) break;
    drain(out[0], result.out);
    drain(err[0], result.err);
  }
  ::close(out[0]);
  ::close(err[0]);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace quorle::testing
