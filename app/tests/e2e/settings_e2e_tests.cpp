// The settings, plug-in and update screens in the real quorle: the user's own
// endpoint against a stand-in on 127.0.0.1 that sends no cross-origin headers,
// hot words built by the core, the command-line tool, and an update from a
// local feed signed with the test key, installed over a copy of the program.

#include <sys/stat.h>

#include "app/tests/e2e/e2e_fixture.h"
#include "testing/file_host.h"
#include "testing/run_program.h"
#include "testing/script_server.h"
#include "testing/update_key.h"

namespace {

using namespace quorle::e2e;
using quorle::testing::ScriptedReply;
using quorle::testing::ScriptServer;

// Drives a real program window through its dialogs and checks each result where it lands: in the
// page, in the JSON files under the case's home, or in the requests a local server logged. Files,
// environment and scripted replies are prepared before launch(), which the cases then follow with
// clicks and field edits. What the program does later is polled for with wait_for (page) or
// eventually (files and requests). Settings cases enter through open_settings_on, Update cases
// through offered. Both helpers can fail fatally, and that ends only the helper, so the caller
// tests HasFatalFailure() before going on.
fs::path app_dir(const fs::path& home) { return home / ".local/share" / "com.quorle"; }

// The zh entry of hot_words.json (null when there is none) and its words.
Json zh_entry(const fs::path& home) {
  Json list = read_json(app_dir(home) / "hot_words.json");  // null while the file is being replaced
  // A missing, half-written or otherwise non-list file gives null, the same answer as a list
  // without a zh entry, so callers can poll this without a special case.
  if (!list.is_array()) return Json();
  for (const Json& e : list)
    if (e.is_object() && e.value("lang", "") == "zh") return e;
  return Json();
}
// Null counts as 0, just like an entry whose list is empty. A caller that must tell "no entry"
// from "entry without words" also has to test is_object(), as the check after clearing does.
std::size_t word_count(const Json& entry) {
  return entry.is_object() ? entry.value("hot_words", Json::array()).size() : 0;
}

class Settings : public E2E {
 protected:
  // Opens the dialog, then goes to `tab`, the suffix of the tab's CSS class ("api" clicks
  // .tab-api). An ASSERT here returns from this helper only, so the case must look at
  // HasFatalFailure() afterwards.
  void open_settings_on(const std::string& tab) {
    ASSERT_TRUE(click(".settings-button").ok());
    // The dialog is expected to open on the hot-word tab. Waiting for that tab and its content
    // first keeps the next click from reaching for a tab that is not on the page yet.
    ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.settings-dialog .tab-hotwords.active') && "
                                  "!!document.querySelector('.hotword-settings')",
                                  10s)
                    .ok());
    ASSERT_TRUE(click(".settings-dialog .tab-" + tab).ok());
  }
};

