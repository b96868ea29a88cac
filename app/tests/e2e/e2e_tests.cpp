// The real quorle under Xvfb, driven through WebKitWebDriver: each case with a
// home folder of its own, screenshots in the build tree.

#include <chrono>
#include <thread>

#include "app/tests/e2e/burst_video.h"
#include "app/tests/e2e/e2e_fixture.h"
#include "testing/chat_stand_in.h"
#include "testing/fake_engine.h"
#include "testing/file_host.h"
#include "testing/media_fixtures.h"
#include "testing/online_service.h"

namespace keys = quorle::testing::keys;

namespace {

using namespace quorle::e2e;

// Drives the window through its everyday jobs and checks the page against the files the program
// writes. The earlier cases start from an empty home or a project written as JSON, while the
// Workspace cases import a tone-burst video through the file picker and build on that. Sessions,
// environment and project files are prepared before launch, because the program takes them at
// start-up. launch and the Workspace steps fail by fatal assertion, so cases test HasFatalFailure
// before they use driver_ again. Results are polled with a time limit, as the page often saves
// after it draws.
TEST_F(E2E, FreshHomeOpensSizedWindowWithNewProject) {
  fs::create_directories(shots_);
  launch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return document.querySelector('.editor') !== null", 10s).ok());
  // The start-up sizes the window to nine tenths of the 1920x1080 screen, centred.
  Json rect;
  // The window may still be resized after the page has loaded, so the size is polled. rect lives
  // outside the lambda to let a timeout print the last size seen.
  EXPECT_TRUE(eventually(
      [&] {
        auto r = driver_->window_rect();
        if (r) rect = *r;
        return r && rect.value("width", 0) == 1728 && rect.value("height", 0) == 972;
      },
      10s))
      << rect.dump();
  // Centred means half of what is left over: (1920 - 1728) / 2 = 96 and (1080 - 972) / 2 = 54. The
  // fallback of -1 makes a missing value fail.
  EXPECT_EQ(rect.value("x", -1), 96);
  EXPECT_EQ(rect.value("y", -1), 54);

  // The first project of a day is named by the local date and the number 1, which holds here
  // because the home folder starts empty.
  fs::path project = projects_ / (today_prefix() + "1");
  // The one file that is waited for. The checks after it look once, so they rely on project.json
  // and the subfolders being there by the time it appears.
  ASSERT_TRUE(eventually([&] { return fs::exists(project / "cli_result.json"); }, 10s)) << project;
  EXPECT_TRUE(fs::exists(project / "project.json"));
  for (auto sub : {"transcriptions", "exports", "temp", "media"}) EXPECT_TRUE(fs::is_directory(project / sub)) << sub;
  EXPECT_EQ(read_json(project / "cli_result.json")["mediaFiles"], Json::array());
  EXPECT_EQ(js_string("return document.querySelector('.project-title').textContent"), today_prefix() + "1");
  for (auto part : {".header", ".media-column", ".editor", ".timeline"})
    EXPECT_TRUE(driver_->find(part).ok()) << part;
  shot("layout");
}

const char* kCount = "return document.querySelector('.editor-footer .count').textContent";
// Gives the text fields of all rows in page order, joined by a bar. It ends without a semicolon so
// that cases can append a comparison such as === or .startsWith and use it as a wait condition.
const char* kRowValues =
    "return Array.from(document.querySelectorAll('.subtitle-row .texts input')).map(e => e.value).join('|')";

TEST_F(E2E, EditorMergesUndoesSavesAndReplaces) {
  write_three_line_project(projects_);
  launch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 3", 10s).ok());
  // The count of 13 is 3 for 第一行, 3 for 第二行 and 7 for "ABC abc", whose space counts too.
  EXPECT_EQ(js_string(kCount), "共 3 条字幕 • 字数 13");
  shot("1-loaded");

  // Select the first line without entering its field, merge it with the next.
  auto badge = driver_->find(".subtitle-row[data-index='0'] .badge");
  // The badge selects the row without putting the caret in its text field; inside a field the
  // shortcut and the later Escape would be typed at the field instead.
  ASSERT_TRUE(badge.ok()) << badge.error();
  ASSERT_TRUE(driver_->click(*badge).ok());
  ASSERT_TRUE(driver_->chord({keys::kControl, "."}).ok());
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 2", 5s).ok());
  // Only the front of the footer text is compared, so the character count after it is left open.
  // size() counts bytes, which suits substr on UTF-8 text.
  EXPECT_EQ(js_string(kCount).substr(0, std::string("共 2 条字幕").size()), "共 2 条字幕");
  // Merging joins the two texts with nothing between them and leaves the third row as it was.
  EXPECT_EQ(js_string(kRowValues), "第一行第二行|ABC abc");
  shot("2-merged");

  // Escape outside a field undoes the merge.
  ASSERT_TRUE(driver_->chord({keys::kEscape}).ok());
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 3", 5s).ok());
  EXPECT_EQ(js_string(kRowValues), "第一行|第二行|ABC abc");
  shot("3-undone");

  // Typing in a row reaches the transcription file (a second after the last key;
  // the bound leaves a loaded machine its time, a write that never comes fails).
  auto field = driver_->find(".subtitle-row[data-index='1'] .texts input");
  ASSERT_TRUE(field.ok());
  // The keys go in at the end of the existing text, so 第二行 becomes 第二行!, the string looked for in
  // the file.
  ASSERT_TRUE(driver_->send_keys(*field, "!").ok());
  // The transcription file takes the media file's name without its ending: clip.wav gives
  // clip.srt.
  fs::path srt = projects_ / "clip" / "transcriptions" / "clip.srt";
  EXPECT_TRUE(eventually([&] { return slurp(srt).find("第二行!") != std::string::npos; }, 10s)) << slurp(srt);
  // Editing the text must leave number and times alone: the second line runs from 1.5 to 3.0 s,
  // written as 00:00:01,500 and 00:00:03,000.
  EXPECT_NE(slurp(srt).find("2\n00:00:01,500 --> 00:00:03,000"), std::string::npos);
  shot("4-typed");

  // Replacing abc by X in "ABC abc" gives "X X".
  auto from = driver_->find(".replace-from");
  auto to = driver_->find(".replace-to");
  ASSERT_TRUE(from.ok() && to.ok());
  ASSERT_TRUE(driver_->send_keys(*from, "abc").ok());
  ASSERT_TRUE(driver_->send_keys(*to, "X").ok());
  auto button = driver_->find(".replace-all");
  ASSERT_TRUE(button.ok());
  ASSERT_TRUE(driver_->click(*button).ok());
  // Both ABC and abc turn into X, so the match ignores case, and the space between them stays. The
  // selector holds single quotes, which is why it sits in escaped double quotes.
  ASSERT_TRUE(driver_->wait_for("return document.querySelector(\".subtitle-row[data-index='2'] .texts input\").value === 'X X'", 5s).ok());
  shot("5-replaced");
}

TEST_F(E2E, CliResultReachesProjectAndDotDotRenameIsRefused) {
  launch();
  if (HasFatalFailure()) return;
  fs::path project = projects_ / (today_prefix() + "1");
  ASSERT_TRUE(eventually([&] { return fs::exists(project / "cli_result.json"); }, 10s));
  shot("1-new-project");

  // A command-line run leaves a new media file for the open project.
  Json cli = read_json(project / "cli_result.json");
  // Just the mediaFiles entry is replaced; whatever else the program put into cli_result.json goes
  // back unchanged. The wav does not exist on disk, so the case checks the passing on of the
  // record and not of the media.
  cli["mediaFiles"] = Json::array({{{"id", "cli-1"}, {"path", "/media/new.wav"}, {"name", "new.wav"},
                                    {"type", "audio"}, {"segments", Json::array()}}});
  write_json(project / "cli_result.json", cli);
  auto has_new_file = [&] {
    // The page may not have written the file yet.
    Json record = read_json(project / "project.json");
    // read_json gives null for a missing or half-written file, and value() throws on null, so the
    // type is tested first and the poll goes round again.
    if (!record.is_object()) return false;
    for (const Json& m : record.value("mediaFiles", Json::array()))
      if (m.value("path", "") == "/media/new.wav") return true;
    return false;
  };
  // The project is checked before the emptied list, in the order the page works: were the list
  // cleared first, a failed save would lose the file.
  EXPECT_TRUE(eventually(has_new_file, 7s));
  // The page empties the list right after it saved the project.
  EXPECT_TRUE(eventually([&] { return read_json(project / "cli_result.json")["mediaFiles"] == Json::array(); }, 5s))
      << slurp(project / "cli_result.json");
  EXPECT_TRUE(driver_->wait_for("return document.querySelector('.media-item') !== null", 10s).ok());
  shot("2-synced");

  // ".." names the projects folder's parent: refused, nothing outside changes.
  auto outside = tree(home_ / "Documents");
  auto edit = driver_->find(".rename-project");
  ASSERT_TRUE(edit.ok());
  ASSERT_TRUE(driver_->click(*edit).ok());
  auto field = driver_->find(".project-name-field");
  ASSERT_TRUE(field.ok());
  // The old name is selected so that the typed text replaces it; otherwise the dots would be added
  // to the old name, which is an ordinary folder name. The long key is the one the WebDriver
  // standard uses to pass an element into a script.
  ASSERT_TRUE(driver_->execute("arguments[0].select()", Json::array({{{"element-6066-11e4-a52e-4f735466cecf", *field}}})).ok());
  ASSERT_TRUE(driver_->send_keys(*field, std::string("..") + keys::kEnter).ok());
  std::string alert = wait_for_alert(5s);
  // rfind with position 0 gives 0 only if the text starts with the prefix. The reason that follows
  // it is left open.
  EXPECT_EQ(alert.rfind("重命名失败: ", 0), 0u) << alert;
  (void)driver_->accept_alert();
  shot("3-rename-refused");
  EXPECT_TRUE(fs::is_directory(project));
  // tree collects paths, not contents, so a rewritten file passes, while one that was added,
  // removed or moved anywhere under Documents makes the two sets differ.
  auto after = tree(home_ / "Documents");
  // Only the project's own files may have been rewritten in the meantime.
  EXPECT_EQ(after, outside);
}

TEST_F(E2E, DeletingTheProjectRemovesOnlyItsFolderAndOpensAnother) {
  write_three_line_project(projects_);
  fs::create_directories(projects_ / "other");
  // Its dates are a year older than those of clip, and the case counts on clip being the project
  // opened first, which the wait after launch confirms.
  write_json(projects_ / "other" / "project.json", {{"id", "o"},
                                                    {"name", "other"},
                                                    {"mediaFiles", Json::array()},
                                                    {"createdAt", "2024-01-01T00:00:00.000Z"},
                                                    {"updatedAt", "2024-01-01T00:00:00.000Z"}});
  // Lies beside the projects folder, so it would go if the deletion reached one level too high.
  write_json(home_ / "Documents" / "notes" / "keep.json", Json::object());
  // The confirmation's answer: "确认删除".
  write_json(home_ / "dialog_answers.json", Json::array({true}));
  launch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return document.querySelector('.project-title').textContent === 'clip'", 10s).ok());
  auto button = driver_->find(".delete-project");
  ASSERT_TRUE(button.ok());
  ASSERT_TRUE(driver_->click(*button).ok());
  // The page shows the next project once the deletion is through, so the disk checks that follow
  // can look once.
  ASSERT_TRUE(driver_->wait_for("return document.querySelector('.project-title').textContent === 'other'", 10s).ok());
  shot("1-other-opened");
  EXPECT_FALSE(fs::exists(projects_ / "clip"));
  EXPECT_TRUE(fs::exists(projects_ / "other" / "project.json"));
  EXPECT_TRUE(fs::exists(home_ / "Documents" / "notes" / "keep.json"));
  // An answer is taken off the list when a dialog uses it. An empty list therefore shows that the
  // confirmation was really asked.
  EXPECT_EQ(read_json(home_ / "dialog_answers.json"), Json::array());
}

TEST_F(E2E, ModelManagerDownloadsInRangesWithTheSessionToken) {
  fs::create_directories(shots_);
  const std::string id = "cohere-transcribe-q8_0";
  // 12 << 20 is 12582912 bytes, chosen by size so that the download needs more than two ranges of
  // 5242880 bytes.
  const std::string model = quorle::testing::seeded_bytes(12u << 20, 3);
  // The same token goes into the stored session below, and each request the host has seen must
  // come out as authorized.
  quorle::testing::FileHost host("e2e-access-token");
  host.add_file(id + ".gguf", model);
  host.start();
  // The wanted model stands second in the list, so taking the first entry would fetch the wrong
  // file.
  host.set_model_list(Json::array({{{"name", "other.gguf"}, {"download_url", host.url("/ok/other.gguf")}},
                                   {{"name", id + ".gguf"}, {"download_url", host.url("/ok/" + id + ".gguf")}}}));
  // A signed-in user, and the alignment model already in place: one download.
  write_json(home_ / ".local/share/com.quorle/app.json",
             {{"user_session",
               {{"user", {{"id", 1}, {"key", "user-key"}, {"phone", "13800000034"}}},
                {"session", {{"access_token", "e2e-access-token"}, {"expires_at", std::time(nullptr) + 3600}}},
                {"loginTime", "2026-01-01T00:00:00.000Z"}}}});
  const fs::path models = home_ / "Documents" / "quorle" / "models";
  fs::create_directories(models);
  // The content does not matter here, just that the file is present. If it were missing, its
  // download would add requests to host.hits(), and the range list is compared as a whole.
  std::ofstream(models / "wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf") << "aligner";
  launch({"API_URL=" + host.url()});
  if (HasFatalFailure()) return;

  auto open = driver_->find(".models-button");
  ASSERT_TRUE(open.ok()) << open.error();
  ASSERT_TRUE(driver_->click(*open).ok());
  // The selector holds single quotes, so the scripts below wrap it in escaped double quotes.
  const std::string row = ".model-row[data-model='" + id + "']";
  // Waits for three things that arrive separately: the download button of this row, the installed
  // mark of some model (the aligner), and the filled-in folder field.
  ASSERT_TRUE(driver_->wait_for("return document.querySelector(\"" + row + " .download-model\") !== null && "
                                "!!document.querySelector('.model-row .installed') && "
                                "document.querySelector('.model-dir').value.length > 0",
                                10s)
                  .ok());
  // Two frames, so the dialog is painted before the picture is taken.
  (void)driver_->execute_async(
      "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  shot("1-model-manager");

  auto download = driver_->find(row + " .download-model");
  ASSERT_TRUE(download.ok());
  ASSERT_TRUE(driver_->click(*download).ok());
  ASSERT_TRUE(driver_->wait_for("return document.querySelector(\"" + row + " .installed\") !== null", 60s).ok());
  shot("2-installed");

  const fs::path file = models / (id + ".gguf");
  // Comparing digests keeps a failure message to two short strings rather than two 12 MB files.
  EXPECT_EQ(quorle::testing::sha256_hex(slurp(file)), quorle::testing::sha256_hex(model));
  // A part file left over would mean that the finished download was copied instead of renamed, or
  // that a second one had begun.
  EXPECT_FALSE(fs::exists(models / (id + ".gguf.part")));
  std::vector<std::string> ranges;
  for (const auto& hit : host.hits()) {
    ranges.push_back(hit.range);
    EXPECT_TRUE(hit.authorized) << hit.path;
  }
  // Ranges include both ends, so each spans 5242880 bytes. The last one asks up to 15728639
  // although the file ends at byte 12582911. Comparing the whole list also rules out repeated,
  // missing or reordered requests.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-5242879", "bytes=5242880-10485759", "bytes=10485760-15728639"}));

  // Deleting it through the confirmation removes the file and the badge.
  auto remove = driver_->find(row + " .delete-model");
  ASSERT_TRUE(remove.ok());
  ASSERT_TRUE(driver_->click(*remove).ok());
  auto confirm = driver_->find(".confirm-delete");
  ASSERT_TRUE(confirm.ok());
  ASSERT_TRUE(driver_->click(*confirm).ok());
  ASSERT_TRUE(driver_->wait_for("return document.querySelector(\"" + row + " .download-model\") !== null", 10s).ok());
  // Looked at once, which works because the row offers the download again only after the removal.
  EXPECT_FALSE(fs::exists(file));
}

// A project "clip" (the only one, so start-up opens it) whose current media
// file is a plain 6 s video with two lines; gives the video and its audio.
std::pair<fs::path, fs::path> write_video_project(const fs::path& home, const fs::path& projects) {
  fs::path media = home / "Documents" / "media";
  fs::create_directories(media);
  fs::path video = media / "clip.mp4", audio = media / "clip.wav";
  // One flat colour as picture: after burning in, a clear difference between frames can then come
  // from the subtitles alone.
  quorle::testing::make_test_video(video, {.seconds = 6, .width = 320, .height = 240, .source = "color=c=0x305080"});
  quorle::testing::make_test_tone(audio, 6, 16000);
  // The half second between 2.5 and 3.0 is needed by the burn-in case, which takes one frame at
  // 1.5 s with a line showing and one at 2.8 s with none.
  Json segments = Json::array({{{"id", "1"}, {"start", 0.5}, {"end", 2.5}, {"text", "第一行字幕"}},
                               {{"id", "2"}, {"start", 3.0}, {"end", 5.5}, {"text", "Second line"}}});
  Json file = {{"id", "m1"},        {"path", video.string()}, {"name", "clip.mp4"}, {"type", "video"},
               {"audio_path", audio.string()}, {"width", 320}, {"height", 240}, {"duration", 6},
               {"segments", segments}, {"origin_segments", Json::array()}};
  // The two top-level paths make this file the current one, so its rows and preview load without a
  // click.
  write_json(projects / "clip" / "project.json",
             {{"id", "p1"}, {"name", "clip"}, {"mediaFiles", Json::array({file})}, {"cutPoints", Json::array()},
              {"createdAt", "2025-01-01T00:00:00.000Z"}, {"updatedAt", "2025-01-01T00:00:00.000Z"},
              {"audio_path", audio.string()}, {"video_path", video.string()}});
  // Both paths are absolute and lie in Documents/media, outside the project folder. Callers unpack
  // them in this order, video first.
  return {video, audio};
}

// The page reads the open project's media over the loopback route, and a
// video there plays; anything else is not found.
TEST_F(E2E, PageReadsTheOpenProjectsMediaOverTheLoopbackRoute) {
  fs::create_directories(shots_);
  auto [video, audio] = write_video_project(home_, projects_);
  // The file exists and can be read, so a 404 for it comes from the route's own rule and not from
  // a missing file.
  fs::path stranger = home_ / "Documents" / "secret.txt";
  write_json(stranger, Json::object());
  launch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 2", 10s).ok());
  // Start-up has named the open project in app.json by now.
  fs::path app_json = home_ / ".local/share/com.quorle/app.json";
  ASSERT_TRUE(eventually([&] { return read_json(app_json)["app_config"].value("currentProject", "") != ""; }, 10s));

  // The path is encoded piece by piece so that its slashes survive. An empty range is false in
  // JavaScript and sends no Range header. A failed fetch also calls done, which gives an error
  // text instead of a script timeout.
  const std::string fetch_status =
      "const [path, range, done] = arguments;"
      "const url = window.__QUORLE__.config.mediaBase + path.split('/').map(encodeURIComponent).join('/');"
      "fetch(url, range ? {headers: {Range: range}} : {})"
      "  .then(async r => done(r.status + ' ' + (await r.arrayBuffer()).byteLength), e => done('error ' + e));";
  // The script's answer is the status and the number of bytes received, such as "206 100"; a
  // driver failure gives "no answer", which matches no expected value.
  auto status = [&](const fs::path& p, const std::string& range) {
    auto r = driver_->execute_async(fetch_status, Json::array({p.string(), range}));
    return r && r->is_string() ? r->get<std::string>() : std::string("no answer");
  };
  // A byte range includes both its ends, so 100-199 is 100 bytes, and 206 is the status for
  // partial content.
  EXPECT_EQ(status(audio, "bytes=100-199"), "206 100");
  EXPECT_EQ(status(stranger, ""), "404 0");

  // loadeddata fires when the first frame is there, so the media must be decoded and not merely
  // fetched. The duration is rounded because an encoded file may run slightly over 6 s. An error
  // also ends the script, with its code.
  auto played = driver_->execute_async(
      "const [path, done] = arguments;"
      "const v = document.createElement('video');"
      "v.muted = true;"
      "v.onloadeddata = () => done('loaded ' + Math.round(v.duration));"
      "v.onerror = () => done('error ' + (v.error && v.error.code));"
      "v.src = window.__QUORLE__.config.mediaBase + path.split('/').map(encodeURIComponent).join('/');"
      "document.body.appendChild(v);",
      Json::array({video.string()}));
  ASSERT_TRUE(played.ok()) << played.error();
  EXPECT_EQ(*played, "loaded 6");
}

// Test builds run the window's local transcription on the stand-in engine,
// with its model and voice-activity files put in place.
TEST_F(E2E, StandInEngineTranscribesWithoutWeights) {
  fs::create_directories(shots_);
  fs::path wav = home_ / "Documents" / "media" / "bursts.wav";
  fs::create_directories(wav.parent_path());
  // The engine tells the phrases apart by pitch, so the order 400, 600, 800 fixes the order of the
  // three texts expected at the end.
  quorle::testing::write_tone_bursts(wav, {400, 600, 800}, 1.0, 2.5);
  launch({"QUORLE_FAKE_ENGINE=1"});
  if (HasFatalFailure()) return;
  // With no arguments passed, arguments[0] is the script's callback. It serves both success and
  // failure, so an error comes back as a value and fails the comparison below instead of timing
  // out.
  auto models = driver_->execute_async("window.__QUORLE__.invoke('get_downloaded_models', {}).then(arguments[0], arguments[0])");
  ASSERT_TRUE(models.ok()) << models.error();
  EXPECT_EQ(*models, Json::array({"qwen3-asr-0.6b-q8_0"}));
  // Calls the command straight from the page, without the dialog, so a failure here lies in the
  // engine or the command and not in the panels. A rejected call returns its error text, which
  // cannot equal the expected array.
  auto result = driver_->execute_async(
      "const [audioPath, done] = arguments;"
      "window.__QUORLE__.invoke('transcribe_audio_sidecar', {audioPath, model: 'qwen3-asr-0.6b-q8_0', enableGpu: true,"
      " lang: 'zh', maxSubtitleLength: 25}).then(r => done(r.segments.map(s => s.text)), e => done('error ' + e));",
      Json::array({wav.string()}));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, Json::array({"今天天气很好", "我们去公园散步", "晚上一起吃饭"}));
}

TEST_F(E2E, ExportWritesTheLinesAndBurnInDrawsThemIntoTheVideo) {
  fs::create_directories(shots_);
  auto [video, audio] = write_video_project(home_, projects_);
  launch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 2", 10s).ok());

  // The style editor: the lower row's bottom distance is stored at once.
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.style-row').length === 2", 10s).ok());
  auto bottom = driver_->find(".style-row:nth-child(2) label:last-child input.field");
  ASSERT_TRUE(bottom.ok()) << bottom.error();
  // Selects the old distance so that 40 replaces it; typed after it, the digits would form a
  // different number.
  ASSERT_TRUE(driver_->execute("arguments[0].select()", Json::array({{{"element-6066-11e4-a52e-4f735466cecf", *bottom}}})).ok());
  ASSERT_TRUE(driver_->send_keys(*bottom, std::string("40") + keys::kEnter).ok());
  fs::path app_json = home_ / ".local/share/com.quorle/app.json";
  // The value is read from the stored settings, where the lower row has a key of its own. The
  // fallback 0 keeps the poll going until the key is written.
  EXPECT_TRUE(eventually([&] { return read_json(app_json)["vice_subtitle_style"].value("bottomOffset", 0) == 40; }, 10s))
      << slurp(app_json);
  ASSERT_TRUE(click(".style-row:nth-child(1) .font-button").ok());
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.font-item').length > 6", 10s).ok());
  // Two frames, so the picture holds the open list.
  (void)driver_->execute_async("const done = arguments[arguments.length - 1];"
                               "requestAnimationFrame(() => requestAnimationFrame(() => done(true)))");
  shot("1-style-editor");
  // The same button closes the list again before the case moves on to the export.
  ASSERT_TRUE(click(".style-row:nth-child(1) .font-button").ok());

  // "导出" writes the lines as SRT into the project folder, named after the audio.
  ASSERT_TRUE(click(".export-button").ok());
  // The dialog can open before its folder is known, so the wait is for a filled field and not just
  // for the dialog.
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.export-dialog .folder-field input').value", 10s).ok());
  shot("2-export-dialog");
  ASSERT_TRUE(click(".export-dialog .primary").ok());
  // Written directly in the project folder, so it is not mixed up with the working copies under
  // transcriptions.
  fs::path srt = projects_ / "clip" / "clip.srt";
  EXPECT_TRUE(eventually([&] { return fs::exists(srt); }, 10s));
  // The whole file is compared: numbering from 1, a comma before the milliseconds, and an empty
  // line after each entry, the last one included.
  EXPECT_EQ(slurp(srt), "1\n00:00:00,500 --> 00:00:02,500\n第一行字幕\n\n2\n00:00:03,000 --> 00:00:05,500\nSecond line\n\n");
  // The comma runs take_alert first in each round and then gives the result of the lookup. An
  // alert left open would make find fail, and the dialog would seem closed when it is not.
  EXPECT_TRUE(eventually([&] { return take_alert(), !driver_->find(".export-dialog").ok(); }, 10s));

  // "合成" burns them into a copy of the video beside it.
  ASSERT_TRUE(click(".burn-button").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.burn-dialog .folder-field input').value", 10s).ok());
  ASSERT_TRUE(click(".burn-dialog .primary").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.burn-dialog .progress-block')", 10s).ok());
  shot("3-burning");
  // Has the same file name as the source, which is possible because the source lies in
  // Documents/media.
  fs::path burnt = projects_ / "clip" / "clip.mp4";
  std::string alert;
  // Ends on either outcome, an alert or a closed dialog, so a failed burn-in does not use up the
  // whole 180 s.
  EXPECT_TRUE(eventually(
      [&] {
        // take_alert closes the alert it reads, so its text is saved here for the check below; a
        // later round that finds none must not overwrite it.
        if (auto t = take_alert(); !t.empty()) alert = t;
        return !alert.empty() || !driver_->find(".burn-dialog").ok();
      },
      180s));
  EXPECT_EQ(alert, "");
  ASSERT_TRUE(fs::exists(burnt));
  // The dialog closes with a word of where the file went.
  const std::string said =
      js_string("return [...document.querySelectorAll('.toast.success')].map(t => t.textContent).join('\\n')");
  EXPECT_NE(said.find("字幕合成成功：" + burnt.string()), std::string::npos) << said;
  shot("4-burnt");

  auto source_facts = quorle::testing::probe_media(video), burnt_facts = quorle::testing::probe_media(burnt);
  // Encoding can move the end by a frame or so, hence a tolerance of a tenth of a second, while
  // the picture size must match exactly.
  EXPECT_NEAR(burnt_facts.duration, source_facts.duration, 0.1);
  EXPECT_EQ(burnt_facts.width, 320);
  EXPECT_EQ(burnt_facts.height, 240);
  // At 1.5 s the first line, from 0.5 to 2.5 s, is on screen. The two frames are taken at the same
  // time so that nothing but the text should differ.
  std::string before = quorle::testing::frame_rgb24(video, 1.5), after = quorle::testing::frame_rgb24(burnt, 1.5);
  // 320 x 240 x 3 bytes. Asserted fatally because the comparison reads both strings by position
  // without a bounds check.
  ASSERT_EQ(before.size(), 320u * 240 * 3);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_GT(lower_third_changes(before, after, 320, 240), 50);
  // Between the lines the picture is left as it was.
  EXPECT_LT(lower_third_changes(quorle::testing::frame_rgb24(video, 2.8), quorle::testing::frame_rgb24(burnt, 2.8), 320, 240), 20);
}

// ---- the workspace: media import, preview, timeline and transcription ----

const char* kPhrases[] = {"今天天气很好", "我们去公园散步", "晚上一起吃饭"};

class Workspace : public E2E {
 protected:
  // Picks the video and a.MKV in the file picker; only the MKV is refused.
  void import_video() {
    video_ = make_burst_video(home_ / "in");
    quorle::testing::write_file(home_ / "in" / "a.MKV", "not media");
    // The nested list is a single answer: one use of the file picker that returns two paths.
    write_json(home_ / "dialog_answers.json",
               Json::array({Json::array({video_.string(), (home_ / "in" / "a.MKV").string()})}));
    launch();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(click(".drop-zone").ok());
    // One refused file must not stop the other. The alert has to be read and closed before the
    // waits below, which an open alert would block.
    EXPECT_EQ(wait_for_alert(10s), "文件 a.MKV 导入失败: Unsupported file format");
    (void)driver_->accept_alert();
    // Listed, its audio extracted and its peaks computed, then opened.
    ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.media-item').length === 1 && "
                                  "document.querySelector('.media-item.current') !== null",
                                  60s)
                    .ok());
    // The program names the new project itself, so the folder is taken from the title on the page.
    project_ = projects_ / js_string("return document.querySelector('.project-title').textContent");
    Json m;
    // The card can be on the page before the record with the peaks path is saved. A missing key
    // gives an empty path, which does not exist, so the poll simply goes on.
    EXPECT_TRUE(eventually(
        [&] {
          Json files = read_json(project_ / "project.json").value("mediaFiles", Json::array());
          // An empty list becomes an empty object and not null, because value() throws on null.
          m = files.empty() ? Json::object() : files[0];
          return fs::exists(m.value("peaks_json_path", ""));
        },
        5s));
    EXPECT_EQ(m.value("path", ""), video_.string());
    // The waveform is drawn (wavesurfer renders into its shadow root) with no failure note.
    EXPECT_TRUE(driver_->wait_for("const h = document.querySelector('.waveform > div'); "
                                  "return !!h && !!h.shadowRoot && h.shadowRoot.querySelectorAll('canvas').length > 0 && "
                                  "!document.querySelector('.timeline-note')",
                                  20s)
                    .ok())
        << js_string("const n = document.querySelector('.timeline-note'); return n ? n.textContent : ''");
    EXPECT_EQ(m.value("type", ""), "video");
    EXPECT_TRUE(fs::exists(m.value("audio_path", ""))) << m.dump();
    EXPECT_TRUE(fs::exists(m.value("peaks_json_path", ""))) << m.dump();
  }

  // Waits until the preview's video has its metadata from the loopback route.
  void wait_for_video() {
    // readyState 1 means that length and size are known, which is needed before a case can seek by
    // setting currentTime. The address check makes sure that the video comes from the local route.
    ASSERT_TRUE(driver_->wait_for("const v = document.querySelector('.preview-video'); "
                                  "return !!v && v.readyState >= 1 && v.src.startsWith('http://127.0.0.1:')",
                                  20s)
                    .ok())
        << js_string("const v = document.querySelector('.preview-video'); return v ? v.src + ' ' + v.readyState : "
                     "document.querySelector('.preview') ? document.querySelector('.preview').innerText : 'none'");
  }

  // "本地转录" with the stand-in engine: its dialog (pictured as `shot_name`), then the three lines.
  void transcribe_locally(const std::string& shot_name) {
    ASSERT_TRUE(click(".open-local-transcription").ok());
    ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.local-transcription .model-select')", 10s).ok());
    shot(shot_name);
    ASSERT_TRUE(click(".start-transcription").ok());
    // Both conditions count: the rows may appear while the dialog still covers the window, and the
    // next click would then miss its target.
    ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 3 && "
                                  "!document.querySelector('.local-transcription')",
                                  60s)
                    .ok());
  }

  fs::path video_, project_;
};

