// Transcription entry points: the best-of-N rule over runs of the dispatcher, which hands
// the session's family either to its own transcription or to an engine prompt pipeline,
// and the lending of decoding states to calls that run together.

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/core/sonus_guard.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_prompt.h"
#include "engine/core/sonus_session.h"

namespace sonus {
namespace {

sonus_call call_of(const char* language) {
  sonus_call call;
  call.language_given = language && *language;
  call.language = call.language_given ? language : "en";
  return call;
}

}  // namespace

sonus_result* dispatch(sonus_session& session, const float* samples, int n, const char* language) {
  const sonus_call call = call_of(language);
  if (!session.ctx || !session.ops) return nullptr;
  const sonus_family_ops& ops = *session.ops;
  if (ops.qwen3) return qwen3_prompt_pipeline(session, session.ctx, *ops.qwen3, samples, n);
  if (ops.granite) return granite_prompt_pipeline(session, session.ctx, *ops.granite, samples, n);
  if (ops.llm) {
    return sonus_build_voxtral_prompt(session.ctx, *ops.llm, samples, n, call.language.c_str(), session.prompt.c_str(),
                                      session.beam_size, session.max_new_tokens);
  }
  if (ops.transcribe) return ops.transcribe(session, session.ctx, samples, n, call);
  return nullptr;  // speech synthesis and translation families only open and close
}

}  // namespace sonus

namespace {

// A decoding state lent to one call: an idle one, or a new one while the session has fewer
// than it may decode with at once; otherwise the call waits for one to come back. A family
// that sizes each call's memory also waits until the call fits beside those running.
class StateLease {
 public:
  StateLease(sonus_session& session, int n_samples) : session_(session) {
    size_t shared = 0;
    if (session.ops->call_memory) {
      bytes_ = session.ops->call_memory(session, session.ctx, n_samples);
      size_t longest = 0;
      session.ops->state_memory(session, session.ctx, &shared, &longest);
    }
    std::unique_lock lock(session.run_mu);
    session.state_returned.wait(lock, [&] {
      return (!session.idle_states.empty() || session.n_states < session.decoding) &&
             (!session.ops->call_memory || !session.memory_rule ||
              sonus::calls_within_memory(session.running_bytes, bytes_, shared));
    });
    // The session's threads are shared among the calls it runs together: each takes its
    // part of those the running calls leave, so the parts add up to them when as many
    // calls of this one's size run as the memory rule lets.
    int most = session.decoding;
    if (session.ops->call_memory && session.memory_rule)
      most = std::min(most, sonus::calls_of_size_within_memory(shared, bytes_));
    const int slots = std::max(1, most - static_cast<int>(session.running_bytes.size()));
    n_threads_ = std::max(1, (session.n_threads - session.threads_busy + slots - 1) / slots);
    session.threads_busy += n_threads_;
    running_ = session.running_bytes.insert(bytes_);
    if (!session.idle_states.empty()) {
      state_ = session.idle_states.back();
      session.idle_states.pop_back();
      return;
    }
    ++session.n_states;
    lock.unlock();
    state_ = session.ops->state_open(session.ctx);
    if (!state_) give_back();
  }
  ~StateLease() {
    if (state_) give_back();
  }
  StateLease(const StateLease&) = delete;
  StateLease& operator=(const StateLease&) = delete;

  void* state() const { return state_; }
  int n_threads() const { return n_threads_; }

 private:
  void give_back() {
    {
      std::lock_guard lock(session_.run_mu);
      session_.threads_busy -= n_threads_;
      session_.running_bytes.erase(running_);
      if (state_ && session_.n_states <= session_.decoding) {
        session_.idle_states.push_back(state_);
      } else {
        if (state_) session_.ops->state_close(state_);
        --session_.n_states;
      }
      state_ = nullptr;
    }
    // a call that did not fit beside this one may fit now, whichever is waiting
    session_.state_returned.notify_all();
  }

  sonus_session& session_;
  void* state_ = nullptr;
  int n_threads_ = 1;
  size_t bytes_ = 0;
  std::multiset<size_t>::iterator running_;
};

// `run` as often as the session's best-of asks, keeping the result of highest mean token
// probability.
template <class Run>
sonus_result* best_of_runs(const sonus_session& session, Run run) {
  // whisper runs its own best-of inside the family
  if (session.best_of < 2 || session.backend == "whisper") return run();
  sonus_result* kept = nullptr;
  double kept_score = 0.0;
  for (int i = 0; i < session.best_of; ++i) {
    sonus_result* r = run();
    if (!r) continue;
    const double score = sonus::mean_token_p(*r);
    // ties keep the earlier run
    if (!kept || score > kept_score) {
      sonus_result_free(kept);
      kept = r;
      kept_score = score;
    } else {
      sonus_result_free(r);
    }
  }
  return kept;
}

}  // namespace

extern "C" {

sonus_result* sonus_session_transcribe_ex(sonus_session* session, const float* samples, int n_samples,
                                          const char* language) {
  const char* tag = session && session->family ? session->family->family : nullptr;
  // the checks write lines too, and a line can fail for want of memory
  return sonus::guard<sonus_result*>(tag, nullptr, [&]() -> sonus_result* {
    sonus_log_clear_error();
    if (!session || !samples || n_samples < 1) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, nullptr, "nothing to transcribe: no session or no samples");
      return nullptr;
    }
    if (!sonus::samples_finite(tag, samples, n_samples)) return nullptr;
    if (session->ctx && session->ops && session->ops->transcribe_on_state) {
      StateLease lease(*session, n_samples);
      if (!lease.state()) return nullptr;
      const sonus_call call = sonus::call_of(language);
      return best_of_runs(*session, [&] {
        return session->ops->transcribe_on_state(*session, session->ctx, lease.state(), lease.n_threads(), samples,
                                                 n_samples, call);
      });
    }
    std::lock_guard lock(session->run_mu);
    return best_of_runs(*session, [&] { return sonus::dispatch(*session, samples, n_samples, language); });
  });
}

sonus_result* sonus_session_transcribe(sonus_session* session, const float* samples, int n_samples) {
  return sonus_session_transcribe_ex(session, samples, n_samples, nullptr);
}

}  // extern "C"
