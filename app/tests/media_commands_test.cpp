// The media and project commands as the page calls them: arguments by key,
// events through the application's sink, error texts as the page sees them.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "testing/fixtures.h"
#include "testing/media_fixtures.h"

namespace quorle::app {
namespace {

namespace fs = std::filesystem;

// The mutex guards the list, which the event sink fills and the tests read.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> seen;  // (window, payload) of subtitle-synthesis-progress
};

// Turns the callback style of dispatch_command into a plain call: the reply callback fulfils a
// promise, and the function blocks on its future until that has happened. A failed command comes
// back as a Result holding the error text, so tests can check failures as well as values.
Result<std::string> call(AppContext& app, const std::string& name, Json payload) {
  // The promise is shared because a promise can only be moved, while a callback kept in a
  // std::function must be copyable.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  Invoke req{name, std::move(payload), false, "main", nullptr};
  req.reply = [promise](Result<std::string> r) { promise->set_value(std::move(r)); };
  EXPECT_TRUE(dispatch_command(app, std::move(req)));
  return future.get();
}

// Gives each test its own folder, command state and event list. The sink keeps only the subtitle
// progress events, together with the window they were addressed to, and drops the rest.
struct Commands : ::testing::Test {
  testing::TempDir dir;
  AppContext app;
  Events events;
  void SetUp() override {
    manage_command_state(app.state);
    app.emit = [this](const std::string& window, const std::string& event, const Json& payload) {
      std::lock_guard lock(events.mu);
      if (event == "subtitle-synthesis-progress") events.seen.emplace_back(window, payload);
    };
  }
};

// Each segment is a pair of start and length in seconds, naming a stretch to cut out. The opening
// words of an error tell how far the command got: creating the editor, adding a segment, or
// exporting.
TEST_F(Commands, RemoveVideoSegmentsErrorTexts) {
  const auto video = dir / "in.mp4";
  testing::make_test_video(video, {.seconds = 3, .width = 64, .height = 48, .fps = 5});
  const auto out = (dir / "out.mp4").string();
  // The pair 0, 60 reaches past the end of the 3 s clip and so leaves nothing to export. In the
  // third case the first pair is valid, which shows that one bad pair fails the whole call. The
  // missing input is reported even though its segment list is empty.
  const struct {
    const char* name;
    std::string input;
    Json segments;
    std::string error;
  } cases[] = {
      {"everything removed", video.string(), Json::array({Json::array({0, 60})}),
       "Failed to export video: Invalid input file: No content remaining after cuts"},
      {"empty length", video.string(), Json::array({Json::array({3, 0})}),
       "Failed to add segment: Invalid segment: start=3, length=0"},
      {"second pair negative", video.string(), Json::array({Json::array({2, 1}), Json::array({-1, 2})}),
       "Failed to add segment: Invalid segment: start=-1, length=2"},
      {"missing input", (dir / "none.mp4").string(), Json::array(),
       "Failed to create video editor: Invalid input file: File does not exist: " + (dir / "none.mp4").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        call(app, "remove_video_segments", {{"inputPath", c.input}, {"outputPath", out}, {"segments", c.segments}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // None of the failed calls above may leave an output file behind, and they all named the same
  // path. This check must stay ahead of the successful call, which writes there.
  EXPECT_FALSE(fs::exists(out));
  // Cutting 1 s from second 1 leaves 3 - 1 = 2 s. At 5 frames a second a frame lasts 0.2 s, so the
  // tolerance of 0.25 allows the length to be off by one frame.
  auto ok =
      call(app, "remove_video_segments",
           {{"inputPath", video.string()}, {"outputPath", out}, {"segments", Json::array({Json::array({1, 1})})}});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, "null");
  EXPECT_NEAR(testing::probe_media(out).duration, 2, 0.25);
}

TEST_F(Commands, BurnSubtitlesSendsProgressToTheMainWindow) {
  const auto video = dir / "in.mp4";
  testing::make_test_video(video, {.seconds = 1, .width = 64, .height = 48, .fps = 5});
  auto r = call(app, "burn_subtitles",
                {{"videoPath", video.string()},
                 {"srtContent", "1\n00:00:00,000 --> 00:00:01,000\nHi\n"},
                 {"outputPath", (dir / "out.mp4").string()},
                 {"style", nullptr}});
  ASSERT_TRUE(r.ok()) << r.error();
  std::lock_guard lock(events.mu);
  // Only the first and last events are fixed, along with a minimum count, because the number of
  // progress steps in between may vary.
  ASSERT_GE(events.seen.size(), 4u);
  EXPECT_EQ(events.seen.front().first, "main");
  EXPECT_EQ(events.seen.front().second, Json::parse(R"({"current_time":0,"percentage":0,"stage":"analyzing",
                                                         "total_time":1})"));
  EXPECT_EQ(events.seen.back().second["stage"], "complete");
  EXPECT_EQ(events.seen.back().second["percentage"], 100.0);
}

TEST_F(Commands, EstimateAndProjectFiles) {
  // A thousand letters are no playable video, and the duration below is null, so the estimate has
  // to come from the file's size and the export settings.
  testing::write_file(dir / "m.bin", std::string(1000, 'x'));
  auto est = call(app, "estimate_export_size",
                  {{"mediaFiles", Json::array({{{"id", "m"},
                                                {"path", (dir / "m.bin").string()},
                                                {"name", "m"},
                                                {"type", "video"},
                                                {"duration", nullptr}}})},
                   {"cutPoints", Json::array()},
                   {"exportSettings",
                    {{"title", ""},
                     {"export_path", ""},
                     {"resolution", ""},
                     {"codec", "libx264"},
                     {"format", ""},
                     {"frame_rate", ""},
                     {"quality", "medium"},
                     {"include_audio", true}}}});
  ASSERT_TRUE(est.ok()) << est.error();
  // With libx264 at medium quality and no cut points, the 1000 bytes are estimated at seven
  // tenths, 700.
  EXPECT_EQ(*est, "700");

  const auto file = (dir / "p.json").string();
  // The project travels as a string, not as an object. Loading therefore answers a JSON string in
  // which the quotes of the saved text are escaped.
  ASSERT_TRUE(call(app, "save_project", {{"projectData", "{\"a\":1}"}, {"filePath", file}}).ok());
  auto loaded = call(app, "load_project", {{"filePath", file}});
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, "\"{\\\"a\\\":1}\"");
}

}  // namespace
}  // namespace quorle::app
