#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "alignment/ctc_segment.h"
#include "cli/client_app.h"
#include "platform/file_lock.h"
#include "platform/output_notes.h"
#include "platform/temp_files.h"
#include "platform/thread_waits.h"
#include "projects/project_media.h"
#ifdef QUORLE_TEST_PROGRAM
#include "testing/fake_engine.h"
#endif

int main(int argc, char** argv) {
  quorle::platform::settle_thread_waits(argv);
  quorle::alignment::install_ctc_aligner();
#ifdef QUORLE_TEST_PROGRAM
  // The tests' build of the program: local runs transcribe without model weights.
  quorle::testing::install_fake_engine_from_env();
#endif
  // A console run that waits on another program's lock says so, and gives
  // up with that reason rather than hang an editor plug-in's call.
  std::chrono::milliseconds lock_bound = quorle::platform::kLockWaitBound;
#ifdef QUORLE_TEST_PROGRAM
  // Tests of a lock held for good need not sit through the whole bound.
  if (const char* ms = std::getenv("QUORLE_TEST_LOCK_WAIT_MS"); ms && *ms)
    lock_bound = std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
#endif
  quorle::platform::bound_lock_waits(
      quorle::platform::LockWait{lock_bound, [](const std::filesystem::path& target) {
                                   std::fprintf(stderr, "⏳ 另一个 quorle 程序正在写入 %s，等待中\n", target.c_str());
                                   std::fflush(stderr);
                                 }});
  quorle::platform::sweep_stale_temp_dirs();
  // Staged outputs of runs killed with SIGKILL, beside their targets.
  quorle::platform::sweep_noted_outputs();
  // A merged pair that a killed merge left unrecorded.
  quorle::projects::sweep_unrecorded_merged_media();
  quorle::platform::remove_own_temp_dir_on_signals();
  const int code = quorle::cli::cli_main(std::vector<std::string>(argv, argv + argc));
  quorle::platform::remove_own_temp_dir();
  // A handler's last words may lack a line end; they still reach the console.
  std::cout.flush();
  std::fflush(stdout);
  std::cerr.flush();
  std::fflush(stderr);
  return code;
}
