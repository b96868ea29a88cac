/*
 * Exercises listing, deleting, moving and downloading speech models on real files in a temporary
 * home folder. Replies are compared as text, and events are recorded as window, name and payload
 * joined in one string. Files planted under the models folder stand for downloads, while the
 * download test fetches one from a local HTTP server.
 */
#include "app/model_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "app/dispatcher.h"
#include "app/tests/command_call.h"
#include "testing/local_server.h"

namespace quorle::app {
namespace {

namespace fs = std::filesystem;

// The model commands as the page calls them, with their events.
class ModelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quorle-modelcmd-XXXXXX").string();
    // HOME is pointed at this folder below, which is what puts the default models folder at
    // Documents/quorle/models inside it.
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    manage_command_state(app_.state);
    app_.emit = [this](const std::string& window, const std::string& event, const Json& payload) {
      // The lock lets the sink be called from a thread other than the test's.
      std::lock_guard lock(mu_);
      events_.push_back(window + " " + event + " " + json::dump(payload));
    };
    models_ = root_ / "Documents" / "quorle" / "models";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string call(const std::string& name, Json payload) {
    return call_command(app_, name, std::move(payload));
  }
  static void put(const fs::path& p, std::size_t n) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(n, 'm');
  }

  fs::path root_, models_;
  AppContext app_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(ModelCommands, ListDeleteAndFolders) {
  EXPECT_EQ(call("get_model_dir_path", Json::object()), "OK " + json::dump(models_.string()));
  // The file name is reduced to the model's name: the ggml- prefix, the -q5_0 suffix and the
  // extension go, which leaves medium. The same short name later deletes this file.
  put(models_ / "ggml-medium-q5_0.bin", 10);
  put(models_ / "ggml-base.bin", 10);
  EXPECT_EQ(call("get_downloaded_models", Json::object()), R"(OK ["base","medium"])");
  EXPECT_EQ(call("ensure_model_cache_preserved", Json::object()), R"(OK "Model cache verified - 2 models accessible")");
  EXPECT_EQ(call("delete_model", {{"model", "medium"}}), "OK null");
  // A name with a path in it is refused, and the listing that follows shows base still in place.
  EXPECT_EQ(call("delete_model", {{"model", "../models"}}), "ERR Invalid model name '../models': it must be a plain name");
  EXPECT_EQ(call("get_downloaded_models", Json::object()), R"(OK ["base"])");

  const fs::path moved = root_ / "elsewhere" / "models";
  // The command adds a models folder under the path it is given and copies the existing files
  // there. The originals stay where they were.
  EXPECT_EQ(call("set_model_dir_path", {{"path", (root_ / "elsewhere").string()}}), "OK " + json::dump(moved.string()));
  EXPECT_TRUE(fs::exists(moved / "ggml-base.bin"));
  EXPECT_TRUE(fs::exists(models_ / "ggml-base.bin"));
  EXPECT_EQ(call("get_model_cache_dir_path", Json::object()), "OK " + json::dump(moved.string()));
}

TEST_F(ModelCommands, DownloadEventsGoToEveryWindow) {
  testing::LocalServer server;
  std::string model(1'000'000, 'd');
  server.routes().Get("/models/ggml-tiny.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(model, "application/octet-stream");
  });
  server.start();
  ::setenv("DOLVIN_MODEL_BASE_URL", server.url("/models").c_str(), 1);
  EXPECT_EQ(call("download_model_if_needed", {{"model", "tiny"}}), "OK " + json::dump((models_ / "ggml-tiny.bin").string()));
  ASSERT_FALSE(events_.empty());
  // The start event comes first, with 0 as its last value, and the completion comes last; whatever
  // lies between is left open.
  EXPECT_EQ(events_.front(), std::string(kEveryWindow) + R"( model-download-start ["tiny","ggml-tiny.bin",0])");
  EXPECT_EQ(events_.back(), std::string(kEveryWindow) + R"( model-download-complete "tiny")");
  ::unsetenv("DOLVIN_MODEL_BASE_URL");
}

}  // namespace
}  // namespace quorle::app
