#include "media/burn_in.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/output_notes.h"
#include "platform/temp_files.h"
#include "testing/child_process.h"
#include "testing/ffmpeg_stand_ins.h"
#include "testing/fixtures.h"
#include "testing/media_fixtures.h"
#include "testing/small_disk.h"

namespace {

namespace fs = std::filesystem;
using namespace quorle::media;
using quorle::testing::FfmpegFault;
using quorle::testing::folder_contents;
using quorle::testing::TempDir;

const char* kSrt = "1\n00:00:00,000 --> 00:00:02,000\nHello World\n你好世界\n";

// Bright pixels in rows [y0, y1) of an RGB frame `width` wide.
int bright(const std::string& frame, int width, int y0, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(frame.data()) + (y * width + x) * 3;
      if (p[0] > 120 || p[1] > 120 || p[2] > 120) ++n;
    }
  return n;
}

std::vector<fs::path> ass_files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".ass") out.push_back(e.path());
  return out;
}

// The staged file a burn of `out` writes beside it (".<name>.~quorle-XXXXXX.mp4"); empty when there is none.
fs::path staged_beside(const fs::path& out) {
  std::error_code ec;
  const std::string head = "." + out.filename().string() + ".~quorle-";
  for (const auto& e : fs::directory_iterator(out.parent_path(), ec))
    if (e.path().filename().string().starts_with(head)) return e.path();
  return {};
}

struct Burn : ::testing::Test {
  TempDir dir;
  fs::path video = dir / "in.mp4";
  // A temporary folder whose path both filter parsers would misread unescaped.
  fs::path tmp = dir / "it's:tmp";
  std::vector<SynthesisProgress> events;
  ProgressSink sink = [this](const SynthesisProgress& p) { events.push_back(p); };

  void SetUp() override {
    fs::create_directories(tmp);
    quorle::testing::make_test_video(video, {.seconds = 2, .width = 320, .height = 240, .source = "color=c=black"});
  }
};

TEST_F(Burn, SingleTrackDrawsReportsProgressAndCleansUp) {
  quorle::testing::ScopedEnv env("TMPDIR", tmp.string());
  auto style = quorle::default_single_style();
  style.play_res_x = 320;
  style.play_res_y = 240;
  const auto out = dir / "sub dir" / "out.mp4";
  auto r = burn_subtitle_single(video.string(), kSrt, out.string(), style, sink);
  ASSERT_TRUE(r.ok()) << r.error();

  const auto frame = quorle::testing::frame_rgb24(out, 1.0);
  ASSERT_EQ(frame.size(), 320u * 240 * 3);
  EXPECT_GT(bright(frame, 320, 160, 240), 50);  // the subtitle band
  EXPECT_EQ(bright(frame, 320, 0, 120), 0);
  EXPECT_EQ(quorle::testing::probe_media(out).audio_codec, "aac");  // audio copied
  EXPECT_TRUE(ass_files_under(tmp).empty());

  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].stage, "analyzing");
  EXPECT_EQ(events[0].percentage, 0);
  EXPECT_NEAR(events[0].total_time, 2, 0.1);
  EXPECT_EQ(events[1].stage, "processing");
  EXPECT_EQ(events[1].percentage, 2);
  EXPECT_EQ(events[2].stage, "encoding");
  EXPECT_EQ(events[2].percentage, 3);
  for (std::size_t i = 2; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].stage, "encoding");
    EXPECT_GE(events[i].percentage, 3);
    EXPECT_LE(events[i].percentage, 99);
  }
  EXPECT_EQ(events.back().stage, "complete");
  EXPECT_EQ(events.back().percentage, 100);
  EXPECT_EQ(events.back().current_time, events.back().total_time);
}

