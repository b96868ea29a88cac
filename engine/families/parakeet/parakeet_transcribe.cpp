// parakeet transcription: features, encoder, the decoder the model calls for, then text,
// token records and words with their own times; and the session's branch.

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/decoding_state.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/families/parakeet/parakeet_impl.h"

namespace {

// Length of the UTF-8 character that starts with byte b (1 for a stray continuation byte).
size_t char_length(unsigned char b) {
  // The tests run from the largest lead byte down, so 0xE3 falls through the first and gives 3.
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

// Decodes the character of n bytes at i. A character cut off by the end of the string comes back
// as its bare lead byte, 0xC0 or above, which matches none of the punctuation ranges below.
uint32_t code_point(const std::string& s, size_t i, size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data() + i);
  if (n == 1 || i + n > s.size()) return u[0];
  // The mask keeps the payload bits of the lead byte: for n = 3 it is 0x0F, so E3 80 82 gives 3,
  // then 0xC0, then 0x3002.
  uint32_t cp = u[0] & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (u[k] & 0x3F);
  return cp;
}

bool punctuation(uint32_t cp) {
  // strchr also finds the terminator of its string, so code point 0 has to be ruled out by itself.
  return (cp < 0x80 && std::strchr("!\"'(),-.:;?", static_cast<int>(cp)) != nullptr && cp != 0) ||
         (cp >= 0x3000 && cp <= 0x303F) || cp == 0x30FB || (cp >= 0xFF01 && cp <= 0xFF0F) || cp == 0xFF1F;
}

bool sentence_end(uint32_t cp) {
  return cp == '.' || cp == '!' || cp == '?' || cp == 0x3002 || cp == 0xFF01 || cp == 0xFF1F;
}

// A space is not punctuation, so " ." fails here and starts a word of its own, while "." joins the
// word before it. An empty string gives false.
bool all_punctuation(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = char_length(static_cast<unsigned char>(s[i]));
    if (!punctuation(code_point(s, i, n))) return false;
    i += n;
  }
  return !s.empty();
}

// Steps back over continuation bytes to the last lead byte; gives 0 when the string is empty or
// holds nothing but continuation bytes.
uint32_t last_code_point(const std::string& s) {
  size_t i = s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
  if (i == 0) return 0;
  --i;
  return code_point(s, i, s.size() - i);
}

// Copies as much of `text` as fits in `cap` − 1 bytes without cutting a character.
void copy_cut(char* dst, size_t cap, const std::string& text) {
  // One byte is kept for the terminator, so cap must be at least 1. A 48-byte field takes up to 47
  // bytes of text.
  size_t n = std::min(text.size(), cap - 1);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(dst, text.data(), n);
  dst[n] = '\0';
}

