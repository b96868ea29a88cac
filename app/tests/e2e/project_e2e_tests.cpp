// Projects as a user keeps them across starts: names with spaces, renames,
// media that is not media, the folders beside the projects, and what runs
// leave in the temporary folder. The real quorle under Xvfb, driven through
// WebKitWebDriver, on the stand-in speech engine.

#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>
#include <variant>

#include "app/tests/e2e/burst_video.h"
#include "app/tests/e2e/e2e_fixture.h"
#include "platform/http_client.h"
#include "testing/child_process.h"
#include "testing/fake_engine.h"

namespace keys = quorle::testing::keys;

namespace {

using namespace quorle::e2e;

class Projects : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    extra_env_ = {"QUORLE_FAKE_ENGINE=1", "TMPDIR=" + (home_ / "tmp").string()};
    fs::create_directories(home_ / "tmp");
  }

  std::string title() { return js_string("return document.querySelector('.project-title').textContent"); }

  // The project folders beside the model store and the plug-ins' data.
  std::set<std::string> project_folders() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(projects_))
      if (e.is_directory() && e.path().filename() != "models" && e.path().filename() != "plugin_data")
        out.insert(e.path().filename().string());
    return out;
  }

  // Every folder in the app data folder: the per-project stores, and the stand-in
  // engine's resources.
  std::set<std::string> store_folders() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(home_ / ".local/share" / "com.quorle"))
      if (e.is_directory()) out.insert(e.path().filename().string());
    return out;
  }

  // Makes a project named `name` in the new-project dialog; it becomes the open one.
  void create_project(const std::string& name) {
    ASSERT_TRUE(click(".new-project").ok());
    ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.dialog input')", 10s).ok());
    ASSERT_TRUE(set_field(".dialog input", name).ok());
    ASSERT_TRUE(click(".dialog .dialog-buttons button:last-child").ok());
    ASSERT_TRUE(eventually([&] { return title() == name; }, 10s)) << title();
  }

  // The names the project-list dialog shows; the dialog is closed again.
  std::vector<std::string> listed() {
    EXPECT_TRUE(click(".list-projects").ok());
    EXPECT_TRUE(driver_->wait_for("return document.querySelectorAll('.project-list .list-row').length > 0", 10s).ok());
    auto names = driver_->execute(
        "return [...document.querySelectorAll('.project-list .list-row .name')].map(n => n.firstChild.textContent)");
    (void)driver_->execute("document.querySelector('.modal').click()");  // the backdrop closes it
    EXPECT_TRUE(driver_->wait_for("return !document.querySelector('.project-list')", 10s).ok());
    std::vector<std::string> out;
    if (names && names->is_array())
      for (const auto& n : *names) out.push_back(n.get<std::string>());
    return out;
  }

  // "本地转录" on the stand-in engine until its three lines show.
  void transcribe() {
    ASSERT_TRUE(click(".open-local-transcription").ok());
    ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.local-transcription .model-select')", 10s).ok());
    ASSERT_TRUE(click(".start-transcription").ok());
    ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 3 && "
                                  "!document.querySelector('.local-transcription')",
                                  60s)
                    .ok());
  }

  // The media file is found: the timeline draws its audio, with no "找不到文件" note.
  void expect_media_found() {
    EXPECT_TRUE(driver_->wait_for("const h = document.querySelector('.waveform > div'); "
                                  "return !!h && !!h.shadowRoot && h.shadowRoot.querySelectorAll('canvas').length > 0",
                                  20s)
                    .ok());
    EXPECT_EQ(js_string("const n = document.querySelector('.timeline-note'); return n ? n.textContent : ''"), "");
  }

  // Files under the temporary folder's quorle part, lock files aside.
  std::vector<std::string> temp_files() {
    std::vector<std::string> out;
    const fs::path base = home_ / "tmp" / ("quorle-" + std::to_string(::getuid()));
    if (!fs::exists(base)) return out;
    for (const auto& e : fs::recursive_directory_iterator(base))
      if (!e.is_directory() && e.path().extension() != ".lock") out.push_back(fs::relative(e.path(), base).string());
    return out;
  }
};

