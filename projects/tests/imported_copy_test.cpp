// A media file imported into a project is the user's own copy: another
// user's 0666 or set-id source gives a copy with a new document's mode, which
// that user cannot write into, and the copy takes its name only whole.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "projects/project_media.h"
#include "testing/shared_folder.h"

namespace quorle::projects {
namespace {

namespace fs = std::filesystem;
using testing::SharedHome;

TEST(ImportedCopy, TakesANewDocumentsModeNeverTheSources) {
  if (auto why = SharedHome::unavailable()) GTEST_SKIP() << *why;
  const std::string video(300'000, 'v');
  for (const mode_t source_mode : {0644u, 0666u, 06777u, 0600u}) {
    SCOPED_TRACE("the neighbour's source of mode " + std::to_string(source_mode));
    SharedHome home;
    const fs::path source = home.home() / "theirs" / "clip.mp4";
    fs::create_directories(source.parent_path());
    testing::write_file(source, video);
    ASSERT_EQ(::chown(source.c_str(), testing::kNeighbour, testing::kNeighbour), 0);
    ASSERT_EQ(::chmod(source.c_str(), source_mode), 0);
    const std::string answer = home.as_user([&] {
      ::setenv("XDG_DATA_HOME", (home.home() / "data").c_str(), 1);
      auto r = import_media_file(source.string(), "proj");
      return r.ok() ? "OK " + *r : r.error();
    });
    EXPECT_EQ(home.harmed(), "");
    if (source_mode == 0600u) {
      // Unreadable to the user: refused, and nothing left under a name.
      EXPECT_TRUE(answer.starts_with("Failed to copy file to project directory: ")) << answer;
      const fs::path media = home.home() / "data" / "com.quorle" / "proj" / "media";
      EXPECT_TRUE(!fs::exists(media) || fs::is_empty(media));
      continue;
    }
    ASSERT_TRUE(answer.starts_with("OK ")) << answer;
    EXPECT_EQ(SharedHome::not_users_own(answer.substr(3), video, 0644), "");
  }
}

}  // namespace
}  // namespace quorle::projects
