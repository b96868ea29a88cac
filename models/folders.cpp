#include "models/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/known_folders.h"
#include "platform/os_error.h"
#include "platform/settings_store.h"
#include "platform/staged_copy.h"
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
  struct stat made;
  if (::lstat(target.c_str(), &made) == 0 && S_ISLNK(made.st_mode) && made.st_uid != ::geteuid())
    return fail("模型目录 " + target.string() + " 是另一用户放下的链接，未复制");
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
    // Only the user's own copy of the same size counts as done: the new
    // folder may be shared, and another user's link or file there is
    // replaced by the copy, never written through.
    struct stat have, want;
    if (::lstat(to.c_str(), &have) == 0 && S_ISREG(have.st_mode) && have.st_uid == ::geteuid() &&
        ::stat(from.c_str(), &want) == 0 && have.st_size == want.st_size)
      continue;
    if (auto r = platform::copy_file_staged(from, to, platform::FileMode::Document); !r)
      return fail("复制模型文件失败 " + from.string() + ": " + r.error());
  }
  if (iec) return fail("读取模型目录条目失败: " + sys(iec));
  return {};
}

}  // namespace

Result<fs::path> default_models_dir() { return platform::documents_dir() / "quorle" / "models"; }

std::string model_folder_failure(const fs::path& folder, const std::error_code& error) {
  std::string cause = sys(error);
  const char* home = std::getenv("HOME");
  struct stat st;
  const std::string within = (fs::path(home ? home : "") / "").lexically_normal().string();
  if (!home || !*home)
    cause = "未设置 HOME，找不到用户主目录（" + sys(error) + "）";
  else if (folder.lexically_normal().string().starts_with(within) && ::stat(home, &st) == 0 && !S_ISDIR(st.st_mode))
    cause = "HOME 指向的 " + std::string(home) + " 不是文件夹";
  return "无法创建模型目录 " + folder.string() + ": " + cause;
}

Result<fs::path> get_model_cache_dir() {
  auto doc = platform::read_app_json();
  if (!doc) return fail(doc.error());
  auto configured = configured_folder(*doc);
  auto def = default_models_dir();
  if (!def) return def;
  std::error_code ec;
  // The default folder is made beside a configured one, which alone must exist.
  fs::create_directories(*def, ec);
  if (ec && !configured) return fail(model_folder_failure(*def, ec));
  fs::path chosen = configured ? fs::path(*configured) : *def;
  if (!fs::exists(chosen, ec)) {
    fs::create_directories(chosen, ec);
    if (ec) return fail(model_folder_failure(chosen, ec));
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
  struct stat made;
  if (::lstat(target.c_str(), &made) == 0 && S_ISLNK(made.st_mode) && made.st_uid != ::geteuid())
    return fail("模型目录 " + target.string() + " 是另一用户放下的链接，未复制");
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
