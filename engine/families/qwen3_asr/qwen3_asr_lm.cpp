// qwen3-asr language model with its cache, and the family's row in the engine's table: the
// engine's prompt pipeline drives these building blocks.

#include "engine/core/sonus_family.h"
#include "engine/families/qwen3_asr/qwen3_asr_impl.h"

bool qwen3_asr_kv_init(qwen3_asr_context* c, int max_ctx) {
  if (c == nullptr) return false;
  const qwen3_asr_hparams& h = c->hp;
  return core_kv_cache_init(c->kv, c->rt, static_cast<int>(h.llm_head_dim), max_ctx,
                            static_cast<int>(h.llm_n_kv_heads), static_cast<int>(h.llm_n_layers),
                            c->params.verbosity);
}

void qwen3_asr_kv_reset(qwen3_asr_context* c) {
  if (c) c->kv.n_past = 0;
}

float* qwen3_asr_embed_tokens(qwen3_asr_context* c, const int32_t* ids, int n) {
  return c ? core_decoder_embed(c->rt, c->lm, ids, n) : nullptr;
}

float* qwen3_asr_run_llm_kv(qwen3_asr_context* c, const float* embeds, int n_tokens, int n_past, int* out_n_rows,
                            int* out_n_vocab) {
  if (c == nullptr) return nullptr;
  float* logits = core_decoder_step(c->rt, c->lm, c->kv, embeds, n_tokens, n_past);
  if (logits) {
    if (out_n_rows) *out_n_rows = 1;
    if (out_n_vocab) *out_n_vocab = c->lm.n_vocab_out;
  }
  return logits;
}

namespace {

qwen3_asr_context* as(void* ctx) { return static_cast<qwen3_asr_context*>(ctx); }

const sonus_qwen3_ops kOps{
    [](void* c, const float* s, int n, int* bins, int* frames) { return qwen3_asr_compute_mel(as(c), s, n, bins, frames); },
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
const sonus_family_ops qwen3_asr_family_ops{open, close, nullptr, &kOps, nullptr, nullptr, nullptr};
