#include "app/batch_commands.h"

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/tests/command_call.h"
#include "testing/fixtures.h"

namespace quorle::app {
namespace {

class BatchCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    manage_command_state(app_.state);
    std::filesystem::create_directories(app_json_.parent_path());
  }
  std::string call(const std::string& name, Json payload) { return call_command(app_, name, std::move(payload)); }

  testing::TempDir data_;
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().string()};
  std::filesystem::path app_json_ = data_.path() / "com.quorle" / "app.json";
  AppContext app_;
};

TEST_F(BatchCommands, AStoredRunOfAnEarlierProcessComesBackPaused) {
  EXPECT_EQ(call("get_batch_transcription_task", Json::object()), "OK null");
  testing::write_file(app_json_, R"({"batch_transcription_task":{"id":"batch_1","status":"running","total_files":1,
    "completed_files":0,"failed_files":0,"files":[{"id":"a","path":"/a.mp4","name":"a.mp4","status":"transcribing",
    "error":null,"output_path":null,"srt_path":null,"json_path":null}],"config":{"model":"m","language":"zh",
    "project_name":"p","max_subtitle_length":20,"export_directory":""},"started_at":"S","completed_at":null,
    "current_file_index":0,"current_file_progress":10.5,"current_stage":"t"}})");
  const std::string reply = call("get_batch_transcription_task", Json::object());
  EXPECT_TRUE(reply.starts_with(R"(OK {"id":"batch_1","status":"paused","total_files":1,)")) << reply;
  EXPECT_TRUE(reply.ends_with(R"("current_file_progress":10.5,"current_stage":"t"})")) << reply;
  EXPECT_NE(reply.find(R"("status":"pending")"), std::string::npos) << reply;
  EXPECT_NE(testing::read_file(app_json_).find(R"("status": "paused")"), std::string::npos);

  testing::write_file(app_json_, R"({"batch_translation_task":42})");
  EXPECT_EQ(call("get_batch_translation_task", Json::object()), "OK null");
  EXPECT_EQ(call("pause_batch_translation", Json{{"taskId", "nope"}}), "OK null");
  EXPECT_EQ(testing::read_file(app_json_), R"({"batch_translation_task":42})");
}

}  // namespace
}  // namespace quorle::app
