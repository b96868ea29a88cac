#pragma once
// One open engine session per (model file, backend), shared by every worker of a run.
// Loading a model is the expensive step; the cache makes it happen once per run.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "engine/sonus.h"
#include "records/result.h"

namespace quorle::transcription {

class EngineSession {
 public:
  EngineSession(sonus_session* session, std::string backend, void (*close)(sonus_session*))
      : session_(session), backend_(std::move(backend)), close_(close) {}
  ~EngineSession();
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;
  const std::string& backend_name() const { return backend_; }
  sonus_session* raw() const { return session_; }
  // Asks the engine to run up to n calls on the session at once; false when they stay one
  // at a time.
  bool set_parallel(int n);
  // Held for every engine call on a session whose calls never overlap.
  std::mutex& lock() const { return mu_; }
  bool runs_together() const { return together_.load(); }

 private:
  sonus_session* session_;
  std::string backend_;
  void (*close_)(sonus_session*);
  mutable std::mutex mu_;
  std::atomic<bool> together_{false};
};

using SessionShare = std::shared_ptr<EngineSession>;

Result<SessionShare> get_or_open_session(const std::filesystem::path& model_path, const std::string& backend);
void release_cached_session(const std::filesystem::path& model_path, const std::string& backend);
// The cores the process may use (sonus_cores_available) minus two, at least one.
int session_thread_count(unsigned logical_processors);

}  // namespace quorle::transcription
