// OPENBLAS_CORETYPE naming a kernel this CPU cannot run: a transcription through `qdev engine
// transcribe` finishes on ggml's paths, with the bits of a machine without OpenBLAS, and the
// log says why before the line that names the path.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/tests/model_fixture.h"
#include "testing/fixtures.h"
#include "testing/run_program.h"

namespace {

using namespace model_fixture;

struct Kernel {
  const char* name;
  bool lacking;
  const char* set;  // one instruction set the line must name
};

// The first of OpenBLAS's kernels this CPU lacks an instruction set of, or null.
const Kernel* lacking_kernel() {
  __builtin_cpu_init();
  static const Kernel kernels[] = {
      {"SkylakeX", !__builtin_cpu_supports("avx512f"), "AVX512F"},
      {"SkylakeX", !__builtin_cpu_supports("avx512bw"), "AVX512BW"},
      {"Cooperlake", !__builtin_cpu_supports("avx512bf16"), "AVX512_BF16"},
  };
  for (const Kernel& k : kernels)
    if (k.lacking) return &k;
  return nullptr;
}

TEST(OpenBlasKernel, AKernelTheCpuLacksLeavesTheProductsOnGgmlsPath) {
  const Kernel* kernel = lacking_kernel();
  if (!kernel) GTEST_SKIP() << "this CPU runs every kernel of OpenBLAS 0.3.21";
  // a subsampling of 256 channels: its products go to OpenBLAS where it is taken
  const fs::path model = write_layout("parakeet", "openblas-kernel",
                                      {{"layers", "1"},
                                       {"d", "512"},
                                       {"heads", "8"},
                                       {"ff", "2048"},
                                       {"channels", "256"},
                                       {"n_mels", "80"},
                                       {"ctc", "1"}});
  ASSERT_FALSE(model.empty());
  quorle::testing::TempDir dir;
  const std::string wav = (dir / "speech.wav").string();
  quorle::testing::run_tool("espeak-ng", {"-w", wav, "The products of this sentence run on one path."});
  const std::vector<std::string> argv = {QDEV_PROGRAM, "engine", "transcribe", model.string(),
                                         "parakeet",   wav,      "--threads",  "4"};

  const auto run = quorle::testing::run_program(argv, {{"OPENBLAS_CORETYPE", kernel->name}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string why = std::string("sonus: OpenBLAS 0.3.21 ") + kernel->name + ": the kernel needs ";
  const auto at = run.err.find(why);
  ASSERT_NE(at, std::string::npos) << run.err;
  const std::string line = run.err.substr(at, run.err.find('\n', at) - at);
  EXPECT_NE(line.find(kernel->set), std::string::npos) << line;
  EXPECT_NE(line.find(", which this CPU lacks"), std::string::npos) << line;
  EXPECT_NE(run.err.find("sonus: f32 products on ggml\n", at), std::string::npos) << run.err;

  // a library of that name that is no OpenBLAS, first on the library path: ggml's paths
  const fs::path libs = dir / "libs";
  fs::create_directories(libs);
  fs::create_symlink(fs::canonical("/lib/x86_64-linux-gnu/libz.so.1"), libs / "libopenblas.so.0");
  const auto without = quorle::testing::run_program(argv, {{"LD_LIBRARY_PATH", libs.string()}});
  ASSERT_EQ(without.exit_code, 0) << without.err;
  EXPECT_NE(without.err.find("sonus: f32 products on ggml\n"), std::string::npos) << without.err;
  EXPECT_EQ(run.out, without.out);

  // and where OpenBLAS is taken, the same products give other bits: the run reached it
  const auto taken = quorle::testing::run_program(argv);
  ASSERT_EQ(taken.exit_code, 0) << taken.err;
  EXPECT_NE(taken.err.find("sonus: f32 products on OpenBLAS"), std::string::npos) << taken.err;
  EXPECT_NE(taken.out, without.out);
}

}  // namespace
