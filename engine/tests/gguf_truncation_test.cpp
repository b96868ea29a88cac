// A model cut short anywhere fails to load through every path with a log line, and
// nothing reads past the end of the file (this test also runs under AddressSanitizer).

#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/tests/gguf_fixture.h"

namespace {

using namespace gguf_fixture;

TEST(GgufTruncation, EveryCutFailsCleanlyOnEveryPath) {
  const fs::path dir = temp_dir("truncation");
  const fs::path full = dir / "full.gguf";
  const fs::path cut = dir / "cut.gguf";
  // f16 weights, f32 norms; the last tensor's data ends exactly at the end of the file
  auto info = write_model(full, {{"layers", "2"}, {"width", "8"}, {"ffn", "16"}, {"type", "f16"}});
  const uint64_t end_of_data = info.data_offset + info.tensors.back().offset + info.tensors.back().nbytes;
  ASSERT_EQ(end_of_data, info.file_size);

  ggml_backend_t a = ggml_backend_cpu_init();
  ggml_backend_t b = ggml_backend_cpu_init();
  for (Path p : kAllPaths) {
    SCOPED_TRACE(path_name(p));
    for (uint64_t size = 0; size < end_of_data; ++size) {
      write_prefix(full, cut, size);
      sonus_tensor_map record;
      testing::internal::CaptureStderr();
      const bool ok = load(p, cut, a, b, record);
      const std::string err = testing::internal::GetCapturedStderr();
      ASSERT_FALSE(ok) << "cut at " << size;
      ASSERT_NE(err.find("test: "), std::string::npos) << "no log line for a cut at " << size;
      ASSERT_EQ(record.ctx, nullptr);
      ASSERT_EQ(record.buffer, nullptr);
      ASSERT_EQ(record.buffer_cpu, nullptr);
      ASSERT_TRUE(record.tensors.empty());
    }
  }
  ggml_backend_free(a);
  ggml_backend_free(b);
  fs::remove_all(dir);
}

// A header that promises more tensor data than the file holds is refused before
// the copying loaders allocate anything for it (a fuzzed 3 KB file asked for 5 GB).
TEST(GgufTruncation, CopiedLoadsRefuseTensorsOutsideTheFileBeforeAllocating) {
  const fs::path dir = temp_dir("outside");
  const fs::path full = dir / "full.gguf";
  const fs::path cut = dir / "cut.gguf";
  auto info = write_model(full, {{"layers", "1"}, {"width", "8"}});
  write_prefix(full, cut, info.file_size - 1);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  for (Path p : {Path::CopiedFromView, Path::CopiedByReads}) {
    sonus_tensor_map record;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load(p, cut, cpu, cpu, record)) << path_name(p);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("test: tensor data lies outside the file"), std::string::npos) << path_name(p) << err;
  }
  ggml_backend_free(cpu);
  fs::remove_all(dir);
}

// One tensor "t" of the given shape, no keys, no data: what a fuzzer hands in.
void write_one_tensor_header(const fs::path& file, const std::vector<int64_t>& shape) {
  std::string b;
  auto put = [&](const void* p, std::size_t n) { b.append(static_cast<const char*>(p), n); };
  auto u32 = [&](uint32_t v) { put(&v, 4); };
  auto u64 = [&](uint64_t v) { put(&v, 8); };
  put("GGUF", 4);
  u32(3);  // version
  u64(1);  // tensors
  u64(0);  // keys
  u64(1);
  put("t", 1);
  u32(static_cast<uint32_t>(shape.size()));
  for (int64_t d : shape) u64(static_cast<uint64_t>(d));
  u32(0);  // F32
  u64(0);  // offset
  b.resize((b.size() + 31) / 32 * 32, 0);
  std::ofstream(file, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
}

// Shapes whose element count does not fit in 64 bits are refused by the reader, also
// when a dimension of 0 sits between the large ones (a fuzzed file aborted the process).
TEST(GgufTruncation, ShapesThatOverflowAreRefusedNotAborted) {
  const fs::path dir = temp_dir("shapes");
  const fs::path file = dir / "shape.gguf";
  const std::vector<std::vector<int64_t>> shapes = {
      {15617, 0, 0x00fffe0000000000},
      {3, 0, 0, INT64_MAX / 2},
      {INT64_MAX / 2, 1, 3},
      {1 << 20, 1 << 20, 1 << 20, 1 << 20},
  };
  ggml_backend_t cpu = ggml_backend_cpu_init();
  for (const auto& shape : shapes) {
    write_one_tensor_header(file, shape);
    for (Path p : kAllPaths) {
      SCOPED_TRACE(path_name(p));
      sonus_tensor_map record;
      testing::internal::CaptureStderr();
      EXPECT_FALSE(load(p, file, cpu, cpu, record)) << shape[0] << " x " << shape[1] << " x " << shape[2];
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("may cause overflow"), std::string::npos) << err;
    }
  }
  ggml_backend_free(cpu);
  fs::remove_all(dir);
}

}  // namespace
