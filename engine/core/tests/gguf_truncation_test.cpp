// A model cut short anywhere fails to load through every path with a log line, and
// nothing reads past the end of the file (this test also runs under AddressSanitizer).

#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/tests/gguf_fixture.h"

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

// A GGUF file of F32 tensors and no keys, written by hand: the test writer refuses what
// these tests need (names given twice, shapes that overflow).
struct HandFile {
  std::string b;
  explicit HandFile(uint64_t n_tensors) {
    put("GGUF", 4);
    u32(3);  // version
    u64(n_tensors);
    u64(0);  // keys
  }
  void put(const void* p, std::size_t n) { b.append(static_cast<const char*>(p), n); }
  void u32(uint32_t v) { put(&v, 4); }
  void u64(uint64_t v) { put(&v, 8); }
  void tensor(const std::string& name, const std::vector<int64_t>& shape, uint64_t offset) {
    u64(name.size());
    put(name.data(), name.size());
    u32(static_cast<uint32_t>(shape.size()));
    for (int64_t d : shape) u64(static_cast<uint64_t>(d));
    u32(0);  // F32
    u64(offset);
  }
  // Pads the header to the default alignment and adds `data_bytes` of zeros.
  void save(const fs::path& file, std::size_t data_bytes) {
    b.resize((b.size() + 31) / 32 * 32 + data_bytes, 0);
    std::ofstream(file, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
  }
};

// One tensor "t" of the given shape, no keys, no data: what a fuzzer hands in.
void write_one_tensor_header(const fs::path& file, const std::vector<int64_t>& shape) {
  HandFile f(1);
  f.tensor("t", shape, 0);
  f.save(file, 0);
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

// One-value tensors with the given names, each value at the default alignment.
void write_named_tensors(const fs::path& file, const std::vector<std::string>& names) {
  HandFile f(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) f.tensor(names[i], {1}, i * 32);
  f.save(file, names.size() * 32);
}

// A name given twice is refused wherever the second one sits among many others.
TEST(GgufTruncation, TensorNamesGivenTwiceAreRefused) {
  const fs::path dir = temp_dir("names");
  const fs::path file = dir / "names.gguf";
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back("blk." + std::to_string(i) + ".w");
  struct Case {
    const char* what;
    std::vector<std::string> names;
    bool loads;
  };
  std::vector<Case> cases = {
      {"distinct", many, true},
      {"the first again at the end", many, false},
      {"the last again at the start", many, false},
      {"two of one name", {"a", "a"}, false},
      {"a prefix is another name", {"a", "ab", "a.b", "b"}, true},
  };
  cases[1].names.push_back(many.front());
  cases[2].names.insert(cases[2].names.begin(), many.back());
  ggml_backend_t cpu = ggml_backend_cpu_init();
  for (const auto& c : cases) {
    write_named_tensors(file, c.names);
    for (Path p : kAllPaths) {
      SCOPED_TRACE(std::string(c.what) + ", " + path_name(p));
      sonus_tensor_map record;
      testing::internal::CaptureStderr();
      EXPECT_EQ(load(p, file, cpu, cpu, record), c.loads);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(err.find("duplicate tensor name") != std::string::npos, !c.loads) << err;
      if (c.loads) {
        EXPECT_EQ(record.tensors.size(), c.names.size());
      }
      core_gguf_release_buffers(record);
    }
  }
  ggml_backend_free(cpu);
  fs::remove_all(dir);
}

}  // namespace
