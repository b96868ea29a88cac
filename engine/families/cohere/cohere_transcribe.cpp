// cohere-transcribe transcription: long audio cut at quiet points, one piece through the
// encoder, the task prompt and greedy or beam decoding, then token texts (byte tokens
// merged into characters, speaker marks) and token times; and the session's branch.

#include <ggml-backend.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/beam_decode.h"
#include "engine/core/debug_dump.h"
#include "engine/core/decoding_state.h"
#include "engine/core/sonus_decode.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/families/cohere/cohere_impl.h"

namespace {

// Turns audio into a transcript with timed tokens. cohere_transcribe_ex splits input above this
// length and calls itself on the pieces; transcribe_piece then runs features, encoder, prompt pass
// and decoding in that order, since each stage reads what the one before produced. Greedy steps
// also collect a cross-attention row per token, from which cohere_make_result aligns times; beam
// results have no rows and get times spread by text length. Pieces overwrite the context's caches,
// captured rows and timings, so one context serves one call at a time. The last section adapts
// this to the session interface.
constexpr int kMaxPieceSeconds = 30;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// ---- token texts ----

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

// The byte of a "<0xHH>" token, or -1.
int byte_token(const std::string& t) {
  // "<0xE2>" passes with E and 2 as its digits and gives 14 * 16 + 2 = 226.
  if (t.size() != 6 || t[0] != '<' || t[1] != '0' || t[2] != 'x' || t[5] != '>') return -1;
  const int hi = hex_digit(t[3]), lo = hex_digit(t[4]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Whether the bytes are exactly one complete, valid UTF-8 character.
bool one_character(const std::string& b) {
  if (b.empty()) return false;
  // The lead byte fixes the expected length. 0xE2 has the bit pattern 1110xxxx and wants three
  // bytes, so E2 96 alone is rejected and E2 96 81 accepted.
  const auto lead = static_cast<unsigned char>(b[0]);
  size_t want = 0;
  if (lead < 0x80) {
    want = 1;
  } else if ((lead & 0xE0) == 0xC0) {
    want = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    want = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    want = 4;
  } else {
    // A continuation byte, or a value no character starts with, cannot lead.
    return false;
  }
  if (b.size() != want) return false;
  for (size_t i = 1; i < b.size(); ++i)
    if ((static_cast<unsigned char>(b[i]) & 0xC0) != 0x80) return false;
  return true;
}

// The index is kept because tokens and ids do not match one to one: byte tokens merge and most
// control tokens vanish, yet the attention rows are stored by id.
struct OutToken {
  cohere_token tok;
  size_t k = 0;  // index of the kept id it comes from
};

std::string replace_word_marks(const std::string& t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    // These three bytes are U+2581, the mark SentencePiece puts at the start of a word. Near the
    // end of the string compare() sees fewer than three bytes and simply differs. The loop's own
    // increment adds the third step to the two below.
    if (t.compare(i, 3, "\xE2\x96\x81") == 0) {
      out += ' ';
      i += 2;
    } else {
      out += t[i];
    }
  }
  return out;
}

// Collects output tokens and the transcript side by side. Byte tokens wait in `bytes` until they
// form a character; settle() has to run before any other token is emitted, or leftover bytes would
// join a character across it.
struct TextBuilder {
  std::vector<OutToken> tokens;
  std::string text;
  // the pending byte sequence
  std::string bytes;
  int first_id = 0;
  size_t last_k = 0;
  // A merged character is given the lowest probability among its bytes.
  float min_p = 1.0f;

  void emit(int id, float p, size_t k, const std::string& full) {
    OutToken o;
    o.tok.id = id;
    o.tok.p = p;
    // One byte is left for the terminator, which the zeroed array supplies. If a three-byte
    // character occupies bytes 62 to 64, n starts at 63, finds a continuation byte there, steps
    // back to 62 and copies the 62 bytes before the character.
    size_t n = std::min<size_t>(full.size(), sizeof o.tok.text - 1);
    // a cut inside a character ends the text before that character
    if (n < full.size())
      while (n > 0 && (static_cast<unsigned char>(full[n]) & 0xC0) == 0x80) --n;
    std::memcpy(o.tok.text, full.data(), n);
    o.k = k;
    tokens.push_back(o);
    // The transcript takes the whole text, even where the token's copy was cut.
    text += full;
  }
  void settle() {
    // An incomplete sequence is dropped here rather than emitted, which keeps broken UTF-8 from
    // byte tokens out of the transcript.
    if (one_character(bytes)) emit(first_id, min_p, last_k, bytes);
    bytes.clear();
    min_p = 1.0f;
  }
};

// ---- timestamps ----

void align_times(const cohere_context* c, std::vector<OutToken>& out, int64_t offset, int64_t end) {
  // Finds the frame at which each token starts, under the rule that frames may not go backwards
  // from one token to the next. The caller must make sure that there is at least one token, at
  // least one frame and a captured row for every id.
  const size_t n = out.size(), T = static_cast<size_t>(c->capture_T), H = static_cast<size_t>(c->capture_heads);
  // Token k was predicted by the pass that fed token k - 1, so k = 3 uses row 2. Token 0 came from
  // the prompt pass, which leaves no row, and borrows row 0.
  auto row_of = [&](size_t l) { return out[l].k == 0 ? size_t{0} : out[l].k - 1; };
  std::vector<double> M(n * T, 0.0), mean(T, 0.0);
  for (size_t l = 0; l < n; ++l) {
    const std::vector<float>& r = c->captured[row_of(l)];
    // Averages over the heads, which lie one after another in a row with T values each. The size
    // test leaves zeros where a row is short.
    for (size_t h = 0; h < H; ++h)
      for (size_t t = 0; t < T && h * T + t < r.size(); ++t) M[l * T + t] += r[h * T + t] / static_cast<double>(H);
  }
  // Removing each frame's mean over the tokens keeps a frame that draws attention from all of them
  // from attracting the whole path. With a single token everything becomes zero, and that token
  // starts at frame 0.
  for (size_t l = 0; l < n; ++l)
    for (size_t t = 0; t < T; ++t) mean[t] += M[l * T + t] / static_cast<double>(n);
  for (size_t l = 0; l < n; ++l)
    for (size_t t = 0; t < T; ++t) M[l * T + t] -= mean[t];
  // D[t] is the best score of a path whose latest token sits at frame t.
  std::vector<double> D(M.begin(), M.begin() + static_cast<std::ptrdiff_t>(T));
  std::vector<std::vector<size_t>> back(n, std::vector<size_t>(T, 0));
  for (size_t l = 1; l < n; ++l) {
    std::vector<double> next(T);
    double best = D[0];
    size_t arg = 0;
    // `best` is the running maximum of D up to t, so a token may share its predecessor's frame or
    // jump ahead, in linear time per token. With D = [1, 3, 2] and a row of [0, 0, 5], next
    // becomes [1, 3, 8] and back [0, 1, 1]. The strict comparison keeps the earlier frame on a
    // tie.
    for (size_t t = 0; t < T; ++t) {
      if (D[t] > best) {
        best = D[t];
        arg = t;
      }
      next[t] = M[l * T + t] + best;
      back[l][t] = arg;
    }
    D = std::move(next);
  }
  std::vector<size_t> f(n);
  // The path may end at any frame, so it starts from the best final score and follows the back
  // pointers to the first token.
  f[n - 1] = static_cast<size_t>(std::max_element(D.begin(), D.end()) - D.begin());
  for (size_t l = n - 1; l > 0; --l) f[l - 1] = back[l][f[l]];
  // an encoder frame spans 8 feature hops (8 cs at the usual 10 ms hop); no time passes the
  // piece's end
  const double frame_cs = 8.0 * c->hp.hop_length * 100.0 / kCohereSampleRate;
  auto at = [&](size_t frame) { return std::min(end, offset + static_cast<int64_t>(frame_cs * static_cast<double>(frame))); };
  // A token lasts until the next one starts, which leaves no gaps, and the last is stretched to
  // the end of the piece. With 8 cs frames and an offset of 1000, frame 50 gives 1400.
  for (size_t l = 0; l < n; ++l) {
    out[l].tok.t0 = at(f[l]);
    out[l].tok.t1 = l + 1 < n ? at(f[l + 1]) : end;
  }
}

void dump_attention(const cohere_context* c, const std::vector<OutToken>& out) {
  const char* path = std::getenv("COHERE_DUMP_ATTN");
  if (path == nullptr || *path == '\0') return;
  FILE* f = open_debug_dump(path);
  if (f == nullptr) return;
  // The dump is this header of three 32-bit integers, then for each output token a block of heads
  // times frames floats, in native byte order.
  const int32_t header[3] = {static_cast<int32_t>(out.size()), c->capture_heads, c->capture_T};
  std::fwrite(header, sizeof header, 1, f);
  const size_t width = static_cast<size_t>(c->capture_heads) * static_cast<size_t>(c->capture_T);
  for (const OutToken& o : out) {
    // Picks the row by the same rule as align_times, so the dump shows what the times were made
    // from.
    const std::vector<float>& r = c->captured[o.k == 0 ? 0 : o.k - 1];
    // Short rows are padded with zeros, as a reader needs blocks of equal size.
    std::vector<float> row(width, 0.0f);
    std::copy_n(r.begin(), std::min(width, r.size()), row.begin());
    std::fwrite(row.data(), sizeof(float), width, f);
  }
  std::fclose(f);
  sonus_log(GGML_LOG_LEVEL_INFO, "cohere: attention dump written to %s (%d tok × %d heads × %d frames)\n", path,
            static_cast<int>(out.size()), c->capture_heads, c->capture_T);
}

// ---- decoding ----

float* step_rows(cohere_context* c, const std::vector<int32_t>& ids, const std::vector<int32_t>& positions,
                 const std::vector<int32_t>& rows, const std::vector<ggml_fp16_t>& mask, int n_rows) {
  // The step function handed to the beam search, which decodes several branches in one pass. It
  // counts the step; the build and compute times are gathered in cohere_decoder_forward, which
  // greedy decoding and the prompt use.
  ++c->timings.dec_steps;
  return core_cross_decoder_rows(c->rt, c->w.dec, c->kv, c->cross, ids, positions, rows, mask, n_rows, 4096);
}

void greedy(cohere_context* c, std::vector<float> row, int prompt_len, int eot, int limit, std::vector<int>& ids,
            std::vector<float>& probs) {
  const int V = static_cast<int>(c->hp.vocab_size);
  const float penalty = c->repetition_penalty;
  // Counts how often each token was produced; left empty when there is no penalty, so the plain
  // path pays nothing for it.
  std::vector<int> counts(penalty > 0.0f ? static_cast<size_t>(V) : 0, 0);
  std::vector<float> lowered;
  // `row` holds the logits for output token s. The condition does not change between rounds: it
  // skips decoding when there is no room at all, and the breaks below end the loop.
  for (int s = 0; limit >= 1; ++s) {
    const float* work = row.data();
    if (penalty > 0.0f) {
      lowered = row;
      // The penalty grows with use: at 0.5, a token already produced three times loses 1.5 from
      // its logit. The probability reported below comes from these lowered values.
      for (int i = 0; i < V; ++i) lowered[static_cast<size_t>(i)] -= static_cast<float>(counts[static_cast<size_t>(i)]) * penalty;
      work = lowered.data();
    }
    const int tok = sonus_argmax(work, V);
    const float p = sonus_softmax_norm(work, V, work[tok]);
    if (c->params.verbosity >= 2)
      sonus_log(GGML_LOG_LEVEL_INFO, "cohere: step %3d  tok=%5d  p=%.3f  %s\n", s, tok, p,
                tok >= 0 && static_cast<size_t>(tok) < cohere_vocab(c).size()
                    ? cohere_vocab(c)[static_cast<size_t>(tok)].c_str()
                    : "?");
    // The end token is not kept, so it has neither text nor a time. If the vocabulary lacks one,
    // eot is -1 and decoding runs until the limit or a failed pass.
    if (tok == eot || tok < 0) break;
    ids.push_back(tok);
    probs.push_back(p);
    if (penalty > 0.0f) ++counts[static_cast<size_t>(tok)];
    const int32_t id = tok;
    // Output token s goes right after the prompt and the s tokens before it: with a 9-token
    // prompt, the first is fed at position 9.
    row = cohere_decoder_forward(c, &id, 1, prompt_len + s);
    ++c->timings.dec_steps;
    // a failed pass ends decoding with the tokens so far
    if (row.size() != static_cast<size_t>(V) || static_cast<int>(ids.size()) >= limit) break;
  }
}

void performance_report(const cohere_context* c, double audio_s) {
  const cohere_timings& t = c->timings;
  // a line without values is text, never a format
  auto line = [](const char* fmt, auto... v) {
    if constexpr (sizeof...(v) == 0)
      sonus_log(GGML_LOG_LEVEL_INFO, "%s", fmt);
    else
      sonus_log(GGML_LOG_LEVEL_INFO, fmt, v...);
  };
  const double mib = 1024.0 * 1024.0;
  // Includes the prompt pass, so the per-step averages below do as well.
  const int steps = t.dec_steps;
  line("\n");
  line("cohere: =========== performance report ===========\n");
  line("cohere:  audio            %.2f s\n", audio_s);
  // The factor is audio time over wall time: 30 s handled in 1500 ms prints 20.
  line("cohere:  total wall       %7.1f ms   (%.3f× real-time)\n", t.wall_ms, t.wall_ms > 0 ? audio_s / (t.wall_ms / 1000.0) : 0.0);
  line("cohere: ----- feature extraction -----\n");
  line("cohere:  features         %7.1f ms\n", t.features_ms);
  line("cohere: ----- encoder -----\n");
  line("cohere:  enc graph build  %7.1f ms   nodes=%d\n", t.enc_build_ms, t.enc_nodes);
  line("cohere:  enc sched alloc  %7.1f ms\n", t.enc_alloc_ms);
  line("cohere:  enc compute      %7.1f ms\n", t.enc_compute_ms);
  line("cohere:  cross-kv copy    %7.1f ms\n", t.cross_kv_ms);
  line("cohere:  enc total        %7.1f ms\n", t.enc_build_ms + t.enc_alloc_ms + t.enc_compute_ms + t.cross_kv_ms);
  line("cohere: ----- decoder (%d steps) -----\n", steps);
  if (steps > 0) {
    line("cohere:  dec graph build  %7.1f ms   %.2f ms/step  (nodes: prompt=%d step=%d)\n", t.dec_build_ms,
         t.dec_build_ms / steps, t.dec_nodes_prompt, t.dec_nodes_step);
    line("cohere:  dec sched alloc  %7.1f ms   %.2f ms/step\n", t.dec_alloc_ms, t.dec_alloc_ms / steps);
    line("cohere:  dec compute      %7.1f ms   %.2f ms/step  min=%.2f max=%.2f\n", t.dec_compute_ms,
         t.dec_compute_ms / steps, t.dec_min_ms, t.dec_max_ms);
    line("cohere:  dec logits get   %7.1f ms   %.2f ms/step\n", t.dec_get_ms, t.dec_get_ms / steps);
    line("cohere:  dec total        %7.1f ms\n", t.dec_build_ms + t.dec_alloc_ms + t.dec_compute_ms + t.dec_get_ms);
  }
  // The cross-attention buffer may not exist when the encoder did not get that far, so it counts
  // as zero.
  const double cross = c->cross.buffer ? static_cast<double>(ggml_backend_buffer_get_size(c->cross.buffer)) : 0.0;
  line("cohere: ----- memory -----\n");
  line("cohere:  model weights    %7.1f MiB\n", static_cast<double>(ggml_backend_buffer_get_size(c->rt.weights.buffer)) / mib);
  line("cohere:  kv cache         %7.1f MiB\n", static_cast<double>(ggml_backend_buffer_get_size(c->kv.buffer)) / mib);
  line("cohere:  cross-kv cache   %7.1f MiB\n", cross / mib);
  line("cohere:  sched buf        %7.1f MiB\n",
       static_cast<double>(ggml_backend_sched_get_buffer_size(c->rt.sched, c->rt.main)) / mib);
  line("cohere:  compute_meta     %7.1f KiB\n", static_cast<double>(c->rt.meta_size) / 1024.0);
  line("cohere: ================================================\n\n");
}

// Gives an empty string rather than a null text. It comes from the C allocator because
// cohere_result_free uses free() and the joining code reallocates it.
cohere_result* empty_result() {
  auto* r = static_cast<cohere_result*>(std::calloc(1, sizeof(cohere_result)));
  if (r == nullptr) return nullptr;
  r->text = static_cast<char*>(std::calloc(1, 1));
  if (r->text == nullptr) {
    std::free(r);
    return nullptr;
  }
  return r;
}

cohere_result* transcribe_piece(cohere_context* c, const float* samples, int n, const char* language, int64_t offset) {
  const cohere_hparams& h = c->hp;
  const int verbosity = c->params.verbosity;
  // Centiseconds, rounded down: 16000 samples give 100. The widening comes before the
  // multiplication so that it cannot overflow int.
  const int64_t duration = static_cast<int64_t>(n) * 100 / kCohereSampleRate;
  std::vector<float> filters, window;
  if (!cohere_tensor_floats(c->w.mel_fb, filters) || !cohere_tensor_floats(c->w.window, window)) return nullptr;
  auto t0 = std::chrono::steady_clock::now();
  int T_mel = 0;
  const std::vector<float> features = cohere_compute_features(c, samples, n, filters.data(), window.data(), &T_mel);
  c->timings.features_ms += ms_since(t0);
  if (verbosity >= 2)
    sonus_log(GGML_LOG_LEVEL_INFO, "cohere: features done         T_mel=%d  %.1f ms\n", T_mel, c->timings.features_ms);
  if (T_mel < 1) return empty_result();  // shorter than one hop: nothing to hear
  int T_enc = 0;
  // Must come before the prompt pass, which reads the cross-attention cache filled here.
  if (!cohere_encode(c, features.data(), T_mel, &T_enc)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "cohere: failed to compute encoder graph (chunk %d)\n", 1);
    return nullptr;
  }

  const std::string lang = std::string("<|") + (language ? language : "en") + "|>";
  std::vector<int32_t> prompt;
  // The order of these marks is the prompt. A mark the vocabulary lacks is left out, so the prompt
  // has at most nine tokens, and an unknown language code drops both of its places without an
  // error.
  for (const std::string& t : {std::string("<|startofcontext|>"), std::string("<|startoftranscript|>"),
                               std::string("<|emo:undefined|>"), lang, lang,
                               std::string(c->params.no_punctuation ? "<|nopnc|>" : "<|pnc|>"), std::string("<|noitn|>"),
                               std::string("<|notimestamp|>"),
                               std::string(c->params.diarize ? "<|diarize|>" : "<|nodiarize|>")})
    if (const int id = cohere_token_id(c, t); id >= 0) prompt.push_back(id);
  if (verbosity >= 2) sonus_log(GGML_LOG_LEVEL_INFO, "cohere: prompt               n=%d\n", static_cast<int>(prompt.size()));
  if (std::getenv("COHERE_DEBUG")) {
    std::printf("cohere: prompt IDs: ");
    for (int32_t id : prompt) std::printf("%d ", id);
    std::printf("\n");
    std::fflush(stdout);
  }
  const int eot = cohere_token_id(c, "<|endoftext|>");
  const int P = static_cast<int>(prompt.size());
  // Prompt and output share the decoder's positions. A context of 1024 and a prompt of 9 leave
  // 1011 tokens, the last fed at position 1019. The caller's cap can lower this but not raise it.
  int limit = static_cast<int>(h.dec_max_ctx) - P - 4;
  if (c->max_new_tokens > 0) limit = std::min(limit, c->max_new_tokens);
  core_beam_decode::Config cfg;
  cfg.max_tokens = limit;
  cfg.eot_id = eot;
  cfg.vocab_size = static_cast<int>(h.vocab_size);
  cfg.beam_size = c->beam_size;
  cfg.pos_offset = P;
  cfg.threads = c->rt.n_threads;
  // A search decodes its branches side by side in a cache of rows of its own, made for
  // this call; the context's cache comes back when it ends.
  core_search_cache search(c->kv);
  // The cache gets at least the model's full context, or more when the search's row budget is
  // larger. Greedy decoding stops at the first test and stays on the context's own cache.
  if (c->beam_size >= 2 && !search.open(cohere_alloc_cache(
                               c, search.rows, std::max<int>(h.dec_max_ctx, core_beam_decode::row_budget(cfg, P)))))
    return nullptr;
  // greedy steps read only the rows they wrote
  if (c->beam_size >= 2) ggml_backend_buffer_clear(c->kv.buffer, 0);
  // Set before the prompt pass because the decoder graph is built according to it. Clearing the
  // rows in both modes keeps those of an earlier piece from being taken for this one's.
  c->capture = c->beam_size < 2;
  c->captured.clear();
  c->capture_T = T_enc;
  c->capture_heads = static_cast<int>(h.dec_n_heads);

  // The whole prompt goes through at offset 0, which restarts the self-attention cache for this
  // piece.
  std::vector<float> logits = cohere_decoder_forward(c, prompt.data(), P, 0);
  ++c->timings.dec_steps;
  if (logits.empty()) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kCohereTag, "the prompt pass failed");
    return nullptr;
  }
  if (verbosity >= 2)
    sonus_log(GGML_LOG_LEVEL_INFO, "cohere: prompt pass done      nodes=%d  build=%.1f alloc=%.1f compute=%.1f ms\n",
              c->timings.dec_nodes_prompt, c->timings.dec_build_ms, c->timings.dec_alloc_ms, c->timings.dec_compute_ms);
  {
    // the largest single-token graph, so later steps never need a bigger compute buffer
    core_graph g(c->rt, 4096);
    cohere_build_decoder(c, g.ctx, g.gf, 1, static_cast<int>(h.dec_max_ctx) - 1);
    // The prompt's logits were already copied out of the scheduler's memory, so it may rearrange
    // its buffers here.
    ggml_backend_sched_reserve(c->rt.sched, g.gf);
  }
  const size_t V = h.vocab_size;
  // The pass returns logits for all prompt positions; the last V values predict the first output
  // token.
  std::vector<float> first(logits.end() - static_cast<std::ptrdiff_t>(V), logits.end());
  std::vector<int> ids;
  std::vector<float> probs;
  if (c->beam_size >= 2) {
    core_beam_decode::Result r = core_beam_decode::run_with_probs_batched(c, first.data(), P, step_rows, cfg);
    // Everything from the first end token on is cut, giving ids in the same form as greedy
    // decoding.
    for (size_t i = 0; i < r.tokens.size() && r.tokens[i] != eot; ++i) {
      ids.push_back(r.tokens[i]);
      probs.push_back(r.probs[i]);
    }
  } else {
    greedy(c, std::move(first), P, eot, limit, ids, probs);
  }
  // Stops later passes from collecting rows; those already captured stay for the alignment.
  c->capture = false;
  return cohere_make_result(c, ids, probs, offset, duration);
}

}  // namespace

