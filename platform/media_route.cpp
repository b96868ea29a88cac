#include "platform/media_route.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/no_links.h"
#include "platform/web_rules.h"

namespace quorle::platform {

namespace fs = std::filesystem;

namespace {

bool parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view content_type(const fs::path& p) {
  std::string ext = p.extension().string();
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".mp4", "video/mp4"},   {".m4v", "video/mp4"},         {".mov", "video/quicktime"},
      {".webm", "video/webm"}, {".mkv", "video/x-matroska"},  {".avi", "video/x-msvideo"},
      {".mp3", "audio/mpeg"},  {".wav", "audio/wav"},         {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},   {".flac", "audio/flac"},       {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"},  {".json", "application/json"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".png", "image/png"},         {".srt", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

constexpr uint64_t kChunk = 256 * 1024;
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::string_view kAppOrigin = "quorle://localhost";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One request head as far as the route needs it.
struct RequestHead {
  std::string method, target, origin, range, connection;
  bool http10 = false;
  bool has_body = false;
};

// The head in `text` (without its blank line); nothing when it is malformed.
std::optional<RequestHead> parse_head(std::string_view text) {
  RequestHead h;
  auto eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  h.method = std::string(line.substr(0, sp1));
  h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (version == "HTTP/1.0")
    h.http10 = true;
  else if (version != "HTTP/1.1")
    return std::nullopt;
  while (eol != std::string_view::npos) {
    text.remove_prefix(eol + 2);
    eol = text.find("\r\n");
    std::string_view field = text.substr(0, eol);
    if (field.empty()) continue;
    auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string name = lower(trim(field.substr(0, colon)));
    std::string value(trim(field.substr(colon + 1)));
    if (name == "origin") h.origin = value;
    if (name == "range") h.range = value;
    if (name == "connection") h.connection = lower(value);
    if (name == "transfer-encoding") h.has_body = true;
    if (name == "content-length" && value != "0") h.has_body = true;
  }
  return h;
}

std::string_view status_line(int status) {
  switch (status) {
    case 200:
      return "200 OK";
    case 206:
      return "206 Partial Content";
    case 400:
      return "400 Bad Request";
    case 404:
      return "404 Not Found";
    case 405:
      return "405 Method Not Allowed";
    case 416:
      return "416 Range Not Satisfiable";
    case 431:
      return "431 Request Header Fields Too Large";
    default:
      return "500 Internal Server Error";
  }
}

// One client connection: bytes read and not yet handled, the reply being
// written, and the file its body comes from.
struct Connection {
  int sock = -1;
  std::string in;
  std::string out;
  std::size_t out_sent = 0;
  int file = -1;
  uint64_t file_offset = 0, file_remaining = 0;
  bool close_after = false;
  bool peer_done = false;  // the client has sent all it will
  std::chrono::steady_clock::time_point last_active;

  bool busy() const { return out_sent < out.size() || file_remaining > 0; }
  ~Connection() {
    if (file >= 0) ::close(file);
    if (sock >= 0) ::close(sock);
  }
};

// A regular file opened for reading, or -1, and the path the kernel has for
// it. The path is resolved once and what was resolved is opened with no link
// followed: a link swapped in after the resolution fails the open instead of
// leading it elsewhere. Anything but a regular file (a pipe, a device, a
// folder) is refused, and opened without blocking in case one was swapped in.
int open_regular(const std::string& path, struct stat& st, std::string& opened) {
  auto real = resolve_links(path, true);
  if (!real) return -1;
  int fd = open_no_links(*real, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  opened = descriptor_path(fd).value_or(*real).string();
  return fd;
}

}  // namespace

RangeAsk parse_range(std::string_view header, uint64_t size) {
  header = trim(header);
  if (!header.starts_with("bytes=")) return {};
  std::string_view spec = header.substr(6);
  if (auto comma = spec.find(','); comma != std::string_view::npos) spec = spec.substr(0, comma);
  spec = trim(spec);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
  uint64_t first = 0, last = 0;
  if (a.empty()) {  // the last b bytes
    if (!parse_u64(b, last)) return {};
    if (last == 0 || size == 0) return {RangeAsk::Unsatisfiable, {}};
    uint64_t n = std::min(last, size);
    return {RangeAsk::Part, {size - n, size - 1}};
  }
  if (!parse_u64(a, first)) return {};
  if (b.empty()) {
    last = size ? size - 1 : 0;
  } else {
    if (!parse_u64(b, last) || last < first) return {};
    last = std::min(last, size ? size - 1 : 0);
  }
  if (first >= size) return {RangeAsk::Unsatisfiable, {}};
  return {RangeAsk::Part, {first, last}};
}

struct MediaRoute::State {
  std::string token, base;
  uint16_t port = 0;
  Limits limits;
  std::mutex mu;
  std::map<std::string, std::string> admitted;  // path named -> the file it led to
  Lookup lookup;
  int listener = -1;
  int wake[2] = {-1, -1};  // a byte on wake[1] ends the loop
  std::thread thread;
  std::list<Connection> connections;

  ~State() {
    for (int fd : {listener, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }

  // Whether the file named `path`, opened as `opened` (`fd`), may be served.
  bool serves(const std::string& path, const std::string& opened, int fd) {
    Lookup also;
    {
      std::lock_guard lock(mu);
      // A picked file is served as the file it was when the user picked it.
      if (auto it = admitted.find(path); it != admitted.end() && it->second == opened) return true;
      also = lookup;
    }
    return also && also(path, opened, fd);
  }

  // The file path a request target names, when it carries the token.
  std::optional<std::string> file_of(std::string_view p) const {
    if (auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
    if (!p.starts_with('/')) return std::nullopt;
    p.remove_prefix(1);
    auto slash = p.find('/');
    if (slash == std::string_view::npos || !web::same_secret(p.substr(0, slash), token)) return std::nullopt;
    std::string decoded = web::percent_decode(p.substr(slash));
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    return fs::path(decoded).lexically_normal().string();
  }

  static void start_reply(Connection& c, int status, const std::vector<std::pair<std::string, std::string>>& headers,
                          uint64_t length) {
    std::string& o = c.out;
    o = "HTTP/1.1 ";
    o += status_line(status);
    o += "\r\n";
    for (const auto& [k, v] : headers) o += k + ": " + v + "\r\n";
    o += "Content-Length: " + std::to_string(length) + "\r\n";
    if (c.close_after) o += "Connection: close\r\n";
    o += "\r\n";
    c.out_sent = 0;
  }

  // Answers one request head; the body (if any) is read from the file later.
  void answer(Connection& c, const RequestHead& h) {
    std::vector<std::pair<std::string, std::string>> headers;
    // The page fetches waveform peaks across origins; only our own page may read the answers.
    if (h.origin == kAppOrigin) headers.emplace_back("Access-Control-Allow-Origin", h.origin);
    const bool head = h.method == "HEAD";
    if (h.method != "GET" && !head) return start_reply(c, 405, headers, 0);
    auto file = file_of(h.target);
    if (!file) return start_reply(c, 404, headers, 0);
    // Opened first, then judged on what was opened.
    struct stat st;
    std::string opened;
    int fd = open_regular(*file, st, opened);
    if (fd < 0) return start_reply(c, 404, headers, 0);
    if (!serves(*file, opened, fd)) {
      ::close(fd);
      return start_reply(c, 404, headers, 0);
    }
    const uint64_t size = uint64_t(st.st_size);
    headers.emplace_back("Accept-Ranges", "bytes");
    headers.emplace_back("Cache-Control", "no-store");
    RangeAsk ask = h.range.empty() ? RangeAsk{} : parse_range(h.range, size);
    if (ask.kind == RangeAsk::Unsatisfiable) {
      ::close(fd);
      headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return start_reply(c, 416, headers, 0);
    }
    ByteRange r = ask.kind == RangeAsk::Part ? ask.range : ByteRange{0, size ? size - 1 : 0};
    const uint64_t length = size ? r.last - r.first + 1 : 0;
    if (ask.kind == RangeAsk::Part)
      headers.emplace_back("Content-Range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                                                std::to_string(size));
    headers.emplace_back("Content-Type", std::string(content_type(*file)));
    start_reply(c, ask.kind == RangeAsk::Part ? 206 : 200, headers, length);
    if (head || length == 0) {
      ::close(fd);
      return;
    }
    c.file = fd;
    c.file_offset = r.first;
    c.file_remaining = length;
  }

  // Handles the next complete request head in the input; false when the
  // connection is to end at once.
  bool next_request(Connection& c) {
    auto end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.peer_done) return false;
      if (c.in.size() <= kMaxHead) return true;
      c.close_after = true;
      start_reply(c, 431, {}, 0);
      return true;
    }
    auto h = parse_head(std::string_view(c.in).substr(0, end));
    c.in.erase(0, end + 4);
    if (!h) {
      c.close_after = true;
      start_reply(c, 400, {}, 0);
      return true;
    }
    // A body on a GET is not ours to read: answer, then end the connection.
    c.close_after =
        c.peer_done || h->has_body || h->connection == "close" || (h->http10 && h->connection != "keep-alive");
    answer(c, *h);
    return true;
  }

  // Moves the reply on as far as the socket takes it; false when the
  // connection is done for.
  bool write_some(Connection& c) {
    for (;;) {
      // A head not yet sent takes the body's first bytes along: a small reply
      // leaves in one write, not as a head the body's write waits behind.
      const bool fresh_head = c.out_sent == 0 && c.out.size() < kChunk;
      if (c.file_remaining > 0 && (c.out_sent == c.out.size() || fresh_head)) {
        if (c.out_sent == c.out.size()) {
          c.out.clear();
          c.out_sent = 0;
        }
        const std::size_t kept = c.out.size();
        const std::size_t want = std::size_t(std::min(kChunk - kept, c.file_remaining));
        c.out.resize(kept + want);
        ssize_t got = ::pread(c.file, c.out.data() + kept, want, off_t(c.file_offset));
        // The file shrank or broke under us: the promised length cannot be
        // kept, so the connection ends rather than hang.
        if (got <= 0) return false;
        c.out.resize(kept + std::size_t(got));
        c.file_offset += uint64_t(got);
        c.file_remaining -= uint64_t(got);
        if (c.file_remaining == 0) {
          ::close(c.file);
          c.file = -1;
        }
      }
      if (c.out_sent == c.out.size()) {
        c.out.clear();
        c.out_sent = 0;
        if (c.close_after) return false;
        // Requests sent ahead are answered in turn.
        if (c.in.find("\r\n\r\n") == std::string::npos) return true;
        next_request(c);
        continue;
      }
      ssize_t n = ::send(c.sock, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.out_sent += std::size_t(n);
      c.last_active = std::chrono::steady_clock::now();
    }
  }

  // Reads what has arrived; false when the connection broke. A client that
  // has closed its side still gets the answers to what it sent.
  bool read_some(Connection& c) {
    char buf[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(c.sock, buf, sizeof buf, 0);
      if (n == 0) {
        c.peer_done = true;
        return true;
      }
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.last_active = std::chrono::steady_clock::now();
      // Input past one head while a reply is still going out waits in the
      // socket: a client cannot pile up requests here.
      c.in.append(buf, std::size_t(n));
      if (c.in.size() > kMaxHead + sizeof buf) return true;
    }
  }

  void accept_all() {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (connections.size() >= limits.max_connections) {
        auto idle = connections.end();
        for (auto it = connections.begin(); it != connections.end(); ++it)
          if (!it->busy() && (idle == connections.end() || it->last_active < idle->last_active)) idle = it;
        if (idle == connections.end()) {
          ::close(fd);
          continue;
        }
        connections.erase(idle);
      }
      // Replies are written whole, so nothing is gained by holding back a
      // last small segment until the previous one is acknowledged.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Connection& c = connections.emplace_back();
      c.sock = fd;
      c.last_active = std::chrono::steady_clock::now();
    }
  }

  void run() {
    std::vector<pollfd> polls;
    std::vector<std::list<Connection>::iterator> owners;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      for (auto it = connections.begin(); it != connections.end();) {
        // Idle, or a reply the client stopped reading.
        if (now - it->last_active >= limits.idle_timeout)
          it = connections.erase(it);
        else
          ++it;
      }
      polls.assign({{wake[0], POLLIN, 0}, {listener, POLLIN, 0}});
      owners.clear();
      for (auto it = connections.begin(); it != connections.end(); ++it) {
        short events = it->busy() ? POLLOUT : POLLIN;
        polls.push_back({it->sock, events, 0});
        owners.push_back(it);
      }
      // Wakes in time for the first idle connection to run out.
      auto wait = limits.idle_timeout;
      for (const auto& c : connections)
        wait = std::min(
            wait, std::chrono::duration_cast<std::chrono::milliseconds>(c.last_active + limits.idle_timeout - now) +
                      std::chrono::milliseconds(1));
      int ready = ::poll(polls.data(), polls.size(), int(std::max<int64_t>(wait.count(), 1)));
      if (ready < 0 && errno != EINTR) return;
      if (polls[0].revents) return;
      for (std::size_t i = 2; i < polls.size(); ++i) {
        if (!polls[i].revents) continue;
        Connection& c = *owners[i - 2];
        bool alive = true;
        if (polls[i].revents & (POLLERR | POLLNVAL)) alive = false;
        if (alive && !c.busy()) {
          alive = read_some(c) && next_request(c);
        }
        if (alive && c.busy()) alive = write_some(c);
        if (!alive) connections.erase(owners[i - 2]);
      }
      if (polls[1].revents & POLLIN) accept_all();
    }
  }
};

MediaRoute::MediaRoute(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<MediaRoute>> MediaRoute::start(Lookup also_served, Limits limits) {
  auto state = std::make_unique<State>();
  state->token = web::random_secret();
  state->lookup = std::move(also_served);
  state->limits = limits;
  auto failed = [](const char* what) {
    return fail(std::string("无法启动本地媒体服务: ") + what + ": " + std::strerror(errno));
  };
  if (::pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0) return failed("pipe");
  state->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (state->listener < 0) return failed("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(state->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed("bind");
  if (::listen(state->listener, 128) != 0) return failed("listen");
  if (::getsockname(state->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed("getsockname");
  state->port = ntohs(addr.sin_port);
  state->base = "http://127.0.0.1:" + std::to_string(state->port) + "/" + state->token;
  State* s = state.get();
  s->thread = std::thread([s] { s->run(); });
  return std::unique_ptr<MediaRoute>(new MediaRoute(std::move(state)));
}

MediaRoute::~MediaRoute() {
  if (!state_) return;
  const char byte = 1;
  (void)!::write(state_->wake[1], &byte, 1);
  if (state_->thread.joinable()) state_->thread.join();
}

uint16_t MediaRoute::port() const { return state_->port; }
const std::string& MediaRoute::base() const { return state_->base; }

std::string MediaRoute::url_for(const std::string& path) const {
  std::string out = state_->base;
  if (!path.starts_with('/')) out += '/';
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char ch : path) {
    const bool plain = std::isalnum(ch) || ch == '/' || ch == '-' || ch == '_' || ch == '.' || ch == '~';
    if (plain) {
      out += char(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

void MediaRoute::admit(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  fs::path real = resolve_links(p, true).value_or(p);
  std::lock_guard lock(state_->mu);
  state_->admitted.insert_or_assign(p.string(), real.string());
}

void MediaRoute::set_lookup(Lookup also_served) {
  std::lock_guard lock(state_->mu);
  state_->lookup = std::move(also_served);
}

MediaRoute* program_media_route() {
  static std::once_flag once;
  static MediaRoute* route = nullptr;
  std::call_once(once, [] {
    auto r = MediaRoute::start();
    if (r) {
      route = r->release();  // lives until the process ends
    } else {
      std::printf("[media] %s\n", r.error().c_str());
      std::fflush(stdout);
    }
  });
  return route;
}

}  // namespace quorle::platform
