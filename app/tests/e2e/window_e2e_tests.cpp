// The window as a user meets it on a 1600x1000 screen: its place on the
// screen, typing in the search field, the playback keys and the export name.

#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "app/tests/e2e/e2e_fixture.h"

namespace keys = quorle::testing::keys;

namespace {

using namespace quorle::e2e;

// A project "talk" (the only one, so start-up opens it) whose current media
// file is a video with its extracted audio under a made-up name.
void write_talk_project(const fs::path& projects) {
  Json segments = Json::array({
      {{"id", "1"}, {"start", 0.0}, {"end", 1.5}, {"text", "公司开会"}},
      {{"id", "2"}, {"start", 1.5}, {"end", 3.0}, {"text", "我们去公园散步"}},
      {{"id", "3"}, {"start", 3.0}, {"end", 4.5}, {"text", "晚上一起吃饭"}},
  });
  const std::string audio = (projects / "talk" / "media" / "talk_a_audio_ab587cec701766b4.wav").string();
  Json media = {{"id", "m1"},
                {"path", "/media/talk_a.mp4"},
                {"name", "talk_a.mp4"},
                {"type", "video"},
                {"audio_path", audio},
                {"segments", segments},
                {"origin_segments", Json::array()}};
  write_json(projects / "talk" / "project.json", {{"id", "p1"},
                                                  {"name", "talk"},
                                                  {"mediaFiles", Json::array({media})},
                                                  {"cutPoints", Json::array()},
                                                  {"createdAt", "2025-01-01T00:00:00.000Z"},
                                                  {"updatedAt", "2025-01-01T00:00:00.000Z"},
                                                  {"audio_path", audio}});
}

const char* kRowValues =
    "return Array.from(document.querySelectorAll('.subtitle-row .texts input')).map(e => e.value).join('|')";
const char* kSelected =
    "const r = document.querySelector('.subtitle-row.selected'); return r ? r.getAttribute('data-index') : 'none'";
const char* kFocus = "const a = document.activeElement; return !a || a === document.body ? 'body' : a.className";

class Window : public E2E {
 protected:
  void open_talk() {
    write_talk_project(projects_);
    launch();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 3", 10s).ok());
  }
};

TEST_F(Window, FitsNineTenthsOfTheScreenCentred) {
  launch();
  if (HasFatalFailure()) return;
  Json rect;
  EXPECT_TRUE(eventually(
      [&] {
        auto r = driver_->window_rect();
        if (r) rect = *r;
        return r && rect.value("width", 0) == 1440 && rect.value("height", 0) == 900;
      },
      10s))
      << rect.dump();
  EXPECT_EQ(rect.value("x", -1), 80);
  EXPECT_EQ(rect.value("y", -1), 50);
  paint();
  shot("fitted");
  // The whole screen, so the picture shows where the window sits on it.
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display);
  quorle::testing::run_tool("ffmpeg", {"-v", "error", "-y", "-f", "x11grab", "-video_size", "1600x1000", "-i", display,
                                       "-frames:v", "1", (shots_ / "fitted-screen.png").string()});
  EXPECT_TRUE(fs::exists(shots_ / "fitted-screen.png"));
}

// Each search text selects its first match; the keys typed next stay in the
// search field, whatever the pace. The keys go to the focused element as a
// keyboard's do (a driver's typing into an element would focus it first).
TEST_F(Window, TypingASearchKeyByKeyLeavesTheLinesAlone) {
  open_talk();
  if (HasFatalFailure()) return;
  const std::string lines = "公司开会|我们去公园散步|晚上一起吃饭";
  ASSERT_EQ(js_string(kRowValues), lines);
  int round = 0;
  for (auto pause : {40ms, 500ms}) {
    ASSERT_TRUE(click(".search-bar .clear").ok());
    ASSERT_TRUE(click(".search-bar .search").ok());
    // "公" first matches line 0, "公园" then line 1.
    for (const char* key : {"公", "园", "散", "步"}) {
      ASSERT_TRUE(driver_->chord({key}).ok());
      std::this_thread::sleep_for(pause);
    }
    EXPECT_TRUE(driver_->wait_for("return document.querySelector('.search-bar .search').value === '公园散步'", 2s).ok())
        << js_string("return document.querySelector('.search-bar .search').value");
    EXPECT_EQ(js_string(kRowValues), lines) << pause.count() << " ms";
    EXPECT_EQ(js_string(kSelected), "1");
    EXPECT_NE(js_string(kFocus).find("search"), std::string::npos) << js_string(kFocus);
    shot("searched-" + std::to_string(++round));
  }
  // Nothing of it reached the stored lines either.
  std::this_thread::sleep_for(1500ms);
  Json stored = read_json(projects_ / "talk" / "project.json")["mediaFiles"][0]["segments"];
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1].value("text", ""), "我们去公园散步");
}

