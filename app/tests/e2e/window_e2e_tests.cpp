// The window as a user meets it on a 1600x1000 screen: its place on the
// screen, typing in the search field, the playback keys and the export name.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/tests/e2e/e2e_fixture.h"
#include "testing/media_fixtures.h"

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

// A quiet tone, so the waveform has something to draw.
void write_tone(const fs::path& wav, int seconds) {
  std::vector<std::int16_t> samples(16000 * seconds);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::int16_t((i / 20 % 2 ? 1 : -1) * 3000);
  fs::create_directories(wav.parent_path());
  quorle::testing::write_wav_16k(wav, samples);
}

// A row's clock: HH:MM:SS.cc, hundredths rounded down.
std::string badge_time(double seconds) {
  const long cs = long(std::floor(seconds * 100 + 1e-6));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld.%02ld", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
  return buf;
}

// True when the focus is inside the element `css` names.
std::string focus_in(const std::string& css) {
  return "const d = document.querySelector(\"" + css + "\"); return !!d && d.contains(document.activeElement)";
}
const char* kFocusText =
    "const a = document.activeElement; return !a ? '' : a.tagName + ':' + (a.className || '') + ':' + "
    "(a.tagName === 'INPUT' ? a.placeholder : a.textContent.trim())";

class Window : public E2E {
 protected:
  void open_talk() {
    write_talk_project(projects_);
    launch();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 3", 10s).ok());
  }

