#pragma once
// The session record behind the opaque handle, and the helpers the families use when they
// open (companion files) or transcribe (the recipes that turn family output into results).

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/core/sonus_family.h"

struct sonus_session {
  std::string backend;
  std::string model_path;
  int n_threads = 4;
  // Decoding settings. Nothing changes them after open; every value still has a defined
  // meaning in the dispatcher.
  std::string language;
  std::string target_language;
  bool punctuation = true;
  bool translate = false;
  std::string prompt;
  int best_of = 1;
  int max_new_tokens = 0;
  float temperature = 0.0f;
  int beam_size = 1;
  bool suppress_non_speech = false;
  std::string suppress_pattern;
  bool keep_initial_prompt = false;
  float entropy_threshold = 2.4f;
  float logprob_threshold = -1.0f;
  float no_speech_threshold = 0.6f;
  float temperature_step = 0.2f;
  float grammar_penalty = 100.0f;
  std::vector<const void*> grammar_rules;
  int grammar_start_rule = 0;
  bool use_grammar = false;
  // The one family this session owns.
  const sonus_family_row* family = nullptr;
  const sonus_family_ops* ops = nullptr;  // those that opened ctx, so close matches them
  void* ctx = nullptr;
  // Calls in flight. A family with separate decoding states takes up to `parallel` calls at
  // once and runs up to `decoding` of them, each on an idle state (a new one when none is
  // idle); any other family runs one at a time under `run_mu`.
  std::mutex run_mu;
  std::condition_variable state_returned;
  std::vector<void*> idle_states;
  int n_states = 0;
  int parallel = 1;
  int decoding = 1;  // states at once: `parallel`, or fewer where memory bounds them
  // Of the calls running on states: what each takes (the family's call_memory) and the
  // threads they hold, for admitting and sizing the next.
  std::multiset<size_t> running_bytes;
  int threads_busy = 0;
  bool memory_rule = true;  // tests turn it off to run more calls at once than it admits
  // Calls on states of a family whose language-model steps can meet run their one-token
  // steps together (core_state_step); benchmarks turn it off to time both ways.
  bool meet_steps = true;
};

namespace sonus {

// Device settings of every open; fixed for the life of the process.
constexpr bool kOpenUseGpu = true;
constexpr bool kOpenFlashAttn = true;
constexpr int kOpenVerbosity = 0;

// Names what the f32 products run on (sonus_f32_products) in the log, once per process. An
// OPENBLAS_CORETYPE naming a kernel the processor lacks leaves them on ggml's paths (that
// kernel's first product would end the process): a line before it names the kernel and the
// instruction sets the processor lacks.
void note_f32_products();

// sonus_session_open with the verbosity the open passes to families that take one
// (developer tools ask for the load lines).
sonus_session* open_session(const char* model_path, const char* backend, int n_threads, int verbosity);

// How many decoding states the session may hold at once: the states beyond the first may
// add at most half of what one call holds (the weights, what the states share and one
// state), so running calls together costs at most 1.5 times the memory of running them one
// at a time. Unbounded for a family that does not report its memory, and for one that
// reports each call's (calls_within_memory then admits them).
int states_within_memory(const sonus_session& session);

// The same rule over calls: whether one taking `bytes` may start beside those running,
// whose figures beyond the largest may add at most half of the weights, what the states
// share and the largest. The first always may.
bool calls_within_memory(const std::multiset<size_t>& running, size_t bytes, size_t shared);
// How many calls of `bytes` each that rule lets run at once.
int calls_of_size_within_memory(size_t shared, size_t bytes);

// One transcription run on the session's family; null when it fails or the family has no
// transcription.
sonus_result* dispatch(sonus_session& session, const float* samples, int n, const char* language);

// The folder of a model path (up to its last slash or backslash), "." without either.
std::string model_folder(const std::string& model_path);

// A companion model file: the environment variable's value when it is named, set and not
// empty (not checked further); else the first candidate in `folder` that opens for reading;
// else empty.
std::string find_companion_file(const std::string& folder, const char* env_var,
                                const std::vector<std::string>& candidates);

// cosyvoice3's companion files, resolved and loaded in their fixed order. Loaders return
// 0 on success; flow, vocoder and voices are required, the other two optional.
struct cosyvoice3_loaders {
  int (*flow)(void* ctx, const char* path);
  int (*hift)(void* ctx, const char* path);
  int (*voices)(void* ctx, const char* path);
  int (*campplus)(void* ctx, const char* path);
  int (*s3tokenizer)(void* ctx, const char* path);
};
bool load_cosyvoice3_companions(void* ctx, const std::string& model_path, const cosyvoice3_loaders& loaders);

}  // namespace sonus
