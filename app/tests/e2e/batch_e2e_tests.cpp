// The three batch queues from the media panel of the real window: three
// tone-burst videos, the stand-in engine, the chat stand-in and real ffmpeg.

#include <chrono>

#include "app/tests/e2e/e2e_fixture.h"
#include "testing/ai_service.h"
#include "testing/fake_engine.h"
#include "testing/media_fixtures.h"

namespace keys = quorle::testing::keys;

namespace {

using namespace quorle::e2e;

// Runs the media panel's transcription, translation and burn-in queues in the real window and
// compares what the page says with the files left on disk. A case first writes a three-file
// project with write_project, because start-up opens whatever project it finds there, then
// launches, selects all three cards and starts a queue from its dialog. The helpers fail by fatal
// assertion, which leaves just the helper itself, so a case tests HasFatalFailure before it goes
// on. Page text and saved records are polled within a time limit, since a queue runs on its own
// time and saves later than it draws.
const char* kPhrases[] = {"今天天气很好", "我们去公园散步", "晚上一起吃饭"};

// gtest builds a new object for each case, so videos_ starts empty and write_project is called
// once per case; a second call would append three more paths and shift nothing out. write_project
// has to come before launch_and_select or open_burn_in, as both start the program.
class Batch : public E2E {
 protected:
  // A project "clip" with three videos (one.mp4 open, two.mp4, three.mp4), each
  // 10 s of picture over tone bursts the stand-in engine names as three lines;
  // `lines` gives each video lines of its own already.
  void write_project(bool lines, bool third_is_audio = false) {
    fs::path media = home_ / "Documents" / "media";
    fs::create_directories(media);
    Json files = Json::array();
    const char* names[] = {"one", "two", "three"};
    for (int i = 0; i < 3; ++i) {
      fs::path wav = media / (std::string(names[i]) + ".wav"), video = media / (std::string(names[i]) + ".mp4");
      // In make_burst_video the values 1.0 and 2.5 put the bursts at 2.5, 6 and 9.5 s. By the same
      // pattern 1.0 and 2.0 put them at 2, 5 and 8 s, so the last one ends at 9 s, inside the 10 s
      // picture.
      quorle::testing::write_tone_bursts(wav, {400, 600, 800}, 1.0, 2.0);
      // apad follows the bursts with endless silence, so sound and picture run equally long; -t 10
      // is then what ends the output, and without it the padded audio would never finish.
      quorle::testing::run_tool("ffmpeg", {"-v",
                                           "error",
                                           "-y",
                                           "-f",
                                           "lavfi",
                                           "-i",
                                           "color=c=0x305080:size=320x240:rate=25:duration=10",
                                           "-i",
                                           wav.string(),
                                           "-af",
                                           "apad",
                                           "-t",
                                           "10",
                                           "-c:v",
                                           "libx264",
                                           "-pix_fmt",
                                           "yuv420p",
                                           "-c:a",
                                           "aac",
                                           video.string()});
      Json segments = Json::array();
      // The first line ends in the file's own name (第一行one, 第一行two), so a check on it notices
      // lines that landed in the wrong file. The second line is the same in all three.
      if (lines)
        segments = Json::array({{{"id", "1"}, {"start", 1.0}, {"end", 4.0}, {"text", std::string("第一行") + names[i]}},
                                {{"id", "2"}, {"start", 5.0}, {"end", 8.0}, {"text", "Second line"}}});
      // With third_is_audio the last entry points at the wav and has neither audio_path nor
      // picture size. three.mp4 is still made on disk, but the project does not name it.
      if (third_is_audio && i == 2)
        files.push_back({{"id", "m3"},
                         {"path", wav.string()},
                         {"name", std::string(names[i]) + ".wav"},
                         {"type", "audio"},
                         {"duration", 10},
                         {"segments", segments},
                         {"origin_segments", Json::array()}});
      else
        files.push_back({{"id", std::string("m") + std::to_string(i + 1)},
                         {"path", video.string()},
                         {"name", std::string(names[i]) + ".mp4"},
                         {"type", "video"},
                         {"audio_path", wav.string()},
                         {"width", 320},
                         {"height", 240},
                         {"duration", 10},
                         {"segments", segments},
                         {"origin_segments", Json::array()}});
      // All three paths are kept, also when the third entry is audio, so a burn-in case may use
      // only the first two as expected outputs.
      videos_.push_back(video);
    }
    // The top-level audio_path and video_path are those of the first file, which makes m1 the open
    // one. files[0] is a video in both variants, so both keys exist.
    write_json(projects_ / "clip" / "project.json", {{"id", "p1"},
                                                     {"name", "clip"},
                                                     {"mediaFiles", files},
                                                     {"cutPoints", Json::array()},
                                                     {"createdAt", "2025-01-01T00:00:00.000Z"},
                                                     {"updatedAt", "2025-01-01T00:00:00.000Z"},
                                                     {"audio_path", files[0]["audio_path"]},
                                                     {"video_path", files[0]["path"]}});
    project_ = projects_ / "clip";
  }

