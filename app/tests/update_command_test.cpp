// The update command against a feed and packages served on 127.0.0.1, with a
// key pair made for the run.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "app/context.h"
#include "app/dispatcher.h"
#include "app/update_commands.h"
#include "app/updater_plugin.h"
#include "testing/fixtures.h"
#include "testing/shared_folder.h"

namespace quorle::app {
namespace {

namespace fs = std::filesystem;
using quorle::testing::read_file;
using quorle::testing::TempDir;
using quorle::testing::write_file;

using platform::encode_base64;

// An Ed25519 key pair that lives as long as the test.
class KeyPair {
 public:
  // Holds the only pointer to the key and frees it in the destructor, so a KeyPair must not be
  // copied: both copies would free the same key.
  KeyPair() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~KeyPair() { EVP_PKEY_free(key_); }
  // In the key form the program carries.
  std::string key_text() const {
    // A raw Ed25519 public key is 32 bytes. len goes in as the room available and comes out as the
    // bytes written.
    std::string raw(32, '\0');
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &len);
    return platform::update_key_text(0x1122334455667788, raw);
  }
  std::string sign(const std::string& message) const {
    // An Ed25519 signature is 64 bytes, whatever the length of the message.
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL refuses a
    // digest named here. For the same reason the message is signed in one call instead of piece by
    // piece.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return encode_base64(sig);
  }

 private:
  EVP_PKEY* key_;
};

// Runs the update against a local server on its own thread. The handlers read feed_, feed_status_
// and package_ when a request arrives, so a test sets these before it calls run() and may change
// them between runs.
class PerformUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // 300000 bytes plus the 11 of "new program" make 300011, enough for the chunked route to cut
    // into sizeable pieces.
    package_ = std::string(300000, 'p') + "new program";
    write_file(target_, "old program");
    ::chmod(target_.c_str(), 0755);
    server_.Get("/feed", [this](const httplib::Request&, httplib::Response& res) {
      // Any status but 200 goes out without a body, even when feed_ still holds an earlier offer.
      res.status = feed_status_;
      if (feed_status_ == 200) res.set_content(feed_, "application/json");
    });
    server_.Get("/package", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_, "application/octet-stream");
    });
    // No Content-Length: the body comes in three pieces.
    server_.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
        // The added 1 makes up for the rounded division: 300011 / 3 + 1 = 100004, so the pieces
        // are 100004, 100004 and 100003 bytes. Without it a fourth piece of 2 bytes would follow.
        std::size_t piece = package_.size() / 3 + 1;
        // httplib calls the provider again with the bytes sent so far as the offset, until done()
        // ends the body.
        if (offset >= package_.size()) {
          sink.done();
          return true;
        }
        sink.write(package_.data() + offset, std::min(piece, package_.size() - offset));
        // The pause lets the pieces arrive apart, so progress can be reported more than once.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return true;
      });
    });
    // The port is chosen before the thread starts, so url() is already right for the first offer.
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    // listen_after_bind returns only once the server is stopped, so joining first would wait
    // forever.
    server_.stop();
    serving_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The signature is passed in rather than computed, which lets a test offer one that does not fit
  // the package.
  void offer(const std::string& version, const std::string& path, const std::string& signature) {
    feed_ = json::dump(Json{{"version", version}, {"url", url(path)}, {"signature", signature}, {"notes", "n"}});
  }

  // Runs the command's steps with the test's key and target; what it printed and answered.
  struct Outcome {
    std::string printed;
    // A placeholder failure until run() stores the real answer.
    Result<std::string> answer = fail("");
    int restarts = 0;
  };
  // An empty pubkey means the fixture's own key. The running version is given as 8.1.1, so an
  // offer must be higher than that to be installed.
  Outcome run(std::string pubkey = "") {
    if (pubkey.empty()) pubkey = key_.key_text();
    Outcome o;
    UpdateRun update{[&] {
                       return Result<platform::UpdaterSettings>({url("/feed"), pubkey, "8.1.1", target_});
                     },
                     [&]() -> Result<void> {
                       // Restarting is only counted, so the test process lives on to check the
                       // result.
                       ++o.restarts;
                       return {};
                     }};
    ::testing::internal::CaptureStdout();
    o.answer = run_update(update);
    o.printed = ::testing::internal::GetCapturedStdout();
    return o;
  }
  // Only the target itself in its folder: no download left behind.
  void expect_only_target() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir_.path())) files.push_back(e.path());
    EXPECT_EQ(files, std::vector<fs::path>{target_});
  }

  TempDir dir_;
  // Built from dir_, which therefore has to be declared before it.
  fs::path target_ = dir_ / "quorle";
  KeyPair key_;
  std::string package_;
  std::string feed_;
  int feed_status_ = 200;
  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
};

