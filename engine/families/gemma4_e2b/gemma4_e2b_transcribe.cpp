// gemma4-e2b prompt and transcription: the English instruction, the chat prompt around the
// audio placeholders, the prefill with the encoder rows spliced in, greedy (or sampled)
// decoding, the text, and the family's row in the engine's table.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "engine/core/family_describe.h"
#include "engine/core/sonus_decode.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_recipes.h"
#include "engine/core/sonus_result.h"
#include "engine/families/gemma4_e2b/gemma4_e2b_impl.h"

namespace {

// The smallest cache and the room kept beyond the prompt: a prompt of 1000 tokens gets 4096
// positions, one of 4000 gets 4512. At a limit of 256 new tokens, decoding takes at most 255 of
// them, because the last token is not fed back.
constexpr int kMinCache = 4096, kCacheSlack = 512;

// Copies into malloc memory, which the receiver releases with std::free. A count of 0 still
// allocates one element, so null means that the allocation failed and not that the data was empty.
// T must be a type that memcpy can copy.
template <class T>
T* copy_out(const T* data, size_t count) {
  auto* out = static_cast<T*>(std::malloc(std::max<size_t>(count, 1) * sizeof(T)));
  if (out && count) std::memcpy(out, data, count * sizeof(T));
  return out;
}

// The extra byte carries the terminating zero along.
char* copy_text(const std::string& s) { return copy_out(s.c_str(), s.size() + 1); }

// Turns a language code into the words used in the instruction. Null, empty and "auto" become "its
// original language" for a source and "English" for a target. A code outside the table is passed
// on unchanged, so "sv" appears in the prompt as "sv".
std::string language_name(const char* code, bool source) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"en", "English"}, {"de", "German"},     {"fr", "French"},     {"es", "Spanish"},
      {"it", "Italian"}, {"pt", "Portuguese"}, {"ru", "Russian"},    {"ja", "Japanese"},
      {"zh", "Chinese"}, {"nl", "Dutch"},      {"ko", "Korean"},     {"tr", "Turkish"},
      {"pl", "Polish"},  {"uk", "Ukrainian"},  {"vi", "Vietnamese"}, {"hi", "Hindi"}};
  const std::string c = code ? code : "";
  if (c.empty() || c == "auto") return source ? "its original language" : "English";
  for (const auto& [k, name] : kNames)
    if (c == k) return name;
  return c;
}

// The two lists run in parallel: probs[i] is the probability the model gave ids[i].
struct decoded {
  std::vector<int32_t> ids;
  std::vector<float> probs;
};

// From the prefill's first token: one single-row step per further token until the end id
// or the limit; a failing step ends the loop with what it has.
decoded decode_loop(gemma4_e2b_context* c, int32_t first, float first_p, int pos) {
  decoded d;
  d.ids.push_back(first);
  d.probs.push_back(first_p);
  // The turn marker ends the answer when the vocabulary has one; otherwise eos does. The end token
  // is itself stored in ids, and generate drops it later.
  const int32_t end = c->end_of_turn >= 0 ? c->end_of_turn : c->eos;
  const int vocab = static_cast<int>(c->hp.vocab);
  std::mt19937_64 rng;
  // Seeded from the system's random source, so sampled runs differ from one to the next; greedy
  // runs leave the generator unused.
  if (c->params.temperature > 0.0f) rng.seed(std::random_device{}());
  while (d.ids.back() != end && static_cast<int>(d.ids.size()) < c->max_new_tokens) {
    // Embedding the token also sets ple_ids to this one id, which the step then reads. pos starts
    // at the prompt length because the prefill filled positions 0 to n - 1, and it advances by one
    // with each token fed in.
    float* row = gemma4_e2b_embed_tokens(c, &d.ids.back(), 1);
    float* logits = row ? gemma4_e2b_llm_step(c, row, 1, pos) : nullptr;
    std::free(row);
    if (logits == nullptr) break;
    const int next = c->params.temperature > 0.0f ? sonus_sample_token(logits, vocab, c->params.temperature, rng)
                                                  : sonus_argmax(logits, vocab);
    // The softmax probability of the chosen token, as 1 / sum of exp(logit - chosen logit). Logits
    // 2, 1 and 0 with the first chosen give 1 + 0.368 + 0.135 = 1.503, so about 0.665. Working
    // with differences keeps the exponents small, and a NaN sum fails the test below and yields 0.
    double sum = 0.0;
    for (int j = 0; j < vocab; ++j) sum += std::exp(static_cast<double>(logits[j]) - logits[next]);
    std::free(logits);
    d.ids.push_back(next);
    d.probs.push_back(sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f);
    ++pos;
  }
  return d;
}