  // Opens the first card, then adds the other two with Ctrl+click.
  void select_all_three() {
    ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.media-item').length === 3", 20s).ok());
    // A plain click opens m1 and also puts it in the selection, so the two Ctrl+clicks that follow
    // are enough to reach the three selected cards awaited below.
    ASSERT_TRUE(click(".media-item[data-id='m1']").ok());
    for (auto id : {"m2", "m3"}) {
      auto card = driver_->find(std::string(".media-item[data-id='") + id + "'] .name");
      ASSERT_TRUE(card.ok()) << card.error();
      ASSERT_TRUE(driver_->click_holding(*card, keys::kControl).ok());
    }
    ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.media-item.selected').length === 3", 5s).ok());
    EXPECT_EQ(js_string("return document.querySelector('.batch-status').textContent"), "已选择 3 个媒体文件");
  }

  void launch_and_select(const std::vector<std::string>& env = {}) {
    launch(env);
    // A failed ASSERT in launch returns from launch alone. Without this test the selection would
    // run with a driver_ that was never set.
    if (HasFatalFailure()) return;
    select_all_three();
  }

  // Starts a transcription batch of the selection from its dialog.
  void start_transcription() {
    ASSERT_TRUE(click(".batch-transcribe").ok());
    // Waiting for the button to exist is not enough: a click on a disabled button starts nothing,
    // and the case would fail much later with a less telling message.
    ASSERT_TRUE(
        driver_
            ->wait_for("const b = document.querySelector('.start-batch-transcription'); return !!b && !b.disabled", 10s)
            .ok());
    shot("1-dialog");
    ASSERT_TRUE(click(".start-batch-transcription").ok());
  }

  // Starts the window, selects the three files, opens the burn-in dialog and
  // picks `out` (created empty) as its folder.
  void open_burn_in(const fs::path& out) {
    fs::create_directories(out);
    // launch passes this file's path to the program. The list holds one answer, the folder, and it
    // has to be there before the folder button is clicked.
    write_json(home_ / "dialog_answers.json", Json::array({out.string()}));
    launch_and_select();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(click(".batch-synthesize").ok());
    ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.batch-synthesis .choose-folder')", 10s).ok());
    ASSERT_TRUE(click(".batch-synthesis .choose-folder").ok());
    // dump() turns the path into a quoted and escaped JavaScript string, so spaces or quotes in
    // the folder name cannot break the script.
    ASSERT_TRUE(driver_
                    ->wait_for("return document.querySelector('.batch-synthesis .folder').textContent === " +
                                   Json(out.string()).dump(),
                               5s)
                    .ok());
  }

  // Gives an empty string when the status line is absent, so it can be streamed into a failure
  // message at any moment of a run.
  std::string status() {
    return js_string("const s = document.querySelector('.batch-status'); return s ? s.textContent : ''");
  }
  // The selector is placed between single quotes, so it must not hold any itself. If nothing
  // matches, the script throws in the page and js_string returns an empty string, which fails the
  // comparison instead of ending the test program.
  std::string button(const std::string& css) {
    return js_string("return document.querySelector('" + css + "').textContent");
  }

