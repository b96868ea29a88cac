#include "models/download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "models/folders.h"
#include "models/names.h"
#include "platform/file_io.h"
#include "platform/http_client.h"
#include "platform/log_lines.h"
#include "platform/no_links.h"
#include "platform/os_error.h"
#include "platform/stager.h"
#include "records/utf8.h"

#ifndef QUORLE_MODEL_BASE_URL
#error "QUORLE_MODEL_BASE_URL and QUORLE_MODEL_CDN_DOMAINS must be set by the build"
#endif

namespace quorle::models {

namespace http = platform::http;
using json::Json;

namespace {

constexpr int kAttemptLimit = 5;
constexpr std::uint64_t kSmallestModel = 1'000'000;
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 "
    "Safari/537.36 dolvin/1.0";

std::string errno_text() { return platform::os_error_text(errno); }

std::optional<std::uint64_t> file_length(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t held_length(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A file of the models folder (held as `dir`) that the download keeps across
// runs, only when it is the user's own regular file: another user who may
// write the folder can put a link to the user's private file, a pipe or a
// file of their own under the name. Opened without following a link and
// without waiting; a missing one is made (0666 less the umask). -1 with the
// error text in `error`.
int open_own_file(int dir, const fs::path& path, int flags, std::string& error) {
  const std::string name = path.filename().string();
  int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  const int opened = errno;
  struct stat st;
  const auto own = [](const struct stat& s) { return S_ISREG(s.st_mode) && s.st_uid == ::geteuid(); };
  // A link (ELOOP), a pipe no one reads (ENXIO), someone's file in a sticky folder (EACCES) fail the
  // open: what is there says why.
  if (fd < 0 && (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || own(st))) {
    error = platform::os_error_text(opened);
    return -1;
  }
  if (fd < 0 || ::fstat(fd, &st) != 0 || !own(st)) {
    if (fd >= 0) ::close(fd);
    error = platform::not_own_file_text(path);
    return -1;
  }
  return fd;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A Content-Length value: visible ASCII, a decimal u64 with an optional "+".
std::optional<std::uint64_t> read_length(std::string_view v) {
  for (char c : v)
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(c - '0')) / 10) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// The validator of a reply that makes a later Range request safe (If-Range):
// a strong ETag, else Last-Modified.
std::string validator_of(const http::Head& head) {
  if (auto e = head.header("ETag"); e && !e->starts_with("W/") && !e->empty()) return *e;
  if (auto m = head.header("Last-Modified"); m && !m->empty()) return *m;
  return {};
}

// The validator is kept beside the part file so a resume in a later run can
// send If-Range too.
fs::path validator_path(const fs::path& part) { return fs::path(part.string() + ".validator"); }

// The validator, sent to the server: only the user's own small file.
std::string read_validator(int dir, const fs::path& p) {
  std::string ignored;
  platform::UniqueFd file(open_own_file(dir, p, O_RDONLY, ignored));
  if (file.fd < 0) return {};
  auto s = platform::read_own_descriptor(file.fd, 1024);
  if (!s || s->find_first_of("\r\n") != std::string::npos) return {};
  return *s;
}

struct Clock {
  using tp = std::chrono::steady_clock::time_point;
  static tp now() { return std::chrono::steady_clock::now(); }
};

std::uint64_t speed_of(std::uint64_t downloaded, Clock::tp start) {
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double v = static_cast<double>(downloaded) / std::max(secs, 0.001);
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

Json stats(std::uint64_t downloaded, std::uint64_t total, std::uint64_t speed, std::uint64_t eta) {
  Json j = Json::object();
  j["downloaded"] = downloaded;
  j["eta_sec"] = eta;
  j["speed_bps"] = speed;
  j["total"] = total;
  return j;
}

}  // namespace

DownloadConfig default_download_config() {
  DownloadConfig c;
  std::string_view domains = QUORLE_MODEL_CDN_DOMAINS;
  while (!domains.empty()) {
    auto comma = domains.find(',');
    std::string_view d = domains.substr(0, comma);
    if (!d.empty()) c.cdn_domains.emplace_back(d);
    if (comma == std::string_view::npos) break;
    domains.remove_prefix(comma + 1);
  }
  if (auto u = http::parse_url(QUORLE_MODEL_BASE_URL)) c.cdn_referer = "https://" + u->host + "/";
  c.pause = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  return c;
}

std::string builtin_model_base_url() { return QUORLE_MODEL_BASE_URL; }

fs::path part_file_path(const fs::path& destination) {
  fs::path p = destination;
  if (p.has_extension()) return p.replace_extension("part");
  return fs::path(p.string() + ".part");
}

std::optional<std::string> first_nonempty_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (!v || !utf8::is_valid(v) || utf8::trim(v).empty()) continue;
    return std::string(v);
  }
  return std::nullopt;
}

bool no_proxy_matches(std::string_view host) {
  auto v = first_nonempty_env({"NO_PROXY", "no_proxy"});
  if (!v) return false;
  std::string_view rest = *v;
  while (true) {
    auto comma = rest.find(',');
    std::string_view e = utf8::trim(rest.substr(0, comma));
    while (!e.empty() && e.front() == '.') e.remove_prefix(1);
    if (!e.empty()) {
      if (host == e) return true;
      if (host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.') return true;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host) {
  if (no_proxy_matches(host)) return std::nullopt;
  std::vector<std::string> found;
  if (scheme == "https") {
    if (auto p = first_nonempty_env({"HTTPS_PROXY", "https_proxy"})) found.push_back(*p);
  } else if (scheme == "http") {
    if (auto p = first_nonempty_env({"HTTP_PROXY", "http_proxy"})) found.push_back(*p);
  }
  if (auto p = first_nonempty_env({"ALL_PROXY", "all_proxy"})) found.push_back(*p);
  // The first readable one wins: a scheme-specific proxy before the general one.
  for (std::string p : found) {
    if (p.find("://") == std::string::npos) p = "http://" + p;
    if (auto u = http::parse_url(p); u && !u->host.empty()) return p;
  }
  return std::nullopt;
}

bool env_switch_on(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  return std::string_view(v) == "1" || ascii_lower(v) == "true";
}

bool is_cdn_host(std::string_view host, const std::vector<std::string>& domains) {
  if (host.size() <= 8) return false;
  std::string_view tail = host.substr(host.size() - 9);
  for (const auto& d : domains)
    if (tail == d) return true;
  return false;
}

Result<void> download_model_resumable(const EventSink& events, const std::string& model, const std::string& url,
                                      const fs::path& destination, const DownloadConfig& config) {
  auto emit = [&](const std::string& event, const Json& payload) {
    if (events) events(event, payload);
  };
  const std::string shown_url = http::redact_url(url);

  // 1. The URL: only http and https are fetched.
  auto parts = http::parse_url(url);
  if (!parts) return fail("Invalid URL: " + parts.error());
  if (parts->scheme != "http" && parts->scheme != "https")
    return fail("Invalid URL: only http and https URLs are allowed");
  if (parts->host.empty()) return fail("URL missing host");
  if (!parts->port) return fail("URL missing port");
  const std::string host = parts->host;
  const std::string port = std::to_string(*parts->port);

  std::vector<std::string> ipv4;
  {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return fail(std::string("DNS resolve failed: ") + ::gai_strerror(rc));
    for (addrinfo* a = res; a; a = a->ai_next) {
      if (a->ai_family != AF_INET) continue;
      char buf[INET_ADDRSTRLEN];
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) ipv4.emplace_back(buf);
    }
    ::freeaddrinfo(res);
  }

  // 2. The client.
  http::Options opt;
  opt.connect_timeout = std::chrono::seconds(60);
  opt.max_connection_age = std::chrono::seconds(60);
  opt.tcp_keepalive_idle = std::chrono::seconds(30);
  opt.max_redirects = 10;
  opt.user_agent = kUserAgent;
  opt.cancel = config.cancel;
  // A stalled transfer is a failed attempt rather than a hang: no byte for 60 s.
  opt.low_speed_bytes = 1;
  opt.low_speed_time = std::chrono::seconds(60);
  auto pin_ipv4 = [&] {
    if (!ipv4.empty()) opt.resolve = {host + ":" + port + ":" + ipv4.front()};
  };
  if (env_switch_on("DOLVIN_HTTP1_ONLY")) {
    opt.http1_only = true;
    platform::print_line("HTTP mode: http1_only enabled via DOLVIN_HTTP1_ONLY");
  }
  if (env_switch_on("DOLVIN_IPV4_ONLY")) pin_ipv4();
  const bool cdn = is_cdn_host(host, config.cdn_domains);
  if (cdn) {
    pin_ipv4();
    opt.http1_only = true;
    platform::print_line("Applied conservative settings for CDN host " + host + " (IPv4 + HTTP/1)");
  }
  if (auto p = proxy_for(parts->scheme, host)) opt.proxy = *p;

  http::Request req;
  req.url = url;
  req.headers = {{"Accept", "*/*"}, {"Connection", "keep-alive"}};
  if (cdn && !config.cdn_referer.empty()) req.headers.emplace_back("Referer", config.cdn_referer);

  // 3. The part file.
  const fs::path part = part_file_path(destination);
  const fs::path validator = validator_path(part);
  emit("model-download-start", Json::array({model, utf8::lossy(destination.filename().string()), 0}));
  const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  platform::UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fail("Failed to open part file: " + errno_text());
  std::string why;
  platform::UniqueFd held(open_own_file(dir.fd, part, O_WRONLY | O_CREAT | O_APPEND, why));
  if (held.fd < 0) return fail("Failed to open part file: " + why);
  const auto remove_validator = [&] { ::unlinkat(dir.fd, validator.filename().c_str(), 0); };

  const auto start = Clock::now();
  auto last_emit = start;
  int last_pct = -1;
  std::optional<std::uint64_t> total;
  std::uint64_t downloaded = 0;
  auto pause_for = [&](int attempt) { return std::chrono::milliseconds(std::min(attempt * 1000, 5000)); };
  auto pause = [&](std::chrono::milliseconds ms) {
    if (config.pause) config.pause(ms);
  };
  auto restart_part = [&] {
    // The part file cannot be continued: the next attempt fetches the whole file.
    if (::ftruncate(held.fd, 0) != 0) return false;
    remove_validator();
    return true;
  };

  bool complete = false;
  for (int attempt = 1; !complete; ++attempt) {
    const auto offset = held_length(held.fd);
    bool head_seen = false;

    http::FileDownload dl;
    dl.fd = held.fd;
    dl.resume = true;
    if (offset > 0) dl.if_range = read_validator(dir.fd, validator);
    dl.on_head = [&](std::uint64_t kept, const http::Head& head) {
      head_seen = true;
      downloaded = kept;
      if (kept == 0) {
        // A new file begins: remember what makes its later resume safe.
        remove_validator();
        if (auto v = validator_of(head); !v.empty())
          (void)platform::replace_file(validator, v, platform::FileMode::Document);
      }
      if (!total) {
        if (head.status == 206) {
          auto cr = head.header("Content-Range");
          auto range = cr ? http::parse_content_range(*cr) : std::nullopt;
          if (range && range->total) total = range->total;
          else if (auto len = head.header("Content-Length"); len && read_length(*len)) total = kept + *read_length(*len);
        } else if (auto len = head.header("Content-Length")) {
          total = read_length(*len);
        }
      }
      return true;
    };
    dl.on_chunk = [&](std::uint64_t kept, std::uint64_t received, const http::Head&) {
      downloaded = kept + received;
      if (!total || *total == 0) return true;
      double p = std::floor(static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0);
      int pct = std::isnan(p) ? 0 : static_cast<int>(std::clamp(p, -2147483648.0, 2147483647.0));
      const auto now = Clock::now();
      if (pct != last_pct && now - last_emit >= config.min_emit_interval) {
        std::uint64_t speed = speed_of(downloaded, start);
        std::uint64_t eta = 0;
        if (downloaded < *total)
          eta = static_cast<std::uint64_t>(
              std::llround(static_cast<double>(*total - downloaded) / static_cast<double>(std::max<std::uint64_t>(speed, 1))));
        emit("model-download-progress", pct);
        emit("model-download-stats", stats(downloaded, *total, speed, eta));
        last_pct = pct;
        last_emit = now;
      }
      return true;
    };

    auto outcome = http::download_to_file(req, opt, dl);
    const auto wait = pause_for(attempt);
    const bool retry = attempt < kAttemptLimit;

    if (auto* done = std::get_if<http::FileDownloadDone>(&outcome)) {
      // A body that ended short of the announced size is a broken transfer.
      const auto have = held_length(held.fd);
      if (total && have != *total) {
        std::string msg = "transfer ended after " + std::to_string(have) + " of " + std::to_string(*total) + " bytes";
        if (have > *total) restart_part();
        if (!retry) return fail("stream read error after " + std::to_string(attempt) + " attempts: " + msg);
        platform::print_line("Stream error, will retry in " + std::to_string(wait.count()) + " ms: " + msg);
        pause(wait);
        continue;
      }
      (void)done;
      complete = true;
      break;
    }

    const auto& f = std::get<http::Failure>(outcome);
    switch (f.kind) {
      case http::Failure::Setup:
        return fail("Failed to build HTTP client: " + f.message);
      case http::Failure::Cancelled:
      case http::Failure::Stopped:
        return fail("Download cancelled");
      case http::Failure::File:
        if (!head_seen) return fail(f.message);  // the part file could not be emptied
        return fail("write file error: " + f.message);
      case http::Failure::Send:
        if (!retry) return fail("request send error (attempt " + std::to_string(attempt) + "): " + f.message);
        platform::print_line("Retrying send in " + std::to_string(wait.count()) + " ms due to error: " + f.message);
        pause(wait);
        continue;
      case http::Failure::Status: {
        const long status = f.head ? f.head->status : 0;
        if (status == 416 && offset > 0) {
          // The part file may already hold the whole file: accept it when the
          // server's size says so, else start over rather than fail forever.
          auto cr = f.head->header("Content-Range");
          auto range = cr ? http::parse_content_range(*cr) : std::nullopt;
          if (range && range->total && *range->total == offset) {
            total = offset;
            downloaded = offset;
            complete = true;
            break;
          }
          restart_part();
        }
        if (!retry) return fail("CDN responded with status " + http::status_text(status) + " for " + shown_url);
        platform::print_line("Retrying due to unexpected status " + http::status_text(status) + " in " +
                 std::to_string(wait.count()) + " ms");
        pause(wait);
        continue;
      }
      case http::Failure::Body: {
        if (f.head && f.head->status == 206 && !head_seen) restart_part();  // a range that does not continue ours
        if (!retry) return fail("stream read error after " + std::to_string(attempt) + " attempts: " + f.message);
        platform::print_line("Stream error, will retry in " + std::to_string(wait.count()) + " ms: " + f.message);
        pause(wait);
        continue;
      }
    }
  }

  // The part file takes the model's name by the stager's commit: kept across runs, it is no staged file of its own.
  auto staged = platform::Stager::adopt_at(dir.fd, held.fd, part.filename().string(), destination);
  if (auto r = staged ? staged->commit(platform::FileMode::Document) : Result<void>(fail(staged.error())); !r)
    return fail("Failed to finalize file: " + r.error());
  remove_validator();
  emit("model-download-progress", 100);
  emit("model-download-complete", model);
  if (total) emit("model-download-stats", stats(downloaded, *total, speed_of(downloaded, start), 0));
  return {};
}

Result<void> validate_model_blob(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(errno_text());
  fs::path target = path;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    fs::path link = fs::read_symlink(path, ec);
    if (ec) return fail(platform::os_error_text(ec.value()));
    if (!path.has_parent_path() && link.is_relative()) return fail("Failed to get parent directory");
    target = link.is_absolute() ? link : path.parent_path() / link;
  }
  if (::stat(target.c_str(), &st) != 0) return fail("Model blob target does not exist: " + target.string());
  if (static_cast<std::uint64_t>(st.st_size) < kSmallestModel)
    return fail("Model blob seems too small (" + std::to_string(st.st_size) + " bytes): " + target.string());
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text());
  char buf[16];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  int err = errno;
  ::close(fd);
  if (got < sizeof buf) return fail(platform::os_error_text(got == 0 && err ? err : EIO));
  return {};
}

Result<fs::path> download_model_from_cdn(const EventSink& events, const std::string& model, const std::string& url,
                                         const DownloadConfig& config) {
  if (!is_plain_name(model)) return fail("Invalid model name '" + model + "': it must be a plain name");
  const std::string file = "ggml-" + model + ".bin";
  auto dir = get_model_cache_dir();
  if (!dir) return fail(dir.error());
  auto dest = join_model_name(*dir, file);
  if (!dest) return fail(dest.error());
  platform::print_line("Using CDN URL for model '" + model + "': " + http::redact_url(url));
  if (auto r = download_model_resumable(events, model, url, *dest, config); !r) return fail(r.error());
  auto check = validate_model_blob(*dest);
  if (check) return *dest;
  platform::print_error_line("❌ Error: CDN downloaded model validation failed: " + check.error());
  platform::print_error_line("   File path: " + dest->string());
  if (auto len = file_length(*dest)) platform::print_error_line("   File size: " + std::to_string(*len) + " bytes");
  platform::print_error_line("   The model file has NOT been deleted. Please check file integrity and try again.");
  return fail("CDN 下载的模型校验失败: " + check.error());
}

}  // namespace quorle::models
