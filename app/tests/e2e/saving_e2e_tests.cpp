// What the window writes into the files other programs write too, and what it
// writes on the way out: the real quorle under Xvfb with a batch run by
// another process, quorle-cli beside it, every way out of the program taken
// within a second of an edit, and a project's lock that another user holds.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "app/tests/e2e/e2e_fixture.h"
#include "app/window_commands.h"
#include "platform/file_lock.h"
#include "testing/child_process.h"
#include "testing/fake_engine.h"
#include "testing/run_program.h"

namespace {

using namespace quorle::e2e;

fs::path app_dir(const fs::path& home) { return home / ".local/share" / "com.quorle"; }

Json media_entry(const std::string& id, const fs::path& wav, Json segments) {
  return {{"id", id},
          {"path", wav.string()},
          {"name", wav.filename().string()},
          {"type", "audio"},
          {"segments", std::move(segments)},
          {"origin_segments", Json::array()}};
}

Json lines(std::initializer_list<const char*> texts) {
  Json out = Json::array();
  double t = 0;
  for (const char* text : texts) {
    out.push_back({{"id", std::to_string(out.size() + 1)}, {"start", t}, {"end", t + 1.5}, {"text", text}});
    t += 1.5;
  }
  return out;
}

class Saving : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    fs::create_directories(home_ / "media");
  }

  // A project of one audio file with three lines (open at start), and a
  // second file without lines when `second` is given.
  void write_project(const std::string& name, const fs::path& second = {}) {
    const fs::path wav = home_ / "media" / (name + ".wav");
    quorle::testing::write_tone_bursts(wav, {400, 600, 800}, 1.0, 2.0);
    Json files = Json::array({media_entry("m1", wav, lines({"第一行", "第二行", "第三行"}))});
    if (!second.empty()) files.push_back(media_entry("m2", second, Json::array()));
    write_json(projects_ / name / "project.json", {{"id", "p-" + name},
                                                   {"name", name},
                                                   {"mediaFiles", files},
                                                   {"cutPoints", Json::array()},
                                                   {"createdAt", "2025-01-01T00:00:00.000Z"},
                                                   {"updatedAt", "2025-01-01T00:00:00.000Z"},
                                                   {"audio_path", wav.string()}});
  }

  std::vector<std::string> env() const {
    return {"HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
            "XDG_CONFIG_HOME=" + (home_ / ".config").string(), "XDG_CACHE_HOME=" + (home_ / ".cache").string()};
  }
  std::map<std::string, std::optional<std::string>> env_map() const {
    std::map<std::string, std::optional<std::string>> out;
    for (const std::string& e : env()) out[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    return out;
  }
  quorle::testing::ProgramRun cli(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUORLE_CLI_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return quorle::testing::run_program(argv, env_map());
  }

  std::string row(int i) {
    return js_string("const e = document.querySelector(\".subtitle-row[data-index='" + std::to_string(i) +
                     "'] .texts input\"); return e ? e.value : ''");
  }
  // Types into a line's field as a user does: each key changes the open record.
  void edit_line(int i, const std::string& text) {
    ASSERT_TRUE(set_field(".subtitle-row[data-index='" + std::to_string(i) + "'] .texts input", text).ok());
  }
  Json stored_lines(const std::string& project, std::size_t file = 0) {
    Json files = read_json(projects_ / project / "project.json").value("mediaFiles", Json::array());
    return files.size() > file ? files[file].value("segments", Json::array()) : Json::array();
  }
  std::string stored_text(const std::string& project, int line) {
    Json segs = stored_lines(project);
    return segs.size() > std::size_t(line) ? segs[line].value("text", "") : "";
  }

  // The program's process, which the driver started: the one of this case's home.
  pid_t program_pid() {
    std::error_code ec;
    const std::string exe = fs::canonical(QUORLE_PROGRAM, ec).string();
    std::string home = "HOME=" + home_.string();
    home.push_back('\0');
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string n = e.path().filename().string();
      // A program built again meanwhile shows as "<path> (deleted)".
      if (n.find_first_not_of("0123456789") != std::string::npos ||
          !fs::read_symlink(e.path() / "exe", ec).string().starts_with(exe))
        continue;
      const std::string env = '\0' + slurp(e.path() / "environ");
      if (env.find('\0' + home) != std::string::npos) return std::stoi(n);
    }
    return -1;
  }

  // Waits until the program has ended (its page no longer answers).
  void expect_ended() {
    EXPECT_TRUE(eventually([&] { return !driver_->execute("return 1").ok(); }, 15s)) << "the program is still running";
    driver_.reset();
  }
};

// A batch of another process writes a file's lines into the open project
// while the window edits a line of another file and saves it a second later:
// both are in project.json, and the window shows the batch's lines.
TEST_F(Saving, ABatchOfAnotherProcessAndTheWindowsAutoSaveKeepEachOthersLines) {
  const fs::path second = home_ / "media" / "second.wav";
  quorle::testing::write_tone_bursts(second, {400, 600, 800}, 1.0, 2.0);
  write_project("clip", second);
  launch({"QUORLE_FAKE_ENGINE=1"});  // which also places the stand-in engine's model files for the batch
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 3", 10s).ok());
  edit_line(0, "窗口改的第一行");

  const Json args = {{"files", Json::array({{{"id", "m2"}, {"path", second.string()}, {"name", "second.wav"}}})},
                     {"config",
                      {{"model", "qwen3-asr-0.6b-q8_0"},
                       {"language", "zh"},
                       {"project_name", "clip"},
                       {"max_subtitle_length", 20},
                       {"export_directory", ""}}}};
  auto env = env_map();
  env["QDEV_FAKE_ENGINE"] = "1";
  auto run = quorle::testing::run_program({QDEV_PROGRAM, "invoke", "start_batch_transcription", args.dump(), "--wait"}, env);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  ASSERT_EQ(stored_lines("clip", 1).size(), 3u) << slurp(projects_ / "clip" / "project.json") << run.out;

  // The window's next edit, after the batch wrote: its one-second save.
  edit_line(1, "窗口改的第二行");
  EXPECT_TRUE(eventually([&] { return stored_text("clip", 1) == "窗口改的第二行"; }, 10s))
      << slurp(projects_ / "clip" / "project.json");
  EXPECT_EQ(stored_text("clip", 0), "窗口改的第一行");
  EXPECT_EQ(stored_lines("clip", 1).size(), 3u) << "the save undid the batch's lines";

  // The open record has them too: the second file shows them, and a later save keeps them.
  ASSERT_TRUE(click(".media-item[data-id='m2']").ok());
  EXPECT_TRUE(eventually([&] { return row(0) == "今天天气很好"; }, 10s)) << row(0);
  shot("batch-lines-shown");
  EXPECT_EQ(stored_lines("clip", 1).size(), 3u);
}