// Marks control tokens that must not reach the text. Turn markers the vocabulary lacks are -1 and
// so match no real id.
bool special(const gemma4_e2b_context* c, int32_t id) {
  return id == c->bos || id == c->eos || id == c->start_of_turn || id == c->end_of_turn;
}

// Embeds the prompt, puts the audio rows in the placeholders' place, prefills and decodes.
char* generate(gemma4_e2b_context* c, const std::vector<int32_t>& prompt, int first, int n_audio, const float* audio,
               int width, std::vector<int32_t>* out_ids, std::vector<float>* out_probs) {
  if (prompt.empty()) return nullptr;
  const bool timing = gemma4_e2b_timing(c);
  const int n = static_cast<int>(prompt.size());
  // The placeholders occupy first to first + n_audio - 1 and have to lie inside the prompt, since
  // the copy and the padding loop below index by that range.
  if (n_audio < 0 || first < 0 || n < first + n_audio) {
    gemma4_e2b_error("invalid prompt layout");
    return nullptr;
  }
  if (n_audio >= 1 && (audio == nullptr || width < 1)) {
    gemma4_e2b_error("missing audio embeddings");
    return nullptr;
  }
  const double t0 = gemma4_e2b_now_ms();
  float* rows = gemma4_e2b_embed_tokens(c, prompt.data(), n);
  if (rows == nullptr) {
    gemma4_e2b_error("failed to embed prompt tokens");
    return nullptr;
  }
  const int hidden = static_cast<int>(c->hp.hidden);
  if (n_audio >= 1) {
    // The copy below uses hidden as its row length, so a narrower encoder output would be read
    // past its end and a wider one would land misaligned.
    if (width != hidden) {
      gemma4_e2b_error("audio dim %d != llm hidden %d — dimension mismatch", width, hidden);
      std::free(rows);
      return nullptr;
    }
    // Overwrites the placeholder embeddings after gemma4_e2b_embed_tokens has scaled its rows, so
    // the audio rows enter as the encoder made them. With first = 5 and hidden = 1536, the copy
    // starts 7680 floats into the buffer.
    std::memcpy(rows + static_cast<size_t>(first) * hidden, audio,
                static_cast<size_t>(n_audio) * hidden * sizeof(float));
    if (timing) sonus_log_from(GGML_LOG_LEVEL_INFO, kGemmaTag, "prompt: %d tokens, %d audio placeholders", n, n_audio);
  }
  // Has to come after the embedding call, which stored the unmodified prompt in ple_ids, and
  // before the step that reads it. Audio positions have no token of their own, so they take the
  // pad id for the per-layer lookup.
  c->ple_ids = prompt;
  for (int i = first; i < first + n_audio; ++i) c->ple_ids[static_cast<size_t>(i)] = c->pad;
  if (!gemma4_e2b_kv_init(c, std::max(n + kCacheSlack, kMinCache))) {
    gemma4_e2b_error("kv init failed");
    std::free(rows);
    return nullptr;
  }
  // The whole prompt goes through in one step from position 0, so a cache kept from an earlier
  // call is simply overwritten from its start.
  float* logits = gemma4_e2b_llm_step(c, rows, n, 0);
  std::free(rows);
  if (logits == nullptr) {
    gemma4_e2b_error("prefill failed");
    return nullptr;
  }
  const int vocab = static_cast<int>(c->hp.vocab);
  // The prefill already yields the first answer token, so decode_loop receives it ready-made
  // together with its probability.
  const int32_t first_token = sonus_argmax(logits, vocab);
  const float first_p = sonus_softmax_norm(logits, vocab, logits[first_token]);
  std::free(logits);
  if (timing)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kGemmaTag, "prefill done, first_token=%d (%.1f ms)", first_token,
                   gemma4_e2b_ms_since(t0));
  const decoded d = decode_loop(c, first_token, first_p, n);
  if (timing)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kGemmaTag, "decoded %d tokens (%.1f ms total)", static_cast<int>(d.ids.size()),
                   gemma4_e2b_ms_since(t0));
  std::string text;
  // Control tokens are left out of the text and of the id and probability lists alike, so the
  // lists stay aligned with each other. They are filled as a pair, or not at all when either
  // pointer is null.
  for (size_t i = 0; i < d.ids.size(); ++i) {
    const int32_t id = d.ids[i];
    if (special(c, id)) continue;
    if (id >= 0 && id < vocab)
      text += sonus::clean_token_text(c->tokens[static_cast<size_t>(id)].c_str(), sonus::TokenCleanup::kSentencePiece);
    if (out_ids && out_probs) {
      out_ids->push_back(id);
      out_probs->push_back(i < d.probs.size() ? d.probs[i] : 0.0f);
    }
  }
  // Trims the joined text alone; the ids and probabilities of whitespace tokens stay in their
  // lists.
  const size_t a = text.find_first_not_of(" \n\t\r");
  if (a != std::string::npos) text = text.substr(a, text.find_last_not_of(" \n\t\r") - a + 1);
  return copy_text(text);
}

