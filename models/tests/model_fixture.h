/*
 * Redirects the home and data folders of the running process to a fresh temporary folder before
 * each test and removes it afterwards. Fixtures that extend ModelHome must call its SetUp before
 * using root_ or models_. Events is separate: its sink() is handed to the code under test, and
 * list keeps what was sent in order.
 */
#pragma once
// A home of its own per test: HOME (so Documents/quorle/models), the
// application data folder and the model environment variables.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "records/json.h"

namespace quorle::models {

namespace fs = std::filesystem;

class ModelHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quorle-models-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer; the folder it makes is new and unique.
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    // Settings from the developer's shell, or left by an earlier test, would otherwise change
    // lookups and proxies.
    for (const char* v : {"DOLVIN_MODEL_DIR", "DOLVIN_MODEL_BASE_URL", "QINIU_CDN", "QORLE_MODEL_DIR",
                          "DOLVIN_HTTP1_ONLY", "DOLVIN_IPV4_ONLY", "NO_PROXY", "no_proxy", "HTTP_PROXY",
                          "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
      ::unsetenv(v);
    // Only the path is set; the folder is not created, so tests can check that the code does it.
    models_ = root_ / "Documents" / "quorle" / "models";
  }
  void TearDown() override { fs::remove_all(root_); }

  static void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are written before
    // anyone reads the file.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static void put_size(const fs::path& p, std::size_t n) { put(p, std::string(n, 'm')); }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path app_json() const { return root_ / "data" / "com.quorle" / "app.json"; }
  // Every file and link below `dir`, relative, sorted.
  static std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // A missing folder sets ec and gives an empty list instead of throwing. Links to folders are
    // not entered.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      out.push_back(fs::relative(it->path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  fs::path models_;
};

// Events as the page would see them.
struct Events {
  std::vector<std::pair<std::string, json::Json>> list;
  auto sink() {
    // The callback keeps a pointer to this object, so the Events must outlive its use and stay
    // where it is.
    return [this](const std::string& e, const json::Json& p) { list.emplace_back(e, p); };
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [e, _] : list) out.push_back(e);
    return out;
  }
};

}  // namespace quorle::models