// A name with spaces and Chinese characters stays one project, in one folder,
// under one list entry, through import, restart, rename and restart; the
// folders beside the projects never become projects.
TEST_F(Projects, ANameWithSpacesIsOneProjectThroughRestartsAndARename) {
  const std::string name = "批量 测试 项目 一", folder = "批量_测试_项目_一";
  const std::string renamed = "改名 后 项目", renamed_folder = "改名_后_项目";
  const fs::path video = make_burst_video(home_ / "in");
  quorle::testing::write_file(home_ / "in" / "text.mp4", "only text, renamed");
  quorle::testing::write_file(home_ / "in" / "empty.mp4", "");
  launch();
  if (HasFatalFailure()) return;
  // The first start made a project of its own; ours comes beside it.
  const std::string first = title();

  create_project(name);
  if (HasFatalFailure()) return;

  // The two files that are not media are named with their reasons and get no card.
  write_json(home_ / "dialog_answers.json",
             Json::array({Json::array({video.string(), (home_ / "in" / "text.mp4").string(),
                                       (home_ / "in" / "empty.mp4").string()})}));
  ASSERT_TRUE(click(".drop-zone").ok());
  const std::string alert = wait_for_alert(30s);
  EXPECT_NE(alert.find("文件 text.mp4 导入失败: 无法识别为音频或视频: "), std::string::npos) << alert;
  EXPECT_NE(alert.find("文件 empty.mp4 导入失败: 文件为空"), std::string::npos) << alert;
  (void)driver_->accept_alert();
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.media-item').length === 1 && "
                                "document.querySelector('.media-item.current') !== null",
                                60s)
                  .ok());
  EXPECT_TRUE(eventually(
      [&] {
        Json files = read_json(projects_ / folder / "project.json").value("mediaFiles", Json::array());
        return files.size() == 1 && files[0].value("path", "") == video.string();
      },
      10s))
      << slurp(projects_ / folder / "project.json");
  transcribe();
  if (HasFatalFailure()) return;
  shot("1-imported");
  // The lines reach the record on disk a second after the last change.
  EXPECT_TRUE(eventually(
      [&] {
        Json files = read_json(projects_ / folder / "project.json").value("mediaFiles", Json::array());
        return files.size() == 1 && files[0].value("segments", Json::array()).size() == 3;
      },
      10s));
  EXPECT_EQ(project_folders(), (std::set<std::string>{first, folder}));
  // One store per project, under its folder's name.
  // The notes of a write in flight (the window's state, a save) are a folder of
  // their own until that write ends.
  const std::set<std::string> stores = {first, folder, "resources"};
  EXPECT_TRUE(eventually([&] { return store_folders() == stores; }, 10s));
  EXPECT_EQ(store_folders(), stores);

  driver_.reset();
  launch();
  if (HasFatalFailure()) return;
  EXPECT_EQ(title(), name);
  EXPECT_EQ(listed(), (std::vector<std::string>{name, first}));
  EXPECT_EQ(project_folders(), (std::set<std::string>{first, folder}));
  EXPECT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 3", 20s).ok());

  // A store an earlier version kept under the name as typed goes with the rename too.
  write_json(home_ / ".local/share" / "com.quorle" / name / "project.json", {{"project", {{"name", name}}}});
  // Renamed in the list: the window follows, and the files move with the folder.
  ASSERT_TRUE(click(".list-projects").ok());
  ASSERT_TRUE(click(".project-list .list-row button[title='重命名项目']").ok());
  ASSERT_TRUE(set_field(".project-list .list-row input", renamed).ok());
  auto field = driver_->find(".project-list .list-row input");
  ASSERT_TRUE(field.ok()) << field.error();
  ASSERT_TRUE(driver_->send_keys(*field, keys::kEnter).ok());
  EXPECT_TRUE(eventually([&] { return title() == renamed; }, 10s)) << title();
  shot("2-renamed");

  driver_.reset();
  launch();
  if (HasFatalFailure()) return;
  EXPECT_EQ(title(), renamed);
  EXPECT_EQ(listed(), (std::vector<std::string>{renamed, first}));
  EXPECT_EQ(project_folders(), (std::set<std::string>{first, renamed_folder}));
  // The store moved with the rename: none is left under either old spelling.
  const std::set<std::string> renamed_stores = {first, renamed_folder, "resources"};
  EXPECT_TRUE(eventually([&] { return store_folders() == renamed_stores; }, 10s));
  EXPECT_EQ(store_folders(), renamed_stores);
  shot("3-after-restart");
  EXPECT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 3", 20s).ok());
  expect_media_found();
  Json record = read_json(projects_ / renamed_folder / "project.json");
  ASSERT_EQ(record["mediaFiles"].size(), 1u) << record.dump();
  for (const char* key : {"audio_path", "peaks_json_path"}) {
    const std::string p = record["mediaFiles"][0].value(key, "");
    EXPECT_TRUE(p.starts_with((projects_ / renamed_folder).string()) && fs::exists(p)) << key << " " << p;
  }

  // The export goes into the renamed project's folder.
  ASSERT_TRUE(click(".export-button").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.export-dialog .folder-field input').value", 10s).ok());
  EXPECT_EQ(js_string("return document.querySelector('.export-dialog .folder-field input').value"),
            (projects_ / renamed_folder).string());
  ASSERT_TRUE(click(".export-dialog .primary").ok());
  auto srt_in = [&](const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".srt") return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return srt_in(projects_ / renamed_folder); }, 10s));
  (void)take_alert();

  // Beside the projects: the model store holds only its models, the plug-ins'
  // data no project folders.
  for (const auto& e : fs::directory_iterator(projects_ / "models"))
    EXPECT_TRUE(e.is_regular_file() && e.path().extension() == ".gguf") << e.path();
  if (fs::exists(projects_ / "plugin_data")) {
    for (const char* sub : {"exports", "media", "temp", "transcriptions", "project.json"})
      EXPECT_FALSE(fs::exists(projects_ / "plugin_data" / sub)) << sub;
  }
}

