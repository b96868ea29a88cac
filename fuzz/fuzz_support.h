#pragma once
// What the harnesses share: readers that take a path get the input as a file
// of this process, under a folder made on first use and removed at exit.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quorle::fuzz {

// This process's scratch folder.
const std::filesystem::path& scratch();

// Writes the input to scratch()/name (replacing it) and returns the path.
std::filesystem::path input_file(const std::uint8_t* data, std::size_t size, std::string_view name);

// Hands model bytes to a reader callback without a file: whisper and VAD readers.
struct MemoryReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  static std::size_t read(void* self, void* dst, std::size_t n);
  static bool eof(void* self);
  static void close(void*) {}
  static std::int64_t remaining(void* self);
};

}  // namespace quorle::fuzz
