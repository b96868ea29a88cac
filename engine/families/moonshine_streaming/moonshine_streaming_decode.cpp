// moonshine-streaming decoding: front end and encoder once, every decoder layer's cross keys
// and values once (with the learned positions and the projection when the model has them),
// then greedy steps of the shared moonshine decoder over a self-attention cache, at most 6.5
// tokens per second of audio (194 at most).

#include <ggml-alloc.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "engine/core/runtime.h"
#include "engine/core/sonus_log.h"
#include "engine/families/moonshine_streaming/moonshine_streaming_impl.h"

namespace {

constexpr const char* kTag = "moonshine_streaming";
// The windowed attention takes a T × T mask per window: beyond this many frames (about 160 s
// of audio) a call is refused rather than asking for gigabytes.
constexpr int kMaxFrames = 8192;

// Uses malloc because the text ends up in a C result and is released with free.
char* heap_copy(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// fmt must hold exactly eight floating-point conversions. A vector shorter than eight values is
// filled up with zeros.
void print8(const char* fmt, const std::vector<float>& v) {
  float e[8] = {};
  std::copy_n(v.begin(), std::min<size_t>(8, v.size()), e);
  sonus_log(GGML_LOG_LEVEL_INFO, fmt, e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7]);
}

// Ties both caches to the scope of a decode call, so they are released on each return, also when
// creating the second one failed.
struct caches {
  moonshine_kv_cache self, cross;
  ~caches() {
    moonshine_kv_cache_release(self);
    moonshine_kv_cache_release(cross);
  }
};

}  // namespace

// One second gives 6.5, rounded up to 7; ten seconds give 65; from a little under 30 seconds the
// cap of 194 holds. A single sample still yields 1, so a valid input gets at least one step.
int moonshine_streaming_max_tokens(int n_samples) {
  return static_cast<int>(std::min(std::ceil(static_cast<double>(n_samples) / 16000.0 * 6.5), 194.0));
}

// pos_emb and enc_proj may be null here, as bind treats both as optional. The cross cache must
// already have been created for T frames.
bool moonshine_streaming_cross_kv(moonshine_streaming_context* c, const std::vector<float>& enc, int T,
                                  moonshine_kv_cache& cross) {
  return moonshine_cross_kv_compute(c->cross_k, c->cross_v, c->pos_emb, c->enc_proj, enc.data(),
                                    static_cast<int>(c->hp.enc_width), T, static_cast<int>(c->hp.dec_kv_heads),
                                    static_cast<int>(c->hp.dec_head_dim), c->backend, cross, kTag);
}

