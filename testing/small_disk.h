#pragma once
// A small tmpfs mounted over a folder for as long as the object lives: a full
// disk or a read-only file system where a test wants one. Mounting needs root
// (or the capability); where it is not allowed, why_not() says so and the
// test skips.

#include <filesystem>
#include <string>

namespace quorle::testing {

class SmallDisk {
 public:
  explicit SmallDisk(std::filesystem::path at);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty once mounted.
  const std::string& why_not() const { return why_not_; }
  bool remount_read_only();
  // Writes a filler file until no space is left.
  void fill();

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace quorle::testing
