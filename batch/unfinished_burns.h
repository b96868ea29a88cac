#pragma once
// A burn-in's output while ffmpeg writes it. ffmpeg dies with the program, so
// a program killed mid-burn leaves a half-written video behind; the mark made
// here for each burn names it, and the next look at the burn-in queue removes
// it. A running burn holds its mark locked, so another process's look never
// takes a live burn's output; an output nobody wrote to since the mark was
// made (the program ended before ffmpeg began) is the user's own and stays.

#include <filesystem>
#include <string>
#include <vector>

namespace quorle::batch {

class BurnMark {
 public:
  // Marks `output` in `folder` (made when missing) for as long as this
  // object lives; without a folder, or when the mark cannot be made, nothing
  // is marked and the burn goes on.
  BurnMark(const std::filesystem::path& folder, const std::string& output);
  ~BurnMark();
  BurnMark(const BurnMark&) = delete;
  BurnMark& operator=(const BurnMark&) = delete;

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Removes the outputs of the burns in `folder` that a program's end cut off,
// and their marks; the marks of running burns stay. The outputs removed.
std::vector<std::string> remove_cut_off_burns(const std::filesystem::path& folder);

}  // namespace quorle::batch
