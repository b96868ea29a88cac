// vibevoice recognition: the fixed prompt around the speech features, the language model's
// prefill and greedy steps over its f16 cache, the reply's text and the developer dumps.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/debug_dump.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_result.h"
#include "engine/families/vibevoice/vibevoice_impl.h"

namespace {

// is_end compares against two of these ids, and vibevoice_prompt_ids places the three speech ids
// around and inside the frames. They are positions in the model's vocabulary, so a model with
// another vocabulary needs other values.
constexpr int32_t kEndOfText = 151643, kImEnd = 151645, kSpeechStart = 151646, kSpeechEnd = 151647, kSpeechPad = 151648;
// The language model's context: an hour of speech at the encoders' 7.5 frames a second
// fits. The cache is sized by the prompt and the token limit, so a longer prompt is
// refused before anything is allocated for it.
constexpr int64_t kMaxPositions = 1 << 16;

// Either id ends the reply. Neither is stored in the result, because vibevoice_transcribe tests a
// token before it appends it.
bool is_end(int32_t id) { return id == kEndOfText || id == kImEnd; }

// Raw little-endian 4-byte items to DIR/NAME.bin; silent when the file cannot be written.
void dump(const char* dir, const char* name, const void* data, size_t count) {
  // A null or empty directory turns dumping off, so callers pass the environment value on
  // unchecked. With a count of 0 no file is opened, so a reply without tokens leaves an earlier
  // generated_ids.bin as it was.
  if (dir == nullptr || *dir == '\0' || count == 0) return;
  char path[1024];
  std::snprintf(path, sizeof path, "%s/%s.bin", dir, name);
  FILE* f = open_debug_dump(path);
  if (f == nullptr) return;
  std::fwrite(data, 4, count, f);
  std::fclose(f);
}

// The largest logit (the first of equal ones) and its softmax probability.
int32_t choose(const std::vector<float>& logits, float* prob) {
  *prob = 0.0f;
  // Token 0 with probability 0 is only a placeholder. Both call sites in vibevoice_transcribe rule
  // out empty logits first.
  if (logits.empty()) return 0;
  size_t best = 0;
  // The strict comparison keeps the earliest of equal logits, which makes the greedy choice
  // repeatable.
  for (size_t i = 1; i < logits.size(); ++i)
    if (logits[i] > logits[best]) best = i;
  // Subtracting the best logit first keeps every exponent at or below 0, so exp cannot overflow,
  // and the best term itself is exactly 1. For logits {1, 3, 3} the choice is index 1, the sum is
  // about 0.135 + 1 + 1 = 2.135 and the probability about 0.47.
  float sum = 0.0f;
  for (float l : logits) sum += std::exp(l - logits[best]);
  *prob = sum > 0.0f ? 1.0f / sum : 0.0f;
  return static_cast<int32_t>(best);
}

template <class T>
T* copy_out(const T* data, size_t count) {
  // At least one element is requested, since malloc(0) may return null and would then look like a
  // failed allocation. The caller owns the block and releases it with free.
  auto* out = static_cast<T*>(std::malloc(std::max<size_t>(count, 1) * sizeof(T)));
  if (out && count) std::memcpy(out, data, count * sizeof(T));
  return out;
}

}  // namespace

// Builds the prompt as token ids: a fixed opening, one pad per speech frame between the start and
// end marks, the duration spelled out, and a fixed close. The frame count must not be negative, as
// it is cast to size_t for the insertion.
std::vector<int32_t> vibevoice_prompt_ids(int64_t n_samples, int64_t frames) {
  std::vector<int32_t> ids = {151644, 8948, 198,  2610, 525,  264,  10950, 17847, 429,    1356, 55136,  7699, 1946,
                              1119,   1467, 2550, 304,  4718, 3561, 13,    198,   151645, 198,  151644, 872,  198};
  // The fixed opening has 26 ids, so the start mark takes index 26 and the first pad index 27.
  // kVibeSpeechStart has to name that first pad, so a change to the opening must be matched there.
  ids.push_back(kSpeechStart);
  ids.insert(ids.end(), static_cast<size_t>(frames), kSpeechPad);
  ids.push_back(kSpeechEnd);
  ids.insert(ids.end(), {198, 1986, 374, 264, 220});
  char duration[16];
  std::snprintf(duration, sizeof duration, "%.2f", static_cast<double>(n_samples) / 24000.0);
  // The duration is spelled one character a token: digit n becomes id 15 + n and the point becomes
  // 13. With 60000 samples the text is "2.50", which gives 17, 13, 20, 15.
  for (const char* ch = duration; *ch; ++ch) {
    if (*ch >= '0' && *ch <= '9') ids.push_back(15 + (*ch - '0'));
    if (*ch == '.') ids.push_back(13);
  }
  ids.insert(ids.end(), {6546, 7699, 11, 4587,  38840, 432, 449,  1493,   6894, 25,     5145,  882, 11,
                         3972, 882,  11, 29073, 3034,  11,  8883, 151645, 198,  151644, 77091, 198});
  return ids;
}