// The page's check: the offered release with its notes and date, or null.
TEST_F(PerformUpdate, ThePagesCheckCarriesNotesAndDate) {
  auto updater = platform::Updater::create({url("/feed"), key_.key_text(), "8.1.1", target_});
  ASSERT_TRUE(updater.ok()) << updater.error();
  feed_ = json::dump(Json{{"version", "8.2.0"}, {"url", url("/package")}, {"signature", key_.sign(package_)},
                          {"notes", "修复"}, {"pub_date", "2026-12-01T00:00:00Z"}});
  auto offered = updater->check();
  ASSERT_TRUE(offered.ok()) << offered.error();
  EXPECT_EQ(update_json(*offered, "8.1.1"), Json::parse(R"({"version":"8.2.0","currentVersion":"8.1.1","body":"修复",
                                                            "date":"2026-12-01T00:00:00Z","available":true})"));
  // The same updater fetches the feed again on each check, so it now sees its own version offered
  // and finds no update.
  offer("8.1.1", "/package", key_.sign(package_));
  auto none = updater->check();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(update_json(*none, "8.1.1").is_null());
}

TEST_F(PerformUpdate, NoNewerReleasePrintsTwoLines) {
  // None of these is newer than 8.1.1: the same version, a lower one, the same with a leading v,
  // and a release candidate, which ranks below its release.
  for (const char* version : {"8.1.1", "8.0.9", "v8.1.1", "8.1.1-rc1"}) {
    offer(version, "/package", key_.sign(package_));
    auto o = run();
    EXPECT_EQ(o.printed, "🔄 开始执行更新...\n📭 已是最新版本\n") << version;
    ASSERT_TRUE(o.answer.ok()) << o.answer.error();
    EXPECT_EQ(*o.answer, "📭 已是最新版本");
  }
  // A 204 from the feed also means no update and is not an error.
  feed_status_ = 204;
  auto o = run();
  EXPECT_EQ(o.printed, "🔄 开始执行更新...\n📭 已是最新版本\n");
  EXPECT_EQ(read_file(target_), "old program");
}

// The program in a folder another user may write to: the update replaces
// only the user's own program, never what the neighbour put in its place.
TEST_F(PerformUpdate, OnlyTheUsersOwnProgramIsReplaced) {
  if (auto why = testing::SharedHome::unavailable()) GTEST_SKIP() << *why;
  offer("8.2.0", "/package", key_.sign(package_));
  // Every folder mode is tried with each planted thing, in a fresh home, so one combination cannot
  // affect the next.
  for (const auto& mode : testing::kSharedModes) {
    for (const testing::Planted planted : {testing::Planted::Nothing, testing::Planted::LinkToSecret,
                                           testing::Planted::NeighboursFile, testing::Planted::Pipe}) {
      SCOPED_TRACE(std::string(testing::planted_name(planted)) + " in a folder " + mode.name);
      testing::SharedHome home;
      const fs::path folder = home.home() / "apps", program = folder / "quorle";
      home.share(folder, mode);
      // The only case where the program belongs to the user. The chown is needed because the test
      // itself creates the file.
      if (planted == testing::Planted::Nothing) {
        write_file(program, "old program");
        ASSERT_EQ(::chown(program.c_str(), testing::kUser, testing::kUser), 0);
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
      }
      home.plant(program, planted);
      const std::string pubkey = key_.key_text();
      // The steps run as the user and bring their outcome back as text: "OK", "no update" or the
      // error message.
      const std::string answer = home.as_user([&] {
        ::setenv("XDG_DATA_HOME", (home.home() / "data").c_str(), 1);
        auto updater = platform::Updater::create({url("/feed"), pubkey, "8.1.1", program});
        auto update = updater->check();
        if (!update || !*update) return std::string("no update");
        auto r = updater->download_and_install(**update, {}, {});
        return r.ok() ? std::string("OK") : r.error();
      });
      // Checked for every combination, whether the update was installed or refused.
      EXPECT_EQ(home.harmed(), "");
      if (planted == testing::Planted::Nothing) {
        ASSERT_EQ(answer, "OK");
        EXPECT_EQ(testing::SharedHome::not_users_own(program, package_, 0755), "");
      } else {
        EXPECT_EQ(answer, "安装失败: " + program.string() + " 不是你自己的程序文件，未改动");
      }
    }
  }
}

