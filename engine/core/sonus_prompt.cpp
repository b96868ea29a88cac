/*
 * Runs speech through an audio encoder and a language model and builds a transcript result. Each
 * of the three runs computes a mel, encodes it, places the audio embeddings among the embedded
 * prompt tokens, fills the cache from position 0 and decodes greedily or by beam search. The cache
 * lives in the family context, so it is initialized and reset before the prompt goes in, and runs
 * on one context must not overlap. A failure up to the prompt's logits gives null; after that a
 * result is returned.
 */
#include "engine/core/sonus_prompt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace sonus {

namespace {

// The operations hand back malloc'd buffers, which must go to free and not to delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// Prompt and generated tokens share these positions in the qwen3 and granite runs; the voxtral run
// sizes its cache from its prompt.
constexpr int kPromptCachePositions = 4096;

// The encoder's audio embeddings (n_audio rows of width floats); the mel goes
// as soon as the encoder has run. Empty on any failure.
struct EncodedAudio {
  Owned<float> audio;
  int n_audio = 0, width = 0;
};

// Serves any operation table with these two calls. The granite run has a projector after its
// encoder and does the steps itself.
template <class Ops>
EncodedAudio encode_audio(const Ops& ops, void* ctx, const float* samples, int n) {
  EncodedAudio out;
  int bins = 0, frames = 0;
  Owned<float> mel(ops.compute_mel(ctx, samples, n, &bins, &frames));
  if (!mel) return out;
  out.audio.reset(ops.run_encoder(ctx, mel.get(), bins, frames, &out.n_audio, &out.width));
  // The width is the row stride of later copies, so one below 1 is treated as a failed encode.
  // Zero rows are accepted and leave a prompt without audio.
  if (out.n_audio < 0 || out.width < 1) out.audio.reset();
  return out;
}

// -1 stands for an unknown probability, when the decoder returned fewer probabilities than ids.
float probability_at(const sonus_decoder_output& out, size_t i) { return i < out.probs.size() ? out.probs[i] : -1.0f; }

// Text made up only of blanks becomes empty. Just the joined transcript is passed here, so the
// separate tokens keep their leading spaces.
void strip_leading_blanks(std::string& text) {
  const auto first = text.find_first_not_of(" \n");
  text.erase(0, first == std::string::npos ? text.size() : first);
}

// First token from the prompt's logits, then the greedy loop; or beam search, after which
// the cache is reset because the beams left it in no useful state.
sonus_decoder_output decode(void* ctx, const float* logits, int n_vocab, int n_past, int eos_id, int max_new_tokens,
                            const sonus_session& session, sonus_embed_fn embed, sonus_step_fn step,
                            void (*reset)(void*)) {
  // Beam sizes of 0 and 1 both mean greedy. The first token is the arg-max even when a temperature
  // is set; the temperature reaches only the loop that follows.
  if (session.beam_size < 2) {
    const int first = sonus_argmax(logits, n_vocab);
    // With the largest logit as reference no exponent is above 0, so the sum cannot overflow.
    // Logits 2, 1, 0 give 1 / (1 + 0.368 + 0.135), about 0.67.
    const float p = sonus_softmax_norm(logits, n_vocab, logits[first]);
    sonus_greedy_params params;
    params.max_new_tokens = max_new_tokens;
    params.eos_id = eos_id;
    params.n_vocab = n_vocab;
    params.temperature = session.temperature;
    // n_past is the number of prompt positions already in the cache: a prompt of 200 ids fills 0
    // to 199, and decoding goes on from 200.
    return sonus_llm_greedy_decode(ctx, first, p, n_past, embed, step, params);
  }
  // Beam search takes the whole logits row instead of a first token, since its branches start from
  // it. The session's temperature is not used on this path.
  sonus_beam_params params;
  params.max_new_tokens = max_new_tokens;
  params.eos_id = eos_id;
  params.n_vocab = n_vocab;
  params.beam_width = session.beam_size;
  params.n_past = n_past;
  sonus_decoder_output out = sonus_beam_decode_llm(ctx, logits, embed, step, params);
  reset(ctx);
  return out;
}

// Finds a marker's id through the model's own tokenizer, so no id is fixed in the code. Gives -1
// when the tokenizer fails or returns nothing.
int first_id(void* ctx, int32_t* (*tokenize)(void*, const char*, int*), const char* text) {
  int n = 0;
  Owned<int32_t> ids(tokenize(ctx, text, &n));
  return ids && n > 0 ? ids.get()[0] : -1;
}

}  // namespace

