#include "platform/media_route.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>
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
  http::Options o;
  o.total_timeout = std::chrono::seconds(20);  // a hung route fails the test instead of stalling it
  auto r = http::fetch(req, o);
  auto* ok = std::get_if<http::Response>(&r);
  if (!ok) return {-1, std::get<http::Failure>(r).message, ""};
  return {ok->head.status, ok->body, ok->head.header("Content-Range").value_or("")};
}

int open_descriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the listing's own
}

// A plain client socket on the route's port.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer has closed `fd` within `wait`.
bool closed_by_peer(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, int(wait.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

// One keep-alive GET on a fresh connection, the whole reply read, then closed
// by the client; with `half_close` the client ends its sending side first.
bool get_and_close(uint16_t port, const std::string& target, std::size_t reply_body, bool half_close = false) {
  int fd = connect_to(port);
  if (fd < 0) return false;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
  bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string in;
  char buf[4096];
  while (ok) {
    auto head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos && in.size() >= head_end + 4 + reply_body) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) ok = false;
    if (n > 0) in.append(buf, std::size_t(n));
  }
  ::close(fd);
  return ok;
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
    auto r = MediaRoute::start([this](const std::string& p, const std::string&, int) { return p == project_; }, limits_);
    ASSERT_TRUE(r.ok()) << r.error();
    route_ = std::move(*r);
    route_->admit(opened_);
  }

  MediaRoute::Limits limits_;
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

// A picked file that is a link is served as the file it led to when it was
// picked: pointed elsewhere later, it serves nothing.
TEST_F(MediaRouteTest, APickedLinkServesOnlyWhatItLedToWhenPicked) {
  const std::string link = (dir_ / "picked.mp4").string();
  fs::create_symlink(opened_, link);
  route_->admit(link);
  EXPECT_EQ(get(route_->url_for(link)).body, bytes_);
  fs::remove(link);
  fs::create_symlink(dir_ / "other.mp4", link);
  EXPECT_EQ(get(route_->url_for(link)).status, 404);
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

TEST_F(MediaRouteTest, ClosesWhatClientsClose) {
  const std::string target =
      route_->url_for(opened_).substr(std::string("http://127.0.0.1:").size() + std::to_string(route_->port()).size());
  const int before = open_descriptors();
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(get_and_close(route_->port(), target, bytes_.size())) << i;
  int after = open_descriptors();
  for (int tries = 0; tries < 100 && after > before; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = open_descriptors();
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(get(route_->url_for(opened_)).body, bytes_);
  // A client that has sent all it will still gets its answer.
  EXPECT_TRUE(get_and_close(route_->port(), target, bytes_.size(), true));
}

TEST_F(MediaRouteTest, NamedPipeAnswersAtOnceAndBlocksNothing) {
  const std::string fifo = (dir_ / "f.mp4").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  route_->admit(fifo);
  auto pipe = std::async(std::launch::async, [&] { return get(route_->url_for(fifo)).status; });
  auto file = std::async(std::launch::async, [&] { return get(route_->url_for(opened_)); });
  EXPECT_EQ(pipe.get(), 404);
  Reply r = file.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, bytes_);
}

class MediaRouteLimits : public MediaRouteTest {
 protected:
  MediaRouteLimits() { limits_ = {4, std::chrono::milliseconds(300)}; }
};

TEST_F(MediaRouteLimits, IdleConnectionsEndAndNeverCrowdOutARequest) {
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) idle.push_back(connect_to(route_->port()));
  // Past the cap the idlest give way: a request still gets its answer.
  EXPECT_EQ(get(route_->url_for(opened_)).body, bytes_);
  int quiet = connect_to(route_->port());
  EXPECT_TRUE(closed_by_peer(quiet, std::chrono::seconds(5)));
  for (int fd : idle) EXPECT_TRUE(closed_by_peer(fd, std::chrono::seconds(5)));
  for (int fd : idle) ::close(fd);
  ::close(quiet);
}

}  // namespace
}  // namespace quorle::platform