cohere_result* cohere_make_result(cohere_context* c, const std::vector<int>& ids, const std::vector<float>& probs,
                                  int64_t offset, int64_t duration) {
  const int spk0 = cohere_token_id(c, "<|spk0|>"), turn = cohere_token_id(c, "<|spkchange|>");
  TextBuilder b;
  // k runs over all ids, including those skipped below, so it still points to the right attention
  // row.
  for (size_t k = 0; k < ids.size(); ++k) {
    const int id = ids[k];
    const float p = probs[k];
    const std::vector<std::string>& vocab = cohere_vocab(c);
    if (id < 0 || static_cast<size_t>(id) >= vocab.size()) continue;
    const std::string& t = vocab[static_cast<size_t>(id)];
    // The tokens <0xE2>, <0x82> and <0xAC> become one output token "€" that carries the first
    // token's id. A character is emitted as soon as its last byte arrives.
    if (const int byte = byte_token(t); byte >= 0) {
      if (b.bytes.empty()) {
        b.first_id = id;
        b.min_p = p;
      } else {
        b.min_p = std::min(b.min_p, p);
      }
      b.last_k = k;
      b.bytes.push_back(static_cast<char>(byte));
      if (one_character(b.bytes)) b.settle();
      continue;
    }
    // Complete characters have already been emitted, so this discards an unfinished run before
    // ordinary text follows.
    b.settle();
    // Control tokens stay out of the transcript except for speaker marks.
    if (t.size() >= 2 && t.front() == '<' && t.back() == '>') {
      if (id == turn) {
        b.emit(id, p, k, " [SPEAKER_TURN]");
      } else if (spk0 >= 0 && id >= spk0 && id <= spk0 + 15) {
        b.emit(id, p, k, " [Speaker " + std::to_string(id - spk0) + "]");
      }
      continue;
    }
    b.emit(id, p, k, replace_word_marks(t));
  }
  b.settle();
  // The first word's mark became a space. It is removed from the transcript alone; the token keeps
  // it.
  if (!b.text.empty() && b.text[0] == ' ') b.text.erase(0, 1);

  const int64_t end = offset + duration;
  // Alignment needs one row per id. Beam decoding has none, and a failed greedy pass leaves one
  // too few; both take the interpolation below.
  const bool aligned = !c->captured.empty() && c->capture_T > 0 && c->captured.size() == ids.size() && !b.tokens.empty();
  if (aligned) {
    align_times(c, b.tokens, offset, end);
    if (c->params.verbosity >= 2)
      sonus_log(GGML_LOG_LEVEL_INFO, "cohere: timestamps via DTW alignment (%d tokens, T_enc=%d)\n",
                static_cast<int>(b.tokens.size()), c->capture_T);
    dump_attention(c, b.tokens);
  } else {
    if (c->params.verbosity >= 2) sonus_log(GGML_LOG_LEVEL_INFO, "cohere: timestamps via linear interpolation (no attn weights)\n");
    size_t S = 0;
    for (const OutToken& o : b.tokens) S += std::strlen(o.tok.text);
    size_t run = 0;
    for (OutToken& o : b.tokens) {
      if (S == 0) break;
      // Time is shared out by bytes of token text. With 10 bytes over 500 cs, a first token of 4
      // bytes spans 0 to 200 and the next starts at 200. If no token has text, the times keep
      // their zeros.
      o.tok.t0 = offset + static_cast<int64_t>(static_cast<double>(run) / static_cast<double>(S) * static_cast<double>(duration));
      run += std::strlen(o.tok.text);
      o.tok.t1 = offset + static_cast<int64_t>(static_cast<double>(run) / static_cast<double>(S) * static_cast<double>(duration));
    }
  }

  auto* r = static_cast<cohere_result*>(std::calloc(1, sizeof(cohere_result)));
  if (r == nullptr) return nullptr;
  r->text = static_cast<char*>(std::malloc(b.text.size() + 1));
  if (!b.tokens.empty()) r->tokens = static_cast<cohere_token*>(std::malloc(b.tokens.size() * sizeof(cohere_token)));
  // cohere_result_free copes with a half-built result, since calloc left the unset pointers null
  // and free() accepts null.
  if (r->text == nullptr || (!b.tokens.empty() && r->tokens == nullptr)) {
    cohere_result_free(r);
    return nullptr;
  }
  std::memcpy(r->text, b.text.c_str(), b.text.size() + 1);
  for (size_t i = 0; i < b.tokens.size(); ++i) r->tokens[i] = b.tokens[i].tok;
  r->n_tokens = static_cast<int>(b.tokens.size());
  return r;
}

