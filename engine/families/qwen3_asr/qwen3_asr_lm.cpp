// qwen3-asr language model with its cache, and the family's row in the engine's table: the
// engine's prompt pipeline drives these building blocks.

#include <algorithm>

#include "engine/core/decoding_state.h"
#include "engine/core/sonus_prompt.h"
#include "engine/core/sonus_session.h"
#include "engine/families/qwen3_asr/qwen3_asr_impl.h"

bool qwen3_asr_kv_init(qwen3_asr_context* c, int max_ctx) {
  return c != nullptr && core_lm_kv_init(c->kv, c->rt, c->lm, max_ctx, c->params.verbosity, true);
}

void qwen3_asr_kv_reset(qwen3_asr_context* c) {
  if (c) c->kv.n_past = 0;
}

float* qwen3_asr_embed_tokens(qwen3_asr_context* c, const int32_t* ids, int n) {
  return c ? core_decoder_embed(c->rt, c->lm, ids, n) : nullptr;
}

float* qwen3_asr_run_llm_kv(qwen3_asr_context* c, const float* embeds, int n_tokens, int n_past, int* out_n_rows,
                            int* out_n_vocab) {
  return c ? core_lm_step(c->rt, c->lm, c->kv, embeds, n_tokens, n_past, out_n_rows, out_n_vocab) : nullptr;
}