// The window's create and delete go by what a folder holds, as quorle-cli's
// do: a project named as the user's own folder in the projects folder does not
// take it over, deleting a project leaves the files the user put in its
// folder, and after a rename A -> B a folder A that comes back (quorle-cli
// makes it) is its own project: deleting it leaves B whole.
TEST_F(Projects, CreateAndDeleteLeaveTheUsersFilesAndOtherProjectsAlone) {
  fs::create_directories(projects_ / "Work");
  quorle::testing::write_file(projects_ / "Work" / "notes.txt", "the user's notes");
  write_three_line_project(projects_);
  quorle::testing::write_file(projects_ / "clip" / "mine.txt", "the user's file");
  launch();
  if (HasFatalFailure()) return;
  ASSERT_EQ(title(), "clip");

  auto create = [&](const std::string& name) {
    EXPECT_TRUE(click(".new-project").ok());
    EXPECT_TRUE(driver_->wait_for("return !!document.querySelector('.dialog input')", 10s).ok());
    EXPECT_TRUE(set_field(".dialog input", name).ok());
    EXPECT_TRUE(click(".dialog .dialog-buttons button:last-child").ok());
  };
  create("Work");
  const std::string alert = wait_for_alert(10s);
  EXPECT_EQ(alert, "创建项目失败: 项目已存在: " + (projects_ / "Work").string());
  (void)driver_->accept_alert();
  ASSERT_TRUE(click(".dialog .dialog-buttons button:first-child").ok());  // 取消
  EXPECT_EQ(title(), "clip");

  create("A");
  ASSERT_TRUE(eventually([&] { return title() == "A"; }, 10s)) << title();
  ASSERT_TRUE(eventually([&] { return fs::exists(projects_ / "A" / "project.json"); }, 10s));
  ASSERT_TRUE(click(".list-projects").ok());
  const std::string row_of =
      "[...document.querySelectorAll('.project-list .list-row')]"
      ".find(r => r.querySelector('.name')?.firstChild.textContent === arguments[0])";
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.project-list .list-row').length === 2", 10s).ok());
  ASSERT_TRUE(
      driver_->execute(row_of + ".querySelector(\"button[title='重命名项目']\").click()", Json::array({"A"})).ok());
  ASSERT_TRUE(set_field(".project-list .list-row input", "B").ok());
  auto field = driver_->find(".project-list .list-row input");
  ASSERT_TRUE(field.ok()) << field.error();
  ASSERT_TRUE(driver_->send_keys(*field, keys::kEnter).ok());
  ASSERT_TRUE(eventually([&] { return title() == "B"; }, 10s)) << title();
  (void)driver_->execute("document.querySelector('.modal').click()");
  ASSERT_TRUE(
      eventually([&] { return !fs::exists(projects_ / "A") && fs::exists(projects_ / "B" / "project.json"); }, 10s));
  // B's files, the lock and temporary files of its saves aside.
  auto files_of_b = [&] {
    std::set<std::string> out;
    for (const auto& p : tree(projects_ / "B"))
      if (!fs::path(p).filename().string().starts_with(".")) out.insert(p);
    return out;
  };
  const auto b_before = files_of_b();
  ASSERT_TRUE(b_before.count("project.json") && b_before.count("media")) << b_before.size();

  quorle::testing::ChildOptions env;
  env.set_env = {"HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / ".local/share").string()};
  auto cli = quorle::testing::run_child({QUORLE_CLI_PROGRAM, "create-project", "-n", "A"}, env);
  ASSERT_EQ(cli.exit_code, 0) << cli.err;
  ASSERT_TRUE(fs::exists(projects_ / "A" / "project.json"));

  // The list: B, A and clip; the user's Work is no project and got nothing from the look.
  ASSERT_TRUE(click(".list-projects").ok());
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.project-list .list-row').length === 3", 10s).ok());
  shot("1-list");
  auto remove = [&](const std::string& name) {
    ASSERT_TRUE(
        driver_->execute(row_of + ".querySelector(\"button[title='删除项目']\").click()", Json::array({name})).ok());
    ASSERT_TRUE(click(".confirm-delete-project .danger").ok());  // 确认删除
  };
  remove("clip");
  EXPECT_TRUE(eventually([&] { return !fs::exists(projects_ / "clip" / "project.json"); }, 10s));
  remove("A");
  EXPECT_TRUE(eventually([&] { return !fs::exists(projects_ / "A"); }, 10s));
  EXPECT_TRUE(driver_->wait_for("return document.querySelectorAll('.project-list .list-row').length === 1", 10s).ok());
  shot("2-deleted");

  EXPECT_EQ(files_of_b(), b_before);
  std::set<std::string> clip_left;
  for (const auto& e : fs::directory_iterator(projects_ / "clip"))
    if (e.path().extension() != ".lock") clip_left.insert(e.path().filename().string());
  EXPECT_EQ(clip_left, std::set<std::string>{"mine.txt"});
  EXPECT_EQ(slurp(projects_ / "clip" / "mine.txt"), "the user's file");
  EXPECT_EQ(tree(projects_ / "Work"), std::set<std::string>{"notes.txt"});
  EXPECT_EQ(slurp(projects_ / "Work" / "notes.txt"), "the user's notes");

  // Opened again, the list shows B alone: the kept folder is no project now.
  (void)driver_->execute("document.querySelector('.modal').click()");
  EXPECT_EQ(listed(), std::vector<std::string>{"B"});
}

// The project list asks before a delete, naming the project, and keeps its
// size and place while its rows change: after a long name is renamed short,
// the delete buttons are where they were, so a click meant for one row lands
// on it. Folders whose project.json another program wrote (a web site's, one
// that is no JSON) are no projects, even named as current or listed by an
// earlier version: not opened, not listed, every file kept. A project made,
// renamed and deleted leaves no store folder in the app data folder.
TEST_F(Projects, TheListAsksBeforeADeleteAndKeepsItsPlace) {
  write_json(projects_ / "my-site" / "project.json", {{"name", "my-site"}, {"version", "1.0.0"}});
  fs::create_directories(projects_ / "my-site" / "media");
  quorle::testing::write_file(projects_ / "my-site" / "media" / "holiday.mp4", "the user's holiday");
  fs::create_directories(projects_ / "notes");
  quorle::testing::write_file(projects_ / "notes" / "project.json", "not JSON at all");
  write_three_line_project(projects_);
  auto files_with_bytes = [](const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& p : tree(dir)) out[p] = fs::is_directory(dir / p) ? "/" : slurp(dir / p);
    return out;
  };
  const auto site = files_with_bytes(projects_ / "my-site"), notes = files_with_bytes(projects_ / "notes");
  const Json site_entry = {{"name", "my-site"},
                           {"path", (projects_ / "my-site").string()},
                           {"createdAt", "2025-06-01T00:00:00.000Z"},
                           {"updatedAt", "2025-06-01T00:00:00.000Z"},
                           {"lastOpenedAt", "2025-06-01T00:00:00.000Z"}};
  write_json(home_ / ".local/share" / "com.quorle" / "app.json",
             {{"app_config", {{"currentProject", (projects_ / "my-site").string()}}},
              {"project_list", {{"projects", Json::array({site_entry})}}}});
  launch();
  if (HasFatalFailure()) return;
  EXPECT_EQ(title(), "clip");
  // Taken once no write is in flight, whose notes are a folder of their own meanwhile.
  EXPECT_TRUE(eventually([&] { return !store_folders().contains("staged-outputs"); }, 10s));
  const auto stores = store_folders();

  const std::string long_name = "一个名字很长很长的项目 用来看删除按钮在改名以后是否还在原来的位置", short_name = "短";
  create_project(long_name);
  if (HasFatalFailure()) return;
  // The rows of the open list, and a click on a button of the row of a name.
  auto rows_are = [&](const Json& names) {
    return eventually(
        [&] {
          return driver_
                     ->execute(
                         "return [...document.querySelectorAll('.project-list .list-row .name')]"
                         ".map(n => n.firstChild.textContent)")
                     .value_or(Json()) == names;
        },
        10s);
  };
  auto click_in_row = [&](const std::string& name, const std::string& button) {
    return driver_
        ->execute(
            "[...document.querySelectorAll('.project-list .list-row')]"
            ".find(r => r.querySelector('.name')?.firstChild.textContent === arguments[0])"
            ".querySelector(arguments[1]).click()",
            Json::array({name, button}))
        .ok();
  };
  const std::string rename_button = "button[title='重命名项目']", delete_button = "button[title='删除项目']";
  const std::string rects =
      "const box = e => { const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; };"
      "return [box(document.querySelector('.dialog.project-list')), "
      "...[...document.querySelectorAll(\".project-list .list-row " +
      delete_button + "\")].map(box)]";
  ASSERT_TRUE(click(".list-projects").ok());
  ASSERT_TRUE(rows_are(Json::array({long_name, "clip"})));
  const Json before = driver_->execute(rects).value_or(Json());
  ASSERT_EQ(before.size(), 3u) << before.dump();
  shot("1-long-name");

  ASSERT_TRUE(click_in_row(long_name, rename_button));
  ASSERT_TRUE(set_field(".project-list .list-row input", short_name).ok());
  auto field = driver_->find(".project-list .list-row input");
  ASSERT_TRUE(field.ok()) << field.error();
  ASSERT_TRUE(driver_->send_keys(*field, keys::kEnter).ok());
  ASSERT_TRUE(rows_are(Json::array({short_name, "clip"})));
  EXPECT_EQ(driver_->execute(rects).value_or(Json()), before);
  shot("2-renamed");

  // The delete asks first, naming the project; 取消 keeps it, 确认删除 removes it.
  auto ask = [&] {
    ASSERT_TRUE(click_in_row(short_name, delete_button));
    ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.confirm-delete-project')", 10s).ok());
    const std::string asked = js_string("return document.querySelector('.confirm-delete-project').textContent");
    EXPECT_NE(asked.find("\"" + short_name + "\""), std::string::npos) << asked;
  };
  ask();
  if (HasFatalFailure()) return;
  shot("3-asked");
  ASSERT_TRUE(click(".confirm-delete-project .dialog-buttons button:first-child").ok());  // 取消
  ASSERT_TRUE(driver_->wait_for("return !document.querySelector('.confirm-delete-project')", 10s).ok());
  EXPECT_TRUE(fs::exists(projects_ / short_name / "project.json"));
  EXPECT_TRUE(rows_are(Json::array({short_name, "clip"})));
  EXPECT_EQ(title(), short_name);
  // Deleted from the list once another project is open (a save of the open
  // one under way is not what this case is about).
  ASSERT_TRUE(click_in_row("clip", ".name"));
  ASSERT_TRUE(eventually([&] { return title() == "clip"; }, 10s)) << title();
  ASSERT_TRUE(click(".list-projects").ok());
  ASSERT_TRUE(rows_are(Json::array({short_name, "clip"})));
  ask();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(click(".confirm-delete-project .danger").ok());  // 确认删除
  EXPECT_TRUE(eventually([&] { return !fs::exists(projects_ / short_name); }, 10s));
  EXPECT_TRUE(rows_are(Json::array({"clip"})));
  shot("4-deleted");

  EXPECT_TRUE(eventually([&] { return store_folders() == stores; }, 10s));
  EXPECT_EQ(store_folders(), stores);
  EXPECT_EQ(files_with_bytes(projects_ / "my-site"), site);
  EXPECT_EQ(files_with_bytes(projects_ / "notes"), notes);
}

