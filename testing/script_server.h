#pragma once
// A local server for client tests: each method and path answers from a script
// of replies (status, body, delays), and every request is logged with its
// headers, body or form parts, arrival time and how many requests were being
// served at that moment.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/local_server.h"

namespace quorle::testing {

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the head is sent; cut short when the server closes
  // After the first half of the body has been sent, wait this long before
  // the rest (a reply that stalls while its body is read).
  std::chrono::milliseconds body_stall{0};
  httplib::Headers headers{};
  // Held back until this many requests are being served at once (at most
  // 10 s), so tests of calls made together do not depend on timing.
  int hold_until_in_flight = 0;
};

struct LoggedRequest {
  std::string method;
  std::string path;  // the full URL when the request came as to a proxy
  httplib::Headers headers;
  std::string body;                                        // empty for a multipart form
  std::vector<std::pair<std::string, std::string>> parts;  // a multipart form's fields, in order
  std::chrono::steady_clock::time_point time;
  int in_flight = 0;  // requests being served when this one arrived, itself included

  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const;  // "" when absent
};

class ScriptServer {
 public:
  // Starts serving at once; up to `threads` requests are served together.
  explicit ScriptServer(int threads = 64);
  // Cuts the delays of replies still waiting, so a test of a client's time
  // limit does not wait out a long delay.
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // METHOD PATH answers with these replies in turn; the last one repeats.
  // Unscripted requests get 404 with the body "no script".
  void script(const std::string& method, const std::string& path, std::vector<ScriptedReply> replies);
  // METHOD PATH answers with whatever `make` builds from the request; calls
  // of `make` come one at a time, before the reply's delay or hold.
  using Responder = std::function<ScriptedReply(const LoggedRequest&)>;
  void respond(const std::string& method, const std::string& path, Responder make);
  std::string url(const std::string& path = "") const { return server_.url(path); }
  int port() const { return server_.port(); }

  std::vector<LoggedRequest> log() const;
  // The logged requests to one path, in arrival order.
  std::vector<LoggedRequest> log(const std::string& path) const;
  std::size_t count() const;
  int max_in_flight() const;
  void clear_log();

 private:
  struct Script {
    std::vector<ScriptedReply> replies;
    std::size_t next = 0;
    Responder make;
  };
  void serve(LoggedRequest entry, httplib::Response& res);

  LocalServer server_;
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::map<std::pair<std::string, std::string>, Script> scripts_;
  std::vector<LoggedRequest> log_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  std::uint64_t released_ = 0;  // bumped each time held requests are let go
  bool closing_ = false;
};

}  // namespace quorle::testing
