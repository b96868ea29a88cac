// The window-state file: one object of window labels, each entry with its ten
// keys in their fixed order.

#include "platform/window_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "testing/fixtures.h"
#include "testing/small_disk.h"

using quorle::platform::read_window_states;
using quorle::platform::WindowState;
using quorle::platform::WindowStates;
using quorle::platform::write_window_states;
namespace fs = std::filesystem;

namespace {
// Emptied before use, so a file from an earlier run can neither satisfy a write test nor appear
// where a missing file is expected.
fs::path fresh_dir(const char* name) {
  fs::path d = fs::path(::testing::TempDir()) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}
// A file that cannot be opened gives an empty string, so the comparison in the test fails instead
// of this helper.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TEST(WindowStateFile, WritesEveryWindowWithKeysInOrder) {
  // `sub` is not created here: the write has to make the missing parent folder itself.
  fs::path file = fresh_dir("ws_write") / "sub" / ".window-state.json";
  // `main` is given first but `aux` comes first in the expected text, so labels are written in
  // sorted order. The negative y is a valid position and must survive the round trip.
  WindowStates states{{"main", {900, 640, 40, -30, 40, -30, false, true, true, false}},
                      {"aux", {320, 200, 0, 0, 5, 6, true, false, false, true}}};
  ASSERT_TRUE(write_window_states(file, states).ok());
  // Compared as text, because a parsed comparison would not notice keys in another order.
  EXPECT_EQ(slurp(file),
            R"({"aux":{"width":320,"height":200,"x":0,"y":0,"prev_x":5,"prev_y":6,"maximized":true,"visible":false,)"
            R"("decorated":false,"fullscreen":true},"main":{"width":900,"height":640,"x":40,"y":-30,"prev_x":40,)"
            R"("prev_y":-30,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})");
  auto back = read_window_states(file);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, states);
}

// No file counts as no saved windows and succeeds. A file that is there but empty, not an object,
// short of keys or with a negative width is an error.
TEST(WindowStateFile, MissingIsEmptyBrokenIsAnError) {
  fs::path dir = fresh_dir("ws_read");
  auto missing = read_window_states(dir / "none.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
  for (const char* text : {"", "[]", R"({"main":{"width":1}})",
                           R"({"main":{"width":-1,"height":1,"x":0,"y":0,)"
                           R"("prev_x":0,"prev_y":0,"maximized":false,)"
                           R"("visible":true,"decorated":true,"fullscreen":false}})"}) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // read; opening it again cuts off the previous case's text.
    std::ofstream(dir / "broken.json") << text;
    EXPECT_FALSE(read_window_states(dir / "broken.json").ok()) << text;
  }
  // A named pipe in its place (a shared data folder) is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0666), 0);
  // A plain blocking open of a pipe for reading waits for a writer, and none ever comes here, so a
  // wrong reader would hang the test.
  EXPECT_FALSE(read_window_states(dir / "pipe.json").ok());
}

// The data folder full or read-only: the write fails with the disk's words,
// the earlier file stays, and nothing of the write is left beside it.
TEST(WindowStateFile, AFullOrReadOnlyDataFolderKeepsTheEarlierFileAndLeavesNothing) {
  quorle::testing::SmallDisk disk(256 * 1024);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  quorle::testing::ScopedEnv data("XDG_DATA_HOME", disk.path().string());
  const fs::path file = disk / ".window-state.json";
  const WindowStates earlier{{"main", {900, 640, 40, -30, 40, -30, false, true, true, false}}};
  ASSERT_TRUE(write_window_states(file, earlier).ok());
  WindowStates moved = earlier;
  // One changed value is enough to tell the files apart at the end: a write that got through would
  // leave x at 400 instead of 40.
  moved["main"].x = 400;
  for (const auto& c : disk.refusals()) {
    SCOPED_TRACE(c.name);
    c.begin();
    // Taken after `begin`, so whatever that step puts in the folder is in both listings and only
    // the failed write can make them differ.
    const auto before = quorle::testing::folder_contents(disk.path());
    auto written = write_window_states(file, moved);
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().find(c.reason), std::string::npos) << written.error();
    EXPECT_EQ(quorle::testing::folder_contents(disk.path()), before);
    c.end();
  }
  EXPECT_EQ(*read_window_states(file), earlier);
}
