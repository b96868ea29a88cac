#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/os_error.h"

extern char** environ;

namespace quorle::platform {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Starts `program` with `args` (PATH searched when it has no slash); the
// child starts with default signal handling even when we ignore SIGPIPE.
// Returns posix_spawn's error number, 0 on success.
int spawn(SpawnAttrs& sa, const std::filesystem::path& program, const std::vector<std::string>& args, pid_t& pid) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::string prog = program.string();
  argv.push_back(prog.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ::posix_spawnp(&pid, prog.c_str(), &sa.actions, &sa.attr, argv.data(), environ);
}

// What a child tied to us needs before its exec, all prepared here: between
// the clone and the exec it shares our memory and may only make system calls.
struct TiedChild {
  pid_t parent = 0;
  std::vector<std::string> candidates;  // the program's file, or one per PATH folder
  std::vector<char*> argv;
  const char* cwd = nullptr;
  int out = -1, err = -1;
  int pass = -1;  // becomes kPassedFd
  int error = 0;  // why the exec failed, set by the child
};

// The files a program name stands for, in the order execvp tries them.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  std::vector<std::string> out;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string dir(dirs.substr(start, end - start));
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    start = end + 1;
  }
  return out;
}

int tied_child_main(void* arg) {
  auto* c = static_cast<TiedChild*>(arg);
  // Handlers of ours mean nothing in the program to come, and a signal caught
  // before the exec would run one here, in our memory.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &sa) != 0) continue;
    if (sig == SIGPIPE || (sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL)) {
      sa = {};
      sa.sa_handler = SIG_DFL;
      ::sigaction(sig, &sa, nullptr);
    }
  }
  // The child dies with us, even when we are killed. The signal is sent when
  // the thread that started the child ends: run_process keeps that thread
  // waiting for the child. A parent already gone before this took effect is
  // caught by the check after it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    c->error = errno;
    ::_exit(127);
  }
  if (::getppid() != c->parent) ::_exit(127);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(c->out, 1) < 0 || ::dup2(c->err, 2) < 0 ||
      (c->cwd && ::chdir(c->cwd) != 0)) {
    c->error = errno;
    ::_exit(127);
  }
  // dup2 onto itself (a parent whose own standard streams were closed) keeps
  // the close-on-exec flag.
  for (int fd = 0; fd < 3; ++fd) ::fcntl(fd, F_SETFD, 0);
  if (c->pass >= 0) {
    if ((c->pass != kPassedFd && ::dup2(c->pass, kPassedFd) < 0) || ::fcntl(kPassedFd, F_SETFD, 0) != 0) {
      c->error = errno;
      ::_exit(127);
    }
  }
  // A descriptor a library opened without close-on-exec stays ours.
  ::close_range(c->pass >= 0 ? kPassedFd + 1 : 3, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = ENOENT;
  for (const auto& file : c->candidates) {
    ::execve(file.c_str(), c->argv.data(), environ);
    if (errno == EACCES)
      error = EACCES;  // as execvp: a file that could not be run beats none found
    else if (errno != ENOENT && errno != ENOTDIR) {
      error = errno;
      break;
    }
  }
  c->error = error;
  ::_exit(127);
}

// Starts a child that is killed when we die, with standard input from
// /dev/null and its output on `out` and `err`. Returns the error number, 0 on
// success.
int spawn_tied(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& cwd, int out, int err, int pass, pid_t& pid) {
  TiedChild c;
  c.parent = ::getpid();
  const std::string prog = program.string();
  c.candidates = exec_candidates(prog);
  std::vector<std::string> copies;
  copies.reserve(args.size() + 1);
  copies.push_back(prog);
  copies.insert(copies.end(), args.begin(), args.end());
  for (auto& a : copies) c.argv.push_back(a.data());
  c.argv.push_back(nullptr);
  const std::string dir = cwd.string();
  if (!dir.empty()) c.cwd = dir.c_str();
  c.out = out;
  c.err = err;
  c.pass = pass;
  // A stack of its own for the child, which runs in our memory until its exec
  // (no copy of our pages, however large the program has grown).
  constexpr std::size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  // No signal of ours may reach the child before it has reset its handlers.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = ::clone(tied_child_main, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &c);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return clone_error;
  if (c.error != 0) {
    // The child ran no program; reap it here.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return c.error;
  }
  return 0;
}

