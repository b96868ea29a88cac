#pragma once
// The end-to-end fixture: the real quorle under Xvfb, driven through
// WebKitWebDriver, each case with a home folder of its own and screenshots in
// the build tree.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "records/json.h"
#include "testing/fixtures.h"
#include "testing/webdriver.h"

namespace quorle::e2e {

namespace fs = std::filesystem;
using quorle::json::Json;
using quorle::testing::eventually;
using quorle::testing::WebDriver;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline Json read_json(const fs::path& p) {
  auto v = quorle::json::parse(slurp(p));
  return v ? *v : Json();
}

inline void write_json(const fs::path& p, const Json& v) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << quorle::json::dump(v);
}

inline std::string today_prefix() {
  std::time_t t = std::time(nullptr);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y_%m_%d_", std::localtime(&t));
  return buf;
}

// Every path under `root`, for "nothing else changed".
inline std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

// The share of a screenshot's pixels (0..1) that differ clearly from its most common
// colour: a page whose tree went down is one flat colour, a drawn one is not.
// `crop` is an ffmpeg crop filter ("crop=w:h:x:y") for a part of the picture.
inline double drawn_share(const fs::path& png, const std::string& crop = "") {
  constexpr int kW = 160, kH = 100;
  const std::string filter = (crop.empty() ? "" : crop + ",") + "scale=160:100";
  const std::string rgb = quorle::testing::run_tool(
      "ffmpeg", {"-v", "error", "-i", png.string(), "-vf", filter, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  if (rgb.size() != std::size_t(kW) * kH * 3) return 0;
  std::map<uint32_t, int> counts;
  for (std::size_t i = 0; i < rgb.size(); i += 3)
    ++counts[uint32_t(uint8_t(rgb[i])) << 16 | uint32_t(uint8_t(rgb[i + 1])) << 8 | uint8_t(rgb[i + 2])];
  uint32_t common = 0;
  int most = -1;
  for (auto [c, n] : counts)
    if (n > most) most = n, common = c;
  int differ = 0;
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    int d = 0;
    for (int k = 0; k < 3; ++k) d += std::abs(int(uint8_t(rgb[i + k])) - int((common >> (16 - 8 * k)) & 0xFF));
    if (d > 30) ++differ;
  }
  return double(differ) / (kW * kH);
}

class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The run of this case in this process (--gtest_repeat runs it again): a
    // failed run keeps what it saw under its number, where the next run's set-up
    // does not wipe it. A process's first run clears what older processes kept.
    static std::map<std::string, int> runs;
    const int run = ++runs[name];
    kept_ = fs::path(QUORLE_BINARY_DIR) / "e2e_failures" / name / std::to_string(run);
    if (run == 1) fs::remove_all(kept_.parent_path());
    // Every failure of the case names the folder.
    kept_trace_.emplace(__FILE__, __LINE__, "screenshots and program log kept in " + kept_.string());
    // One folder per process: runs from other build trees share /tmp.
    home_ = fs::path(::testing::TempDir()) / ("quorle_e2e_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    shots_ = fs::path(QUORLE_BINARY_DIR) / "e2e_screenshots" / name;
    fs::remove_all(shots_);
    fs::create_directories(shots_);                      // also holds the program's log beside it
    fs::remove(log_file());                              // the driver appends to it
    projects_ = home_ / "Documents" / "quorle";
  }

  void TearDown() override {
    driver_.reset();  // the program has ended: its log is whole
    kept_trace_.reset();
    if (HasFailure()) {
      keep_what_was_seen();
      return;  // its home folder stays too, until this case's next run
    }
    // A web process still ending may write its shader cache meanwhile: a file
    // that vanishes under the removal is tried again, not the case's failure.
    std::error_code ec;
    for (int i = 0; i < 5 && (fs::remove_all(home_, ec), ec); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // The screenshots and the program's log, copied to the failed run's own folder.
  void keep_what_was_seen() {
    std::error_code ec;
    fs::remove_all(kept_, ec);
    fs::create_directories(kept_, ec);
    fs::copy(shots_, kept_, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    const fs::path log = log_file();
    if (fs::exists(log)) fs::copy_file(log, kept_ / log.filename(), fs::copy_options::overwrite_existing, ec);
    std::cout << "[e2e] what the failed case saw: " << kept_.string() << (ec ? " (" + ec.message() + ")" : "") << "\n";
  }

  fs::path log_file() const { return shots_.parent_path() / (shots_.filename().string() + ".log"); }

  void launch(const std::vector<std::string>& extra_env = {}) {
    if (signed_in_) add_user_session();
    std::vector<std::string> env = {"HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
                                    "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                    "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
                                    "QUORLE_TEST_DIALOG_ANSWERS=" + (home_ / "dialog_answers.json").string()};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto d = WebDriver::start({.program = program_, .args = {"--automation"}, .set_env = env, .log_file = log_file()});
    ASSERT_TRUE(d.ok()) << d.error();
    driver_ = std::move(*d);
    ASSERT_TRUE(driver_
                    ->wait_for("return !!document.querySelector('.project-title') && "
                               "document.querySelector('.project-title').textContent.length > 0",
                               20s)
                    .ok());
    // The view takes input events once it has drawn: a click synthesised
    // before its first frames can go nowhere.
    paint();
  }

  void shot(const std::string& step) {
    auto r = driver_->screenshot(shots_ / (step + ".png"));
    EXPECT_TRUE(r.ok()) << r.error();
  }

  // Closes an alert when one is open; its text, else empty.
  std::string take_alert() {
    auto t = driver_->alert_text();
    if (!t) return {};
    (void)driver_->accept_alert();
    return *t;
  }

  // The text of the alert the page opens within `timeout` ("" when none).
  std::string wait_for_alert(std::chrono::milliseconds timeout) {
    std::string text;
    eventually(
        [&] {
          auto t = driver_->alert_text();
          if (t) text = *t;
          return t.ok();
        },
        timeout);
    return text;
  }

  // Retried for a while: on a busy machine the page may not have drawn the element yet
  // when the step before it returns. A refused click did not happen, so a retry is safe.
  quorle::Result<void> click(const std::string& css) {
    quorle::Result<void> last = quorle::fail("no attempt");
    eventually(
        [&] {
          auto e = driver_->find(css);
          last = e ? driver_->click(*e) : quorle::Result<void>(quorle::fail(e.error()));
          return last.ok();
        },
        std::chrono::seconds(10));
    return last;
  }

  std::string js_string(const std::string& script) {
    auto r = driver_->execute(script);
    return r && r->is_string() ? r->get<std::string>() : std::string();
  }

  // Delivers a core event to the page, as the menu's choices do.
  void emit(const std::string& event) {
    auto r = driver_->execute("window.__QUORLE__.emit(arguments[0], null)", Json::array({event}));
    EXPECT_TRUE(r.ok()) << r.error();
  }

  // Sets a text field's value as typing would (the page's fields are controlled).
  quorle::Result<void> set_field(const std::string& css, const std::string& text) {
    auto r = driver_->execute(
        "const [css, text] = arguments; const el = document.querySelector(css); if (!el) return false;"
        "const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;"
        "Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, text);"
        "el.dispatchEvent(new Event('input', {bubbles: true})); return true;",
        Json::array({css, text}));
    if (!r) return quorle::fail(r.error());
    if (*r != Json(true)) return quorle::fail("no field " + css);
    return {};
  }

  // A screenshot of this step, which must show a drawn page.
  void expect_drawn(const std::string& step) {
    paint();
    shot(step);
    EXPECT_GT(drawn_share(shots_ / (step + ".png")), 0.02) << step << ": the page is blank";
  }

  // Waits two frames, so a picture shows what was just drawn.
  void paint() {
    (void)driver_->execute_async(
        "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => "
        "done(true)));");
  }

  // Every run but the sign-in cases starts signed in (the header would open
  // the sign-in dialog over the window otherwise); a session the case wrote stays.
  void add_user_session() {
    const fs::path app_json = home_ / ".local/share" / "com.quorle" / "app.json";
    Json stored = fs::exists(app_json) ? read_json(app_json) : Json::object();
    if (!stored.is_object()) stored = Json::object();
    if (stored.contains("user_session")) return;
    stored["user_session"] = {{"user", {{"id", "u1"}, {"key", "user-key"}, {"phone", "13800000034"}}},
                              {"session", {{"access_token", "access-token"}, {"expires_at", 4102444800}}},
                              {"loginTime", "2026-01-01T00:00:00.000Z"}};
    write_json(app_json, stored);
  }

  fs::path home_, shots_, projects_;
  fs::path kept_;  // where a failed run keeps its screenshots and log
  std::optional<::testing::ScopedTrace> kept_trace_;
  bool signed_in_ = true;                 // false: the case starts signed out
  std::string program_ = QUORLE_PROGRAM;  // a case may run a copy
  std::vector<std::string> extra_env_;    // "NAME=value" for this case's program
  std::unique_ptr<WebDriver> driver_;
};

// A project "clip" whose current media file has three lines; it is the only
// project, so start-up opens it.
inline void write_three_line_project(const fs::path& projects) {
  Json segments = Json::array({
      {{"id", "1"}, {"start", 0.0}, {"end", 1.5}, {"text", "第一行"}},
      {{"id", "2"}, {"start", 1.5}, {"end", 3.0}, {"text", "第二行"}},
      {{"id", "3"}, {"start", 3.0}, {"end", 4.5}, {"text", "ABC abc"}},
  });
  Json media = {{"id", "m1"},      {"path", "/media/clip.wav"}, {"name", "clip.wav"},
                {"type", "audio"}, {"segments", segments},      {"origin_segments", Json::array()}};
  write_json(projects / "clip" / "project.json", {{"id", "p1"},
                                                  {"name", "clip"},
                                                  {"mediaFiles", Json::array({media})},
                                                  {"cutPoints", Json::array()},
                                                  {"createdAt", "2025-01-01T00:00:00.000Z"},
                                                  {"updatedAt", "2025-01-01T00:00:00.000Z"},
                                                  {"audio_path", "/media/clip.wav"}});
}

// Pixels of the lower third that differ clearly between two frames of the same size.
inline int lower_third_changes(const std::string& a, const std::string& b, int width, int height) {
  int changed = 0;
  for (int y = height * 2 / 3; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::size_t i = (std::size_t(y) * width + x) * 3;
      int d = 0;
      for (int c = 0; c < 3; ++c) d += std::abs(int(uint8_t(a[i + c])) - int(uint8_t(b[i + c])));
      if (d > 60) ++changed;
    }
  return changed;
}

}  // namespace quorle::e2e