TEST_F(Workspace, ImportListsVideoWithWaveformPlaysItAndSkipsCutPoint) {
  import_video();
  if (HasFatalFailure()) return;
  wait_for_video();
  if (HasFatalFailure()) return;
  shot("1-imported");

  ASSERT_TRUE(click(".play-toggle").ok());
  // currentTime has to move past one second, which tells real playback from a button that merely
  // changes its look.
  EXPECT_TRUE(driver_->wait_for("return document.querySelector('.preview-video').currentTime > 1", 10s).ok());
  shot("2-playing");
  ASSERT_TRUE(click(".play-toggle").ok());

  // An enabled cut point from 10 s to 12 s: playback reaching 9.9 s continues at 12 s.
  driver_.reset();
  // The program was ended just above, so it can neither overwrite this edit nor hold an older copy
  // of the record. The second launch uses the same home folder and reads the file afresh.
  Json record = read_json(project_ / "project.json");
  record["cutPoints"] = Json::array({{{"startTime", 10.0}, {"endTime", 12.0}, {"enabled", true}}});
  write_json(project_ / "project.json", record);
  launch();
  if (HasFatalFailure()) return;
  wait_for_video();
  if (HasFatalFailure()) return;
  // The listener is in place before the jump to 9.3 s, so no reported position is missed. Starting
  // 0.7 s before the cut gives playback time to get going without a long wait.
  ASSERT_TRUE(driver_->execute("const v = document.querySelector('.preview-video'); window.__seen = []; "
                               "v.addEventListener('timeupdate', () => window.__seen.push(v.currentTime)); "
                               "v.currentTime = 9.3;")
                  .ok());
  ASSERT_TRUE(click(".play-toggle").ok());
  // 12.2 s lies past the end of the cut and still well inside the 15 s video, so it is reached
  // only if playback went on.
  EXPECT_TRUE(driver_->wait_for("return document.querySelector('.preview-video').currentTime >= 12.2", 10s).ok());
  auto seen = driver_->execute("return window.__seen");
  ASSERT_TRUE(seen.ok());
  // Each position reported on the way is tested against 10.0 up to but not including 12.0. For
  // example 9.9 and 12.0 pass, while 10.1 means that part of the cut was played.
  for (const Json& t : *seen) {
    EXPECT_FALSE(t.get<double>() >= 10.0 && t.get<double>() < 12.0) << seen->dump();
  }
  shot("3-after-cut");
  ASSERT_TRUE(click(".play-toggle").ok());

  // Removing the only file empties the panels and deletes what the project made of
  // it, never the imported source.
  Json m = read_json(project_ / "project.json")["mediaFiles"][0];
  // Taken before the removal, as the record that names the extracted audio is gone afterwards.
  fs::path audio = m.value("audio_path", "");
  // Written while the program runs, which works because answers are read when a dialog needs one.
  // It replaces the picker's list from the import.
  write_json(home_ / "dialog_answers.json", Json::array({true}));
  ASSERT_TRUE(click(".remove-media").ok());
  EXPECT_TRUE(driver_->wait_for("return document.querySelectorAll('.media-item').length === 0 && "
                                "!document.querySelector('.preview-video') && document.querySelector('.empty-box') !== null",
                                10s)
                  .ok());
  // The file goes after the panels have been emptied, so its removal is polled.
  EXPECT_TRUE(eventually([&] { return !fs::exists(audio); }, 5s)) << audio;
  EXPECT_TRUE(fs::exists(video_));
  EXPECT_EQ(read_json(project_ / "project.json")["mediaFiles"], Json::array());
  shot("4-removed");
}

