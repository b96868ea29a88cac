#include "models/folders.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/known_folders.h"
#include "platform/os_error.h"
#include "platform/settings_store.h"
#include "records/utf8.h"

#ifndef QUORLE_MODEL_HUB_OWNER
#error "QUORLE_MODEL_HUB_OWNER must be set by the build"
#endif

namespace quorle::models {

namespace {

std::string sys(const std::error_code& ec) { return platform::os_error_text(ec.value()); }

// A non-blank string value, trimmed.
std::optional<std::string> configured_folder(const json::Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("models_dir_path");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  std::string_view t = utf8::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Result<void> copy_tree(const fs::path& source, const fs::path& target, const fs::path& target_real,
                       std::set<fs::path>& visited) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return {};
  fs::path real = fs::canonical(source, ec);
  if (!ec) {
    // The new folder inside the old one, or a link back to a folder on the way.
    if (real == target_real || !visited.insert(real).second) return {};
  }
  fs::create_directories(target, ec);
  if (ec) return fail("创建模型目录失败: " + sys(ec));
  std::error_code iec;
  fs::directory_iterator it(source, iec);
  if (iec) return fail("读取模型目录失败: " + sys(iec));
  for (; it != fs::directory_iterator(); it.increment(iec)) {
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    if (fs::is_directory(from, ec)) {
      if (auto r = copy_tree(from, to, target_real, visited); !r) return r;
      continue;
    }
    fs::create_directories(to.parent_path(), ec);
    if (ec) return fail("创建模型子目录失败: " + sys(ec));
    std::error_code e1, e2;
    auto have = fs::file_size(to, e1);
    auto want = fs::file_size(from, e2);
    if (!e1 && !e2 && have == want) continue;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("复制模型文件失败 " + from.string() + ": " + sys(ec));
  }
  if (iec) return fail("读取模型目录条目失败: " + sys(iec));
  return {};
}

}  // namespace

Result<fs::path> default_models_dir() { return platform::documents_dir() / "quorle" / "models"; }

Result<fs::path> get_model_cache_dir() {
  auto doc = platform::read_app_json();
  if (!doc) return fail(doc.error());
  auto configured = configured_folder(*doc);
  auto def = default_models_dir();
  if (!def) return def;
  std::error_code ec;
  fs::create_directories(*def, ec);
  if (ec) return fail("Failed to create model cache directory: " + sys(ec));
  fs::path chosen = configured ? fs::path(*configured) : *def;
  if (!fs::exists(chosen, ec)) {
    fs::create_directories(chosen, ec);
    if (ec) return fail("Failed to create model cache directory: " + sys(ec));
  }
  if (!configured) {
    if (auto r = platform::write_app_json(chosen); !r) return fail(r.error());
  }
  return chosen;
}

std::vector<fs::path> get_model_dir_env_first() {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& p) {
    for (const auto& q : out)
      if (std::equal(q.begin(), q.end(), p.begin(), p.end())) return;
    out.push_back(p);
  };
  if (const char* v = std::getenv("QORLE_MODEL_DIR"); v && utf8::is_valid(v)) add(v);
  if (auto m = get_model_cache_dir()) add(*m);
  if (auto d = default_models_dir()) add(*d);
  return out;
}

Result<fs::path> models_dir_under(std::string_view chosen) {
  std::string_view t = utf8::is_valid(chosen) ? utf8::trim(chosen) : chosen;
  if (t.empty()) return fail("模型目录不能为空");
  fs::path p{std::string(t)};
  // A trailing separator leaves an empty last component: look at the one before.
  fs::path last = p.has_filename() ? p.filename() : p.parent_path().filename();
  if (last == "models" && p != p.root_path()) return p;
  return p / "models";
}

bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code e1, e2;
  fs::path ra = fs::canonical(a, e1), rb = fs::canonical(b, e2);
  if (!e1 && !e2) return ra == rb;
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Result<void> copy_models_dir(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return {};
  fs::create_directories(target, ec);
  if (ec) return fail("创建模型目录失败: " + sys(ec));
  fs::path target_real = fs::weakly_canonical(target, ec);
  std::set<fs::path> visited;
  return copy_tree(source, target, target_real, visited);
}

Result<fs::path> set_model_dir_path(std::string_view chosen) {
  auto next = models_dir_under(chosen);
  if (!next) return next;
  auto old = get_model_cache_dir();
  if (!old) return old;
  std::error_code ec;
  fs::create_directories(*next, ec);
  if (ec) return fail("创建模型目录失败: " + sys(ec));
  if (!same_path(*old, *next)) {
    if (auto r = copy_models_dir(*old, *next); !r) return fail(r.error());
  }
  if (auto r = platform::write_app_json(*next); !r) return fail(r.error());
  return *next;
}

std::string hub_repository_name() { return std::string("models--") + QUORLE_MODEL_HUB_OWNER + "--speech-models"; }

fs::path hub_cache_repo_dir() {
  auto root = get_model_cache_dir();
  if (!root) {
    std::fprintf(stderr, "Warning: Failed to get model cache directory: %s\n", root.error().c_str());
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / "dolvin_models" / hub_repository_name();
  }
  return *root / hub_repository_name();
}

fs::path hub_cache_snapshots_dir() { return hub_cache_repo_dir() / "snapshots"; }

std::optional<fs::path> resource_models_dir() {
  auto dir = platform::resource_dir();
  if (!dir) return std::nullopt;
  return *dir / "models";
}

Result<fs::path> documents_app_dir() { return platform::documents_dir() / "quorle"; }

}  // namespace quorle::models
