// voxtral front end, encoder with projector, language-model step and the family's row in
// the engine's table: the engine's voxtral run drives these building blocks.

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/families/voxtral/voxtral_impl.h"

namespace {

constexpr int kFrames = 3000;  // 30 s: the encoder's only input length

float* copy_out(const std::vector<float>& v) {
  auto* out = static_cast<float*>(std::malloc(v.size() * sizeof(float)));
  if (out) std::memcpy(out, v.data(), v.size() * sizeof(float));
  return out;
}

}  // namespace

float* voxtral_compute_mel(voxtral_context* c, const float* pcm, int n_samples, int* out_n_mels, int* out_n_frames) {
  if (c == nullptr || pcm == nullptr || n_samples <= 0) return nullptr;
  const voxtral_encoder& e = c->enc;
  if (e.mel_filters == nullptr || e.mel_window == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVoxtralTag, "GGUF missing audio.mel_filters/mel_window — re-convert");
    return nullptr;
  }
  std::vector<float> window(400), filters(201 * 128);
  ggml_backend_tensor_get(e.mel_window, window.data(), 0, window.size() * sizeof(float));
  ggml_backend_tensor_get(e.mel_filters, filters.data(), 0, filters.size() * sizeof(float));
  int frames = 0;
  const std::vector<float> mel =
      core_whisper_log_mel(pcm, n_samples, window, filters, 128, false, true, kFrames, c->params.n_threads, &frames);
  if (mel.empty() || frames < 1) return nullptr;
  float* out = copy_out(mel);
  if (out) {
    if (out_n_mels) *out_n_mels = 128;
    if (out_n_frames) *out_n_frames = frames;
  }
  return out;
}

float* voxtral_run_encoder(voxtral_context* c, const float* mel, int n_mels, int n_frames, int* out_n_tokens,
                           int* out_dim) {
  if (c == nullptr || mel == nullptr || n_mels <= 0 || n_frames <= 0) return nullptr;
  const voxtral_hparams& h = c->hp;
  if (n_mels != static_cast<int>(h.n_mels) || n_frames != kFrames) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVoxtralTag, "encoder expects (%u, %d) mel, got (%d, %d)", h.n_mels, kFrames,
                   n_mels, n_frames);
    return nullptr;
  }
  const voxtral_encoder& e = c->enc;
  core_graph g(c->rt, c->rt.graph_nodes);
  ggml_context* ctx = g.ctx;
  ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kFrames, n_mels);
  ggml_set_name(in, "mel");
  ggml_set_input(in);
  ggml_tensor* x = core_whisper_conv_stem(ctx, in, e.conv1_w, e.conv1_b, e.conv2_w, e.conv2_b);
  x = ggml_add(ctx, x, e.positions);
  voxtral_attn_params p;
  p.n_head = p.n_head_kv = static_cast<int32_t>(h.audio_n_heads);
  p.head_dim = static_cast<int32_t>(h.audio_head_dim);
  p.scale = 1.0f / std::sqrt(static_cast<float>(h.audio_head_dim));
  for (const core_whisper_layer& L : e.layers) x = core_whisper_layer_forward(ctx, x, L, nullptr, p);
  x = core_layer_norm(ctx, x, e.ln_post_w, e.ln_post_b);
  ggml_tensor* out = core_stack4_projector(ctx, x, e.proj1, nullptr, e.proj2, nullptr);
  ggml_set_name(out, "encoder_out");
  ggml_set_output(out);
  ggml_build_forward_expand(g.gf, out);
  const size_t bytes = static_cast<size_t>(n_mels) * kFrames * sizeof(float);
  if (!core_runtime_compute(c->rt, g.gf, {{"mel", mel, bytes}}, "encoder")) return nullptr;
  return core_runtime_output_rows(c->rt, g.gf, "encoder_out", out_n_tokens, out_dim);
}

float* voxtral_embed_tokens(voxtral_context* c, const int32_t* ids, int n) {
  return c ? core_decoder_embed(c->rt, c->lm, ids, n) : nullptr;
}

bool voxtral_kv_init(voxtral_context* c, int max_ctx) {
  if (c == nullptr || max_ctx < 1) return false;
  const voxtral_hparams& h = c->hp;
  return core_kv_cache_init(c->kv, c->rt, static_cast<int>(h.llm_head_dim), max_ctx, static_cast<int>(h.llm_n_kv_heads),
                            static_cast<int>(h.llm_n_layers), c->params.verbosity);
}

void voxtral_kv_reset(voxtral_context* c) {
  if (c) c->kv.n_past = 0;
}

float* voxtral_run_llm_kv(voxtral_context* c, const float* embeds, int n, int n_past, int* out_n_rows,
                          int* out_n_vocab) {
  if (c == nullptr || n_past < 0) return nullptr;
  float* logits = core_decoder_step(c->rt, c->lm, c->kv, embeds, n, n_past);
  if (logits) {
    if (out_n_rows) *out_n_rows = 1;
    if (out_n_vocab) *out_n_vocab = c->lm.n_vocab_out;
  }
  return logits;
}

namespace {

voxtral_context* as(void* ctx) { return static_cast<voxtral_context*>(ctx); }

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

void* open(const sonus_open_request& request) {
  voxtral_context_params p = voxtral_default_params();
  if (request.has_threads) p.n_threads = request.n_threads;
  if (request.has_verbosity) p.verbosity = request.verbosity;
  if (request.has_use_gpu) p.use_gpu = request.use_gpu;
  return voxtral_init_from_file(request.model_path, &p);
}

void close(void* ctx) { voxtral_free(as(ctx)); }

}  // namespace

extern const sonus_family_ops voxtral_family_ops;
const sonus_family_ops voxtral_family_ops{open, close, nullptr, nullptr, nullptr, &kOps, nullptr};