  std::string stored_text(int line) {
    Json segs = read_json(projects_ / "talk" / "project.json")["mediaFiles"][0]["segments"];
    return segs.size() > std::size_t(line) ? segs[line].value("text", "") : "";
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
    EXPECT_TRUE(driver_->wait_for("return document.querySelector('.search-bar .search').value === '公园散步'", 10s).ok())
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

// The web processes of this case's program (found by its home folder): the
// page's own and any the web view keeps ready beside it.
std::vector<pid_t> web_processes_of(const fs::path& home) {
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
  std::vector<pid_t> out;
  for (auto [pid, parent] : parents)
    if (parent == program && read(fs::path("/proc") / std::to_string(pid) / "comm").starts_with("WebKitWebProces"))
      out.push_back(pid);
  return out;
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
  const std::vector<pid_t> web = web_processes_of(home_);
  ASSERT_FALSE(web.empty());
  for (pid_t pid : web) ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const fs::path log = shots_.parent_path() / (shots_.filename().string() + ".log");
  EXPECT_TRUE(eventually([&] { return slurp(log).find("[desktop] 页面进程已结束") != std::string::npos; }, 30s));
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

// The export is named after the media file, and once written a notice names
// the file, also when the desktop's opener shows nothing (as here: an
// xdg-open that does nothing).
TEST_F(Window, ExportIsNamedAfterTheMediaFile) {
  fs::create_directories(home_ / "bin");
  quorle::testing::write_script(home_ / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
  const char* path = std::getenv("PATH");
  extra_env_ = {"PATH=" + (home_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")};
  open_talk();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(click(".export-button").ok());
  ASSERT_TRUE(
      driver_->wait_for("return !!document.querySelector('.export-dialog .folder-field input').value", 10s).ok());
  EXPECT_EQ(js_string("return document.querySelector(\".export-dialog input[placeholder='输入文件名']\").value"),
            "talk_a");
  paint();
  shot("export-dialog");
  const fs::path srt = fs::path(js_string("return document.querySelector('.export-dialog .folder-field input').value")) / "talk_a.srt";
  ASSERT_TRUE(click(".export-dialog .primary").ok());
  EXPECT_TRUE(driver_->wait_for("return Array.from(document.querySelectorAll('.toast')).some(t => t.textContent === '字幕导出成功：' + " +
                                    Json(srt.string()).dump() + ")",
                                10s)
                  .ok())
      << js_string("return document.querySelector('.toaster').innerText");
  EXPECT_TRUE(fs::exists(srt)) << srt;
}

// At 1440 x 900 the tools row stays inside the editor's column (it ran over
// the style editor's first label), and the replace fields keep their place
// whether the search matches, matches nothing or is empty.
TEST_F(Window, ToolsRowAndSearchFieldsKeepTheirPlaces) {
  open_talk();
  if (HasFatalFailure()) return;
  auto right_of = [&](const std::string& css) {
    auto r = driver_->execute("const all = document.querySelectorAll(arguments[0]); "
                              "return Math.max(...Array.from(all).map(e => e.getBoundingClientRect().right))",
                              Json::array({css}));
    return r && r->is_number() ? r->get<double>() : -1.0;
  };
  const double pane = right_of(".editor-pane");
  ASSERT_GT(pane, 0);
  EXPECT_LE(right_of(".tools-row button"), pane);
  EXPECT_LE(right_of(".search-bar > *"), pane);

  const std::string place =
      "const b = document.querySelector('.replace-from').getBoundingClientRect(); return b.left + ',' + b.top";
  const std::string idle = js_string(place);
  const std::pair<const char*, const char*> searches[] = {{"公司", "1/1上一个下一个"}, {"没有这一句", "无匹配结果"}, {"", ""}};
  for (const auto& [search, shown] : searches) {
    ASSERT_TRUE(set_field(".search-bar .search", search).ok());
    EXPECT_TRUE(driver_->wait_for(std::string("return document.querySelector('.matches').textContent === '") + shown + "'", 5s).ok())
        << search << ": " << js_string("return document.querySelector('.matches').textContent");
    EXPECT_EQ(js_string(place), idle) << search;
  }
  paint();
  shot("places");
}

// Escape that closes a dialog is the dialog's: the editor's Escape-undo
// behind it never sees it, on screen or on disk.
TEST_F(Window, EscapeClosingADialogKeepsTheReplace) {
  open_talk();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(set_field(".replace-from", "开会").ok());
  ASSERT_TRUE(set_field(".replace-to", "聚会").ok());
  ASSERT_TRUE(click(".replace-all").ok());
  ASSERT_TRUE(eventually([&] { return stored_text(0) == "公司聚会"; }, 5s)) << stored_text(0);

  for (const char* menu : {"menu-about", "menu-check-update"}) {
    emit(menu);
    ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.modal')", 5s).ok()) << menu;
    ASSERT_TRUE(driver_->chord({keys::kEscape}).ok());
    EXPECT_TRUE(driver_->wait_for("return !document.querySelector('.modal')", 5s).ok()) << menu;
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(js_string(kRowValues), "公司聚会|我们去公园散步|晚上一起吃饭");
  EXPECT_EQ(stored_text(0), "公司聚会");
  // Outside any dialog Escape still undoes.
  ASSERT_TRUE(driver_->chord({keys::kEscape}).ok());
  EXPECT_TRUE(eventually([&] { return stored_text(0) == "公司开会"; }, 5s)) << stored_text(0);
}

// The sign-in dialog holds the keyboard: Tab and Shift+Tab cycle through its
// fields and buttons and never reach the page, Escape closes it; a media card
// takes the focus and Enter opens it.
TEST_F(Window, TabCyclesInADialogAndEnterOpensAMediaCard) {
  write_talk_project(projects_);
  Json record = read_json(projects_ / "talk" / "project.json");
  const std::string second = (projects_ / "talk" / "media" / "second.wav").string();
  record["mediaFiles"].push_back({{"id", "m2"}, {"path", second}, {"name", "second.wav"}, {"type", "audio"},
                                  {"segments", Json::array({{{"id", "1"}, {"start", 0.0}, {"end", 2.0}, {"text", "另一段"}}})}});
  write_json(projects_ / "talk" / "project.json", record);
  signed_in_ = false;  // start-up opens the sign-in dialog
  launch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.login-dialog')", 10s).ok());
  ASSERT_TRUE(driver_->wait_for(focus_in(".modal"), 5s).ok()) << js_string(kFocusText);

  std::vector<std::string> seen;
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(driver_->chord({keys::kTab}).ok());
    EXPECT_EQ(driver_->execute(focus_in(".login-dialog")).value_or(Json(false)), Json(true))
        << "Tab " << i + 1 << " left the dialog: " << js_string(kFocusText);
    seen.push_back(js_string(kFocusText));
  }
  // Six controls ("登录" stays disabled while the fields are empty), then round again.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_NE(seen[0].find("请输入手机号或邮箱"), std::string::npos) << seen[0];
  EXPECT_NE(seen[5].find("BUTTON::取消"), std::string::npos) << seen[5];
  EXPECT_EQ(seen[6], seen[0]);
  ASSERT_TRUE(driver_->chord({keys::kShift, keys::kTab}).ok());
  EXPECT_NE(js_string(kFocusText).find("BUTTON::取消"), std::string::npos) << js_string(kFocusText);
  paint();
  shot("1-sign-in-cancel-focused");
  ASSERT_TRUE(driver_->chord({keys::kEscape}).ok());
  EXPECT_TRUE(driver_->wait_for("return !document.querySelector('.login-dialog')", 5s).ok());

  // From the drop zone, Tab reaches the second card; Enter opens it.
  ASSERT_TRUE(driver_->execute("document.querySelector('.drop-zone').focus()").ok());
  bool on_card = false;
  for (int i = 0; i < 6 && !on_card; ++i) {
    ASSERT_TRUE(driver_->chord({keys::kTab}).ok());
    on_card = js_string("return document.activeElement.getAttribute('data-id') || ''") == "m2";
  }
  ASSERT_TRUE(on_card) << js_string(kFocusText);
  paint();
  shot("2-card-focused");
  ASSERT_TRUE(driver_->chord({keys::kEnter}).ok());
  EXPECT_TRUE(driver_->wait_for("const c = document.querySelector('.media-item.current'); "
                                "return !!c && c.getAttribute('data-id') === 'm2' && "
                                "Array.from(document.querySelectorAll('.subtitle-row .texts input')).map(e => e.value).join('|') === '另一段'",
                                10s)
                  .ok())
      << js_string(kRowValues);
  EXPECT_TRUE(eventually([&] { return read_json(projects_ / "talk" / "project.json").value("audio_path", "") == second; }, 5s));
}

// A two-minute audio imported with its peaks, one line every 3 s: every line
// in view has its region with both edges from the start, and dragging the end
// edge of the third line half a second to the right moves that line's end.
TEST_F(Window, DraggingARegionsEndEdgeMovesTheLinesEnd) {
  write_talk_project(projects_);
  Json record = read_json(projects_ / "talk" / "project.json");
  const fs::path audio = record.value("audio_path", "");
  write_tone(audio, 120);
  Json peaks = Json::array();
  for (int i = 0; i < 12000; ++i) peaks.push_back((i % 7) / 10.0);
  write_json(audio.parent_path() / "peaks.json", {{"data", peaks}});
  Json lines = Json::array();
  for (int i = 0; i < 40; ++i)
    lines.push_back({{"id", std::to_string(i + 1)}, {"start", i * 3.0}, {"end", i * 3.0 + 2.5}, {"text", "第" + std::to_string(i + 1) + "行"}});
  Json& media = record["mediaFiles"][0];
  media["type"] = "audio";
  media["path"] = audio.string();
  media["duration"] = 120;
  media["peaks_json_path"] = (audio.parent_path() / "peaks.json").string();
  media["segments"] = lines;
  write_json(projects_ / "talk" / "project.json", record);
  // The project open from the last run: the media route serves its files from the start.
  write_json(home_ / ".local/share" / "com.quorle" / "app.json", {{"app_config", {{"currentProject", "talk"}}}});
  launch();
  if (HasFatalFailure()) return;

  // The right edges drawn (wavesurfer keeps regions out of sight out of its
  // shadow root), against the lines that begin within the strip at 60 px a second.
  const std::string edges =
      "const r = document.querySelector('.waveform > div').shadowRoot; "
      "const box = r.querySelector('[part=\"regions-container\"]').parentElement.parentElement.getBoundingClientRect(); "
      "const drawn = Array.from(r.querySelectorAll('[part~=\"region-handle-right\"]')).filter(e => e.isConnected); "
      "const want = Math.floor(box.width / 60 / 3) + 1; ";
  EXPECT_TRUE(driver_->wait_for(edges + "return drawn.length === want", 20s).ok())
      << driver_->execute(edges + "return [drawn.length, want]").value_or(Json()).dump();
  paint();
  shot("1-regions");
  // The right edge drawn where a line ends, as a point to drag from.
  auto edge_at = [&](double seconds) -> std::optional<std::pair<int, int>> {
    auto at = driver_->execute(edges + "const x = box.left + " + std::to_string(seconds) +
                               " * 60; const e = drawn.map(h => h.getBoundingClientRect())"
                               ".find(b => Math.abs(b.right - x) < 4); "
                               "return e ? [Math.round(e.left + e.width / 2), Math.round(e.top + e.height / 2)] : null");
    if (!at.ok() || !at->is_array()) return std::nullopt;
    return std::pair((*at)[0].get<int>(), (*at)[1].get<int>());
  };
  // The third line ends at 8.5 s.
  auto at = edge_at(8.5);
  ASSERT_TRUE(at);
  const auto [x, y] = *at;
  ASSERT_TRUE(driver_->drag(x, y, x + 30, y).ok());

  auto stored = [&] { return read_json(projects_ / "talk" / "project.json")["mediaFiles"][0]["segments"]; };
  auto end = [&] { return stored()[2].value("end", 0.0); };
  EXPECT_TRUE(eventually([&] { return std::abs(end() - 9.0) < 0.03; }, 5s)) << end();  // within two pixels
  EXPECT_EQ(stored()[2].value("start", 0.0), 6.0);
  EXPECT_DOUBLE_EQ(stored()[3].value("start", 0.0), std::max(9.0, end()));  // trimmed when overlapped
  EXPECT_EQ(stored().size(), 40u);
  // The row shows the stored end (hundredths rounded down).
  const std::string badge = "return document.querySelector(\".subtitle-row[data-index='2'] .badge\").textContent";
  EXPECT_TRUE(eventually([&] { return js_string(badge).starts_with("00:00:06.00 - " + badge_time(end())); }, 5s))
      << js_string(badge) << " " << end();
  paint();
  shot("2-resized");

  // Seven pixels are a time of endless decimals (7 / 60 s): what is written
  // holds the millisecond the row shows, and no time in project.json more.
  auto fifth = edge_at(14.5);
  ASSERT_TRUE(fifth);
  ASSERT_TRUE(driver_->drag(fifth->first, fifth->second, fifth->first + 7, fifth->second).ok());
  EXPECT_TRUE(eventually([&] { return std::abs(stored()[4].value("end", 0.0) - (14.5 + 7 / 60.0)) < 0.03; }, 5s))
      << stored()[4].dump();
  const std::string text = slurp(projects_ / "talk" / "project.json");
  const auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] != '.' || !digit(i - 1)) continue;
    std::size_t n = 0;
    while (digit(i + 1 + n)) ++n;
    EXPECT_LE(n, 3u) << text.substr(i - 1, n + 2);
  }
  const double written = stored()[4].value("end", 0.0);
  EXPECT_EQ(written, std::round(written * 1000) / 1000);
}

// What a user sees of the smaller things: a ring on every button that Tab
// reaches, a hint drawn by the page that goes with the pointer, the project
// list's delete icon and Chinese dates, 清空 on the search bar's row, and no
// call for the alignment model where the recogniser times its own words.
TEST_F(Window, DetailsOnScreen) {
  extra_env_ = {"QUORLE_FAKE_ENGINE=1", "QUORLE_FAKE_ENGINE_MODELS=qwen3-asr-0.6b-q8_0,parakeet-tdt-0.6b-ja"};
  open_talk();
  if (HasFatalFailure()) return;

  // Tab from the page's start, after a click: every button it reaches shows
  // the ring on screen, in the accent colour all round it (a border in that
  // colour alone would colour half as much).
  ASSERT_TRUE(click(".search-bar .search").ok());
  ASSERT_TRUE(driver_->execute("document.activeElement.blur()").ok());
  const std::string focused =
      "const a = document.activeElement; if (a.tagName !== 'BUTTON') return null; const b = a.getBoundingClientRect(); "
      "return [a.className || a.textContent.trim(), Math.round(b.left), Math.round(b.top), Math.round(b.width), Math.round(b.height)]";
  auto accent_pixels = [&](const fs::path& png, int x, int y, int w, int h) {
    const std::string rgb = quorle::testing::run_tool(
        "ffmpeg", {"-v", "error", "-i", png.string(), "-vf", "crop=" + std::to_string(w) + ":" + std::to_string(h) + ":" +
                                                                 std::to_string(x) + ":" + std::to_string(y),
                   "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    int n = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
      n += std::abs(uint8_t(rgb[i]) - 59) + std::abs(uint8_t(rgb[i + 1]) - 130) + std::abs(uint8_t(rgb[i + 2]) - 246) < 60;
    return n;
  };
  int buttons = 0;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(driver_->chord({keys::kTab}).ok());
    auto b = driver_->execute(focused);
    if (!b || !b->is_array()) continue;
    const int x = (*b)[1].get<int>(), y = (*b)[2].get<int>(), w = (*b)[3].get<int>(), h = (*b)[4].get<int>();
    if (w < 4 || h < 4) continue;
    ++buttons;
    paint();
    shot("1-focus-ring");
    EXPECT_GE(accent_pixels(shots_ / "1-focus-ring.png", x, y, w, h), 2 * (w + h) * 6 / 5) << (*b)[0];
  }
  EXPECT_GE(buttons, 8);

  // A hint comes up over the play button and goes with the pointer, and with a click.
  auto centre_of = [&](const std::string& css) -> std::pair<int, int> {
    auto r = driver_->execute("const b = document.querySelector(arguments[0]).getBoundingClientRect(); "
                              "return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)]",
                              Json::array({css}));
    return r && r->is_array() ? std::pair((*r)[0].get<int>(), (*r)[1].get<int>()) : std::pair(-1, -1);
  };
  const std::string tip = "return (document.querySelector('.page-tooltip')?.textContent ?? '')";
  const auto [px, py] = centre_of(".play-toggle");
  ASSERT_TRUE(driver_->move_to(px, py).ok());
  EXPECT_TRUE(driver_->wait_for(tip + " === '播放'", 5s).ok()) << js_string(tip);
  paint();
  shot("2-hint");
  ASSERT_TRUE(driver_->move_to(px, py - 200).ok());
  EXPECT_TRUE(driver_->wait_for(tip + " === ''", 10s).ok()) << js_string(tip);
  ASSERT_TRUE(driver_->move_to(px, py).ok());
  ASSERT_TRUE(driver_->wait_for(tip + " === '播放'", 5s).ok());
  ASSERT_TRUE(click(".play-toggle").ok());
  EXPECT_TRUE(driver_->wait_for(tip + " === ''", 10s).ok()) << js_string(tip);
  ASSERT_TRUE(click(".play-toggle").ok());

  // The project list: a drawn delete icon, and the creation time in the Chinese form.
  ASSERT_TRUE(click(".list-projects").ok());
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.project-list .list-row').length > 0", 10s).ok());
  EXPECT_EQ(js_string("const b = document.querySelector(\".project-list button[title='删除项目']\"); "
                      "return b.querySelector('svg') ? 'svg:' + b.textContent.trim() : b.textContent"),
            "svg:");
  const std::string created = js_string("return document.querySelector('.project-list .list-row .muted').textContent");
  EXPECT_TRUE(js_string("return /^创建时间：\\d{4}\\/\\d{1,2}\\/\\d{1,2} \\d{2}:\\d{2}:\\d{2}$/.test(" + Json(created).dump() +
                        ") ? 'yes' : 'no'") == "yes")
      << created;
  paint();
  shot("3-project-list");
  (void)driver_->execute("document.querySelector('.modal').click()");
  ASSERT_TRUE(driver_->wait_for("return !document.querySelector('.project-list')", 10s).ok());

  // 清空 stays on the search bar's row, in the window as it opens and maximised (the whole screen).
  const std::string same_row =
      "const s = document.querySelector('.search-bar .search').getBoundingClientRect(); "
      "const c = document.querySelector('.search-bar .clear').getBoundingClientRect(); "
      "return Math.abs((s.top + s.bottom) / 2 - (c.top + c.bottom) / 2) < 4";
  for (int width : {1440, 1600}) {
    ASSERT_TRUE(driver_->set_window_rect(0, 0, width, width == 1600 ? 1000 : 900).ok());
    EXPECT_TRUE(eventually([&] { return driver_->window_rect().value_or(Json()).value("width", 0) == width; }, 5s));
    EXPECT_TRUE(driver_->wait_for(same_row, 5s).ok())
        << width << ": " << js_string("return document.querySelector('.search-bar').getBoundingClientRect().width + ''");
    paint();
    shot("4-window-" + std::to_string(width));
  }

  // The alignment model is asked for only where a run aligns (the lines there may go).
  write_json(home_ / "dialog_answers.json", Json::array({true}));
  ASSERT_TRUE(click(".open-local-transcription").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.local-transcription .model-select')", 10s).ok());
  const std::string warned = "document.querySelector('.local-transcription').innerText.includes('请先下载对齐模型')";
  EXPECT_TRUE(driver_->wait_for("return " + warned, 5s).ok());
  ASSERT_TRUE(driver_->execute("const s = document.querySelector('.local-transcription .model-select'); "
                               "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, 'parakeet-tdt-0.6b-ja'); "
                               "s.dispatchEvent(new Event('change', {bubbles: true}))")
                  .ok());
  EXPECT_TRUE(driver_->wait_for("return document.querySelector('.local-transcription .model-select').value === "
                                "'parakeet-tdt-0.6b-ja' && !" + warned,
                                5s)
                  .ok());
  paint();
  shot("5-parakeet");
}

// Run by hand with --gtest_also_run_disabled_tests: the case fails on purpose,
// and its failure names the folder under e2e_failures/ that holds its
// screenshot and the program's log, one folder per run with --gtest_repeat.
TEST_F(Window, DISABLED_AFailedCaseKeepsItsScreenshotsAndLog) {
  write_three_line_project(projects_);
  launch();
  if (HasFatalFailure()) return;
  expect_drawn("1-opened");
  ADD_FAILURE() << "failed on purpose";
}

// A film: 2,000 lines of half a second each over a 1,000 s audio with its
// peaks; every 250th line from the 138th holds the word the search looks for.
constexpr int kFilmLines = 2000;
constexpr double kLineSeconds = 0.5;
constexpr int kRowHeight = 44;

std::string film_text(int i) { return "第" + std::to_string(i + 1) + "行字幕" + (i % 250 == 137 ? " 远方的信" : ""); }

// What the list shows against what its scroll position says it must: every row
// whose place lies in sight, drawn at that place, and the texts of those rows.
const char* kListView = R"(
  const list = document.querySelector('.editor .rows');
  if (!list) return null;
  const box = list.getBoundingClientRect();
  const pad = parseFloat(getComputedStyle(list).paddingTop);
  const rh = arguments[0], top = list.scrollTop, h = list.clientHeight;
  const count = Number((document.querySelector('.editor-footer .count').textContent.match(/共 (\d+) 条/) || [])[1]);
  const first = Math.max(0, Math.floor((top - pad) / rh));
  const last = Math.min(count - 1, Math.floor((top + h - pad - 1) / rh));
  const texts = [], wrong = [];
  for (let i = first; i <= last; i++) {
    const r = list.querySelector('.subtitle-row[data-index="' + i + '"]');
    const y = r ? r.getBoundingClientRect().top - box.top - list.clientTop : NaN;
    if (!r || Math.abs(y - (pad + i * rh - top)) > 1.5) wrong.push(i);
    const field = r && r.querySelector('.texts input');
    texts.push(field ? field.value : null);
  }
  const sel = list.querySelector('.subtitle-row.selected');
  return {top, max: list.scrollHeight - h, count, first, texts, wrong,
          selected: sel ? Number(sel.dataset.index) : -1,
          errors: Array.from(document.querySelectorAll('.panel-error')).map(e => e.innerText)};)";

// From now on, each line the list draws selected, once per change (the list
// draws the selected row as it becomes current).
const char* kNoteSelections = R"(
  const list = document.querySelector('.editor .rows');
  window.__selections = [];
  const note = () => {
    const r = list.querySelector('.subtitle-row.selected');
    const i = r ? Number(r.dataset.index) : -1, seen = window.__selections;
    if (i >= 0 && seen[seen.length - 1] !== i) seen.push(i);
  };
  window.__selectionsSeen = new MutationObserver(note);
  window.__selectionsSeen.observe(list, {subtree: true, childList: true, attributes: true, attributeFilter: ['class']});
  note();)";

class Film : public E2E {
 protected:
  void open_film() {
    const fs::path dir = projects_ / "film";
    const fs::path audio = dir / "media" / "film.wav";
    fs::create_directories(audio.parent_path());
    quorle::testing::write_wav_16k(audio, std::vector<std::int16_t>(std::size_t(16000 * kFilmLines * kLineSeconds), 0));
    Json peaks = Json::array();
    for (int i = 0; i < int(kFilmLines * kLineSeconds * 100); ++i) peaks.push_back((i % 7) / 10.0);
    write_json(audio.parent_path() / "peaks.json", {{"data", peaks}});
    Json segs = Json::array();
    for (int i = 0; i < kFilmLines; ++i) {
      segs.push_back({{"id", std::to_string(i + 1)}, {"start", i * kLineSeconds}, {"end", (i + 1) * kLineSeconds},
                      {"text", film_text(i)}});
      lines_.push_back(film_text(i));
    }
    Json media = {{"id", "m1"}, {"path", audio.string()}, {"name", "film.wav"}, {"type", "audio"},
                  {"duration", kFilmLines * kLineSeconds}, {"peaks_json_path", (audio.parent_path() / "peaks.json").string()},
                  {"segments", segs}, {"origin_segments", Json::array()}};
    write_json(dir / "project.json", {{"id", "p1"}, {"name", "film"}, {"mediaFiles", Json::array({media})},
                                      {"cutPoints", Json::array()}, {"createdAt", "2025-01-01T00:00:00.000Z"},
                                      {"updatedAt", "2025-01-01T00:00:00.000Z"}, {"audio_path", audio.string()}});
    // The project open from the last run: the media route serves its audio from the start.
    write_json(home_ / ".local/share" / "com.quorle" / "app.json", {{"app_config", {{"currentProject", "film"}}}});
    launch();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.subtitle-row')", 20s).ok());
  }

  // The list once a smooth scroll has come to rest (one may begin a moment after its key).
  Json settled_view() {
    Json view, before;
    eventually(
        [&] {
          std::this_thread::sleep_for(250ms);
          paint();
          auto r = driver_->execute(kListView, Json::array({kRowHeight}));
          view = r.ok() ? *r : Json();
          // At rest, and drawn for where it rests: on a loaded machine the rows may
          // follow the scroll position a moment late. Rows that never follow fail below.
          const bool still = view.is_object() && before.is_object() && view["top"] == before["top"] &&
                             view.value("wrong", Json::array()).empty();
          before = view;
          return still;
        },
        10s);
    return view;
  }

  // After each step: the editor is drawn, the rows in sight are the lines the
  // scroll position says (with the texts the test expects), the selected line is
  // among them, and project.json holds the lines. Returns the view.
  Json expect_view(const std::string& step, int selected = -1) {
    Json v = settled_view();
    EXPECT_TRUE(v.is_object()) << step << ": no list";
    if (!v.is_object()) return Json::object();
    EXPECT_TRUE(v["errors"].empty()) << step << ": " << v["errors"].dump();
    EXPECT_TRUE(v["wrong"].empty()) << step << ": rows off their places " << v["wrong"].dump() << " at " << v["top"];
    EXPECT_EQ(v.value("count", 0), int(lines_.size())) << step;
    const int first = v.value("first", 0), shown = int(v["texts"].size());
    EXPECT_GT(shown, 5) << step;
    for (int k = 0; k < shown && first + k < int(lines_.size()); ++k)
      if (v["texts"][k] != Json(lines_[first + k])) {
        ADD_FAILURE() << step << ": row " << first + k << " shows " << v["texts"][k] << ", not " << lines_[first + k];
        break;
      }
    if (selected >= 0) {
      EXPECT_EQ(v.value("selected", -1), selected) << step;
      EXPECT_TRUE(selected >= first && selected < first + shown) << step << ": line " << selected << " out of sight";
    }
    expect_drawn(step);
    expect_stored(step);
    return v;
  }

  std::vector<std::string> stored_texts() {
    std::vector<std::string> out;
    const Json record = read_json(projects_ / "film" / "project.json");
    if (record.is_object())
      for (const auto& s : record["mediaFiles"][0]["segments"]) out.push_back(s.value("text", ""));
    return out;
  }

  void expect_stored(const std::string& step) {
    EXPECT_TRUE(eventually([&] { return stored_texts() == lines_; }, 5s))
        << step << ": project.json holds " << stored_texts().size() << " lines, not the " << lines_.size() << " shown";
  }

  // The list's box in the viewport: left, top, right, bottom.
  std::vector<int> list_box() {
    auto r = driver_->execute("const b = document.querySelector('.editor .rows').getBoundingClientRect(); "
                              "return [b.left, b.top, b.right, b.bottom].map(Math.round)");
    return r.ok() && r->is_array() ? r->get<std::vector<int>>() : std::vector<int>(4, 0);
  }

  int selected() { return driver_->execute("const r = document.querySelector('.subtitle-row.selected'); "
                                           "return r ? Number(r.dataset.index) : -1").value_or(Json(-1)).get<int>(); }

  // Plays until the selection reaches `until`: the selection never goes back,
  // and each selected line is drawn as it becomes current. Returns where it
  // paused. The page notes every selection it draws itself: a look from here
  // is a round trip to the driver, and on a loaded machine many half-second
  // lines pass between two.
  int play_until(int from, int until) {
    const int before = selected();  // a seek leaves the selection until playback moves it
    EXPECT_TRUE(driver_->execute(kNoteSelections).ok());
    EXPECT_TRUE(click(".play-toggle").ok());
    const bool reached = eventually([&] { return selected() >= until; },
                                    std::chrono::milliseconds(int((until - from + 10) * kLineSeconds * 1000) + 10000));
    EXPECT_TRUE(click(".play-toggle").ok());
    const Json noted = driver_->execute("window.__selectionsSeen.disconnect(); return window.__selections").value_or(Json());
    EXPECT_TRUE(noted.is_array()) << noted.dump();
    int last = -1, seen = 0;
    for (const Json& n : noted.is_array() ? noted : Json::array()) {
      const int now = n.get<int>();
      if (last < 0 && now == before && before != from) continue;
      EXPECT_GE(now, std::max(last, from)) << "the selection went back: " << noted.dump();
      EXPECT_LE(now, until + 3) << "the selection ran ahead: " << noted.dump();
      last = now;
      ++seen;
      if (now >= until) break;  // what playback selects while the pause is on its way is the machine's pace
    }
    EXPECT_TRUE(reached) << "playback from line " << from + 1 << " stopped following at " << last + 1;
    EXPECT_GT(seen, (until - from) / 4) << "the selection skipped most lines: " << noted.dump();
    // Drawn paused: playback selects no line after that.
    EXPECT_TRUE(driver_->wait_for("return document.querySelector('.play-toggle').title === '播放'", 10s).ok());
    paint();
    return selected();
  }

  std::vector<std::string> lines_;  // what the list must show, edit by edit
};

// A film-length project in the window: the wheel, PageDown and PageUp, the
// scroll bar, the search's next through the whole list, playback following
// the current line, and a click, a split, a merge and undo at line 1,500. A
// scroll of the list broke the editor once: every step checks it is drawn.
TEST_F(Film, ScrollsSearchesPlaysAndEditsAFilmLengthList) {
  open_film();
  if (HasFatalFailure()) return;
  Json v = expect_view("01-opened");
  ASSERT_EQ(v.value("top", -1), 0);
  const std::vector<int> box = list_box();
  const int cx = (box[0] + box[2]) / 2, cy = (box[1] + box[3]) / 2;

  // The wheel: three turns down, one up.
  for (int turn = 0; turn < 3; ++turn) ASSERT_TRUE(driver_->wheel(cx, cy, 0, 400).ok());
  v = expect_view("02-wheel-down");
  const int wheeled = v.value("top", 0);
  EXPECT_GE(wheeled, 3 * kRowHeight);
  ASSERT_TRUE(driver_->wheel(cx, cy, 0, -400).ok());
  v = expect_view("03-wheel-up");
  EXPECT_LT(v.value("top", 0), wheeled);
  EXPECT_GT(v.value("top", 0), 0);

  // PageDown and PageUp scroll the list the user clicked in by about its height.
  ASSERT_TRUE(click(".subtitle-row[data-index='" + std::to_string(v.value("first", 0) + 3) + "'] .badge").ok());
  const int paged_from = settled_view().value("top", 0);
  const int page = box[3] - box[1];
  ASSERT_TRUE(driver_->chord({keys::kPageDown}).ok());
  v = expect_view("04-page-down");
  EXPECT_GE(v.value("top", 0) - paged_from, page / 2) << v["top"];
  EXPECT_LE(v.value("top", 0) - paged_from, page) << v["top"];
  ASSERT_TRUE(driver_->chord({keys::kPageUp}).ok());
  v = expect_view("05-page-up");
  EXPECT_EQ(v.value("top", 0), paged_from);

  // The scroll bar's thumb dragged to the end of the list and back to its start.
  const int bar = box[2] - 5;
  ASSERT_TRUE(driver_->drag(bar, box[1] + v.value("top", 0) * (box[3] - box[1]) / v.value("max", 1) + 8, bar,
                            box[3] + 60, 20)
                  .ok());
  v = expect_view("06-bar-end");
  EXPECT_EQ(v.value("top", 0), v.value("max", -1));
  EXPECT_EQ(v.value("first", 0) + int(v["texts"].size()), kFilmLines);
  ASSERT_TRUE(driver_->drag(bar, box[3] - 8, bar, box[1] - 60, 20).ok());
  v = expect_view("07-bar-start");
  EXPECT_EQ(v.value("top", -1), 0);

  // The search's next goes through every match over the whole list, and round to the first.
  std::vector<int> matches;
  for (int i = 0; i < kFilmLines; ++i)
    if (film_text(i).find("远方") != std::string::npos) matches.push_back(i);
  ASSERT_EQ(matches.size(), 8u);
  ASSERT_TRUE(set_field(".search-bar .search", "远方").ok());
  for (std::size_t k = 0; k <= matches.size(); ++k) {
    if (k > 0) {
      ASSERT_TRUE(click(".search-bar .matches button:last-of-type").ok());
    }
    const std::size_t at = k % matches.size();
    const std::string counter = std::to_string(at + 1) + "/" + std::to_string(matches.size());
    EXPECT_TRUE(driver_->wait_for("return document.querySelector('.search-bar .matches').textContent.startsWith('" +
                                      counter + "')",
                                  5s)
                    .ok())
        << counter;
    expect_view("08-next-" + std::to_string(k + 1), matches[at]);
  }
  ASSERT_TRUE(click(".search-bar .clear").ok());

  // Playback follows the current line from line 1 to line 40.
  for (int turn = 0; turn < 20 && settled_view().value("top", 0) > 0; ++turn)
    ASSERT_TRUE(driver_->wheel(cx, cy, 0, -20000).ok());  // back at the start
  ASSERT_TRUE(click(".subtitle-row[data-index='0'] .badge").ok());
  ASSERT_TRUE(eventually([&] { return selected() == 0; }, 5s));
  const int reached = play_until(0, 39);
  EXPECT_GE(reached, 39);
  expect_view("09-played-to-40", reached);

  // A seek into line 1,500, and playback follows from there.
  ASSERT_TRUE(driver_->execute("document.querySelector('.preview audio').currentTime = arguments[0]",
                               Json::array({1499 * kLineSeconds + 0.1}))
                  .ok());
  const int after_seek = play_until(1499, 1505);
  EXPECT_GE(after_seek, 1505);
  expect_view("10-played-from-1500", after_seek);

  // A click on line 1,500, then Enter after its "行" splits it.
  ASSERT_TRUE(click(".subtitle-row[data-index='1499'] .texts input").ok());
  ASSERT_TRUE(eventually([&] { return selected() == 1499; }, 5s)) << selected();
  expect_view("11-clicked-1500", 1499);
  ASSERT_TRUE(driver_->execute("const f = document.activeElement; f.setSelectionRange(6, 6); return f.value").ok());
  ASSERT_TRUE(driver_->chord({keys::kEnter}).ok());
  lines_[1499] = "第1500行";
  lines_.insert(lines_.begin() + 1500, "字幕");
  const std::vector<std::string> split = lines_;
  expect_view("12-split-1500", 1499);

  // Its second half merged with the line after it, then both edits undone.
  ASSERT_TRUE(click(".subtitle-row[data-index='1500'] button[title^='将此字幕与下一行合并']").ok());
  lines_[1500] = "字幕" + film_text(1500);
  lines_.erase(lines_.begin() + 1501);
  expect_view("13-merged-1501", 1500);
  ASSERT_TRUE(click(".editor-footer button[title^='撤销字幕变更']").ok());
  lines_ = split;
  expect_view("14-undone-merge");
  ASSERT_TRUE(click(".editor-footer button[title^='撤销字幕变更']").ok());
  lines_.clear();
  for (int i = 0; i < kFilmLines; ++i) lines_.push_back(film_text(i));
  expect_view("15-undone-split");
}

// The editor failing once (a test build makes it throw when a marked line is
// selected) while a search text and three undoable edits exist: 重试 draws it
// again with the search, the edits and their undo as they were.
TEST_F(Film, RetryAfterTheEditorFailedKeepsTheSearchAndTheUndo) {
  const std::string marked = film_text(387);  // the search's second match
  extra_env_.push_back("QUORLE_TEST_EDITOR_FAULT_TEXT=" + marked);
  open_film();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(set_field(".search-bar .search", "远方").ok());
  ASSERT_TRUE(driver_->wait_for("return document.querySelector('.search-bar .matches').textContent.startsWith('1/8')", 5s).ok());
  expect_view("1-searched", 137);

  // Three edits: a text, a delete, an insert (which puts the marked line back at its index).
  const std::string row = ".subtitle-row[data-index='137'] ";
  ASSERT_TRUE(click(row + ".texts input").ok());
  ASSERT_TRUE(set_field(row + ".texts input", "第138行字幕 远方的来信").ok());
  ASSERT_TRUE(driver_->chord({keys::kEscape}).ok());  // leaves the field: the edit is taken into the history
  lines_[137] = "第138行字幕 远方的来信";
  expect_stored("edit");
  ASSERT_TRUE(click(".subtitle-row[data-index='140'] button[title^='删除这条字幕']").ok());
  lines_.erase(lines_.begin() + 140);
  expect_stored("delete");
  ASSERT_TRUE(click(".subtitle-row[data-index='135'] button[title^='在此后插入新行']").ok());
  lines_.insert(lines_.begin() + 136, "");
  expect_view("2-edited");
  ASSERT_EQ(lines_[387], marked);

  // Next selects the marked line: the editor fails and shows the stored lines.
  ASSERT_TRUE(click(".search-bar .matches button:last-of-type").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector(\".panel-error[data-panel='SubtitleEditor']\")", 5s).ok());
  EXPECT_NE(js_string("return document.querySelector('.panel-error').innerText").find("test fault"), std::string::npos);
  EXPECT_EQ(driver_->execute("return document.querySelectorAll('.saved-lines li').length").value_or(Json(0)),
            Json(kFilmLines));
  expect_drawn("3-failed");

  ASSERT_TRUE(click(".panel-error[data-panel='SubtitleEditor'] .panel-retry").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.editor .rows') && !document.querySelector('.panel-error')", 5s).ok());
  EXPECT_EQ(js_string("return document.querySelector('.search-bar .search').value"), "远方");
  EXPECT_EQ(js_string("return document.querySelector('.search-bar .matches').textContent.slice(0, 3)"), "2/8");
  expect_view("4-retried", 387);

  // The three edits undo one by one, and then there is nothing left to undo.
  const char* undo = ".editor-footer button[title^='撤销字幕变更']";
  ASSERT_TRUE(click(undo).ok());
  lines_.erase(lines_.begin() + 136);
  expect_stored("undo insert");
  ASSERT_TRUE(click(undo).ok());
  lines_.insert(lines_.begin() + 140, film_text(140));
  expect_stored("undo delete");
  ASSERT_TRUE(click(undo).ok());
  lines_[137] = film_text(137);
  expect_view("5-undone");
  EXPECT_EQ(driver_->execute(std::string("return document.querySelector(\"") + undo + "\").disabled").value_or(Json()),
            Json(true));
}

// Busy loops on every core for as long as it lives: stopped when it goes,
// whatever ends the case.
class BusyCores {
 public:
  BusyCores() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
      loops_.emplace_back([this] {
        volatile std::uint64_t n = 0;
        while (!stop_.load(std::memory_order_relaxed)) n = n + 1;
      });
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& t : loops_) t.join();
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> loops_;
};

// What the waveform strip shows: its ruler's labels and where its playhead stands.
const char* kWaveformShown = R"(
  const host = document.querySelector('.waveform > div');
  const root = host && host.shadowRoot;
  if (!root) return null;
  const labels = [...root.querySelectorAll('[part~="timeline"] *')]
    .filter(e => !e.children.length && e.textContent.trim()).map(e => e.textContent.trim());
  const cursor = root.querySelector('.cursor');
  return {labels, cursor: cursor ? cursor.style.left : ''};)";

class Switching : public Film {
 protected:
  // One press of the left button at the middle of the element, as a hand
  // gives it: not retried, whatever lies over the element then gets it.
  void click_once(const std::string& css) {
    auto at = driver_->execute("const e = document.querySelector(arguments[0]); if (!e) return null; "
                               "const b = e.getBoundingClientRect(); "
                               "return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)]",
                               Json::array({css}));
    ASSERT_TRUE(at.ok() && at->is_array()) << css << ": " << (at ? at->dump() : at.error());
    ASSERT_TRUE(driver_->click_at((*at)[0].get<int>(), (*at)[1].get<int>()).ok()) << css;
  }

  // Clicks once: what the click opens is there once the click has been
  // handled, whatever the page is still doing (no second click is given).
  void expect_opens(const std::string& css, const std::string& opened, const std::string& step) {
    click_once(css);
    if (HasFatalFailure()) return;
    paint();
    EXPECT_EQ(driver_->execute("return " + opened).value_or(Json()), Json(true))
        << step << ": one click on " << css << " opened nothing";
    shot(step);
  }

  // The project list with one click, then one click on the row of `name` (the
  // list goes at the click, the project opens after it).
  void switch_to(const std::string& name, const std::string& step) {
    expect_opens(".list-projects", "!!document.querySelector('.project-list')", step + "-list");
    ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.project-list .list-row').length >= 2", 30s).ok());
    const std::string row = "[...document.querySelectorAll('.project-list .list-row')].findIndex(r => "
                            "r.querySelector('.name').firstChild.textContent === '" + name + "')";
    auto index = driver_->execute("return " + row);
    ASSERT_TRUE(index.ok() && index->is_number() && index->get<int>() >= 0) << name << " is not listed";
    expect_opens(".project-list .list-row:nth-child(" + std::to_string(index->get<int>() + 1) + ") .muted",
                 "!document.querySelector('.modal')", step + "-row");
  }

  void close_dialog() {
    ASSERT_TRUE(driver_->chord({keys::kEscape}).ok());
    ASSERT_TRUE(driver_->wait_for("return !document.querySelector('.modal')", 20s).ok());
  }
};

// A second project "short": a 20 s tone with four lines of 5 s.
constexpr double kShortSeconds = 20;
std::string short_text(int i) { return "另一个项目第" + std::to_string(i + 1) + "行"; }
void write_short_project(const fs::path& projects) {
  const fs::path audio = projects / "short" / "media" / "short.wav";
  write_tone(audio, int(kShortSeconds));
  Json segs = Json::array();
  for (int i = 0; i < 4; ++i)
    segs.push_back({{"id", std::to_string(i + 1)}, {"start", i * 5.0}, {"end", (i + 1) * 5.0}, {"text", short_text(i)}});
  Json media = {{"id", "s1"}, {"path", audio.string()}, {"name", "short.wav"}, {"type", "audio"},
                {"duration", kShortSeconds}, {"segments", segs}, {"origin_segments", Json::array()}};
  write_json(projects / "short" / "project.json",
             {{"id", "p2"}, {"name", "short"}, {"mediaFiles", Json::array({media})}, {"cutPoints", Json::array()},
              // Listed first (newest made), opened at start-up only when named.
              {"createdAt", "2025-02-01T00:00:00.000Z"}, {"updatedAt", "2024-06-01T00:00:00.000Z"},
              {"audio_path", audio.string()}});
}

// Silence as 8 kHz 8-bit mono: a film's length in a quarter of the bytes of 16 kHz audio.
void write_long_silence(const fs::path& wav, int seconds) {
  const std::uint32_t rate = 8000, bytes = rate * std::uint32_t(seconds);
  fs::create_directories(wav.parent_path());
  std::ofstream out(wav, std::ios::binary);
  auto put = [&](std::uint32_t v, int n) {
    for (int k = 0; k < n; ++k) out.put(char(v >> (8 * k) & 0xFF));
  };
  out.write("RIFF", 4), put(36 + bytes, 4), out.write("WAVEfmt ", 8), put(16, 4), put(1, 2), put(1, 2);
  put(rate, 4), put(rate, 4), put(1, 2), put(8, 2), out.write("data", 4), put(bytes, 4);
  const std::string silence(bytes, char(0x80));
  out.write(silence.data(), std::streamsize(silence.size()));
}

// A project switch on a machine kept busy on every core: the header's buttons
// and a row of the project list each open what they open at the first click,
// right after the switch (a dialog still going away over the header, or a list
// drawn again under the pointer, took the first click once).
TEST_F(Switching, EveryHeaderButtonAndAListRowAnswerTheFirstClickAfterAProjectSwitchOnABusyMachine) {
  write_three_line_project(projects_);
  open_film();
  if (HasFatalFailure()) return;
  BusyCores busy;
  // Each button right after the row's click, while the switch may still run, and again after it.
  for (std::string to : {"clip", "film"}) {
    switch_to(to, "1-" + to);
    if (HasFatalFailure()) return;
    for (std::string when : {"during", "after"}) {
      if (when == "after") {
        ASSERT_TRUE(driver_->wait_for("return document.querySelector('.project-title').textContent === '" + to + "'", 30s).ok());
      }
      expect_opens(".settings-button", "!!document.querySelector('.settings-dialog')", "2-" + to + "-settings-" + when);
      close_dialog();
      expect_opens(".new-project", "!!document.querySelector('.modal .dialog input')", "3-" + to + "-new-" + when);
      close_dialog();
    }
  }
  // The editor draws the film it came back to.
  EXPECT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length > 5", 30s).ok());
}

// A film with a search, an edit to undo and the playhead far in, then a new
// project: nothing of the film shows in it, neither in the editor nor in the waveform.
TEST_F(Switching, ANewProjectShowsNothingOfTheProjectBefore) {
  open_film();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(set_field(".search-bar .search", "远方").ok());
  ASSERT_TRUE(driver_->wait_for("return document.querySelector('.search-bar .matches').textContent.startsWith('1/8')", 5s).ok());
  ASSERT_TRUE(click(".subtitle-row[data-index='137'] button[title^='删除这条字幕']").ok());
  const char* undo = ".editor-footer button[title^='撤销字幕变更']";
  ASSERT_TRUE(driver_->wait_for(std::string("return !document.querySelector(\"") + undo + "\").disabled", 5s).ok());
  // Loaded first (its clock shows the film's length): the player opens its file at the place the row's click gave.
  ASSERT_TRUE(
      driver_->wait_for("return document.querySelector('.preview-time').textContent.endsWith('/ 16:40')", 30s).ok());
  ASSERT_TRUE(driver_->execute("document.querySelector('.preview audio').currentTime = 750").ok());
  auto far = [&] {
    auto v = driver_->execute(kWaveformShown);
    return v.ok() && v->is_object() && (*v)["cursor"].get<std::string>() != "" &&
           std::stod((*v)["cursor"].get<std::string>()) > 50;
  };
  ASSERT_TRUE(eventually(far, 10s)) << driver_->execute(kWaveformShown).value_or(Json()).dump();
  shot("1-film");

  ASSERT_TRUE(click(".new-project").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.modal .dialog input')", 10s).ok());
  ASSERT_TRUE(set_field(".modal .dialog input", "空项目").ok());
  ASSERT_TRUE(click(".modal .dialog .dialog-buttons button:last-child").ok());
  ASSERT_TRUE(driver_->wait_for("return document.querySelector('.project-title').textContent === '空项目' && "
                                "document.querySelector('.editor-footer .count').textContent.startsWith('共 0 条')",
                                10s)
                  .ok());
  std::this_thread::sleep_for(1s);  // what the film's state would bring back has had its time
  paint();
  shot("2-new-project");
  EXPECT_EQ(js_string("return document.querySelector('.search-bar .search').value"), "");
  EXPECT_EQ(js_string("return document.querySelector('.search-bar .matches').textContent"), "");
  EXPECT_EQ(driver_->execute(std::string("return document.querySelector(\"") + undo + "\").disabled").value_or(Json()),
            Json(true));
  const Json wave = driver_->execute(kWaveformShown).value_or(Json());
  ASSERT_TRUE(wave.is_object());
  // The emptied strip's ruler ends where it starts.
  EXPECT_LE(wave["labels"].size(), 1u) << wave.dump();
  EXPECT_EQ(wave["cursor"], Json("0%")) << wave.dump();
}

// What the player, the waveform and the list show of the playback place.
const char* kPlace = R"(
  const el = document.querySelector('.preview audio, .preview video');
  const overlay = document.querySelector('.subtitle-overlay');
  const host = document.querySelector('.waveform > div');
  const cursor = host && host.shadowRoot && host.shadowRoot.querySelector('.cursor');
  const sel = document.querySelector('.subtitle-row.selected');
  return {time: el ? el.currentTime : -1, duration: el ? el.duration : -1,
          clock: document.querySelector('.preview-time').textContent,
          overlay: overlay ? overlay.innerText.trim() : '', cursor: cursor ? parseFloat(cursor.style.left) : -1,
          selected: sel ? Number(sel.dataset.index) : -1, title: document.querySelector('.project-title').textContent};)";

// Every frame from now on: a player clock that reads past the file's end is noted.
const char* kWatchClock = R"(
  window.__pastEnd = [];
  const seconds = (t) => t.split(':').reduce((a, x) => a * 60 + Number(x), 0);
  const look = () => {
    const c = document.querySelector('.preview-time');
    const [now, end] = c ? c.textContent.split(' / ') : [];
    if (now && end && !now.includes('-') && seconds(now) > seconds(end)) window.__pastEnd.push(c.textContent);
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);)";

std::string clock_text(double seconds) {
  const long t = long(std::floor(seconds));
  char buf[32];
  if (t >= 3600) std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
  else std::snprintf(buf, sizeof buf, "%02ld:%02ld", t / 60, t % 60);
  return buf;
}

// The player `e` has its length and has taken the time the file opened at: a
// seek before that (the element may know its length first) is undone by it.
const char* kPlayerReady = "e.readyState >= 1 && !document.querySelector('.preview').hasAttribute('aria-busy')";

// A film as it comes: "movie" holds a 100-minute audio with 2,000 lines of 3 s
// and a 20 s clip with four lines of 5 s; "short" is a second project.
class Places : public Switching {
 protected:
  static constexpr double kMovieSeconds = 100 * 60, kMovieStep = 3, kClipSeconds = 20, kClipStep = 5;
  static std::string movie_text(int i) { return "影片第" + std::to_string(i + 1) + "行"; }
  static std::string clip_text(int i) { return "短片第" + std::to_string(i + 1) + "行"; }
  // `count` lines of `step` seconds each, one after another from 0.
  static Json lines(int count, double step, std::string (*text)(int)) {
    Json segs = Json::array();
    for (int i = 0; i < count; ++i)
      segs.push_back({{"id", std::to_string(i + 1)}, {"start", i * step}, {"end", (i + 1) * step}, {"text", text(i)}});
    return segs;
  }