void cohere_result_free(cohere_result* r) {
  if (r == nullptr) return;
  std::free(r->text);
  std::free(r->tokens);
  std::free(r);
}

std::vector<cohere_chunk> cohere_split_chunks(const float* samples, int64_t count, int64_t chunk, int64_t search,
                                              int64_t window) {
  std::vector<cohere_chunk> out;
  if (samples == nullptr || count <= 0) return out;
  if (chunk <= 0 || count <= chunk) return {{0, count}};
  // s is the start of the current piece and b the furthest it may reach.
  int64_t s = 0, b = chunk;
  while (b < count) {
    // A search range as long as the chunk or longer covers the whole piece.
    const int64_t lo = search < chunk ? b - search : s;
    int64_t cut = lo;
    if (b <= lo) {
      cut = lo;
    } else if (b - lo <= window || window <= 0) {
      // The range is too short to compare windows, so the cut goes to its middle.
      cut = lo + (b - lo) / 2;
    } else {
      double best = 0;
      bool found = false;
      // Windows do not overlap, and a rest shorter than a window is ignored. The cut falls at the
      // start of the quietest one, the earliest on a tie. With 30 s chunks, 5 s of search and
      // 1600-sample windows, 50 windows from 25 s on are compared; a cut at sample 436800 sets the
      // next limit to 916800.
      for (int64_t w = lo; w + window <= b; w += window) {
        double sum = 0;
        for (int64_t i = w; i < w + window; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        const double rms = std::sqrt(sum / static_cast<double>(window));
        if (!found || rms < best) {
          best = rms;
          cut = w;
          found = true;
        }
      }
    }
    // A cut at the piece's start would make it empty and stall the loop, so the full chunk is
    // taken.
    if (cut <= s) cut = b;
    cut = std::min(cut, count);
    out.push_back({s, cut});
    s = cut;
    if (s >= count) return out;
    b = s + chunk;
  }
  // The loop ends once a full chunk reaches the end, so this remainder is no longer than one
  // chunk.
  out.push_back({s, count});
  return out;
}

cohere_result* cohere_transcribe_ex(cohere_context* c, const float* samples, int n, const char* language,
                                    int64_t offset) {
  if (c == nullptr || samples == nullptr || n < 0) return nullptr;
  // Also reset for each piece through the recursive call, so a report describes its own piece.
  c->timings = cohere_timings{};
  const auto start = std::chrono::steady_clock::now();
  const double audio_s = static_cast<double>(n) / kCohereSampleRate;
  if (c->params.verbosity >= 2)
    sonus_log(GGML_LOG_LEVEL_INFO, "cohere: transcribe started   n_samples=%d  audio=%.2fs\n", n, audio_s);
  // Exactly 480000 samples still go through whole. The split pieces are no longer than that, so
  // the recursion is one level deep.
  if (n <= kMaxPieceSeconds * kCohereSampleRate) {
    cohere_result* r = transcribe_piece(c, samples, n, language, offset);
    c->timings.wall_ms = ms_since(start);
    if (c->params.verbosity >= 2) performance_report(c, audio_s);
    return r;
  }
  const std::vector<cohere_chunk> chunks =
      cohere_split_chunks(samples, n, int64_t{kMaxPieceSeconds} * kCohereSampleRate, int64_t{5} * kCohereSampleRate, 1600);
  cohere_result* all = empty_result();
  if (all == nullptr) return nullptr;
  std::string text;
  std::vector<cohere_token> tokens;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const cohere_chunk& ch = chunks[i];
    // Moves the piece's times to its place in the input: a start at sample 436800 adds 2730 cs.
    const int64_t at = offset + ch.start * 100 / kCohereSampleRate;
    if (c->params.verbosity >= 1)
      sonus_log(GGML_LOG_LEVEL_INFO, "cohere: chunk %zu/%zu  samples [%d, %d)  t0=%.1fs  dur=%.2fs\n", i + 1, chunks.size(),
                static_cast<int>(ch.start), static_cast<int>(ch.end), static_cast<double>(at) / 100.0,
                static_cast<double>(ch.end - ch.start) / kCohereSampleRate);
    cohere_result* part = cohere_transcribe_ex(c, samples + ch.start, static_cast<int>(ch.end - ch.start), language, at);
    if (part == nullptr) continue;  // the other pieces still count
    if (part->text && *part->text) {
      // Pieces lose their leading space, so one is put back between them.
      if (!text.empty() && text.back() != ' ') text += ' ';
      text += part->text;
    }
    tokens.insert(tokens.end(), part->tokens, part->tokens + part->n_tokens);
    cohere_result_free(part);
  }
  // A failed realloc leaves the old text in place, so the result is freed through `all` and the
  // pointer is replaced only on success. If every piece failed, the caller gets an empty
  // transcript, not null.
  char* joined = static_cast<char*>(std::realloc(all->text, text.size() + 1));
  if (joined == nullptr) {
    cohere_result_free(all);
    return nullptr;
  }
  all->text = joined;
  std::memcpy(all->text, text.c_str(), text.size() + 1);
  if (!tokens.empty()) {
    all->tokens = static_cast<cohere_token*>(std::malloc(tokens.size() * sizeof(cohere_token)));
    if (all->tokens == nullptr) {
      cohere_result_free(all);
      return nullptr;
    }
    std::copy(tokens.begin(), tokens.end(), all->tokens);
    all->n_tokens = static_cast<int>(tokens.size());
  }
  return all;
}

