// Which files the media route may serve for the open project.

#include "app/open_project_media.h"

#include <gtest/gtest.h>

#include "records/json.h"
#include "testing/fixtures.h"

namespace quorle::app {
namespace {

namespace fs = std::filesystem;
using json::Json;
using quorle::testing::ScopedEnv;
using quorle::testing::TempDir;
using quorle::testing::write_file;

class OpenProjectMedia : public ::testing::Test {
 protected:
  OpenProjectMedia() : home_("HOME", dir_.path().string()), data_("XDG_DATA_HOME", (dir_ / "data").string()) {}

  void open_project(const std::string& current, const std::string& projects_dir = "") {
    Json config = {{"currentProject", current}, {"projectDirectory", projects_dir}};
    fs::create_directories(dir_ / "data" / "com.quorle");
    write_file(dir_ / "data" / "com.quorle" / "app.json", json::dump(Json{{"app_config", config}}));
  }
  void write_project(const fs::path& folder, const Json& record) {
    fs::create_directories(folder);
    write_file(folder / "project.json", json::dump(record));
  }

  TempDir dir_;
  ScopedEnv home_, data_;
};

TEST_F(OpenProjectMedia, OnlyTheOpenProjectsMediaCount) {
  fs::path a = dir_ / "projects" / "a", b = dir_ / "projects" / "b";
  write_project(a, Json{{"audio_path", "/m/project.wav"},
                        {"mediaFiles",
                         {{{"path", "/m/clip.mp4"}, {"audio_path", "/m/clip.wav"}, {"peaks_json_path", "/m/p.json"}},
                          {{"path", "relative.mp4"}},
                          {{"path", 7}}}}});
  write_project(b, Json{{"mediaFiles", {{{"path", "/m/other.mp4"}}}}});

  EXPECT_FALSE(open_project_lists("/m/clip.mp4"));  // no project open
  open_project(a.string());
  struct Case {
    const char* path;
    bool listed;
  } cases[] = {{"/m/clip.mp4", true},     {"/m/clip.wav", true},   {"/m/p.json", true},
               {"/m/project.wav", true},  {"/m/other.mp4", false}, {"relative.mp4", false},
               {"/m/x/../clip.mp4", false}};  // the route normalises before it asks
  for (const auto& c : cases) EXPECT_EQ(open_project_lists(c.path), c.listed) << c.path;

  // A bare project name lies in the projects folder.
  open_project("b", (dir_ / "projects").string());
  EXPECT_TRUE(open_project_lists("/m/other.mp4"));
  EXPECT_FALSE(open_project_lists("/m/clip.mp4"));
  open_project("../a", (dir_ / "projects" / "b").string());
  EXPECT_FALSE(open_project_lists("/m/clip.mp4"));
}

}  // namespace
}  // namespace quorle::app
