/*
 * Drives one online transcription from dispatch_command to the reply callback, with a scripted
 * fake service standing at the other end. words_segment builds the segment JSON that the service
 * is scripted to return, with timings that fit the one-second clip. The environment overrides and
 * the script have to be in place before the dispatch. The test then blocks on a future until the
 * reply arrives, and checks the split segments first and the recorded progress events after them.
 */
#include "app/online_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "app/dispatcher.h"
#include "testing/fixtures.h"
#include "testing/media_fixtures.h"
#include "testing/online_service.h"

namespace quorle::app {
namespace {

// One segment whose words are the space-separated pieces of `words`, 0.08 s each.
std::string words_segment(const std::string& words) {
  // Times run on without gaps, so the ten pieces used below end at about 0.8 s, inside the 1 s
  // clip. The text is joined without the spaces.
  Json list = Json::array();
  std::string text;
  double at = 0;
  for (std::size_t from = 0; from < words.size();) {
    // find gives npos for the last piece; clamping it to the size makes from end up one past the
    // end, which stops the loop.
    auto space = std::min(words.find(' ', from), words.size());
    std::string w = words.substr(from, space - from);
    list.push_back(Json{{"word", w}, {"start", at}, {"end", at + 0.08}});
    text += w;
    at += 0.08;
    from = space + 1;
  }
  return json::dump(Json::array({Json{{"text", text}, {"start", 0}, {"end", at}, {"words", list}}}));
}

// The command as the page calls it, on an MP4 made here, against the fake
// service and storage on 127.0.0.1.
TEST(OnlineCommand, TranscribesAVideoThroughTheService) {
  testing::FakeOnlineService service;
  testing::TempDir tmp;
  testing::ScopedEnv api("API_URL", service.url());
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  testing::ScopedEnv data("XDG_DATA_HOME", (tmp / "data").string());
  testing::VideoSpec video;
  video.seconds = 1;
  video.width = 64;
  video.height = 48;
  testing::make_test_video(tmp / "clip.mp4", video);
  service.script("/api/transcribe/v11",
                 {testing::FakeOnlineService::transcription(
                     words_segment("这是 一个 很长 的 句子 ， 需要 拆开 来 显示"), "", std::chrono::milliseconds(1200))});

  AppContext app;
  manage_command_state(app.state);
  std::mutex mu;
  std::vector<std::string> events;
  // The emitter may run on another thread than the test, so each access to events takes mu.
  app.emit = [&](const std::string& window, const std::string& event, const Json& payload) {
    std::lock_guard lock(mu);
    events.push_back(window + " " + event + " " + json::dump(payload));
  };
  // A promise can only be moved; sharing it by pointer keeps the reply lambda copyable.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  Json options = {{"audio_file_path", (tmp / "clip.mp4").string()},
                  {"main_language", "zh"},
                  {"api_token", "maker-token"},
                  {"max_line_length", 8},
                  {"audio_duration", 1.0},
                  {"enable_ai_correction", false},
                  {"enable_ai_split", false},
                  {"enable_ai_hot_words_replace", false}};
  Invoke req{"transcribe_audio_online", Json{{"options", options}}, false, "main", nullptr};
  req.reply = [promise](Result<std::string> r) { promise->set_value(std::move(r)); };
  ASSERT_TRUE(dispatch_command(app, std::move(req)));
  auto answer = promise->get_future().get();
  ASSERT_TRUE(answer.ok()) << answer.error();

  auto reply = *json::parse(*answer);
  EXPECT_EQ(reply["success"], true);
  ASSERT_GE(reply["segments"].size(), 2u);  // split by length
  for (const auto& s : reply["segments"]) EXPECT_LE(s["end"].get<double>(), 1.0);
  EXPECT_EQ(service.storage_complaint(), "");

  std::lock_guard lock(mu);
  ASSERT_FALSE(events.empty());
  int ticks = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.rfind("main online-transcript-progress {", 0), 0u) << e;
    // Counts the events without a duration key.
    ticks += e.find("\"duration\"") == std::string::npos;
  }
  EXPECT_GE(ticks, 1);  // the estimate moved while the service worked
  EXPECT_NE(events.back().find(R"("progress":100,"step":5})"), std::string::npos) << events.back();
}

}  // namespace
}  // namespace quorle::app