// After the user left a line's field, the arrow keys move between lines and
// never put the caret into one.
TEST_F(Window, ArrowKeysMoveBetweenLinesOutsideTheirFields) {
  open_talk();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(click(".subtitle-row[data-index='0'] .texts input").ok());
  ASSERT_TRUE(eventually([&] { return js_string(kSelected) == "0"; }, 5s)) << js_string(kSelected);
  ASSERT_TRUE(driver_->chord({keys::kEscape}).ok());
  ASSERT_EQ(js_string(kFocus), "body");

  ASSERT_TRUE(driver_->chord({keys::kArrowRight}).ok());
  EXPECT_TRUE(eventually([&] { return js_string(kSelected) == "1"; }, 5s)) << js_string(kSelected);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(js_string(kFocus), "body");
  ASSERT_TRUE(driver_->chord({keys::kArrowRight}).ok());
  EXPECT_TRUE(eventually([&] { return js_string(kSelected) == "2"; }, 5s)) << js_string(kSelected);
  ASSERT_TRUE(driver_->chord({keys::kArrowLeft}).ok());
  EXPECT_TRUE(eventually([&] { return js_string(kSelected) == "1"; }, 5s)) << js_string(kSelected);
  EXPECT_EQ(js_string(kFocus), "body");
  EXPECT_EQ(js_string(kRowValues), "公司开会|我们去公园散步|晚上一起吃饭");
  shot("navigated");
}

// A line that a component cannot draw (a test build makes the marked text fail):
// that row and the subtitle over the player show the error in their place, the
// core's log has it, and the other lines, the search and the saving go on.
TEST_F(Window, AFailingLineLeavesTheRestOfThePageWorking) {
  const std::string bad = "会出错的一行";
  extra_env_.push_back("QUORLE_TEST_FAULT_TEXT=" + bad);
  write_talk_project(projects_);
  const fs::path file = projects_ / "talk" / "project.json";
  // A real (silent) audio file, so the player plays and draws its subtitle.
  const fs::path audio = projects_ / "talk" / "media" / "talk.wav";
  fs::create_directories(audio.parent_path());
  quorle::testing::write_wav_16k(audio, std::vector<std::int16_t>(16000 * 5, 0));
  Json record = read_json(file);
  auto& media = record["mediaFiles"][0];
  media["segments"][1]["text"] = bad;
  media["segments"][1]["start"] = 1.6;  // selecting it puts the playhead on it alone
  media["path"] = audio.string();
  media["name"] = "talk.wav";
  media["type"] = "audio";
  media.erase("audio_path");
  record["audio_path"] = audio.string();
  write_json(file, record);
  // The open project from the first request on: the player may load its media at once.
  write_json(home_ / ".local/share/com.quorle/app.json",
             {{"app_config", {{"currentProject", (projects_ / "talk").string()}}}});
  launch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 3", 10s).ok());
  const char* failed = "return Array.from(document.querySelectorAll('.panel-error')).map(e => e.dataset.panel).join('|')";
  EXPECT_EQ(js_string(failed), "SubtitleRow");
  const std::string shown = js_string("return document.querySelector(\".subtitle-row[data-panel='SubtitleRow']\").innerText");
  EXPECT_NE(shown.find(bad), std::string::npos) << shown;
  EXPECT_NE(shown.find("test fault"), std::string::npos) << shown;
  expect_drawn("failed-row");

  // The other lines still edit, and the edit reaches the file beside the failing line.
  ASSERT_TRUE(click(".subtitle-row[data-index='0'] .texts input").ok());
  ASSERT_TRUE(set_field(".subtitle-row[data-index='0'] .texts input", "公司开大会").ok());
  // A search that selects the failing line moves the player onto it: its subtitle fails too.
  ASSERT_TRUE(click(".search-bar .search").ok());
  ASSERT_TRUE(set_field(".search-bar .search", "出错").ok());
  EXPECT_TRUE(driver_->wait_for("return document.querySelector('.search-bar .matches').textContent.startsWith('1/1')", 5s).ok());
  EXPECT_TRUE(eventually([&] { return js_string(failed) == "SubtitleRow|SubtitleOverlay"; }, 5s)) << js_string(failed);
  EXPECT_TRUE(driver_->find(".play-toggle").ok());
  EXPECT_EQ(js_string(kRowValues), "公司开大会|晚上一起吃饭");  // the failing row has no field
  expect_drawn("failed-overlay");
  EXPECT_TRUE(eventually(
      [&] {
        Json s = read_json(file)["mediaFiles"][0]["segments"];
        return s.size() == 3 && s[0].value("text", "") == "公司开大会" && s[1].value("text", "") == bad &&
               s[2].value("text", "") == "晚上一起吃饭";
      },
      5s))
      << read_json(file).dump();

  // Merging the next line into it gives another text: that row draws as any other again.
  ASSERT_TRUE(click(".search-bar .clear").ok());
  ASSERT_TRUE(click(".subtitle-row[data-index='2'] .texts input").ok());
  ASSERT_TRUE(click(".subtitle-row[data-index='2'] button[title^='将此字幕与上一行合并']").ok());
  EXPECT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 2", 5s).ok());
  EXPECT_EQ(js_string(kRowValues), "公司开大会|" + bad + "晚上一起吃饭");
  expect_drawn("merged");

  const std::string log = slurp(shots_.parent_path() / (shots_.filename().string() + ".log"));
  EXPECT_NE(log.find("[page] [SubtitleRow] 组件出错: SubtitleRow: test fault"), std::string::npos);
  EXPECT_NE(log.find("[page] [SubtitleOverlay] 组件出错"), std::string::npos);
}