// A signed-in user whose key the maker's service stand-in sees.
void write_user_session(const fs::path& home) {
  // launch keeps a session that is already stored, so this one must be written before it. The call
  // replaces app.json as a whole and suits a home folder in which the program has not run yet.
  write_json(home / ".local/share" / "com.quorle" / "app.json",
             {{"user_session",
               {{"user", {{"id", "u1"}, {"key", "user-key"}}},
                {"session", {{"access_token", "access-token"}, {"expires_at", 4102444800}}},
                {"loginTime", "2026-01-01T00:00:00.000Z"}}}});
}

TEST_F(Workspace, LocalTranscriptionShowsLinesAndWritesFiles) {
  // The stand-in engine (the switch also puts a model and a voice detector in
  // place) and a signed-in user whose AI line splitting fails at the service: the
  // lines are split by rule instead.
  quorle::testing::FakeOnlineService service;
  write_user_session(home_);
  // Set before import_video, which launches the program; an entry added later would not reach it.
  extra_env_ = {"QUORLE_FAKE_ENGINE=1", "API_URL=" + service.url()};
  import_video();
  if (HasFatalFailure()) return;

  transcribe_locally("1-dialog");
  if (HasFatalFailure()) return;
  EXPECT_EQ(js_string(kRowValues), std::string(kPhrases[0]) + "|" + kPhrases[1] + "|" + kPhrases[2]);
  EXPECT_FALSE(service.log().empty());  // the AI split was asked for

  // The transcription files carry the extracted audio's name.
  Json m = read_json(project_ / "project.json")["mediaFiles"][0];
  // These files take the name of audio_path, the sound extracted from the video, so the name is
  // read from the record and not assumed.
  std::string base = fs::path(m.value("audio_path", "")).stem().string();
  std::string srt = slurp(project_ / "transcriptions" / (base + ".srt"));
  for (auto phrase : kPhrases) EXPECT_NE(srt.find(phrase), std::string::npos) << srt;
  Json json = read_json(project_ / "transcriptions" / (base + ".json"));
  // The JSON twin of the SRT must hold the same three lines, together with the language.
  EXPECT_EQ(json["segments"].size(), 3u) << json.dump();
  EXPECT_EQ(json.value("language", ""), "zh");

  // Over the picture at their times.
  wait_for_video();
  if (HasFatalFailure()) return;
  // The bursts start at 2.5, 6 and 9.5 s and last a second, so each time here lies half a second
  // into its line and away from both edges.
  const double at[] = {3.0, 6.5, 10.0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(driver_->execute("document.querySelector('.preview-video').currentTime = arguments[0]",
                                 Json::array({at[i]}))
                    .ok());
    // White space is removed before comparing, since the overlay may break a line to fit the
    // picture.
    EXPECT_TRUE(driver_->wait_for(std::string("const o = document.querySelector('.subtitle-overlay'); return !!o && "
                                              "o.textContent.replace(/\\s/g, '') === '") +
                                      kPhrases[i] + "'",
                                  5s)
                    .ok())
        << kPhrases[i];
    std::this_thread::sleep_for(300ms);  // let the waveform and the overlay paint before the picture
    shot(std::to_string(i + 2) + "-overlay");
  }
}

