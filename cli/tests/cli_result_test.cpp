// cli_result.json: the media import, the segment store of a finished run and
// the one writer both go through.

#include "cli/cli_result.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "records/json.h"
#include "testing/fake_engine.h"
#include "testing/fixtures.h"

namespace quorle::cli {
namespace {

namespace fs = std::filesystem;

// Read from the source tree through a path the build supplies, so the comparison does not depend
// on the directory the test runs in.
const fs::path kGolden = fs::path(QUORLE_SOURCE_DIR) / "cli" / "tests" / "golden";

// Ids and times replaced, so a file compares with a golden copy.
std::string normalised(const std::string& text) {
  // Takes version 4 ids with a variant digit of 8, 9, a or b, quotes included. An id of another
  // shape stays in the text and makes the golden comparison fail.
  static const std::regex uuid("\"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\"");
  // The fraction may be missing or have 3, 6 or 9 digits, and the offset must be +00:00. A time
  // ending in .12+00:00 is left as it is, so the comparison catches it.
  static const std::regex time("\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.(\\d{3}|\\d{6}|\\d{9}))?\\+00:00\"");
  return std::regex_replace(std::regex_replace(text, uuid, "\"<uuid>\""), time, "\"<time>\"");
}

class CliResult : public ::testing::Test {
 protected:
  CliResult() {
    fs::create_directories(project_);
    testing::write_tone_bursts(wav_, {400}, 0.5, 0.25);  // 1 s, 16 kHz mono
  }

  // Keeps what the import printed in out_ for the test to check; each call overwrites the text of
  // the one before.
  Result<std::string> import(const std::string& audio, const std::string& timeline = "T1") {
    ::testing::internal::CaptureStdout();
    auto r = cli_import_media(audio, project_.string(), timeline);
    out_ = ::testing::internal::GetCapturedStdout();
    return r;
  }
  std::string file() const { return testing::read_file(project_ / "cli_result.json"); }
  // Reads and parses the file again on each call, so two calls show the states before and after an
  // import. The parse result is dereferenced unchecked: call it when the file should hold valid
  // JSON.
  json::Json doc() const { return *json::parse(file()); }