// Gives the printable form of a vocabulary piece: empty for an id out of range or a piece in angle
// brackets, and with a leading word marker (three bytes in UTF-8) turned into one space. That
// space is what build_words later reads as the start of a word.
std::string token_text(const std::vector<std::string>& vocab, int id) {
  if (id < 0 || static_cast<size_t>(id) >= vocab.size()) return {};
  const std::string& piece = vocab[static_cast<size_t>(id)];
  if (piece.empty() || (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>')) return {};
  if (piece.compare(0, 3, "\xE2\x96\x81") != 0) return piece;
  std::string spaced(1, ' ');
  spaced.append(piece, 3, std::string::npos);
  return spaced;
}

// The word being gathered. Its text grows in a string and is cut to the record's size at the
// flush; sum and count give the mean of its tokens' probabilities.
struct open_word {
  parakeet_word w{};
  std::string text;
  double sum = 0;
  int count = 0;
  bool open = false;
};

// Does nothing when no word is open, so it can be called before the first token and after the
// last. An open word has at least one token, hence count is not zero in the division.
void parakeet_flush_word(open_word& ow, std::vector<parakeet_word>& words) {
  if (!ow.open) return;
  copy_cut(ow.w.text, sizeof ow.w.text, ow.text);
  ow.w.p = static_cast<float>(ow.sum / ow.count);
  words.push_back(ow.w);
  ow = open_word{};
}

// Groups tokens into words. Punctuation joins the open word, and so does a piece without a leading
// space, provided the vocabulary evidently marks its words: at least two tokens here carry a space
// and some text. Otherwise, as with Japanese pieces, each piece that is not punctuation becomes
// its own word.
std::vector<parakeet_word> build_words(const std::vector<parakeet_token>& tokens, int frame_dur_cs) {
  int spaced = 0;
  for (const parakeet_token& t : tokens)
    if (t.text[0] == ' ' && t.text[1] != '\0') ++spaced;
  std::vector<parakeet_word> words;
  open_word ow;
  for (const parakeet_token& t : tokens) {
    const std::string text = t.text;
    if (text.empty() || text == " ") continue;
    const bool joins = all_punctuation(text) || (text[0] != ' ' && spaced >= 2);
    // Punctuation with no word before it still has to open one, or its time and text would be
    // lost.
    if (!joins || !ow.open) {
      parakeet_flush_word(ow, words);
      ow.open = true;
      ow.w.t0 = t.t0;
    }
    ow.w.t1 = t.t1;
    ow.sum += t.p;
    ++ow.count;
    ow.text += text[0] == ' ' ? text.substr(1) : text;
  }
  parakeet_flush_word(ow, words);
  // a sentence's last word should not run into the next one
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    parakeet_word& w = words[i];
    // With 8 cs frames, "hello." at 0 to 24 before a word starting at 24 is cut back to 16. A word
    // one frame long is left alone, since its end would fall onto its start.
    if (sentence_end(last_code_point(w.text)) && w.t1 >= words[i + 1].t0 && w.t1 - frame_dur_cs > w.t0)
      w.t1 -= frame_dur_cs;
  }
  return words;
}

template <class T>
T* copy_array(const std::vector<T>& v) {
  // At least one element is allocated, because calloc may return null for a size of zero and the
  // caller takes null to mean out of memory.
  auto* p = static_cast<T*>(std::calloc(std::max<size_t>(v.size(), 1), sizeof(T)));
  if (p && !v.empty()) std::memcpy(p, v.data(), v.size() * sizeof(T));
  return p;
}

}  // namespace

// Keeps one token record for each emission, even when its text is empty, while the full text is
// joined from the uncut pieces. The caller owns the result and releases it with
// parakeet_result_free; null means an allocation failed.
parakeet_result* parakeet_make_result(const std::vector<std::string>& vocab, int frame_dur_cs,
                                      const std::vector<parakeet_emission>& emissions, int64_t offset_cs) {
  std::vector<parakeet_token> tokens;
  std::string text;
  for (const parakeet_emission& e : emissions) {
    const std::string piece = token_text(vocab, e.id);
    parakeet_token t{};
    t.id = e.id;
    copy_cut(t.text, sizeof t.text, piece);
    // The frame length is widened to 64 bits before the product, so a long recording cannot
    // overflow int.
    t.t0 = int64_t{frame_dur_cs} * e.start + offset_cs;
    t.t1 = int64_t{frame_dur_cs} * e.end + offset_cs;
    t.p = e.p;
    tokens.push_back(t);
    text += piece;
  }
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  const std::vector<parakeet_word> words = build_words(tokens, frame_dur_cs);
  auto* r = static_cast<parakeet_result*>(std::calloc(1, sizeof(parakeet_result)));
  if (r == nullptr) return nullptr;
  r->text = static_cast<char*>(std::malloc(text.size() + 1));
  r->tokens = copy_array(tokens);
  r->words = copy_array(words);
  if (r->text == nullptr || r->tokens == nullptr || r->words == nullptr) {
    // calloc zeroed the struct, so the arrays that were not obtained are null and the common free
    // handles a half-built result.
    parakeet_result_free(r);
    return nullptr;
  }
  std::memcpy(r->text, text.c_str(), text.size() + 1);
  r->n_tokens = static_cast<int32_t>(tokens.size());
  r->n_words = static_cast<int32_t>(words.size());
  return r;
}