  void open_movie() {
    const fs::path dir = projects_ / "movie";
    const fs::path film = dir / "media" / "film.wav", clip = dir / "media" / "clip.wav";
    write_long_silence(film, int(kMovieSeconds));
    write_tone(clip, int(kClipSeconds));
    Json peaks = Json::array();
    for (int i = 0; i < int(kMovieSeconds * 100); ++i) peaks.push_back((i % 7) / 10.0);
    write_json(dir / "media" / "film.peaks.json", {{"data", peaks}});
    Json media = Json::array(
        {{{"id", "film"}, {"path", film.string()}, {"name", "film.wav"}, {"type", "audio"}, {"duration", kMovieSeconds},
          {"peaks_json_path", (dir / "media" / "film.peaks.json").string()},
          {"segments", lines(2000, kMovieStep, movie_text)}, {"origin_segments", Json::array()}},
         {{"id", "clip"}, {"path", clip.string()}, {"name", "clip.wav"}, {"type", "audio"}, {"duration", kClipSeconds},
          {"segments", lines(4, kClipStep, clip_text)}, {"origin_segments", Json::array()}}});
    write_json(dir / "project.json", {{"id", "p1"}, {"name", "movie"}, {"mediaFiles", media},
                                      {"cutPoints", Json::array()}, {"createdAt", "2025-01-01T00:00:00.000Z"},
                                      {"updatedAt", "2025-01-01T00:00:00.000Z"}, {"audio_path", film.string()}});
    write_short_project(projects_);
    write_json(home_ / ".local/share" / "com.quorle" / "app.json", {{"app_config", {{"currentProject", "movie"}}}});
    launch();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.subtitle-row')", 30s).ok());
    ASSERT_TRUE(driver_->execute(kWatchClock).ok());
  }

