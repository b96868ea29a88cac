// voxtral front end, encoder with projector, language-model step and the family's row in
// the engine's table: the engine's voxtral run drives these building blocks.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/decoding_state.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_prompt.h"
#include "engine/families/voxtral/voxtral_impl.h"

namespace {

// Turns samples into log-mel features, features into audio embeddings, and embeddings into logits,
// and offers these steps to the engine through two tables. kOps works on the context's own runtime
// and cache, so its calls share one decoding position. kStateOps takes a state with a runtime and
// cache of its own, while weights, settings and vocabulary still come from the context behind it.
// In both, the cache has to be set up before the language model is stepped, and the position goes
// back to 0 to start over. voxtral_family_ops at the end hands all of this to the engine.
constexpr int kFrames = 3000;  // 30 s: the encoder's only input length

// Moves a result into malloc'd memory so that the caller can release it with free; null if the
// allocation fails.
float* copy_out(const std::vector<float>& v) {
  auto* out = static_cast<float*>(std::malloc(v.size() * sizeof(float)));
  if (out) std::memcpy(out, v.data(), v.size() * sizeof(float));
  return out;
}

}  // namespace

float* voxtral_compute_mel(voxtral_context* c, const float* pcm, int n_samples, int* out_n_mels, int* out_n_frames) {
  if (c == nullptr || pcm == nullptr || n_samples <= 0) return nullptr;
  const voxtral_encoder& e = c->enc;
  // Both tables are optional at load, so this is the first place that needs them.
  if (e.mel_filters == nullptr || e.mel_window == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVoxtralTag, "GGUF missing audio.mel_filters/mel_window — re-convert");
    return nullptr;
  }
  // The weights may sit in GPU memory, so they are copied to the host through the backend and not
  // read through a pointer. A 400-sample window has 400 / 2 + 1 = 201 frequency bins, each with
  // 128 filter weights.
  std::vector<float> window(400), filters(201 * 128);
  ggml_backend_tensor_get(e.mel_window, window.data(), 0, window.size() * sizeof(float));
  ggml_backend_tensor_get(e.mel_filters, filters.data(), 0, filters.size() * sizeof(float));
  int frames = 0;
  const std::vector<float> mel =
      core_whisper_log_mel(pcm, n_samples, window, filters, 128, false, true, kFrames, c->params.n_threads, &frames);
  if (mel.empty() || frames < 1) return nullptr;
  float* out = copy_out(mel);
  // The counts are written only on success; after a null return the caller's variables are
  // unchanged.
  if (out) {
    if (out_n_mels) *out_n_mels = 128;
    if (out_n_frames) *out_n_frames = frames;
  }
  return out;
}

namespace {

// The runtime is a parameter apart from the context so that a state can compute on its own runtime
// with the context's weights. The result has one row per embedding.
float* encode_on(voxtral_context* c, core_runtime& rt, const float* mel, int n_mels, int n_frames, int* out_n_tokens,
                 int* out_dim) {
  if (c == nullptr || mel == nullptr || n_mels <= 0 || n_frames <= 0) return nullptr;
  const voxtral_hparams& h = c->hp;
  // The length must match exactly: the stem halves 3000 frames to 1500, and the position table
  // added to them was loaded with 1500 columns.
  if (n_mels != static_cast<int>(h.n_mels) || n_frames != kFrames) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVoxtralTag, "encoder expects (%u, %d) mel, got (%d, %d)", h.n_mels, kFrames,
                   n_mels, n_frames);
    return nullptr;
  }
  const voxtral_encoder& e = c->enc;
  core_graph g(rt, rt.graph_nodes);
  ggml_context* ctx = g.ctx;
  // ggml puts the fastest-moving dimension first, so the input is one run of 3000 frames per mel
  // band: band m, frame t lies at m * 3000 + t.
  ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kFrames, n_mels);
  ggml_set_name(in, "mel");
  ggml_set_input(in);
  ggml_tensor* x = core_whisper_conv_stem(ctx, in, e.conv1_w, e.conv1_b, e.conv2_w, e.conv2_b);
  x = ggml_add(ctx, x, e.positions);
  voxtral_attn_params p;
  // Equal counts mean every query head has its own key/value head; nothing is shared as in the
  // language model.
  p.n_head = p.n_head_kv = static_cast<int32_t>(h.audio_n_heads);
  p.head_dim = static_cast<int32_t>(h.audio_head_dim);
  p.scale = 1.0f / std::sqrt(static_cast<float>(h.audio_head_dim));
  for (const core_whisper_layer& L : e.layers) x = core_whisper_layer_forward(ctx, x, L, nullptr, p);
  x = core_layer_norm(ctx, x, e.ln_post_w, e.ln_post_b);
  // Four neighbouring frames become one embedding, 1500 / 4 = 375. The null arguments stand where
  // biases would go; the loader looks up none for the projector.
  ggml_tensor* out = core_stack4_projector(ctx, x, e.proj1, nullptr, e.proj2, nullptr);
  // The name is how the result is found again after the compute, just as "mel" ties the input
  // tensor to the caller's array. Rename either one in both places.
  ggml_set_name(out, "encoder_out");
  // Marking the output keeps the graph allocator from reusing its memory before it has been read.
  ggml_set_output(out);
  ggml_build_forward_expand(g.gf, out);
  // Widened to size_t before multiplying; 128 bands come to 128 * 3000 * 4 = 1536000 bytes.
  const size_t bytes = static_cast<size_t>(n_mels) * kFrames * sizeof(float);
  if (!core_runtime_compute(rt, g.gf, {{"mel", mel, bytes}}, "encoder")) return nullptr;
  return core_runtime_output_rows(rt, g.gf, "encoder_out", out_n_tokens, out_dim);
}

}  // namespace