TEST_F(Burn, DualTracksStandTopAndBottom) {
  quorle::testing::ScopedEnv env("TMPDIR", tmp.string());
  const auto out = dir / "dual.mp4";
  // Default styles: main at the top, vice at the bottom, on a 1920x1080 canvas
  // scaled onto the picture.
  const auto wide = dir / "wide.mp4";
  quorle::testing::make_test_video(wide, {.seconds = 2, .width = 640, .height = 360, .source = "color=c=black"});
  auto r = burn_subtitle_dual(wide.string(), kSrt, kSrt, out.string(), std::nullopt, std::nullopt, sink);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto frame = quorle::testing::frame_rgb24(out, 1.0);
  EXPECT_GT(bright(frame, 640, 0, 80), 20);
  EXPECT_GT(bright(frame, 640, 280, 360), 20);
  EXPECT_EQ(bright(frame, 640, 120, 240), 0);
  EXPECT_TRUE(ass_files_under(tmp).empty());
  EXPECT_EQ(events.back().stage, "complete");
}

TEST_F(Burn, OutputEqualToInputIsRefusedBeforeAnyEvent) {
  auto r = burn_subtitle_single(video.string(), kSrt, video.string(), std::nullopt, sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "输出文件不能与输入视频相同，请修改输出目录或文件名");
  EXPECT_TRUE(events.empty());
}

TEST_F(Burn, FailedRunReportsTheTailOfFfmpegsOutput) {
  quorle::testing::ScopedEnv env("TMPDIR", tmp.string());
  const auto not_video = dir / "notes.mp4";
  quorle::testing::write_file(not_video, "not a video");
  for (bool dual : {false, true}) {
    SCOPED_TRACE(dual ? "dual" : "single");
    events.clear();
    auto r = dual ? burn_subtitle_dual(not_video.string(), kSrt, kSrt, (dir / "o.mp4").string(), std::nullopt,
                                       std::nullopt, sink)
                  : burn_subtitle_single(not_video.string(), kSrt, (dir / "o.mp4").string(), std::nullopt, sink);
    ASSERT_FALSE(r.ok());
    const std::string head = dual ? "FFmpeg 双字幕合成失败\n" : "FFmpeg 字幕合成失败\n";
    EXPECT_EQ(r.error().rfind(head, 0), 0u) << r.error();
    EXPECT_NE(r.error().find("notes.mp4"), std::string::npos);
    EXPECT_LE(std::count(r.error().begin(), r.error().end(), '\n'), 12);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().stage, "error");
    EXPECT_EQ(events.back().total_time, 0);  // the probe could not read a duration
    EXPECT_TRUE(ass_files_under(tmp).empty());
  }
}