  // The film's player has its length and has taken the time the file opened at.
  void player_ready() {
    ASSERT_TRUE(driver_->wait_for(std::string("const e = document.querySelector('.preview audio'); return !!e && ") + kPlayerReady, 30s).ok());
  }

  // Plays from `at` (the file being shown, its lines `step` s long) and waits until the player has reached it.
  void play_at(double at, double step) {
    player_ready();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(driver_->execute("document.querySelector('.preview audio').currentTime = arguments[0]", Json::array({at})).ok());
    if (js_string("return document.querySelector('.play-toggle').title") == "播放") {
      ASSERT_TRUE(click(".play-toggle").ok());
    }
    const std::string from = std::to_string(at);
    ASSERT_TRUE(driver_->wait_for("const t = document.querySelector('.preview audio').currentTime; return t >= " + from +
                                      " && t < " + from + " + 5 && document.querySelector('.play-toggle').title === '暂停'",
                                  20s)
                    .ok())
        << driver_->execute(kPlace).value_or(Json()).dump();
    // The list has followed playback to the line being played, and come to rest there.
    ASSERT_TRUE(driver_->wait_for("const r = document.querySelector('.subtitle-row.selected'), "
                                  "l = document.querySelector('.editor .rows').getBoundingClientRect(); "
                                  "if (!r || Number(r.dataset.index) < " + std::to_string(int(at / step)) + ") return false; "
                                  "const b = r.getBoundingClientRect(); return b.top >= l.top && b.bottom <= l.bottom",
                                  20s)
                    .ok());
    Json top, before;
    eventually(
        [&] {
          std::this_thread::sleep_for(300ms);
          before = top;
          top = driver_->execute("return document.querySelector('.editor .rows').scrollTop").value_or(Json());
          return top == before;
        },
        10s);
  }

