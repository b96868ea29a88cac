#pragma once
// The one way the system starts other programs: an argument vector (never a
// shell), standard input closed, standard output and error collected while the
// child runs so a chatty child never blocks on a full pipe.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"

namespace quorle::platform {

enum class Stream { Stdout, Stderr };

struct ProcessOptions {
  // Working folder of the child; the caller's when empty.
  std::filesystem::path cwd;
  // The child is killed when this becomes true (checked about every 50 ms).
  const std::atomic<bool>* cancel = nullptr;
  // The child is killed when it runs longer than this; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Called on the runner's thread for each complete line (without its line
  // feed) as it arrives, and for a last unterminated line at the end. The
  // output is collected whole either way.
  std::function<void(Stream, std::string_view line)> on_line;
  // When set, standard output is handed to it in pieces as it arrives instead
  // of being collected, so a long binary stream is held once, in the caller's
  // own form.
  std::function<void(std::string_view bytes)> on_stdout;
  // A descriptor of ours (3 or above) that the child gets as its descriptor
  // kPassedFd, for a file it is to write through what we hold (/dev/fd/3),
  // never by a name someone else can swap. The child gets no other
  // descriptor of ours either way.
  int pass_fd = -1;
};

inline constexpr int kPassedFd = 3;

struct ProcessOutput {
  std::string out;                 // raw bytes of standard output (none with on_stdout)
  std::string err;                 // raw bytes of standard error
  std::optional<int> exit_code;    // absent when the child died of a signal
  std::optional<int> term_signal;  // the signal that ended it, if any
  bool timed_out = false;
  bool cancelled = false;

  bool success() const { return exit_code && *exit_code == 0; }
};

// Runs `program` with `args` (args[0] is the first argument, not the program
// name) and waits for it to end. A program name without a slash is looked up
// on PATH. The child is killed when this program ends, however it ends (even
// by SIGKILL), so no ffmpeg goes on writing for a program that is gone. Fails
// only when the child cannot be started, with the system's text.
Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options = {});

// Starts `program` with `args` and does not wait for it: it inherits our
// environment, folder and standard streams, is reaped in the background, and
// outlives us (an opened document, the restarted program).
// Fails only when it cannot be started, with the system's text in the
// "MESSAGE (os error N)" form.
Result<void> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// The running program's file, resolved through /proc/self/exe, or the system's
// reason it cannot be had. After the file was replaced (an update), this is
// the path of the new file, not the deleted old one.
Result<std::filesystem::path> current_executable();

}  // namespace quorle::platform