TEST_F(Settings, OwnEndpointListsModelsWithoutKeyTestsAndSaves) {
  ScriptServer service;
  // Unsorted and with "a" twice on purpose: the ids b, a, a must become the options "", a, b,
  // which the page check below joins to ",a,b".
  service.script("GET", "/v1/models", {{200, R"({"object":"list","data":[{"id":"b"},{"id":"a"},{"id":"a"}]})"}});
  service.script("POST", "/v1/chat/completions",
                 {{200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"hi"}}]})"}});
  launch();
  if (HasFatalFailure()) return;
  open_settings_on("api");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.api-panel')", 5s).ok());
  ASSERT_TRUE(click(".api-enabled").ok());
  ASSERT_TRUE(set_field(".api-endpoint", service.url("/v1")).ok());
  EXPECT_EQ(js_string("return document.querySelector('.api-key').type"), "password");

  // The list fills (sorted, once each) and its first name is picked.
  ASSERT_TRUE(driver_->wait_for("const s = document.querySelector('.api-model'); return !!s && "
                                "Array.from(s.options).map(o => o.value).join(',') === ',a,b' && s.value === 'a'",
                                10s)
                  .ok())
      << js_string("return document.querySelector('.api-panel').innerText");
  auto listed = service.log("/v1/models");
  // Without this the loop below would pass on an empty log and prove nothing.
  ASSERT_FALSE(listed.empty());
  // No key has been typed yet, so the header must be absent altogether, not sent with an empty
  // value.
  for (const auto& r : listed) EXPECT_FALSE(r.has_header("Authorization"));
  paint();
  shot("1-models-listed");

  ASSERT_TRUE(click(".api-test").ok());
  ASSERT_TRUE(driver_->wait_for("const r = document.querySelector('.api-test-result'); return !!r && r.textContent === '连接成功'", 10s)
                  .ok())
      << js_string("return document.querySelector('.api-panel').innerText");
  auto posted = service.log("/v1/chat/completions");
  // One click makes exactly one request; posted[0] below relies on there being one.
  ASSERT_EQ(posted.size(), 1u);
  Json body = Json::parse(posted[0].body);
  EXPECT_EQ(body["max_tokens"], 5);
  // "a" was never chosen by hand: it is the name picked when the list filled, so this ties the
  // test request to the selection on the page.
  EXPECT_EQ(body["model"], "a");
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"user","content":"hi"}])"));
  EXPECT_FALSE(posted[0].has_header("Authorization"));
  paint();
  shot("2-connected");

  ASSERT_TRUE(click(".api-panel .save-settings").ok());
  const fs::path app_json = app_dir(home_) / "app.json";
  // The click returns before the file is written, so the poll waits for a key that the save is
  // expected to add. The existence of app.json alone would not show that the save has happened.
  ASSERT_TRUE(eventually([&] { return read_json(app_json).contains("ai_model_config"); }, 10s)) << slurp(app_json);
  Json stored = read_json(app_json);
  Json api = stored["app_config"]["apiConfig"];
  EXPECT_EQ(api.value("enabled", false), true);
  EXPECT_EQ(api.value("endpoint", ""), service.url("/v1"));
  EXPECT_EQ(api.value("model", ""), "a");
  // Nothing in this case touches the speech model, so this is the default that the save writes
  // along with the endpoint.
  EXPECT_EQ(stored["ai_model_config"].value("asr", ""), "qwen3-asr-flash");
  EXPECT_TRUE(fs::exists(app_dir(home_) / "hot_words.json"));
  struct stat st {};
  ASSERT_EQ(::stat(app_json.c_str(), &st), 0);
  // st_mode also carries the file type: a regular file reads 0100600, and the mask leaves 0600,
  // which is read and write for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A key goes to the endpoint and nowhere else: not into the program's log.
  const std::string key = "sk-e2e-secret-0123456789";
  // The key is typed but not saved before the refresh, so the request has to use what the field
  // holds now.
  ASSERT_TRUE(set_field(".api-key", key).ok());
  ASSERT_TRUE(click(".refresh-models").ok());
  EXPECT_TRUE(eventually(
      [&] {
        // The log still holds the earlier requests made without a key, so one match among them is
        // enough; demanding the header on each entry would fail.
        for (const auto& r : service.log("/v1/models"))
          if (r.header("Authorization") == "Bearer " + key) return true;
        return false;
      },
      10s));
  // The log sits beside the screenshot folder under the same name: shots_ of out/x gives
  // out/x.log.
  const fs::path log = shots_.parent_path() / (shots_.filename().string() + ".log");
  EXPECT_EQ(slurp(log).find(key), std::string::npos);

  // The menu's "快捷键" opens the dialog on that tab.
  ASSERT_TRUE(click(".close-settings").ok());
  // The old dialog has to be gone first, or the wait after the menu event could not show that the
  // event opened one.
  ASSERT_TRUE(driver_->wait_for("return !document.querySelector('.settings-dialog')", 5s).ok());
  emit("menu-shortcuts");
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.settings-dialog .tab-shortcut.active') && "
                                "!!document.querySelector('.shortcut-table')",
                                5s)
                  .ok());
  paint();
  shot("3-shortcuts");
}