// A burn that cannot finish leaves the earlier output byte for byte and
// nothing beside it; the burn that then works replaces it.
TEST_F(Burn, AFailedBurnKeepsTheEarlierOutput) {
  quorle::testing::ScopedEnv env("TMPDIR", tmp.string());
  const fs::path bin = dir / "bin", folder = dir / "out", out = folder / "out.mp4";
  fs::create_directories(bin);
  fs::create_directories(folder);
  quorle::testing::write_file(out, "the earlier burn");
  const auto before = folder_contents(folder);
  struct Case {
    const char* name;
    FfmpegFault fault;
    std::string error;  // how the answer begins
  } cases[] = {
      {"no ffmpeg", FfmpegFault::Missing, "FFmpeg binary not found in any candidate location."},
      {"exit 1", FfmpegFault::ExitsWithError, "FFmpeg 字幕合成失败\nConversion failed!"},
      {"killed half way", FfmpegFault::KilledHalfWay, "FFmpeg 字幕合成失败: FFmpeg 被信号 9 终止"},
      {"exit 0 without a file", FfmpegFault::ExitsWithoutFile, "FFmpeg 字幕合成失败: 输出文件为空"},
      {"random bytes", FfmpegFault::RandomBytes, "FFmpeg 字幕合成失败: 无法识别为音频或视频: "},
      {"cut short", FfmpegFault::CutShort, "FFmpeg 字幕合成失败: 视频时长 0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    quorle::testing::ScopedFfmpegStandIn ffmpeg(bin, c.fault);
    auto r = burn_subtitle_single(video.string(), kSrt, out.string(), std::nullopt, sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back().stage, "complete");
    EXPECT_EQ(folder_contents(folder), before);
  }
  ASSERT_TRUE(burn_subtitle_single(video.string(), kSrt, out.string(), std::nullopt, sink).ok());
  EXPECT_NEAR(quorle::testing::probe_media(out).duration, 2, 0.1);
  EXPECT_EQ(folder_contents(folder).size(), 1u);  // no temporary file beside it
}

TEST_F(Burn, AFullOrReadOnlyDiskKeepsTheEarlierOutput) {
  quorle::testing::SmallDisk disk(512 * 1024);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  quorle::testing::ScopedEnv env("TMPDIR", tmp.string());
  const fs::path out = disk / "out.mp4";
  quorle::testing::make_test_video(out, {.seconds = 1, .width = 64, .height = 48, .audio = false});
  // A full disk is named as such, not by the encoder's statistics; a
  // read-only one refuses the staged file itself.
  const std::map<std::string, std::string> messages = {
      {"full", "FFmpeg 字幕合成失败: 写入输出文件失败（磁盘空间不足？）: No space left on device (os error 28)"},
      {"read-only", "FFmpeg 字幕合成失败: 准备输出文件失败: Read-only file system (os error 30)"}};
  for (const auto& c : disk.refusals()) {
    SCOPED_TRACE(c.name);
    c.begin();
    const auto before = folder_contents(disk.path());
    auto r = burn_subtitle_single(video.string(), kSrt, out.string(), std::nullopt, sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), messages.at(c.name));
    EXPECT_EQ(folder_contents(disk.path()), before);
    c.end();
  }
  // The subtitle file itself cannot be written whole: the failure takes it along.
  quorle::testing::ScopedEnv on_disk("TMPDIR", disk.path().string());
  disk.fill();
  auto r = burn_subtitle_single(video.string(), kSrt, out.string(), std::nullopt, sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "写入临时字幕文件失败: No space left on device (os error 28)");
  EXPECT_TRUE(ass_files_under(disk.path()).empty());
}

