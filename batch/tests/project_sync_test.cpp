/*
 * Checks how a transcribed file's segments and SRT text are written into the matching entry of its
 * project's project.json. The fixture moves the home and data folders into a temporary directory,
 * so the real ones are not touched. Each test of `sync` puts a document in the project folder or
 * leaves it out, calls `sync` with the fixed time "NOW", and compares the result and the bytes on
 * disk.
 */
#include "batch/project_sync.h"

#include <gtest/gtest.h>

#include "records/json.h"
#include "testing/fixtures.h"

namespace quorle::batch {
namespace {

namespace fs = std::filesystem;

class ProjectSync : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    testing::write_file(srt_, "1\n00:00:00,000 --> 00:00:01,000\nhi\n\n");
    config_.project_name = "P";
    config_.language = "zh";
  }
  // The first segment has a scored word and the second has no word list, so the written document
  // shows both forms: the score is left out, and a missing list becomes an empty one.
  Result<void> sync() {
    std::vector<Segment> segments{{std::nullopt, 0, 1, "hi", std::vector<WordTimestamp>{{"hi", 0, 1, 0.5f}}},
                                  {std::nullopt, 1, 2.5, "yo", std::nullopt}};
    return sync_batch_result_to_project(config_, file_, segments, srt_.string(), "NOW");
  }
  std::string project() { return testing::read_file(folder_ / "project.json"); }

  // Declared first because the environment values and paths below are built from it; it is also
  // destroyed last.
  testing::TempDir home_dir_;
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", (home_dir_.path() / "data").string()};
  testing::ScopedEnv home_{"HOME", home_dir_.path().string()};
  // The last part must equal `config_.project_name`. A missing project.json is no error, so with a
  // different name `sync` would succeed and write nothing here.
  fs::path folder_ = home_dir_.path() / "Documents" / "quorle" / "P";
  fs::path srt_ = home_dir_.path() / "a.srt";
  BatchTranscriptionConfig config_;
  BatchTranscriptionFileInput file_{"f1", "/m/a.mp4", "a.mp4"};
};

TEST_F(ProjectSync, WritesTheFirstMatchingEntryAndSortsTheDocument) {
  // The first entry matches by name and the second by id. The earlier one wins, so "f1" stays
  // untouched although its id is the exact one. The old bilingual flag and origin segments are
  // reset, and 1.50 becomes 1.5 because the document is parsed and written anew.
  testing::write_file(folder_ / "project.json", R"({"name":"P","mediaFiles":[
    {"id":"other","name":"a.mp4","duration":1.50,"isBilingual":true,"origin_segments":[{"x":1}]},
    {"id":"f1","name":"z"}]})");
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(project(), R"({
  "lastModified": "NOW",
  "mediaFiles": [
    {
      "duration": 1.5,
      "id": "other",
      "isBilingual": false,
      "lang": "zh",
      "last_updated": "NOW",
      "name": "a.mp4",
      "origin_segments": [],
      "segments": [
        {
          "end": 1.0,
          "id": "0",
          "start": 0.0,
          "text": "hi",
          "words": [
            {
              "end": 1.0,
              "start": 0.0,
              "word": "hi"
            }
          ]
        },
        {
          "end": 2.5,
          "id": "1",
          "start": 1.0,
          "text": "yo",
          "words": []
        }
      ],
      "srt": "1\n00:00:00,000 --> 00:00:01,000\nhi\n\n"
    },
    {
      "id": "f1",
      "name": "z"
    }
  ],
  "name": "P",
  "updatedAt": "NOW"
})");
}

TEST_F(ProjectSync, EntryMatching) {
  struct Case {
    const char* name;
    const char* entries;
    int matched;  // -1: none
  } cases[] = {
      {"audio path against the file's path", R"([{"path":"/x"},{"path":"/y","audio_path":"/m/a.mp4"}])", 1},
      {"non-text keys and non-objects never match", R"([1,{"id":5,"name":null},{"id":"f1"}])", 2},
      {"exact bytes only", R"([{"name":"A.mp4"},{"path":"/m/a.mp4/"}])", -1},
  };
  for (const auto& c : cases) {
    auto entries = json::parse(c.entries);
    ASSERT_TRUE(entries.ok());
    // The answer points into `entries` itself, so comparing addresses shows which element was
    // found.
    json::Json* found = find_media_file_entry(*entries, file_);
    if (c.matched < 0) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      EXPECT_EQ(found, &(*entries)[static_cast<std::size_t>(c.matched)]) << c.name;
    }
  }
}

TEST_F(ProjectSync, LeavesTheFileAloneWhenNothingMatchesOrItIsMissing) {
  EXPECT_TRUE(sync().ok());
  EXPECT_FALSE(fs::exists(folder_ / "project.json"));

  // The odd spacing would not survive a rewrite, so equal bytes prove that the file was not
  // written at all.
  const std::string kept = "{\"mediaFiles\": [ {\"id\": \"x\"} ],   \"z\":1}";
  testing::write_file(folder_ / "project.json", kept);
  EXPECT_TRUE(sync().ok());
  EXPECT_EQ(project(), kept);
}

// Except for the unreadable document and the missing SRT, whose messages go on with a cause, the
// whole text is known; a prefix check serves all.
TEST_F(ProjectSync, FailuresLeaveTheFileAsItWas) {
  struct Case {
    const char* name;
    const char* document;
    const char* error;
  } cases[] = {
      {"mediaFiles an object", R"({"mediaFiles":{}})", "project.json 中没有 mediaFiles 数组"},
      {"mediaFiles missing", R"({"name":"P"})", "project.json 中没有 mediaFiles 数组"},
      {"not an object", R"([1])", "project.json 中没有 mediaFiles 数组"},
      {"not JSON", R"({"mediaFiles":)", "解析 project.json 失败: "},
  };
  for (const auto& c : cases) {
    testing::write_file(folder_ / "project.json", c.document);
    auto r = sync();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    EXPECT_EQ(project(), c.document) << c.name;
  }

  // This document is valid and its entry matches, which leaves the removed SRT as the only cause
  // of failure.
  testing::write_file(folder_ / "project.json", R"({"mediaFiles":[{"id":"f1"}]})");
  fs::remove(srt_);
  auto r = sync();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("读取 SRT 文件失败: ")) << r.error();

  // The SRT is still missing here, so getting the name error shows that the project name is
  // checked before the SRT is read.
  config_.project_name = "..";
  EXPECT_TRUE(sync().error().starts_with("Invalid project name"));
}

}  // namespace
}  // namespace quorle::batch