TEST_F(Settings, HotWordsAreBatchAddedClearedAndLearntFromReplace) {
  // Written before the launch because the last part of this case works on the three lines in the
  // editor.
  write_three_line_project(projects_);
  launch();
  if (HasFatalFailure()) return;
  open_settings_on("hotwords");
  if (HasFatalFailure()) return;

  ASSERT_TRUE(click(".batch-add-open").ok());
  // One word per line, with its aliases after "=". Both the full-width and the ASCII comma
  // separate aliases, while spaces inside one stay: the second line gives GPU with "gpu" and "G P
  // U".
  ASSERT_TRUE(set_field(".batch-hot-words", "张三=张山，章三\nGPU=gpu,G P U").ok());
  ASSERT_TRUE(click(".confirm-batch-add").ok());
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.hotword-row').length === 2", 10s).ok())
      << js_string("return document.querySelector('.hotword-settings').innerText");
  paint();
  shot("1-batch-added");
  ASSERT_TRUE(click(".hotword-settings .save-settings").ok());
  Json zh;
  // The assignment inside the condition keeps the very entry that satisfied the poll, so the
  // checks below read that snapshot and not a later state of the file.
  ASSERT_TRUE(eventually([&] { return word_count(zh = zh_entry(home_)) == 2; }, 10s))
      << slurp(app_dir(home_) / "hot_words.json");
  EXPECT_EQ(zh["hot_words"][0]["word"], "张三");
  EXPECT_EQ(zh["hot_words"][0]["aliases"], Json::parse(R"(["张山","章三"])"));
  EXPECT_EQ(zh["hot_words"][0]["pinyin"], "zhang1 san1");  // built by add_hot_word_command
  EXPECT_EQ(zh["hot_words"][1]["word"], "GPU");
  EXPECT_EQ(zh["hot_words"][1]["aliases"], Json::parse(R"(["gpu","G P U"])"));

  // "清空热词" asks first; saving then leaves the language without words.
  ASSERT_TRUE(click(".clear-hot-words").ok());
  ASSERT_TRUE(driver_->wait_for("const d = document.querySelector('.clear-confirm'); "
                                "return !!d && d.innerText.includes('是否清空 中文 语言下的所有热词')",
                                5s)
                  .ok());
  paint();
  shot("2-clear-confirm");
  ASSERT_TRUE(click(".confirm-clear").ok());
  // This covers the dialog's rows only; the stored list is checked after the save that follows.
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.hotword-row').length === 0", 5s).ok());
  ASSERT_TRUE(click(".hotword-settings .save-settings").ok());
  // (The core writes the file: an empty list, as quorle-cli writes one.)
  EXPECT_TRUE(eventually([&] { return (zh = zh_entry(home_)).is_object() && word_count(zh) == 0; }, 10s))
      << slurp(app_dir(home_) / "hot_words.json");
  ASSERT_TRUE(click(".close-settings").ok());

  // The editor's replace remembers the pair as a hot word of the media's language.
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 3", 10s).ok());
  ASSERT_TRUE(set_field(".replace-from", "abc").ok());
  ASSERT_TRUE(set_field(".replace-to", "Xen").ok());
  ASSERT_TRUE(click(".replace-all").ok());
  // data-index counts from 0, so this is the third line. Its expected text holds the new word
  // twice, which shows that more than one occurrence in a line is replaced.
  ASSERT_TRUE(driver_->wait_for("return document.querySelector(\".subtitle-row[data-index='2'] .texts input\").value === 'Xen Xen'", 5s)
                  .ok());
  // No save button is pressed here: the replace itself has to reach the file. The list was emptied
  // above, so a count of 1 also shows that the two cleared words did not come back.
  EXPECT_TRUE(eventually(
      [&] {
        zh = zh_entry(home_);
        return word_count(zh) == 1;
      },
      10s))
      << slurp(app_dir(home_) / "hot_words.json");
  // A failed EXPECT does not stop the case, so this guard keeps the lines below from indexing into
  // a null or empty entry.
  if (word_count(zh) == 1) {
    EXPECT_EQ(zh["hot_words"][0]["word"], "Xen");
    EXPECT_EQ(zh["hot_words"][0]["aliases"], Json::parse(R"(["abc"])"));
  }
  shot("3-replaced");
}

