#include "models/listing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "models/folders.h"
#include "models/names.h"
#include "platform/os_error.h"
#include "records/utf8.h"

namespace quorle::models {

namespace fs = std::filesystem;
using json::Json;

namespace {

struct FolderModel {
  const char* current;
  const char* legacy;
};
constexpr FolderModel kFolderModels[] = {{"qwen3-asr-0.6b-q8_0", "Qwen3-ASR-0.6B"},
                                         {"qwen3-asr-1.7b-q8_0", "Qwen3-ASR-1.7B"}};

bool qualifies(const std::string& name) { return utf8::is_valid(name) && has_model_extension(name); }

// Regular files (not links) of one folder whose names qualify.
void plain_files(const fs::path& dir, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || st.type() != fs::file_type::regular) continue;
    std::string name = it->path().filename().string();
    if (qualifies(name)) out.push_back(name);
  }
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

Result<std::vector<std::string>> get_downloaded_models() {
  const fs::path snapshots = hub_cache_snapshots_dir();
  auto m = get_model_cache_dir();
  if (!m) return fail(m.error());

  std::vector<std::string> files;
  plain_files(*m, files);
  {
    std::error_code ec;
    fs::directory_iterator rev(snapshots, ec);
    for (; !ec && rev != fs::directory_iterator(); rev.increment(ec)) {
      if (!is_dir(rev->path())) continue;
      std::error_code ec2;
      fs::directory_iterator it(rev->path(), ec2);
      for (; !ec2 && it != fs::directory_iterator(); it.increment(ec2)) {
        std::error_code sec;
        auto st = it->symlink_status(sec);
        if (sec || st.type() == fs::file_type::directory) continue;
        std::string name = it->path().filename().string();
        if (qualifies(name)) files.push_back(name);
      }
    }
  }
  if (auto res = resource_models_dir(); res && is_dir(*res)) plain_files(*res, files);
  if (const char* o = std::getenv("DOLVIN_MODEL_DIR"); o && utf8::is_valid(o) && is_dir(o))
    plain_files(o, files);

  std::vector<std::string> names;
  for (const auto& f : files)
    if (auto n = model_name_from_file(f)) names.push_back(*n);

  for (const auto& fm : kFolderModels) {
    fs::path dir = *m / fm.current;
    if (!is_dir(dir)) dir = *m / fm.legacy;
    if (!is_dir(dir)) continue;
    bool found = false;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string n = it->path().filename().string();
      if (utf8::is_valid(n) && n.size() >= 5 && n.ends_with(".onnx")) {
        found = true;
        break;
      }
    }
    if (found) {
      names.emplace_back(fm.current);
    } else {
      std::fprintf(stderr, "⚠ %s directory exists but missing model files\n", fm.current);
      std::fflush(stderr);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<std::string> ensure_model_cache_preserved() {
  auto m = get_model_cache_dir();
  if (!m) return fail(m.error());
  std::error_code ec;
  (void)fs::status(*m, ec);
  if (ec) {
    fs::create_directories(*m, ec);
    if (ec) return fail(model_folder_failure(*m, ec));
  }
  auto list = get_downloaded_models();
  if (!list) return fail(list.error());
  if (list->empty()) return std::string("Model cache verified - empty");
  return "Model cache verified - " + std::to_string(list->size()) + " models accessible";
}

std::string size_mb(std::uint64_t bytes) {
  // Round the quotient to hundredths, ties to even, as the double value dictates.
  double q = static_cast<double>(bytes) / 1e6;
  return fmt::format("{:.2f}", q);
}

Result<Json> verify_model_cache() {
  auto m = get_model_cache_dir();
  if (!m) return fail(m.error());
  const fs::path snapshots = hub_cache_snapshots_dir();
  Json report = Json::object();
  report["cache_dir"] = utf8::lossy(m->string());
  report["snapshots_dir"] = utf8::lossy(snapshots.string());
  std::error_code ec;
  report["cache_exists"] = fs::exists(*m, ec);
  Json models = Json::array();
  std::uint64_t total = 0;
  std::int32_t count = 0;
  fs::directory_iterator it(*m, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || st.type() != fs::file_type::regular) continue;
    std::string name = it->path().filename().string();
    if (!utf8::is_valid(name)) continue;
    std::uint64_t size = it->file_size(sec);
    if (sec) continue;
    total += size;
    ++count;
    Json entry = Json::object();
    entry["name"] = name;
    entry["size"] = size;
    entry["size_mb"] = size_mb(size);
    models.push_back(std::move(entry));
  }
  report["models"] = std::move(models);
  report["total_models"] = count;
  report["total_size"] = total;
  report["total_size_mb"] = size_mb(total);
  return report;
}

}  // namespace quorle::models
