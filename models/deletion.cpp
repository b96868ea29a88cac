#include "models/deletion.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "models/folders.h"
#include "models/names.h"
#include "platform/log_lines.h"
#include "platform/os_error.h"

namespace quorle::models {

namespace fs = std::filesystem;

namespace {

std::string sys(const std::error_code& ec) { return platform::os_error_text(ec.value()); }

std::string lower(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
  return out;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Whether `p` lies inside `dir` (both already resolved).
bool inside(const fs::path& p, const fs::path& dir) {
  auto [d, q] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
  return d == dir.end() && q != p.end();
}

// The fixed candidate names, then every other file of the folder listed under
// the same name (a quantised ggml-medium-q5_0.bin is listed, and so deleted, as "medium").
std::vector<std::string> candidates_in(const fs::path& dir, const std::string& model) {
  std::vector<std::string> out = {"ggml-" + model + ".bin", "ggml-" + model + ".gguf", model + ".gguf",
                                  model + ".onnx"};
  std::set<std::string> extra;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    if (auto n = model_name_from_file(name); n && *n == model) extra.insert(name);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// An entry exists for deletion when its own metadata can be read: a link
// whose blob is gone is still removed.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

}  // namespace

Result<std::vector<std::string>> delete_model_files(const std::string& model) {
  platform::print_line("delete_model called for: " + model);
  if (!is_plain_name(model)) return fail("Invalid model name '" + model + "': it must be a plain name");

  const fs::path snapshots = hub_cache_snapshots_dir();
  auto m = get_model_cache_dir();
  if (!m) return fail(m.error());

  std::vector<std::string> removed;
  const std::string low = lower(model);
  if (low.starts_with("funasr") || low.starts_with("qwen3-asr")) {
    const fs::path current = *m / model;
    fs::path legacy = current;
    if (low.starts_with("qwen3-asr-0.6b")) legacy = *m / "Qwen3-ASR-0.6B";
    else if (low.starts_with("qwen3-asr-1.7b")) legacy = *m / "Qwen3-ASR-1.7B";
    std::optional<fs::path> target;
    if (is_dir(current)) target = current;
    else if (is_dir(legacy)) target = legacy;
    if (target) {
      std::error_code ec;
      fs::remove_all(*target, ec);
      if (ec) return fail("Failed to delete " + model + " directory: " + sys(ec));
      platform::print_line("✓ Deleted " + model + " directory: " + target->string());
      // The list also shows a Qwen3-ASR model from its ggml file: remove that
      // too, so the name leaves the list with one deletion.
      if (low.starts_with("funasr")) return std::vector<std::string>{model};
      removed.push_back(model);
    } else if (low.starts_with("funasr")) return fail(model + " directory not found: " + current.string());
  }

  for (const auto& c : candidates_in(*m, model)) {
    const fs::path p = *m / c;
    std::error_code ec;
    if (!present(p)) continue;
    auto st = fs::symlink_status(p, ec);
    if (st.type() == fs::file_type::directory) fs::remove_all(p, ec);
    else fs::remove(p, ec);  // a link goes, its target stays
    if (ec) return fail("Failed to delete " + p.string() + ": " + sys(ec));
    removed.push_back(c);
  }

  std::error_code ec;
  if (fs::exists(snapshots, ec)) {
    // Links are followed only into this repository's blob folder.
    const fs::path blobs_real = fs::weakly_canonical(snapshots.parent_path() / "blobs", ec);
    fs::directory_iterator rev(snapshots, ec);
    if (ec) return fail(sys(ec));
    for (; rev != fs::directory_iterator(); rev.increment(ec)) {
      const fs::path dir = rev->path();
      // A revision that is a link leads outside the cache: never followed.
      std::error_code e;
      if (fs::symlink_status(dir, e).type() != fs::file_type::directory) continue;
      for (const auto& c : candidates_in(dir, model)) {
        const fs::path p = dir / c;
        if (!present(p)) continue;
        std::error_code e;
        auto st = fs::symlink_status(p, e);
        if (e) return fail(sys(e));
        if (st.type() == fs::file_type::symlink) {
          fs::path target = fs::read_symlink(p, e);
          if (e) return fail(sys(e));
          fs::path blob = target.is_absolute() ? target : dir / target;
          fs::path blob_real = fs::weakly_canonical(blob, e);
          if (!e && inside(blob_real, blobs_real)) {
            if (fs::exists(fs::symlink_status(blob_real, e))) {
              fs::remove(blob_real, e);
              if (e) return fail("Failed to delete blob file " + blob.string() + ": " + sys(e));
            }
          } else {
            platform::print_line("Keeping link target outside the cache's blob folder: " + blob.string());
          }
          fs::remove(p, e);
          if (e) return fail("Failed to delete snapshot symlink " + p.string() + ": " + sys(e));
        } else if (st.type() == fs::file_type::directory) {
          fs::remove_all(p, e);
          if (e) return fail("Failed to delete directory " + p.string() + ": " + sys(e));
        } else {
          fs::remove(p, e);
          if (e) return fail("Failed to delete file " + p.string() + ": " + sys(e));
        }
        removed.push_back(c);
      }
    }
    if (ec) return fail(sys(ec));
  }

  if (removed.empty()) {
    platform::print_line("No files found to delete for model '" + model + "'");
    return fail("No files found for model '" + model + "'");
  }
  std::string list = "[";
  for (std::size_t i = 0; i < removed.size(); ++i) {
    if (i) list += ", ";
    list += "\"" + removed[i] + "\"";
  }
  list += "]";
  platform::print_line("Deleted " + std::to_string(removed.size()) + " files for model '" + model + "': " + list);
  return removed;
}

}  // namespace quorle::models
