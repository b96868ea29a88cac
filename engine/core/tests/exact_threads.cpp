// The engine's tests compare results on the thread counts they name, so their graphs run on
// exactly those threads: following the load, a busy machine would run them all on one.
// (graph_threads_test.cpp turns the following on where it is the point.)

#include <ggml-cpu.h>

namespace {

const bool exact_threads = [] {
  ggml_cpu_set_threads_follow_load(false);
  return true;
}();

}  // namespace
