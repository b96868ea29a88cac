// The account and the text tools in the real quorle: sign-in against a
// stand-in service reached through the core's HTTP plug-in, and the AI
// correction, manuscript matching and chapters against a chat stand-in on
// 127.0.0.1 that the user's own endpoint names.

#include <sys/stat.h>

#include "app/tests/e2e/e2e_fixture.h"
#include "testing/chat_stand_in.h"
#include "testing/script_server.h"

namespace {

using namespace quorle::e2e;
using quorle::testing::ChatStandIn;
using quorle::testing::ScriptServer;

// The tests seed app.json here before launch and read app.json and hot_words.json back from here
// afterwards, so seeding and checking must use the same folder.
fs::path app_dir(const fs::path& home) { return home / ".local/share" / "com.quorle"; }

// Joining with '|' lets one string comparison check the number, order and text of the rows. The
// script ends in an expression, so a caller can append " === '...'" and pass the result to
// wait_for; that works as long as no line contains '|' itself.
const char* kRowValues =
    "return Array.from(document.querySelectorAll('.subtitle-row .texts input')).map(e => e.value).join('|')";

// A project "clip" with these lines in its current media file (Chinese).
void write_project(const fs::path& projects, const Json& segments) {
  // The language given here matters later: the hot word test looks for its new entry under "zh".
  Json media = {{"id", "m1"}, {"path", "/media/clip.wav"}, {"name", "clip.wav"}, {"type", "audio"}, {"lang", "zh"},
                {"segments", segments}, {"origin_segments", Json::array()}};
  // The folder name and the "name" field are both "clip", and the tests build on that: they read
  // clip/project.json and transcriptions/clip.srt and expect "clip" as the export name. Call this
  // before launch, as the tests then wait for the rows without opening a project.
  write_json(projects / "clip" / "project.json",
             {{"id", "p1"}, {"name", "clip"}, {"mediaFiles", Json::array({media})}, {"cutPoints", Json::array()},
              {"createdAt", "2025-01-01T00:00:00.000Z"}, {"updatedAt", "2025-01-01T00:00:00.000Z"},
              {"audio_path", "/media/clip.wav"}});
}

// The user's own endpoint, enabled with a key, stored before start-up.
void use_own_endpoint(const fs::path& home, const std::string& endpoint, const std::string& key) {
  write_json(app_dir(home) / "app.json",
             {{"app_config",
               {{"apiConfig", {{"enabled", true}, {"endpoint", endpoint}, {"apiKey", key}, {"model", "stand-in"}, {"concurrency_limit", 4}}}}}});
}

// Adds a js_string that takes an argument. Declaring it here would hide the inherited one-argument
// form, so the using declaration brings that one back and both can be called.
class Tools : public E2E {
 protected:
  using E2E::js_string;
  // The log lies beside the screenshot folder and has its name plus ".log": for shots in x/foo it
  // is x/foo.log. It is read anew on each call, so a check covers only what was written up to that
  // moment.
  std::string log_text() { return slurp(shots_.parent_path() / (shots_.filename().string() + ".log")); }
  std::string text_of(const std::string& css) {
    return js_string("const e = document.querySelector(arguments[0]); return e ? (e.value ?? e.textContent) : ''", css);
  }
  std::string js_string(const std::string& script, const std::string& arg) {
    // A failed call or a result that is not a string becomes an empty string, so the caller's
    // comparison fails with a readable message and nothing is thrown.
    auto r = driver_->execute(script, Json::array({arg}));
    return r && r->is_string() ? r->get<std::string>() : std::string();
  }
};

TEST_F(Tools, SignInChecksStoresTheSessionAndSignsOut) {
  // Has to be set before launch, since this test expects a start without a session.
  signed_in_ = false;
  ScriptServer service;
  const std::string password = "pass-word-e2e-77";
  // The tokens and the user key are distinctive strings so that the log search further down can
  // find them. The expiry is larger than a signed 32-bit integer can hold, which is why it is read
  // back with a std::int64_t default.
  service.script("POST", "/api/software/login",
                 {{200, R"({"success":true,"message":"登录成功","data":{"user":{"id":7,"key":"svc-user-key-e2e","phone":"13800001234"},)"
                        R"("session":{"access_token":"tok-access-e2e","refresh_token":"tok-refresh-e2e","expires_at":4102444800}}})"}});
  launch({"API_URL=" + service.url()});
  if (HasFatalFailure()) return;

  // Signed out: the dialog opens by itself.
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.login-dialog')", 10s).ok());
  // The spaces around the number are deliberate: the request body and last_login_phone are both
  // expected without them.
  ASSERT_TRUE(set_field(".login-account", " 13800001234 ").ok());
  // Five characters, one fewer than the six the message demands.
  ASSERT_TRUE(set_field(".login-password", "12345").ok());
  ASSERT_TRUE(click(".login-submit").ok());
  ASSERT_TRUE(driver_->wait_for("const r = document.querySelector('.login-result.error'); return !!r && r.textContent.includes('密码长度不能少于6位')", 5s).ok());
  // Checked once the error is on the page: the short password was refused locally, without a
  // request.
  EXPECT_EQ(service.count(), 0u);
  paint();
  shot("1-short-password");

  // Only the password is entered again; the account typed above stays in its field.
  ASSERT_TRUE(set_field(".login-password", password).ok());
  ASSERT_TRUE(driver_->execute("window.__before_sign_in = true").ok());  // gone once the page reloads
  ASSERT_TRUE(click(".login-submit").ok());
  const fs::path app_json = app_dir(home_) / "app.json";
  // Waits for both keys, so the checks below don't depend on the order in which they reach the
  // file.
  ASSERT_TRUE(eventually([&] { return read_json(app_json).contains("user_session") && read_json(app_json).contains("last_login_phone"); }, 10s))
      << slurp(app_json);
  Json stored = read_json(app_json);
  EXPECT_EQ(stored.value("last_login_phone", ""), "13800001234");
  EXPECT_EQ(stored["user_session"]["user"].value("key", ""), "svc-user-key-e2e");
  EXPECT_EQ(stored["user_session"]["session"].value("expires_at", std::int64_t{0}), 4102444800);
  struct stat st {};
  ASSERT_EQ(::stat(app_json.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The file now holds session
  // tokens, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One request in total, which also guards the [0] below. The bodies are compared as parsed JSON,
  // so key order and spacing don't matter.
  ASSERT_EQ(service.log("/api/software/login").size(), 1u);
  EXPECT_EQ(Json::parse(service.log("/api/software/login")[0].body),
            Json::parse(R"({"phone":"13800001234","password":")" + password + "\"}"));

  // The page reloads with the new session: the badge shows the phone's last two digits.
  ASSERT_TRUE(driver_->wait_for("const b = document.querySelector('.account-button .badge'); return !!b && b.textContent === '34' && "
                                "!document.querySelector('.login-dialog') && !window.__before_sign_in",
                                15s)
                  .ok());
  paint();
  shot("2-signed-in");
  const std::string log = log_text();
  // The list needs std::string elements throughout, hence the explicit conversions. The secrets
  // cover what was typed as well as what the service sent back.
  for (const std::string& secret : {password, std::string("tok-access-e2e"), std::string("tok-refresh-e2e"), std::string("svc-user-key-e2e")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;

  ASSERT_TRUE(click(".account-button").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.account-menu') && "
                                "document.querySelector('.account-name').textContent === '13800001234'",
                                5s)
                  .ok());
  paint();
  shot("3-menu");
  ASSERT_TRUE(click(".sign-out").ok());
  // Signing out removes the session but keeps last_login_phone, as the last check of this test
  // confirms.
  EXPECT_TRUE(eventually([&] { return !read_json(app_json).contains("user_session"); }, 5s));
  EXPECT_TRUE(driver_->wait_for("return !!document.querySelector('.login-open')", 5s).ok());
  EXPECT_EQ(read_json(app_json).value("last_login_phone", ""), "13800001234");
}

TEST_F(Tools, AiCorrectionReviewAppliesAndAddsHotWordsAndCancelKeepsLines) {
  ChatStandIn chat;
  // Each entry holds a line's index, the line before and after, and the word before and after. Two
  // of the three lines have one, so the review must show two rows and the result must report two
  // changes, while "ABC abc" stays untouched.
  chat.fix({{0, "他说好了", "他改好了", "说", "改"}, {1, "张山来了", "张三来了", "张山", "张三"}});
  const std::string key = "sk-own-e2e-4471";
  write_project(projects_, Json::array({{{"id", "1"}, {"start", 0.0}, {"end", 1.5}, {"text", "他说好了"}},
                                        {{"id", "2"}, {"start", 1.5}, {"end", 3.0}, {"text", "张山来了"}},
                                        {{"id", "3"}, {"start", 3.0}, {"end", 4.5}, {"text", "ABC abc"}}}));
  use_own_endpoint(home_, chat.endpoint(), key);
  ScriptServer service;  // the maker's service and proxy: nothing may reach them
  // Both addresses lead to the same server, so a single count of zero at the end of the first run
  // covers the two of them.
  launch({"API_URL=" + service.url(), "QUORLE_TEST_LLM_PROXY=" + service.url()});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 3", 10s).ok());

  ASSERT_TRUE(click(".tool-correction").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.ai-correction-dialog .api-notice')", 10s).ok());
  paint();
  shot("1-dialog");
  ASSERT_TRUE(click(".start-correction").ok());
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.correction-review .review-row').length === 2", 30s).ok())
      << js_string("const d = document.querySelector('.ai-correction-dialog'); return d ? d.innerText : ''");
  paint();
  shot("2-review");

  // Hot words are added while the review is still open; confirming it comes afterwards as a
  // separate step.
  ASSERT_TRUE(click(".add-hot-words").ok());
  const fs::path hot_words = app_dir(home_) / "hot_words.json";
  ASSERT_TRUE(eventually([&] { return slurp(hot_words).find("张三") != std::string::npos; }, 10s)) << slurp(hot_words);
  Json list = read_json(hot_words);
  bool found = false;
  // The corrected form is the word and the misheard form its alias: 张三 with exactly one alias, 张山,
  // in the group of the project's language.
  for (const Json& e : list)
    for (const Json& w : e.value("hot_words", Json::array()))
      if (e.value("lang", "") == "zh" && w.value("word", "") == "张三") found = w["aliases"] == Json::array({"张山"});
  EXPECT_TRUE(found) << list.dump();

  ASSERT_TRUE(click(".confirm-review").ok());
  ASSERT_TRUE(driver_->wait_for("const r = document.querySelector('.tools-row > .tool-result'); return !!r && "
                                "r.textContent === 'AI 校正已生效！应用 2 处修改'",
                                10s)
                  .ok());
  // The rows' editors take the new text on their next render, after the result line.
  EXPECT_TRUE(driver_->wait_for(std::string(kRowValues) + " === '他改好了|张三来了|ABC abc'", 5s).ok()) << js_string(kRowValues);
  paint();
  shot("3-applied");
  // Applying the corrections also has to reach the SRT in the project folder, which is polled
  // because it may follow the page a little later.
  EXPECT_TRUE(eventually([&] { return slurp(projects_ / "clip" / "transcriptions" / "clip.srt").find("张三来了") != std::string::npos; }, 5s));

  // The user's key went to the user's endpoint only; the sign-in key nowhere but as the core's token.
  ASSERT_FALSE(chat.requests("detection").empty());
  // Both kinds of request must exist before the loop, which would otherwise pass without having
  // compared anything.
  ASSERT_FALSE(chat.requests("correction").empty());
  for (const auto& r : chat.server().log()) {
    if (r.path != ChatStandIn::kChatPath) continue;
    EXPECT_EQ(r.header("Authorization"), "Bearer " + key);
    EXPECT_EQ(r.body.find("user-key"), std::string::npos);
  }
  EXPECT_EQ(service.count(), 0u);
  EXPECT_EQ(log_text().find(key), std::string::npos);

  // A slow detection cancelled: the lines stay as they are.
  // The detection flags a line, so a run that ignored the cancel would go on to correct it.
  chat.fix({{0, "他改好了", "他改得好了", "改", "改得"}});
  // Holds the reply back long enough for the cancel click to land while detection is still
  // running.
  chat.delay_detection(6s);
  ASSERT_TRUE(click(".tool-correction").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.ai-correction-dialog')", 10s).ok());
  ASSERT_TRUE(click(".start-correction").ok());
  // The same button starts and cancels, so the second click must wait until its label shows that
  // the run is under way.
  ASSERT_TRUE(driver_->wait_for("return document.querySelector('.start-correction').textContent === '取消执行'", 5s).ok());
  ASSERT_TRUE(click(".start-correction").ok());
  ASSERT_TRUE(driver_->wait_for("const r = document.querySelector('.ai-correction-dialog .tool-result.error'); return !!r && "
                                "r.textContent === '正在取消...'",
                                5s)
                  .ok());
  paint();
  shot("4-cancelling");
  // The cancel is complete only when the interim message has been replaced and the button offers a
  // new start. Checking the rows earlier could miss a late change.
  ASSERT_TRUE(driver_->wait_for("const r = document.querySelector('.ai-correction-dialog .tool-result.error'); return !!r && "
                                "r.textContent !== '正在取消...' && document.querySelector('.start-correction').textContent === '开始处理'",
                                20s)
                  .ok());
  EXPECT_FALSE(driver_->find(".correction-review").ok());
  EXPECT_EQ(js_string(kRowValues), "他改好了|张三来了|ABC abc");
  shot("5-cancelled");
}

TEST_F(Tools, ManuscriptMatchingChaptersAndTheChapterView) {
  ChatStandIn chat;
  // The second start is fractional on purpose: 125.9 s must show as 00:02:05, cut to whole seconds
  // (2 * 60 + 5), where rounding would give 00:02:06.
  chat.chapters(Json::array({{{"start", 0}, {"title", "Intro"}, {"content", "今天天气很好"}},
                             {{"start", 125.9}, {"title", "Next"}, {"content", "我们去公园"}}}));
  Json words = Json::array();
  const char* chars[] = {"今", "天", "天", "气", "很", "好", "我", "们", "去", "公", "园"};
  // One word per character, 0.2 s each: 今 runs from 0.0 to 0.2 and 园, at index 10, from 2.0 to 2.2
  // until its end is moved below.
  for (int i = 0; i < 11; ++i) words.push_back({{"word", chars[i]}, {"start", i * 0.2}, {"end", i * 0.2 + 0.2}});
  // The last word lasts past the second chapter's start (the core keeps chapters within the transcript).
  words[10]["end"] = 130.0;
  // The line's text has 汽 where the words and the script have 气, so the result expected after
  // matching cannot be the old text merely cut in two.
  write_project(projects_, Json::array({{{"id", "1"}, {"start", 0.0}, {"end", 130.0}, {"text", "今天天汽很好我们去公园"}, {"words", words}}}));
  use_own_endpoint(home_, chat.endpoint(), "sk-own-chapters");
  ScriptServer service;  // the task service; its language-model proxy is not used
  service.script("POST", "/api/task/start_v2", {{200, R"({"success":true,"result":{"id":5}})"}});
  service.script("POST", "/api/task/end", {{200, R"({"success":true})"}});
  launch({"API_URL=" + service.url(), "QUORLE_TEST_LLM_PROXY=" + service.url()});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 1", 10s).ok());

  ASSERT_TRUE(click(".tool-chapters").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.chapter-dialog .api-notice')", 5s).ok());
  ASSERT_TRUE(click(".start-chapters").ok());
  // The doubled backslash leaves \n for JavaScript to read as a line break inside its string.
  ASSERT_TRUE(driver_->wait_for("const t = document.querySelector('.chapter-view .chapter-text'); return !!t && "
                                "t.value === '00:00:00 Intro\\n00:02:05 Next'",
                                15s)
                  .ok())
      << js_string("const t = document.querySelector('.chapter-text'); return t ? t.value : document.querySelector('.editor').innerText");
  ASSERT_EQ(chat.requests("chapters").size(), 1u);
  EXPECT_EQ(chat.requests("chapters")[0].header("Authorization"), "Bearer sk-own-chapters");
  // Chapters went to the user's endpoint, so the service's own chat path must have seen nothing,
  // although its task calls are scripted.
  EXPECT_EQ(service.log("/api/quorle-llm/v1/chat/completions").size(), 0u);
  paint();
  shot("1-chapter-view");

  ASSERT_TRUE(driver_->wait_for("return !document.querySelector('.chapter-dialog')", 5s).ok());
  ASSERT_TRUE(click(".chapter-export").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.manuscript-export .export-folder').value", 5s).ok());
  EXPECT_EQ(text_of(".manuscript-export .export-name"), "clip");
  // Read while the dialog is open, because it closes after the export and the folder is needed to
  // find the file.
  const fs::path folder = text_of(".manuscript-export .export-folder");
  shot("2-export");
  ASSERT_TRUE(click(".export-text").ok());
  EXPECT_TRUE(eventually([&] { return fs::exists(folder / "clip.txt"); }, 5s)) << folder;
  EXPECT_EQ(slurp(folder / "clip.txt"), "00:00:00 Intro\n00:02:05 Next");
  ASSERT_TRUE(driver_->wait_for("return !document.querySelector('.manuscript-export')", 5s).ok());
  shot("3-exported");

  // Back to the lines: the script re-cuts them along its sentences.
  ASSERT_TRUE(driver_->execute("Array.from(document.querySelectorAll('.view-switch button')).find(b => b.textContent === '默认视图').click()").ok());
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 1", 5s).ok());
  ASSERT_TRUE(click(".tool-manuscript").ok());
  ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.manuscript-dialog')", 5s).ok());
  ASSERT_TRUE(set_field(".manuscript-text", "今天天气很好。我们去公园。").ok());
  ASSERT_TRUE(click(".format-manuscript").ok());
  // The pattern accepts any line count; the number of lines that matters is checked on the rows
  // after matching.
  ASSERT_TRUE(driver_->wait_for("const r = document.querySelector('.manuscript-dialog .tool-result'); return !!r && "
                                "/^格式化完成！共 \\d+ 行$/.test(r.textContent)",
                                10s)
                  .ok());
  paint();
  shot("4-formatted");
  ASSERT_TRUE(click(".start-matching").ok());
  ASSERT_TRUE(driver_->wait_for("return document.querySelectorAll('.subtitle-row').length === 2", 15s).ok())
      << js_string("const d = document.querySelector('.manuscript-dialog'); return d ? d.innerText : ''");
  // The script's two sentences become two rows, and their closing 。 is not carried over.
  EXPECT_EQ(js_string(kRowValues), "今天天气很好|我们去公园");
  // The saved project is polled separately, as the file may change later than the page.
  EXPECT_TRUE(eventually(
      [&] { return read_json(projects_ / "clip" / "project.json")["mediaFiles"][0]["segments"].size() == 2; }, 5s));
  shot("5-matched");
  EXPECT_TRUE(driver_->wait_for("return !document.querySelector('.manuscript-dialog')", 5s).ok());
}

}  // namespace
