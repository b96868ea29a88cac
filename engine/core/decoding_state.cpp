#include "engine/core/decoding_state.h"

#include <algorithm>

#include "engine/core/sonus_session.h"

core_state* core_state_open(void* ctx, const core_runtime& shared) {
  auto* s = new core_state;
  s->ctx = ctx;
  if (!core_runtime_fork(s->rt, shared)) {
    core_state_close(s);
    return nullptr;
  }
  return s;
}

void core_state_close(void* state) {
  auto* s = static_cast<core_state*>(state);
  if (s == nullptr) return;
  core_kv_cache_free(s->kv);
  core_runtime_free(s->tower_rt);
  core_runtime_free(s->rt);
  delete s;
}

bool core_lm_kv_init(core_kv_cache& kv, const core_runtime& rt, const core_decoder_model& m, int positions,
                     int verbosity, bool cleared) {
  return core_kv_cache_init(kv, rt, m.attn.head_dim, positions, m.attn.n_head_kv, static_cast<int>(m.layers.size()),
                            verbosity, cleared);
}

float* core_lm_step(core_runtime& rt, const core_decoder_model& m, core_kv_cache& kv, const float* embeds, int n,
                    int n_past, int* out_rows, int* out_vocab) {
  if (n_past < 0) return nullptr;
  float* logits = core_decoder_step(rt, m, kv, embeds, n, n_past);
  if (logits) {
    if (out_rows) *out_rows = 1;
    if (out_vocab) *out_vocab = m.n_vocab_out;
  }
  return logits;
}

namespace sonus_state {

double seconds_of(int n_samples) { return std::max(n_samples, 0) / 16000.0; }

size_t fastconformer_bytes(const fastconformer_hparams& h, double seconds) {
  const size_t f = sizeof(float);
  const size_t frames = static_cast<size_t>(seconds * h.sample_rate) / std::max<uint32_t>(h.hop_length, 1) + 1;
  // the first convolution keeps every channel at half the frames and half the bins; the
  // next one reads it while writing a quarter as much
  const size_t first = static_cast<size_t>(h.subsampling_channels) * (frames / 2 + 1) * (h.n_mels / 2 + 1) * f;
  const size_t sub = first + first / 4;
  const size_t t = frames / std::max<uint32_t>(h.subsampling_factor, 1) + 1;
  // relative positions double the keys of the position scores
  const size_t layer = transformer_bytes(t, h.d_model, h.ff_dim, h.n_heads, 3 * t);
  const size_t host = (frames * h.n_mels + t * h.d_model) * f;
  return std::max(sub, layer) + host;
}

size_t cross_decoder_bytes(size_t t_enc, size_t layers, size_t d, size_t heads, size_t rows, size_t position_bytes) {
  const size_t cross = 2 * t_enc * layers * d * sizeof(ggml_fp16_t);
  return cross + rows * position_bytes + rows * t_enc * heads * sizeof(float);
}

size_t decoded_rows(const sonus_session& session, size_t max_ctx) {
  constexpr size_t kPromptRows = 32;  // task and language tokens, far above any prompt's
  if (session.max_new_tokens <= 0) return max_ctx;
  return std::min(max_ctx, static_cast<size_t>(session.max_new_tokens) + kPromptRows);
}

size_t transformer_bytes(size_t rows, size_t d, size_t ff, size_t heads, size_t keys) {
  const size_t f = sizeof(float);
  return rows * f * (2 * ff + 8 * d) + 2 * heads * rows * keys * f;
}

}  // namespace sonus_state