// Takes samples through features, encoder, prompt and decoding, and returns malloc text or null.
// Both public entry points end up here; the token path passes two lists to be filled and the text
// path passes null for them.
char* run(gemma4_e2b_context* c, const float* samples, int n, int translate, const char* source, const char* target,
          std::vector<int32_t>* ids, std::vector<float>* probs) {
  if (c == nullptr || samples == nullptr || n < 1) return nullptr;
  const bool timing = gemma4_e2b_timing(c);
  const double t0 = gemma4_e2b_now_ms();
  if (c->params.verbosity >= 1) sonus_log_from(GGML_LOG_LEVEL_INFO, kGemmaTag, "%d samples (%.1fs)", n, n / 16000.0);
  int frames = 0;
  float* mel = gemma4_e2b_mel(c, samples, n, &frames);
  if (mel == nullptr) {
    gemma4_e2b_error("mel computation failed");
    return nullptr;
  }
  if (timing)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kGemmaTag, "mel %dx%d (%.1f ms)", kGemmaBands,
                   std::min(frames, kGemmaMaxFrames), gemma4_e2b_ms_since(t0));
  const double t1 = gemma4_e2b_now_ms();
  int rows = 0, width = 0;
  // The encoder reports its row count, and that same count sets the number of placeholders in the
  // prompt below, so the splice in generate covers them exactly.
  float* audio = gemma4_e2b_encode(c, mel, frames, &rows, &width);
  std::free(mel);
  if (audio == nullptr) return nullptr;
  if (timing)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kGemmaTag, "encoder done: %dx%d (%.1f ms)", width, rows,
                   gemma4_e2b_ms_since(t1));
  char* instruction = gemma4_e2b_instruction(translate, source, target);
  int n_prompt = 0, first = 0;
  int32_t* prompt = gemma4_e2b_prompt_tokens(c, instruction, rows, &n_prompt, &first);
  std::free(instruction);
  char* text = nullptr;
  // A null prompt leaves text null and falls through, so the audio buffer is freed on this path as
  // well.
  if (prompt)
    text = generate(c, std::vector<int32_t>(prompt, prompt + n_prompt), first, rows, audio, width, ids, probs);
  std::free(prompt);
  std::free(audio);
  return text;
}

}  // namespace

// Builds the user instruction as malloc text. The target matters just for translation: a null or
// empty one means English. With source "de" and target "fr", the answer is asked for as the German
// transcription, a newline, then "French: " and the translation.
char* gemma4_e2b_instruction(int translate, const char* source, const char* target) {
  const std::string S = language_name(source, true);
  const std::string G = language_name(target && *target ? target : "en", false);
  std::string t;
  if (translate) {
    t = "Transcribe the following speech segment in " + S + ", then translate it into " + G +
        ".\nWhen formatting the answer, first output the transcription in " + S +
        ", then one newline, then output the string '" + G + ": ', then the translation in " + G + ".";
  } else {
    t = "Transcribe the following speech segment in " + S + " into " + S +
        " text.\n\nFollow these specific instructions for formatting the answer:\n* Only output the transcription, "
        "with no newlines.\n* When transcribing numbers, write the digits, i.e. write 1.7 and not one point seven, "
        "and write 3 instead of three.";
  }
  return copy_text(t);
}

