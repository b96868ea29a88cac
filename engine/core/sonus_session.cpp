/*
 * Opens a session, sizes how many decoding states it may run, and closes it. The C entry points
 * that do real work run it inside a guard: an open finds the family's row, lets its ops create the
 * context and then, where the family has separate states, makes one first state. The session owns
 * both from then on, and closing gives the idle states back before the context they came from. The
 * parallel count can change later under the run lock, bounded by the threads and by the memory the
 * family reports.
 */
#include "engine/core/sonus_session.h"

#include <ggml-cpu.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "engine/core/sonus_guard.h"
#include "engine/core/sonus_log.h"

namespace sonus {

std::string model_folder(const std::string& model_path) {
  // "/a.gguf" gives an empty folder rather than ".", which still works: the lookup below adds its
  // own slash and tries "/name".
  const auto cut = model_path.find_last_of("/\\");
  return cut == std::string::npos ? std::string(".") : model_path.substr(0, cut);
}

std::string find_companion_file(const std::string& folder, const char* env_var,
                                const std::vector<std::string>& candidates) {
  if (env_var) {
    // A set variable ends the search even when its file does not exist; the candidates are no
    // fallback for a mistyped path.
    const char* value = std::getenv(env_var);
    if (value && *value) return value;
  }
  for (const auto& name : candidates) {
    const std::string path = folder + "/" + name;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      std::fclose(f);
      return path;
    }
  }
  return {};
}

bool load_cosyvoice3_companions(void* ctx, const std::string& model_path, const cosyvoice3_loaders& loaders) {
  const std::string folder = model_folder(model_path);
  // Every path is found before anything loads.
  const std::string flow =
      find_companion_file(folder, "COSYVOICE3_FLOW_PATH",
                          {"cosyvoice3-flow-f16.gguf", "cosyvoice3-flow-q8_0.gguf", "cosyvoice3-flow.gguf"});
  const std::string hift =
      find_companion_file(folder, "COSYVOICE3_HIFT_PATH", {"cosyvoice3-hift-f16.gguf", "cosyvoice3-hift.gguf"});
  const std::string voices =
      find_companion_file(folder, "COSYVOICE3_VOICES_PATH", {"cosyvoice3-voices.gguf", "voices.gguf"});
  const std::string campplus = find_companion_file(folder, "COSYVOICE3_CAMPPLUS_PATH",
                                                   {"cosyvoice3-campplus-f16.gguf", "cosyvoice3-campplus.gguf"});
  const std::string s3tok = find_companion_file(
      folder, nullptr, {"cosyvoice3-s3tok-f16.gguf", "cosyvoice3-s3tok-q4_k.gguf", "cosyvoice3-s3tok.gguf"});
  // An empty path returns before its loader is called. On false, whatever an earlier loader put
  // into ctx stays there for the caller to deal with.
  if (flow.empty() || loaders.flow(ctx, flow.c_str()) != 0) return false;
  if (hift.empty() || loaders.hift(ctx, hift.c_str()) != 0) return false;
  if (voices.empty() || loaders.voices(ctx, voices.c_str()) != 0) return false;
  // The last two are optional: their results do not decide the open.
  if (!campplus.empty()) loaders.campplus(ctx, campplus.c_str());
  if (!s3tok.empty()) loaders.s3tokenizer(ctx, s3tok.c_str());
  return true;
}

void note_f32_products() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (const char* refusal = ggml_cpu_f32_blas_refusal()) sonus_log_from(GGML_LOG_LEVEL_WARN, nullptr, "%s", refusal);
    sonus_log_from(GGML_LOG_LEVEL_INFO, nullptr, "f32 products on %s", sonus_f32_products());
  });
}

sonus_session* open_session(const char* model_path, const char* backend, int n_threads, int verbosity) {
  sonus_log_clear_error();
  sonus_log_route_ggml();
  if (!model_path || !backend) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, nullptr, "a session needs a model path and a backend name");
    return nullptr;
  }
  const sonus_family_row* row = sonus::find_family(backend);
  if (!row) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, nullptr, "no model family is named '%s'", backend);
    return nullptr;
  }
  if (!row->ops || !row->ops->open) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, row->family, "failed to load '%s': this engine is built without the family",
                   model_path);
    return nullptr;
  }
  note_f32_products();
  // closed here unless the open succeeds, also when the family throws
  std::unique_ptr<sonus_session, void (*)(sonus_session*)> owned(new sonus_session, sonus_session_close);
  sonus_session* session = owned.get();
  session->model_path = model_path;
  session->backend = row->canonical ? row->canonical : backend;
  session->n_threads = n_threads < 1 ? 4 : n_threads;

  sonus_open_request req;
  req.model_path = model_path;
  req.session_threads = session->n_threads;
  req.has_threads = row->settings & kPassThreads;
  req.n_threads = session->n_threads;
  req.has_verbosity = (row->settings & kPassVerbosity) || row->fixed_verbosity >= 0;
  // A family's fixed verbosity wins over the caller's: fixed 2 with a requested 0 passes 2, while
  // a value below 0 means none is fixed.
  req.verbosity = row->fixed_verbosity >= 0 ? row->fixed_verbosity : verbosity;
  req.has_use_gpu = row->settings & kPassGpu;
  req.use_gpu = sonus::kOpenUseGpu;
  req.has_flash_attn = row->settings & kPassFlashAttn;
  req.flash_attn = sonus::kOpenFlashAttn;

  void* ctx = sonus::guard<void*>(row->family, nullptr, [&] { return row->ops->open(req); });
  if (!ctx) return nullptr;
  // Set before the first state is made: if that fails, closing `owned` needs ops and ctx to
  // release the context. Until here both are null and closing only deletes the record.
  session->family = row;
  session->ops = row->ops;
  session->ctx = ctx;
  // The first decoding state is made now, so that an open fails as it did when the state
  // belonged to the context.
  if (row->ops->state_open) {
    void* state = sonus::guard<void*>(row->family, nullptr, [&] { return row->ops->state_open(ctx); });
    if (!state) return nullptr;
    session->idle_states.push_back(state);
    session->n_states = 1;
  }
  return owned.release();
}

}  // namespace sonus