// A video from the videos folder and one from a folder outside every scope of
// the page, imported into a project whose name has spaces: the first import
// opens its card, and after a restart both play in the preview, the media
// route answering with the files' own bytes.
TEST_F(Projects, VideosFromAnyFolderPlayAfterARestart) {
  const std::string name = "外部 视频 项目";
  // The build tree lies outside the home folder and the temporary folder.
  const fs::path outside_dir = fs::path(QUORLE_BINARY_DIR) / "e2e_outside" / std::to_string(::getpid());
  fs::remove_all(outside_dir);
  const fs::path videos = home_ / "Videos" / "videos folder.mp4", outside = outside_dir / "outside.mp4";
  fs::rename(make_burst_video(home_ / "Videos"), videos);
  // Another title, so that the two files' bytes differ.
  quorle::testing::run_tool("ffmpeg", {"-v", "error", "-y", "-i", make_burst_video(outside_dir).string(), "-c", "copy",
                                       "-metadata", "title=outside", outside.string()});
  launch();
  if (HasFatalFailure()) return;
  create_project(name);
  if (HasFatalFailure()) return;

  // Each import opens the card it made, the first one too: local transcription can start.
  for (const fs::path& video : {videos, outside}) {
    // The drop zone takes files once the import before is through.
    ASSERT_TRUE(driver_->wait_for("return !document.querySelector('.drop-zone').disabled", 10s).ok());
    write_json(home_ / "dialog_answers.json", Json::array({Json::array({video.string()})}));
    ASSERT_TRUE(click(".drop-zone").ok());
    EXPECT_TRUE(driver_->wait_for("const cards = document.querySelectorAll('.media-item'); "
                                  "return cards.length > 0 && document.querySelector('.media-item.current') === "
                                  "cards[cards.length - 1] && !document.querySelector('.open-local-transcription').disabled",
                                  60s)
                    .ok())
        << video;
  }
  const fs::path record = projects_ / "外部_视频_项目" / "project.json";
  // On disk with their extracted audio before the window closes.
  ASSERT_TRUE(eventually(
      [&] {
        Json files = read_json(record).value("mediaFiles", Json::array());
        return files.size() == 2 && !files[0].value("audio_path", "").empty() && !files[1].value("audio_path", "").empty();
      },
      20s))
      << slurp(record);

  driver_.reset();
  launch();
  if (HasFatalFailure()) return;
  ASSERT_EQ(title(), name);
  const std::string plays =
      "const v = document.querySelector('.preview-video'); "
      "return !!v && v.readyState >= 1 && v.src.startsWith('http://127.0.0.1:') && "
      "!document.querySelector('.preview').innerText.includes('无法直接解码')";
  const std::string state =
      "const v = document.querySelector('.preview-video'); "
      "return (v ? v.src.split('/').pop() + ' ' + v.readyState + ' ' : '') + document.querySelector('.preview').innerText";
  Json files = read_json(record)["mediaFiles"];
  ASSERT_EQ(files.size(), 2u) << files.dump();
  for (const Json& file : files) {
    const std::string id = file.value("id", ""), path = file.value("path", "");
    SCOPED_TRACE(path);
    ASSERT_TRUE(click(".media-item[data-id='" + id + "']").ok());
    EXPECT_TRUE(driver_->wait_for("const v = document.querySelector('.preview-video'); return !!v && "
                                  "decodeURIComponent(v.src).endsWith(" + Json(path).dump() + ")",
                                  30s)
                    .ok());
    EXPECT_TRUE(driver_->wait_for(plays, 20s).ok()) << js_string(state);
    ASSERT_TRUE(click(".play-toggle").ok());
    EXPECT_TRUE(driver_->wait_for("return document.querySelector('.preview-video').currentTime > 0.5", 10s).ok());
    ASSERT_TRUE(click(".play-toggle").ok());
    shot("played-" + fs::path(path).stem().string());

    // What the page loads is the file itself.
    quorle::platform::http::Options o;
    o.total_timeout = 20s;
    auto r = quorle::platform::http::fetch({"GET", js_string("return document.querySelector('.preview-video').src"), {}, ""}, o);
    auto* answer = std::get_if<quorle::platform::http::Response>(&r);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->head.status, 200);
    EXPECT_TRUE(answer->body == slurp(path)) << answer->body.size() << " bytes";
  }
  if (!HasFailure()) fs::remove_all(outside_dir);
}

