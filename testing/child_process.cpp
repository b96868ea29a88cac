/*
 * Runs programs or functions in child processes so that tests can see how they end. The spawning
 * runner looks at the output pipes, the exit status and the stop conditions in turn until the
 * child is reaped. The tracing runner steps a forked child from system call to system call and
 * kills it at a chosen one. Both build their argument and environment arrays with the same
 * helpers, while the last function forks without exec and passes one string back through a pipe.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

extern char** environ;

namespace quorle::testing {

namespace {

// Inherited variables are dropped when they are unset or set again, and the set_env entries go
// last. With A=1 and B=2 inherited, unsetting A and setting B=3 leaves just B=3; a name in both
// lists ends up set.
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

// The pointers lead into the strings of `v`, so `v` must outlive the result and stay unchanged.
// The closing null marks the end for exec.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Reads what is there without waiting; false at end of stream.
bool drain(int fd, std::string& into) {
  // Needs a non-blocking descriptor: the loop ends when a read brings nothing, and on a blocking
  // pipe that read would wait.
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
  // Close-on-exec keeps these descriptors out of the program; the dup2 copies at 1 and 2 do not
  // carry the flag and stay open.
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
    // The search covers all output so far, so a text split over two reads is found. Once `stopped`
    // is set, no second stop signal goes out.
    bool stop = !result.stopped && ((!options.stop_when_output_has.empty() &&
                                     result.out.find(options.stop_when_output_has) != std::string::npos) ||
                                    (options.stop_when && options.stop_when()));
    // After a signal other than SIGKILL the deadline still holds: a child that ignores it is
    // killed then, with both `stopped` and `timed_out` set.
    if (stop && options.stop_signal != SIGKILL) {
      // The child ends in its own time; the loop goes on reading its output.
      result.stopped = true;
      ::kill(pid, options.stop_signal);
    } else if (stop || std::chrono::steady_clock::now() > deadline) {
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

namespace {

// The flags are argument 1 of open but argument 2 of openat, which takes the directory first.
// O_RDONLY is 0, so a plain open for reading does not match. Adding a call to this list shifts the
// step numbers of programs that make it.
bool changes_files(const __ptrace_syscall_info& call) {
  const auto& a = call.entry.args;
  constexpr unsigned long kWriting = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;
  switch (call.entry.nr) {
    case SYS_open:
      return (a[1] & kWriting) != 0;
    case SYS_openat:
      return (a[2] & kWriting) != 0;
    case SYS_creat:
    case SYS_mkdir:
    case SYS_mkdirat:
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_unlink:
    case SYS_unlinkat:
    case SYS_rmdir:
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_ftruncate:
    case SYS_fchmod:
    case SYS_link:
    case SYS_symlink:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool run_child_killed_at_step(const std::vector<std::string>& argv, const ChildOptions& options, int step) {
  std::vector<std::string> args = argv, env = child_environment(options);
  auto argp = pointers(args), envp = pointers(env);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) ::_exit(127);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  // The child stops itself so that the options are in place before exec. TRACESYSGOOD marks system
  // call stops with 0x80, TRACECLONE brings new threads under trace, and EXITKILL ends the child
  // if the tracer dies.
  int status = 0;
  ::waitpid(pid, &status, 0);  // the stop before exec
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
  int seen = 0;
  for (;;) {
    // This waits for any child of the process, so the caller must have no other one whose status
    // it needs.
    const pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid < 0) return false;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == pid) return false;
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    int deliver = 0;
    const int sig = WSTOPSIG(status);
    if (sig == (SIGTRAP | 0x80)) {
      // A call stops on entry and again on exit; taking entries alone counts it once. With step 2
      // the first changing call runs and the second is killed before it acts.
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0 && info.op == PTRACE_SYSCALL_INFO_ENTRY &&
          changes_files(info) && ++seen == step) {
        ::kill(pid, SIGKILL);
        // Every traced thread is reaped: the leader is not reported while another one is left.
        for (pid_t ended; (ended = ::waitpid(-1, &status, __WALL)) > 0;)
          if (ended == pid && (WIFSIGNALED(status) || WIFEXITED(status))) break;
        return true;
      }
    } else if (sig == SIGTRAP || (status >> 16) != 0) {
      // exec and clone events; new threads start traced
    } else if (sig != SIGSTOP) {
      deliver = sig;
    }
    ::ptrace(PTRACE_SYSCALL, tid, nullptr, deliver);
  }
}

std::string run_as(uid_t uid, const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // Groups go first and the user id last, since without root the groups could no longer be
    // changed. A failed step exits without writing, so the caller gets an empty string.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
      ::_exit(2);
    const std::string text = body();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Reading to the end comes before the wait: a text larger than the pipe holds would otherwise
  // block the child for good.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

}  // namespace quorle::testing