TEST_F(PerformUpdate, AGoodPackageIsInstalledAndTheProgramRestarts) {
  offer("8.2.0", "/package", key_.sign(package_));
  auto o = run();
  ASSERT_TRUE(o.answer.ok()) << o.answer.error() << o.printed;
  EXPECT_EQ(o.restarts, 1);
  EXPECT_EQ(read_file(target_), package_);
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  // The new file must keep the 0755 that SetUp gave the old one. A download left with ordinary
  // file permissions could not be started.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  expect_only_target();

  const std::string size = std::to_string(package_.size());
  EXPECT_TRUE(o.printed.starts_with("🔄 开始执行更新...\n✅ 发现新版本: 8.2.0\n📥 下载进度: ")) << o.printed;
  // The last progress line must show the full count on both sides, 300011 of 300011, before the
  // download is reported as complete.
  EXPECT_TRUE(o.printed.ends_with("📥 下载进度: " + size + " 字节 / " + size +
                                  " bytes\n✅ 下载完成\n"
                                  "✅ 更新安装完成，准备重启...\n"))
      << o.printed;
}

TEST_F(PerformUpdate, WithoutALengthProgressHasNoTotal) {
  offer("9.0.0", "/chunked", key_.sign(package_));
  auto o = run();
  ASSERT_TRUE(o.answer.ok()) << o.answer.error() << o.printed;
  std::vector<uint64_t> counts;
  std::istringstream lines(o.printed);
  for (std::string line; std::getline(lines, line);) {
    const std::string head = "📥 下载进度: ";
    if (!line.starts_with(head)) continue;
    // Requiring the line to end in the unit rules out the form with a total, which ends in
    // "bytes".
    ASSERT_TRUE(line.ends_with(" 字节")) << line;
    // stoull stops at the first non-digit, so "100004 字节" gives 100004.
    counts.push_back(std::stoull(line.substr(head.size())));
  }
  ASSERT_FALSE(counts.empty());
  // Sorted and without equal neighbours together mean strictly rising: no report repeats or goes
  // back.
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_EQ(std::adjacent_find(counts.begin(), counts.end()), counts.end());
  EXPECT_EQ(counts.back(), package_.size());
  EXPECT_EQ(read_file(target_), package_);
}

TEST_F(PerformUpdate, NothingIsInstalledWhenAStepFails) {
  KeyPair other;
  const struct {
    const char* name;
    std::string signature;
    const char* path;
    const char* answer;
  } cases[] = {
      {"signed other bytes", key_.sign(package_ + "x"), "/package", "❌ 下载和安装失败: 更新包签名验证失败"},
      {"signed by another key", other.sign(package_), "/package", "❌ 下载和安装失败: 更新包签名验证失败"},
      {"signature not base64", "!!", "/package", "❌ 下载和安装失败: 更新包签名格式无效"},
      {"package missing", key_.sign(package_), "/missing", "❌ 下载和安装失败: 下载失败，HTTP 状态 404"},
  };
  // The cases share one target, so each must leave the old program in place for the next. All
  // offer 8.2.0, which gets them past the version check to the step that fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("8.2.0", c.path, c.signature);
    auto o = run();
    ASSERT_FALSE(o.answer.ok());
    EXPECT_EQ(o.answer.error(), c.answer);
    EXPECT_TRUE(o.printed.ends_with(std::string(c.answer) + "\n")) << o.printed;
    EXPECT_EQ(o.restarts, 0);
    EXPECT_EQ(read_file(target_), "old program");
    expect_only_target();
  }
}