// Another user who made the private run folder's name first stops no burn:
// the burn's own files (the subtitle file, the name ffmpeg writes the output
// through) are made in the folder of our own that the runs settle on instead,
// none in theirs, and go when the burn ends.
TEST_F(Burn, RunsWhenAnotherUserTookTheRunFolderName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  for (bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "their link" : "their folder");
    const fs::path shared = dir / (as_link ? "shared-link" : "shared-folder");
    const quorle::testing::TempNameTaken taken(shared, 65534, as_link);
    const auto out = dir / (as_link ? "linked.mp4" : "folder.mp4");
    fs::path ours;
    std::vector<std::string> during;
    // Looked at while ffmpeg runs.
    const ProgressSink encoding = [&](const SynthesisProgress& p) {
      if (p.stage != "encoding" || !ours.empty()) return;
      auto run_dir = quorle::platform::private_temp_dir();
      ASSERT_TRUE(run_dir.ok()) << run_dir.error();
      ours = *run_dir;
      for (const auto& e : fs::directory_iterator(ours)) during.push_back(e.path().filename().string());
    };
    auto r = burn_subtitle_single(video.string(), kSrt, out.string(), std::nullopt, encoding);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(quorle::testing::probe_media(out).audio_codec, "aac");
    EXPECT_NE(ours.parent_path(), shared / ("quorle-" + std::to_string(::getuid())));
    struct stat st;
    ASSERT_EQ(::stat(ours.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const auto has = [&](const char* head, const char* tail) {
      return std::any_of(during.begin(), during.end(),
                         [&](const std::string& n) { return n.starts_with(head) && n.ends_with(tail); });
    };
    EXPECT_TRUE(has("quorle_subtitle_", ".ass"));
    EXPECT_TRUE(has("staged_", ".mp4"));
    EXPECT_TRUE(fs::is_empty(ours));
    EXPECT_TRUE(fs::is_empty(taken.theirs()));
  }
}

// A burn's staged file is noted as every staged output is: a kill at any
// moment, also between the commit's exchange and the removal of the earlier
// output then under the staged name, leaves the next start a note of what to
// remove.
TEST_F(Burn, AStagedBurnIsNotedWhileFfmpegWrites) {
  quorle::testing::ScopedEnv env("TMPDIR", tmp.string());
  quorle::testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  const fs::path notes = quorle::platform::output_notes_dir();
  const auto out = dir / "noted.mp4";
  bool noted = false;
  // Looked at while ffmpeg writes.
  const ProgressSink encoding = [&](const SynthesisProgress& p) {
    std::error_code ec;
    const fs::path staged = staged_beside(out);
    if (p.stage != "encoding" || staged.empty()) return;
    for (const auto& e : fs::directory_iterator(notes, ec))
      noted = noted || quorle::testing::read_file(e.path()).find("\n" + staged.string() + "\n") != std::string::npos;
  };
  auto r = burn_subtitle_single(video.string(), kSrt, out.string(), std::nullopt, encoding);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(noted);
  EXPECT_TRUE(!fs::exists(notes) || fs::is_empty(notes));  // the commit took it
}

// While ffmpeg writes the staged output, another user reads none of it: it is
// made 0600, whatever the file it is to replace allows. The finished file
// takes the mode of the user's own file it replaces, and a document's where
// there is none.
TEST_F(Burn, AnotherUserCannotReadAHalfMadeOutput) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  quorle::testing::ScopedEnv env("TMPDIR", tmp.string());
  // A folder every user may enter, so that only the file's own mode decides.
  char open_dir[] = "/tmp/quorle-staged-XXXXXX";
  ASSERT_NE(::mkdtemp(open_dir), nullptr);
  const fs::path folder = open_dir, bin = dir / "bin";
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  fs::create_directories(bin);
  quorle::testing::write_script(bin / "ffmpeg-slow", "#!/bin/sh\nexec ffmpeg -re \"$@\"\n");
  const std::string slow = (bin / "ffmpeg-slow").string();
  quorle::testing::ScopedEnv ffmpeg("QUORLE_FFMPEG_PATH", slow);
  const auto read_as_nobody = [](const fs::path& file) {
    return quorle::testing::run_child(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/cat", file.string()});
  };
  const struct {
    const char* name;
    std::optional<mode_t> earlier;  // the mode of the file replaced
    mode_t staged, finished;
  } cases[] = {
      {"over a private file", 0600, 0600, 0600},
      {"over a file others may read", 0644, 0600, 0644},
      {"a new file", std::nullopt, 0600, 0666 & ~quorle::platform::process_umask()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = folder / "out.mp4";
    fs::remove(out);
    if (c.earlier) {
      quorle::testing::write_file(out, "the earlier burn");
      ASSERT_EQ(::chmod(out.c_str(), *c.earlier), 0);
    }
    std::thread burn([&] { EXPECT_TRUE(burn_subtitle_single(video.string(), kSrt, out.string(), std::nullopt, {}).ok()); });
    fs::path staged;
    std::error_code ec;
    for (int i = 0; i < 2000 && (staged.empty() || fs::file_size(staged, ec) == 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      staged = staged_beside(out);
    }
    if (staged.empty()) {
      burn.join();
      FAIL() << "no staged file beside " << out;
    }
    struct stat st;
    ASSERT_EQ(::stat(staged.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.staged);
    EXPECT_GT(st.st_size, 0);
    const auto reader = read_as_nobody(staged);
    EXPECT_NE(reader.exit_code, 0);
    EXPECT_NE(reader.err.find("Permission denied"), std::string::npos) << reader.err;
    EXPECT_TRUE(reader.out.empty());
    burn.join();
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.finished);
  }
  // The reader does reach the folder: a file everyone may read is read.
  quorle::testing::write_file(folder / "open.txt", "open");
  ASSERT_EQ(::chmod((folder / "open.txt").c_str(), 0644), 0);
  EXPECT_EQ(read_as_nobody(folder / "open.txt").out, "open");
  fs::remove_all(folder);
}

}  // namespace