void parakeet_result_free(parakeet_result* r) {
  if (r == nullptr) return;
  std::free(r->text);
  std::free(r->tokens);
  std::free(r->words);
  std::free(r);
}

parakeet_result* parakeet_transcribe(parakeet_context* ctx, const float* samples, int n_samples, int64_t offset_cs) {
  return ctx ? parakeet_transcribe_on(ctx, ctx->rt, samples, n_samples, offset_cs) : nullptr;
}

// Returns null for missing input, for audio too short to give a frame and when the encoder fails.
// Only the encoder is given rt; the features and decoders work from ctx.
parakeet_result* parakeet_transcribe_on(parakeet_context* ctx, core_runtime& rt, const float* samples, int n_samples,
                                        int64_t offset_cs) {
  if (ctx == nullptr || samples == nullptr || n_samples < 1) return nullptr;
  const bool debug = parakeet_debug();
  const parakeet_hparams& h = ctx->model.hp;
  int T = 0;
  const std::vector<float> mel = parakeet_compute_mel(ctx, samples, n_samples, &T);
  if (T == 0) return nullptr;
  if (debug) sonus_log(GGML_LOG_LEVEL_INFO, "parakeet: mel OK (%d frames)\n", T);
  int T_enc = 0;
  const std::vector<float> enc = parakeet_run_encoder_on(ctx, rt, mel.data(), static_cast<int>(h.n_mels), T, &T_enc);
  if (enc.empty()) return nullptr;
  const int d = static_cast<int>(h.d_model);
  if (debug) {
    double mean = 0, var = 0;
    for (float v : enc) mean += v;
    mean /= static_cast<double>(enc.size());
    for (float v : enc) var += (v - mean) * (v - mean);
    var /= static_cast<double>(enc.size());
    sonus_log(GGML_LOG_LEVEL_INFO, "parakeet: encoder OK (%d frames)\n", T_enc);
    sonus_log(GGML_LOG_LEVEL_INFO, "parakeet: enc_out mean=%.6f std=%.6f first=[%.6f, %.6f, %.6f, %.6f]\n", mean,
              std::sqrt(var), enc[0], enc.size() > 1 ? enc[1] : 0.0f, enc.size() > 2 ? enc[2] : 0.0f,
              enc.size() > 3 ? enc[3] : 0.0f);
  }
  // CTC needs both the choice and the head; without them, zero durations mean RNNT and anything
  // else TDT. The first letter of the name then picks the decoder, so the three must keep
  // different initials.
  const char* kind = ctx->use_ctc && h.has_ctc ? "CTC" : h.n_tdt_durations == 0 ? "RNNT" : "TDT";
  const std::vector<parakeet_emission> emissions = kind[0] == 'C'   ? parakeet_decode_ctc(ctx, enc.data(), T_enc, d)
                                                   : kind[0] == 'R' ? parakeet_decode_rnnt(ctx, enc.data(), T_enc, d)
                                                                    : parakeet_decode_tdt(ctx, enc.data(), T_enc, d);
  if (debug)
    sonus_log(GGML_LOG_LEVEL_INFO, "parakeet: %s decode OK (%d tokens)\n", kind, static_cast<int>(emissions.size()));
  return parakeet_make_result(ctx->vocab, static_cast<int>(h.frame_dur_cs), emissions, offset_cs);
}

// ---- the session's branch ----