  // After a switch: the player's time lies in [from, to], and its clock, its
  // subtitle, the waveform's playhead and the selected line all say that time.
  void expect_place(const std::string& step, const std::string& title, double from, double to, double length,
                    double step_seconds, std::string (*text)(int)) {
    Json v;
    std::string wrong = "nothing shown";
    const bool agreed = eventually(
        [&] {
          auto r = driver_->execute(kPlace);
          v = r.ok() ? *r : Json();
          if (!v.is_object()) return false;
          // A media element without its length yet gives NaN: null here.
          auto num = [&](const char* key) { return v[key].is_number() ? v[key].get<double>() : -1.0; };
          const double t = num("time");
          const int line = int(std::floor(t / step_seconds));
          const std::string clock = clock_text(t) + " / " + clock_text(length);
          if (v.value("title", "") != title) wrong = "title";
          else if (t < from - 0.01 || t > to) wrong = "time";
          else if (std::abs(num("duration") - length) > 0.5) wrong = "duration";
          else if (v.value("clock", "") != clock) wrong = "clock, not " + clock;
          else if (v.value("overlay", "") != text(line)) wrong = "subtitle, not " + text(line);
          else if (std::abs(num("cursor") / 100 * length - t) > 0.5) wrong = "playhead";
          else if (v.value("selected", -2) != line) wrong = "selected line, not " + std::to_string(line);
          else return true;
          return false;
        },
        30s);
    EXPECT_TRUE(agreed) << step << ": the " << wrong << ": " << v.dump();
    expect_drawn(step);
  }

  void open_card(const std::string& id) {
    auto card = driver_->find(".media-item[data-id='" + id + "']");
    ASSERT_TRUE(card.ok()) << card.error();
    ASSERT_TRUE(driver_->click(*card).ok());
  }
};

// From a seek of the player (and a press of play, when asked), every frame: the
// player's time, whether the row of the line being played is drawn wholly
// inside the list, and whether the page has the player's new time yet (its
// clock shows it). The page hears of a seek when the media pipeline reports
// it, which on a busy machine can take many frames: the frames are counted
// from the one in which the page has the time, 15 of them, or what a starved
// page draws in 20 s.
const char* kFramesUntilPlayingLineInSight = R"(
  const [at, press, step, done] = arguments;
  const el = document.querySelector('.preview audio, .preview video');
  const seconds = (t) => t.split(':').reduce((a, x) => a * 60 + Number(x), 0);
  el.currentTime = at;
  if (press) document.querySelector('.play-toggle').click();
  const frames = [], until = performance.now() + 20000;
  let had = -1;
  const look = () => {
    const line = Math.floor(el.currentTime / step);
    const box = document.querySelector('.editor .rows').getBoundingClientRect();
    const row = document.querySelector('.subtitle-row[data-index="' + line + '"]');
    const b = row && row.getBoundingClientRect();
    const shown = seconds(document.querySelector('.preview-time').textContent.split(' / ')[0]);
    if (had < 0 && shown >= Math.floor(at) && shown <= at + 21) had = frames.length;
    frames.push([!!b && b.top >= box.top && b.bottom <= box.bottom, el.currentTime, had >= 0]);
    if ((had < 0 || frames.length - had < 15) && performance.now() < until) requestAnimationFrame(look);
    else done(frames);
  };
  requestAnimationFrame(look);)";

// A play or a seek far into the film, idle and beside busy loops: the player
// stands at the time asked for (a seek put back leaves the line where it was,
// in sight), and the line being played is in sight within the first frames
// after the page has the player's new time and stays there (a smooth scroll
// over 66,000 px, begun again at every line, never came to rest).
TEST_F(Places, APlayOrSeekFarIntoTheFilmHasThePlayingLineInSightAtOnce) {
  open_movie();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(
      driver_->wait_for("const e = document.querySelector('.preview audio'); return !!e && e.readyState >= 1", 30s)
          .ok());
  struct Move {
    const char* what;
    double at;
    bool press_play;
  };
  const Move moves[] = {{"play at 01:15:00", 75 * 60 + 1.5, true},
                        {"seek back to 00:10:00", 10 * 60 + 1.5, false},
                        {"seek on to 01:35:00", 95 * 60 + 1.5, false}};
  for (bool loaded : {false, true}) {
    std::optional<BusyCores> busy;
    if (loaded) busy.emplace();
    for (const Move& m : moves) {
      const std::string what = std::string(m.what) + (loaded ? " (busy)" : "");
      auto r = driver_->execute_async(kFramesUntilPlayingLineInSight, Json::array({m.at, m.press_play, kMovieStep}));
      ASSERT_TRUE(r.ok() && r->is_array()) << what << ": " << (r ? r->dump() : r.error());
      ASSERT_GE(r->size(), 3u) << what << ": the page drew " << r->size() << " frames in 20 s";
      // Playing on from the time asked for: 20 s at the most.
      std::vector<bool> frames;  // from the frame in which the page has the time
      for (const auto& f : *r) {
        const double t = f[1].get<double>();
        ASSERT_TRUE(t >= m.at - 0.01 && t <= m.at + 21)
            << what << ": the player stands at " << t << " in frame " << frames.size() + 1 << ", not at " << m.at;
        if (f[2].get<bool>()) frames.push_back(f[0].get<bool>());
      }
      ASSERT_FALSE(frames.empty()) << what << ": the page's clock never showed the new time in 20 s " << r->dump();
      const auto first = std::find(frames.begin(), frames.end(), true);
      EXPECT_LE(first - frames.begin(), 2) << what << ": in sight from frame " << first - frames.begin() + 1
                                           << " on after the page had the time";
      EXPECT_TRUE(std::find(first, frames.end(), false) == frames.end()) << what << ": left sight " << r->dump();
      shot(std::string(m.what).substr(0, 4) + (loaded ? "-busy" : "-idle"));
    }
    ASSERT_TRUE(click(".play-toggle").ok());  // paused for the next round's first play
    ASSERT_TRUE(driver_->wait_for("return document.querySelector('.play-toggle').title === '播放'", 10s).ok());
  }
}

// Seeks set on the player's element itself (as its controls, media keys or a
// script do), one after another a few frames apart, playing and paused: the
// player stays at each time asked for, in every frame until the next (the
// player once put 3 of 12 back to the time it had reported before).
const char* kDirectSeeks = R"(
  const [times, done] = arguments;
  const el = document.querySelector('.preview audio');
  const seen = [];
  const next = (k) => {
    if (k === times.length) return done(seen);
    const at = times[k], start = performance.now();
    el.currentTime = at;
    let frames = 0, low = Infinity, high = -Infinity;
    const look = () => {
      low = Math.min(low, el.currentTime);
      high = Math.max(high, el.currentTime - (performance.now() - start) / 1000);
      if (++frames < 4 || el.seeking) return requestAnimationFrame(look);
      seen.push([at, low, high]);
      next(k + 1);
    };
    requestAnimationFrame(look);
  };
  next(0);)";

