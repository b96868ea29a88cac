// granite-speech language model with its cache, the prompt tokenizer and detokenizer, and
// the family's row in the engine's table: the engine's prompt pipeline drives these blocks.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/core/decoding_state.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_prompt.h"
#include "engine/families/granite_speech/granite_speech_impl.h"

// Exposes the tokenizer, the embedding, the cached language-model step and two tables of callbacks
// through which the prompt pipeline drives the model. One table takes the context as its handle
// and works on the context's own runtime and cache. The other takes a decoding state, runs on that
// state's runtime and cache, and reaches weights, vocabulary and parameters through the state's
// owner. A cache must be initialised before steps are run, and the steps then advance through its
// positions. The family row at the end publishes the entry points.
bool granite_speech_kv_init(granite_speech_context* c, int n_ctx) {
  return c != nullptr && n_ctx >= 1 && core_lm_kv_init(c->kv, c->rt, c->lm, n_ctx, c->params.verbosity, true);
}

void granite_speech_kv_clear(granite_speech_context* c) {
  // Without an allocated cache there is nothing to clear, so calling this before the init does
  // nothing.
  if (c == nullptr || c->kv.buffer == nullptr) return;
  ggml_backend_buffer_clear(c->kv.buffer, 0);
  c->kv.n_past = 0;
}

float* granite_speech_embed_tokens(granite_speech_context* c, const int32_t* ids, int n) {
  return c ? core_decoder_embed(c->rt, c->lm, ids, n) : nullptr;
}

float* granite_speech_run_llm_kv(granite_speech_context* c, const float* embeds, int n, int n_past, int* out_rows,
                                 int* out_vocab) {
  // refuses rows beyond the cache instead of writing past it
  return c ? core_lm_step(c->rt, c->lm, c->kv, embeds, n, n_past, out_rows, out_vocab) : nullptr;
}

int32_t* granite_speech_tokenize(granite_speech_context* c, const char* text, int* out_count) {
  // Zeroed before the checks, so a caller who ignores the null return still sees a count of 0.
  if (out_count) *out_count = 0;
  if (c == nullptr || text == nullptr) return nullptr;
  const std::vector<int32_t> ids = core_bpe_tokenize_words(c->token_to_id, c->merges, c->specials, text);
  // At least one element is allocated, because malloc(0) may return null and an empty text would
  // then look like a failure. Empty text gives a non-null pointer with count 0.
  auto* out = static_cast<int32_t*>(std::malloc(std::max<size_t>(1, ids.size()) * sizeof(int32_t)));
  if (out == nullptr) return nullptr;
  if (!ids.empty()) std::memcpy(out, ids.data(), ids.size() * sizeof(int32_t));
  if (out_count) *out_count = static_cast<int>(ids.size());
  return out;
}

