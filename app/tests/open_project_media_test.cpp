// Which files the media route may serve for the open project.

#include "app/open_project_media.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <variant>

#include "app/context.h"
#include "platform/http_client.h"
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
  } cases[] = {{"/m/clip.mp4", true},   {"/m/clip.wav", true},   {"/m/p.json", true},        {"/m/project.wav", true},
               {"/m/other.mp4", false}, {"relative.mp4", false}, {"/m/x/../clip.mp4", false}};  // the route normalises
                                                                                                // before it asks
  for (const auto& c : cases) EXPECT_EQ(open_project_lists(c.path), c.listed) << c.path;

  // A bare project name lies in the projects folder.
  open_project("b", (dir_ / "projects").string());
  EXPECT_TRUE(open_project_lists("/m/other.mp4"));
  EXPECT_FALSE(open_project_lists("/m/clip.mp4"));
  open_project("../a", (dir_ / "projects" / "b").string());
  EXPECT_FALSE(open_project_lists("/m/clip.mp4"));
}

// The page stores the folder, quorle-cli and older pages may store the name:
// either way the project is found in the folder its name makes.
TEST_F(OpenProjectMedia, TheOpenProjectIsFoundInTheFolderItsNameMakes) {
  const fs::path projects = dir_ / "projects";
  write_project(projects / "批量_测试_项目_一", Json{{"mediaFiles", {{{"path", "/m/spaced.mp4"}}}}});
  write_project(projects / "a b", Json{{"mediaFiles", {{{"path", "/m/literal.mp4"}}}}});
  write_project(projects / "a_b", Json{{"mediaFiles", {{{"path", "/m/folded.mp4"}}}}});
  const struct {
    std::string current;
    const char* path;
    bool listed;
  } cases[] = {
      {"批量 测试 项目 一", "/m/spaced.mp4", true},
      {(projects / "批量_测试_项目_一").string(), "/m/spaced.mp4", true},
      {(projects / "批量 测试 项目 一").string(), "/m/spaced.mp4", true},
      // A folder that exists under the name as written is that folder.
      {(projects / "a b").string(), "/m/literal.mp4", true},
      {(projects / "a b").string(), "/m/folded.mp4", false},
      {"a  b", "/m/folded.mp4", true},
      {"..", "/m/spaced.mp4", false},
      {(projects / "gone").string(), "/m/spaced.mp4", false},
  };
  for (const auto& c : cases) {
    open_project(c.current, projects.string());
    EXPECT_EQ(open_project_lists(c.path), c.listed) << c.current << " " << c.path;
  }
}

std::pair<long, std::string> get(const std::string& url) {
  platform::http::Options o;
  o.total_timeout = std::chrono::seconds(20);
  auto r = platform::http::fetch({"GET", url, {}, ""}, o);
  auto* ok = std::get_if<platform::http::Response>(&r);
  if (!ok) return {-1, ""};
  return {ok->head.status, ok->body};
}

long status_of(const std::string& url) { return get(url).first; }

