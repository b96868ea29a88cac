#include "models/lookup.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "models/folders.h"
#include "models/names.h"
#include "platform/http_client.h"
#include "platform/os_error.h"
#include "records/utf8.h"

namespace quorle::models {

namespace fs = std::filesystem;
using json::Json;

namespace {

void out(const std::string& s) {
  std::printf("%s", s.c_str());
  std::fflush(stdout);
}
void err(const std::string& s) {
  std::fprintf(stderr, "%s", s.c_str());
  std::fflush(stderr);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void size_line(const fs::path& p, const char* label) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  if (!ec) err(std::string(label) + std::to_string(n) + " bytes\n");
}

std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_not_blank(const char* name) {
  auto v = env_utf8(name);
  if (!v || utf8::trim(*v).empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string model_download_url(const std::string& file_name) {
  std::string base;
  if (auto b = env_not_blank("DOLVIN_MODEL_BASE_URL")) base = *b;
  else if (auto q = env_not_blank("QINIU_CDN")) base = strip_slashes(*q) + "/models";
  else base = builtin_model_base_url();
  return strip_slashes(base) + "/" + file_name;
}

Result<fs::path> find_or_download_model(const EventSink& events, const std::string& model,
                                        const DownloadConfig& config) {
  auto emit = [&](const std::string& e, const Json& p) {
    if (events) events(e, p);
  };
  if (!is_plain_name(model)) return fail("Invalid model name '" + model + "': it must be a plain name");
  const std::string file = "ggml-" + model + ".bin";

  if (auto dir = env_utf8("DOLVIN_MODEL_DIR")) {
    fs::path p = fs::path(*dir) / file;
    if (path_exists(p)) {
      auto v = validate_model_blob(p);
      if (!v) return fail("在 DOLVIN_MODEL_DIR 中找到模型但校验失败: " + p.string() + " (" + v.error() + ")");
      out("Using local model from DOLVIN_MODEL_DIR: " + p.string() + "\n");
      return p;
    }
  }
  if (auto dir = resource_models_dir()) {
    fs::path p = *dir / file;
    if (path_exists(p)) {
      auto v = validate_model_blob(p);
      if (!v) return fail("在应用资源中找到模型但校验失败: " + p.string() + " (" + v.error() + ")");
      out("Using bundled resource model: " + p.string() + "\n");
      emit("model-found-in-bundle", model);
      return p;
    }
  }

  auto m = get_model_cache_dir();
  if (!m) return fail(m.error());
  const fs::path snapshots = hub_cache_snapshots_dir();
  out("Checking for model '" + file + "' in cache...\n");

  std::optional<fs::path> found;
  const fs::path direct = *m / file;
  if (path_exists(direct)) {
    if (auto v = validate_model_blob(direct)) {
      emit("model-found-in-cache", model);
      found = direct;
    } else {
      err("⚠️  Warning: Found model file but validation failed: " + v.error() + "\n");
      err("   File path: " + direct.string() + "\n");
      size_line(direct, "   File size: ");
    }
  }

  if (path_exists(snapshots)) {
    std::error_code ec;
    fs::directory_iterator it(snapshots, ec);
    if (ec) return fail(platform::os_error_text(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code dec;
      if (!fs::is_directory(it->path(), dec)) continue;
      fs::path p = it->path() / file;
      if (!path_exists(p)) continue;
      if (auto v = validate_model_blob(p)) {
        emit("model-found-in-cache", model);
        found = p;
        break;
      } else {
        err("⚠️  Warning: Found cached model file but validation failed: " + v.error() + "\n");
        err("   File path: " + p.string() + "\n");
        size_line(p, "   File size: ");
      }
    }
    if (ec) return fail(platform::os_error_text(ec.value()));
  }

  if (!found) {
    const std::string url = model_download_url(file);
    out("Downloading model from CDN (with resume): " + platform::http::redact_url(url) + "\n");
    const fs::path dest = *m / file;
    if (auto r = download_model_resumable(events, model, url, dest, config); !r) {
      out("CDN download failed: " + r.error() + "\n");
    } else {
      auto v = validate_model_blob(dest);
      if (!v) return fail("CDN 下载的模型校验失败: " + v.error());
      found = dest;
    }
  }
  if (!found) return fail("未配置 CDN 或下载失败，无法获取模型文件");

  auto v = validate_model_blob(*found);
  if (!v) {
    err("⚠️  Model validation failed: " + v.error() + "\n");
    err("Model path: " + found->string() + "\n");
    size_line(*found, "File size: ");
    return fail("文件校验失败: " + v.error());
  }
  emit("model-download-progress", 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  emit("model-download-complete", model);
  out("Model path is: " + found->string() + "\n");
  return *found;
}

Result<fs::path> find_model_path(const std::string& name) {
  std::string trimmed(utf8::is_valid(name) ? utf8::trim(name) : std::string_view(name));
  if (!is_plain_name(name) || !is_plain_name(trimmed))
    return fail("Invalid model name '" + name + "': it must be a plain name");
  const std::string gguf = trimmed.ends_with(".gguf") ? trimmed : trimmed + ".gguf";
  auto m = get_model_cache_dir();
  if (!m) return fail(m.error());
  std::error_code ec;
  fs::path folder = *m / name;
  if (fs::is_directory(folder, ec)) {
    out("✓ 找到模型目录: " + folder.string() + "\n");
    return folder;
  }
  fs::path file = *m / gguf;
  if (path_exists(file)) {
    out("✓ 找到模型文件: " + file.string() + "\n");
    return file;
  }
  return fail("请先到quorle软件中下载该模型");
}

}  // namespace quorle::models
