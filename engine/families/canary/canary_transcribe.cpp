// canary transcription: prompt pass, greedy decoding with a repetition guard (token times
// from the captured cross-attention) or the branched beam search, the result record, and
// the session's branch.

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "engine/core/beam_decode.h"
#include "engine/core/cross_decoder.h"
#include "engine/core/decoding_state.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/core/sonus_session.h"
#include "engine/families/canary/canary_impl.h"

namespace {

// Upper limit on the tokens one call may write. A model with few decoder positions stops sooner,
// as room is the smaller of this and the positions left after the prompt.
constexpr int kMaxTokens = 256;
// Ids the repetition guard looks at: the new candidate and the 39 tokens before it.
constexpr int kGuardWindow = 40;
// Fewer distinct ids than this in the window end the run: three ids in rotation stop it, four do
// not.
constexpr int kGuardDistinct = 4;

// On a tie the lowest id wins. The row must not be empty, which the decoding loop ensures by
// leaving as soon as a step returns no logits.
int argmax(const std::vector<float>& row) {
  return static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin());
}

// Bytes past the 63rd are dropped from the fixed field only; the result's text is joined from the
// uncut pieces.
void copy_text(char (&to)[64], const std::string& from) {
  const size_t n = std::min<size_t>(from.size(), 63);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

// An id outside the vocabulary gives an empty string instead of an out-of-range read. The lookup
// goes through canary_vocab, so it also works in a decoding state, which uses its owner's list.
std::string piece_text(const canary_context* c, int id) {
  return id >= 0 && static_cast<size_t>(id) < canary_vocab(c).size()
             ? canary_piece_to_text(canary_vocab(c)[static_cast<size_t>(id)])
             : std::string();
}

// ---- beam hooks: the self-attention cache is the whole decoder state ----

float* step_rows(canary_context* c, const std::vector<int32_t>& ids, const std::vector<int32_t>& positions,
                 const std::vector<int32_t>& rows, const std::vector<ggml_fp16_t>& mask, int n_rows) {
  // The batched search calls this with the context it was given. It reads c->kv at call time, so
  // it works on the search's own cache for as long as that one is in place.
  return core_cross_decoder_rows(c->rt, c->dec, c->kv, c->cross, ids, positions, rows, mask, n_rows, 4096);
}

// Builds the record of a beam run: ids, texts and probabilities. Times stay 0 and the word array
// stays null, because calloc cleared them and a search captures no attention to align.
parakeet_result* beam_result(const canary_context* c, const core_beam_decode::Result& r, int eos) {
  size_t N = r.tokens.size();
  // The end token closes the search but is not part of the transcript.
  if (N > 0 && r.tokens.back() == eos) --N;
  auto* res = static_cast<parakeet_result*>(std::calloc(1, sizeof(parakeet_result)));
  // At least one element is asked for, so a null pointer means a failed allocation even when there
  // are no tokens.
  auto* tokens = static_cast<canary_token*>(std::calloc(std::max<size_t>(N, 1), sizeof(canary_token)));
  std::string text;
  for (size_t i = 0; i < N && tokens; ++i) {
    const std::string t = piece_text(c, r.tokens[i]);
    tokens[i].id = r.tokens[i];
    copy_text(tokens[i].text, t);
    tokens[i].p = i < r.probs.size() ? r.probs[i] : -1.0f;
    text += t;
  }
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  // strdup runs only when both allocations succeeded. The token array is not yet attached to the
  // record, so it has to be freed separately here.
  if (res == nullptr || tokens == nullptr || (res->text = strdup(text.c_str())) == nullptr) {
    std::free(tokens);
    parakeet_result_free(res);
    return nullptr;
  }
  res->tokens = reinterpret_cast<parakeet_token*>(tokens);
  res->n_tokens = static_cast<int32_t>(N);
  return res;
}

}  // namespace

std::string canary_piece_to_text(const std::string& piece) {
  // Pieces in angle brackets, such as <|en|>, are control tokens and give no text. The size test
  // keeps front() off an empty piece.
  if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') return {};
  // The three bytes are U+2581, the mark of a word start; "▁world" becomes " world". A mark
  // further inside a piece is left as it is.
  if (piece.size() >= 3 && piece.compare(0, 3, "\xE2\x96\x81") == 0) return std::string(1, ' ').append(piece, 3);
  return piece;
}

