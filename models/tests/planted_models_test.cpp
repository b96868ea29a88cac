// The model store in a models folder another user may write to (a studio's
// shared 2775 folder, one open to all, a sticky one): the download's part
// file and final name, and the copy of every model into a newly chosen
// folder. Whatever the neighbour plants there, the user's private file and
// the neighbour's own file keep their bytes, nothing waits on a pipe, and a
// success leaves the user's own complete model with a new document's mode.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "models/download.h"
#include "models/folders.h"
#include "platform/no_links.h"
#include "testing/local_server.h"
#include "testing/shared_folder.h"

namespace quorle::models {
namespace {

namespace fs = std::filesystem;
using testing::Planted;
using testing::SharedHome;

std::string model_bytes() {
  std::string s(1'200'000, '\0');
  std::uint32_t x = 7;
  for (auto& c : s) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  return s;
}
const std::string kModel = model_bytes();

TEST(PlantedModels, ADownloadWritesOnlyItsOwnPartFileAndModel) {
  if (auto why = SharedHome::unavailable()) GTEST_SKIP() << *why;
  testing::LocalServer server;
  server.routes().Get("/ggml-tiny.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("ETag", "\"v1\"");
    res.set_content(kModel, "application/octet-stream");
  });
  server.start();
  for (const char* at : {"ggml-tiny.part", "ggml-tiny.bin", "ggml-tiny.part.validator"}) {
    for (const auto& mode : testing::kSharedModes) {
      for (const Planted planted : testing::kPlantings) {
        SCOPED_TRACE(std::string(testing::planted_name(planted)) + " as " + at + " in a folder " + mode.name);
        SharedHome home;
        const fs::path models = home.home() / "Documents" / "quorle" / "models", model = models / "ggml-tiny.bin";
        home.share(models, mode);
        home.plant(models / at, planted);
        const std::string answer = home.as_user([&] {
          DownloadConfig config = default_download_config();
          config.cdn_domains.clear();
          config.pause = [](std::chrono::milliseconds) {};
          auto r = download_model_resumable({}, "tiny", server.url("/ggml-tiny.bin"), model, config);
          return r.ok() ? std::string("OK") : r.error();
        });
        EXPECT_EQ(home.harmed(), "");
        ASSERT_NE(answer, "") << "the download hung";
        if (answer == "OK") {
          EXPECT_EQ(SharedHome::not_users_own(model, kModel, 0644), "");
        } else {
          // Only a planted part file, or a sticky folder's entry the user may not replace, stops it.
          if (std::string(at) == "ggml-tiny.part") {
            EXPECT_EQ(answer, "Failed to open part file: " + platform::not_own_file_text(models / at));
          } else {
            EXPECT_TRUE(mode.mode & S_ISVTX) << answer;
          }
          EXPECT_FALSE(fs::exists(fs::symlink_status(model)) && SharedHome::not_users_own(model, kModel, 0644) == "");
        }
      }
    }
  }
}

TEST(PlantedModels, AMovedModelFolderIsCopiedBesideWhatANeighbourPlanted) {
  if (auto why = SharedHome::unavailable()) GTEST_SKIP() << *why;
  for (const auto& mode : testing::kSharedModes) {
    for (const Planted planted : testing::kPlantings) {
      SCOPED_TRACE(std::string(testing::planted_name(planted)) + " in a new folder " + mode.name);
      SharedHome home;
      const fs::path old_models = home.home() / "Documents" / "quorle" / "models",
                     next = home.home() / "studio" / "models";
      home.share(old_models, testing::kSharedModes[0]);
      ::chmod(old_models.c_str(), 0755);
      testing::write_file(old_models / "ggml-small.bin", kModel);
      // Another user's mode, even a set-id one, is never the copy's.
      ASSERT_EQ(::chown((old_models / "ggml-small.bin").c_str(), testing::kUser, testing::kUser), 0);
      ASSERT_EQ(::chmod((old_models / "ggml-small.bin").c_str(), 06777), 0);
      home.share(next, mode);
      home.plant(next / "ggml-small.bin", planted);
      const std::string answer = home.as_user([&] {
        ::setenv("XDG_DATA_HOME", (home.home() / "data").c_str(), 1);
        auto r = set_model_dir_path(next.string());
        return r.ok() ? std::string("OK") : r.error();
      });
      EXPECT_EQ(home.harmed(), "");
      ASSERT_NE(answer, "") << "the move hung";
      if (answer == "OK") {
        EXPECT_EQ(SharedHome::not_users_own(next / "ggml-small.bin", kModel, 0644), "");
      } else {
        EXPECT_TRUE(mode.mode & S_ISVTX) << answer;
      }
    }
  }
}

}  // namespace
}  // namespace quorle::models
