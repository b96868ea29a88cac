#pragma once
// The seam between the session interface and the model families. One table row per family
// names the backend names it accepts and how a session on it opens, closes and
// transcribes; the audio-LLM families hand over operation tables instead of a transcription
// and the engine runs its own prompt pipeline on them. Adding a family is filling its row's
// operations and a folder under engine/families/.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/core/sonus_decode.h"
#include "engine/core/sonus_result.h"

struct sonus_session;

// What the open passes to a family. The has_* flags say which of the family's default
// parameters the row replaces; the rest keep the family's own defaults.
struct sonus_open_request {
  const char* model_path = nullptr;
  int session_threads = 4;  // for families that take threads through a setter after open
  bool has_threads = false;
  int n_threads = 4;
  bool has_verbosity = false;
  int verbosity = 0;
  bool has_use_gpu = false;
  bool use_gpu = true;
  bool has_flash_attn = false;
  bool flash_attn = true;
};

// One transcription call as the dispatcher sees it.
struct sonus_call {
  std::string language;  // "en" when none was given
  bool language_given = false;
};

// The qwen3-asr prompt pipeline's operations (family context first).
struct sonus_qwen3_ops {
  float* (*compute_mel)(void* ctx, const float* samples, int n, int* out_bins, int* out_frames);
  float* (*run_encoder)(void* ctx, const float* mel, int bins, int frames, int* out_n_audio, int* out_width);
  int32_t* (*tokenize_prompt)(void* ctx, const char* text, int* out_n);
  sonus_embed_fn embed_tokens;
  bool (*kv_init)(void* ctx, int positions);
  void (*kv_reset)(void* ctx);
  sonus_step_fn run_llm_kv;
  const char* (*token_text)(void* ctx, int id);  // owned by the family; empty or null for none
};

// The granite speech prompt pipeline's operations.
struct sonus_granite_ops {
  float* (*compute_mel)(void* ctx, const float* samples, int n, int* out_bins, int* out_frames);
  float* (*run_encoder)(void* ctx, const float* mel, int bins, int frames, int* out_len, int* out_width);
  float* (*run_projector)(void* ctx, const float* enc, int len, int width, int* out_n_audio, int* out_width);
  int (*n_vocab)(void* ctx);  // the model's audio token index
  int (*eos_id)(void* ctx);
  int32_t* (*tokenize)(void* ctx, const char* text, int* out_n);
  sonus_embed_fn embed_tokens;
  bool (*kv_init)(void* ctx, int positions);
  void (*kv_clear)(void* ctx);
  sonus_step_fn run_llm_kv;
  char* (*detokenize)(void* ctx, const int32_t* ids, int n);  // malloc'd
  const char* (*vocab_token)(void* ctx, int id);              // null out of range
};

// The operation table of the voxtral-style run; any family that fills it can use the run.
struct sonus_llm_ops {
  float* (*compute_mel)(void* ctx, const float* samples, int n, int* out_bins, int* out_frames);
  float* (*run_encoder)(void* ctx, const float* mel, int bins, int frames, int* out_n_audio, int* out_width);
  int32_t* (*tokenize)(void* ctx, const char* text, int* out_n);
  sonus_embed_fn embed_tokens;
  bool (*kv_init)(void* ctx, int positions);
  void (*kv_reset)(void* ctx);
  sonus_step_fn run_llm_step;
  sonus_token_bytes_fn token_text;
  int eos_id = 2;
};

// wav2vec2-family CTC models as the logits call needs them.
struct sonus_ctc_model_ops {
  void* (*load)(const char* path);  // null when the file cannot be read as this family
  bool (*forward)(void* ctx, const float* samples, int n, int n_threads, std::vector<float>& logits);
  int (*vocab_size)(void* ctx);
  int (*blank_id)(void* ctx);
  float (*seconds_per_frame)(void* ctx, int sample_rate);
  void (*free)(void* ctx);
};

