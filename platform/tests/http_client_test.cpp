#include "platform/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/file_io.h"
#include "testing/local_server.h"

namespace quorle::platform::http {
namespace {

namespace fs = std::filesystem;

const std::string kBody = "0123456789abcdefghijklmnopqrstuvwxyz";

// Ranges are answered by the handlers themselves, so a test can serve a
// wrong one; the server's own range handling is switched off per request.
std::vector<std::pair<std::size_t, std::size_t>> take_ranges(const httplib::Request& req) {
  auto& r = const_cast<httplib::Request&>(req);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (auto [a, b] : r.ranges) out.emplace_back(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
  r.ranges.clear();
  return out;
}

// A port that was free a moment ago and has no listener.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    std::string tmpl = (fs::temp_directory_path() / "quorle-http-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto& s = server_.routes();
    s.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_header("X-Seen-Agent", req.get_header_value("User-Agent"));
      res.set_content("method=" + req.method + " body=" + req.body, "text/plain");
    });
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 201;
      res.set_content("method=" + req.method + " body=" + req.body, "text/plain");
    });
    s.Get("/status/503", [](const httplib::Request& req, httplib::Response& res) {
      take_ranges(req);
      res.status = 503;
      res.set_content("down", "text/plain");
    });
    s.Get("/redirect-http", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
    s.Get("/redirect-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    s.Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      auto ranges = take_ranges(req);
      res.set_header("ETag", "\"v1\"");
      if (ranges.empty() || (req.has_header("If-Range") && req.get_header_value("If-Range") != "\"v1\"")) {
        res.set_content(kBody, "application/octet-stream");
        return;
      }
      std::size_t from = ranges[0].first;
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(from) + "-" + std::to_string(kBody.size() - 1) + "/" +
                         std::to_string(kBody.size()));
      res.set_content(kBody.substr(from), "application/octet-stream");
    });
    s.Get("/wrong-range", [](const httplib::Request& req, httplib::Response& res) {
      take_ranges(req);
      res.status = 206;
      res.set_header("Content-Range", "bytes 0-9/36");
      res.set_content(kBody.substr(0, 10), "application/octet-stream");
    });
    s.Get("/drop", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kBody.size(), "application/octet-stream",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(kBody.data(), 10);
                                 return false;  // the connection closes mid-body
                               });
    });
    // 64 KiB chunks without a declared length, for as long as the client reads.
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
        static const std::string block(65536, 'x');
        return sink.write(block.data(), block.size());
      });
    });
    s.Get("/declared", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(3000, 'y'), "text/plain");
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        sink.write("x", 1);
        return true;
      });
    });
    server_.start();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back(req.headers);
  }
  httplib::Headers last_headers() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? httplib::Headers{} : seen_.back();
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testing::LocalServer server_;
  fs::path dir_;
  std::mutex mu_;
  std::vector<httplib::Headers> seen_;
};

TEST_F(HttpClient, FetchSendsMethodHeadersAndBodyAndReadsTheReply) {
  Options opt;
  opt.user_agent = "quorle-test/1";
  auto get = fetch({"GET", server_.url("/echo"), {{"X-Token", "abc"}}, ""}, opt);
  ASSERT_TRUE(std::holds_alternative<Response>(get)) << std::get<Failure>(get).message;
  const auto& r = std::get<Response>(get);
  EXPECT_EQ(r.head.status, 200);
  EXPECT_EQ(r.body, "method=GET body=");
  EXPECT_EQ(r.head.header("x-seen-agent"), "quorle-test/1");  // names match in any case
  EXPECT_EQ(last_headers().find("X-Token")->second, "abc");

  auto post = fetch({"POST", server_.url("/echo"), {{"Content-Type", "application/json"}}, "{\"a\":1}"}, {});
  ASSERT_TRUE(std::holds_alternative<Response>(post));
  EXPECT_EQ(std::get<Response>(post).head.status, 201);
  EXPECT_EQ(std::get<Response>(post).body, "method=POST body={\"a\":1}");

  // A failing status is still a reply.
  auto down = fetch({"GET", server_.url("/status/503"), {}, ""}, {});
  ASSERT_TRUE(std::holds_alternative<Response>(down));
  EXPECT_EQ(std::get<Response>(down).head.status, 503);
  EXPECT_EQ(std::get<Response>(down).body, "down");
}

