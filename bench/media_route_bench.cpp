// 100 small requests on one kept-alive connection to the media route, as the
// waveform's peak reads and the player's seeks make them: ranged GETs of 1 KiB
// beside HEADs of the same file (a reply with no body, the baseline), each
// request sent when the answer to the one before has arrived. Prints the
// totals, the time per request and the ratio GET/HEAD. Argument: the number
// of requests (default 100).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench.h"
#include "platform/media_route.h"

namespace {

namespace fs = std::filesystem;

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// Reads one whole reply (head and Content-Length bytes of body, none for a HEAD).
bool read_reply(int fd, bool head_only, std::string& pending) {
  std::size_t end;
  char buf[8192];
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, std::size_t(n));
  }
  std::size_t length = 0;
  if (auto at = pending.find("Content-Length: "); at != std::string::npos && at < end)
    std::from_chars(pending.data() + at + 16, pending.data() + end, length);
  const std::size_t whole = end + 4 + (head_only ? 0 : length);
  while (pending.size() < whole) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, std::size_t(n));
  }
  pending.erase(0, whole);
  return true;
}

// Seconds for `count` requests of `method` in turn on one connection; negative on a failure.
double requests(const quorle::platform::MediaRoute& route, const std::string& target, const char* method, int count) {
  const int fd = connect_to(route.port());
  if (fd < 0) return -1;
  std::string pending;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string first = std::to_string((i * 7919) % 60 * 1024);
    const std::string ask = std::string(method) + " " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + first + "-" +
                            std::to_string(std::stoul(first) + 1023) + "\r\n\r\n";
    if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != ssize_t(ask.size()) ||
        !read_reply(fd, std::strcmp(method, "HEAD") == 0, pending)) {
      ::close(fd);
      return -1;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 100;
  if (argc > 1) std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), count);
  const fs::path file =
      fs::temp_directory_path() / ("quorle-media-route-bench-" + std::to_string(::getpid()) + ".peaks");
  std::ofstream(file, std::ios::binary) << std::string(64 * 1024, 'p');
  auto route = quorle::platform::MediaRoute::start();
  if (!route) {
    std::fprintf(stderr, "%s\n", route.error().c_str());
    return 1;
  }
  (*route)->admit(file.string());
  const std::string url = (*route)->url_for(file.string());
  const std::string target = url.substr(url.find('/', std::strlen("http://")));

  double get = 0, head = 0;
  std::tie(get, head) = bench::interleaved_medians(
      5, [&] { return requests(**route, target, "GET", count); },
      [&] { return requests(**route, target, "HEAD", count); });
  fs::remove(file);
  if (get < 0 || head < 0) {
    std::fprintf(stderr, "a request failed\n");
    return 1;
  }
  std::printf("%-44s %10s %12s\n", "media route, one kept-alive connection", "total s", "per request");
  std::printf("%-44s %10.4f %10.3f ms\n", (std::to_string(count) + " ranged GETs of 1 KiB").c_str(), get,
              get / count * 1e3);
  std::printf("%-44s %10.4f %10.3f ms\n", (std::to_string(count) + " HEADs (no body, baseline)").c_str(), head,
              head / count * 1e3);
  std::printf("%-44s %10.2f\n", "GET / HEAD", head > 0 ? get / head : 0.0);
  return 0;
}