TEST_F(Settings, PluginDialogOpensOnPremiereAndCliToolIsEnabled) {
  // quorle-cli among the program's resources, as an installation has it.
  fs::create_directories(home_ / "resources");
  fs::copy_file(QUORLE_CLI_PROGRAM, home_ / "resources" / "quorle-cli");
  // A process gets its environment when it starts, so this has to be set before launch().
  extra_env_ = {"QUORLE_RESOURCE_DIR=" + (home_ / "resources").string()};
  launch();
  if (HasFatalFailure()) return;
  // The other plug-in's tab is opened and closed first, so the Premiere tab below has to follow
  // its own menu event and cannot be just the tab shown last.
  emit("menu-install_davinci_plugin");
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.plugin-dialog .tab-davinci.active')", 5s).ok());
  ASSERT_TRUE(click(".plugin-dialog .dialog-buttons button").ok());
  emit("menu-install_pr_plugin");
  // The status text starts as "检查中..."; waiting for it to change means the check has finished
  // before the screenshot.
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.plugin-dialog .tab-pr.active') && "
                                "!!document.querySelector('.pr-tab') && "
                                "document.querySelector('.pr-tab .plugin-status').textContent !== '检查中...'",
                                10s)
                  .ok());
  paint();
  shot("1-premiere-tab");
  ASSERT_TRUE(click(".plugin-dialog .dialog-buttons button").ok());

  open_settings_on("client");
  if (HasFatalFailure()) return;
  // The button must be enabled and offer to switch the tool on, which fixes the starting state
  // before the click flips it.
  ASSERT_TRUE(driver_->wait_for("const b = document.querySelector('.cli-toggle'); return !!b && !b.disabled && "
                                "b.textContent === '启用命令行工具'",
                                10s)
                  .ok())
      << js_string("return document.querySelector('.settings-content').innerText");
  ASSERT_TRUE(click(".cli-toggle").ok());
  ASSERT_TRUE(driver_->wait_for("return Array.from(document.querySelectorAll('.toast')).some(t => "
                                "t.textContent === '已启用，请重启命令行终端') && "
                                "document.querySelector('.cli-toggle').textContent === '禁用命令行工具'",
                                10s)
                  .ok())
      << js_string("return document.querySelector('.toaster').innerText");
  paint();
  shot("2-cli-enabled");

  // Asks from a separate process with the same home and XDG folders, so the answer rests on what
  // was really installed and not on what the window's page remembers.
  auto status = quorle::testing::run_program(
      {QDEV_PROGRAM, "invoke", "get_cli_tool_status", "{}"},
      {{"HOME", home_.string()}, {"XDG_DATA_HOME", (home_ / ".local/share").string()},
       {"XDG_CONFIG_HOME", (home_ / ".config").string()}, {"XDG_CACHE_HOME", (home_ / ".cache").string()}});
  ASSERT_EQ(status.exit_code, 0) << status.out << status.err;
  // A successful reply is "OK " followed by JSON, so substr(3) below turns "OK {...}" into
  // "{...}".
  ASSERT_TRUE(status.out.starts_with("OK ")) << status.out;
  EXPECT_EQ(Json::parse(status.out.substr(3)).value("installed", false), true) << status.out;
}

// A program file and a feed offering 10.9.2 with a package signed by the test key.
class Update : public E2E {
 protected:
  // Sets up a private copy of the program and the feed before any launch. program_ is inherited,
  // and pointing it at the copy lets an update replace that file while the built program stays
  // untouched.
  void SetUp() override {
    E2E::SetUp();
    fs::create_directories(home_ / "app");
    program_ = (home_ / "app" / "quorle").string();
    fs::copy_file(QUORLE_PROGRAM, program_);
    original_ = slurp(program_);
    // 6 MiB of filler plus 15 bytes of text, 6291471 bytes in all, a body that differs from the
    // original program.
    package_ = std::string(6u << 20, 'u') + "the new program";
    // The reply is built anew for each request, so changing good_signature_ between two checks
    // changes what the next one is offered without restarting the server.
    feed_.respond("GET", "/update/latest.json", [this](const quorle::testing::LoggedRequest&) {
      // The bad case signs other bytes with the same key. The signature is therefore well formed,
      // and only the comparison with the downloaded package can reject it.
      const std::string signed_bytes = good_signature_ ? package_ : package_ + "tampered";
      Json feed = {{"version", "10.9.2"},
                   {"url", feed_.url("/package")},
                   {"signature", quorle::testing::sign_with_test_key(signed_bytes)},
                   {"notes", "修复若干问题"},
                   {"pub_date", "2026-12-01T00:00:00Z"}};
      return ScriptedReply{200, feed.dump()};
    });
    // The body stalls half way, so the download's progress can be seen.
    feed_.script("GET", "/package", {{.status = 200, .body = package_, .content_type = "application/octet-stream",
                                      .body_stall = 1500ms}});
    extra_env_ = {"QUORLE_UPDATE_ENDPOINT=" + feed_.url("/update/latest.json"),
                  "QUORLE_UPDATE_PUBKEY=" + quorle::testing::test_update_pubkey()};
  }