// With the settings dialog open, quorle-cli adds a hot word and creates a
// project while the window adds a word of its own; the dialog's save keeps
// both words and the project quorle-cli made current.
TEST_F(Saving, ASettingsSaveKeepsWhatQuorleCliWroteWhileTheDialogWasOpen) {
  write_project("clip");
  launch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(click(".settings-button").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.hotword-settings')", 10s).ok());
  ASSERT_TRUE(click(".add-hot-word").ok());
  ASSERT_TRUE(set_field(".hot-word-field", "窗口词").ok());
  ASSERT_TRUE(set_field(".hot-word-aliases", "窗口别名").ok());
  ASSERT_TRUE(click(".confirm-add").ok());
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.hotword-row').length === 1", 10s).ok());

  auto added = cli({"batch-add-hotwords", "--language", "zh", "--input", "命令行词=别名"});
  ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  auto created = cli({"create-project", "--name", "cliproj"});
  ASSERT_EQ(created.exit_code, 0) << created.out << created.err;
  const std::string current = (projects_ / "cliproj").string();
  ASSERT_EQ(read_json(app_dir(home_) / "app.json")["app_config"].value("currentProject", ""), current);

  ASSERT_TRUE(click(".hotword-settings .save-settings").ok());
  auto words = [&] {
    std::set<std::string> out;
    Json list = read_json(app_dir(home_) / "hot_words.json");
    if (list.is_array())
      for (const Json& e : list)
        for (const Json& w : e.value("hot_words", Json::array())) out.insert(w.value("word", ""));
    return out;
  };
  EXPECT_TRUE(eventually([&] { return words() == std::set<std::string>{"命令行词", "窗口词"}; }, 10s))
      << slurp(app_dir(home_) / "hot_words.json");
  std::this_thread::sleep_for(500ms);  // every write of the save has ended
  EXPECT_EQ(read_json(app_dir(home_) / "app.json")["app_config"].value("currentProject", ""), current)
      << slurp(app_dir(home_) / "app.json");
  shot("saved");
}

// An edit and, at once, a way out of the program or of the project:
// after a start (or back in the project) the edit is there.
TEST_F(Saving, EveryWayOutWritesTheEditMadeJustBefore) {
  write_project("clip");
  write_project("other");
  write_json(app_dir(home_) / "app.json", {{"app_config", {{"currentProject", (projects_ / "clip").string()}}}});
  struct Way {
    const char* name;
    std::function<void()> leave;
    bool ends_program;
  };
  const Way ways[] = {
      // The program may end before the driver's answer comes back.
      {"Ctrl+Q", [&] { (void)driver_->chord({quorle::testing::keys::kControl, "q"}); }, true},
      {"the menu's 退出程序",
       [&] { (void)driver_->execute("window.__QUORLE__.invoke('test_choose_menu_item', {id: 'quit'})"); },
       true},
      {"another project from the list",
       [&] {
         ASSERT_TRUE(driver_->execute("[...document.querySelectorAll('.project-list .list-row')]"
                                      ".find(r => r.querySelector('.name').firstChild.textContent === 'other').click()")
                         .ok());
       },
       false},
  };
  int round = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string text = "退出前的编辑 " + std::to_string(++round);
    launch();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 3", 10s).ok());
    if (!way.ends_program) {
      // The list is open first, so the switch follows the edit at once.
      ASSERT_TRUE(click(".list-projects").ok());
      ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.project-list .list-row').length === 2", 10s).ok());
    }
    // On a loaded machine the one-second save may have begun when the way out
    // comes: the program waits for it as for the pending edit.
    edit_line(1, text);
    way.leave();
    if (way.ends_program) {
      expect_ended();
    } else {
      EXPECT_TRUE(eventually([&] { return js_string("return document.querySelector('.project-title').textContent") == "other"; }, 10s));
      driver_.reset();
    }
    EXPECT_EQ(stored_text("clip", 1), text) << slurp(projects_ / "clip" / "project.json");
    EXPECT_EQ(stored_text("other", 1), "第二行") << "the edit went into the project opened next";
    write_json(app_dir(home_) / "app.json",
               Json{{"app_config", {{"currentProject", (projects_ / "clip").string()}}}});
  }
  // After a start the window shows it.
  launch();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 3", 10s).ok());
  EXPECT_EQ(row(1), "退出前的编辑 3");
}

// Another user (65534, as a neighbour in a shared project folder) holding an
// flock on `file`, made if missing, until let go.
class NeighboursLock {
 public:
  explicit NeighboursLock(fs::path file) : file_(std::move(file)) {
    holder_ = std::thread([this] {
      quorle::testing::ChildOptions o;
      o.working_dir = "/";
      o.timeout = 10min;
      o.stop_when = [this] { return done_.load(); };
      (void)quorle::testing::run_child(
          {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
           "import fcntl, sys, time\n"
           "f = open(sys.argv[1], 'a')\n"
           "fcntl.flock(f, fcntl.LOCK_EX)\n"
           "time.sleep(600)",
           file_.string()},
          o);
    });
  }
  ~NeighboursLock() { let_go(); }