TEST_F(Places, ADirectSeekOnThePlayerIsNeverPutBack) {
  open_movie();
  if (HasFatalFailure()) return;
  player_ready();
  if (HasFatalFailure()) return;
  // Far and near, forth and back: 12 a round.
  const Json times = {4501.5, 601.5, 5701.5, 5702.5, 30.0, 3000.0, 2999.0, 5990.0, 12.0, 1800.0, 1830.0, 450.0};
  for (const bool playing : {true, false}) {
    const std::string state = playing ? "playing" : "paused";
    if (playing != (js_string("return document.querySelector('.play-toggle').title") == "暂停")) {
      ASSERT_TRUE(click(".play-toggle").ok());
    }
    ASSERT_TRUE(driver_
                    ->wait_for(std::string("return document.querySelector('.play-toggle').title === '") +
                                   (playing ? "暂停" : "播放") + "'",
                               10s)
                    .ok());
    auto r = driver_->execute_async(kDirectSeeks, Json::array({times}));
    ASSERT_TRUE(r.ok() && r->is_array() && r->size() == times.size()) << state << ": " << (r ? r->dump() : r.error());
    for (const auto& [at, low, high] : r->get<std::vector<std::tuple<double, double, double>>>())
      EXPECT_TRUE(low >= at - 0.01 && high <= at + 0.5)
          << state << ": the seek to " << at << " was put back: from " << low << " to " << high;
  }
}

// Paused, a seek set on the player's element itself (as media keys or its own
// controls do): the list selects the line at the playhead and shows it, the
// waveform's view holds the playhead, and a click on the waveform then seeks
// where it was clicked (the list stayed at line 1 and the waveform at 0:06-0:30
// once, and the next click on it sought to 00:00:18).
const char* kPlayheadInSight = R"(
  const [line] = arguments;
  const list = document.querySelector('.editor .rows').getBoundingClientRect();
  const row = document.querySelector('.subtitle-row.selected');
  const host = document.querySelector('.waveform > div');
  const cursor = host && host.shadowRoot && host.shadowRoot.querySelector('.cursor');
  if (!row || Number(row.dataset.index) !== line) return 'selected ' + (row ? row.dataset.index : 'none');
  const r = row.getBoundingClientRect();
  if (r.top < list.top || r.bottom > list.bottom) return 'the selected row out of the list';
  if (!cursor) return 'no playhead';
  const view = host.getBoundingClientRect(), c = cursor.getBoundingClientRect();
  if (c.left < view.left || c.left > view.right) return 'the playhead out of the waveform';
  return [Math.round(c.left), Math.round(view.top + view.height / 2), Math.round(view.right)];)";

TEST_F(Places, ADirectSeekWhilePausedBringsTheListAndTheWaveformToThePlayhead) {
  open_movie();
  if (HasFatalFailure()) return;
  player_ready();
  if (HasFatalFailure()) return;
  ASSERT_EQ(js_string("return document.querySelector('.play-toggle').title"), "播放");
  const double kAt = 95 * 60 + 45;  // 01:35:45
  const int line = int(std::floor(kAt / kMovieStep));
  ASSERT_TRUE(driver_->execute("document.querySelector('.preview audio').currentTime = arguments[0]", Json::array({kAt}))
                  .ok());
  expect_place("seeked", "movie", kAt, kAt + 0.01, kMovieSeconds, kMovieStep, movie_text);
  Json seen;
  EXPECT_TRUE(eventually(
      [&] {
        seen = driver_->execute(kPlayheadInSight, Json::array({line})).value_or(Json());
        return seen.is_array();
      },
      20s))
      << seen.dump();
  shot("seeked");
  if (!seen.is_array()) return;
  // 240 px right of the playhead: 4 s on, in the next line but one, which a click seeks to the start of.
  const int x = seen[0].get<int>() + 240;
  ASSERT_LT(x, seen[2].get<int>()) << "the waveform is too narrow";
  ASSERT_TRUE(driver_->click_at(x, seen[1].get<int>()).ok());
  double t = 0;
  EXPECT_TRUE(eventually(
      [&] {
        t = driver_->execute("return document.querySelector('.preview audio').currentTime").value_or(Json(0.0)).get<double>();
        return t >= kAt + 2.9 && t <= kAt + 4.1;
      },
      10s))
      << "the click sought to " << t;
}

// Paused far into the film, the list's views one after another: each view
// with the list that comes back has the line being played in sight (back from
// the chapter view the list stood at line 1 once).
TEST_F(Places, EveryViewWithTheListThatComesBackShowsThePlayingLine) {
  open_movie();
  if (HasFatalFailure()) return;
  const double kAt = 95 * 60 + 45;  // 01:35:45
  play_at(kAt, kMovieStep);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(click(".play-toggle").ok());
  ASSERT_TRUE(driver_->wait_for("return document.querySelector('.play-toggle').title === '播放'", 10s).ok());
  const double t =
      driver_->execute("return document.querySelector('.preview audio').currentTime").value_or(Json(0.0)).get<double>();
  ASSERT_GE(t, kAt);
  const int line = int(std::floor(t / kMovieStep));
  // The row of `line` drawn wholly inside the list, in the list's own kind of row.
  const std::string in_sight =
      "const [line] = arguments; const list = document.querySelector('.editor .rows'); "
      "const row = list && list.querySelector(`.subtitle-row[data-index='${line}'], "
      ".quick-row[data-index='${line}']`); "
      "if (!row) return 'not drawn at ' + list.scrollTop; "
      "const b = row.getBoundingClientRect(), box = list.getBoundingClientRect(); "
      "return b.top >= box.top && b.bottom <= box.bottom ? 'in sight' : 'out of sight at ' + list.scrollTop";
  // The view buttons, in the footer's order.
  const std::map<std::string, int> button = {{"默认视图", 1}, {"快速编辑视图", 2}, {"章节视图", 3}};
  const std::vector<std::string> views = {"章节视图", "默认视图",     "快速编辑视图", "默认视图",
                                          "章节视图", "快速编辑视图", "章节视图",     "默认视图"};
  std::string from = "默认视图";
  for (std::size_t k = 0; k < views.size(); ++k) {
    const std::string& to = views[k];
    const std::string step = std::to_string(k + 1) + " " + from + " → " + to;
    ASSERT_TRUE(click(".editor-footer .view-switch button:nth-child(" + std::to_string(button.at(to)) + ")").ok());
    ASSERT_TRUE(
        driver_
            ->wait_for(
                "return document.querySelector('.editor-footer .view-switch .active').textContent === '" + to + "'",
                10s)
            .ok())
        << step;
    from = to;
    if (to == "章节视图") continue;
    // In sight once a glide there has come to rest.
    std::string seen;
    EXPECT_TRUE(eventually(
        [&] {
          seen = driver_->execute(in_sight, Json::array({line})).value_or(Json("")).get<std::string>();
          return seen == "in sight";
        },
        10s))
        << step << ": line " << line + 1 << " " << seen;
    shot("view-" + std::to_string(k + 1));
  }
  EXPECT_NEAR(
      driver_->execute("return document.querySelector('.preview audio').currentTime").value_or(Json(0.0)).get<double>(),
      t, 0.01)
      << "a view's change moved the player";
}

// Playing at 01:15:00, the film switches to the clip and back, then to
// another project and back: each file opens where it was left in this
// session (the clip, new, at 0), paused, and the player's clock, its
// subtitle, the waveform's playhead and the selected line agree; no frame
// shows a time past the file's end (the clip read «01:15:03 / 00:20» once).
TEST_F(Places, EachFileOpensWhereItWasLeftAndEveryPartShowsThatPlace) {
  open_movie();
  if (HasFatalFailure()) return;
  const double kFar = 75 * 60;  // 01:15:00
  play_at(kFar, kMovieStep);
  if (HasFatalFailure()) return;
  open_card("clip");
  expect_place("1-clip", "movie", 0, 0, kClipSeconds, kClipStep, clip_text);
  play_at(10, kClipStep);
  if (HasFatalFailure()) return;
  open_card("film");
  expect_place("2-film-again", "movie", kFar, kFar + 10, kMovieSeconds, kMovieStep, movie_text);
  EXPECT_EQ(js_string("return document.querySelector('.play-toggle').title"), "播放");

  play_at(kFar, kMovieStep);
  if (HasFatalFailure()) return;
  switch_to("short", "3-short");
  if (HasFatalFailure()) return;
  expect_place("4-short", "short", 0, 0, kShortSeconds, 5, short_text);
  switch_to("movie", "5-movie");
  if (HasFatalFailure()) return;
  expect_place("6-movie-again", "movie", kFar, kFar + 10, kMovieSeconds, kMovieStep, movie_text);
  // The clip kept its own place too.
  open_card("clip");
  expect_place("7-clip-again", "movie", 10, 20, kClipSeconds, kClipStep, clip_text);
  EXPECT_EQ(driver_->execute("return window.__pastEnd").value_or(Json()), Json::array()) << "a time past the end";
}

// A film whose project.json names the video itself as its audio_path (as
// another version or a hand edit writes it), which opening its card turns
// into the extracted audio's path: played far in, then the clip, then the
// film again, the film opens where it was left, not at 00:00.
TEST_F(Places, AFilmWhoseRecordNamesTheVideoOpensWhereItWasLeftAfterTheClip) {
  constexpr double kVideoSeconds = 120, kAt = 90;
  const fs::path dir = projects_ / "movie";
  const fs::path video = dir / "media" / "film.mp4", audio = dir / "media" / "film_audio.wav", clip = dir / "media" / "clip.wav";
  fs::create_directories(video.parent_path());
  quorle::testing::make_test_video(video, {.seconds = kVideoSeconds, .width = 160, .height = 90, .fps = 5, .audio = false});
  write_tone(audio, int(kVideoSeconds));
  write_tone(clip, int(kClipSeconds));
  // Its peaks, as an import leaves them: the strip draws without decoding the audio.
  Json peaks = Json::array();
  for (int i = 0; i < int(kVideoSeconds * 100); ++i) peaks.push_back((i % 7) / 10.0);
  write_json(dir / "media" / "film.peaks.json", {{"data", peaks}});
  Json media = Json::array(
      {{{"id", "film"}, {"path", video.string()}, {"name", "film.mp4"}, {"type", "video"}, {"audio_path", audio.string()},
        {"duration", kVideoSeconds}, {"peaks_json_path", (dir / "media" / "film.peaks.json").string()},
        {"segments", lines(int(kVideoSeconds / kMovieStep), kMovieStep, movie_text)},
        {"origin_segments", Json::array()}},
       {{"id", "clip"}, {"path", clip.string()}, {"name", "clip.wav"}, {"type", "audio"}, {"duration", kClipSeconds},
        {"segments", lines(4, kClipStep, clip_text)}, {"origin_segments", Json::array()}}});
  write_json(dir / "project.json", {{"id", "p1"}, {"name", "movie"}, {"mediaFiles", media}, {"cutPoints", Json::array()},
                                    {"createdAt", "2025-01-01T00:00:00.000Z"}, {"updatedAt", "2025-01-01T00:00:00.000Z"},
                                    {"audio_path", video.string()}, {"video_path", video.string()}});
  launch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for(std::string("const e = document.querySelector('.preview video'); return !!e && ") + kPlayerReady, 30s).ok());
  ASSERT_TRUE(driver_->execute("document.querySelector('.preview video').currentTime = arguments[0]", Json::array({kAt})).ok());
  ASSERT_TRUE(click(".play-toggle").ok());
  ASSERT_TRUE(driver_->wait_for("const t = document.querySelector('.preview video').currentTime; return t >= " +
                                    std::to_string(kAt) + " && document.querySelector('.play-toggle').title === '暂停'",
                                20s)
                  .ok())
      << driver_->execute(kPlace).value_or(Json()).dump();

  open_card("clip");
  expect_place("1-clip", "movie", 0, 0, kClipSeconds, kClipStep, clip_text);
  open_card("film");
  expect_place("2-film-again", "movie", kAt, kAt + 10, kVideoSeconds, kMovieStep, movie_text);
  EXPECT_EQ(js_string("return document.querySelector('.play-toggle').title"), "播放");
  // The open named the extracted audio: the place did not follow the name.
  EXPECT_TRUE(eventually([&] { return read_json(dir / "project.json").value("audio_path", "") == audio.string(); }, 10s));
}