// Returns the prompt ids in malloc memory, with the total count in out_n and the index of the
// first audio placeholder in out_first.
int32_t* gemma4_e2b_prompt_tokens(const gemma4_e2b_context* c, const char* instruction, int n_audio, int* out_n,
                                  int* out_first) {
  if (c == nullptr || n_audio < 0 || out_n == nullptr || out_first == nullptr) return nullptr;
  const int32_t user = gemma4_e2b_token_id(c, "user"), model = gemma4_e2b_token_id(c, "model"),
                nl = gemma4_e2b_token_id(c, "\n"), open = gemma4_e2b_token_id(c, "<|audio>"),
                close = gemma4_e2b_token_id(c, "<audio|>");
  // With every marker present and 3 audio rows, the ids are bos, start of turn, user, newline,
  // audio open, 3 placeholders, audio close, the instruction, end of turn, start of turn, model,
  // newline. The first placeholder is then at index 5.
  std::vector<int32_t> ids = {c->bos};
  // Ids below 0 are left out rather than stored, because gemma4_e2b_embed_tokens refuses a batch
  // that holds a negative id.
  auto opt = [&](int32_t id) {
    if (id >= 0) ids.push_back(id);
  };
  // out_first is taken from the list's size after these pushes, so it stays right when a marker is
  // skipped: without the audio opener it is 4 instead of 5.
  for (int32_t id : {c->start_of_turn, user, nl, open}) opt(id);
  *out_first = static_cast<int>(ids.size());
  // The placeholder's own embedding is overwritten in generate, so pad serves as well when the
  // vocabulary has no audio token. The id still has to be a valid one for the lookup.
  ids.insert(ids.end(), static_cast<size_t>(n_audio), c->audio_soft >= 0 ? c->audio_soft : c->pad);
  opt(close);
  if (instruction) core_bpe_encode_words(c->token_ids, c->merges, instruction, ids);
  for (int32_t id : {c->end_of_turn, c->start_of_turn, model, nl}) opt(id);
  *out_n = static_cast<int>(ids.size());
  return copy_out(ids.data(), ids.size());
}

sonus_token_result* gemma4_e2b_transcribe(gemma4_e2b_context* c, const float* samples, int n) {
  std::vector<int32_t> ids;
  std::vector<float> probs;
  // Empty language codes select plain transcription in the speech's original language.
  char* text = run(c, samples, n, 0, "", "", &ids, &probs);
  return text ? sonus::make_token_result(text, ids, probs) : nullptr;
}

// Gives text without token ids or probabilities. Null language codes are replaced by empty ones
// and then take the defaults of gemma4_e2b_instruction.
char* gemma4_e2b_transcribe_text(gemma4_e2b_context* c, const float* samples, int n, int translate, const char* source,
                                 const char* target) {
  return run(c, samples, n, translate, source ? source : "", target ? target : "", nullptr, nullptr);
}