namespace sonus {

int states_within_memory(const sonus_session& session) {
  if (!session.ops || !session.ops->state_memory || !session.ctx || session.ops->call_memory)
    return std::numeric_limits<int>::max();
  size_t shared = 0, per_state = 0;
  session.ops->state_memory(session, session.ctx, &shared, &per_state);
  return calls_of_size_within_memory(shared, per_state);
}

int calls_of_size_within_memory(size_t shared, size_t bytes) {
  if (bytes == 0) return std::numeric_limits<int>::max();
  // With 1000 shared and 400 per call, 1400 / 2 / 400 gives 1 extra call, so 2 in total; a third
  // would add 800 where 700 is allowed. The cap one below the int maximum leaves room for the + 1.
  const size_t extra = (shared + bytes) / 2 / bytes;
  return static_cast<int>(std::min<size_t>(extra, std::numeric_limits<int>::max() - 1)) + 1;
}

bool calls_within_memory(const std::multiset<size_t>& running, size_t bytes, size_t shared) {
  if (running.empty()) return true;
  // The newcomer may itself be the largest. With 1000 shared, one call of 400 running and 400
  // asked, the rest is 400 <= 700 and it starts; with two running the rest is 800 and it does not.
  const size_t largest = std::max(*running.rbegin(), bytes);
  size_t total = bytes;
  for (size_t b : running) total += b;
  return total - largest <= (shared + largest) / 2;
}

}  // namespace sonus

extern "C" {

int sonus_list_backends(char* buf, int len) {
  if (!buf || len < 1) return -1;
  // the list is built on first use, which can fail for want of memory
  return sonus::guard(nullptr, -1, [&] {
    const std::string& list = sonus::backend_list();
    const auto room = static_cast<size_t>(len) - 1;
    std::strncpy(buf, list.c_str(), room);  // pads the rest of the span with NUL bytes
    buf[room] = '\0';
    // The full length, not the copied one: a list of 40 bytes with len 16 copies 15 and returns
    // 40, which tells the caller the text was cut.
    return static_cast<int>(list.size());
  });
}

const char* sonus_f32_products(void) {
  const char* blas = ggml_cpu_f32_blas_name();
  return blas ? blas : "ggml";
}

int sonus_cores_available(void) { return ggml_cpu_cores_available(); }

sonus_session* sonus_session_open(const char* model_path, const char* backend, int n_threads) {
  return sonus::guard<sonus_session*>(nullptr, nullptr, [&] {
    return sonus::open_session(model_path, backend, n_threads, sonus::kOpenVerbosity);
  });
}

// Returns the accepted count, not the states that will run: 8 asked with 4 threads stores and
// returns 8 but decodes at most 4 at once. A family without separate states gives 1 and keeps its
// settings.
int sonus_session_set_parallel(sonus_session* session, int n_calls) {
  if (!session) return -1;
  return sonus::guard(session->family ? session->family->family : nullptr, -1, [&] {
    std::lock_guard lock(session->run_mu);
    if (!session->ops || !session->ops->state_open) return 1;
    session->parallel = std::max(1, n_calls);
    // more states than threads would only take turns on them
    session->decoding =
        std::min({session->parallel, sonus::states_within_memory(*session), std::max(1, session->n_threads)});
    // States beyond the new count go now if idle, the others when their call ends.
    while (session->n_states > session->decoding && !session->idle_states.empty()) {
      // With 4 states, 1 of them idle, and a new limit of 2, one closes here and n_states stays at
      // 3 until calls end.
      session->ops->state_close(session->idle_states.back());
      session->idle_states.pop_back();
      --session->n_states;
    }
    return session->parallel;
  });
}

const char* sonus_session_backend_name(const sonus_session* session) { return session ? session->backend.c_str() : ""; }

const char* sonus_last_error(void) { return sonus_log_last_error(); }

void sonus_session_close(sonus_session* session) {
  if (!session) return;
  sonus::guard(session->family ? session->family->family : nullptr, 0, [&] {
    // Only idle states are listed, so no call may still be running when the session closes.
    for (void* state : session->idle_states) session->ops->state_close(state);
    if (session->ctx && session->ops && session->ops->close) session->ops->close(session->ctx);
    return 0;
  });
  delete session;
}

}  // extern "C"
