// moonshine decoding: the encoder and cross keys and values once, then one decoder step per
// token over the self-attention cache, greedy or through the branched beam search, at most
// 6.5 tokens per second of audio (194 at most).

#include <ggml-alloc.h>
#include <ggml-cpu.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/beam_decode.h"
#include "engine/core/sonus_log.h"
#include "engine/families/moonshine/moonshine_impl.h"

namespace {

// The self-attention cache's used rows and every layer's whole K and V.
struct kv_snapshot {
  int32_t used = 0;
  std::vector<std::vector<uint8_t>> k, v;
};

// Callback for the beam search: copies each layer's tensors in full, whatever the number of used
// rows, and returns a heap object that free_state must delete.
void* save_state(moonshine_context* c) {
  auto* s = new kv_snapshot;
  s->used = c->self_kv.used;
  for (size_t l = 0; l < c->self_kv.k.size(); ++l) {
    for (auto [from, to] : {std::pair{c->self_kv.k[l], &s->k}, std::pair{c->self_kv.v[l], &s->v}}) {
      // The vector is made at the tensor's byte size first, as the backend writes straight into
      // it.
      to->emplace_back(ggml_nbytes(from));
      ggml_backend_tensor_get(from, to->back().data(), 0, to->back().size());
    }
  }
  return s;
}

// Puts back both the rows and the count, so the next step writes at the row where the snapshot was
// taken. The snapshot is only read, so several branches can start from the same one. The cross
// cache is left out because it is filled once per utterance.
void restore_state(moonshine_context* c, void* state) {
  const auto* s = static_cast<const kv_snapshot*>(state);
  c->self_kv.used = s->used;
  for (size_t l = 0; l < c->self_kv.k.size(); ++l) {
    ggml_backend_tensor_set(c->self_kv.k[l], s->k[l].data(), 0, s->k[l].size());
    ggml_backend_tensor_set(c->self_kv.v[l], s->v[l].data(), 0, s->v[l].size());
  }
}

void free_state(void* state) { delete static_cast<kv_snapshot*>(state); }

// Greedy choice: the first largest logit and its softmax probability over the row.
void best(const std::vector<float>& row, int32_t& id, float& p) {
  // The row must not be empty. The strict comparison keeps the lowest id among equal logits.
  size_t at = 0;
  for (size_t i = 1; i < row.size(); ++i)
    if (row[i] > row[at]) at = i;
  float sum = 0.0f;
  // Subtracting the largest logit keeps every exponent at or below 0, so exp cannot overflow, and
  // the winner's own term is 1. Logits 2, 0, 0 give a sum of 1 + 0.135 + 0.135 = 1.27 and p =
  // 0.79.
  for (const float v : row) sum += std::exp(v - row[at]);
  id = static_cast<int32_t>(at);
  p = 1.0f / sum;
}

// Drops what belongs to one transcription. enc_alloc is left alone so that the next call can reuse
// its buffer.
void release(moonshine_context* c) {
  if (c->step_alloc) ggml_gallocr_free(c->step_alloc);
  c->step_alloc = nullptr;
  moonshine_kv_cache_release(c->self_kv);
  moonshine_kv_cache_release(c->cross_kv);
  c->enc_out.clear();
  c->enc_out.shrink_to_fit();
}

}  // namespace

int moonshine_decode_step(moonshine_context* c, int32_t token, std::vector<float>& logits, ggml_gallocr_t alloc) {
  return moonshine_decoder_step(c->dec, c->self_kv, c->cross_kv, c->backend, alloc, token, logits,
                                "moonshine_decode_step");
}