namespace {

// Starts from the family's defaults and overrides just the fields that the request says are set.
void* open(const sonus_open_request& request) {
  parakeet_context_params p = parakeet_context_default_params();
  if (request.has_threads) p.n_threads = request.n_threads;
  if (request.has_verbosity) p.verbosity = request.verbosity;
  if (request.has_use_gpu) p.use_gpu = request.use_gpu ? 1 : 0;
  if (request.has_flash_attn) p.flag = request.flash_attn ? 1 : 0;
  return parakeet_init_from_file(request.model_path, p);
}

void close(void* ctx) { parakeet_free(static_cast<parakeet_context*>(ctx)); }

// Takes ownership of r and frees it after the session result has been built from its text and
// words. Null passes through, so a failed transcription needs no check by the caller.
sonus_result* session_result(parakeet_result* r) {
  if (r == nullptr) return nullptr;
  std::vector<sonus::timed_token> words;
  for (int i = 0; i < r->n_words; ++i)
    words.push_back({r->words[i].text, r->words[i].t0, r->words[i].t1, r->words[i].p});
  sonus_result* result = sonus::span_of_tokens_result(r->text ? r->text : "", words);
  parakeet_result_free(r);
  return result;
}

// A decoding state is a runtime of its own; the prediction network's state lives in each
// decode, and the host copies of the decoder weights are made once, before any state runs.
void* state_open(void* ctx) {
  auto* c = static_cast<parakeet_context*>(ctx);
  // the first state is made at the session's open, before any call can run
  if (!(c->use_ctc && c->model.hp.has_ctc)) {
    // A CTC decode is chosen by the same test in parakeet_transcribe_on, so a context that takes
    // that path skips these copies.
    parakeet_cache_predictor(c);
    parakeet_cache_joint(c);
  }
  return core_state_open(ctx, c->rt);
}

sonus_result* transcribe_on_state(sonus_session&, void*, void* state, int n_threads, const float* samples, int n,
                                  const sonus_call&) {
  auto* s = static_cast<core_state*>(state);
  core_runtime_set_threads(s->rt, n_threads);
  // The result is held until the buffers are released, so this also happens when the transcription
  // gives null.
  sonus_result* r =
      session_result(parakeet_transcribe_on(static_cast<parakeet_context*>(s->ctx), s->rt, samples, n, 0));
  core_runtime_release_buffers(s->rt);
  return r;
}

size_t call_memory(const sonus_session&, void* ctx, int n) {
  return sonus_state::kRuntimeBytes +
         sonus_state::fastconformer_bytes(static_cast<const parakeet_context*>(ctx)->model.hp,
                                          sonus_state::seconds_of(n));
}

// Splits the memory into what all states share, the weights and their host copies, and what each
// further state adds. A cache that was not filled has empty vectors and counts as zero.
void state_memory(const sonus_session&, void* ctx, size_t* shared, size_t* per_state) {
  const auto* c = static_cast<const parakeet_context*>(ctx);
  const parakeet_hparams& h = c->model.hp;
  auto floats = [](const std::vector<float>& v) { return v.size() * sizeof(float); };
  size_t host = floats(c->pred.embed) + floats(c->joint.enc_w) + floats(c->joint.pred_w) + floats(c->joint.out_w);
  for (const auto& layer : c->pred.lstm)
    for (const auto& w : layer) host += floats(w);
  *shared = core_runtime_weight_bytes(c->rt) + host;
  *per_state = sonus_state::kRuntimeBytes + sonus_state::fastconformer_bytes(h, sonus_state::kChunkSeconds);
}

}  // namespace

// A const object at namespace scope has internal linkage in C++; this declaration gives the table
// external linkage so that other files can refer to it.
extern const sonus_family_ops parakeet_family_ops;
const sonus_family_ops parakeet_family_ops{
    .open = open,
    .close = close,
    .state_open = state_open,
    .state_close = core_state_close,
    .transcribe_on_state = transcribe_on_state,
    .state_memory = state_memory,
    .call_memory = call_memory,
};
