// granite-speech language model with its cache, the prompt tokenizer and detokenizer, and
// the family's row in the engine's table: the engine's prompt pipeline drives these blocks.

#include <cstdlib>
#include <cstring>

#include "engine/core/sonus_family.h"
#include "engine/families/granite_speech/granite_speech_impl.h"

bool granite_speech_kv_init(granite_speech_context* c, int n_ctx) {
  if (c == nullptr || n_ctx < 1) return false;
  const granite_speech_hparams& h = c->hp;
  return core_kv_cache_init(c->kv, c->rt, static_cast<int>(h.llm_head_dim), n_ctx, static_cast<int>(h.llm_n_kv_heads),
                            static_cast<int>(h.llm_n_layers), c->params.verbosity);
}

void granite_speech_kv_clear(granite_speech_context* c) {
  if (c == nullptr || c->kv.buffer == nullptr) return;
  ggml_backend_buffer_clear(c->kv.buffer, 0);
  c->kv.n_past = 0;
}

float* granite_speech_embed_tokens(granite_speech_context* c, const int32_t* ids, int n) {
  return c ? core_decoder_embed(c->rt, c->lm, ids, n) : nullptr;
}

float* granite_speech_run_llm_kv(granite_speech_context* c, const float* embeds, int n, int n_past, int* out_rows,
                                 int* out_vocab) {
  if (c == nullptr) return nullptr;
  // refuses rows beyond the cache instead of writing past it
  float* logits = core_decoder_step(c->rt, c->lm, c->kv, embeds, n, n_past);
  if (logits) {
    if (out_rows) *out_rows = 1;
    if (out_vocab) *out_vocab = c->lm.n_vocab_out;
  }
  return logits;
}

int32_t* granite_speech_tokenize(granite_speech_context* c, const char* text, int* out_count) {
  if (out_count) *out_count = 0;
  if (c == nullptr || text == nullptr) return nullptr;
  const std::vector<int32_t> ids = core_bpe_tokenize_words(c->token_to_id, c->merges, c->specials, text);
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
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

const char* granite_speech_vocab_token(const granite_speech_context* c, int32_t id) {
  if (c == nullptr || id < 0 || static_cast<size_t>(id) >= c->tokens.size()) return "";
  return c->tokens[static_cast<size_t>(id)].c_str();
}

namespace {

granite_speech_context* as(void* ctx) { return static_cast<granite_speech_context*>(ctx); }

const sonus_granite_ops kOps{
    [](void* c, const float* s, int n, int* width, int* rows) { return granite_speech_compute_mel(as(c), s, n, width, rows); },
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

void* open(const sonus_open_request& request) {
  granite_speech_context_params p = granite_speech_default_params();
  if (request.has_threads) p.n_threads = request.n_threads;
  if (request.has_verbosity) p.verbosity = request.verbosity;
  if (request.has_use_gpu) p.use_gpu = request.use_gpu;
  if (request.has_flash_attn) p.flash_attn = request.flash_attn;
  return granite_speech_init_from_file(request.model_path, &p);
}

void close(void* ctx) { granite_speech_free(as(ctx)); }

}  // namespace

extern const sonus_family_ops granite_speech_family_ops;
const sonus_family_ops granite_speech_family_ops{open, close, nullptr, nullptr, &kOps, nullptr, nullptr};