float* voxtral_run_encoder(voxtral_context* c, const float* mel, int n_mels, int n_frames, int* out_n_tokens,
                           int* out_dim) {
  return c ? encode_on(c, c->rt, mel, n_mels, n_frames, out_n_tokens, out_dim) : nullptr;
}

float* voxtral_embed_tokens(voxtral_context* c, const int32_t* ids, int n) {
  return c ? core_decoder_embed(c->rt, c->lm, ids, n) : nullptr;
}

namespace {

// The cache once per allocation, its line naming the device it went to.
bool make_kv(core_kv_cache& kv, const core_runtime& rt, const core_decoder_model& lm, int positions, int verbosity,
             bool cleared) {
  if (positions < 1) return false;
  // Has to be read before the init call, which fills the buffer. A later call on a cache that
  // already has one then logs nothing.
  const bool fresh = kv.buffer == nullptr;
  if (!core_lm_kv_init(kv, rt, lm, positions, 0, cleared)) return false;
  if (fresh && verbosity >= 1) {
    // Keys and values are added before the shift, which rounds down to whole MiB.
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVoxtralTag, "kv cache %d MiB (on %s, hd=%d max=%d n_kv=%d nl=%d)",
                   static_cast<int>((ggml_nbytes(kv.k) + ggml_nbytes(kv.v)) >> 20),
                   ggml_backend_buffer_is_host(kv.buffer) ? "cpu" : "gpu", lm.attn.head_dim, positions, lm.attn.n_head_kv,
                   static_cast<int>(lm.layers.size()));
  }
  return true;
}

}  // namespace

bool voxtral_kv_init(voxtral_context* c, int max_ctx) {
  return c && make_kv(c->kv, c->rt, c->lm, max_ctx, c->params.verbosity, true);
}

void voxtral_kv_reset(voxtral_context* c) {
  // Only the position goes back; the buffer stays allocated and its old contents are left to be
  // overwritten by later steps.
  if (c) c->kv.n_past = 0;
}

// Works on the cache set up by voxtral_kv_init; n_past tells how many positions earlier calls have
// already put there.
float* voxtral_run_llm_kv(voxtral_context* c, const float* embeds, int n, int n_past, int* out_n_rows,
                          int* out_n_vocab) {
  return c ? core_lm_step(c->rt, c->lm, c->kv, embeds, n, n_past, out_n_rows, out_n_vocab) : nullptr;
}