sonus_result* qwen3_prompt_pipeline(const sonus_session& session, void* ctx, const sonus_qwen3_ops& ops,
                                    const float* samples, int n) {
  EncodedAudio encoded = encode_audio(ops, ctx, samples, n);
  if (!encoded.audio) return nullptr;
  Owned<float>& audio = encoded.audio;
  const int n_audio = encoded.n_audio, width = encoded.width;

  std::string prompt = "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<|audio_start|>";
  // One pad per encoder row reserves a position for each audio embedding: 3 rows give 3 pads.
  for (int i = 0; i < n_audio; ++i) prompt += "<|audio_pad|>";
  prompt += "<|audio_end|>";
  if (!session.prompt.empty()) prompt += "\n" + session.prompt;
  prompt += "<|im_end|>\n<|im_start|>assistant\n";

  int n_ids = 0;
  Owned<int32_t> ids(ops.tokenize_prompt(ctx, prompt.c_str(), &n_ids));
  if (!ids || n_ids < 1) return nullptr;
  const int pad_id = first_id(ctx, ops.tokenize_prompt, "<|audio_pad|>");
  if (pad_id < 0) return nullptr;

  Owned<float> embeds(ops.embed_tokens(ctx, ids.get(), n_ids));
  if (!embeds) return nullptr;
  const auto w = static_cast<size_t>(width);
  // The k-th pad position receives audio row k; with pads at positions 9, 10 and 11, rows 0, 1 and
  // 2 land there. Searching by id avoids counting the template's tokens, and stopping at n_audio
  // leaves alone any pad text in the user's prompt. Token embeddings must have the same width as
  // the audio rows, as w is the stride for both.
  for (int i = 0, k = 0; i < n_ids && k < n_audio; ++i) {
    if (ids.get()[i] != pad_id) continue;
    std::memcpy(embeds.get() + static_cast<size_t>(i) * w, audio.get() + static_cast<size_t>(k) * w, w * sizeof(float));
    ++k;
  }
  audio.reset();

  if (!ops.kv_init(ctx, kPromptCachePositions)) return nullptr;
  ops.kv_reset(ctx);
  int rows = 0, n_vocab = 0;
  Owned<float> logits(ops.run_llm_kv(ctx, embeds.get(), n_ids, 0, &rows, &n_vocab));
  embeds.reset();
  if (!logits || n_vocab < 1) return nullptr;

  const int eos_id = first_id(ctx, ops.tokenize_prompt, "<|im_end|>");
  const int limit = session.max_new_tokens < 1 ? 256 : session.max_new_tokens;
  const sonus_decoder_output out =
      decode(ctx, logits.get(), n_vocab, n_ids, eos_id, limit, session, ops.embed_tokens, ops.run_llm_kv, ops.kv_reset);
  logits.reset();

  std::string text;
  std::vector<sonus_token> tokens;
  bool drop_next = false;
  for (size_t i = 0; i < out.ids.size(); ++i) {
    if (out.ids[i] == eos_id) break;
    const char* raw = ops.token_text(ctx, out.ids[i]);
    const std::string_view piece = raw ? raw : "";
    // Control pieces are not speech: "<|im_start|>", anything wholly in angle brackets and
    // "[PAD7]" are skipped, while a lone "<" is kept. The empty test has to come first because
    // front and back need a character. Skipping here also means a control piece does not use up
    // drop_next.
    if (piece.empty() || (piece.size() >= 2 && piece.substr(0, 2) == "<|") ||
        (piece.front() == '<' && piece.back() == '>') || (piece.size() >= 5 && piece.substr(0, 4) == "[PAD")) {
      continue;
    }
    std::string decoded = bpe_token_bytes(piece);
    // The model states the language as "language" and its name before the transcript.
    if (drop_next) {
      drop_next = false;
      continue;
    }
    // Pieces "language", " English", "Hello" leave just "Hello". The comparison is exact, so "
    // language" with a leading space counts as speech.
    if (decoded == "language") {
      drop_next = true;
      continue;
    }
    text += decoded;
    sonus_token tok;
    tok.text = std::move(decoded);
    // Indexed by the position in the decoder's output, since skipped pieces make the token list
    // shorter than the id list.
    tok.p = probability_at(out, i);
    tokens.push_back(std::move(tok));
  }
  strip_leading_blanks(text);
  return result_text_segment(new sonus_result, n, text.c_str(), tokens);
}

