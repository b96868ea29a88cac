#pragma once
// A ranged file host on 127.0.0.1 for download tests, standing in for the
// maker's file host and its model list. Files are served under a mode prefix:
//   /ok/NAME            honours Range (206 with Content-Range, 416 past the end)
//   /ignore-range/NAME  answers every request 200 with the whole file
//   /fail-twice/NAME    answers the first two requests of the file 500, then as /ok
//   /short-read/NAME    honours Range but sends at most 3 MiB per answer
// Every file request must carry "Authorization: Bearer TOKEN"; others get 401.
// GET /api/software/models answers the list set with set_model_list; GET /hits
// the file requests so far as JSON ({path, range, authorized, status}). Every
// answer allows any origin, as the page fetches the list itself.

#include <mutex>
#include <string>
#include <vector>

#include "records/json.h"
#include "testing/local_server.h"

namespace quorle::testing {

class FileHost {
 public:
  // One request of a file, as it arrived.
  struct Hit {
    std::string path;   // "/ok/NAME"
    std::string range;  // the Range header, "" when none
    bool authorized = false;
    int status = 0;
  };

  explicit FileHost(std::string token);

  void add_file(const std::string& name, std::string bytes);
  // The `data` list of the model-list reply.
  void set_model_list(json::Json data);

  void start() { server_.start(); }
  int port() const { return server_.port(); }
  std::string url(const std::string& path = "") const { return server_.url(path); }

  std::vector<Hit> hits() const;
  void clear_hits();

  static constexpr std::size_t kShortReadLimit = 3u << 20;

 private:
  void serve(const httplib::Request& req, httplib::Response& res);

  LocalServer server_;
  std::string token_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> files_;
  json::Json model_list_ = json::Json::array();
  std::vector<Hit> hits_;
  std::vector<std::pair<std::string, int>> failures_;  // fail-twice: failures sent per file
};

// Deterministic bytes of the given length (a seeded generator), for files whose
// every byte matters.
std::string seeded_bytes(std::size_t size, unsigned seed);

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace quorle::testing