TEST_F(PerformUpdate, UnreadableFeedAndUnusableSettings) {
  feed_status_ = 500;
  auto o = run();
  EXPECT_EQ(o.answer.error(), "❌ 检查更新失败: 更新源回复状态 500");
  EXPECT_EQ(o.printed, "🔄 开始执行更新...\n❌ 检查更新失败: 更新源回复状态 500\n");
  feed_status_ = 200;
  // Valid JSON, but the version cannot be read, which is reported apart from content that does not
  // parse.
  feed_ = R"({"version":"soon"})";
  EXPECT_EQ(run().answer.error(), "❌ 检查更新失败: 更新源的版本号无效: soon");
  feed_ = "not json";
  // Only the start is compared, since the JSON parser's own message follows it.
  EXPECT_TRUE(run().answer.error().starts_with("❌ 检查更新失败: 更新源内容无法解析: ")) << run().answer.error();
  // The feed is still broken here, yet the key error is what comes back: the key is checked before
  // the feed matters.
  EXPECT_EQ(run("AAAA").answer.error(), "❌ 无法获取更新器: 更新公钥无效: 应为两行文本");
  EXPECT_EQ(read_file(target_), "old program");
}

// The command as the page calls it: what it printed and answered.
std::pair<std::string, Result<std::string>> perform(AppContext& app) {
  // The reply may come from another thread, so the future is waited on before the captured output
  // is read. That wait also keeps the promise, which the callback holds by reference, alive until
  // it is set.
  std::promise<Result<std::string>> answer;
  Invoke req{"perform_update", Json::object(), false, "main", [&](Result<std::string> r) { answer.set_value(r); }};
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(dispatch_command(app, std::move(req)));
  auto r = answer.get_future().get();
  return {::testing::internal::GetCapturedStdout(), r};
}

TEST(PerformUpdateCommand, WithoutTheUpdaterSettingsOffersNoUpdates) {
  AppContext app;
  // No UpdaterConfig is added to the state, and the command answers this with an error instead of
  // failing to dispatch.
  manage_command_state(app.state);
  auto [printed, r] = perform(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "❌ 无法获取更新器: 未配置更新地址");
  EXPECT_EQ(printed, "🔄 开始执行更新...\n❌ 无法获取更新器: 未配置更新地址\n");
}

// The package version 10.9.1 is what the feed is compared with, not the
// program's own 8.1.1.
TEST(PerformUpdateCommand, ComparesWithThePackageVersion) {
  // The offered 9.0.0 lies between the two versions: compared with 8.1.1 it would be an update,
  // compared with 10.9.1 it is not. The package address and signature in the feed are never used,
  // since no download starts.
  httplib::Server server;
  server.Get("/update/quorle/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"9.0.0","url":"http://127.0.0.1:1/p","signature":"x"})", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  // Only the endpoint is replaced; the version and the rest stay as the app's own context gives
  // them.
  UpdaterConfig config = updater_config(generate_app_context());
  config.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/update/quorle/latest.json";
  AppContext app;
  manage_command_state(app.state);
  app.state.manage(config);
  auto [printed, r] = perform(app);
  // Stopped and joined before the first ASSERT, because a failed ASSERT returns at once and
  // destroying a thread still joinable ends the whole process.
  server.stop();
  serving.join();
  ASSERT_TRUE(r.ok()) << r.error();
  // Through the dispatcher the answer is JSON text, so the quotes belong to it, unlike the plain
  // string run_update returns.
  EXPECT_EQ(*r, R"("📭 已是最新版本")");
}

}  // namespace
}  // namespace quorle::app