// Like the qwen3 run but with a projector between encoder and language model, and with the prompt
// built as ids, so the place of the audio is known without a search.
sonus_result* granite_prompt_pipeline(const sonus_session& session, void* ctx, const sonus_granite_ops& ops,
                                      const float* samples, int n) {
  int bins = 0, frames = 0;
  Owned<float> mel(ops.compute_mel(ctx, samples, n, &bins, &frames));
  if (!mel) return nullptr;
  int enc_len = 0, enc_width = 0;
  Owned<float> enc(ops.run_encoder(ctx, mel.get(), bins, frames, &enc_len, &enc_width));
  mel.reset();
  if (!enc) return nullptr;
  int n_audio = 0, width = 0;
  Owned<float> audio(ops.run_projector(ctx, enc.get(), enc_len, enc_width, &n_audio, &width));
  enc.reset();
  if (!audio || n_audio < 0 || width < 1) return nullptr;

  int placeholder = ops.n_vocab(ctx);
  if (placeholder < 0) placeholder = 100352;
  int eos_id = ops.eos_id(ctx);
  if (eos_id < 0) eos_id = 100257;

  std::vector<int32_t> prefix, suffix;
  // The placeholder index selects the prompt form. The fixed ids hold only for the vocabulary they
  // were taken from; with a smaller index the prompt is tokenized by the model instead. The
  // fallback of 100352 takes the fixed form.
  if (placeholder >= 50000) {
    prefix = {6584, 25, 220};
    suffix = {4919, 499, 1380, 3191, 279, 8982, 1139, 264, 5439, 3645, 30, 198, 36660, 3931, 2891, 25};
  } else {
    auto tokenize = [&](const char* text) {
      int count = 0;
      Owned<int32_t> ids(ops.tokenize(ctx, text, &count));
      return ids && count > 0 ? std::vector<int32_t>(ids.get(), ids.get() + count) : std::vector<int32_t>{};
    };
    prefix = tokenize("<|start_of_role|>user<|end_of_role|>");
    suffix = tokenize(
        "can you transcribe the speech into a written "
        "format?<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|>");
  }
  if (prefix.empty() || suffix.empty()) return nullptr;

  std::vector<int32_t> seq = prefix;
  // With the 3 fixed prefix ids, 100 audio rows and the 16 suffix ids the sequence has 119
  // entries, and the audio occupies 3 to 102.
  seq.insert(seq.end(), static_cast<size_t>(n_audio), placeholder);
  seq.insert(seq.end(), suffix.begin(), suffix.end());
  const int n_seq = static_cast<int>(seq.size());
  Owned<float> embeds(ops.embed_tokens(ctx, seq.data(), n_seq));
  if (!embeds) return nullptr;
  const auto w = static_cast<size_t>(width);
  // The placeholders are contiguous, so one copy starting at the prefix length replaces all their
  // embeddings.
  std::memcpy(embeds.get() + prefix.size() * w, audio.get(), static_cast<size_t>(n_audio) * w * sizeof(float));
  audio.reset();

  if (!ops.kv_init(ctx, kPromptCachePositions)) return nullptr;
  ops.kv_clear(ctx);
  int rows = 0, n_vocab = 0;
  Owned<float> logits(ops.run_llm_kv(ctx, embeds.get(), n_seq, 0, &rows, &n_vocab));
  embeds.reset();
  if (!logits || n_vocab < 1) return nullptr;

  const int limit = session.max_new_tokens < 1 ? 200 : session.max_new_tokens;
  const sonus_decoder_output out =
      decode(ctx, logits.get(), n_vocab, n_seq, eos_id, limit, session, ops.embed_tokens, ops.run_llm_kv, ops.kv_clear);
  logits.reset();

  std::vector<int32_t> kept;
  for (int32_t id : out.ids) {
    if (id != eos_id) kept.push_back(id);
  }
  // The text comes from detokenizing the ids together, while the token list below is built piece
  // by piece. With no ids left the detokenizer is not called.
  Owned<char> detok(kept.empty() ? nullptr : ops.detokenize(ctx, kept.data(), static_cast<int>(kept.size())));
  // Nothing to say (only an end id) is an empty transcript, not a failed run.
  std::string text = detok ? detok.get() : "";
  strip_leading_blanks(text);

  std::vector<sonus_token> tokens;
  for (size_t i = 0; i < out.ids.size() && out.ids[i] != eos_id; ++i) {
    const char* piece = ops.vocab_token(ctx, out.ids[i]);
    sonus_token tok;
    // An id without a vocabulary entry still adds a token with empty text, so tokens stay in step
    // with the ids.
    tok.text = bpe_token_bytes(piece ? piece : "");
    tok.p = probability_at(out, i);
    tokens.push_back(std::move(tok));
  }
  return result_text_segment(new sonus_result, n, text.c_str(), tokens);
}

}  // namespace sonus