namespace {

gemma4_e2b_context* as(void* ctx) { return static_cast<gemma4_e2b_context*>(ctx); }

void* open(const sonus_open_request& request) {
  gemma4_e2b_params p = gemma4_e2b_default_params();
  if (request.has_threads) p.n_threads = request.n_threads;
  // The summary lines stay at a session's default; a session asked for more
  // also gets the timings and the missing-tensor lines.
  if (request.has_verbosity && request.verbosity > p.verbosity) p.verbosity = request.verbosity;
  return gemma4_e2b_init_from_file(request.model_path, p);
}

void close(void* ctx) { gemma4_e2b_free(as(ctx)); }

// Adapts the typed calls to the untyped context pointer that the shared token recipe passes
// around. The cleanup kind matches the one generate uses for its text, so single tokens and the
// full text are treated alike.
const sonus::token_recipe kRecipe{
    nullptr,
    [](void* c, const float* s, int n) { return gemma4_e2b_transcribe(as(c), s, n); },
    [](void* c, int id) { return gemma4_e2b_vocab_token(as(c), id); },
    sonus::TokenCleanup::kSentencePiece,
};

sonus_result* transcribe(sonus_session& session, void* ctx, const float* samples, int n, const sonus_call& call) {
  gemma4_e2b_context* c = as(ctx);
  // Set anew on each call because the context outlives it, so an earlier limit does not linger. A
  // session can lower the limit but not raise it: 100 gives 100, 1000 gives 256, and 0 gives 256.
  c->max_new_tokens = session.max_new_tokens > 0 ? std::min(session.max_new_tokens, 256) : 256;
  const sonus::language_pair langs = sonus::gemma4_languages(session, call);
  // Without the text path, the result carries token ids and probabilities and the languages in
  // langs go unused. The text path asks for a translation and returns text alone.
  if (!langs.text_path) return sonus::run_token_recipe(session, ctx, samples, n, n, kRecipe);
  char* text = gemma4_e2b_transcribe_text(c, samples, n, 1, langs.source.c_str(), langs.target.c_str());
  return text ? sonus::text_only_result(n, text) : nullptr;
}

// What the loaded model holds: settings, the attention layout, special ids and the optional
// stages the file switches on.
char* describe(void* ctx) {
  const gemma4_e2b_context* c = as(ctx);
  if (c == nullptr) return nullptr;
  const gemma4_e2b_hparams& h = c->hp;
  std::string o = "{\"family\":\"gemma4_e2b\",\"hparams\":{";
  const std::pair<const char*, uint32_t> ints[] = {{"audio_hidden", h.audio_hidden},
                                                   {"audio_layers", h.audio_layers},
                                                   {"audio_heads", h.audio_heads},
                                                   {"chunk", h.chunk},
                                                   {"context_left", h.context_left},
                                                   {"hidden", h.hidden},
                                                   {"layers", h.layers},
                                                   {"heads", h.heads},
                                                   {"kv_heads", h.kv_heads},
                                                   {"head_dim", h.head_dim},
                                                   {"global_head_dim", h.global_head_dim},
                                                   {"vocab", h.vocab},
                                                   {"kv_shared", h.kv_shared}};
  // The separating comma is written before each entry but the first, so the list does not end in a
  // stray one.
  for (size_t i = 0; i < std::size(ints); ++i)
    o += sonus_format_string("%s\"%s\":%u", i ? "," : "", ints[i].first, ints[i].second);
  o += sonus_format_string(",\"final_softcap\":%g,\"logit_cap\":%g}", static_cast<double>(h.final_softcap),
                           static_cast<double>(h.logit_cap));
  core_json_int_list(o, "layer_full_mask", c->layer_full_mask);
  core_json_int_list(o, "kv_donor", c->kv_donor);
  core_json_int_list(o, "specials", {c->bos, c->eos, c->pad, c->start_of_turn, c->end_of_turn, c->audio_soft});
  // One layer with the tensor is enough to report the stage as present.
  const bool convs = std::any_of(c->audio.begin(), c->audio.end(), [](const auto& l) { return l.gate != nullptr; });
  const bool rel = std::any_of(c->audio.begin(), c->audio.end(), [](const auto& l) { return l.rel_k != nullptr; });
  // The comma at the end of this fragment leads into what core_describe_backends appends; the
  // caches fragment then brings its own comma and closes the outer object.
  o += sonus_format_string(
      ",\"tensors\":%zu,\"per_layer_embeddings\":%s,\"relative_keys\":%s,\"conv_modules\":%s,\"embed_proj\":%s,",
      c->rt.weights.tensors.size(), c->embed_ple ? "true" : "false", rel ? "true" : "false", convs ? "true" : "false",
      c->embed_proj ? "true" : "false");
  core_describe_backends(o, c->rt);
  o += sonus_format_string(",\"caches\":{\"kv_positions\":%d,\"full_cache\":%s}}", c->kv.max_ctx,
                           c->kv_full.k ? "true" : "false");
  return core_describe_copy(o);
}

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration gives it
// external linkage, so the engine's table can refer to it from another source file.
extern const sonus_family_ops gemma4_e2b_family_ops;
const sonus_family_ops gemma4_e2b_family_ops{
    .open = open, .close = close, .transcribe = transcribe, .describe = describe};