// Gives the caller an empty cache with room for the requested positions. An f16 cache that is
// already large enough is kept between calls; otherwise the old one is freed before the new one is
// allocated, so the two never need memory together.
bool vibevoice_cache_ready(vibevoice_context* c, int64_t positions) {
  const vibevoice_hparams& h = c->hp;
  if (positions < 1 || positions > kMaxPositions) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVibeTag,
                   "%lld cache positions are more than the %lld the language model holds",
                   static_cast<long long>(positions), static_cast<long long>(kMaxPositions));
    return false;
  }
  core_kv_cache& kv = c->kv;
  // The null test comes first because kv.k is only dereferenced once a buffer exists.
  if (kv.buffer == nullptr || kv.max_ctx < positions || kv.k->type != GGML_TYPE_F16) {
    core_kv_cache_free(kv);
    if (!core_kv_cache_alloc(kv, c->rt.main, kVibeTag, GGML_TYPE_F16, GGML_TYPE_F16, h.head_dim,
                             static_cast<int>(positions), h.n_kv_heads, h.n_lm_layers, false))
      return false;
    if (c->params.verbosity > 0) {
      sonus_log_from(GGML_LOG_LEVEL_INFO, kVibeTag, "KV cache: %d ctx, %zu MB (reallocated)", kv.max_ctx,
                     (ggml_nbytes(kv.k) + ggml_nbytes(kv.v)) >> 20);
    }
  }
  // A reused cache still holds the previous recording's keys and values. Clearing it and resetting
  // n_past makes each transcription start from the same state.
  ggml_backend_buffer_clear(kv.buffer, 0);
  kv.n_past = 0;
  return true;
}

// Runs n embeddings through the decoder at position p and returns one row of n_vocab_out logits.
// An empty vector means failure, which both the prefill and the generation loop test for.
std::vector<float> vibevoice_forward(vibevoice_context* c, const vibevoice_bound& b, const float* embeds, int n,
                                     int p) {
  float* logits = core_decoder_step(c->rt, b.lm, c->kv, embeds, n, p);
  if (logits == nullptr) return {};
  std::vector<float> out(logits, logits + b.lm.n_vocab_out);
  // The step hands over a malloc'ed array, so it is freed here once copied.
  std::free(logits);
  return out;
}