TEST_F(HttpClient, OnlyHttpAndHttpsAreFetchedAlsoAfterRedirects) {
  auto ok = fetch({"GET", server_.url("/redirect-http"), {}, ""}, {});
  ASSERT_TRUE(std::holds_alternative<Response>(ok));
  EXPECT_EQ(std::get<Response>(ok).head.status, 200);
  EXPECT_EQ(std::get<Response>(ok).body, "method=GET body=");

  auto file = fetch({"GET", "file:///etc/passwd", {}, ""}, {});
  ASSERT_TRUE(std::holds_alternative<Failure>(file));
  EXPECT_EQ(std::get<Failure>(file).kind, Failure::Setup);

  auto redirected = fetch({"GET", server_.url("/redirect-file"), {}, ""}, {});
  ASSERT_TRUE(std::holds_alternative<Failure>(redirected));
  EXPECT_EQ(redirected.index(), 1u);
  EXPECT_EQ(std::get<Failure>(redirected).message.find("root:"), std::string::npos);
}

TEST_F(HttpClient, FailuresSayWhereTheyHappenedWithoutSecrets) {
  // A port nobody listens on: nothing came back.
  std::string dead = "http://127.0.0.1:" + std::to_string(free_port()) + "/x?key=secret";
  auto none = fetch({"GET", dead, {}, ""}, {});
  ASSERT_TRUE(std::holds_alternative<Failure>(none));
  EXPECT_EQ(std::get<Failure>(none).kind, Failure::Send);
  EXPECT_EQ(std::get<Failure>(none).message.find("secret"), std::string::npos);

  // The body broke off after the head.
  auto dropped = fetch({"GET", server_.url("/drop"), {}, ""}, {});
  ASSERT_TRUE(std::holds_alternative<Failure>(dropped));
  EXPECT_EQ(std::get<Failure>(dropped).kind, Failure::Body);
  ASSERT_TRUE(std::get<Failure>(dropped).head);
  EXPECT_EQ(std::get<Failure>(dropped).head->status, 200);

  // A body that stalls trips the low-speed limit.
  Options slow;
  slow.low_speed_bytes = 1;
  slow.low_speed_time = std::chrono::seconds(1);
  auto stalled = fetch({"GET", server_.url("/slow"), {}, ""}, slow);
  ASSERT_TRUE(std::holds_alternative<Failure>(stalled));
  EXPECT_EQ(std::get<Failure>(stalled).kind, Failure::Body);

  // The cancel flag stops a transfer in flight.
  std::atomic<bool> cancel{false};
  Options cancellable;
  cancellable.cancel = &cancel;
  std::thread raise([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  auto cancelled = fetch({"GET", server_.url("/slow"), {}, ""}, cancellable);
  raise.join();
  ASSERT_TRUE(std::holds_alternative<Failure>(cancelled));
  EXPECT_EQ(std::get<Failure>(cancelled).kind, Failure::Cancelled);
}

TEST_F(HttpClient, FetchKeepsNoBodyPastItsCap) {
  struct Case {
    const char* path;
    std::size_t cap;
  };
  // A declared length past the cap is refused at the head; an undeclared one once it grows past it.
  for (const auto& c : {Case{"/declared", 2999}, Case{"/endless", 1u << 20}, Case{"/endless", kMaxReplyBody}}) {
    Options o;
    o.max_body = c.cap;
    auto r = fetch({"GET", server_.url(c.path), {}, ""}, o);
    ASSERT_TRUE(std::holds_alternative<Failure>(r)) << c.path;
    const auto& f = std::get<Failure>(r);
    EXPECT_EQ(f.kind, Failure::Body) << c.path;
    EXPECT_EQ(f.message, "reply body larger than " + std::to_string(c.cap) + " bytes");
    ASSERT_TRUE(f.head);
    EXPECT_EQ(f.head->status, 200);
  }
  Options exact;
  exact.max_body = 3000;
  auto whole = fetch({"GET", server_.url("/declared"), {}, ""}, exact);
  ASSERT_TRUE(std::holds_alternative<Response>(whole));
  EXPECT_EQ(std::get<Response>(whole).body.size(), 3000u);
}

TEST_F(HttpClient, DownloadToFileResumesReplacesAndKeeps) {
  const fs::path file = dir_ / "f.part";
  auto run = [&](const std::string& path, const std::string& if_range = "") {
    FileDownload d;
    UniqueFd held(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    d.fd = held.fd;
    d.if_range = if_range;
    return download_to_file({"GET", server_.url(path), {}, ""}, {}, d);
  };

  // A partial file continues with a Range header and keeps its bytes.
  std::ofstream(file, std::ios::binary) << kBody.substr(0, 12);
  auto resumed = run("/file", "\"v1\"");
  ASSERT_TRUE(std::holds_alternative<FileDownloadDone>(resumed)) << std::get<Failure>(resumed).message;
  EXPECT_EQ(std::get<FileDownloadDone>(resumed).kept, 12u);
  EXPECT_EQ(std::get<FileDownloadDone>(resumed).received, kBody.size() - 12);
  EXPECT_EQ(last_headers().find("Range")->second, "bytes=12-");
  EXPECT_EQ(last_headers().find("If-Range")->second, "\"v1\"");
  EXPECT_EQ(slurp(file), kBody);

  // A changed file (If-Range no longer matches) comes back whole and replaces the part.
  std::ofstream(file, std::ios::binary) << "OLDVERSION";
  auto replaced = run("/file", "\"v0\"");
  ASSERT_TRUE(std::holds_alternative<FileDownloadDone>(replaced));
  EXPECT_EQ(std::get<FileDownloadDone>(replaced).kept, 0u);
  EXPECT_EQ(slurp(file), kBody);

  // A range that does not continue the file is refused; the file is untouched.
  std::ofstream(file, std::ios::binary) << kBody.substr(0, 20);
  auto wrong = run("/wrong-range");
  ASSERT_TRUE(std::holds_alternative<Failure>(wrong));
  EXPECT_EQ(std::get<Failure>(wrong).kind, Failure::Body);
  EXPECT_EQ(slurp(file), kBody.substr(0, 20));

  // A failing status writes nothing.
  auto down = run("/status/503");
  ASSERT_TRUE(std::holds_alternative<Failure>(down));
  EXPECT_EQ(std::get<Failure>(down).kind, Failure::Status);
  EXPECT_EQ(std::get<Failure>(down).message, "503 Service Unavailable");
  EXPECT_EQ(slurp(file), kBody.substr(0, 20));
}

TEST(HttpText, UrlsAreRedactedForLogs) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@host.example/a/b?key=1#frag", "https://host.example/a/b"},
      {"http://host/path?token=x", "http://host/path"},
      {"https://host:8443/p@q/r", "https://host:8443/p@q/r"},  // an @ in the path is not user-info
      {"https://k@host", "https://host"},
      {"host/plain", "host/plain"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(redact_url(in), want) << in;
}

TEST(HttpText, ContentRangesAndStatusTexts) {
  auto r = parse_content_range("bytes 100-199/1000");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start, 100u);
  EXPECT_EQ(r->total, 1000u);
  auto unsatisfied = parse_content_range("bytes */1000");
  ASSERT_TRUE(unsatisfied);
  EXPECT_FALSE(unsatisfied->start);
  EXPECT_EQ(unsatisfied->total, 1000u);
  auto unknown_total = parse_content_range("bytes 0-9/*");
  ASSERT_TRUE(unknown_total);
  EXPECT_FALSE(unknown_total->total);
  for (const char* bad : {"", "bytes", "items 0-1/2", "bytes 0-/2", "bytes a-b/c", "bytes 1-2"})
    EXPECT_FALSE(parse_content_range(bad)) << bad;

  EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(299), "299");
}

TEST(HttpText, UrlPartsWithDefaultPorts) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"https://dl.example.cn/models/x.bin", "https", "dl.example.cn", 443},
      {"http://127.0.0.1:8080/x", "http", "127.0.0.1", 8080},
      {"HTTP://Host/x", "http", "Host", 80},
      {"http://[::1]:9/x", "http", "::1", 9},
      {"ftp://h/x", "ftp", "h", 21},
      {"gopher://h/x", "gopher", "h", std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error();
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
  }
  EXPECT_FALSE(parse_url("not a url"));
}

}  // namespace
}  // namespace quorle::platform::http