// The page's own process, a child of this case's program (found by its home folder).
pid_t web_process_of(const fs::path& home) {
  auto read = [](const fs::path& p) { return slurp(p); };
  const std::string mark = "HOME=" + home.string() + std::string(1, '\0');
  pid_t program = -1;
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string stat = read(e.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    parents.emplace_back(pid, std::atoi(stat.c_str() + close + 4));
    if (read(e.path() / "cmdline").find("--automation") != std::string::npos &&
        read(e.path() / "environ").find(mark) != std::string::npos)
      program = pid;
  }
  for (auto [pid, parent] : parents)
    if (parent == program && read(fs::path("/proc") / std::to_string(pid) / "comm").starts_with("WebKitWebProces"))
      return pid;
  return -1;
}

// When the page's process dies (a crash in the web view), the window does not stay
// black: the page is loaded again and shows the project's lines from its files.
TEST_F(Window, APageWhoseProcessDiedIsLoadedAgain) {
  open_talk();
  if (HasFatalFailure()) return;
  auto rect = driver_->window_rect();
  ASSERT_TRUE(rect.ok()) << rect.error();
  const int x = rect->value("x", 0), y = rect->value("y", 0), w = rect->value("width", 0), h = rect->value("height", 0);
  ASSERT_GT(w, 200);
  ASSERT_GT(h, 200);
  const pid_t web = web_process_of(home_);
  ASSERT_GT(web, 0);
  ASSERT_EQ(::kill(web, SIGKILL), 0);
  const fs::path log = shots_.parent_path() / (shots_.filename().string() + ".log");
  EXPECT_TRUE(eventually([&] { return slurp(log).find("[desktop] 页面进程已结束") != std::string::npos; }, 10s));
  // The driver's session ends with the page: the screen shows what the user sees.
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display);
  const fs::path screen = shots_ / "reloaded-screen.png";
  // the window below its menu bar
  const std::string crop = "crop=" + std::to_string(w) + ":" + std::to_string(h - 60) + ":" + std::to_string(x) + ":" +
                           std::to_string(y + 60);
  EXPECT_TRUE(eventually(
      [&] {
        quorle::testing::run_tool("ffmpeg", {"-v", "error", "-y", "-f", "x11grab", "-video_size", "1600x1000", "-i",
                                             display, "-frames:v", "1", screen.string()});
        return drawn_share(screen, crop) > 0.05;
      },
      20s))
      << drawn_share(screen, crop);
  EXPECT_EQ(read_json(projects_ / "talk" / "project.json")["mediaFiles"][0]["segments"].size(), 3u);
}

TEST_F(Window, ExportIsNamedAfterTheMediaFile) {
  open_talk();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(click(".export-button").ok());
  ASSERT_TRUE(
      driver_->wait_for("return !!document.querySelector('.export-dialog .folder-field input').value", 10s).ok());
  EXPECT_EQ(js_string("return document.querySelector(\".export-dialog input[placeholder='输入文件名']\").value"),
            "talk_a");
  paint();
  shot("export-dialog");
}

}  // namespace