// The language is used only when no prompt is given. The caller owns the returned result.
sonus_result* sonus_build_voxtral_prompt(void* ctx, const sonus_llm_ops& ops, const float* samples, int n,
                                         const char* language, const char* prompt, int beam_size, int max_new_tokens) {
  using sonus::Owned;
  sonus::EncodedAudio encoded = sonus::encode_audio(ops, ctx, samples, n);
  if (!encoded.audio) return nullptr;
  Owned<float>& audio = encoded.audio;
  const int n_audio = encoded.n_audio, width = encoded.width;

  // Without a prompt or language the suffix is "[/INST]lang:en[TRANSCRIBE]".
  std::string suffix = "[/INST]";
  if (prompt && *prompt) {
    suffix += prompt;
  } else {
    suffix += "lang:";
    suffix += (language && *language) ? language : "en";
    suffix += "[TRANSCRIBE]";
  }
  int n_pre = 0, n_suf = 0;
  // The text before and after the audio is tokenized and embedded separately, so the audio can be
  // laid between the two without placeholder ids.
  Owned<int32_t> pre_ids(ops.tokenize(ctx, "<s>[INST][BEGIN_AUDIO]", &n_pre));
  Owned<int32_t> suf_ids(ops.tokenize(ctx, suffix.c_str(), &n_suf));
  if (!pre_ids || !suf_ids) return nullptr;
  Owned<float> pre(ops.embed_tokens(ctx, pre_ids.get(), n_pre));
  Owned<float> suf(ops.embed_tokens(ctx, suf_ids.get(), n_suf));
  pre_ids.reset();
  suf_ids.reset();
  if (!pre || !suf) return nullptr;

  const int total = n_pre + n_audio + n_suf;
  const auto w = static_cast<size_t>(width);
  std::vector<float> input(static_cast<size_t>(total) * w);
  std::memcpy(input.data(), pre.get(), static_cast<size_t>(n_pre) * w * sizeof(float));
  std::memcpy(input.data() + static_cast<size_t>(n_pre) * w, audio.get(),
              static_cast<size_t>(n_audio) * w * sizeof(float));
  std::memcpy(input.data() + static_cast<size_t>(n_pre + n_audio) * w, suf.get(),
              static_cast<size_t>(n_suf) * w * sizeof(float));
  pre.reset();
  audio.reset();
  suf.reset();

  // The cap of 512 goes with the 528 extra cache positions below, leaving 16 spare; raising one
  // means raising the other.
  const int kMaxNewTokens = max_new_tokens < 1 ? 512 : std::min(max_new_tokens, 512);
  // room for the prompt, the generated tokens and a small margin
  if (!ops.kv_init(ctx, total + 528)) return nullptr;
  ops.kv_reset(ctx);
  int rows = 0, n_vocab = 0;
  float* logits = ops.run_llm_step(ctx, input.data(), total, 0, &rows, &n_vocab);
  if (!logits || n_vocab < 1) {
    std::free(logits);
    return nullptr;
  }
  // A step may return logits for several positions, and only the last predicts the next token.
  // With 386 rows the offset is 385 * n_vocab. rows is captured by reference, so the value from
  // the latest step counts.
  auto last_row = [&](float* l) {
    return l + static_cast<size_t>(rows > 1 ? rows - 1 : 0) * static_cast<size_t>(n_vocab);
  };

  std::string text;
  std::vector<sonus_token> tokens;
  if (beam_size < 2) {
    int pos = total;
    int generated = 0;
    while (logits) {
      const float* row = last_row(logits);
      const int id = sonus_argmax(row, n_vocab);
      const float p = sonus_softmax_norm(row, n_vocab, row[id]);
      // id and p are already taken from the row, so the buffer can go before the next step
      // allocates another.
      std::free(logits);
      logits = nullptr;
      if (id == ops.eos_id) break;
      sonus::result_add_token(ops.token_text, ctx, id, p, text, tokens);
      ++generated;
      const int32_t one = id;
      float* e = ops.embed_tokens(ctx, &one, 1);
      if (!e) break;
      int step_vocab = 0;
      logits = ops.run_llm_step(ctx, e, 1, pos, &rows, &step_vocab);
      std::free(e);
      // A step that fails here ends the loop but keeps the text so far, so the caller gets a
      // partial transcript and not null.
      if (!logits) break;
      if (step_vocab > 0) n_vocab = step_vocab;
      ++pos;
      // Checked after the step, so the last logits are freed unread. At the cap the 512th token
      // went in at position total + 511, still inside the cache.
      if (generated >= kMaxNewTokens) {
        std::free(logits);
        logits = nullptr;
      }
    }
  } else {
    sonus_beam_params params;
    params.max_new_tokens = kMaxNewTokens;
    params.eos_id = ops.eos_id;
    params.n_vocab = n_vocab;
    params.beam_width = beam_size;
    params.n_past = total;
    const sonus_decoder_output out =
        sonus_beam_decode_llm(ctx, last_row(logits), ops.embed_tokens, ops.run_llm_step, params);
    std::free(logits);
    ops.kv_reset(ctx);
    for (size_t i = 0; i < out.ids.size() && out.ids[i] != ops.eos_id; ++i) {
      sonus::result_add_token(ops.token_text, ctx, out.ids[i], sonus::probability_at(out, i), text, tokens);
    }
  }
  return sonus::result_text_segment(new sonus_result, n, text.c_str(), tokens);
}