  // Matches the XDG_DATA_HOME that launch sets; a change to the one needs the same change here.
  fs::path app_json() const { return home_ / ".local/share/com.quorle/app.json"; }

  std::vector<fs::path> videos_;
  fs::path project_;
};

TEST_F(Batch, TranscriptionFillsEveryFileAndTheOpenEditor) {
  write_project(false);
  // The cost has to leave the run long enough for the poll below to catch its middle, and short
  // enough for three files to end within the 60 s wait.
  launch_and_select({"QUORLE_FAKE_ENGINE=1", "QUORLE_FAKE_ENGINE_COST_NS=3000"});
  if (HasFatalFailure()) return;
  start_transcription();
  if (HasFatalFailure()) return;

  // Mid-run: the status line counts files and the running card has a bar.
  ASSERT_TRUE(
      driver_
          ->wait_for(
              "return /^转录中, 进度: [123]\\/3 个文件$/.test(document.querySelector('.batch-status').textContent) && "
              "document.querySelector('.batch-progress.batch-transcription') !== null",
              30s)
          .ok())
      << status();
  // One button both starts and stops the queue, and its text tells which of the two a press would
  // do now. The cases below read the queue's state from it.
  EXPECT_EQ(button(".batch-transcribe"), "中止");
  paint();
  shot("2-running");

  // Done: the button reads as before and every file has its lines on disk.
  ASSERT_TRUE(
      driver_->wait_for("return document.querySelector('.batch-transcribe').textContent === '批量转录'", 60s).ok());
  // The expected text is all three phrases in one string. The segments are joined before
  // comparing, so the check pins the words and their order but not how they are cut into lines.
  const std::string all = std::string(kPhrases[0]) + kPhrases[1] + kPhrases[2];
  auto joined = [](const Json& segments) {
    std::string t;
    for (const Json& s : segments) t += s.value("text", "");
    return t;
  };
  // The button may change back before the project is saved, so the record is polled rather than
  // read once.
  EXPECT_TRUE(eventually(
      [&] {
        Json files = read_json(project_ / "project.json")["mediaFiles"];
        // A read that meets a missing or half-written file gives a null record whose list has size
        // 0. That counts as not yet, and the next poll tries again.
        if (files.size() != 3) return false;
        for (const Json& m : files)
          if (joined(m.value("segments", Json::array())) != all) return false;
        return true;
      },
      15s))
      << slurp(project_ / "project.json");
  // The open file's editor shows its lines.
  EXPECT_TRUE(
      driver_
          ->wait_for("return Array.from(document.querySelectorAll('.subtitle-row .texts input')).map(e => e.value)"
                     ".join('') === " +
                         Json(all).dump(),
                     10s)
          .ok());
  // The queue worked through m2 and m3 as well, yet the open file must still be the one the user
  // had open.
  EXPECT_EQ(js_string("return document.querySelector('.media-item.current').dataset.id"), "m1");
  shot("3-done");

  Json task = read_json(app_json())["batch_transcription_task"];
  // The fallback is true while false is expected, so a missing key fails the check just as a wrong
  // value does.
  EXPECT_EQ(task["config"].value("enable_ai_proper_noun_correction", true), false) << task.dump();
  EXPECT_EQ(read_json(app_json())["batch_transcription_config"].value("model", ""), "qwen3-asr-0.6b-q8_0");
}

TEST_F(Batch, StopPausesTheQueueAndCancelsTheRun) {
  write_project(false);
  // Slow enough that the first file is still being recognised when 中止 is pressed.
  launch_and_select({"QUORLE_FAKE_ENGINE=1", "QUORLE_FAKE_ENGINE_COST_NS=200000"});
  if (HasFatalFailure()) return;
  start_transcription();
  if (HasFatalFailure()) return;
  // The press that follows means stop only once the button reads 中止, so the case must see that
  // text first.
  ASSERT_TRUE(driver_->wait_for("return document.querySelector('.batch-transcribe').textContent === '中止'", 30s).ok());
  shot("1-running");
  ASSERT_TRUE(click(".batch-transcribe").ok());
  ASSERT_TRUE(
      driver_->wait_for("return document.querySelector('.batch-transcribe').textContent === '批量转录'", 10s).ok());
  // The page shows the stop at once, while the stored task turns to paused when the program gets
  // there, hence the longer wait.
  EXPECT_TRUE(eventually(
      [&] { return read_json(app_json())["batch_transcription_task"].value("status", "") == "paused"; }, 30s))
      << read_json(app_json())["batch_transcription_task"].dump();
  shot("2-stopped");
}

TEST_F(Batch, BilingualTranslationKeepsThePreviousLinesAsTheUpperSource) {
  quorle::testing::AiServiceStandIn service;
  write_project(true);
  // The queue translates the transcription files the project already holds.
  Json before = read_json(project_ / "project.json")["mediaFiles"];
  fs::create_directories(project_ / "transcriptions");
  for (const Json& m : before) {
    std::string base = fs::path(m.value("name", "")).stem().string();
    std::string srt;
    int n = 1;
    // The time pattern works for whole seconds below ten, which the lines from write_project keep
    // to: 1.0 to 4.0 becomes 00:00:01,000 --> 00:00:04,000. Numbering starts again at 1 for each
    // file.
    for (const Json& s : m["segments"])
      srt += std::to_string(n++) + "\n00:00:0" + std::to_string(int(s.value("start", 0.0))) + ",000 --> 00:00:0" +
             std::to_string(int(s.value("end", 0.0))) + ",000\n" + s.value("text", "") + "\n\n";
    quorle::testing::write_file(project_ / "transcriptions" / (base + ".srt"), srt);
    write_json(project_ / "transcriptions" / (base + ".json"), {{"segments", m["segments"]}});
  }
  // launch leaves a session that is already stored as it is, so the program starts with this user
  // and token. It must therefore be written before launch_and_select.
  write_json(app_json(), {{"user_session",
                           {{"user", {{"id", "u1"}, {"key", "user-key"}}},
                            {"session", {{"access_token", "access-token"}, {"expires_at", 4102444800}}}}}});
  launch_and_select({"API_URL=" + service.server().url(), "QUORLE_TEST_LLM_PROXY=" + service.server().url()});
  if (HasFatalFailure()) return;

  ASSERT_TRUE(click(".batch-translate").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.batch-translation .mode-select')", 10s).ok());
  // The value goes through the prototype's own setter and a bubbling change event, because a
  // controlled field can ignore a plain assignment. The language field awaited next appears in
  // bilingual mode and so shows that the page took the change.
  ASSERT_TRUE(
      driver_
          ->execute("const s = document.querySelector('.batch-translation .mode-select');"
                    "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, 'bilingual');"
                    "s.dispatchEvent(new Event('change', {bubbles: true}));")
          .ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.batch-translation .top-language')", 5s).ok());
  shot("1-dialog");
  ASSERT_TRUE(click(".start-batch-translation").ok());

  std::string toast;
  EXPECT_TRUE(eventually(
      [&] {
        // All toasts are joined and kept outside the lambda. A timeout can then print the last
        // text seen, and the token check below uses the very text that ended the wait, even if the
        // toast has gone since.
        toast = js_string("return Array.from(document.querySelectorAll('.toast')).map(t => t.textContent).join('|')");
        return toast.find("批量翻译完成") != std::string::npos;
      },
      60s))
      << toast << " / " << status();
  EXPECT_TRUE(toast.find("批量翻译完成，输入 tokens：") != std::string::npos &&
              toast.find("，输出 tokens：") != std::string::npos)
      << toast;
  shot("2-done");

  EXPECT_TRUE(eventually(
      [&] {
        Json files = read_json(project_ / "project.json")["mediaFiles"];
        // The tests for an array of three come first in the condition, so a half-saved record is
        // never indexed. origin_segments must hold the two old lines, starting with, for example,
        // 第一行one for the first file.
        for (std::size_t i = 0; i < 3; ++i)
          if (!files.is_array() || files.size() != 3 || !files[i].value("isBilingual", false) ||
              files[i]["origin_segments"].size() != 2 ||
              files[i]["origin_segments"][0].value("text", "") != before[i]["segments"][0].value("text", ""))
            return false;
        return true;
      },
      20s))
      << slurp(project_ / "project.json");
}

TEST_F(Batch, BurnInWritesEveryVideoWithLinesAndSkipsTheAudio) {
  write_project(true, true);
  // a long folder widens the dialog past the editor pane, where a dialog drawn inside
  // the media column went under the player pane and lost its start button
  const fs::path out = home_ / "burnt videos of the autumn project for the final review";
  open_burn_in(out);
  if (HasFatalFailure()) return;
  // Three files are selected but two can be burnt, as the third entry is audio. The same 2 is the
  // total in the running status below.
  EXPECT_EQ(js_string("return document.querySelector('.batch-synthesis .summary').textContent"),
            "已选择 3 个文件，可合成 2 个包含字幕的视频文件");
  EXPECT_EQ(js_string("return document.querySelector('.batch-synthesis .skip-note').textContent"),
            "音频文件、缺少视频源的文件或没有字幕数据的文件会被自动跳过");
  shot("1-dialog");
  ASSERT_TRUE(click(".start-batch-synthesis").ok());
  // Read right after the click: an empty text means the start raised no alert. An open one would
  // also get in the way of the waits that follow.
  EXPECT_EQ(take_alert(), "");
  EXPECT_TRUE(
      driver_
          ->wait_for(
              "return /^合成中, 进度: [12]\\/2 个文件$/.test(document.querySelector('.batch-status').textContent)", 30s)
          .ok())
      << status();
  paint();
  shot("2-running");

  // The queue ends with the spinner gone; libass may first build its font cache.
  ASSERT_TRUE(driver_->wait_for("return !document.querySelector('.batch-synthesize .spinner')", 300s).ok()) << status();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(fs::exists(out / videos_[i].filename())) << videos_[i];
  // Neither name may turn up: three.wav would mean the audio entry was copied, three.mp4 that it
  // was burnt after all.
  EXPECT_FALSE(fs::exists(out / "three.mp4"));
  EXPECT_FALSE(fs::exists(out / "three.wav"));
  for (int i = 0; i < 2; ++i) {
    // Second 2.0 lies inside the first line, which runs from 1 to 4 s in both videos.
    std::string before = quorle::testing::frame_rgb24(videos_[i], 2.0),
                after = quorle::testing::frame_rgb24(out / videos_[i].filename(), 2.0);
    // A frame is 320 x 240 x 3 = 230400 bytes. The sizes are asserted fatally because
    // lower_third_changes indexes both strings without checking them.
    ASSERT_EQ(before.size(), 320u * 240 * 3);
    ASSERT_EQ(after.size(), before.size());
    // The lower third is rows 160 to 239, or 25600 pixels. More than 50 must differ clearly, which
    // drawn text exceeds while small encoding differences stay under the per-pixel limit.
    EXPECT_GT(lower_third_changes(before, after, 320, 240), 50) << i;
  }
  shot("3-done");
}

// Two videos of one name would burn into one path, the second over the first:
// the start is refused before anything runs.
TEST_F(Batch, BurnInRefusesTwoVideosOfOneName) {
  write_project(true);
  Json record = read_json(project_ / "project.json");
  // Only the name changes; the path still ends in two.mp4. The clash is thus found by the names in
  // the record, and the edit must come before start-up reads it.
  record["mediaFiles"][1]["name"] = "one.mp4";
  write_json(project_ / "project.json", record);
  const fs::path out = home_ / "burnt";
  open_burn_in(out);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(click(".start-batch-synthesis").ok());
  // The alert has to be closed before the dialog is looked up, since an open alert blocks other
  // driver commands.
  EXPECT_EQ(wait_for_alert(10s), "输出文件重名: one.mp4");
  (void)driver_->accept_alert();
  EXPECT_TRUE(driver_->find(".batch-synthesis").ok());
  EXPECT_TRUE(fs::is_empty(out));
  // No stored task means the refusal came before the queue was recorded, so there is nothing for a
  // later start to resume.
  EXPECT_FALSE(read_json(app_json()).contains("batch_synthesis_task"));
}

}  // namespace