char* granite_speech_detokenize(granite_speech_context* c, const int32_t* ids, int n) {
  if (c == nullptr || ids == nullptr || n < 1) return nullptr;
  std::string text;
  core_bpe_join_tokens(text, c->tokens, ids, n);
  // One byte more for the terminator. The text may itself hold zero bytes, which are copied too,
  // but the length is not returned.
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

const char* granite_speech_vocab_token(const granite_speech_context* c, int32_t id) {
  // An id outside the vocabulary gives an empty string rather than null. The pointer for a valid
  // id belongs to the context and dies with it.
  if (c == nullptr || id < 0 || static_cast<size_t>(id) >= c->tokens.size()) return "";
  return c->tokens[static_cast<size_t>(id)].c_str();
}

namespace {

granite_speech_context* as(void* ctx) { return static_cast<granite_speech_context*>(ctx); }

// The entries are matched to the struct's fields by position, so their order must follow the
// declaration of sonus_granite_ops, here and in the table for states.
const sonus_granite_ops kOps{
    [](void* c, const float* s, int n, int* width, int* rows) {
      return granite_speech_compute_mel(as(c), s, n, width, rows);
    },
    [](void* c, const float* f, int width, int rows, int* len, int* w) {
      return granite_speech_run_encoder(as(c), f, width, rows, len, w);
    },
    [](void* c, const float* e, int len, int width, int* n_audio, int* w) {
      return granite_speech_run_projector(as(c), e, len, width, n_audio, w);
    },
    [](void* c) { return granite_speech_audio_token_id(as(c)); },
    [](void* c) { return granite_speech_eos_id(as(c)); },
    [](void* c, const char* text, int* n) { return granite_speech_tokenize(as(c), text, n); },
    [](void* c, const int32_t* ids, int n) { return granite_speech_embed_tokens(as(c), ids, n); },
    [](void* c, int positions) { return granite_speech_kv_init(as(c), positions); },
    [](void* c) { granite_speech_kv_clear(as(c)); },
    [](void* c, const float* e, int n, int past, int* rows, int* vocab) {
      return granite_speech_run_llm_kv(as(c), e, n, past, rows, vocab);
    },
    [](void* c, const int32_t* ids, int n) { return granite_speech_detokenize(as(c), ids, n); },
    [](void* c, int id) { return granite_speech_vocab_token(as(c), id); },
};

core_state* st(void* s) { return static_cast<core_state*>(s); }
// A state keeps its context as an untyped pointer; weights, vocabulary and parameters are read
// through it.
granite_speech_context* owner(void* s) { return as(st(s)->ctx); }

// Here the handle is a state, not a context; passing the wrong one would compile, since both
// arrive as void*. Clearing only rewinds n_past and leaves the buffer's bytes in place, unlike
// granite_speech_kv_clear, which zeroes them as well.
const sonus_granite_ops kStateOps{
    [](void* s, const float* pcm, int n, int* width, int* rows) {
      return granite_speech_compute_mel(owner(s), pcm, n, width, rows);
    },
    [](void* s, const float* f, int width, int rows, int* len, int* w) {
      return granite_speech_encode_on(owner(s), st(s)->rt, f, width, rows, len, w);
    },
    [](void* s, const float* e, int len, int width, int* n_audio, int* w) {
      return granite_speech_project_on(owner(s), st(s)->rt, e, len, width, n_audio, w);
    },
    [](void* s) { return granite_speech_audio_token_id(owner(s)); },
    [](void* s) { return granite_speech_eos_id(owner(s)); },
    [](void* s, const char* text, int* n) { return granite_speech_tokenize(owner(s), text, n); },
    [](void* s, const int32_t* ids, int n) { return core_decoder_embed(st(s)->rt, owner(s)->lm, ids, n); },
    [](void* s, int positions) {
      // The position check is repeated because this path goes straight to the engine and bypasses
      // granite_speech_kv_init.
      return positions >= 1 &&
             core_lm_kv_init(st(s)->kv, st(s)->rt, owner(s)->lm, positions, owner(s)->params.verbosity, false);
    },
    [](void* s) { st(s)->kv.n_past = 0; },
    [](void* s, const float* e, int n, int past, int* rows, int* vocab) {
      return core_state_step(*st(s), owner(s)->lm, e, n, past, rows, vocab);
    },
    [](void* s, const int32_t* ids, int n) { return granite_speech_detokenize(owner(s), ids, n); },
    [](void* s, int id) { return granite_speech_vocab_token(owner(s), id); },
};

// The state gets the address of the context's meeting, which its calls share, so the context must
// outlive the states opened on it.
void* state_open(void* ctx) { return core_state_open(ctx, as(ctx)->rt, &as(ctx)->meeting); }

sonus_result* transcribe_on_state(sonus_session& session, void*, void* state, int n_threads, const float* samples,
                                  int n, const sonus_call&) {
  // The thread count goes to the state's runtime, leaving the context's own setting alone.
  core_runtime_set_threads(st(state)->rt, n_threads);
  // Needs a name: a temporary would be destroyed at the end of this statement, while this object
  // lives until the pipeline has returned.
  const core_state_call meeting(st(state), session.meet_steps);
  return sonus::granite_prompt_pipeline(session, state, kStateOps, samples, n);
}

// The cache of a 30 s call (its audio tokens, the prompt and the tokens it may decode) and
// the largest activations of the encoder and of the prompt's run.
void state_memory(const sonus_session& session, void* ctx, size_t* shared, size_t* per_state) {
  const granite_speech_context* c = as(ctx);
  const granite_speech_hparams& h = c->hp;
  size_t weights = core_runtime_weight_bytes(c->rt);
  // The relative-position lookups sit in a buffer of their own, which may be absent; they are
  // shared like the weights.
  if (c->enc.rel.buffer) weights += ggml_backend_buffer_get_size(c->enc.rel.buffer);
  *shared = weights;
  // For 30 s this is 30 × 100 / 2 = 1500 rows.
  const size_t frames = static_cast<size_t>(sonus_state::kChunkSeconds) * 100 / 2;  // stacked feature frames
  // The +1 covers a partly filled last window: 1500 / 15 + 1 = 101. The max keeps a window size of
  // 0 from dividing by zero.
  const size_t windows = frames / std::max<uint32_t>(h.window_size, 1) + 1;
  // With three queries per window, 101 windows give 303 audio positions.
  const size_t audio = windows * static_cast<size_t>(c->proj.query ? c->proj.query->ne[1] : 1);
  // A session limit below 1 counts as 200 tokens here.
  const size_t limit = session.max_new_tokens < 1 ? 200 : static_cast<size_t>(session.max_new_tokens);
  // Continuing the example: 303 + 64 + 200 = 567 positions.
  const size_t positions = audio + 64 + limit;
  const size_t kv =
      positions * core_kv_cache_position_bytes(c->rt, static_cast<int>(h.llm_head_dim),
                                               static_cast<int>(h.llm_n_kv_heads), static_cast<int>(h.llm_n_layers));
  // both stacks run flash attention
  const size_t lm = sonus_state::transformer_bytes(positions, h.llm_d_model, h.llm_ff_dim, 0, positions) +
                    static_cast<size_t>(c->lm.n_vocab_out) * sizeof(float);
  // Encoder and language-model activations are compared and the larger one is counted, not their
  // sum; the cache is added on top.
  const size_t enc = sonus_state::transformer_bytes(frames, h.enc_d_model, 4 * h.enc_d_model, 0, h.enc_context_size) +
                     frames * static_cast<size_t>(h.proj_encoder_hidden_size) * sizeof(float);
  *per_state = kv + std::max(lm, enc);
}

void* open(const sonus_open_request& request) {
  // Starts from the defaults and replaces only what the request marks as given, so an unset field
  // is not mistaken for a zero or a false.
  granite_speech_context_params p = granite_speech_default_params();
  if (request.has_threads) p.n_threads = request.n_threads;
  if (request.has_verbosity) p.verbosity = request.verbosity;
  if (request.has_use_gpu) p.use_gpu = request.use_gpu;
  if (request.has_flash_attn) p.flash_attn = request.flash_attn;
  return granite_speech_init_from_file(request.model_path, &p);
}

void close(void* ctx) { granite_speech_free(as(ctx)); }

}  // namespace

// A const object at namespace scope has internal linkage in C++; this declaration makes the
// definition below visible to other translation units.
extern const sonus_family_ops granite_speech_family_ops;
const sonus_family_ops granite_speech_family_ops{
    .open = open,
    .close = close,
    .granite = &kOps,
    .state_open = state_open,
    .state_close = core_state_close,
    .transcribe_on_state = transcribe_on_state,
    .state_memory = state_memory,
};
