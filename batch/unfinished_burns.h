#pragma once
// A burn-in's file while ffmpeg writes it (the temporary file that becomes the
// output once checked). ffmpeg dies with the program, so a program killed
// mid-burn leaves a half-written video behind; the mark made here for each
// burn names it, and the next start of the program (or look at the burn-in
// queue) removes it. A running burn holds its mark locked, so
// another process's look never takes a live burn's output.
//
// What is removed must be what the burn wrote, not a file the user put at the
// output path since: while the burn runs the mark keeps a record of the
// output as it last saw it (device, inode, size, change time) and when it saw it.
// ffmpeg only adds to its file, and it stops writing when the program dies,
// which is within a refresh of the record; a file at the path that is another
// inode, shorter than the record, or changed later than the burn could have
// written it (by its change time, which copying tools cannot set back) is
// the user's and stays, and so does one that the burn never
// changed (the program ended before ffmpeg began).

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records/json.h"

namespace quorle::batch {

// How often a running burn refreshes its record of the output.
inline constexpr std::chrono::milliseconds kBurnRecordPeriod{100};
// How long after its last refresh a burn may still have written its output:
// a refresh period and the scheduler's slack. A later change is the user's.
inline constexpr std::chrono::milliseconds kBurnWriteGrace{1000};

class BurnMark {
 public:
  // Marks `output` in `folder` (made when missing) for as long as this
  // object lives; without a folder, or when the mark cannot be made, nothing
  // is marked and the burn goes on. Without a thread to refresh the record,
  // the record stays as the burn began and a cut-off output is left alone.
  BurnMark(const std::filesystem::path& folder, const std::string& output);
  ~BurnMark();
  BurnMark(const BurnMark&) = delete;
  BurnMark& operator=(const BurnMark&) = delete;

 private:
  void write_record();

  int fd_ = -1;
  std::filesystem::path path_;
  std::string output_;
  json::Json before_;        // the output as it was before the burn
  std::size_t written_ = 0;  // the longest record written so far
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread refresher_;
};

// Removes the outputs of the burns in `folder` that a program's end cut off,
// and their marks; the marks of running burns stay. The outputs removed.
std::vector<std::string> remove_cut_off_burns(const std::filesystem::path& folder);

}  // namespace quorle::batch