// A run that ends, one that is cancelled and one cut short by closing the
// window: after each (the last after the next start) the temporary folder
// holds nothing the runs made.
TEST_F(Projects, RunsLeaveNothingInTheTemporaryFolder) {
  const fs::path video = make_burst_video(home_ / "in");
  write_json(home_ / "dialog_answers.json", Json::array({Json::array({video.string()})}));
  launch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(click(".drop-zone").ok());
  ASSERT_TRUE(driver_->wait_for("return document.querySelector('.media-item.current') !== null", 60s).ok());
  transcribe();
  if (HasFatalFailure()) return;
  EXPECT_EQ(temp_files(), std::vector<std::string>{});

  // A slow run, stopped by its own button.
  driver_.reset();
  extra_env_.push_back("QUORLE_FAKE_ENGINE_COST_NS=400000");
  launch();
  if (HasFatalFailure()) return;
  auto start_slow_run = [&] {
    ASSERT_TRUE(click(".open-local-transcription").ok());
    ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.local-transcription .model-select')", 10s).ok());
    ASSERT_TRUE(click(".start-transcription").ok());
    // Under way: its prepared audio is in the temporary folder.
    ASSERT_TRUE(eventually([&] { return !temp_files().empty(); }, 30s));
  };
  start_slow_run();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(click(".start-transcription").ok());  // now "取消"
  EXPECT_TRUE(eventually([&] { return take_alert(), temp_files().empty(); }, 30s)) << temp_files().size();

  // Another, cut short by closing the window; the next start clears what it left.
  (void)take_alert();
  (void)driver_->execute("const d = document.querySelector('.local-transcription'); "
                         "d && [...d.querySelectorAll('button')].find(b => b.textContent.trim() === '取消')?.click()");
  ASSERT_TRUE(driver_->wait_for("return !document.querySelector('.local-transcription')", 10s).ok());
  start_slow_run();
  if (HasFatalFailure()) return;
  driver_.reset();
  launch();
  if (HasFatalFailure()) return;
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

// The open project's folder deleted from outside: an edit, the export
// dialog and a transcription make no folder of it and say it is gone; the
// edit stays in the editor, marked unsaved.
TEST_F(Projects, AnOpenProjectDeletedFromOutsideIsNotMadeAgain) {
  const fs::path wav = home_ / "media" / "tone.wav", folder = projects_ / "g1";
  fs::create_directories(wav.parent_path());
  quorle::testing::write_tone_bursts(wav, {400, 600, 800}, 1.0, 2.0);
  Json lines = Json::array();
  for (int i = 0; i < 3; ++i)
    lines.push_back({{"id", std::to_string(i + 1)},
                     {"start", 3.0 * i},
                     {"end", 3.0 * i + 1},
                     {"text", "行 " + std::to_string(i + 1)}});
  write_json(folder / "project.json", {{"id", "p-g1"},
                                       {"name", "g1"},
                                       {"mediaFiles", Json::array({{{"id", "m1"},
                                                                    {"path", wav.string()},
                                                                    {"name", "tone.wav"},
                                                                    {"type", "audio"},
                                                                    {"segments", lines},
                                                                    {"origin_segments", Json::array()}}})},
                                       {"cutPoints", Json::array()},
                                       {"createdAt", "2025-01-01T00:00:00.000Z"},
                                       {"updatedAt", "2025-01-01T00:00:00.000Z"},
                                       {"audio_path", wav.string()}});
  launch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 3", 20s).ok());
  fs::remove_all(folder);
  const std::string gone = "项目 \"g1\" 已不存在";
  const auto toasts = [&] {
    return js_string("return [...document.querySelectorAll('.toast.error')].map(t => t.textContent).join('\\n')");
  };

  ASSERT_TRUE(set_field(".subtitle-row[data-index='1'] .texts input", "删掉之后的编辑").ok());
  std::string mark;
  EXPECT_TRUE(eventually(
      [&] {
        mark = js_string("const m = document.querySelector('.unsaved-mark'); return m ? m.title : ''");
        return !mark.empty();
      },
      10s))
      << "the edit is not marked unsaved";
  EXPECT_NE(mark.find(gone), std::string::npos) << mark;
  EXPECT_NE(toasts().find(gone), std::string::npos) << toasts();
  EXPECT_EQ(js_string("return document.querySelector(\".subtitle-row[data-index='1'] .texts input\").value"),
            "删掉之后的编辑");
  std::this_thread::sleep_for(4s);  // the transcription files' write and a retry of the save
  EXPECT_FALSE(fs::exists(folder)) << "the edit made the project's folder again";

  ASSERT_TRUE(click(".export-button").ok());
  EXPECT_TRUE(eventually([&] { return toasts().find("获取输出目录失败: " + gone) != std::string::npos; }, 10s))
      << toasts();
  EXPECT_EQ(
      js_string(
          "const f = document.querySelector('.export-dialog .folder-field input'); return f ? f.value : 'no field'"),
      "");
  (void)driver_->execute("document.querySelector('.modal').click()");
  ASSERT_TRUE(driver_->wait_for("return !document.querySelector('.modal')", 10s).ok());
  EXPECT_FALSE(fs::exists(folder)) << "the export dialog made the project's folder again";

  write_json(home_ / "dialog_answers.json", Json::array({true}));  // "将清空现有转录的字幕" asked first
  ASSERT_TRUE(click(".open-local-transcription").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.local-transcription .model-select')", 10s).ok());
  ASSERT_TRUE(click(".start-transcription").ok());
  EXPECT_EQ(wait_for_alert(30s), gone);
  (void)take_alert();
  EXPECT_FALSE(fs::exists(folder)) << "the transcription made the project's folder again";
  EXPECT_EQ(js_string("return document.querySelector(\".subtitle-row[data-index='1'] .texts input\").value"),
            "删掉之后的编辑");
  EXPECT_FALSE(js_string("const m = document.querySelector('.unsaved-mark'); return m ? m.title : ''").empty());
}

}  // namespace