  // Stands before project_ and wav_, which are built from its path: members are initialised in the
  // order of their declaration.
  testing::TempDir tmp_;
  fs::path project_ = tmp_.path() / "我的项目";
  std::string wav_ = (tmp_.path() / "a.wav").string();
  std::string out_;
};

// The name is the last component once a trailing slash or "/." is dropped. The stem cuts at the
// last dot unless that dot leads the name: a.tar.gz gives a.tar, .hidden stays whole. The root, an
// empty path and ".." have neither.
TEST(PathNames, Table) {
  struct Case {
    const char* path;
    std::optional<std::string> name, stem;
  } cases[] = {
      {"/p/a.wav", "a.wav", "a"},      {"/p/a.tar.gz", "a.tar.gz", "a.tar"}, {"/p/proj/", "proj", "proj"},
      {"/p/proj/.", "proj", "proj"},   {"/p/.hidden", ".hidden", ".hidden"}, {"/p/a.", "a.", "a"},
      {"a.wav", "a.wav", "a"},         {"/", std::nullopt, std::nullopt},   {"", std::nullopt, std::nullopt},
      {"/p/..", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
    EXPECT_EQ(path_file_stem(c.path), c.stem) << c.path;
  }
}

TEST_F(CliResult, NewFileThenTheRunsSegments) {
  auto r = import(wav_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, wav_);
  EXPECT_EQ(out_, "使用现有项目: 我的项目\n项目路径: " + project_.string() + "\n  ✓ CLI 结果配置已更新\n");
  // The media folder is made but stays empty: the import records the path of the audio and copies
  // nothing.
  EXPECT_TRUE(fs::is_directory(project_ / "media"));
  EXPECT_TRUE(fs::is_empty(project_ / "media"));

  // One segment with word times and one without, so the golden copy covers both forms.
  std::vector<ResultSegment> segments = {
      {0.25, 0.75, "第一句", std::vector<WordTimestamp>{{"第一句", 0.25, 0.75, 0.9f}}},
      {0.75, 1.25, "第二句", std::nullopt},
  };
  ASSERT_TRUE(store_cli_segments(project_, wav_, segments, "zh").ok());
  std::string golden = testing::read_file(kGolden / "cli_result.json");
  // The golden copy has <wav> where the audio path goes, since that path depends on the temporary
  // folder.
  golden = std::regex_replace(golden, std::regex("<wav>"), wav_);
  EXPECT_EQ(normalised(file()), golden);

  // A second import of the same path adds nothing; one differing in case is another file.
  const std::string before = doc()["updatedAt"];
  ASSERT_TRUE(import(wav_).ok());
  EXPECT_EQ(doc()["mediaFiles"].size(), 1u);
  // The repeated import still renews updatedAt, and the two stored segments survive it.
  EXPECT_NE(doc()["updatedAt"].get<std::string>(), before);
  EXPECT_EQ(doc()["mediaFiles"][0]["segments"].size(), 2u);
  fs::copy_file(wav_, tmp_.path() / "A.wav");
  ASSERT_TRUE(import((tmp_.path() / "A.wav").string()).ok());
  EXPECT_EQ(doc()["mediaFiles"].size(), 2u);
}

// Each case lays down the old content, imports over it and checks the resulting document. An empty
// "before" means there is no file.
TEST_F(CliResult, ExistingFiles) {
  const std::string mp3 = (tmp_.path() / "song.mp3").string();
  testing::run_tool("ffmpeg", {"-v", "error", "-y", "-i", wav_, mp3});
  struct Case {
    const char* name;
    std::string before;
    std::string audio;
    std::function<void(const json::Json& doc)> check;
  } cases[] = {
      {"mp3: no WAV facts", "", mp3,
       [&](const json::Json& d) {
         const auto& e = d["mediaFiles"].at(0);
         // Compared as text, because 0 and 0.0 are equal as numbers and the duration has to be
         // written as a float.
         EXPECT_EQ(json::dump(e["duration"]), "0.0");
         for (const char* k : {"file_size", "bitrate", "sample_rate", "channels"}) EXPECT_EQ(e[k], 0) << k;
         EXPECT_EQ(e["codec"], "");
         EXPECT_EQ(e["name"], "song");
         EXPECT_EQ(e["path"], mp3);
       }},
      {"not JSON", "{\"mediaFiles\": [", wav_,
       [](const json::Json& d) {
         // Text that cannot be parsed is given up: the new document holds just mediaFiles and
         // updatedAt.
         EXPECT_EQ(d.size(), 2u);
         EXPECT_EQ(d["mediaFiles"].size(), 1u);
         EXPECT_TRUE(d.contains("updatedAt"));
       }},
      {"an array", "[1, 2]", wav_, [](const json::Json& d) { EXPECT_EQ(d.size(), 2u); }},
      {"other keys, no mediaFiles", R"({"zeta": {"b": 1, "a": 2}, "alpha": true})", wav_,
       [&](const json::Json& d) {
         EXPECT_EQ(d["mediaFiles"].size(), 1u);
         EXPECT_EQ(d["zeta"]["a"], 2);
         // Foreign keys are kept but the top level comes out sorted: alpha precedes mediaFiles
         // although zeta was first in the input.
         EXPECT_TRUE(file().starts_with("{\n  \"alpha\": true,\n  \"mediaFiles\": [")) << file();
       }},
  };
  for (const auto& c : cases) {
    fs::remove(project_ / "cli_result.json");
    if (!c.before.empty()) testing::write_file(project_ / "cli_result.json", c.before);
    auto r = import(c.audio);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    c.check(doc());
  }
}

TEST_F(CliResult, ImportFailuresLeaveTheFileAlone) {
  // The two spaces before "name" would vanish in a rewrite, so the byte comparison below notices
  // even one that changes no value.
  const std::string bad = R"({"mediaFiles": "a.wav",  "name": "x"})";
  testing::write_file(project_ / "cli_result.json", bad);
  EXPECT_EQ(import(wav_).error(), "mediaFiles 不是数组");
  EXPECT_EQ(file(), bad);
  // Bytes that are not UTF-8 are refused, whereas broken JSON in valid text is replaced.
  testing::write_file(project_ / "cli_result.json", "\xff\xfe{}");
  EXPECT_EQ(import(wav_).error(), "读取 CLI 结果文件失败: stream did not contain valid UTF-8");
  EXPECT_EQ(file(), "\xff\xfe{}");
  fs::remove(project_ / "cli_result.json");

  EXPECT_EQ(import("/").error(), "无法获取文件名");
  EXPECT_TRUE(fs::is_directory(project_ / "media"));
  EXPECT_FALSE(fs::exists(project_ / "cli_result.json"));
  ::testing::internal::CaptureStdout();
  // Called directly because import() is tied to project_. A missing project folder has to be found
  // before anything is printed.
  auto gone = cli_import_media(wav_, (tmp_.path() / "gone").string(), "T");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(gone.error(), "项目目录不存在: " + (tmp_.path() / "gone").string());
}

// Two processes importing into one project at the same time: every entry stays.
TEST_F(CliResult, ConcurrentImportsKeepEveryEntry) {
  constexpr int kEach = 12;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit. Returning would carry on with the test in a second
    // process and destroy the fixture the parent still uses.
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        // The test creates no such audio files, so an import has to succeed without reading the
        // audio.
        const std::string audio = "/media/p" + std::to_string(p) + "_" + std::to_string(i) + ".wav";
        // The call stands before "&& ok" so that one failed import does not skip the ones after
        // it.
        ok = cli_import_media(audio, project_.string(), "T").ok() && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 24 entries. If one process wrote back a document it had read before the other's write, some
  // would be missing.
  EXPECT_EQ(doc()["mediaFiles"].size(), 2u * kEach);
}

TEST_F(CliResult, StoringSegmentsFindsTheEntry) {
  // Entry 0 is a bare number and entry 1 has a number as its name; the search must step over such
  // values and still match entry 1 by its path.
  const std::string entries = R"({"mediaFiles": [
    7,
    {"name": 5, "path": "/x/other.wav"},
    {"name": "clip", "timeline_name": "T9", "path": "/x/clip.wav", "audio_path": "/x/clip-a.wav"},
    {"name": "n", "timeline_name": "Take 2.wav", "path": "/x/take.wav"}
  ]})";
  // A full path may match path or audio_path. Otherwise the names decide: /y/clip.mp4 has the stem
  // clip, the name of entry 2, and "Take 2.wav" equals the timeline name of entry 3 with its
  // extension. "Take 2" without it matches nothing, and case counts.
  struct Case {
    const char* path;
    int entry;  // -1: none
  } cases[] = {
      {"/x/clip.wav", 2},     {"/x/clip-a.wav", 2}, {"/y/clip.mp4", 2},   {"/y/T9.wav", 2},  {"/y/T9", 2},
      {"/y/Take 2.wav", 3},   {"/y/Take 2", -1},    {"/y/CLIP.wav", -1}, {"/x/other.wav", 1},
  };
  for (const auto& c : cases) {
    testing::write_file(project_ / "cli_result.json", entries);
    auto r = store_cli_segments(project_, c.path, {{1, 2, "字", std::nullopt}}, "ja");
    if (c.entry < 0) {
      EXPECT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(file(), entries) << c.path;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
    const json::Json d = doc();
    // Starts at 1 to leave out the bare number. The matched entry alone gets a language.
    for (int i = 1; i < 4; ++i) EXPECT_EQ(d["mediaFiles"][i].contains("lang"), i == c.entry) << c.path << " entry " << i;
    // The text shows that whole numbers are written as floats and that a segment without word
    // times gets no key for them.
    EXPECT_EQ(json::dump(d["mediaFiles"][c.entry]["segments"]), R"([{"end":2.0,"start":1.0,"text":"字"}])");
  }
}

TEST_F(CliResult, StoringSegmentsFailures) {
  const fs::path path = project_ / "cli_result.json";
  // Errors are compared whole. The last two cases show how the searched parts are reported: quotes
  // in a name are escaped, and a path without a file name gives None for both.
  struct Case {
    const char* content;  // null: no file
    std::string audio;
    std::string error;
  } cases[] = {
      {nullptr, "/a.wav", "CLI 结果文件不存在: " + path.string()},
      {"{", "/a.wav", "解析 CLI 结果文件失败: EOF while parsing an object at line 1 column 1"},
      {R"({"name": "p"})", "/a.wav", "CLI 结果文件中没有 mediaFiles 字段"},
      {R"({"mediaFiles": {}})", "/a.wav", "mediaFiles 不是数组"},
      {R"({"mediaFiles": []})", "/d/say \"hi\".wav",
       R"x(未找到媒体文件: /d/say "hi".wav (file_name=Some("say \"hi\".wav"), stem=Some("say \"hi\"")))x"},
      {R"({"mediaFiles": []})", "/", "未找到媒体文件: / (file_name=None, stem=None)"},
  };
  for (const auto& c : cases) {
    fs::remove(path);
    if (c.content) testing::write_file(path, c.content);
    auto r = store_cli_segments(project_, c.audio, {}, "zh");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    if (c.content) {
      // A refused store leaves the old bytes, and a missing file is not created.
      EXPECT_EQ(file(), c.content);
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

}  // namespace
}  // namespace quorle::cli
