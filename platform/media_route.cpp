#include "platform/media_route.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>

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
constexpr std::string_view kAppOrigin = "quorle://localhost";

// One response body being written from a file, a chunk at a time.
struct BodyFeed {
  int fd = -1;
  uint64_t offset = 0, remaining = 0;
  ~BodyFeed() {
    if (fd >= 0) ::close(fd);
  }
};

void feed_next(SoupServerMessage* msg, BodyFeed* feed) {
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (feed->remaining == 0) {
    soup_message_body_complete(body);
    return;
  }
  std::size_t want = std::size_t(std::min(kChunk, feed->remaining));
  auto* buf = static_cast<char*>(g_malloc(want));
  ssize_t got = ::pread(feed->fd, buf, want, off_t(feed->offset));
  if (got <= 0) {
    // The file shrank or broke under us: the promised length cannot be kept,
    // so the connection ends rather than hang.
    g_free(buf);
    if (GSocket* sock = soup_server_message_get_socket(msg)) g_socket_close(sock, nullptr);
    return;
  }
  feed->offset += uint64_t(got);
  feed->remaining -= uint64_t(got);
  soup_message_body_append_take(body, reinterpret_cast<guchar*>(buf), gsize(got));
}

void on_wrote_chunk(SoupServerMessage* msg, gpointer data) { feed_next(msg, static_cast<BodyFeed*>(data)); }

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
  std::mutex mu;
  std::set<std::string> admitted;
  Lookup lookup;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  bool serves(const std::string& path) {
    Lookup also;
    {
      std::lock_guard lock(mu);
      if (admitted.count(path)) return true;
      also = lookup;
    }
    return also && also(path);
  }

  // The file path a request path names, when it carries the token.
  std::optional<std::string> file_of(const char* request_path) const {
    std::string_view p = request_path ? request_path : "";
    if (!p.starts_with('/')) return std::nullopt;
    p.remove_prefix(1);
    auto slash = p.find('/');
    if (slash == std::string_view::npos || !web::same_secret(p.substr(0, slash), token)) return std::nullopt;
    std::string encoded(p.substr(slash));
    char* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);  // NULL for an escaped NUL
    if (!decoded) return std::nullopt;
    std::string out = fs::path(decoded).lexically_normal().string();
    g_free(decoded);
    return out;
  }

  void handle(SoupServerMessage* msg) {
    SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
    SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
    // The page fetches waveform peaks across origins; only our own page may read the answers.
    if (const char* origin = soup_message_headers_get_one(in, "Origin"); origin && kAppOrigin == origin)
      soup_message_headers_replace(out, "Access-Control-Allow-Origin", origin);
    const char* method = soup_server_message_get_method(msg);
    bool head = method == SOUP_METHOD_HEAD;
    if (method != SOUP_METHOD_GET && !head) {
      soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
      return;
    }
    GUri* uri = soup_server_message_get_uri(msg);
    auto file = file_of(g_uri_get_path(uri));
    if (!file || !serves(*file)) {
      soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
      return;
    }
    auto feed = std::make_unique<BodyFeed>();
    feed->fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (feed->fd < 0 || ::fstat(feed->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
      return;
    }
    uint64_t size = uint64_t(st.st_size);
    soup_message_headers_replace(out, "Accept-Ranges", "bytes");
    soup_message_headers_replace(out, "Cache-Control", "no-store");
    const char* range_header = soup_message_headers_get_one(in, "Range");
    RangeAsk ask = range_header ? parse_range(range_header, size) : RangeAsk{};
    if (ask.kind == RangeAsk::Unsatisfiable) {
      std::string cr = "bytes */" + std::to_string(size);
      soup_message_headers_replace(out, "Content-Range", cr.c_str());
      soup_server_message_set_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
      return;
    }
    ByteRange r = ask.kind == RangeAsk::Part ? ask.range : ByteRange{0, size ? size - 1 : 0};
    uint64_t length = size ? r.last - r.first + 1 : 0;
    if (ask.kind == RangeAsk::Part) {
      std::string cr = "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size);
      soup_message_headers_replace(out, "Content-Range", cr.c_str());
      soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
    } else {
      soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    }
    soup_message_headers_replace(out, "Content-Type", std::string(content_type(*file)).c_str());
    soup_message_headers_set_content_length(out, goffset(length));
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    if (head || length == 0) {
      soup_message_body_complete(body);
      return;
    }
    // Media files are large: written a chunk at a time, none kept once sent.
    soup_message_body_set_accumulate(body, FALSE);
    feed->offset = r.first;
    feed->remaining = length;
    BodyFeed* raw = feed.release();
    g_object_set_data_full(G_OBJECT(msg), "quorle-feed", raw, [](gpointer p) { delete static_cast<BodyFeed*>(p); });
    g_signal_connect(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), raw);
    feed_next(msg, raw);
  }
};

namespace {

void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  static_cast<MediaRoute::State*>(data)->handle(msg);
}

}  // namespace

MediaRoute::MediaRoute(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<MediaRoute>> MediaRoute::start(Lookup also_served) {
  auto state = std::make_unique<State>();
  state->token = web::random_secret();
  state->lookup = std::move(also_served);
  state->context = g_main_context_new();
  state->loop = g_main_loop_new(state->context, FALSE);
  std::promise<std::string> started;
  auto ready = started.get_future();
  State* s = state.get();
  s->thread = std::thread([s, &started] {
    g_main_context_push_thread_default(s->context);
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server, nullptr, on_request, s, nullptr);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GError* err = nullptr;
    bool ok = soup_server_listen(server, address, SoupServerListenOptions(0), &err);
    g_object_unref(address);
    g_object_unref(loopback);
    if (!ok) {
      started.set_value(std::string("无法启动本地媒体服务: ") + (err ? err->message : ""));
      if (err) g_error_free(err);
      g_object_unref(server);
      g_main_context_pop_thread_default(s->context);
      return;
    }
    GSList* uris = soup_server_get_uris(server);
    s->port = uris ? uint16_t(g_uri_get_port(static_cast<GUri*>(uris->data))) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    started.set_value({});
    g_main_loop_run(s->loop);
    soup_server_disconnect(server);
    g_object_unref(server);
    g_main_context_pop_thread_default(s->context);
  });
  std::string error = ready.get();
  if (!error.empty()) {
    s->thread.join();
    g_main_loop_unref(s->loop);
    g_main_context_unref(s->context);
    return fail(error);
  }
  s->base = "http://127.0.0.1:" + std::to_string(s->port) + "/" + s->token;
  return std::unique_ptr<MediaRoute>(new MediaRoute(std::move(state)));
}

MediaRoute::~MediaRoute() {
  if (!state_) return;
  g_main_context_invoke(
      state_->context, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  if (state_->thread.joinable()) state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

uint16_t MediaRoute::port() const { return state_->port; }
const std::string& MediaRoute::base() const { return state_->base; }

std::string MediaRoute::url_for(const std::string& path) const {
  char* escaped = g_uri_escape_string(path.c_str(), "/", FALSE);
  std::string out = state_->base;
  if (!path.starts_with('/')) out += '/';
  out += escaped;
  g_free(escaped);
  return out;
}

void MediaRoute::admit(const std::string& path) {
  std::string p = fs::path(path).lexically_normal().string();
  std::lock_guard lock(state_->mu);
  state_->admitted.insert(std::move(p));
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