namespace {

qwen3_asr_context* as(void* ctx) { return static_cast<qwen3_asr_context*>(ctx); }

const sonus_qwen3_ops kOps{
    [](void* c, const float* s, int n, int* bins, int* frames) {
      return qwen3_asr_compute_mel(as(c), s, n, bins, frames);
    },
    [](void* c, const float* mel, int bins, int frames, int* n_audio, int* width) {
      return qwen3_asr_run_encoder(as(c), mel, bins, frames, n_audio, width);
    },
    [](void* c, const char* text, int* n) { return qwen3_asr_tokenize_prompt(as(c), text, n); },
    [](void* c, const int32_t* ids, int n) { return qwen3_asr_embed_tokens(as(c), ids, n); },
    [](void* c, int positions) { return qwen3_asr_kv_init(as(c), positions); },
    [](void* c) { qwen3_asr_kv_reset(as(c)); },
    [](void* c, const float* e, int n, int past, int* rows, int* vocab) {
      return qwen3_asr_run_llm_kv(as(c), e, n, past, rows, vocab);
    },
    [](void* c, int id) { return qwen3_asr_token_text(as(c), id); },
};

core_state* st(void* state) { return static_cast<core_state*>(state); }
qwen3_asr_context* owner(void* state) { return as(st(state)->ctx); }

// The same building blocks over a decoding state: the weights are the context's, every graph
// runs on the state's runtime and cache.
const sonus_qwen3_ops kStateOps{
    [](void* s, const float* pcm, int n, int* bins, int* frames) {
      return qwen3_asr_compute_mel(owner(s), pcm, n, bins, frames);
    },
    [](void* s, const float* mel, int bins, int frames, int* n_audio, int* width) {
      float* out = qwen3_asr_encode_on(owner(s), st(s)->rt, &st(s)->tower_rt, mel, bins, frames, n_audio, width);
      // the encoder's buffers would otherwise stay beside the cache and the language model's
      if (st(s)->lean) core_runtime_release_buffers(st(s)->tower_rt);
      return out;
    },
    [](void* s, const char* text, int* n) { return qwen3_asr_tokenize_prompt(owner(s), text, n); },
    [](void* s, const int32_t* ids, int n) { return core_decoder_embed(st(s)->rt, owner(s)->lm, ids, n); },
    [](void* s, int positions) {
      return core_lm_kv_init(st(s)->kv, st(s)->rt, owner(s)->lm, positions, owner(s)->params.verbosity, false);
    },
    [](void* s) { st(s)->kv.n_past = 0; },
    [](void* s, const float* e, int n, int past, int* rows, int* vocab) {
      return core_state_step(*st(s), owner(s)->lm, e, n, past, rows, vocab);
    },
    [](void* s, int id) { return qwen3_asr_token_text(owner(s), id); },
};

void* state_open(void* ctx) {
  // the tower is loaded now, so that what the states share is known before they run
  qwen3_asr_tower(as(ctx));
  return core_state_open(ctx, as(ctx)->rt, &as(ctx)->meeting);
}

sonus_result* transcribe_on_state(sonus_session& session, void*, void* state, int n_threads, const float* samples,
                                  int n, const sonus_call&) {
  core_runtime_set_threads(st(state)->rt, n_threads);
  // Side by side, what one state kept from its last call would sit beside the next call's
  // encoder in every other: each lets its buffers go between stages and holds nothing idle.
  // One call at a time keeps them for the next call, which then takes no new pages.
  st(state)->lean = session.decoding > 1;
  sonus_result* r;
  {
    const core_state_call meeting(st(state), session.meet_steps);
    r = sonus::qwen3_prompt_pipeline(session, state, kStateOps, samples, n);
  }
  if (st(state)->lean) {
    core_kv_cache_free(st(state)->kv);
    core_runtime_release_buffers(st(state)->rt);
  }
  return r;
}

// What a call of `seconds` fills: its audio embeddings, the prompt around them and the
// tokens it may decode, in the cache, plus the largest activations of the encoder and of
// the prompt's run through the language model.
size_t call_bytes(const sonus_session& session, const qwen3_asr_context& c, double seconds) {
  const qwen3_asr_hparams& h = c.hp;
  const audio_encoder_hparams& a = c.audio;
  const auto frames = static_cast<size_t>(seconds * a.sample_rate) / std::max<uint32_t>(a.hop_length, 1) + 1;
  const size_t d = 2 * static_cast<size_t>(std::max<uint32_t>(a.n_window, 1));  // frames a chunk
  const size_t windows = (frames + d - 1) / d;
  const size_t audio = windows * audio_encoder_tokens_per_chunk(a.n_window);
  const size_t limit = session.max_new_tokens < 1 ? 256 : static_cast<size_t>(session.max_new_tokens);
  const size_t positions = audio + 64 + limit;
  const size_t kv =
      positions * core_kv_cache_position_bytes(c.rt, static_cast<int>(h.llm_head_dim),
                                               static_cast<int>(h.llm_n_kv_heads), static_cast<int>(h.llm_n_layers));
  const size_t f = sizeof(float);
  const size_t lm = positions * f * (3 * h.llm_ff_dim + 8 * h.llm_d_model) + static_cast<size_t>(h.vocab_size) * f;
  // the convolutions run a few chunks at a time: the first one's output and its biased copy
  // live beside the second one's unfolded input (nine taps of every channel)
  const size_t at_once = std::min<size_t>(windows, audio_tower_stem_chunks(static_cast<int64_t>(windows))),
               f1 = (a.n_mels + 1) / 2, f2 = (f1 + 1) / 2;
  const size_t conv = at_once * a.conv_ch * f * (2 * f1 * (d / 2) + 9 * f2 * (d / 4));
  const size_t enc = std::max(audio * f * (3 * a.ff_dim + 8 * a.d_model) + audio * audio * a.n_heads * f, conv);
  // side by side, a state lets the encoder's buffers go before the language model runs
  return sonus_state::kRuntimeBytes + std::max(enc, kv + lm);
}

void state_memory(const sonus_session& session, void* ctx, size_t* shared, size_t* per_state) {
  qwen3_asr_context* c = as(ctx);
  // The tower maps the same file and reads only its own tensors from it: the file counts once.
  size_t weights = core_runtime_weight_bytes(c->rt);
  if (c->fused.buffer) weights += ggml_backend_buffer_get_size(c->fused.buffer);
  *shared = weights;
  *per_state = call_bytes(session, *c, sonus_state::kChunkSeconds);
}

size_t call_memory(const sonus_session& session, void* ctx, int n) {
  return call_bytes(session, *as(ctx), sonus_state::seconds_of(n));
}

void* open(const sonus_open_request& request) {
  qwen3_asr_context_params p = qwen3_asr_default_params();
  if (request.has_threads) p.n_threads = request.n_threads;
  if (request.has_verbosity) p.verbosity = request.verbosity;
  if (request.has_use_gpu) p.use_gpu = request.use_gpu;
  return qwen3_asr_init_from_file(request.model_path, &p);
}

void close(void* ctx) { qwen3_asr_free(as(ctx)); }

}  // namespace

extern const sonus_family_ops qwen3_asr_family_ops;
const sonus_family_ops qwen3_asr_family_ops{
    .open = open,
    .close = close,
    .qwen3 = &kOps,
    .state_open = state_open,
    .state_close = core_state_close,
    .transcribe_on_state = transcribe_on_state,
    .state_memory = state_memory,
    .call_memory = call_memory,
};