// Back in a project after another: its search, its undo history and its
// list's place are as they were; the other project showed none of them. The
// search's buttons keep their places from «1/200» to «200/200».
TEST_F(Switching, AProjectOpenedAgainHasItsSearchUndoAndPlaceBack) {
  write_short_project(projects_);
  open_film();
  if (HasFatalFailure()) return;
  const std::string counter = "return document.querySelector('.search-bar .match-count').textContent";
  const std::string buttons = "return [...document.querySelectorAll('.search-bar .matches button')].map(b => { "
                              "const r = b.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; })";
  ASSERT_TRUE(set_field(".search-bar .search", "0行字幕").ok());  // lines 10, 20, ... 2,000
  ASSERT_TRUE(driver_->wait_for(counter + " === '1/200'", 5s).ok())
      << js_string("return document.querySelector('.search-bar .matches').innerHTML");
  paint();
  const Json first = driver_->execute(buttons).value_or(Json());
  ASSERT_EQ(first.size(), 2u) << first.dump();
  ASSERT_TRUE(click(".search-bar .matches button:first-of-type").ok());  // 上一个: round to the last
  ASSERT_TRUE(driver_->wait_for(counter + " === '200/200'", 5s).ok()) << js_string(counter);
  paint();
  EXPECT_EQ(driver_->execute(buttons).value_or(Json()), first) << "the buttons moved";
  shot("1-searched");

  // An edit to undo (line 1,996 deleted), and the list scrolled elsewhere.
  ASSERT_TRUE(click(".subtitle-row[data-index='1995'] button[title^='删除这条字幕']").ok());
  lines_.erase(lines_.begin() + 1995);
  expect_stored("deleted");
  const char* undo = ".editor-footer button[title^='撤销字幕变更']";
  const std::string undo_enabled = std::string("return !document.querySelector(\"") + undo + "\").disabled";
  ASSERT_TRUE(driver_->wait_for(undo_enabled, 5s).ok());
  ASSERT_TRUE(driver_->execute("document.querySelector('.editor .rows').scrollTop = 20000").ok());
  const Json left = settled_view();
  ASSERT_EQ(left.value("top", -1), 20000) << left.dump();

  switch_to("short", "2-short");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return document.querySelector('.project-title').textContent === 'short' && "
                                "document.querySelectorAll('.subtitle-row').length === 4", 30s).ok());
  EXPECT_EQ(js_string("return document.querySelector('.search-bar .search').value"), "");
  EXPECT_EQ(driver_->execute(undo_enabled).value_or(Json()), Json(false));
  shot("3-short");

  switch_to("film", "4-film");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return document.querySelector('.project-title').textContent === 'film' && "
                                "!!document.querySelector('.subtitle-row')", 30s).ok());
  EXPECT_EQ(js_string("return document.querySelector('.search-bar .search').value"), "0行字幕");
  EXPECT_EQ(js_string(counter), "200/200");
  Json back = expect_view("5-film-again");
  EXPECT_EQ(back.value("top", -1), 20000) << "the list is not where it was left";
  EXPECT_EQ(driver_->execute(undo_enabled).value_or(Json()), Json(true));
  ASSERT_TRUE(click(undo).ok());
  lines_.insert(lines_.begin() + 1995, film_text(1995));
  expect_stored("undone");
  EXPECT_EQ(driver_->execute(undo_enabled).value_or(Json()), Json(false));
  shot("6-undone");
}

// On a machine kept busy, the project list shows the rows of its last
// listing in the frame it first appears in (a click right after it hit an
// empty list once), and a click on a row 0.1 s after it appeared opens that
// project, the first time in the session too; a row whose project another
// program deleted meanwhile says so when clicked.
TEST_F(Switching, TheProjectListShowsItsRowsAtOnceAndTakesAClickRightAway) {
  write_short_project(projects_);
  write_three_line_project(projects_);
  open_film();
  if (HasFatalFailure()) return;
  // Counts the rows of the dialog in the first change of the page that shows it.
  const char* kWatchList = R"(
    window.__firstRows = -1;
    const seen = new MutationObserver(() => {
      const d = document.querySelector('.project-list');
      if (!d) return;
      window.__firstRows = d.querySelectorAll('.list-row').length;
      seen.disconnect();
    });
    seen.observe(document.body, {childList: true, subtree: true});)";
  std::this_thread::sleep_for(2s);  // the window has been open a moment, as a user's has
  BusyCores busy;
  auto open_right_away = [&](const std::string& name, const std::string& step) {
    ASSERT_TRUE(driver_->execute(kWatchList).ok());
    click_once(".list-projects");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(driver_->wait_for("return window.__firstRows >= 0", 10s).ok());
    EXPECT_EQ(driver_->execute("return window.__firstRows").value_or(Json()), Json(3)) << step;
    std::this_thread::sleep_for(100ms);
    const std::string row = "[...document.querySelectorAll('.project-list .list-row')].findIndex(r => "
                            "r.querySelector('.name').firstChild.textContent === '" + name + "')";
    auto index = driver_->execute("return " + row);
    ASSERT_TRUE(index.ok() && index->is_number() && index->get<int>() >= 0) << name << " is not listed";
    click_once(".project-list .list-row:nth-child(" + std::to_string(index->get<int>() + 1) + ") .muted");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(driver_->wait_for("return document.querySelector('.project-title').textContent === '" + name + "'", 30s).ok())
        << step << ": one click on the row did not open " << name;
    shot(step);
  };
  open_right_away("short", "1-short");
  if (HasFatalFailure()) return;
  open_right_away("film", "2-film");
  if (HasFatalFailure()) return;

  // Another program deletes "clip": its row is still there at once, and says so when clicked.
  fs::remove_all(projects_ / "clip");
  ASSERT_TRUE(driver_->execute(kWatchList).ok());
  click_once(".list-projects");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return window.__firstRows >= 0", 10s).ok());
  const std::string clip_row = "[...document.querySelectorAll('.project-list .list-row')].findIndex(r => "
                               "r.querySelector('.name').firstChild.textContent === 'clip')";
  auto index = driver_->execute("return " + clip_row);
  ASSERT_TRUE(index.ok() && index->is_number() && index->get<int>() >= 0) << "clip's row is not listed";
  click_once(".project-list .list-row:nth-child(" + std::to_string(index->get<int>() + 1) + ") .muted");
  if (HasFatalFailure()) return;
  EXPECT_EQ(wait_for_alert(20s), "切换项目失败: 项目 \"clip\" 已不存在");
  (void)driver_->accept_alert();
  EXPECT_EQ(js_string("return document.querySelector('.project-title').textContent"), "film");
  EXPECT_FALSE(fs::exists(projects_ / "clip")) << "the click made the deleted project again";
}

// Another program deletes a project while the list reads it (the read's
// answer is held until the folder is gone): the refresh makes no folder of
// it again. Listed once more, its row keeps its place, greyed and marked
// «已删除».
TEST_F(Switching, AProjectDeletedWhileTheListReadsItIsNotMadeAgainAndItsRowShowsItIsGone) {
  write_three_line_project(projects_);
  write_short_project(projects_);
  const fs::path gate = home_ / "gate", app_json = home_ / ".local/share" / "com.quorle" / "app.json";
  fs::create_directories(gate);
  write_json(app_json, {{"app_config", {{"currentProject", (projects_ / "short").string()}}}});
  launch({"QUORLE_TEST_HOLD_READ=/clip/project.json|" + gate.string()});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return document.querySelector('.project-title').textContent === 'short'", 20s).ok())
      << js_string("return document.querySelector('.project-title').textContent");
  const std::string names = "return [...document.querySelectorAll('.project-list .list-row')].map(r => "
                            "r.querySelector('.name').firstChild.textContent)";

  // clip's entry in the stored list as the last refresh wrote it (null before one).
  auto clip_entry = [&] {
    for (const auto& p : read_json(app_json).value("project_list", Json::object()).value("projects", Json::array()))
      if (p.value("name", "") == "clip") return p;
    return Json();
  };
  // A first listing, so the start-up's own read of the folders is over before the hold.
  click_once(".list-projects");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return !clip_entry().is_null(); }, 20s)) << slurp(app_json);
  close_dialog();
  const Json first = clip_entry();

  std::ofstream(gate / "hold").put('1');
  click_once(".list-projects");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return fs::exists(gate / "held"); }, 20s)) << "the list never read clip";
  fs::remove_all(projects_ / "clip");
  std::ofstream(gate / "go").put('1');
  // The refresh lists clip from what it read: its path has been filled in by then.
  ASSERT_TRUE(eventually([&] { return clip_entry() != first; }, 20s)) << slurp(app_json);
  EXPECT_FALSE(fs::exists(projects_ / "clip")) << "the listing made the deleted project again";
  const Json before = driver_->execute(names).value_or(Json());
  ASSERT_EQ(before, Json::array({"short", "clip"}));
  shot("1-listed");
  close_dialog();

  click_once(".list-projects");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.project-list .list-row.gone')", 20s).ok());
  paint();
  const Json gone = driver_->execute("const r = document.querySelector('.project-list .list-row.gone'); "
                                     "return {name: r.querySelector('.name').firstChild.textContent, "
                                     "word: r.querySelector('.name').textContent.slice(r.querySelector('.name').firstChild.textContent.length), "
                                     "opacity: Number(getComputedStyle(r).opacity)}")
                        .value_or(Json());
  EXPECT_EQ(gone.value("name", ""), "clip") << gone.dump();
  EXPECT_EQ(gone.value("word", ""), "已删除") << gone.dump();
  EXPECT_LT(gone.value("opacity", 1.0), 0.75) << "the gone row is not greyed";
  EXPECT_EQ(driver_->execute(names).value_or(Json()), before) << "the gone row moved";
  shot("2-gone-row");
  EXPECT_FALSE(fs::exists(projects_ / "clip")) << "the second listing made the deleted project again";
}

// A project of two tone files with a line each, as another program writes it.
void write_tone_project(const fs::path& projects, const std::string& name, const std::string& id) {
  Json media = Json::array();
  for (const std::string m : {"a", "b"}) {
    const fs::path audio = projects / name / "media" / (m + ".wav");
    write_tone(audio, 2);
    media.push_back({{"id", m},
                     {"path", audio.string()},
                     {"name", m + ".wav"},
                     {"type", "audio"},
                     {"duration", 2},
                     {"segments", Json::array({{{"id", "1"}, {"start", 0.0}, {"end", 2.0}, {"text", name + m}}})},
                     {"origin_segments", Json::array()}});
  }
  write_json(projects / name / "project.json", {{"id", id},
                                                {"name", name},
                                                {"mediaFiles", media},
                                                {"cutPoints", Json::array()},
                                                {"createdAt", "2025-01-01T00:00:00.000Z"},
                                                {"updatedAt", "2025-01-01T00:00:00.000Z"},
                                                {"audio_path", media[0]["path"]}});
}

