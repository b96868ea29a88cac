/*
 * Gives readers the input bytes either as a file or through callbacks over memory. Files go under
 * the folder held by a static object in scratch(), which creates it on the first call and deletes
 * it at exit. A failed setup step aborts instead of letting a harness run without its input.
 */
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace quorle::fuzz {

namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "quorle-fuzz-XXXXXX").string();
    // mkdtemp writes the final name into the string, so it needs a mutable buffer.
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

const fs::path& scratch() {
  static Scratch s;
  return s.dir;
}

fs::path input_file(const std::uint8_t* data, std::size_t size, std::string_view name) {
  fs::path p = scratch() / std::string(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
  return p;
}

std::size_t MemoryReader::read(void* self, void* dst, std::size_t n) {
  auto* r = static_cast<MemoryReader*>(self);
  // at never passes size, so the subtraction cannot wrap; at the end this returns 0.
  n = std::min(n, r->size - r->at);
  if (n) std::memcpy(dst, r->data + r->at, n);
  r->at += n;
  return n;
}

bool MemoryReader::eof(void* self) {
  auto* r = static_cast<MemoryReader*>(self);
  return r->at >= r->size;
}

std::int64_t MemoryReader::remaining(void* self) {
  auto* r = static_cast<MemoryReader*>(self);
  return static_cast<std::int64_t>(r->size - r->at);
}

}  // namespace quorle::fuzz