// Clears both outputs first, so they never carry tokens of an earlier call. The returned text is
// malloc memory owned by the caller.
char* moonshine_streaming_decode(moonshine_streaming_context* c, const float* pcm, int n_samples,
                                 std::vector<int32_t>& ids, std::vector<float>& probs) {
  ids.clear();
  probs.clear();
  if (c == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  // The frame count follows from the sample count alone, which lets the limits below be tested
  // before the front end runs.
  const int T = moonshine_streaming_frames(c, n_samples);
  if (T == 0) return nullptr;
  if (c->verbosity > 0) sonus_log(GGML_LOG_LEVEL_INFO, "%s: %d samples → %d encoder frames\n", kTag, n_samples, T);
  // refused before any work: positions are rows of the table, so a longer input has none for
  // its last frames
  if (c->pos_emb && T > c->pos_emb->ne[1]) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: %d encoder frames exceed the %lld rows of decoder.pos_emb.weight\n", kTag, T,
              static_cast<long long>(c->pos_emb->ne[1]));
    return nullptr;
  }
  if (T > kMaxFrames) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: %d encoder frames exceed the %d one call takes\n", kTag, T, kMaxFrames);
    return nullptr;
  }
  int frames = 0;
  const std::vector<float> front = moonshine_streaming_frontend(c, pcm, n_samples, &frames);
  if (c->verbosity > 1) print8("  frontend[0,:8] = [%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f]\n", front);
  std::vector<float> enc;
  // The limits were tested against T and the cross cache is sized by it, so a front end that
  // yields another count ends the call.
  if (frames != T || moonshine_streaming_encode(c, front.data(), T, enc) != 0) return nullptr;
  if (c->verbosity > 1) print8("  enc_out[0..7]: [%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f]\n", enc);

  const moonshine_streaming_hparams& h = c->hp;
  const int max_tokens = moonshine_streaming_max_tokens(n_samples);
  const int layers = static_cast<int>(h.dec_layers), Hkv = static_cast<int>(h.dec_kv_heads),
            Dh = static_cast<int>(h.dec_head_dim);
  caches kv;
  // The loop feeds at most max_tokens tokens, the start token included, so the self cache has two
  // places to spare: 67 for the 65 steps of ten seconds. The cross cache holds one place per
  // encoder frame.
  if (!moonshine_kv_cache_create(kv.self, layers, max_tokens + 2, Hkv, Dh) ||
      !moonshine_kv_cache_create(kv.cross, layers, T, Hkv, Dh) || !moonshine_streaming_cross_kv(c, enc, T, kv.cross))
    return nullptr;
  if (c->verbosity > 0) sonus_log(GGML_LOG_LEVEL_INFO, "%s: cross-KV precomputed (%d layers)\n", kTag, layers);

  std::unique_ptr<ggml_gallocr, void (*)(ggml_gallocr_t)> alloc(ggml_gallocr_new(ggml_backend_cpu_buffer_type()),
                                                                ggml_gallocr_free);
  // a step is a chain of small products bound by memory bandwidth: more threads than a few
  // only wait at its many barriers
  ggml_backend_cpu_set_n_threads(c->backend, std::min(c->n_threads, core_step_threads_most));
  // max_tokens - 1 is the last step the loop can reach, 64 for ten seconds of audio.
  if (alloc && moonshine_decoder_reserve(c->dec, kv.self, kv.cross, alloc.get(), max_tokens - 1)) {
    int32_t token = static_cast<int32_t>(h.bos);
    std::vector<float> logits;
    for (int step = 0; step < max_tokens; ++step) {
      if (moonshine_decoder_step(c->dec, kv.self, kv.cross, c->backend, alloc.get(), token, logits, kTag) != 0) break;
      // Among equal logits the first one wins, so the choice is repeatable and falls on the lowest
      // id.
      const size_t best = static_cast<size_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
      // Tested before anything is stored, which keeps the end token out of the ids, the
      // probabilities and the text.
      if (best == h.eos) break;
      double sum = 0.0;
      // The softmax probability of the best token, as one over the sum of exp(v - best). With the
      // maximum subtracted no exponent is above 0, so large logits cannot overflow. Logits 2, 1, 0
      // give 1 + 0.368 + 0.135 = 1.503 and a probability of 0.665.
      for (const float v : logits) sum += std::exp(static_cast<double>(v - logits[best]));
      ids.push_back(static_cast<int32_t>(best));
      probs.push_back(sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f);
      token = static_cast<int32_t>(best);
      if (c->verbosity > 1 && step < 3) sonus_log(GGML_LOG_LEVEL_INFO, "  dec step %d: token=%d\n", step, token);
    }
  }
  // The encoder of the next call uses the same backend, so the full thread count has to be put
  // back.
  ggml_backend_cpu_set_n_threads(c->backend, c->n_threads);
  if (c->verbosity > 0) sonus_log(GGML_LOG_LEVEL_INFO, "%s: decoder produced %zu tokens\n", kTag, ids.size());
  return heap_copy(moonshine_tokenizer_decode(c->tokenizer, ids));
}

// Turns the decode output into the C result. Running out of memory inside the decode is caught
// here and becomes null instead of passing on to the caller.
sonus_token_result* moonshine_streaming_transcribe(moonshine_streaming_context* c, const float* pcm, int n_samples) {
  std::vector<int32_t> ids;
  std::vector<float> probs;
  char* text = nullptr;
  try {
    text = moonshine_streaming_decode(c, pcm, n_samples, ids, probs);
  } catch (const std::bad_alloc&) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: out of memory\n", kTag);
    return nullptr;
  }
  if (text == nullptr) return nullptr;
  // Zeroed memory leaves ids and probs null, which is what a result without tokens returns and
  // what the cleanup below finds when an allocation fails.
  auto* r = static_cast<sonus_token_result*>(std::calloc(1, sizeof(sonus_token_result)));
  if (r == nullptr) {
    std::free(text);
    return nullptr;
  }
  // From here the result owns the text: before this line a failure frees the text itself, after it
  // the whole result.
  r->text = text;
  r->count = static_cast<int>(ids.size());
  if (r->count > 0) {
    r->ids = static_cast<int*>(std::malloc(ids.size() * sizeof(int)));
    r->probs = static_cast<float*>(std::malloc(probs.size() * sizeof(float)));
    if (r->ids == nullptr || r->probs == nullptr) {
      sonus_token_result_free(r);
      return nullptr;
    }
    std::memcpy(r->ids, ids.data(), ids.size() * sizeof(int));
    std::memcpy(r->probs, probs.data(), probs.size() * sizeof(float));
  }
  return r;
}

const char* moonshine_streaming_token_text(moonshine_streaming_context* c, int id) {
  if (c == nullptr) return "";
  // Each call overwrites the string, so a caller that needs two tokens at once has to copy the
  // first.
  thread_local std::string text;
  text = moonshine_tokenizer_token_text(c->tokenizer, id);
  return text.c_str();
}