  // Asks for a check through the menu event and waits for the offer; the page puts a "v" before
  // the feed's "10.9.2". It is called again after a skip, so a version the user skipped must still
  // be offered on request.
  void offered() {
    emit("menu-check-update");
    ASSERT_TRUE(driver_->wait_for("const v = document.querySelector('.update-dialog .update-version'); "
                                  "return !!v && v.textContent === 'v10.9.2'",
                                  10s)
                    .ok())
        << js_string("return document.body.innerText");
  }

  ScriptServer feed_;
  // The two contents the program file may have: original_ until an update succeeds, package_ after
  // it.
  std::string original_, package_;
  // Starts false so the first install is refused; the case sets it to true before it retries.
  bool good_signature_ = false;
};

TEST_F(Update, SkippedThenRefusedThenInstalledOverTheProgramCopy) {
  // Seeded before the start so that the write made by "取消" has a neighbouring setting to preserve.
  write_json(app_dir(home_) / "app.json", {{"update_settings", {{"disableUpdateNotification", true}}}});
  launch();
  if (HasFatalFailure()) return;
  // The start-up check shows the banner.
  ASSERT_TRUE(driver_->wait_for("const b = document.querySelector('.update-banner'); return !!b && b.innerText.includes('10.9.2')", 10s)
                  .ok());
  shot("1-banner");

  // "取消" remembers the offered version and keeps the other update settings.
  offered();
  if (HasFatalFailure()) return;
  paint();
  shot("2-offered");
  ASSERT_TRUE(click(".update-cancel").ok());
  const fs::path app_json = app_dir(home_) / "app.json";
  EXPECT_TRUE(eventually([&] { return read_json(app_json)["update_settings"].value("lastSkippedVersion", "") == "10.9.2"; }, 5s))
      << slurp(app_json);
  EXPECT_EQ(read_json(app_json)["update_settings"].value("disableUpdateNotification", false), true);

  // A package whose signature does not match: "更新失败", the program file as it was.
  offered();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(click(".update-install").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.update-failed')", 30s).ok())
      << js_string("return document.body.innerText");
  paint();
  shot("3-refused");
  // Comparing digests keeps a failure message to two short strings; gtest would otherwise print
  // both program files.
  EXPECT_EQ(quorle::testing::sha256_hex(slurp(program_)), quorle::testing::sha256_hex(original_));
  // A refused update must also leave nothing beside the program, such as a partial download or a
  // backup copy.
  for (const auto& e : fs::directory_iterator(home_ / "app")) EXPECT_EQ(e.path().filename(), "quorle");

  // "重试" with a good package: progress, then "应用已更新" and the new file in place.
  good_signature_ = true;
  ASSERT_TRUE(click(".update-dialog .dialog-buttons button").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.update-install')", 5s).ok());
  ASSERT_TRUE(click(".update-install").ok());
  // parseInt drops a trailing sign, so "50%" reads as 50. Both 0 and 100 are excluded: only a
  // download under way counts, and the 1500 ms stall keeps that state on the page long enough for
  // the poll to see it.
  ASSERT_TRUE(driver_->wait_for("const p = document.querySelector('.update-percent'); "
                                "return !!p && parseInt(p.textContent) > 0 && parseInt(p.textContent) < 100",
                                20s)
                  .ok())
      << js_string("return document.body.innerText");
  shot("4-downloading");
  ASSERT_TRUE(driver_->wait_for("const d = document.querySelector('.update-done'); return !!d && d.textContent === '应用已更新'", 30s)
                  .ok())
      << js_string("return document.body.innerText");
  paint();
  shot("5-updated");
  EXPECT_EQ(quorle::testing::sha256_hex(slurp(program_)), quorle::testing::sha256_hex(package_));
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  // The package arrives as plain bytes without a file mode, so the installer has to make the new
  // file executable itself.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace
