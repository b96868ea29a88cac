// The real window under Xvfb: quorle's start-up with a test command handler,
// pages from app/tests/window/pages driving it through the bridge.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "records/json.h"
#include "testing/child_process.h"

namespace fs = std::filesystem;
using quorle::json::Json;
using quorle::testing::ChildOptions;
using quorle::testing::ChildResult;

namespace {

const std::string kPages = QUORLE_SOURCE_DIR "/app/tests/window/pages";

// Deletes what an earlier run left under the same name, so that no stored window state sets this
// run's size or place. Each test uses names of its own; two runs share state only when they are
// given the same returned path.
fs::path fresh_dir(const std::string& name) {
  fs::path d = fs::path(::testing::TempDir()) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// A file that cannot be opened gives an empty string rather than an error, so callers have to
// notice missing content through their own checks.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `data` becomes the program's data home, so its state ends up under data/com.quorle, and a second
// run with the same `data` starts from what the first one saved. `stop_when` is for pages that
// cannot end the program themselves: the run is over once the output holds that text.
ChildResult run_app(const std::string& url, const fs::path& data, const std::string& stop_when = "") {
  ChildOptions o;
  o.set_env = {"XDG_DATA_HOME=" + data.string()};
  o.stop_when_output_has = stop_when;
  return quorle::testing::run_child({WINDOW_TEST_APP, "--assets", kPages, "--url", url}, o);
}

// The JSON of the test program's line "[test] <what> <json>".
std::optional<Json> said(const ChildResult& r, const std::string& what) {
  // The space at the end keeps a word from matching a longer one that starts the same way. Only
  // the first matching line is read.
  std::string tag = "[test] " + what + " ";
  auto at = r.out.find(tag);
  if (at == std::string::npos) return std::nullopt;
  // The value takes up the rest of its line: a newline within a JSON string is written as an
  // escape, so the first real one ends it. For "exit" the tag is 12 characters long, and the JSON
  // starts right after them.
  auto end = r.out.find('\n', at);
  // Text that does not parse gives the same nullopt as a line that was never printed, so callers
  // assert on the result before they dereference it.
  auto v = quorle::json::parse(r.out.substr(at + tag.size(), end - at - tag.size()));
  if (!v) return std::nullopt;
  return *v;
}

// Goes with failed assertions. Standard output is kept whole because the checks search it;
// standard error is cut to its first 4000 bytes.
std::string describe(const ChildResult& r) {
  return "exit " + std::to_string(r.exit_code) + (r.timed_out ? " (timed out)" : "") + "\n--- stdout\n" + r.out +
         "--- stderr\n" + r.err.substr(0, 4000);
}

}  // namespace

TEST(Window, PageCallsCommandsAndHearsEvents) {
  auto r = run_app("quorle://localhost/bridge.html", fresh_dir("bridge"));
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  auto exit = said(r, "exit");
  ASSERT_TRUE(exit) << describe(r);
  // The exit command prints all its arguments, so what the page collected sits under "result",
  // next to any exit code.
  const Json& got = (*exit)["result"];
  // The handler answers null for a flag that the program's state does not hold, so false shows
  // that both flags are registered and not set.
  EXPECT_EQ(got["flags"], Json::parse(R"({"ai":false,"transcription":false})"));
  // U+2028, both kinds of quote and a closing script tag would break a reply pasted unescaped into
  // a script; they have to come back unchanged.
  EXPECT_EQ(got["echo"], Json::parse(R"({"a":[1,"x",null,true],"u":"中文\u2028\"'</script>","f":1.5})"));
  EXPECT_EQ(got["event"], Json::parse(R"({"event":"hello","payload":{"n":1}})"));
  // An event for every window arrives as its text was written.
  EXPECT_EQ(got["every"], R"({"z":1,"a":15.000001})");
  EXPECT_EQ(got["fail_error"], "boom");
  // The test handler does not know this name either and passes it on to the program's own command
  // handler, whose error text this is.
  EXPECT_EQ(got["unknown_error"], "Command no_such_command not found");
  // Twenty calls answered from other threads in reverse order: each promise gets its own answer.
  Json parallel = Json::array();
  for (int i = 0; i < 20; ++i) parallel.push_back(i);
  EXPECT_EQ(got["parallel"], parallel);
}

TEST(Window, MenuItemsSendEventsAndQuitEndsTheProgram) {
  auto r = run_app("quorle://localhost/menu.html", fresh_dir("menu"));
  // No page command sets this code: the quit menu item ends the process, which is why an "exit"
  // line must be absent.
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_FALSE(said(r, "exit")) << "quit did not end the program";
  auto report = said(r, "report");
  ASSERT_TRUE(report) << describe(r);
  EXPECT_EQ((*report)["asked"], Json::parse(R"({"request":1})")) << "quit did not ask the page to save its edits";
  EXPECT_EQ((*report)["seen"], Json::parse(R"([["menu-about",null],["menu-settings",null],
    ["menu-check-update",null],["menu-shortcuts",null],["menu-text-tutorial",null],["menu-video-tutorial",null],
    ["menu-feedback",null],["menu-install_pr_plugin",null],["menu-install_davinci_plugin",null]])"));
  // Each entry is searched for as one piece, so its lines must be printed next to each other and
  // in this order.
  for (const char* line :
       {"🎯 [菜单] 收到检查更新菜单点击事件\n📤 [菜单] 发送 menu-check-update 事件到前端，触发版本检查\n",
        "🎯 [菜单] 收到反馈菜单点击事件\n📤 [菜单] 发送 menu-feedback 事件到前端\n",
        "菜单事件: new_project\n菜单事件: hide_app\n菜单事件: undo\n菜单事件: delete_selection\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << describe(r);
}

TEST(Window, StateFileFollowsMovesAndRestoresTheSize) {
  fs::path data = fresh_dir("state");
  auto first = run_app("quorle://localhost/state.html?x=40&y=30&width=900&height=640", data);
  ASSERT_EQ(first.exit_code, 0) << describe(first);
  // Compared as text, so the order of the fields and the lack of spaces count too.
  EXPECT_EQ(slurp(data / "com.quorle" / ".window-state.json"),
            R"({"main":{"width":900,"height":640,"x":40,"y":30,"prev_x":40,"prev_y":30,"maximized":false,)"
            R"("visible":true,"decorated":true,"fullscreen":false}})");
  // The next start opens at the saved size (and is centred by the setup hook).
  auto second = run_app("quorle://localhost/state.html", data);
  ASSERT_EQ(second.exit_code, 0) << describe(second);
  auto g = said(second, "exit");
  ASSERT_TRUE(g) << describe(second);
  // This address carries no geometry, so the size has to come from the file that the first run
  // left.
  EXPECT_EQ((*g)["result"]["width"], 900);
  EXPECT_EQ((*g)["result"]["height"], 640);
}

// A drag moves the window 40 times, each move once the one before arrived:
// the state file is written once, after the drag, never at every move (it was
// synced on the GTK thread at each configure event); a quit right after a
// second drag still leaves its last place in the file.
TEST(Window, ADragWritesTheStateOnceTheWindowIsStillAndAQuitWritesTheLastPlace) {
  fs::path data = fresh_dir("drag");
  auto r = run_app("quorle://localhost/drag.html", data);
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  auto exit = said(r, "exit");
  ASSERT_TRUE(exit) << describe(r);
  const Json& got = (*exit)["result"];
  // Stops the test here, since the count of writes below means nothing unless the first place was
  // already stored.
  ASSERT_EQ(got["placed"], true) << "the first place never reached the file";
  ASSERT_EQ(got["drag"]["moves"], 40);
  EXPECT_EQ(got["rested"], true) << "the place after the drag never reached the file";
  // Counts renames onto the state file's name, as inotify reports them. Reading empties the queue,
  // so writes counted once are not counted again.
  EXPECT_EQ(got["after"], 1) << "a drag wrote the state " << got["after"] << " times";
  ASSERT_EQ(got["last"]["moves"], 10);
  // Read after the process has ended, so it includes whatever the quit itself wrote.
  const std::string file = slurp(data / "com.quorle" / ".window-state.json");
  EXPECT_NE(file.find(R"("x":140,"y":90,"prev_x":140,"prev_y":90)"), std::string::npos) << file;
}

TEST(Window, ScreenSizeAndAdaptingTheWindowToIt) {
  auto r = run_app("quorle://localhost/screen.html", fresh_dir("screen"));
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  auto exit = said(r, "exit");
  ASSERT_TRUE(exit) << describe(r);
  const Json& got = (*exit)["result"];
  // xvfb-run's screen; half of it, centred on it.
  EXPECT_EQ(got["size"], Json::parse("[1280,1024]"));
  // An argument of the wrong type must be refused with an error that names the argument and the
  // command.
  EXPECT_EQ(
      got["bad"],
      "invalid args `percentage` for command `adapt_window_to_screen`: invalid type: string \"half\", expected f64");
  // Half of 1280 by 1024 is 640 by 512; centring leaves (1280 - 640) / 2 = 320 on the left and
  // (1024 - 512) / 2 = 256 above.
  EXPECT_EQ(got["geometry"]["width"], 640);
  EXPECT_EQ(got["geometry"]["height"], 512);
  EXPECT_EQ(got["geometry"]["x"], 320);
  EXPECT_EQ(got["geometry"]["y"], 256);
}

TEST(Window, ScreenshotShowsMenuBarAndPageText) {
  fs::path dir = fresh_dir("shot");
  fs::path png = dir / "window.png";
  auto r = run_app("quorle://localhost/text.html?shot=" + png.string(), dir);
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  auto exit = said(r, "exit");
  ASSERT_TRUE(exit) << describe(r);
  const Json& rect = (*exit)["result"]["rect"];
  const Json& shot = (*exit)["result"]["shot"];
  EXPECT_GT(rect["width"].get<double>(), 100);
  EXPECT_GT(rect["height"].get<double>(), 30);
  int bar = shot["menu_bar_height"];
  // The picture includes the menu bar but the page's coordinates do not, so the bar's height is
  // needed to convert between them.
  ASSERT_GT(bar, 10);

  GError* err = nullptr;
  GdkPixbuf* img = gdk_pixbuf_new_from_file(png.c_str(), &err);
  ASSERT_TRUE(img) << (err ? err->message : "");
  // Rows may be padded, so a pixel is found through the row stride and not through width times
  // channels.
  int w = gdk_pixbuf_get_width(img), h = gdk_pixbuf_get_height(img), stride = gdk_pixbuf_get_rowstride(img);
  int channels = gdk_pixbuf_get_n_channels(img);
  const guchar* px = gdk_pixbuf_read_pixels(img);
  EXPECT_EQ(w, shot["width"].get<int>());
  EXPECT_EQ(h, shot["height"].get<int>());
  // Counts the dark pixels of a rectangle whose right and lower edges are exclusive. It is clipped
  // to the picture, so a rectangle that reaches outside reads no foreign memory.
  auto dark_in = [&](int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = std::max(y0, 0); y < std::min(y1, h); ++y)
      for (int x = std::max(x0, 0); x < std::min(x1, w); ++x) {
        const guchar* p = px + y * stride + x * channels;
        // The comparison comes last and adds 0 or 1: a pixel is dark when red, green and blue sum
        // to less than 200 out of 765.
        n += p[0] + p[1] + p[2] < 200;
      }
    return n;
  };
  // Menu titles in the bar; the page's heading where the page laid it out; plain page elsewhere.
  EXPECT_GT(dark_in(0, 0, w, bar), 100);
  // Moves the heading from page to picture coordinates: with a bar of 25 pixels, a heading at y =
  // 20 starts at row 45.
  int tx = rect["x"].get<double>(), ty = bar + rect["y"].get<double>();
  EXPECT_GT(dark_in(tx, ty, tx + rect["width"].get<double>(), ty + rect["height"].get<double>()), 1000);
  // Starts 20 pixels below the heading's box, so that nothing at its edge is counted.
  EXPECT_EQ(dark_in(0, ty + rect["height"].get<double>() + 20, w, h), 0);
  g_object_unref(img);
}

TEST(Window, OtherOriginsReachNoCommand) {
  httplib::Server server;
  std::mutex mu;
  std::vector<std::string> requests;
  std::string foreign = slurp(kPages + "/foreign.html");
  // Answers every GET path with the same page and notes the path. This runs on the server's
  // threads, hence the lock around `requests`.
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      requests.push_back(req.path);
    }
    res.set_content(foreign, "text/html");
  });
  // Binding before the thread starts makes the port known in time for the addresses built from it.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  // Our page tries an iframe, a pop-up, a followed link and a script navigation to the server.
  auto nav = run_app("quorle://localhost/nav.html?port=" + std::to_string(port), fresh_dir("nav"));
  EXPECT_EQ(nav.exit_code, 0) << describe(nav);
  auto exit = said(nav, "exit");
  ASSERT_TRUE(exit) << describe(nav);
  EXPECT_EQ((*exit)["result"]["href"], "quorle://localhost/nav.html?port=" + std::to_string(port));
  EXPECT_EQ((*exit)["result"]["popup"], true);
  // The followed link goes to the link opener with its query intact; the test program's opener
  // prints the address instead of opening it.
  EXPECT_EQ(said(nav, "open"), Json(base + "/link.html?token=secret"));
  EXPECT_NE(nav.out.find("[desktop] 已拒绝导航: " + base + "/navigated.html\n"), std::string::npos) << nav.out;
  {
    std::lock_guard lock(mu);
    // Has to come before the next run, which loads foreign.html from this server on purpose.
    EXPECT_TRUE(requests.empty()) << requests.front();
  }

  // A page of another origin in the main frame posts straight to the handler: refused.
  auto direct = run_app(base + "/foreign.html", fresh_dir("foreign"), "拒绝来自其他来源页面的调用");
  // The page's calls are refused, so it cannot use the exit command; the run ends when the refusal
  // appears in the output.
  EXPECT_TRUE(direct.stopped) << describe(direct);
  EXPECT_FALSE(said(direct, "exit"));
  EXPECT_NE(direct.out.find("[desktop] 拒绝来自其他来源页面的调用: " + base + "/foreign.html\n"), std::string::npos);

  // Makes the listening call return; without it the join would wait forever.
  server.stop();
  serving.join();
}

TEST(Window, BuiltInPageStartsHiddenShowsItselfAndRunsUnderItsPolicy) {
  ChildOptions o;
  o.set_env = {"XDG_DATA_HOME=" + fresh_dir("builtin").string()};
  // With neither --assets nor --url, the program opens its built-in page.
  auto r = quorle::testing::run_child({WINDOW_TEST_APP, "--probe"}, o);
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_EQ(said(r, "initial"), Json::parse(R"({"mapped":false})")) << describe(r);
  EXPECT_EQ(said(r, "shown"), Json(true)) << describe(r);
  auto report = said(r, "report");
  ASSERT_TRUE(report) << describe(r);
  EXPECT_EQ((*report)["started"], true) << "the page's module script did not run";
  // The editor of the new project that a fresh start opens.
  EXPECT_NE((*report)["root"].get<std::string>().find("暂无字幕数据"), std::string::npos) << (*report)["root"];
  EXPECT_EQ((*report)["inline"], false) << "an inline script ran";
  // The violated policy is the one served with the page, holding the bundle's hash.
  std::string js;
  // Keeps the last .js file found, so it counts on the bundle being the only one there.
  for (const auto& e : fs::directory_iterator(QUORLE_SOURCE_DIR "/frontend/dist/assets"))
    if (e.path().extension() == ".js") js = slurp(e.path());
  ASSERT_FALSE(js.empty());
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(js.data()), js.size(), digest);
  char b64[64];
  // The 32 bytes of the digest become 44 characters plus a terminating zero, which fits in 64; the
  // returned length leaves out the zero.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64), digest, 32);
  EXPECT_EQ((*report)["policy"], "script-src 'self' 'sha256-" + std::string(b64, size_t(n)) + "'; object-src 'none'");
  // The probe asks for exit code 7, so the code 0 checked above also shows that the refused call
  // did not end the program.
  EXPECT_EQ((*report)["refused"], "Command plugin:process|exit not allowed by ACL");
  EXPECT_EQ((*report)["version"], "10.9.1");
}

