#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "records/utf8.h"
#include "testing/fixtures.h"

using quorle::platform::ProcessOptions;
using quorle::platform::run_process;
using quorle::platform::Stream;

namespace {

namespace fs = std::filesystem;

// A child that fills both pipes far beyond their buffer before exiting: a
// runner that reads one stream after the other would hang here.
TEST(RunProcess, DrainsBothStreamsOfAChattyChild) {
  auto r = run_process("sh", {"-c",
                              "head -c 3000000 /dev/zero | tr '\\0' o; head -c 2000000 /dev/zero | tr '\\0' e >&2; "
                              "head -c 1000000 /dev/zero | tr '\\0' o; exit 3"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out.size(), 4000000u);
  EXPECT_EQ(r->err.size(), 2000000u);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
}

TEST(RunProcess, ArgumentsArriveExactlyAsGiven) {
  const std::vector<std::string> odd = {"two words", "it's \"quoted\"", "$HOME;|&", "中文 路径.wav", "", "-i"};
  std::vector<std::string> args = {"-c", "printf '%s\\n' \"$@\"", "sh"};
  args.insert(args.end(), odd.begin(), odd.end());
  auto r = run_process("sh", args);
  ASSERT_TRUE(r.ok()) << r.error();
  std::string expected;
  for (const auto& a : odd) expected += a + "\n";
  EXPECT_EQ(r->out, expected);
  EXPECT_TRUE(r->success());
}

TEST(RunProcess, StdinIsEmptyAndCwdIsHonoured) {
  ProcessOptions o;
  o.cwd = "/";
  auto r = run_process("sh", {"-c", "cat; pwd"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "/\n");
}

// The child writes into the file we hold, as its descriptor 3, and sees no
// other descriptor of ours: not one opened without close-on-exec either.
TEST(RunProcess, TheChildGetsTheDescriptorItIsHandedAndNoOther) {
  quorle::testing::TempDir dir;
  const fs::path file = dir / "held";
  const int held = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const int stray = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(held, 0);
  ASSERT_GE(stray, 0);
  // The name goes elsewhere: the child still writes into what we hold.
  fs::rename(file, dir / "moved");
  const struct {
    int pass;
    const char* descriptors;
  } cases[] = {{held, "0 1 2 3"}, {-1, "0 1 2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pass);
    ProcessOptions o;
    o.pass_fd = c.pass;
    auto r = run_process("sh", {"-c", "[ -e /dev/fd/3 ] && printf written > /dev/fd/3; cd /proc/self/fd && echo *"}, o);
    ASSERT_TRUE(r.ok()) << r.error();
    // The listing's own descriptor is one more than what the shell holds.
    EXPECT_EQ(r->out.substr(0, r->out.rfind(' ')), c.descriptors) << r->out;
  }
  EXPECT_EQ(quorle::testing::read_file(dir / "moved"), "written");
  ProcessOptions standard;
  standard.pass_fd = 1;  // would take a standard stream's place
  EXPECT_FALSE(run_process("true", {}, standard).ok());
  ::close(held);
  ::close(stray);
}

TEST(RunProcess, AMissingProgramIsAnErrorWithTheSystemText) {
  auto r = run_process("/nonexistent/program", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(RunProcess, StartFailuresCarryTheSystemText) {
  quorle::testing::TempDir dir;
  const auto plain = dir / "not-a-program";
  quorle::testing::write_file(plain, "#!/bin/sh\n");  // not executable
  ProcessOptions missing_cwd;
  missing_cwd.cwd = dir / "gone";
  const struct {
    std::string program;
    ProcessOptions options;
    const char* error;
  } cases[] = {
      {"quorle-no-such-program", {}, "No such file or directory"},  // looked up on PATH
      {plain.string(), {}, "Permission denied"},
      {"sh", missing_cwd, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = run_process(c.program, {"-c", "true"}, c.options);
    ASSERT_FALSE(r.ok()) << c.program;
    EXPECT_EQ(r.error(), c.error) << c.program;
  }
}

// The program is killed outright during a long ffmpeg run (a burn-in): the
// ffmpeg it started must not go on writing.
TEST(RunProcess, AChildDiesWithTheProgramEvenWhenItIsKilled) {
  quorle::testing::TempDir dir;
  const auto pid_file = dir / "ffmpeg.pid";
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // The program: ffmpeg started from a worker thread, as command bodies do.
    std::thread worker([&] {
      (void)run_process("sh", {"-c", "echo $$ > '" + pid_file.string() + ".tmp' && mv '" + pid_file.string() +
                                         ".tmp' '" + pid_file.string() +
                                         "' && exec ffmpeg -nostdin -loglevel error -re -f lavfi -i anullsrc "
                                         "-f null -"});
    });
    worker.join();
    ::_exit(0);
  }
  pid_t ffmpeg = 0;
  for (int i = 0; i < 1000 && ffmpeg == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fs::exists(pid_file)) ffmpeg = std::stoi(quorle::testing::read_file(pid_file));
  }
  // Running ffmpeg itself before the program is killed.
  auto command_of = [](pid_t pid) {
    std::string comm;
    std::ifstream(fs::path("/proc") / std::to_string(pid) / "comm") >> comm;
    return comm;
  };
  for (int i = 0; i < 1000 && ffmpeg > 0 && command_of(ffmpeg) != "ffmpeg"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(program, SIGKILL);
  int status = 0;
  ::waitpid(program, &status, 0);
  ASSERT_GT(ffmpeg, 0);
  // Gone, or dead and waiting to be reaped by whoever adopted it.
  auto alive = [&] {
    std::ifstream stat(fs::path("/proc") / std::to_string(ffmpeg) / "stat");
    std::string pid, comm, state;
    return stat >> pid >> comm >> state && state != "Z" && state != "X";
  };
  for (int i = 0; i < 500 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool left = alive();
  if (left) ::kill(ffmpeg, SIGKILL);
  EXPECT_FALSE(left) << "ffmpeg " << ffmpeg << " outlived the program";
}

TEST(RunProcess, DeathBySignalHasNoExitCode) {
  auto r = run_process("sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->exit_code.has_value());
  EXPECT_EQ(r->term_signal, 15);
  EXPECT_FALSE(r->success());
}

TEST(RunProcess, TimeoutAndCancelStopTheChild) {
  ProcessOptions timed;
  timed.timeout = std::chrono::milliseconds(200);
  auto t = run_process("sleep", {"30"}, timed);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->timed_out);
  EXPECT_FALSE(t->success());

  std::atomic<bool> stop{false};
  ProcessOptions cancel;
  cancel.cancel = &stop;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  });
  // The grandchild `sleep` keeps the pipes open after its parent is killed.
  auto c = run_process("sh", {"-c", "sleep 30; echo never"}, cancel);
  later.join();
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->cancelled);
  EXPECT_EQ(c->term_signal, 9);
}

TEST(RunProcess, LinesReachTheCallbackPerStream) {
  std::vector<std::string> out, err;
  ProcessOptions o;
  o.on_line = [&](Stream s, std::string_view line) { (s == Stream::Stdout ? out : err).emplace_back(line); };
  auto r = run_process("sh", {"-c", "printf 'a\\nb\\n'; printf 'x\\ny' >&2"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(err, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r->err, "x\ny");
}

TEST(RunProcess, StdoutSinkTakesEveryByteInsteadOfTheCollection) {
  std::string seen;
  ProcessOptions o;
  o.on_stdout = [&](std::string_view bytes) { seen += bytes; };
  // More than one pipe read, with NUL bytes and no line ends.
  auto r = run_process("sh", {"-c", "head -c 200000 /dev/zero; printf 'e' >&2"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(seen, std::string(200000, '\0'));
  EXPECT_TRUE(r->out.empty());
  EXPECT_EQ(r->err, "e");
}

TEST(LossyUtf8, ReplacesOnlyBrokenSequences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"中文", "中文"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xe4\xb8", "\xEF\xBF\xBD"},                              // cut-off sequence
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quorle::utf8::lossy(c.in), c.out) << c.in;
    EXPECT_EQ(quorle::utf8::is_valid(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
