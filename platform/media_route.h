#pragma once
// The page plays and reads the user's media over HTTP: WebKitGTK's media
// player cannot read from a custom scheme. The route listens on 127.0.0.1 at a
// random port and serves a file at
//   http://127.0.0.1:PORT/TOKEN/<absolute path, percent-encoded>
// where TOKEN is a secret made for this run. Other programs on the machine can
// reach the port, so the token is never logged, and even with it only files
// the user opened in this run are served: everything else is a plain 404.
//
// The server is a small HTTP/1.1 loop on a thread of its own, with sockets
// that never block: long reads never hold up the window, one slow client
// never holds up another, and what a client closes is closed here too. Only
// regular files are opened, so a named pipe cannot stall the loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/result.h"

namespace quorle::platform {

// What a Range header asks of a file of `size` bytes.
struct ByteRange {
  uint64_t first = 0, last = 0;  // inclusive
};
struct RangeAsk {
  enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
  ByteRange range;
};
// One "bytes=" range (the first of a list); a header that does not parse asks
// for the whole file, as if it were not there.
RangeAsk parse_range(std::string_view header, uint64_t size);

// Bounds on what clients may hold: a connection beyond `max_connections`
// pushes out the one idle longest (or is closed when all are busy), and a
// connection that moves nothing for `idle_timeout` is closed.
struct MediaRouteLimits {
  std::size_t max_connections = 64;
  std::chrono::milliseconds idle_timeout{15'000};
};

class MediaRoute {
 public:
  // Whether a file not opened through `admit` may still be served (the open
  // project's media); called on the server's thread with the normalised path
  // the request names and the path of the file it led to, already open as
  // `fd` (read it only with pread): the answer is about that file, whatever
  // the name leads to afterwards.
  using Lookup = std::function<bool(const std::string& path, const std::string& opened, int fd)>;

  using Limits = MediaRouteLimits;
  static Result<std::unique_ptr<MediaRoute>> start(Lookup also_served = {}, Limits limits = {});
  ~MediaRoute();
  MediaRoute(const MediaRoute&) = delete;
  MediaRoute& operator=(const MediaRoute&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT/TOKEN": holds the secret, never for logs.
  const std::string& base() const;
  // The URL of an absolute path on this route.
  std::string url_for(const std::string& path) const;
  // Lets the route serve `path` (picked or dropped by the user) as the file
  // it leads to now: a link in it changed later serves nothing.
  void admit(const std::string& path);
  void set_lookup(Lookup also_served);

  struct State;

 private:
  explicit MediaRoute(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The program's route, started on first call; null when it could not start.
MediaRoute* program_media_route();

}  // namespace quorle::platform