TEST(Window, FramesInsideOurPageReachNoCommand) {
  auto r = run_app("quorle://localhost/frame.html", fresh_dir("frame"));
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  auto exit = said(r, "exit");
  ASSERT_TRUE(exit) << describe(r);
  // Both frames must have loaded, or the missing report below would prove nothing.
  EXPECT_EQ((*exit)["result"]["loaded"], 2);
  EXPECT_FALSE(said(r, "report")) << describe(r);
  std::size_t refused = 0;
  for (auto at = r.out.find("[desktop] 拒绝来自子框架的调用\n"); at != std::string::npos;
       at = r.out.find("[desktop] 拒绝来自子框架的调用\n", at + 1))
    ++refused;
  EXPECT_EQ(refused, 2u) << describe(r);
}

TEST(Window, PageAlertAndConfirmAreTheProgramsOwnDialogs) {
  fs::path shots = fs::path(QUORLE_BINARY_DIR) / "e2e_screenshots";
  fs::create_directories(shots);
  const fs::path png = shots / "alert_dialog.png";
  // Removes the picture of an earlier run, so that the check at the end can only be met by this
  // one.
  fs::remove(png);
  auto r = run_app("quorle://localhost/dialogs.html?shot=" + png.string(), fresh_dir("dialogs"));
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  std::vector<Json> seen;
  for (std::size_t at = r.out.find("[test] dialog "); at != std::string::npos;
       at = r.out.find("[test] dialog ", at + 1)) {
    auto end = r.out.find('\n', at);
    // 14 is the length of "[test] dialog ". Lines that do not parse are left out and show up as a
    // wrong count below.
    auto v = quorle::json::parse(r.out.substr(at + 14, end - at - 14));
    if (v) seen.push_back(*v);
  }
  ASSERT_EQ(seen.size(), 3u) << describe(r);
  // Modal over the window, titled like it (not with the page's address).
  for (const Json& d : seen) {
    EXPECT_EQ(d["title"], "quorle AI字幕") << d.dump();
    EXPECT_EQ(d["parent_title"], d["title"]) << d.dump();
    EXPECT_EQ(d["modal"], true) << d.dump();
  }
  EXPECT_EQ(seen[0]["text"], "字幕导出失败: 磁盘已满");
  EXPECT_EQ(seen[0]["buttons"], Json::parse(R"(["确定"])"));
  EXPECT_EQ(seen[1]["text"], "确定要删除吗？");
  // Cancel comes first because the test program looks the buttons up in that order; this says
  // nothing about their places on screen.
  EXPECT_EQ(seen[1]["buttons"], Json::parse(R"(["取消","确定"])"));
  // The page gets the buttons' answers.
  auto exit = said(r, "exit");
  ASSERT_TRUE(exit) << describe(r);
  EXPECT_EQ((*exit)["result"], Json::parse(R"({"yes":true,"no":false})"));
  EXPECT_TRUE(fs::exists(png));
}