// Turns samples into a result the caller owns, or null on failure. The order matters: features
// give the frame count, that gives the prompt length, and the length sizes the cache, which must
// be ready before the first forward step.
sonus_token_result* vibevoice_transcribe(vibevoice_context* c, const float* samples, int n) {
  if (c == nullptr || samples == nullptr || n <= 0) return nullptr;
  const char* dump_dir = std::getenv("VIBEVOICE_DUMP_DIR");
  const int v = c->params.verbosity;
  vibevoice_bound b;
  if (!vibevoice_bind(c, b)) return nullptr;
  int64_t T = 0;
  std::vector<float> features = vibevoice_speech_features(c, b, samples, n, &T);
  if (features.empty()) return nullptr;

  // A limit below 1 means 512 new tokens.
  const int M = c->params.max_new_tokens < 1 ? 512 : c->params.max_new_tokens;
  const std::vector<int32_t> ids = vibevoice_prompt_ids(n, T);
  // The length is kept in 64 bits so that adding M, which may be close to the largest int, cannot
  // overflow before the comparison. Past this check P fits an int.
  const int64_t P_wide = static_cast<int64_t>(ids.size());
  if (P_wide + M > kMaxPositions) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVibeTag,
                   "%lld prompt positions (%lld of speech) and %d new tokens are more than the %lld the language "
                   "model holds",
                   static_cast<long long>(P_wide), static_cast<long long>(T), M, static_cast<long long>(kMaxPositions));
    return nullptr;
  }
  const int P = static_cast<int>(P_wide);
  if (v > 0)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVibeTag, "prompt: %d tokens (speech at %d-%lld)", P, kVibeSpeechStart,
                   static_cast<long long>(kVibeSpeechStart + T - 1));
  dump(dump_dir, "prompt_ids", ids.data(), ids.size());
  dump(dump_dir, "speech_features", features.data(), features.size());

  const size_t d = static_cast<size_t>(c->hp.d_lm);
  float* embeds = core_decoder_embed(c->rt, b.lm, ids.data(), P);
  if (embeds == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVibeTag, "token embedding lookup failed");
    return nullptr;
  }
  // The pads' embeddings are overwritten row by row with the speech features, d floats a frame.
  // The lookup before it only supplies the text rows and the two marks.
  std::memcpy(embeds + kVibeSpeechStart * d, features.data(), features.size() * sizeof(float));
  dump(dump_dir, "prefix_embeds", embeds, static_cast<size_t>(P) * d);
  std::vector<float>().swap(features);  // the embeddings hold them now
  if (v > 0) sonus_log_from(GGML_LOG_LEVEL_INFO, kVibeTag, "prefix embedded (%d tokens)", P);

  if (!vibevoice_cache_ready(c, int64_t{P} + M)) {
    std::free(embeds);
    return nullptr;
  }
  if (v > 0) sonus_log_from(GGML_LOG_LEVEL_INFO, kVibeTag, "prefilling %d tokens...", P);
  std::vector<float> logits;
  // The prompt goes in by blocks, each at its own start position. Only the last block's logits
  // survive the loop, and they predict the first token of the reply. A failed block leaves the
  // vector empty, which is reported below after the embeddings are freed.
  for (int at = 0; at < P; at += kVibePrefillBlock) {
    logits = vibevoice_forward(c, b, embeds + static_cast<size_t>(at) * d, std::min(kVibePrefillBlock, P - at), at);
    if (logits.empty()) break;
  }
  std::free(embeds);
  if (logits.empty()) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVibeTag, "prefill failed");
    return nullptr;
  }
  dump(dump_dir, "prefill_logits", logits.data(), logits.size());
  if (v > 0) sonus_log_from(GGML_LOG_LEVEL_INFO, kVibeTag, "prefill done");

  std::vector<int32_t> out_ids;
  std::vector<float> out_probs;
  float prob = 0.0f;
  int32_t last = choose(logits, &prob);
  // An end token straight after the prefill leaves both lists empty and also keeps the loop below
  // from starting.
  if (!is_end(last)) {
    out_ids.push_back(last);
    out_probs.push_back(prob);
  }
  if (v > 1) sonus_log(GGML_LOG_LEVEL_INFO, "  prefill \xE2\x86\x92 token=%d\n", last);
  // Each pass embeds the last token, feeds it at position P + i and chooses the next. The highest
  // position used is P + M - 1, which is why the cache was requested with P + M positions.
  for (int i = 0; i < M && !is_end(last); ++i) {
    float* e = core_decoder_embed(c->rt, b.lm, &last, 1);
    if (e == nullptr) break;
    logits = vibevoice_forward(c, b, e, 1, P + i);
    std::free(e);
    if (logits.empty()) break;  // the tokens so far stand
    // The first four steps are dumped as step_000_logits to step_003_logits. Step 0 holds the
    // logits after the first generated token was fed; the prefill's own are in prefill_logits.
    if (i < 4) {
      char name[32];
      std::snprintf(name, sizeof name, "step_%03d_logits", i);
      dump(dump_dir, name, logits.data(), logits.size());
    }
    last = choose(logits, &prob);
    if (is_end(last)) break;
    out_ids.push_back(last);
    out_probs.push_back(prob);
    if (v > 1 && i < 5) sonus_log(GGML_LOG_LEVEL_INFO, "  gen %d: token=%d\n", i, last);
  }
  if (v > 0) sonus_log_from(GGML_LOG_LEVEL_INFO, kVibeTag, "generated %zu tokens", out_ids.size());
  dump(dump_dir, "generated_ids", out_ids.data(), out_ids.size());

  const bool debug = std::getenv("VIBEVOICE_DEBUG") != nullptr;
  if (debug) {
    std::string line = "vibevoice: first 20 tokens: [";
    for (size_t i = 0; i < out_ids.size() && i < 20; ++i) {
      const int32_t id = out_ids[i];
      const bool known = id >= 0 && static_cast<size_t>(id) < c->tokens.size();
      line +=
          sonus_format_string("%s%d(%s)", i ? ", " : "", id, known ? c->tokens[static_cast<size_t>(id)].c_str() : "?");
    }
    sonus_log(GGML_LOG_LEVEL_INFO, "%s]\n", line.c_str());
  }
  std::string text;
  for (int32_t id : out_ids) {
    // Ids without a vocabulary entry add nothing to the text but stay in the id list.
    if (id < 0 || static_cast<size_t>(id) >= c->tokens.size()) continue;
    const std::string& piece = c->tokens[static_cast<size_t>(id)];
    // Marker pieces such as "<|name|>" are left out of the text. The length test keeps a bare
    // "<|", which may be ordinary output.
    if (piece.size() >= 4 && piece.compare(0, 2, "<|") == 0) continue;
    text += sonus::bpe_token_bytes(piece);
  }
  if (text.empty()) {
    if (debug)
      sonus_log_from(GGML_LOG_LEVEL_INFO, kVibeTag, "result is EMPTY after detokenization (all tokens were special)");
    // heard nothing: an empty text, as every family answers it, with no tokens to show
    out_ids.clear();
    // The two lists are parallel and must be cleared together, since r->count describes both.
    out_probs.clear();
  }
  // calloc leaves ids and probs null and count 0, which is what a reply without text returns.
  auto* r = static_cast<sonus_token_result*>(std::calloc(1, sizeof(sonus_token_result)));
  if (r == nullptr) return nullptr;
  // The extra byte copies the terminating zero, so an empty text is still a valid string.
  r->text = copy_out(text.c_str(), text.size() + 1);
  if (!out_ids.empty()) {
    r->ids = copy_out(out_ids.data(), out_ids.size());
    r->probs = copy_out(out_probs.data(), out_probs.size());
    r->count = static_cast<int>(out_ids.size());
  }
  return r;
}
