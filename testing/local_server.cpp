/*
 * Serves httplib routes on a loopback port: start() binds before its thread runs, so port() and
 * url() hold the real port once it returns.
 */
#include "testing/local_server.h"

#include <chrono>
#include <stdexcept>

namespace quorle::testing {

LocalServer::LocalServer() = default;

LocalServer::~LocalServer() { stop(); }

void LocalServer::stop() {
  server_.stop();
  // A server that never started has no thread to join.
  if (thread_.joinable()) thread_.join();
}

void LocalServer::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a local test server");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LocalServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace quorle::testing
