#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  SpawnAttrs sa;
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&sa.actions, err_w.fd, 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, options.cwd.c_str());

  pid_t pid = 0;
  int rc = spawn(sa, program, args, pid);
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
