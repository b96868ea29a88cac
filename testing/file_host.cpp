/*
 * Serves files held in memory over HTTP, checks the token and notes each file request with the
 * status it got. The constructor sets up the routes, and file requests go to one function that
 * picks the answer from the mode in the path. Files, hits, failure counts and the model list share
 * one mutex, since requests may arrive on server threads while a test changes or reads them.
 */
#include "testing/file_host.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <random>

namespace quorle::testing {

namespace {

// "bytes=A-B" or "bytes=A-": the first and last byte asked for (last clipped to the file).
bool parse_range(std::string_view range, std::size_t size, std::size_t& first, std::size_t& last) {
  if (!range.starts_with("bytes=")) return false;
  range.remove_prefix(6);
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  auto a = range.substr(0, dash), b = range.substr(dash + 1);
  // A suffix range such as "bytes=-5" has no first number and is refused here, which makes the
  // caller send the whole file.
  if (std::from_chars(a.data(), a.data() + a.size(), first).ec != std::errc{}) return false;
  // An empty file gives 0, as size - 1 would wrap round; the caller then answers 416 because no
  // first byte lies inside.
  last = size ? size - 1 : 0;
  if (!b.empty()) {
    std::size_t end = 0;
    if (std::from_chars(b.data(), b.data() + b.size(), end).ec != std::errc{} || end < first) return false;
    // In a file of 10 bytes, "bytes=2-20" gives 2 and 9.
    last = std::min(last, end);
  }
  return true;
}

}  // namespace

FileHost::FileHost(std::string token) : token_(std::move(token)) {
  server_.routes().set_post_routing_handler(
      [](const httplib::Request&, httplib::Response& res) { res.set_header("Access-Control-Allow-Origin", "*"); });
  server_.routes().Get("/api/software/models", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    res.set_content(json::dump(json::Json{{"success", true}, {"message", "ok"}, {"data", model_list_}}),
                    "application/json");
  });
  server_.routes().Get("/hits", [this](const httplib::Request&, httplib::Response& res) {
    json::Json out = json::Json::array();
    // hits() locks the mutex itself and returns a copy, so this handler must not hold the lock
    // already.
    for (const Hit& h : hits())
      out.push_back({{"path", h.path}, {"range", h.range}, {"authorized", h.authorized}, {"status", h.status}});
    res.set_content(json::dump(out), "application/json");
  });
  server_.routes().Get(R"(/(ok|ignore-range|fail-twice|short-read)/(.+))",
                       [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
}

void FileHost::add_file(const std::string& name, std::string bytes) {
  std::lock_guard lock(mu_);
  files_.emplace_back(name, std::move(bytes));
}

void FileHost::set_model_list(json::Json data) {
  std::lock_guard lock(mu_);
  model_list_ = std::move(data);
}

std::vector<FileHost::Hit> FileHost::hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

void FileHost::clear_hits() {
  std::lock_guard lock(mu_);
  hits_.clear();
  // The counts go too, so a file under fail-twice fails twice again.
  failures_.clear();
}

void FileHost::serve(const httplib::Request& req, httplib::Response& res) {
  // The answers below are already cut to the range: keep httplib from cutting them again.
  const_cast<httplib::Request&>(req).ranges.clear();
  // Held to the end, as `bytes` below refers into files_, whose entries add_file may move.
  std::lock_guard lock(mu_);
  const std::string mode = req.matches[1];
  const std::string name = req.matches[2];
  Hit hit{req.path, req.get_header_value("Range"), req.get_header_value("Authorization") == "Bearer " + token_, 0};
  auto done = [&](int status) {
    res.status = status;
    hit.status = status;
    hits_.push_back(hit);
  };
  // Checked before the name and the failure count, so a 401 does not use up one of the two
  // failures.
  if (!hit.authorized) return done(401);
  auto file = std::find_if(files_.begin(), files_.end(), [&](const auto& f) { return f.first == name; });
  if (file == files_.end()) return done(404);
  const std::string& bytes = file->second;

  if (mode == "fail-twice") {
    auto f = std::find_if(failures_.begin(), failures_.end(), [&](const auto& e) { return e.first == name; });
    if (f == failures_.end()) f = failures_.insert(failures_.end(), {name, 0});
    if (f->second < 2) {
      ++f->second;
      return done(500);
    }
  }
  std::size_t first = 0, last = 0;
  if (mode == "ignore-range" || hit.range.empty() || !parse_range(hit.range, bytes.size(), first, last)) {
    res.set_content(bytes, "application/octet-stream");
    return done(200);
  }
  if (first >= bytes.size()) {
    res.set_header("Content-Range", "bytes */" + std::to_string(bytes.size()));
    return done(416);
  }
  // For "bytes=0-" on 5,000,000 bytes, last becomes 3,145,727. The total in Content-Range still
  // says 5,000,000, so the client can tell that more is to come.
  if (mode == "short-read") last = std::min(last, first + kShortReadLimit - 1);
  res.set_header("Content-Range",
                 "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(bytes.size()));
  res.set_content(bytes.substr(first, last - first + 1), "application/octet-stream");
  done(206);
}

std::string seeded_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  // The standard fixes what mt19937 yields for a seed, so the bytes are the same on every
  // platform.
  for (auto& c : out) c = char(gen() & 0xff);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace quorle::testing