// Splits what arrived into lines for the caller's callback; keeps the tail.
struct LineSplitter {
  std::string pending;
  void feed(const char* data, std::size_t n, Stream s, const ProcessOptions& o) {
    if (!o.on_line) return;
    pending.append(data, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      o.on_line(s, std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  void finish(Stream s, const ProcessOptions& o) {
    if (o.on_line && !pending.empty()) o.on_line(s, pending);
    pending.clear();
  }
};

}  // namespace

Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options) {
  // The standard streams are set before it, and would take its place.
  if (options.pass_fd >= 0 && options.pass_fd < 3) return fail(std::strerror(EBADF));
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  pid_t pid = 0;
  int rc = spawn_tied(program, args, options.cwd, out_w.fd, err_w.fd, options.pass_fd, pid);
  if (rc != 0) return fail(std::strerror(rc));
  out_w.reset();
  err_w.reset();

  ProcessOutput result;
  LineSplitter out_lines, err_lines;
  const auto started = std::chrono::steady_clock::now();
  bool killed = false;
  int status = 0;
  bool reaped = false;
  char buf[65536];

  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[2];
    int n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    const bool watching = options.cancel || options.timeout.count() > 0;
    int ready = ::poll(fds, n, watching ? 50 : -1);
    if (ready < 0 && errno != EINTR) break;

    if (!killed && watching) {
      bool cancel = options.cancel && options.cancel->load();
      bool late = options.timeout.count() > 0 && std::chrono::steady_clock::now() - started > options.timeout;
      if (cancel || late) {
        ::kill(pid, SIGKILL);
        killed = true;
        result.cancelled = cancel;
        result.timed_out = !cancel && late;
      }
    }
    // A killed child's own descendants may keep the pipes open: stop waiting
    // for end of output once the child itself is gone.
    if (killed && !reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;

    for (int i = 0; i < n && ready > 0; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const bool is_out = out_r.fd == fds[i].fd;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        if (is_out) {
          out_lines.finish(Stream::Stdout, options);
          out_r.reset();
        } else {
          err_lines.finish(Stream::Stderr, options);
          err_r.reset();
        }
        continue;
      }
      if (is_out) {
        if (options.on_stdout) {
          options.on_stdout(std::string_view(buf, static_cast<std::size_t>(got)));
        } else {
          result.out.append(buf, static_cast<std::size_t>(got));
        }
        out_lines.feed(buf, static_cast<std::size_t>(got), Stream::Stdout, options);
      } else {
        result.err.append(buf, static_cast<std::size_t>(got));
        err_lines.feed(buf, static_cast<std::size_t>(got), Stream::Stderr, options);
      }
    }
    if (reaped && ready <= 0) break;
  }
  out_lines.finish(Stream::Stdout, options);
  err_lines.finish(Stream::Stderr, options);

  while (!reaped) {
    if (::waitpid(pid, &status, 0) == pid) {
      reaped = true;
    } else if (errno != EINTR) {
      return fail(std::string("waitpid: ") + std::strerror(errno));
    }
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

Result<void> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  SpawnAttrs sa;
  pid_t pid = 0;
  int rc = spawn(sa, program, args, pid);
  if (rc != 0) return fail(os_error_text(rc));
  // Nobody waits for it, but it must not stay a zombie while we run.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec.value()));
  // The kernel marks a replaced file; its path now holds the new program.
  constexpr std::string_view kDeleted = " (deleted)";
  std::string s = p.string();
  if (s.ends_with(kDeleted)) p = s.substr(0, s.size() - kDeleted.size());
  return p;
}

}  // namespace quorle::platform