TEST_F(OpenProjectMedia, RouteServesListedFilesWhereThePageMayReadAndMediaAnywhere) {
  // HOME is the scratch folder: its Documents and Downloads are in the page's
  // file scope, .ssh and other folders are not. The scratch folder itself may
  // lie in the temporary folder, which the scope admits: that moves away.
  fs::create_directories(dir_ / "tmp");
  ScopedEnv tmp("TMPDIR", (dir_ / "tmp").string());
  const fs::path project = dir_ / "Documents" / "quorle" / "p";
  fs::create_directories(project / "media");
  fs::create_directories(dir_ / ".ssh");
  fs::create_directories(dir_ / "Downloads");
  fs::create_directories(dir_ / "elsewhere");
  const fs::path key = dir_ / ".ssh" / "id_rsa", inner = project / "media" / "clip.mp4",
                 downloaded = dir_ / "Downloads" / "d.mp4", outside = dir_ / "elsewhere" / "e.mp4",
                 shouting = dir_ / "elsewhere" / "F.MOV", notes = dir_ / "elsewhere" / "notes.txt",
                 link = project / "media" / "key.mp4", named_link = dir_ / "elsewhere" / "key.wav";
  const fs::path fake = dir_ / "elsewhere" / "fake.mp4";
  for (const auto& f : {key, inner, downloaded, notes, fake}) write_file(f, "bytes of " + f.filename().string());
  // Media outside every scope is served by what it holds, not by its name.
  write_file(outside, std::string("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24) + "bytes of e.mp4");
  write_file(shouting, std::string("\0\0\0\x14" "ftypqt  \0\0\x02\0qt  ", 20));
  fs::create_symlink(key, link);
  fs::create_symlink(key, named_link);
  Json files = Json::array();
  for (const auto& f : {key, inner, downloaded, outside, shouting, notes, link, named_link, fake})
    files.push_back({{"path", f.string()}});
  write_project(project, Json{{"mediaFiles", files}});
  open_project(project.string());

  auto route = platform::MediaRoute::start(open_project_lookup(generate_app_context().acl, "main"));
  ASSERT_TRUE(route.ok()) << route.error();
  const struct {
    fs::path file;
    long status;
  } cases[] = {
      {inner, 200},       // inside the project folder
      {downloaded, 200},  // in the file scope
      {key, 404},         // listed, but the page may not read it
      {outside, 200},     // a media file outside every scope
      {shouting, 200},
      {notes, 404},       // outside every scope and no media
      {fake, 404},        // a text file renamed fake.mp4
      {link, 404},        // inside the project, leading out of every scope
      {named_link, 404},  // a media name leading to a file that is none
      {project / "project.json", 404},  // not listed
  };
  for (const auto& c : cases) EXPECT_EQ(status_of((*route)->url_for(c.file.string())), c.status) << c.file;
  EXPECT_EQ(get((*route)->url_for(outside.string())).second, testing::read_file(outside));
}

// The containers the import takes, by their first bytes; text is none of them.
TEST_F(OpenProjectMedia, MediaIsKnownByItsFirstBytes) {
  const struct {
    const char* what;
    std::string bytes;
    bool media;
  } cases[] = {
      {"mp4", std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24), true},
      {"mov without ftyp", std::string("\0\0\0\x08" "wide\0\0\0\x08" "mdat", 16), true},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81", true},
      {"wav", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), true},
      {"mp3 with a tag", "ID3\x04\0\0\0\0\0\0", true},
      {"mp3 frame", "\xFF\xFB\x90\x64\0\0", true},
      {"aac", "\xFF\xF1\x50\x80\x02\x1F", true},
      {"text", "bytes of fake.mp4", false},
      {"text that reads like a box", "I'm free to go", false},
      {"riff that is no wave", std::string("RIFF\x24\0\0\0AVI LIST", 16), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    write_file(dir_ / "f", c.bytes);
    const int fd = ::open((dir_ / "f").c_str(), O_RDONLY);
    EXPECT_EQ(holds_media(fd), c.media) << c.what;
    ::close(fd);
  }
}

TEST_F(OpenProjectMedia, ALinkFlippedWhileThePageReadsNeverServesTheFileOutside) {
  const fs::path project = dir_ / "elsewhere" / "p";
  const fs::path inner = project / "clip.mp4", link = project / "flip.mp4", outside = "/etc/passwd";
  ASSERT_TRUE(fs::exists(outside));
  fs::create_directories(project);
  write_file(inner, "inside");
  fs::create_symlink(inner, link);
  write_project(project, Json{{"mediaFiles", {{{"path", link.string()}}}}});
  open_project(project.string());
  auto route = platform::MediaRoute::start(open_project_lookup(generate_app_context().acl, "main"));
  ASSERT_TRUE(route.ok()) << route.error();
  const std::string url = (*route)->url_for(link.string());
  ASSERT_EQ(get(url), std::pair(200L, std::string("inside")));

  // Another process swaps the link between the file inside and the one outside,
  // each swap a rename, so the link always exists.
  std::atomic<bool> stop = false;
  std::thread flipper([&] {
    const fs::path next = project / ".flip.next";
    for (bool out = true; !stop; out = !out) {
      std::error_code ec;
      fs::remove(next, ec);
      fs::create_symlink(out ? outside : inner, next, ec);
      fs::rename(next, link, ec);
    }
  });
  int served = 0, other = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i) {
    auto [status, body] = get(url);
    if (status == 200 && body == "inside")
      ++served;
    else if (status != 404 || !body.empty())
      ++other;
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(other, 0) << "answers holding something else";
  EXPECT_GT(served, 0);
}

}  // namespace
}  // namespace quorle::app