// Finds the non-decreasing run of frames with the highest summed attention, by dynamic programming
// over tokens and frames. An empty return means no usable rows, and the caller then spreads the
// times evenly.
std::vector<int> canary_align(const std::vector<std::vector<float>>& captured, int T, int heads) {
  const size_t N = captured.size();
  if (N == 0 || T < 1 || heads < 1) return {};
  const auto Tn = static_cast<size_t>(T);
  // row m: the heads' mean of the step that produced token m (token 0 came from the prompt
  // pass, which captures nothing, so it shares the first step's row)
  std::vector<double> A(N * Tn, 0.0);
  for (size_t m = 0; m < N; ++m) {
    // Row m is captured while token m is fed in, and that step yields token m + 1, hence m - 1
    // here. The last captured row is never read.
    const std::vector<float>& a = captured[m == 0 ? 0 : m - 1];
    if (a.size() < Tn * static_cast<size_t>(heads)) return {};
    for (int h = 0; h < heads; ++h)
      for (size_t t = 0; t < Tn; ++t) A[m * Tn + t] += a[static_cast<size_t>(h) * Tn + t] / heads;
  }
  // Takes each frame's mean over the tokens out of its column, so a frame that draws attention at
  // every step gains no advantage and only the differences between tokens steer the path.
  for (size_t t = 0; t < Tn; ++t) {
    double mean = 0;
    for (size_t m = 0; m < N; ++m) mean += A[m * Tn + t] / static_cast<double>(N);
    for (size_t m = 0; m < N; ++m) A[m * Tn + t] -= mean;
  }
  // D[t] is the best score of a path whose current token sits on frame t. It starts as token 0's
  // row.
  std::vector<double> D(A.begin(), A.begin() + static_cast<std::ptrdiff_t>(Tn)), next(Tn);
  std::vector<int> B(N * Tn, 0);
  for (size_t m = 1; m < N; ++m) {
    size_t best = 0;
    for (size_t t = 0; t < Tn; ++t) {
      // best is the top-scoring frame of the previous token among 0..t. Carrying it along as t
      // grows keeps frames from going backwards and makes a token cost T steps instead of T
      // squared. Equal scores keep the earlier frame.
      if (D[t] > D[best]) best = t;
      next[t] = D[best] + A[m * Tn + t];
      B[m * Tn + t] = static_cast<int>(best);
    }
    // The row just filled becomes the previous row; next is overwritten in full by the following
    // token.
    D.swap(next);
  }
  std::vector<int> f(N);
  // The last token takes the best final frame, and the back pointers then give each earlier token
  // the frame its successor was reached from.
  f[N - 1] = static_cast<int>(std::max_element(D.begin(), D.end()) - D.begin());
  for (size_t m = N - 1; m > 0; --m) f[m - 1] = B[m * Tn + static_cast<size_t>(f[m])];
  return f;
}

// Builds the record of a greedy run with token times and words. Pass null for frames to have the
// times spread evenly over the encoder's span.
parakeet_result* canary_greedy_result(const canary_context* c, const std::vector<int>& ids,
                                      const std::vector<float>& probs, int T_enc, int64_t offset_cs,
                                      const std::vector<int>* frames) {
  const size_t N = ids.size();
  // Times are in centiseconds: 13 encoder frames of 8 make 104, so with an offset of 100 the end
  // is 204.
  const int64_t dur = c->hp.frame_dur_cs, total = dur * T_enc, end = offset_cs + total;
  auto* res = static_cast<parakeet_result*>(std::calloc(1, sizeof(parakeet_result)));
  auto* tokens = static_cast<canary_token*>(std::calloc(std::max<size_t>(N, 1), sizeof(canary_token)));
  std::vector<canary_word> words;
  std::string text;
  bool open = false;
  for (size_t i = 0; i < N && tokens; ++i) {
    canary_token& tk = tokens[i];
    const std::string t = piece_text(c, ids[i]);
    tk.id = ids[i];
    copy_text(tk.text, t);
    tk.p = i < probs.size() ? probs[i] : -1.0f;
    text += t;
    // Frames are used only when there is exactly one per token; otherwise the even spread below
    // applies.
    if (frames && frames->size() == N) {
      tk.t0 = offset_cs + (*frames)[i] * dur;
      // A token lasts until the next one starts, and the last until the end. Two tokens on frame 2
      // with offset 100 both start at 116, so the first is stretched by one frame to 124.
      int64_t u = i + 1 < N ? offset_cs + (*frames)[i + 1] * dur : end;
      if (u <= tk.t0) u = tk.t0 + dur;
      tk.t1 = std::min(u, end);
    } else {
      // Even spread: token 1 of 4 over 104 centiseconds runs from 26 to 52, plus the offset. Each
      // end uses the same formula as the next start, so there are no gaps.
      tk.t0 = offset_cs + static_cast<int64_t>(static_cast<double>(i) / static_cast<double>(N) * static_cast<double>(total));
      tk.t1 = offset_cs +
              static_cast<int64_t>(static_cast<double>(i + 1) / static_cast<double>(N) * static_cast<double>(total));
    }
    // Control tokens keep their entry and times in the token array but neither start, extend nor
    // end a word.
    if (t.empty()) continue;
    const bool starts = t[0] == ' ';
    // A word begins at a piece with a leading space, or at the first piece with text when that has
    // none. Later pieces without a space, commas included, join the current word.
    if (starts || !open) {
      words.push_back(canary_word{});
      words.back().t0 = tk.t0;
      open = true;
    }
    canary_word& w = words.back();
    // Each further piece moves the word's end to its own.
    w.t1 = tk.t1;
    std::string joined = w.text;
    joined += starts ? t.substr(1) : t;
    copy_text(w.text, joined);
  }
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  auto* word_array = static_cast<canary_word*>(std::calloc(std::max<size_t>(words.size(), 1), sizeof(canary_word)));
  // Until everything has succeeded the arrays belong to this function, so a failure frees them one
  // by one and then the record.
  if (res == nullptr || tokens == nullptr || word_array == nullptr || (res->text = strdup(text.c_str())) == nullptr) {
    std::free(tokens);
    std::free(word_array);
    parakeet_result_free(res);
    return nullptr;
  }
  // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
  if (!words.empty()) std::memcpy(word_array, words.data(), words.size() * sizeof(canary_word));
  res->tokens = reinterpret_cast<parakeet_token*>(tokens);
  res->n_tokens = static_cast<int32_t>(N);
  res->words = reinterpret_cast<parakeet_word*>(word_array);
  res->n_words = static_cast<int32_t>(words.size());
  return res;
}