// A signed-in user's local run with no way to the service (AI split is on by
// default): the lines come split by rule, and the notice says in the
// program's words that the AI split did not happen and the transcript is kept.
TEST_F(Workspace, ALocalRunWithNoNetworkSaysTheAiSplitDidNotHappenAndKeepsTheLines) {
  write_user_session(home_);
  // With the connection refused at once, the case covers the branch without any reply, whereas the
  // case above has a service that answers with a failure.
  extra_env_ = {"QUORLE_FAKE_ENGINE=1", "API_URL=http://127.0.0.1:9"};  // nothing listens there
  import_video();
  if (HasFatalFailure()) return;
  // Every notice shown, kept past its few seconds on screen.
  ASSERT_TRUE(
      driver_
          ->execute("window.__shown = []; new MutationObserver(() => document.querySelectorAll('.toast')"
                    ".forEach(t => window.__shown.includes(t.textContent) || window.__shown.push(t.textContent)))"
                    ".observe(document.body, {childList: true, subtree: true});")
          .ok());

  // The observer above must be running before this step: a notice is shown for a few seconds only
  // and could be gone by the time the rows are there.
  transcribe_locally("1-dialog");
  if (HasFatalFailure()) return;
  EXPECT_EQ(js_string(kRowValues), std::string(kPhrases[0]) + "|" + kPhrases[1] + "|" + kPhrases[2]);
  const std::string shown = js_string("return window.__shown.join('\\n')");
  EXPECT_NE(shown.find("AI 拆行失败：无法连接服务，请检查网络。转录结果已保留，已按规则拆行"), std::string::npos)
      << shown;
  // Looks for raw English error text, which must not reach the user beside the program's own
  // wording.
  EXPECT_EQ(shown.find("Failed"), std::string::npos) << shown;
}

