// ffmpeg 5.1 exits 0 when the last write of its output meets a full disk: it
// says "Error writing trailer of …" or "Error closing file …: No space left on
// device" and leaves a file cut off before its end (a WAV without its sizes,
// an MP3 short of its last second). Every writer that stages an ffmpeg output
// takes that for the failure it is: the earlier output stays and nothing is
// left beside it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "projects/audio_extraction.h"
#include "projects/project_media.h"
#include "projects/timeline_media.h"
#include "records/json.h"
#include "testing/child_process.h"
#include "testing/fixtures.h"
#include "testing/media_fixtures.h"
#include "testing/small_disk.h"

namespace {

namespace fs = std::filesystem;
using namespace quorle::projects;
using quorle::json::Json;
using quorle::testing::folder_contents;
using quorle::testing::read_file;
using quorle::testing::ScopedEnv;
using quorle::testing::SmallDisk;
using quorle::testing::TempDir;

std::uintmax_t bytes_in(const fs::path& folder) {
  std::uintmax_t n = 0;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// Room for `bytes` but not for the last 8 kB of it, in whole pages.
std::size_t short_of(std::uintmax_t bytes) { return std::size_t((bytes - 8192) / 4096 * 4096); }

TEST(FullDiskAtTheLastWrite, EveryFfmpegWriterKeepsTheEarlierOutput) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  ScopedEnv tmp("TMPDIR", dir.path().string());
  const fs::path video = dir / "clip.mp4";
  quorle::testing::make_test_video(video, {.seconds = 30, .width = 64, .height = 48, .fps = 5});
  const std::string timeline = quorle::json::dump(Json{{"audio_clips",
                                                        {{{"track_index", 0},
                                                          {"timeline_start_sec", 0.0},
                                                          {"input_index", 0},
                                                          {"duration_sec", 20.0},
                                                          {"source_start_sec", 0.0},
                                                          {"file_path", video.string()}}}}});

  const struct {
    const char* name;
    const char* id;  // of its folders
    // Writes into `folder`, the media folder of the project `project` for the project writers.
    std::function<std::string(const fs::path& folder, const fs::path& project)> run;
    bool earlier;  // an earlier output of the writer's is there to keep
  } writers[] = {
      {"the core's extraction", "extraction",
       [&](const fs::path& folder, const fs::path&) {
         auto r = extract_audio_from_video({video.string(), folder.string(), "clip"}, [](auto, float) {});
         return r.ok() ? std::string() : r.error();
       },
       true},
      {"the timeline's MP3", "timeline",
       [&](const fs::path&, const fs::path& project) {
         auto r = timeline_to_mp3(timeline, project.string(), "t");
         return r.ok() ? std::string() : r.error();
       },
       true},
      {"the merged pair", "merged",
       [&](const fs::path&, const fs::path& project) {
         auto r = create_new_video(project.filename().string(), {video.string()}, std::nullopt);
         return r.ok() ? std::string() : r.error();
       },
       false},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    // How much a whole run writes, learnt from one on a disk with room.
    const fs::path roomy = dir / "com.quorle" / (std::string("roomy-") + w.id);
    fs::create_directories(roomy / "media");
    ASSERT_EQ(w.run(roomy / "media", roomy), "");
    const std::uintmax_t whole = bytes_in(roomy / "media");

    const fs::path project = dir / "com.quorle" / (std::string("full-") + w.id), media = project / "media";
    fs::create_directories(media);
    const std::string record = R"({"name":"kept"})";
    quorle::testing::write_file(project / "project.json", record);
    SmallDisk disk(media, short_of(whole) + (w.earlier ? 4096 : 0));
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    if (w.earlier)  // the earlier output, one page of it
      for (const auto& e : fs::directory_iterator(roomy / "media"))
        quorle::testing::write_file(media / e.path().filename(), "the earlier output");
    const auto before = folder_contents(media);
    const std::string error = w.run(media, project);
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    EXPECT_EQ(folder_contents(media), before);
    EXPECT_EQ(read_file(project / "project.json"), record);
  }
}

// The premise, with ffmpeg alone: on such a disk it exits 0 and says why only in its log.
TEST(FullDiskAtTheLastWrite, FfmpegExitsWellAndSaysSoInItsLog) {
  TempDir dir;
  const fs::path video = dir / "clip.mp4", roomy = dir / "roomy.wav";
  quorle::testing::make_test_video(video, {.seconds = 30, .width = 64, .height = 48, .fps = 5});
  const auto extract = [&](const fs::path& out) {
    return quorle::testing::run_child({"/usr/bin/ffmpeg", "-nostdin", "-y", "-i", video.string(), "-vn", "-acodec",
                                       "pcm_s16le", "-ar", "16000", "-ac", "1", out.string()});
  };
  ASSERT_EQ(extract(roomy).exit_code, 0);
  SmallDisk disk(short_of(fs::file_size(roomy)));
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  const auto run = extract(disk / "clip.wav");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
  EXPECT_LT(fs::file_size(disk / "clip.wav"), fs::file_size(roomy));
}

}  // namespace