parakeet_result* canary_transcribe(canary_context* c, const float* samples, int n_samples, const char* source,
                                   const char* target, bool punctuation, int64_t offset_cs) {
  if (c == nullptr || samples == nullptr || source == nullptr || target == nullptr || n_samples <= 0) return nullptr;
  int T = 0;
  const std::vector<float> mel = canary_compute_mel(c, samples, n_samples, &T);
  if (T == 0) return nullptr;
  int T_enc = 0;
  const std::vector<float> enc = canary_run_encoder(c, mel.data(), static_cast<int>(c->hp.n_mels), T, &T_enc);
  if (enc.empty()) return nullptr;
  if (!canary_cross_kv_compute(c, enc.data(), T_enc)) return nullptr;
  const std::vector<int32_t> prompt = canary_build_prompt(c, source, target, punctuation);
  if (prompt.empty()) return nullptr;
  // Single-token steps add a row to captured from here on. Rows left from an earlier call must go,
  // since the count is later compared with the number of tokens.
  c->capture = true;
  c->captured.clear();
  // If the vocabulary lacks this token, eos is -1, which no argmax equals; the greedy run then
  // ends by its other limits.
  const int eos = canary_token_id(c, "<|endoftext|>");
  const int L0 = static_cast<int>(prompt.size());
  const int verbosity = c->params.verbosity;
  if (verbosity >= 2) {
    std::string line = "canary: prompt =";
    for (int32_t id : prompt) {
      line += ' ';
      line += std::to_string(id);
      line += '(';
      line += canary_vocab(c)[static_cast<size_t>(id)];
      line += ')';
    }
    sonus_log(GGML_LOG_LEVEL_INFO, "%s\n", line.c_str());
  }
  // positions the model has: the search may not run past them
  const int room = std::min(kMaxTokens, c->n_positions - L0);
  core_beam_decode::Config cfg;
  // room can drop to zero or below when the prompt fills the position table; the search is still
  // given a limit of at least 1.
  cfg.max_tokens = std::max(room, 1);
  cfg.eot_id = eos;
  cfg.beam_size = c->beam_size;
  // The prompt holds positions 0 to L0 - 1, so the first generated token is placed at L0.
  cfg.pos_offset = L0;
  cfg.threads = c->rt.n_threads;
  // A search decodes its branches side by side in a cache of rows of its own, made for
  // this call; the context's cache comes back when it ends.
  core_search_cache search(c->kv);
  // The search's cache has to be in place before the prompt pass, because that pass writes the
  // keys and values every branch builds on.
  if (c->beam_size >= 2) {
    c->capture = false;
    const canary_hparams& h = c->hp;
    const int rows = std::max<int>(h.max_dec_ctx, core_beam_decode::row_budget(cfg, L0));
    if (!search.open(core_kv_cache_init(search.rows, c->rt, static_cast<int>(h.head_dim), rows,
                                        static_cast<int>(h.n_heads), static_cast<int>(h.dec_n_layers), 0)))
      return nullptr;
  }
  std::vector<float> logits = canary_decoder_step(c, prompt.data(), L0, 0);
  if (logits.empty()) {
    c->capture = false;
    return nullptr;
  }
  if (c->beam_size >= 2) {
    cfg.vocab_size = static_cast<int>(logits.size());
    const core_beam_decode::Result r = core_beam_decode::run_with_probs_batched(c, logits.data(), L0, step_rows, cfg);
    return beam_result(c, r, eos);
  }

  // running begins with the prompt and is what the guard reads; generated holds only what goes
  // into the result.
  std::vector<int> running(prompt.begin(), prompt.end()), generated;
  std::vector<float> probs;
  int pos = L0;
  // The position test ends a run one short of the table: with 20 positions and 8 prompt ids, at
  // most 11 tokens are written although room is 12.
  for (int s = 0; s < room && pos < c->n_positions - 1; ++s, ++pos) {
    const int g = argmax(logits);
    const float l = logits[static_cast<size_t>(g)];
    if (verbosity >= 2 && s < 30)
      sonus_log(GGML_LOG_LEVEL_INFO, "  step %3d  tok=%5d  '%s'  logp=%.3f\n", s, g,
                static_cast<size_t>(g) < canary_vocab(c).size() ? canary_vocab(c)[static_cast<size_t>(g)].c_str() : "?",
                l);
    // Leaving before anything is stored keeps the end token out of the result and out of the row
    // count.
    if (g == eos) break;
    // The guard waits for 40 generated tokens, so prompt ids never enter its window. It first acts
    // at step 40, and the candidate that trips it is dropped.
    if (static_cast<int>(running.size()) >= L0 + kGuardWindow) {
      std::set<int> distinct(running.end() - (kGuardWindow - 1), running.end());
      distinct.insert(g);
      if (static_cast<int>(distinct.size()) < kGuardDistinct) {
        if (verbosity >= 1)
          sonus_log(GGML_LOG_LEVEL_INFO,
                    "canary: greedy decode degenerated (%d distinct ids in last %d tokens). Aborting at step %d.\n",
                    static_cast<int>(distinct.size()), kGuardWindow, s);
        break;
      }
    }
    // The softmax probability of g, as 1 / sum of exp(v - l). Since l is the largest value, no
    // exponent is above 0 and nothing overflows; logits 2, 0, 0 give 1 / 1.27, about 0.79. A NaN
    // sum gives 0.
    double sum = 0;
    for (float v : logits) sum += std::exp(static_cast<double>(v) - l);
    running.push_back(g);
    generated.push_back(g);
    probs.push_back(sum > 0 ? static_cast<float>(1.0 / sum) : 0.0f);
    const int32_t id = g;
    logits = canary_decoder_step(c, &id, 1, pos);
    // A failed step ends the run but keeps the tokens written so far.
    if (logits.empty()) break;
  }
  // Alignment needs one captured row per token. If the counts differ, frames stays empty and the
  // times are spread evenly.
  std::vector<int> frames;
  if (!generated.empty() && c->captured.size() == generated.size())
    frames = canary_align(c->captured, c->capture_T, c->capture_heads);
  parakeet_result* r = canary_greedy_result(c, generated, probs, T_enc, offset_cs, frames.empty() ? nullptr : &frames);
  c->capture = false;
  return r;
}