TEST_F(Workspace, OnlineTranscriptionStoresTheServiceLines) {
  quorle::testing::FakeOnlineService service;
  extra_env_ = {"API_URL=" + service.url()};
  write_user_session(home_);
  import_video();
  if (HasFatalFailure()) return;

  ASSERT_TRUE(click(".open-online-transcription").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.confirm-online')", 5s).ok());
  shot("1-dialog");
  ASSERT_TRUE(click(".confirm-online").ok());
  EXPECT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 2", 60s).ok())
      << js_string("const e = document.querySelector('.online-transcription'); return e ? e.innerText : ''");
  // The core splits the service's lines and drops their final full stops.
  EXPECT_EQ(js_string(kRowValues), "你好世界|第二句");
  shot("2-stored");
  // The record on disk follows within the one-second save.
  EXPECT_TRUE(eventually(
      [&] {
        // Language and lines are tested in the same read, so a record saved between the two does
        // not count as finished.
        Json m = read_json(project_ / "project.json")["mediaFiles"][0];
        return m.value("segments", Json::array()).size() == 2 && m.value("lang", "") == "zh";
      },
      5s));
}

// The main job in one window: transcribe, edit, point the AI tools at the
// user's own endpoint, translate, export and burn in; then bilingual lines
// (once only) and the Chinese conversion.
TEST_F(Workspace, TranslationExportBurnInBilingualAndConversion) {
  quorle::testing::FakeOnlineService service;
  quorle::testing::ChatStandIn chat;
  // The first key is the edited line 今天天气真好, not the engine's 今天天气很好. The expected translation
  // therefore comes back only if the edit reached the translation request.
  chat.translate({{"今天天气真好", "Nice weather today"},
                  {kPhrases[1], "We walk in the park"},
                  {kPhrases[2], "Dinner together tonight"}});
  const std::string key = "sk-own-main-job-9";
  // The program's own language model route points at service and the user's endpoint at chat, so
  // the logs of the two show which way a request went.
  extra_env_ = {"QUORLE_FAKE_ENGINE=1", "API_URL=" + service.url(), "QUORLE_TEST_LLM_PROXY=" + service.url()};
  import_video();
  if (HasFatalFailure()) return;

  transcribe_locally("1-dialog");
  if (HasFatalFailure()) return;
  shot("2-transcribed");

  ASSERT_TRUE(set_field(".subtitle-row[data-index='0'] .texts input", "今天天气真好").ok());
  // Confirms that the edit has reached the row before the dialogs open; the rest of the text after
  // the bar is left open.
  ASSERT_TRUE(driver_->wait_for(std::string(kRowValues) + ".startsWith('今天天气真好|')", 5s).ok());
  shot("3-edited");

  // "API 配置": the stand-in with a key, so the user's endpoint is in use.
  ASSERT_TRUE(click(".settings-button").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.settings-dialog .tab-api')", 10s).ok());
  ASSERT_TRUE(click(".settings-dialog .tab-api").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.api-panel')", 5s).ok());
  ASSERT_TRUE(click(".api-enabled").ok());
  ASSERT_TRUE(set_field(".api-endpoint", chat.endpoint()).ok());
  ASSERT_TRUE(set_field(".api-key", key).ok());
  // The model field fills in once endpoint and key are set, so saving waits for it; an earlier
  // save would store the settings without a model.
  ASSERT_TRUE(driver_->wait_for("const s = document.querySelector('.api-model'); return !!s && s.value === 'stand-in'", 10s).ok());
  ASSERT_TRUE(click(".api-panel .save-settings").ok());
  const fs::path app_json = home_ / ".local/share/com.quorle/app.json";
  // The translation depends on the saved settings, so the key must be on disk before the dialog is
  // closed.
  ASSERT_TRUE(eventually([&] { return read_json(app_json)["app_config"]["apiConfig"].value("apiKey", "") == key; }, 10s));
  ASSERT_TRUE(click(".close-settings").ok());
  ASSERT_TRUE(driver_->wait_for("return !document.querySelector('.settings-dialog')", 5s).ok());

  // "翻译" to English.
  ASSERT_TRUE(click(".tool-translate").ok());
  // The notice tells that the user's own endpoint is in use, and the target language is already
  // English, so the case need not choose one.
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.translate-dialog .api-notice') && "
                                "document.querySelector('.target-language').value === 'en'",
                                10s)
                  .ok());
  shot("4-translate-dialog");
  ASSERT_TRUE(click(".start-translation").ok());
  const std::string translated = "Nice weather today|We walk in the park|Dinner together tonight";
  ASSERT_TRUE(driver_->wait_for(std::string(kRowValues) + " === '" + translated + "'", 30s).ok())
      << js_string("const d = document.querySelector('.translate-dialog'); return d ? d.innerText : ''");
  shot("5-translated");
  Json m;
  EXPECT_TRUE(eventually(
      [&] {
        m = read_json(project_ / "project.json")["mediaFiles"][0];
        // The translated lines and the kept originals are tested together, as a save with only one
        // of them would lose the source text.
        return m.value("origin_segments", Json::array()).size() == 3 && m["segments"][0].value("text", "") == "Nice weather today";
      },
      5s))
      << m.dump();
  // The kept original is the edited text, which shows that the source was taken from the editor
  // and not from the first transcription.
  EXPECT_EQ(m["origin_segments"][0].value("text", ""), "今天天气真好");
  EXPECT_EQ(m["origin_segments"][1].value("text", ""), kPhrases[1]);
  // Here the file follows the media's name, clip.mp4 to clip.srt, unlike the files of a fresh
  // transcription, which follow the extracted audio.
  const std::string media_srt = slurp(project_ / "transcriptions" / (fs::path(m.value("name", "")).stem().string() + ".srt"));
  EXPECT_NE(media_srt.find("Dinner together tonight"), std::string::npos) << media_srt;
  // A loop over no requests would pass without checking anything, which is why the line below
  // demands at least one.
  for (const auto& r : chat.requests("translation")) EXPECT_EQ(r.header("Authorization"), "Bearer " + key);
  EXPECT_FALSE(chat.requests("translation").empty());
  // No request may have gone to the maker's language model path, as the user's own endpoint was
  // switched on.
  for (const auto& r : service.log()) EXPECT_EQ(r.path.find("/api/quorle-llm/"), std::string::npos) << r.path;

  ASSERT_TRUE(driver_->wait_for("return !document.querySelector('.translate-dialog')", 10s).ok());

  // "导出" SRT holds the translated lines.
  ASSERT_TRUE(click(".export-button").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.export-dialog .folder-field input').value", 10s).ok());
  // Read before the click, because the field disappears with the dialog.
  const fs::path out = js_string("return document.querySelector('.export-dialog .folder-field input').value");
  ASSERT_TRUE(click(".export-dialog .primary").ok());
  fs::path srt;
  EXPECT_TRUE(eventually(
      [&] {
        take_alert();
        // The iterator does not go down into subfolders, so the working files under transcriptions
        // are not mistaken for the export.
        for (auto& e : fs::directory_iterator(out))
          if (e.path().extension() == ".srt") srt = e.path();
        return !srt.empty() && !driver_->find(".export-dialog").ok();
      },
      10s));
  EXPECT_NE(slurp(srt).find("We walk in the park"), std::string::npos) << srt;
  // The original must be absent: an export of both texts would pass the check above but not this
  // one.
  EXPECT_EQ(slurp(srt).find(kPhrases[1]), std::string::npos);

  // "合成" burns them in.
  ASSERT_TRUE(click(".burn-button").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.burn-dialog .folder-field input').value", 10s).ok());
  const fs::path burn_dir = js_string("return document.querySelector('.burn-dialog .folder-field input').value");
  ASSERT_TRUE(click(".burn-dialog .primary").ok());
  std::string alert;
  // As in the export case, an alert ends the wait too, and its text then appears in the failure
  // below.
  EXPECT_TRUE(eventually(
      [&] {
        if (auto t = take_alert(); !t.empty()) alert = t;
        return !alert.empty() || !driver_->find(".burn-dialog").ok();
      },
      180s));
  EXPECT_EQ(alert, "");
  EXPECT_TRUE(fs::exists(burn_dir / "clip.mp4")) << burn_dir;
  shot("6-burnt");

  // "双语字幕": two-line lines, and only once.
  ASSERT_TRUE(click(".tool-bilingual").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.bilingual-dialog .top-language')", 10s).ok());
  ASSERT_TRUE(click(".start-bilingual").ok());
  EXPECT_TRUE(eventually(
      [&] {
        m = read_json(project_ / "project.json")["mediaFiles"][0];
        // A bilingual line is one segment with a line break between the two texts, so the number
        // of segments need not change. The flag beside it is what marks the file as done.
        return m.value("isBilingual", false) && m["segments"][0].value("text", "").find('\n') != std::string::npos;
      },
      30s))
      << m.dump();
  ASSERT_TRUE(driver_->wait_for("return !document.querySelector('.bilingual-dialog')", 10s).ok());
  paint();
  shot("7-bilingual");
  // The dialog still opens the second time; the refusal comes on pressing start. A second run
  // would take lines that already hold two languages as its source.
  ASSERT_TRUE(click(".tool-bilingual").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.bilingual-dialog .top-language')", 10s).ok());
  ASSERT_TRUE(click(".start-bilingual").ok());
  EXPECT_EQ(wait_for_alert(5s), "无法二次运行双语字幕，请重新转录后再执行");
  (void)driver_->accept_alert();
  // The refusal leaves the dialog open, so it is closed by its first button before the next tool
  // is used.
  ASSERT_TRUE(click(".bilingual-dialog .dialog-buttons button:first-child").ok());

  // "简繁转换".
  ASSERT_TRUE(click(".tool-convert").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.convert-dialog')", 5s).ok());
  ASSERT_TRUE(click(".start-convert").ok());
  // The number in the message is matched as any digits, so the case checks that the conversion
  // succeeded and not how many segments it touched.
  EXPECT_TRUE(driver_->wait_for("const r = document.querySelector('.convert-dialog .tool-result.success'); return !!r && "
                                "/^转换为繁体成功！共转换 \\d+ 段$/.test(r.textContent)",
                                10s)
                  .ok())
      << js_string("const d = document.querySelector('.convert-dialog'); return d ? d.innerText : ''");
  paint();
  shot("8-converted");
}

}  // namespace
