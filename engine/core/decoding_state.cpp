#include "engine/core/decoding_state.h"

#include <algorithm>

#include "engine/core/sonus_session.h"

core_state* core_state_open(void* ctx, const core_runtime& shared, core_lm_meeting* meeting) {
  auto* s = new core_state;
  s->ctx = ctx;
  s->meeting = meeting;
  s->shared = &shared;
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

core_state_call::core_state_call(core_state* state, bool meet)
    : state_(state), member_(meet && state && state->meeting ? &state->meeting->steps : nullptr) {
  if (state_) state_->member = member_.meeting() ? &member_ : nullptr;
}

core_state_call::~core_state_call() {
  if (state_) state_->member = nullptr;
}

namespace {

// One state's step as a batch takes it.
struct lm_request {
  core_state* state;
  const float* embeds;
  int n_past;
  float* logits = nullptr;
};

// Whether the meeting's joint steps are exact for `m`, and its runtime once they are.
bool meeting_ready(core_lm_meeting& meet, const core_state& s, const core_decoder_model& m) {
  std::lock_guard lock(meet.mu);
  if (meet.exact < 0) meet.exact = core_decoder_columns_exact(*s.shared, m) ? 1 : 0;
  if (meet.exact == 0) return false;
  if (!meet.started) {
    // a batch's graph holds a cache write and an attention per column and layer
    if (!core_runtime_fork(meet.rt, *s.shared, s.shared->graph_nodes + core_decoder_columns_nodes(m))) {
      meet.exact = 0;
      return false;
    }
    meet.started = true;
  }
  return true;
}

void run_batch(core_lm_meeting& meet, const core_decoder_model& m, const std::vector<void*>& requests) {
  std::vector<core_decoder_column> columns;
  int threads = 0;
  for (void* r : requests) {
    auto* q = static_cast<lm_request*>(r);
    columns.push_back({&q->state->kv, q->embeds, q->n_past, nullptr});
    threads += q->state->rt.n_threads;  // the waiting members' threads are the batch's
  }
  if (meet.threads_most > 0) threads = std::min(threads, meet.threads_most);
  core_runtime_set_threads(meet.rt, threads);
  if (!core_decoder_step_columns(meet.rt, m, columns)) return;
  for (size_t i = 0; i < requests.size(); ++i) static_cast<lm_request*>(requests[i])->logits = columns[i].logits;
}

}  // namespace

float* core_state_step(core_state& s, const core_decoder_model& m, const float* embeds, int n, int n_past,
                       int* out_rows, int* out_vocab) {
  core_step_member* member = s.member;
  core_lm_meeting* meet = s.meeting;
  if (member == nullptr || meet == nullptr) return core_lm_step(s.rt, m, s.kv, embeds, n, n_past, out_rows, out_vocab);
  if (n != 1) {
    // a prompt's rows run alone, and the others do not wait for them
    meet->steps.away(*member);
    float* logits = core_lm_step(s.rt, m, s.kv, embeds, n, n_past, out_rows, out_vocab);
    meet->steps.back(*member);
    return logits;
  }
  // a step that cannot run, or a model whose joint steps would differ, runs (and fails) alone
  if (embeds == nullptr || n_past < 0 || s.kv.buffer == nullptr || n_past >= s.kv.max_ctx ||
      !meeting_ready(*meet, s, m))
    return core_lm_step(s.rt, m, s.kv, embeds, n, n_past, out_rows, out_vocab);
  lm_request request{&s, embeds, n_past};
  const bool batched =
      meet->steps.step(*member, &request, [&](const std::vector<void*>& requests) { run_batch(*meet, m, requests); });
  // alone, or the batch's graph failed: the state's own step
  if (!batched || request.logits == nullptr) return core_lm_step(s.rt, m, s.kv, embeds, n, n_past, out_rows, out_vocab);
  if (out_rows) *out_rows = 1;
  if (out_vocab) *out_vocab = m.n_vocab_out;
  return request.logits;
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