namespace {

// The cast is unchecked. kOps functions must be given a context and kStateOps functions a state,
// or the memory is read as the wrong type.
voxtral_context* as(void* ctx) { return static_cast<voxtral_context*>(ctx); }

// The entries are matched by position, so their order must follow the fields of sonus_llm_ops.
const sonus_llm_ops kOps{
    [](void* c, const float* s, int n, int* bins, int* frames) { return voxtral_compute_mel(as(c), s, n, bins, frames); },
    [](void* c, const float* mel, int bins, int frames, int* n_audio, int* width) {
      return voxtral_run_encoder(as(c), mel, bins, frames, n_audio, width);
    },
    [](void* c, const char* text, int* n) { return voxtral_tokenize(as(c), text, n); },
    [](void* c, const int32_t* ids, int n) { return voxtral_embed_tokens(as(c), ids, n); },
    [](void* c, int positions) { return voxtral_kv_init(as(c), positions); },
    [](void* c) { voxtral_kv_reset(as(c)); },
    [](void* c, const float* e, int n, int past, int* rows, int* vocab) {
      return voxtral_run_llm_kv(as(c), e, n, past, rows, vocab);
    },
    [](void* c, int id, int* len) { return voxtral_token_text(as(c), id, len); },
    2,
};

core_state* st(void* s) { return static_cast<core_state*>(s); }
// A state holds only a pointer to its context, so the context has to outlive the states opened on
// it.
voxtral_context* owner(void* s) { return as(st(s)->ctx); }

// Features, tokenizing and token texts go to the shared context; whatever runs a model graph or
// touches the cache uses the state's own runtime and cache. Entries stay in the same order as in
// kOps.
const sonus_llm_ops kStateOps{
    [](void* s, const float* pcm, int n, int* bins, int* frames) {
      return voxtral_compute_mel(owner(s), pcm, n, bins, frames);
    },
    [](void* s, const float* mel, int bins, int frames, int* n_audio, int* width) {
      return encode_on(owner(s), st(s)->rt, mel, bins, frames, n_audio, width);
    },
    [](void* s, const char* text, int* n) { return voxtral_tokenize(owner(s), text, n); },
    [](void* s, const int32_t* ids, int n) { return core_decoder_embed(st(s)->rt, owner(s)->lm, ids, n); },
    [](void* s, int positions) {
      return make_kv(st(s)->kv, st(s)->rt, owner(s)->lm, positions, owner(s)->params.verbosity, false);
    },
    [](void* s) { st(s)->kv.n_past = 0; },
    [](void* s, const float* e, int n, int past, int* rows, int* vocab) {
      return core_state_step(*st(s), owner(s)->lm, e, n, past, rows, vocab);
    },
    [](void* s, int id, int* len) { return voxtral_token_text(owner(s), id, len); },
    2,
};

// All states of one context are given the address of the same meeting member, which makes it the
// point they have in common.
void* state_open(void* ctx) { return core_state_open(ctx, as(ctx)->rt, &as(ctx)->meeting); }

sonus_result* transcribe_on_state(sonus_session& session, void*, void* state, int n_threads, const float* samples,
                                  int n, const sonus_call& call) {
  // Set before any graph runs, so that this call's thread count applies to its encoder and decoder
  // work.
  core_runtime_set_threads(st(state)->rt, n_threads);
  // Named although nothing reads it afterwards: it has to live until the function returns. An
  // unnamed temporary would be destroyed at the end of this line, before the transcription starts.
  const core_state_call meeting(st(state), session.meet_steps);
  return sonus_build_voxtral_prompt(state, kStateOps, samples, n, call.language.c_str(), session.prompt.c_str(),
                                    session.beam_size, session.max_new_tokens);
}

// The cache of a whole call (the 30 s window's embeddings, the prompt and the tokens it may
// decode) and the largest activations of the encoder and of the prompt's run.
void state_memory(const sonus_session&, void* ctx, size_t* shared, size_t* per_state) {
  const voxtral_context* c = as(ctx);
  const voxtral_hparams& h = c->hp;
  // Weights are counted once for all states, including the fused projections when that buffer
  // exists.
  size_t weights = core_runtime_weight_bytes(c->rt);
  if (c->fused.buffer) weights += ggml_backend_buffer_get_size(c->fused.buffer);
  *shared = weights;
  // Halved by the convolution and then stacked by four, 3000 frames leave 3000 / 8 = 375
  // embeddings.
  const size_t frames = kFrames, audio = frames / 8;
  // 375 + 64 + 528 = 967 positions, which size both the cache and the language model's estimate.
  const size_t positions = audio + 64 + 528;
  const size_t kv =
      positions * core_kv_cache_position_bytes(c->rt, static_cast<int>(h.llm_head_dim),
                                               static_cast<int>(h.llm_n_kv_heads), static_cast<int>(h.llm_n_layers));
  // both stacks run flash attention
  const size_t lm = sonus_state::transformer_bytes(positions, h.llm_d_model, h.llm_ff_dim, 0, positions) +
                    static_cast<size_t>(c->lm.n_vocab_out) * sizeof(float);
  // The encoder works on the 1500 frames left after the convolution. It and the language model run
  // one after the other within a state, so only the larger of the two estimates is added to the
  // cache.
  const size_t enc = sonus_state::transformer_bytes(frames / 2, h.audio_d_model, h.audio_ff_dim, 0, frames / 2);
  *per_state = kv + std::max(lm, enc);
}

// Only options the request marks as given replace the defaults; a thread count below 1 is still
// corrected during the load.
void* open(const sonus_open_request& request) {
  voxtral_context_params p = voxtral_default_params();
  if (request.has_threads) p.n_threads = request.n_threads;
  if (request.has_verbosity) p.verbosity = request.verbosity;
  if (request.has_use_gpu) p.use_gpu = request.use_gpu;
  return voxtral_init_from_file(request.model_path, &p);
}

void close(void* ctx) { voxtral_free(as(ctx)); }

}  // namespace

// A const object at namespace scope is private to its source file in C++; this declaration gives
// it external linkage so that other files can refer to it.
extern const sonus_family_ops voxtral_family_ops;
const sonus_family_ops voxtral_family_ops{
    .open = open,
    .close = close,
    .llm = &kOps,
    .state_open = state_open,
    .state_close = core_state_close,
    .transcribe_on_state = transcribe_on_state,
    .state_memory = state_memory,
};