struct sonus_family_ops {
  void* (*open)(const sonus_open_request& request) = nullptr;  // the family context, or null
  void (*close)(void* ctx) = nullptr;
  // The family's own run; null for families that only open and close, or that use a
  // prompt pipeline below.
  sonus_result* (*transcribe)(sonus_session& session, void* ctx, const float* samples, int n,
                              const sonus_call& call) = nullptr;
  const sonus_qwen3_ops* qwen3 = nullptr;
  const sonus_granite_ops* granite = nullptr;
  const sonus_llm_ops* llm = nullptr;
  const sonus_ctc_model_ops* ctc = nullptr;
  // Families that keep their decoding state (caches, schedulers, buffers) apart from the
  // weights fill these three. A session then runs several calls at once, each on a state of
  // its own, with the weights loaded once; the others run calls one at a time.
  void* (*state_open)(void* ctx) = nullptr;  // null on failure
  void (*state_close)(void* state) = nullptr;
  sonus_result* (*transcribe_on_state)(sonus_session& session, void* ctx, void* state, int n_threads,
                                       const float* samples, int n, const sonus_call& call) = nullptr;
  // Bytes the context holds once (weights and what its states share) and the most one more
  // state takes under the session's settings; bounds how many states run at once.
  void (*state_memory)(const sonus_session& session, void* ctx, size_t* shared, size_t* per_state) = nullptr;
  // Bytes one call on a state takes for a chunk of `n_samples` (16 kHz): its caches and
  // compute buffers as that chunk sizes them (per_state is this for the longest chunk). A
  // family that fills it frees the compute buffers when each call ends, and the session
  // then admits calls by their own chunks rather than by the longest.
  size_t (*call_memory)(const sonus_session& session, void* ctx, int n_samples) = nullptr;
  // What a loaded context holds, as one JSON object (malloc'd, freed with free): settings,
  // vocabulary size, the tensors its run binds and those it misses, backends and caches.
  char* (*describe)(void* ctx) = nullptr;
};

// Copies the settings the row passes into a family's parameter record; a setting the record
// has no field for is left out.
template <class P>
void sonus_apply_open_request(const sonus_open_request& r, P& p) {
  if (r.has_threads) p.n_threads = r.n_threads;
  if (r.has_verbosity) p.verbosity = r.verbosity;
  if (r.has_use_gpu) p.use_gpu = r.use_gpu;
  if constexpr (requires { p.flash_attn; }) {
    if (r.has_flash_attn) p.flash_attn = r.flash_attn;
  }
}

// The operations of a family that only loads and frees, from its own four calls: open
// applies the row's settings to the family's defaults.
template <auto defaults, auto init, auto release, auto describe>
constexpr sonus_family_ops sonus_load_only_ops() {
  using context = std::remove_pointer_t<decltype(init(nullptr, defaults()))>;
  sonus_family_ops ops;
  ops.open = [](const sonus_open_request& request) -> void* {
    auto p = defaults();
    sonus_apply_open_request(request, p);
    return init(request.model_path, p);
  };
  ops.close = [](void* ctx) { release(static_cast<context*>(ctx)); };
  ops.describe = [](void* ctx) { return describe(static_cast<context*>(ctx)); };
  return ops;
}

// Device settings a row passes to its family's open.
enum : unsigned { kPassThreads = 1, kPassVerbosity = 2, kPassGpu = 4, kPassFlashAttn = 8 };

struct sonus_family_row {
  const char* family;                   // the family's name, also its message prefix
  std::vector<std::string_view> names;  // accepted backend names, exact bytes
  bool omniasr_prefix;                  // also any name of 7+ bytes that begins with "omniasr"
  const char* canonical;                // the stored backend name; null keeps the given one
  unsigned settings;                    // kPass* bits
  int fixed_verbosity;                  // >= 0: passed as the verbosity whatever the open setting
  const sonus_family_ops* ops;          // null until the family is built
};

namespace sonus {

// Backend names advertised by sonus_list_backends, in order, joined by commas.
const std::string& backend_list();

// The table, in the order names are checked.
const std::vector<sonus_family_row>& family_rows();
// The first row that accepts `backend`, or null.
const sonus_family_row* find_family(std::string_view backend);

// Replaces a family's operations (null: not built) and gives the previous ones back. Only
// tests call it, to stand fakes in for families that need real model weights.
const sonus_family_ops* set_family_ops(std::string_view family, const sonus_family_ops* ops);

}  // namespace sonus