// ---- the session's branch ----

namespace {

// Defaults are replaced only where the request says a value was given, so an unset field cannot
// force a zero.
void* open(const sonus_open_request& request) {
  cohere_context_params p = cohere_context_default_params();
  if (request.has_threads) p.n_threads = request.n_threads;
  if (request.has_verbosity) p.verbosity = request.verbosity;
  if (request.has_use_gpu) p.use_gpu = request.use_gpu;
  if (request.has_flash_attn) p.flash_attn = request.flash_attn;
  return cohere_init_from_file(request.model_path, p);
}

void close(void* ctx) { cohere_free(static_cast<cohere_context*>(ctx)); }

sonus_result* transcribe(sonus_session& session, void* ctx, const float* samples, int n, const sonus_call& call) {
  auto* c = static_cast<cohere_context*>(ctx);
  // The context outlives the call, so the session's settings are applied again each time.
  cohere_set_max_new_tokens(c, session.max_new_tokens);
  cohere_set_repetition_penalty(c, 0.0f);  // nothing in a session sets a penalty
  cohere_set_beam_size(c, session.beam_size);
  const std::string language = sonus::canary_languages(session, call).source;
  cohere_result* r = cohere_transcribe_ex(c, samples, n, language.c_str(), 0);
  if (r == nullptr) return nullptr;
  std::vector<sonus::timed_token> tokens;
  for (int i = 0; i < r->n_tokens; ++i)
    tokens.push_back({r->tokens[i].text, r->tokens[i].t0, r->tokens[i].t1, r->tokens[i].p});
  sonus_result* result = sonus::whole_input_timed_result(n, r->text ? r->text : "", tokens);
  // Freed only now because the text passed above points into it.
  cohere_result_free(r);
  return result;
}

void* state_open(void* ctx) { return cohere_state_new(static_cast<cohere_context*>(ctx)); }
void state_close(void* state) { cohere_free(static_cast<cohere_context*>(state)); }

sonus_result* transcribe_on_state(sonus_session& session, void*, void* state, int n_threads, const float* samples,
                                  int n, const sonus_call& call) {
  auto* s = static_cast<cohere_context*>(state);
  // The thread count comes with the call, as a state may be used with a different share each time.
  core_runtime_set_threads(s->rt, n_threads);
  sonus_result* r = transcribe(session, s, samples, n, call);
  // Runs after failed calls too, handing back the cross-attention cache and captured rows that
  // belong to this call alone.
  core_cross_call_release(s->rt, s->cross, s->captured);
  return r;
}

size_t call_bytes(const sonus_session& session, const cohere_context* c, double seconds) {
  return cohere_state_bytes(c, seconds, sonus_state::decoded_rows(session, c->hp.dec_max_ctx));
}

void state_memory(const sonus_session& session, void* ctx, size_t* shared, size_t* per_state) {
  const auto* c = static_cast<const cohere_context*>(ctx);
  *shared = cohere_shared_bytes(c);
  *per_state = call_bytes(session, c, sonus_state::kChunkSeconds);
  // a search's cache of rows, beside the state's own
  if (session.beam_size > 1 && c->kv.buffer && c->hp.dec_max_ctx > 0) {
    core_beam_decode::Config cfg;
    cfg.beam_size = session.beam_size;
    // Without a cap from the session, the full decoder context is the upper bound.
    cfg.max_tokens = session.max_new_tokens > 0 ? session.max_new_tokens : static_cast<int>(c->hp.dec_max_ctx);
    // Bytes per row, taken from the real cache: 64 MiB over 1024 rows makes 64 KiB. The 16 below
    // is the prompt length for the budget, enough for the nine tokens a prompt can have.
    const size_t row = ggml_backend_buffer_get_size(c->kv.buffer) / c->hp.dec_max_ctx;
    *per_state += row * static_cast<size_t>(core_beam_decode::row_budget(cfg, 16));
  }
}

// Swaps the standard chunk's share for that of this input and keeps the search's extra. If the
// standard chunk takes 100, the search 20 and this input 40, the result is 120 - 100 + 40 = 60.
size_t call_memory(const sonus_session& session, void* ctx, int n) {
  const auto* c = static_cast<const cohere_context*>(ctx);
  size_t shared = 0, longest = 0;
  state_memory(session, ctx, &shared, &longest);
  // a search's rows come on top of the longest chunk's figure, as on top of this one's
  return longest - call_bytes(session, c, sonus_state::kChunkSeconds) +
         call_bytes(session, c, sonus_state::seconds_of(n));
}

}  // namespace

// A const object at namespace scope has internal linkage in C++; this declaration makes the table
// visible to other files.
extern const sonus_family_ops cohere_family_ops;
const sonus_family_ops cohere_family_ops{
    .open = open,
    .close = close,
    .transcribe = transcribe,
    .state_open = state_open,
    .state_close = state_close,
    .transcribe_on_state = transcribe_on_state,
    .state_memory = state_memory,
    .call_memory = call_memory,
};
