#include "platform/media_route.h"

#include <gtest/gtest.h>

#include <fstream>
#include <variant>

#include "platform/http_client.h"
#include "testing/fixtures.h"

namespace quorle::platform {
namespace {

namespace fs = std::filesystem;

struct Reply {
  long status = 0;
  std::string body, content_range;
};

Reply get(const std::string& url, const std::string& range = {}) {
  http::Request req{"GET", url, {}, ""};
  if (!range.empty()) req.headers.emplace_back("Range", range);
  auto r = http::fetch(req, {});
  auto* ok = std::get_if<http::Response>(&r);
  if (!ok) return {-1, std::get<http::Failure>(r).message, ""};
  return {ok->head.status, ok->body, ok->head.header("Content-Range").value_or("")};
}

class MediaRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // a folder of its own: ctest runs this fixture's tests side by side, and each
    // rewrites the files
    dir_ = scratch_.path() / "media route";
    fs::create_directories(dir_);
    for (int i = 0; i < 1000; ++i) bytes_.push_back(char('a' + i % 26));
    opened_ = (dir_ / "片段 #1?.mp4").string();
    std::ofstream(opened_, std::ios::binary) << bytes_;
    project_ = (dir_ / "peaks.json").string();
    std::ofstream(project_) << "{}";
    std::ofstream(dir_ / "other.mp4") << bytes_;
    auto r = MediaRoute::start([this](const std::string& p) { return p == project_; });
    ASSERT_TRUE(r.ok()) << r.error();
    route_ = std::move(*r);
    route_->admit(opened_);
  }

  quorle::testing::TempDir scratch_;
  fs::path dir_;
  std::string bytes_, opened_, project_;
  std::unique_ptr<MediaRoute> route_;
};

TEST_F(MediaRouteTest, ServesOnlyOpenedFilesUnderTheToken) {
  EXPECT_TRUE(route_->base().starts_with("http://127.0.0.1:" + std::to_string(route_->port()) + "/"));
  Reply whole = get(route_->url_for(opened_));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes_);
  EXPECT_EQ(get(route_->url_for(project_)).status, 200);

  std::string port = "http://127.0.0.1:" + std::to_string(route_->port());
  std::string tail = route_->url_for(opened_).substr(route_->base().size());
  std::string token = route_->base().substr(port.size() + 1);
  std::string wrong = token;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  for (const std::string& url : {
           port + "/" + wrong + tail,                        // wrong token
           port + tail,                                      // no token
           route_->url_for((dir_ / "other.mp4").string()),   // never opened
           route_->url_for((dir_ / "missing.mp4").string()),
           route_->url_for(dir_.string() + "/x/../other.mp4"),  // dots do not escape the list
           route_->url_for(dir_.string()),
       })
    EXPECT_EQ(get(url).status, 404) << url;
}

TEST_F(MediaRouteTest, AnswersRanges) {
  struct Case {
    std::string range;
    long status;
    std::string content_range;
    std::size_t first, length;
  } cases[] = {
      {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
      {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-5", 206, "bytes 995-999/1000", 995, 5},
      {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5000-6000", 416, "bytes */1000", 0, 0},
      {"lines=1-2", 200, "", 0, 1000},  // not a byte range: the whole file
  };
  for (const auto& c : cases) {
    Reply r = get(route_->url_for(opened_), c.range);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.content_range, c.content_range) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(r.body, bytes_.substr(c.first, c.length)) << c.range;
    }
  }
}

TEST_F(MediaRouteTest, StreamsFilesLargerThanOneChunk) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 % 251);
  std::string file = (dir_ / "big.wav").string();
  std::ofstream(file, std::ios::binary) << big;
  route_->admit(file);
  EXPECT_EQ(get(route_->url_for(file)).body, big);
  Reply tail = get(route_->url_for(file), "bytes=1048570-");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, big.substr(1048570));
}

}  // namespace
}  // namespace quorle::platform
