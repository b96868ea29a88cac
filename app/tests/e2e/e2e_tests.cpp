// The real quorle under Xvfb, driven through WebKitWebDriver: each case with a
// home folder of its own, screenshots in the build tree.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "records/json.h"
#include "testing/webdriver.h"

namespace fs = std::filesystem;
using quorle::json::Json;
using quorle::testing::eventually;
using quorle::testing::WebDriver;
namespace keys = quorle::testing::keys;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json read_json(const fs::path& p) {
  auto v = quorle::json::parse(slurp(p));
  return v ? *v : Json();
}

void write_json(const fs::path& p, const Json& v) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << quorle::json::dump(v);
}

std::string today_prefix() {
  std::time_t t = std::time(nullptr);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y_%m_%d_", std::localtime(&t));
  return buf;
}

// Every path under `root`, for "nothing else changed".
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    home_ = fs::path(::testing::TempDir()) / ("quorle_e2e_" + name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    shots_ = fs::path(QUORLE_BINARY_DIR) / "e2e_screenshots" / name;
    fs::remove_all(shots_);
    projects_ = home_ / "Documents" / "quorle";
  }

  void launch() {
    auto d = WebDriver::start({.program = QUORLE_PROGRAM,
                               .args = {"--automation"},
                               .set_env = {"HOME=" + home_.string(),
                                           "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
                                           "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                           "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
                                           "QUORLE_TEST_DIALOG_ANSWERS=" + (home_ / "dialog_answers.json").string()},
                               .log_file = shots_.parent_path() / (shots_.filename().string() + ".log")});
    ASSERT_TRUE(d.ok()) << d.error();
    driver_ = std::move(*d);
    ASSERT_TRUE(driver_->wait_for("return !!document.querySelector('.project-title') && "
                                  "document.querySelector('.project-title').textContent.length > 0",
                                  20s)
                    .ok());
  }

  void shot(const std::string& step) {
    auto r = driver_->screenshot(shots_ / (step + ".png"));
    EXPECT_TRUE(r.ok()) << r.error();
  }

  std::string js_string(const std::string& script) {
    auto r = driver_->execute(script);
    return r && r->is_string() ? r->get<std::string>() : std::string();
  }

  fs::path home_, shots_, projects_;
  std::unique_ptr<WebDriver> driver_;
};

TEST_F(E2E, FreshHomeOpensSizedWindowWithNewProject) {
  fs::create_directories(shots_);
  launch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_for("return document.querySelector('.editor') !== null", 10s).ok());
  // The start-up sizes the window to nine tenths of the 1920x1080 screen, centred.
  Json rect;
  EXPECT_TRUE(eventually(
      [&] {
        auto r = driver_->window_rect();
        if (r) rect = *r;
        return r && rect.value("width", 0) == 1728 && rect.value("height", 0) == 972;
      },
      10s))
      << rect.dump();
  EXPECT_EQ(rect.value("x", -1), 96);
  EXPECT_EQ(rect.value("y", -1), 54);

  fs::path project = projects_ / (today_prefix() + "1");
  ASSERT_TRUE(eventually([&] { return fs::exists(project / "cli_result.json"); }, 10s)) << project;
  EXPECT_TRUE(fs::exists(project / "project.json"));
  for (auto sub : {"transcriptions", "exports", "temp", "media"}) EXPECT_TRUE(fs::is_directory(project / sub)) << sub;
  EXPECT_EQ(read_json(project / "cli_result.json")["mediaFiles"], Json::array());
  EXPECT_EQ(js_string("return document.querySelector('.project-title').textContent"), today_prefix() + "1");
  for (auto part : {".header", ".media-column", ".editor", ".timeline"})
    EXPECT_TRUE(driver_->find(part).ok()) << part;
  shot("layout");
}

}  // namespace
