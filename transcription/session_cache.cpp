/*
 * Opens engine sessions on demand and keeps one share of each in a process-wide map keyed by path
 * components and requested backend. Callers get shares of the same session; releasing drops only
 * the map's share, and the engine session is closed when the last holder lets go.
 */
#include "transcription/session_cache.h"

#include <map>
#include <utility>
#include <vector>

#include "platform/path_helpers.h"
#include "transcription/engine_api.h"

namespace quorle::transcription {
namespace {

using Key = std::pair<std::vector<std::string>, std::string>;

struct Cache {
  std::mutex mu;
  std::map<Key, SessionShare> entries;
};

Cache& cache() {
  static Cache c;
  return c;
}

std::string nul_text(std::size_t pos) { return "nul byte found in provided data at position: " + std::to_string(pos); }

}  // namespace

EngineSession::~EngineSession() {
  if (session_ && close_) close_(session_);
}

bool EngineSession::set_parallel(int n) {
  const auto set = engine_api().session_set_parallel;
  together_ = set && set(session_, n) > 1;
  return together_;
}

int session_thread_count(unsigned logical_processors) {
  if (logical_processors == 0) return 1;
  return logical_processors > 3 ? static_cast<int>(logical_processors - 2) : 1;
}

Result<SessionShare> get_or_open_session(const std::filesystem::path& model_path, const std::string& backend) {
  std::string path = model_path.string();
  Key key{platform::path_components(path), backend};
  Cache& c = cache();
  // Held while the model loads, so two workers asking for the same key cannot both open it;
  // requests for other keys wait too.
  std::lock_guard lock(c.mu);
  if (auto it = c.entries.find(key); it != c.entries.end()) return it->second;
  // The engine gets C strings, which would end at an inner nul and name another file.
  if (auto pos = path.find('\0'); pos != std::string::npos) return fail("模型路径包含非法字符：" + nul_text(pos));
  if (auto pos = backend.find('\0'); pos != std::string::npos)
    return fail("Sonus 后端名包含非法字符：" + nul_text(pos));
  int threads = session_thread_count(static_cast<unsigned>(sonus_cores_available()));
  sonus_session* s = engine_api().session_open(path.c_str(), backend.c_str(), threads);
  // A failure is not stored, so the next call tries again.
  if (!s) return fail(with_engine_reason("执行模型异常，模型：" + path));
  const char* reported = engine_api().session_backend_name(s);
  std::string name = reported && *reported ? std::string(reported) : backend;
  auto share = std::make_shared<EngineSession>(s, std::move(name), engine_api().session_close);
  c.entries.emplace(std::move(key), share);
  return share;
}

void release_cached_session(const std::filesystem::path& model_path, const std::string& backend) {
  // The key takes the backend as requested, not the name the session reports.
  Key key{platform::path_components(model_path.string()), backend};
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  c.entries.erase(key);
}

}  // namespace quorle::transcription
