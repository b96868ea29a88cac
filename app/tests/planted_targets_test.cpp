// The page's writes and the first start's hot words in a folder another user
// may write to: whatever the neighbour plants under the name, the user's
// private file and the neighbour's own file keep their bytes, no call waits
// on a pipe, and a call that answers success leaves the user's own file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "app/context.h"
#include "app/page_plugins.h"
#include "app/shell_services.h"
#include "testing/shared_folder.h"

namespace quorle::app {
namespace {

namespace fs = std::filesystem;
using testing::Planted;
using testing::SharedHome;

constexpr const char* kText = "1\n00:00:00,000 --> 00:00:01,000\nline\n\n";

struct Write {
  const char* name;
  bool append;
};

// What the page asks for, as the user; "OK" or the error.
std::string page_write(const SharedHome& home, const fs::path& target, bool append) {
  return home.as_user([&]() -> std::string {
    const platform::acl::Grants grants = resolved_grants();
    const platform::acl::Scope* scopes[] = {&grants.global_scopes.at("fs")};
    auto r = call_file_plugin("plugin:fs|write_text_file",
                              Json{{"path", target.string()}, {"data", kText}, {"append", append}}, scopes);
    return r.ok() ? "OK" : r.error();
  });
}

TEST(PlantedTargets, PageWritesNeverGoThroughWhatANeighbourPlanted) {
  if (auto why = SharedHome::unavailable()) GTEST_SKIP() << *why;
  for (const Write w : {Write{"write", false}, Write{"append", true}}) {
    for (const auto& mode : testing::kSharedModes) {
      for (const Planted planted : testing::kPlantings) {
        SCOPED_TRACE(std::string(w.name) + " in a folder " + mode.name + " with " + testing::planted_name(planted));
        SharedHome home;
        const fs::path folder = home.home() / "Documents" / "export", target = folder / "project.srt";
        home.share(folder, mode);
        home.plant(target, planted);
        const std::string answer = page_write(home, target, w.append);
        EXPECT_EQ(home.harmed(), "");
        ASSERT_NE(answer, "") << "the call hung";
        if (answer == "OK") {
          EXPECT_EQ(SharedHome::not_users_own(target, kText, 0644), "");
        } else {
          // A refusal names the place and leaves it as planted.
          EXPECT_NE(answer.find(target.string()), std::string::npos) << answer;
          EXPECT_TRUE(w.append || mode.mode & S_ISVTX) << "only an append or a sticky folder refuses: " << answer;
        }
      }
    }
  }
}

TEST(PlantedTargets, AnAppendContinuesOnlyTheUsersOwnFile) {
  if (auto why = SharedHome::unavailable()) GTEST_SKIP() << *why;
  SharedHome home;
  const fs::path folder = home.home() / "Documents" / "export", target = folder / "log.txt",
                 own_link = folder / "latest.txt";
  home.share(folder, testing::kSharedModes[0]);
  ASSERT_EQ(page_write(home, target, true), "OK");
  ASSERT_EQ(page_write(home, target, true), "OK");
  EXPECT_EQ(SharedHome::not_users_own(target, std::string(kText) + kText, 0644), "");
  // The user's own link is followed, in any folder.
  ASSERT_EQ(::symlink(target.c_str(), own_link.c_str()), 0);
  ASSERT_EQ(::lchown(own_link.c_str(), testing::kUser, testing::kUser), 0);
  ASSERT_EQ(page_write(home, own_link, true), "OK");
  EXPECT_EQ(SharedHome::not_users_own(target, std::string(kText) + kText + kText, 0644), "");
  EXPECT_TRUE(fs::is_symlink(own_link));
}

TEST(PlantedTargets, HotWordsAreMadeBesideALinkNeverThroughIt) {
  if (auto why = SharedHome::unavailable()) GTEST_SKIP() << *why;
  for (const auto& mode : testing::kSharedModes) {
    for (const Planted planted : {Planted::LinkToSecret, Planted::NeighboursFile, Planted::Pipe}) {
      SCOPED_TRACE(std::string("a data folder ") + mode.name + " with " + testing::planted_name(planted));
      SharedHome home;
      const fs::path data = home.home() / ".local" / "share" / "com.quorle", file = data / "hot_words.json",
                     not_yet = home.home() / ".profile";
      home.share(data, mode);
      if (planted == Planted::LinkToSecret) {
        // A link to a file the user does not have yet: a write through it would make it.
        ASSERT_EQ(::symlink(not_yet.c_str(), file.c_str()), 0);
        ASSERT_EQ(::lchown(file.c_str(), testing::kNeighbour, testing::kNeighbour), 0);
      } else {
        home.plant(file, planted);
      }
      const std::string answer = SharedHome::as_user(
          [&] {
            auto r = ensure_hot_words_file(data);
            return r.ok() ? std::string("OK") : r.error();
          },
          home.home());
      EXPECT_EQ(home.harmed(), "");
      EXPECT_FALSE(fs::exists(fs::symlink_status(not_yet))) << "made through the link";
      ASSERT_NE(answer, "") << "the start hung";
      if (answer == "OK") {
        EXPECT_EQ(SharedHome::not_users_own(file, "[]", 0644), "");
      } else {
        EXPECT_TRUE(mode.mode & S_ISVTX) << answer;
      }
    }
  }
}

}  // namespace
}  // namespace quorle::app
