#pragma once
// A small file system of a test's own, for what a full disk or a read-only
// folder does to the program's outputs: a tmpfs mounted on a fresh folder, or
// over a folder the test names (the tests run as root). Where mounting is not allowed there is none, and
// unavailable() says why, for the test to skip with.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/fixtures.h"

namespace quorle::testing {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes);
  // Mounted over `over` (made when missing), hiding what it held while it lives.
  SmallDisk(std::filesystem::path over, std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Why there is no disk; empty when it is mounted.
  const std::string& unavailable() const { return unavailable_; }
  const std::filesystem::path& path() const { return mount_; }
  std::filesystem::path operator/(const std::string& name) const { return mount_ / name; }

  // Takes the free space with the file "filler", so that every later write of
  // data fails with ENOSPC (new names still can be made).
  void fill();
  // Mounts the disk again read-only, or writable.
  void set_read_only(bool read_only);

  // The two ways the disk refuses a write: full and read-only, each with how
  // it is brought about and undone, and the system's words for it.
  struct Refusal {
    const char* name;
    std::function<void()> begin, end;
    const char* reason;
  };
  std::vector<Refusal> refusals();

 private:
  TempDir dir_;
  std::filesystem::path mount_;
  std::string options_;
  std::string unavailable_;
};

}  // namespace quorle::testing
