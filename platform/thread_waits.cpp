#include "platform/thread_waits.h"

#include <unistd.h>

#include <cstdlib>

namespace quorle::platform {

void settle_thread_waits(char** argv) {
  if (argv == nullptr || argv[0] == nullptr || std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT")) return;
  if (setenv("GOMP_SPINCOUNT", "1000", 1) != 0) return;
  execv("/proc/self/exe", argv);
  // not started again: libgomp keeps its own spin; the variable still reaches child programs
}

}  // namespace quorle::platform