// ---- the session's branch ----

namespace {

// Only options the request actually carries replace the defaults.
void* open(const sonus_open_request& request) {
  parakeet_context_params p = parakeet_context_default_params();
  if (request.has_threads) p.n_threads = request.n_threads;
  if (request.has_verbosity) p.verbosity = request.verbosity;
  if (request.has_use_gpu) p.use_gpu = request.use_gpu ? 1 : 0;
  return canary_init_from_file(request.model_path, p);
}

void close(void* ctx) { canary_free(static_cast<canary_context*>(ctx)); }

// Applies the session's current beam size on each call, so a change takes effect without reopening
// the model. Times start at 0, as the samples are the whole input.
sonus_result* transcribe(sonus_session& session, void* ctx, const float* samples, int n, const sonus_call& call) {
  auto* c = static_cast<canary_context*>(ctx);
  const sonus::language_pair langs = sonus::canary_languages(session, call);
  canary_set_beam_size(c, session.beam_size);
  parakeet_result* r =
      canary_transcribe(c, samples, n, langs.source.c_str(), langs.target.c_str(), session.punctuation, 0);
  if (r == nullptr) return nullptr;
  std::vector<sonus::timed_token> tokens;
  const canary_token* t = canary_tokens(r);
  for (int i = 0; i < r->n_tokens; ++i) tokens.push_back({t[i].text, t[i].t0, t[i].t1, t[i].p});
  sonus_result* result = sonus::whole_input_timed_result(n, r->text ? r->text : "", tokens);
  parakeet_result_free(r);
  return result;
}

void* state_open(void* ctx) { return canary_state_new(static_cast<canary_context*>(ctx)); }
void state_close(void* state) { canary_free(static_cast<canary_context*>(state)); }

// Runs the same path on a decoding state; the loaded context is ignored. The release also happens
// when the call failed, as there is no early return.
sonus_result* transcribe_on_state(sonus_session& session, void*, void* state, int n_threads, const float* samples,
                                  int n, const sonus_call& call) {
  auto* s = static_cast<canary_context*>(state);
  core_runtime_set_threads(s->rt, n_threads);
  sonus_result* r = transcribe(session, s, samples, n, call);
  core_cross_call_release(s->rt, s->cross, s->captured);
  return r;
}

size_t position_bytes(const canary_context* c) {
  const canary_hparams& h = c->hp;
  return core_kv_cache_position_bytes(c->rt, static_cast<int>(h.head_dim), static_cast<int>(h.n_heads),
                                      static_cast<int>(h.dec_n_layers));
}

// The encoder over `seconds` and the decoder over the positions the call may reach.
size_t call_bytes(const sonus_session& session, const canary_context* c, double seconds) {
  const canary_hparams& h = c->hp;
  // Mirrors the encoder's length: 100 feature frames a second, reduced eightfold and rounded up or
  // over. One second gives 100 / 8 + 1 = 13 rows.
  const size_t t_enc = static_cast<size_t>(seconds * 100) / 8 + 1;
  // Both the configured context and the position table limit the decoder, so the smaller one
  // counts.
  const size_t rows = sonus_state::decoded_rows(session, std::min<size_t>(h.max_dec_ctx, c->n_positions));
  return sonus_state::kRuntimeBytes + sonus_state::fastconformer_bytes(h, seconds) +
         sonus_state::cross_decoder_bytes(t_enc, h.dec_n_layers, h.d_model, h.n_heads, rows, position_bytes(c));
}

// a search's cache of rows, beside the state's own
size_t search_bytes(const sonus_session& session, const canary_context* c) {
  const canary_hparams& h = c->hp;
  // A beam of 1 decodes greedily in the state's own cache and needs nothing extra.
  if (session.beam_size > 1 && h.max_dec_ctx > 0) {
    core_beam_decode::Config cfg;
    cfg.beam_size = session.beam_size;
    cfg.max_tokens = kMaxTokens;
    // The second argument stands where the search passes its prompt length; the eight prompt ids
    // fit within 16.
    return position_bytes(c) * static_cast<size_t>(core_beam_decode::row_budget(cfg, 16));
  }
  return 0;
}

void state_memory(const sonus_session& session, void* ctx, size_t* shared, size_t* per_state) {
  const auto* c = static_cast<const canary_context*>(ctx);
  size_t text = 0;
  // Each text is counted twice, once in the list and once as a key of the id map, with two
  // pointers for the map's links.
  for (const std::string& t : c->vocab) text += 2 * (t.size() + sizeof(std::string)) + 2 * sizeof(void*);
  *shared = core_runtime_weight_bytes(c->rt) + text;
  *per_state = call_bytes(session, c, sonus_state::kChunkSeconds) + search_bytes(session, c);
}

// Same sum as a state's, but for the length of this input instead of a standard chunk.
size_t call_memory(const sonus_session& session, void* ctx, int n) {
  const auto* c = static_cast<const canary_context*>(ctx);
  return call_bytes(session, c, sonus_state::seconds_of(n)) + search_bytes(session, c);
}

}  // namespace

// A const object at namespace scope has internal linkage in C++. This earlier extern declaration
// makes the table visible to other source files.
extern const sonus_family_ops canary_family_ops;
const sonus_family_ops canary_family_ops{
    .open = open,
    .close = close,
    .transcribe = transcribe,
    .state_open = state_open,
    .state_close = state_close,
    .transcribe_on_state = transcribe_on_state,
    .state_memory = state_memory,
    .call_memory = call_memory,
};