// Each of a click, a rename, a listing and a delete on the row of a project
// another program deleted, one opened in the window before and one never
// opened: nothing makes a folder of it again, no two projects share an id,
// and the open project "demo" stays as it was (a rename once made the gone
// project whole again, or a copy of "demo" under its name).
TEST_F(Switching, NoActionOnTheRowOfAGoneProjectMakesItAgain) {
  const std::vector<std::string> actions = {"click", "rename", "list again", "delete"};
  write_tone_project(projects_, "demo", "1798494594369");
  for (std::size_t k = 0; k < actions.size(); ++k)
    for (const char* kind : {"opened", "never"})
      write_tone_project(projects_, kind + std::to_string(k), std::to_string(100 + 2 * k + (kind[0] == 'n')));
  write_json(home_ / ".local/share" / "com.quorle" / "app.json",
             {{"app_config", {{"currentProject", (projects_ / "demo").string()}}}});
  launch();
  if (HasFatalFailure()) return;
  const std::string title = "return document.querySelector('.project-title').textContent";
  ASSERT_TRUE(driver_->wait_for(title + " === 'demo' && !!document.querySelector('.subtitle-row')", 20s).ok());
  for (std::size_t k = 0; k < actions.size(); ++k) {
    switch_to("opened" + std::to_string(k), "0-open-" + std::to_string(k));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(driver_->wait_for(title + " === 'opened" + std::to_string(k) + "'", 30s).ok());
  }
  switch_to("demo", "0-demo");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for(title + " === 'demo'", 30s).ok());
  const Json demo = read_json(projects_ / "demo" / "project.json");
  auto folders = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(projects_))
      if (e.is_directory()) out.insert(e.path().filename().string());
    return out;
  };
  // The position of the row of `name` in the list (from 1), 0 when it is not there.
  auto row_of = [&](const std::string& name) {
    return driver_
        ->execute(
            "return 1 + [...document.querySelectorAll('.project-list .list-row')].findIndex(r => "
            "r.querySelector('.name') && r.querySelector('.name').firstChild.textContent === arguments[0])",
            Json::array({name}))
        .value_or(Json(0))
        .get<int>();
  };
  // The list opened, with the row of `name` drawn gone; its CSS selector.
  auto gone_row = [&](const std::string& name) -> std::string {
    click_once(".list-projects");
    if (HasFatalFailure()) return {};
    EXPECT_TRUE(eventually(
        [&] {
          const int i = row_of(name);
          return i > 0 && driver_->execute("return document.querySelector('.project-list .list-row:nth-child(" +
                                           std::to_string(i) + ")').classList.contains('gone')")
                                  .value_or(Json(false)) == Json(true);
        },
        20s))
        << name << "'s row is not drawn gone";
    return ".project-list .list-row:nth-child(" + std::to_string(row_of(name)) + ")";
  };

  for (std::size_t k = 0; k < actions.size(); ++k)
    for (const std::string kind : {"opened", "never"}) {
      const std::string name = kind + std::to_string(k), step = actions[k] + " on " + name;
      const std::set<std::string> before = [&] {
        auto f = folders();
        f.erase(name);
        return f;
      }();
      fs::remove_all(projects_ / name);
      const std::string row = gone_row(name);
      if (HasFatalFailure() || row.empty()) return;
      if (actions[k] == "click") {
        click_once(row + " .muted");
        if (HasFatalFailure()) return;
        EXPECT_EQ(wait_for_alert(20s), "切换项目失败: 项目 \"" + name + "\" 已不存在") << step;
        (void)driver_->accept_alert();
      } else if (actions[k] == "rename") {
        ASSERT_TRUE(click(row + " button[title='重命名项目']").ok()) << step;
        ASSERT_TRUE(set_field(row + " input", name + "new").ok()) << step;
        auto field = driver_->find(row + " input");
        ASSERT_TRUE(field.ok()) << step << ": " << field.error();
        ASSERT_TRUE(driver_->send_keys(*field, keys::kEnter).ok()) << step;
        EXPECT_EQ(wait_for_alert(20s), "重命名失败: 项目 \"" + name + "\" 已不存在") << step;
        (void)driver_->accept_alert();
        close_dialog();
      } else if (actions[k] == "list again") {
        close_dialog();
        click_once(".list-projects");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(
            driver_->wait_for("return document.querySelectorAll('.project-list .list-row').length >= 2", 20s).ok());
        std::this_thread::sleep_for(1s);  // the listing's refresh has read the folders
        close_dialog();
      } else {
        ASSERT_TRUE(click(row + " button[title='删除项目']").ok()) << step;
        ASSERT_TRUE(click(".confirm-delete-project .danger").ok()) << step;
        EXPECT_TRUE(driver_->wait_for("return !document.querySelector('.confirm-delete-project')", 10s).ok()) << step;
        EXPECT_TRUE(eventually([&] { return row_of(name) == 0; }, 10s)) << step << ": the row stayed";
        close_dialog();
      }
      shot(std::to_string(k + 1) + "-" + name);
      std::this_thread::sleep_for(500ms);  // what the action might still write
      EXPECT_EQ(folders(), before) << step << ": a folder came or went";
      std::set<std::string> ids;
      for (const auto& f : folders()) {
        const Json r = read_json(projects_ / f / "project.json");
        if (!r.is_object()) continue;  // not a project's (the plug-ins' folders)
        EXPECT_TRUE(ids.insert(r.value("id", "")).second)
            << step << ": " << f << " has another project's id " << r["id"];
      }
      EXPECT_EQ(js_string(title), "demo") << step;
      const Json now = read_json(projects_ / "demo" / "project.json");
      for (const char* key : {"id", "name", "mediaFiles", "audio_path"})
        EXPECT_EQ(now[key], demo[key]) << step << ": demo's " << key << " changed";
    }
}

// A project "reel" of two videos with their sound beside them, as an import
// leaves them: "film" (100 minutes, open) and "clip" (20 s), a line per 5 s each.
void write_reel_project(const fs::path& projects) {
  const fs::path dir = projects / "reel" / "media";
  fs::create_directories(dir);
  Json media = Json::array();
  for (const auto& [id, seconds, fps] : {std::tuple<std::string, int, int>{"film", 6000, 2}, {"clip", 20, 25}}) {
    const fs::path video = dir / (id + ".mp4"), audio = dir / (id + ".wav"), peaks = dir / (id + ".peaks.json");
    quorle::testing::make_test_video(
        video, {.seconds = double(seconds), .width = 160, .height = 90, .fps = fps, .audio = false});
    write_long_silence(audio, seconds);
    Json peak = Json::array(), segs = Json::array();
    for (int i = 0; i < seconds * 100; ++i) peak.push_back((i % 7) / 10.0);
    write_json(peaks, {{"data", peak}});
    for (int i = 0; i < seconds / 5; ++i)
      segs.push_back({{"id", std::to_string(i + 1)},
                      {"start", i * 5.0},
                      {"end", (i + 1) * 5.0},
                      {"text", id + "第" + std::to_string(i + 1) + "行"}});
    media.push_back({{"id", id},
                     {"path", video.string()},
                     {"name", id + ".mp4"},
                     {"type", "video"},
                     {"duration", seconds},
                     {"audio_path", audio.string()},
                     {"peaks_json_path", peaks.string()},
                     {"segments", segs},
                     {"origin_segments", Json::array()}});
  }
  write_json(projects / "reel" / "project.json", {{"id", "p3"},
                                                  {"name", "reel"},
                                                  {"mediaFiles", media},
                                                  {"cutPoints", Json::array()},
                                                  {"createdAt", "2025-01-01T00:00:00.000Z"},
                                                  {"updatedAt", "2025-01-01T00:00:00.000Z"},
                                                  {"audio_path", media[0]["audio_path"]},
                                                  {"video_path", media[0]["path"]}});
}

// Every frame from now on: the time of the picture the player presents (as the
// video element reports each frame it presents) whenever the picture is in sight.
// `__expect` gives, per file name, the time its picture must show (a file not
// named there is not looked at); a picture at another time is noted in `__wrong`.
const char* kWatchPicture = R"(
  window.__expect = {};
  window.__seen = {};
  window.__wrong = [];
  window.__presented = {};
  const presented = new WeakMap();
  const look = () => {
    const v = document.querySelector('.preview video');
    if (v && !v.__watched) {
      v.__watched = true;
      const frame = (now, meta) => { presented.set(v, meta.mediaTime); v.requestVideoFrameCallback(frame); };
      v.requestVideoFrameCallback(frame);
    }
    const t = v ? presented.get(v) : undefined;
    if (t !== undefined && v.checkVisibility({visibilityProperty: true, opacityProperty: true})) {
      const file = decodeURIComponent(v.src).split('/').pop(), want = window.__expect[file];
      window.__presented[file] = t;
      if (want != null) {
        window.__seen[file] = (window.__seen[file] || 0) + 1;
        if (Math.abs(t - want) > 0.1)
          window.__wrong.push([file, t, want, document.querySelector('.preview-time').textContent]);
      }
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);)";

// Film → clip → film, and another project and back, beside busy loops: every
// frame in which a video's picture is in sight shows it at the time the file
// was left at (its first frame, at 00:00, was drawn for a moment before the
// seek to its kept time).
TEST_F(Switching, NoFrameAfterASwitchShowsAVideoAtAnotherTimeThanItsKeptOne) {
  write_reel_project(projects_);
  write_short_project(projects_);
  write_json(home_ / ".local/share" / "com.quorle" / "app.json", {{"app_config", {{"currentProject", "reel"}}}});
  launch();
  if (HasFatalFailure()) return;
  const std::string clock = "return document.querySelector('.preview-time').textContent === ";
  ASSERT_TRUE(driver_->wait_for(clock + "'00:00 / 01:40:00'", 30s).ok());
  ASSERT_EQ(driver_->execute("return 'requestVideoFrameCallback' in HTMLVideoElement.prototype").value_or(Json()),
            Json(true));
  ASSERT_TRUE(driver_->execute("document.querySelector('.preview video').currentTime = 4500").ok());
  ASSERT_TRUE(driver_->wait_for(clock + "'01:15:00 / 01:40:00'", 10s).ok());
  ASSERT_TRUE(driver_->execute(kWatchPicture).ok());
  auto expect = [&](const std::string& file, Json at) {
    ASSERT_TRUE(
        driver_->execute("window.__expect[arguments[0]] = arguments[1]; window.__seen = {}", Json::array({file, at}))
            .ok());
  };
  // Until `file`'s clock reads `text` and its picture has been seen.
  auto shown = [&](const std::string& file, const std::string& text, const std::string& step) {
    EXPECT_TRUE(driver_->wait_for(clock + "'" + text + "' && (window.__seen['" + file + "'] || 0) > 2", 30s).ok())
        << step << ": " << js_string("return document.querySelector('.preview-time').textContent");
    shot(step);
  };
  expect("film.mp4", 4500);
  expect("clip.mp4", 0);
  BusyCores busy;
  ASSERT_TRUE(click(".media-item[data-id='clip']").ok());
  shown("clip.mp4", "00:00 / 00:20", "1-clip");
  expect("clip.mp4", nullptr);  // on its way to 00:12
  ASSERT_TRUE(driver_->execute("document.querySelector('.preview video').currentTime = 12").ok());
  // The clock moves on the seek; the picture of 00:12 may be presented frames later.
  ASSERT_TRUE(driver_->wait_for(clock + "'00:12 / 00:20' && Math.abs(window.__presented['clip.mp4'] - 12) <= 0.1", 10s)
                  .ok());
  expect("clip.mp4", 12);
  ASSERT_TRUE(click(".media-item[data-id='film']").ok());
  shown("film.mp4", "01:15:00 / 01:40:00", "2-film-again");
  switch_to("short", "3-short");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return document.querySelector('.project-title').textContent === 'short'", 30s).ok());
  switch_to("reel", "4-reel");
  if (HasFatalFailure()) return;
  shown("film.mp4", "01:15:00 / 01:40:00", "5-reel-again");
  ASSERT_TRUE(click(".media-item[data-id='clip']").ok());
  shown("clip.mp4", "00:12 / 00:20", "6-clip-again");
  EXPECT_EQ(driver_->execute("return window.__wrong").value_or(Json()), Json::array())
      << "pictures at another time: [file, time shown, kept time, clock]";
}

// Every frame of two project switches on a machine kept busy: the header's
// name, the first line in sight and the player's length always belong to
// one project (the header showed the new name over the old lines once).
TEST_F(Switching, NoFrameOfASwitchShowsTwoProjectsAtOnce) {
  write_short_project(projects_);
  open_film();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return document.querySelector('.preview-time').textContent.endsWith('/ 16:40')", 30s).ok());
  const char* kRecord = R"(
    window.__frames = [];
    const record = () => {
      const list = document.querySelector('.editor .rows');
      let first = '';
      if (list) {
        const top = list.getBoundingClientRect().top;
        for (const r of list.querySelectorAll('.subtitle-row')) {
          if (r.getBoundingClientRect().bottom <= top + 1) continue;
          const f = r.querySelector('.texts input');
          first = f ? f.value : '';
          break;
        }
      }
      const clock = document.querySelector('.preview-time');
      const frame = [document.querySelector('.project-title').textContent, first,
                     clock ? clock.textContent.split(' / ')[1] || '' : ''];
      const last = window.__frames[window.__frames.length - 1];
      if (!last || last.join('|') !== frame.join('|')) window.__frames.push(frame);
      requestAnimationFrame(record);
    };
    requestAnimationFrame(record);)";
  ASSERT_TRUE(driver_->execute(kRecord).ok());
  BusyCores busy;
  for (std::string to : {"short", "film"}) {
    switch_to(to, "1-" + to);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(driver_->wait_for("return document.querySelector('.project-title').textContent === '" + to + "' && "
                                  "!!document.querySelector('.subtitle-row') && "
                                  "!document.querySelector('.preview-time').textContent.includes('-')", 30s).ok());
  }
  const Json frames = driver_->execute("return window.__frames").value_or(Json());
  ASSERT_TRUE(frames.is_array() && frames.size() >= 3) << frames.dump();
  int shown_short = 0;
  for (const auto& f : frames) {
    const std::string name = f[0], line = f[1], length = f[2];
    const bool film_line = line.rfind("第", 0) == 0, short_line = line.rfind("另一个项目", 0) == 0;
    if (name == "short") {
      ++shown_short;
      EXPECT_FALSE(film_line) << "short over the film's line " << line;
      EXPECT_NE(length, "16:40") << "short with the film's length";
    } else if (name == "film") {
      EXPECT_FALSE(short_line) << "film over short's line " << line;
      EXPECT_NE(length, "00:20") << "film with short's length";
    }
  }
  EXPECT_GT(shown_short, 0) << frames.dump();
}

}  // namespace
