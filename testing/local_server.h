#pragma once
// A real HTTP server on 127.0.0.1 for tests: routes are cpp-httplib handlers,
// the port is picked by the system, and the server stops with the object.

#include <httplib.h>

#include <string>
#include <thread>

namespace quorle::testing {

class LocalServer {
 public:
  LocalServer();
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Add routes here before start().
  httplib::Server& routes() { return server_; }
  // Binds to a free port and serves on a thread of its own.
  void start();
  int port() const { return port_; }
  // Stops serving and waits for the requests being served; the destructor does it too.
  void stop();
  // "http://127.0.0.1:PORT" + path.
  std::string url(const std::string& path) const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace quorle::testing