  bool held() const {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
  }
  // Ends the holder: its lock goes with it.
  void let_go() {
    done_ = true;
    if (holder_.joinable()) holder_.join();
  }

 private:
  fs::path file_;
  std::atomic<bool> done_ = false;
  std::thread holder_;
};

// The open project's lock held by another user, before the first save in a
// folder open to all with the sticky bit, and in one without it after the
// neighbour removed the user's own lock: an edit's save ends within the lock
// bound with the lock named on the page, the edit stays in the editor marked
// unsaved, and once the lock is let go the retry writes it. A way out of the
// program meanwhile (Ctrl+Q, the window closed) asks first, with the reason:
// staying keeps the window, the edit and its mark; quitting anyway ends it.
TEST_F(Saving, ALockAnotherUserHoldsEndsTheSaveWithinTheBoundAQuitAsksFirstAndTheEditGoesInOnceItIsLetGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  struct Case {
    const char* name;
    mode_t mode;
    bool after_a_save;
    std::function<void()> leave;
  };
  const auto ctrl_q = [&] { (void)driver_->chord({quorle::testing::keys::kControl, "q"}); };
  const auto close_window = [&] { (void)driver_->execute("window.__QUORLE__.invoke('test_close_window')"); };
  const Case cases[] = {{"a 1777 folder, before the first save, Ctrl+Q", 01777, false, ctrl_q},
                        {"a 0777 folder, the user's lock removed, the window closed", 0777, true, close_window}};
  const fs::path folder = projects_ / "clip", lock = folder / ".project.json.lock";
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    fs::remove_all(folder);
    write_project("clip");
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    std::optional<NeighboursLock> neighbour;
    const auto take_lock = [&] {
      neighbour.emplace(lock);
      ASSERT_TRUE(eventually([&] { return neighbour->held(); }, 10s)) << "the neighbour did not get the lock";
    };
    if (!c.after_a_save) take_lock();
    if (HasFatalFailure()) return;
    launch();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 3", 10s).ok());
    if (c.after_a_save) {
      edit_line(0, "先存下的一行");
      ASSERT_TRUE(eventually([&] { return stored_text("clip", 0) == "先存下的一行"; }, 10s));
      ASSERT_TRUE(fs::exists(lock)) << "the save left no lock of the user's";
      const auto removed = quorle::testing::run_child(
          {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/rm", lock.string()});
      ASSERT_EQ(removed.exit_code, 0) << removed.err;
      take_lock();
      if (HasFatalFailure()) return;
    }

    const std::string text = "锁住时的编辑 " + std::to_string(round);
    const auto edited = std::chrono::steady_clock::now();
    edit_line(1, text);
    std::string mark, toasts;
    EXPECT_TRUE(eventually(
        [&] {
          mark = js_string("const m = document.querySelector('.unsaved-mark'); return m ? m.title : ''");
          toasts =
              js_string("return [...document.querySelectorAll('.toast.error')].map(t => t.textContent).join('\\n')");
          return !mark.empty();
        },
        30s))
        << "the save did not end";
    const auto took = std::chrono::steady_clock::now() - edited;
    // The one-second wait for more keys, the bound, and a margin for a busy machine.
    EXPECT_LT(took, 1s + quorle::platform::kLockWaitBound + 4s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_NE(mark.find(lock.string()), std::string::npos) << mark;
    EXPECT_NE(toasts.find("项目未保存"), std::string::npos) << toasts;
    EXPECT_NE(toasts.find(lock.string()), std::string::npos) << toasts;
    EXPECT_EQ(row(1), text) << "the edit left the editor";
    EXPECT_EQ(stored_text("clip", 1), "第二行");
    shot(std::string("unsaved-") + std::to_string(round));

    // The question comes once the quit's own save has failed: a save under
    // way and the pending edit's each wait out the lock's bound.
    const auto asked = [&] {
      std::string question;
      c.leave();
      EXPECT_TRUE(eventually(
          [&] {
            auto q = driver_->alert_text();
            if (q) question = *q;
            return q.ok();
          },
          quorle::app::kPageSaveBound + 5s))
          << "no question before the program ends";
      return question;
    };
    const std::string question = asked();
    EXPECT_NE(question.find("项目未保存"), std::string::npos) << question;
    EXPECT_NE(question.find(lock.string()), std::string::npos) << question;
    EXPECT_NE(question.find("仍要退出吗"), std::string::npos) << question;
    ASSERT_TRUE(driver_->dismiss_alert().ok());
    std::this_thread::sleep_for(1s);  // a program that ended anyway is gone by now
    EXPECT_TRUE(driver_->execute("return 1").ok()) << "the program ended though the user stayed";
    EXPECT_EQ(row(1), text);
    EXPECT_NE(js_string("const m = document.querySelector('.unsaved-mark'); return m ? m.title : ''"), "")
        << "staying dropped the unsaved mark";
    EXPECT_EQ(stored_text("clip", 1), "第二行");

    neighbour->let_go();
    EXPECT_TRUE(eventually([&] { return stored_text("clip", 1) == text; }, 20s)) << slurp(folder / "project.json");
    EXPECT_TRUE(driver_->wait_for("return !document.querySelector('.unsaved-mark')", 10s).ok())
        << "still marked unsaved after the save went through";
    if (c.after_a_save) {
      EXPECT_EQ(stored_text("clip", 0), "先存下的一行");
    }

    // Held again: quitting anyway ends the program, the earlier text on disk.
    take_lock();
    if (HasFatalFailure()) return;
    edit_line(1, text + " 又改");
    ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.unsaved-mark')", 30s).ok());
    EXPECT_NE(asked().find("仍要退出吗"), std::string::npos);
    (void)driver_->accept_alert();  // the program may end before the driver's answer comes back
    expect_ended();
    EXPECT_EQ(stored_text("clip", 1), text);
    neighbour->let_go();
  }
}

// Edits that follow one another behind another user's lock (each save waits
// out the lock's bound, then fails), then a way out: the window asks every
// time, with the reason; staying keeps every edit, and once the lock is let
// go every edit reaches project.json. A second close while the question is
// open joins it: the program does not end until the user says so. One window
// takes every case in turn.
TEST_F(Saving, EditsBehindAnotherUsersLockThenAWayOutAskFirstAndAllGoInOnceItIsLetGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  struct Way {
    const char* name;
    std::function<void()> leave;
  };
  const Way ctrl_q{"Ctrl+Q", [&] { (void)driver_->chord({quorle::testing::keys::kControl, "q"}); }};
  const Way menu{"the menu's 退出程序",
                 [&] { (void)driver_->execute("window.__QUORLE__.invoke('test_choose_menu_item', {id: 'quit'})"); }};
  const Way close{"the close button", [&] { (void)driver_->execute("window.__QUORLE__.invoke('test_close_window')"); }};
  struct Case {
    const Way& way;
    int edits;
    bool closed_again;  // the window closed once more while the question is open
  };
  const Case cases[] = {{ctrl_q, 2, false}, {menu, 2, false}, {close, 2, false},
                        {ctrl_q, 3, true},  {menu, 3, false}, {close, 3, false}};
  const fs::path folder = projects_ / "clip", lock = folder / ".project.json.lock";
  write_project("clip");
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  launch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 3", 10s).ok());
  edit_line(0, "先存下的一行");
  ASSERT_TRUE(eventually([&] { return stored_text("clip", 0) == "先存下的一行"; }, 10s));
  const auto unsaved_mark = [&] {
    return js_string("const m = document.querySelector('.unsaved-mark'); return m ? m.title : ''");
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.way.name) + ", " + std::to_string(c.edits) + " edits" +
                 (c.closed_again ? ", closed again during the question" : ""));
    ++round;
    fs::remove(lock);  // the user's own, left by the last save: the neighbour takes the name
    NeighboursLock neighbour(lock);
    ASSERT_TRUE(eventually([&] { return neighbour.held(); }, 10s)) << "the neighbour did not get the lock";
    // 2.5 s apart: each later edit comes while the first one's save waits on the lock.
    const int lines[] = {1, 2, 0};
    std::vector<std::pair<int, std::string>> edits;
    for (int k = 0; k < c.edits; ++k) {
      if (k) std::this_thread::sleep_for(2500ms);
      edits.emplace_back(lines[k], "第" + std::to_string(round) + "轮的编辑 " + std::to_string(k + 1));
      edit_line(edits.back().first, edits.back().second);
    }
    c.way.leave();
    // The save under way and the newest edit's each wait out the lock's bound first.
    const std::string question = wait_for_alert(quorle::app::kPageSaveBound + 5s);
    ASSERT_NE(question.find("仍要退出吗"), std::string::npos) << "no question before the program ends: " << question;
    EXPECT_NE(question.find(lock.string()), std::string::npos) << question;
    if (c.closed_again) {
      const pid_t program = program_pid();
      ASSERT_GT(program, 0) << "the program's process was not found";
      ASSERT_EQ(::kill(program, SIGUSR2), 0);
      // A wait of the second close's own would end the program once its bound ran out.
      std::this_thread::sleep_for(quorle::app::kPageSaveBound + 3s);
      EXPECT_TRUE(driver_->alert_text().ok()) << "the question went away";
    }
    ASSERT_TRUE(driver_->dismiss_alert().ok());
    std::this_thread::sleep_for(1s);  // a program that ended anyway is gone by now
    ASSERT_TRUE(driver_->execute("return 1").ok()) << "the program ended though the user stayed";
    for (const auto& [line, text] : edits) EXPECT_EQ(row(line), text) << "staying lost an edit";
    EXPECT_NE(unsaved_mark(), "") << "staying dropped the unsaved mark";

    neighbour.let_go();
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& [line, text] : edits)
            if (stored_text("clip", line) != text) return false;
          return true;
        },
        25s))
        << slurp(folder / "project.json");
    EXPECT_TRUE(driver_->wait_for("return !document.querySelector('.unsaved-mark')", 10s).ok())
        << "still marked unsaved after the save went through";
  }
}

// A page that does not answer a quit's request within the bound (its script
// stuck in a loop here): the window asks the user itself, and staying keeps
// the program running.
TEST_F(Saving, APageThatDoesNotAnswerAQuitInTimeMakesTheWindowAsk) {
  write_project("clip");
  const fs::path answers = home_ / "dialog_answers.json";
  write_json(answers, Json::array({false}));  // the window's own question: stay
  launch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 3", 10s).ok());
  const pid_t program = program_pid();
  ASSERT_GT(program, 0) << "the program's process was not found";
  const auto stuck_for = quorle::app::kPageSaveBound + 8s;
  std::thread stuck([&] {
    (void)driver_->execute("const end = Date.now() + arguments[0]; while (Date.now() < end) {}",
                           Json::array({std::chrono::duration_cast<std::chrono::milliseconds>(stuck_for).count()}));
  });
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(::kill(program, SIGUSR2), 0);  // the close button, which the core hears without the page
  EXPECT_TRUE(eventually([&] { return read_json(answers) == Json::array(); }, stuck_for)) << "the window did not ask";
  stuck.join();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(driver_->execute("return 1").ok()) << "the program ended though the user stayed";
}

}  // namespace