int moonshine_decode(moonshine_context* c, const float* samples, int n, std::vector<int32_t>& ids,
                     std::vector<float>& probs) {
  ids.clear();
  probs.clear();
  // moonshine_transcribe relies on this check for its null context: it touches the context only
  // after a 0 from here.
  if (c == nullptr || samples == nullptr || n < 1) return -1;
  if (moonshine_run_encoder(c, samples, n) != 0) return -1;
  // One second gives ceil(6.5) = 7 and a single sample still gives 1; thirty seconds would give
  // 195 and is held at 194.
  const int max_len = static_cast<int>(std::min(std::ceil(static_cast<double>(n) / 16000.0 * 6.5), 194.0));
  const moonshine_hparams& h = c->hp;
  const int layers = static_cast<int>(h.dec_layers), Hkv = static_cast<int>(h.kv_heads);
  // The extra row is for the start token. The cross cache takes its size from enc_frames, so the
  // encoder has to run before this.
  if (!moonshine_kv_cache_create(c->self_kv, layers, max_len + 1, Hkv, h.head_dim) ||
      !moonshine_kv_cache_create(c->cross_kv, layers, c->enc_frames, Hkv, h.head_dim)) {
    release(c);
    return -2;
  }
  if (moonshine_precompute_cross_kv(c) != 0) {
    release(c);
    return -1;
  }
  // The decoder reads the audio through the cross cache from here on, so the encoder's frames can
  // be given back before the steps begin.
  c->enc_out.clear();
  c->enc_out.shrink_to_fit();
  c->step_alloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
  // Reserved for the longest case: the last possible step starts with max_len rows already used.
  if (c->step_alloc == nullptr || !moonshine_decoder_reserve(c->dec, c->self_kv, c->cross_kv, c->step_alloc, max_len)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "moonshine_decode_step: failed to alloc graph\n");
    release(c);
    return -1;
  }
  const int32_t eos = static_cast<int32_t>(h.eos);
  std::vector<float> row;
  int rc = 0;
  if (c->beam_size <= 1) {
    int32_t token = static_cast<int32_t>(h.bos);
    while (moonshine_decode_step(c, token, row, c->step_alloc) == 0) {
      // best() overwrites `token`, which is both the token stored below and the one fed to the
      // next step.
      float p = 0.0f;
      best(row, token, p);
      // Tested before the push, so the end token appears in neither list.
      if (token == eos) break;
      ids.push_back(token);
      probs.push_back(p);
      // Feeding the start token and then max_len tokens fills all max_len + 1 rows, so the loop
      // has to stop at this count; for one second that is 8 tokens.
      if (static_cast<int>(ids.size()) >= max_len + 1) break;
    }
  } else if (moonshine_decode_step(c, static_cast<int32_t>(h.bos), row, c->step_alloc) != 0) {
    rc = -1;
  } else {
    core_beam_decode::Config cfg;
    cfg.max_tokens = max_len;
    cfg.eot_id = eos;
    cfg.vocab_size = c->dec.vocab;
    cfg.beam_size = c->beam_size;
    cfg.pos_offset = 1;  // the start token holds position 0
    std::vector<float> shared;
    // The position argument goes unused, as the step takes its place from the cache's used rows,
    // which restore_state rewinds. Each call returns its own copy because the next step overwrites
    // `shared`; null stands for a failed step or no memory.
    auto step = [&shared](moonshine_context* ctx, int token, int) -> float* {
      if (moonshine_decode_step(ctx, token, shared, ctx->step_alloc) != 0) return nullptr;
      auto* out = static_cast<float*>(std::malloc(shared.size() * sizeof(float)));
      if (out) std::memcpy(out, shared.data(), shared.size() * sizeof(float));
      return out;
    };
    const core_beam_decode::Result r =
        core_beam_decode::run_with_probs_branched(c, row.data(), save_state, restore_state, free_state, step, cfg);
    // Cuts at the first end token, so the beam result leaves it out just as the greedy one does.
    for (size_t i = 0; i < r.tokens.size() && r.tokens[i] != eos; ++i) {
      ids.push_back(r.tokens[i]);
      probs.push_back(r.probs[i]);
    }
  }
  release(c);
  return rc;
}

sonus_token_result* moonshine_transcribe(moonshine_context* c, const float* samples, int n) {
  std::vector<int32_t> ids;
  std::vector<float> probs;
  if (moonshine_decode(c, samples, n, ids, probs) != 0) return nullptr;
  c->text = moonshine_tokenizer_decode(c->tokenizer, ids);
  // Zeroed memory leaves the pointers null, so a half-filled result can be handed to
  // sonus_token_result_free below.
  auto* r = static_cast<sonus_token_result*>(std::calloc(1, sizeof(sonus_token_result)));
  if (r == nullptr) return nullptr;
  r->text = static_cast<char*>(std::malloc(c->text.size() + 1));
  if (r->text) std::memcpy(r->text, c->text.c_str(), c->text.size() + 1);
  r->count = static_cast<int>(ids.size());
  // With no tokens, ids and probs stay null and the count is 0.
  if (r->count > 0) {
    r->ids = static_cast<int*>(std::malloc(ids.size() * sizeof(int)));
    r->probs = static_cast<float*>(std::malloc(probs.size() * sizeof(float)));
    if (r->text == nullptr || r->ids == nullptr || r->probs == nullptr) {
      sonus_token_result_free(r);
      return nullptr;
    }
    std::memcpy(r->ids, ids.data(), ids.size() * sizeof(int));
    std::memcpy(r->probs, probs.data(), probs.size() * sizeof(float));
  }
  return r;
}

const char* moonshine_token_text(moonshine_context* c, int id) {
  if (c == nullptr) return "";
  // Kept in the context so that the returned pointer outlives this call.
  c->token_text = moonshine_tokenizer_token_text(c->tokenizer, id);
  return c->token_text.c_str();
}
