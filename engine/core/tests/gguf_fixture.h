#pragma once
// Small synthetic models on disk for the loader's tests, and the checksums of what a
// loader put into backend buffers.

#include <ggml-backend.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/core/gguf_loader.h"
#include "testing/gguf_writer.h"
#include "testing/process_temp_dir.h"

namespace gguf_fixture {

namespace fs = std::filesystem;
namespace qt = quorle::testing;

inline fs::path temp_dir(const std::string& name) { return quorle::testing::process_temp_dir("quorle-" + name); }

inline qt::GgufFileInfo write_model(const fs::path& path, const qt::GgufParams& params) {
  auto model = qt::gguf_layout("blocks", params);
  EXPECT_TRUE(model.ok()) << (model.ok() ? "" : model.error());
  auto info = qt::write_gguf(path.string(), *model);
  EXPECT_TRUE(info.ok()) << (info.ok() ? "" : info.error());
  return *info;
}

// The first `size` bytes of `from`, written to `to`.
inline void write_prefix(const fs::path& from, const fs::path& to, size_t size) {
  std::ifstream in(from, std::ios::binary);
  std::vector<char> bytes(size);
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(size));
}

// name -> checksum of the tensor's bytes as the backend holds them
inline std::map<std::string, uint64_t> loaded_checksums(const sonus_tensor_map& record) {
  std::map<std::string, uint64_t> out;
  std::vector<uint8_t> bytes;
  for (const auto& [name, t] : record.tensors) {
    bytes.resize(ggml_nbytes(t));
    ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
    out[name] = qt::checksum_bytes(bytes.data(), bytes.size());
  }
  return out;
}

inline std::map<std::string, uint64_t> written_checksums(const qt::GgufFileInfo& info) {
  std::map<std::string, uint64_t> out;
  for (const auto& t : info.tensors) out[t.name] = t.checksum;
  return out;
}

// The ways a model reaches memory.
enum class Path { Mapped, CopiedFromView, CopiedByReads, SplitFromView, SplitByReads };

inline const char* path_name(Path p) {
  switch (p) {
    case Path::Mapped:
      return "mapped";
    case Path::CopiedFromView:
      return "copied from a view";
    case Path::CopiedByReads:
      return "copied by reads";
    case Path::SplitFromView:
      return "split from a view";
    case Path::SplitByReads:
      return "split by reads";
  }
  return "";
}

inline const Path kAllPaths[] = {Path::Mapped, Path::CopiedFromView, Path::CopiedByReads, Path::SplitFromView,
                                 Path::SplitByReads};

// Loads through one path; the split paths use two CPU backends with layers below 1 on the "GPU".
inline bool load(Path p, const fs::path& file, ggml_backend_t a, ggml_backend_t b, sonus_tensor_map& record) {
  const bool reads = p == Path::CopiedByReads || p == Path::SplitByReads;
  core_gguf_testing::set_mapping_disabled(reads);
  if (p == Path::CopiedFromView) setenv("SONUS_GGUF_MMAP", "0", 1);
  bool ok;
  if (p == Path::SplitFromView || p == Path::SplitByReads) {
    int32_t n = 1;
    ok = core_gguf_load_weights_split(file.c_str(), a, b, core_gguf_layer_of, &n, "test", record);
  } else {
    ok = core_gguf_load_weights(file.c_str(), a, "test", record);
  }
  unsetenv("SONUS_GGUF_MMAP");
  core_gguf_testing::set_mapping_disabled(false);
  return ok;
}

}  // namespace gguf_fixture
