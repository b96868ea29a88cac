// glm-asr front end, encoder with projector, language-model step, the transcription with
// its prompt, decoding and text assembly, and the family's row in the engine's table.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/core/fft.h"
#include "engine/core/sonus_decode.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/families/glm_asr/glm_asr_impl.h"

namespace {

// The encoder output count follows from this: (3000 + 1) / 8 gives 375 embeddings for a recording
// of whatever length.
constexpr int kFrames = 3000;  // 30 s: what the encoder always sees
// Counts the first token too, which comes from the prompt's logits. A prompt of 380 positions and
// at most 511 further steps reach 891 positions, which fits the cache of 4096.
constexpr int kMaxTokens = 512;
constexpr int kCacheSize = 4096;
// These ids are compiled in, so a model's vocabulary must have the tokens at these places.
constexpr int32_t kUser = 59253, kAssistant = 59254, kPad = 59260, kBeginAudio = 59261, kEndAudio = 59262;

// Asks for at least one element, so an empty input still gives a pointer that can be freed and
// null means that malloc failed. It uses malloc because callers release the arrays with free.
template <class T>
T* copy_out(const T* data, size_t count) {
  auto* out = static_cast<T*>(std::malloc(std::max<size_t>(count, 1) * sizeof(T)));
  if (out && count) std::memcpy(out, data, count * sizeof(T));
  return out;
}

// The spectrogram cut or padded with zeros (the normalised silence) to 3000 frames.
std::vector<float> fit_frames(const float* mel, int n_mels, int n_frames) {
  std::vector<float> out(static_cast<size_t>(n_mels) * kFrames, 0.0f);
  const int keep = std::min(n_frames, kFrames);
  // Frames are adjacent within a band, so padding must be added band by band. With 101 frames,
  // band 1 moves from offset 101 to offset 3000; one block copy would run the bands together.
  for (int m = 0; m < n_mels; ++m)
    std::memcpy(out.data() + static_cast<size_t>(m) * kFrames, mel + static_cast<size_t>(m) * n_frames,
                static_cast<size_t>(keep) * sizeof(float));
  return out;
}

bool is_end(const std::vector<int32_t>& ends, int32_t id) { return std::find(ends.begin(), ends.end(), id) != ends.end(); }

glm_asr_context* as(void* ctx) { return static_cast<glm_asr_context*>(ctx); }

// These two adapters give the beam search plain functions over an untyped context, so it runs the
// same embedding and decoder steps as the sampling loop.
float* embed_fn(void* c, const int32_t* ids, int n) { return glm_asr_embed_tokens(as(c), ids, n); }
float* step_fn(void* c, const float* e, int n, int past, int* rows, int* vocab) {
  return glm_asr_run_llm_kv(as(c), e, n, past, rows, vocab);
}

}  // namespace

void glm_asr_fft(const float* frame, int n, float* out) { core_fft_scratch(frame, n, out); }

// Turns samples into n_mels rows of log-mel frames with the filter bank and window stored in the
// model. A model without these tables still loads, so their absence shows here, as an error line
// and null. 16000 samples give 16000 / 160 + 1 = 101 frames.
float* glm_asr_compute_mel(glm_asr_context* c, const float* pcm, int n_samples, int* out_n_mels, int* out_n_frames) {
  if (c == nullptr || pcm == nullptr || n_samples <= 0) return nullptr;
  const auto& t = c->rt.weights.tensors;
  const ggml_tensor* filters_t = core_gguf_try_tensor(t, "audio.mel_filters");
  const ggml_tensor* window_t = core_gguf_try_tensor(t, "audio.mel_window");
  if (filters_t == nullptr || window_t == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kGlmTag, "mel_filters or mel_window not found in model");
    return nullptr;
  }
  const int n_mels = static_cast<int>(c->hp.n_mels);
  // 201 frequency rows of n_mels weights and a window no longer than the frame, as floats
  if (filters_t->type != GGML_TYPE_F32 || ggml_nelements(filters_t) != int64_t{201} * n_mels ||
      window_t->type != GGML_TYPE_F32 || ggml_nelements(window_t) != window_t->ne[0] || window_t->ne[0] > 400) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kGlmTag, "mel_filters must hold 201 x %d floats and mel_window at most 400",
                   n_mels);
    return nullptr;
  }
  // The sizes come from the checks above, so the two reads below fill the vectors exactly. The
  // tensors may lie in device memory and have to be fetched through the backend.
  std::vector<float> filters(static_cast<size_t>(201) * n_mels), window(static_cast<size_t>(window_t->ne[0]));
  ggml_backend_tensor_get(filters_t, filters.data(), 0, filters.size() * sizeof(float));
  ggml_backend_tensor_get(window_t, window.data(), 0, window.size() * sizeof(float));
  int frames = 0;
  const std::vector<float> mel =
      core_whisper_log_mel(pcm, n_samples, window, filters, n_mels, true, false, 0, c->params.n_threads, &frames);
  if (mel.empty() || frames < 1) return nullptr;
  float* out = copy_out(mel.data(), mel.size());
  // The counts are written just when there is an array to go with them; on failure the caller's
  // values stay as they were.
  if (out) {
    if (out_n_mels) *out_n_mels = n_mels;
    if (out_n_frames) *out_n_frames = frames;
  }
  return out;
}

// Builds a graph for the given frame count, runs it and returns the projected rows. Seven frames
// are the least it accepts: (7 + 1) / 8 is one embedding, while six frames would give none.
float* glm_asr_run_encoder(glm_asr_context* c, const float* mel, int n_mels, int n_frames, int* out_n_out,
                           int* out_dim) {
  if (c == nullptr || mel == nullptr || n_mels != static_cast<int>(c->hp.n_mels) || n_frames < 7) return nullptr;
  const glm_asr_hparams& h = c->hp;
  const glm_asr_encoder& e = c->enc;
  // The convolution stem halves the frames, rounding up: 3000 frames become 1500 positions, the
  // default audio_max_pos. Stacking four of these gives the 375 embeddings.
  const int m = (n_frames + 1) / 2;
  core_graph g(c->rt, c->rt.graph_nodes);
  ggml_context* ctx = g.ctx;
  // The first ggml dimension is the one that lies contiguous in memory, so frames come first to
  // match the mel rows.
  ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_frames, n_mels);
  ggml_set_name(in, "mel");
  ggml_set_input(in);
  ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, m);
  ggml_set_name(pos, "enc_positions");
  ggml_set_input(pos);
  ggml_tensor* x = core_whisper_conv_stem(ctx, in, e.conv1_w, e.conv1_b, e.conv2_w, e.conv2_b);
  voxtral_attn_params p;
  p.n_head = p.n_head_kv = static_cast<int32_t>(h.audio_heads);
  p.head_dim = static_cast<int32_t>(h.audio_head_dim);
  // Attention scores are scaled by the head width, not the model width: 64 gives 1 / 8.
  p.scale = 1.0f / std::sqrt(static_cast<float>(h.audio_head_dim));
  p.rope_n_ctx = static_cast<int32_t>(h.audio_max_pos);
  p.rope_base = 10000.0f;
  p.n_rot = e.n_rot;
  // Decided once and used both for the layers and for the input list below, so the graph and its
  // inputs agree.
  ggml_tensor* rotate_at = e.n_rot > 0 ? pos : nullptr;
  for (const core_whisper_layer& L : e.layers) x = core_whisper_layer_forward(ctx, x, L, rotate_at, p);
  x = core_layer_norm(ctx, x, e.norm_w, e.norm_b);
  ggml_tensor* out = core_stack4_projector(ctx, x, e.proj1_w, e.proj1_b, e.proj2_w, e.proj2_b);
  ggml_set_name(out, "encoder_out");
  ggml_set_output(out);
  ggml_build_forward_expand(g.gf, out);
  std::vector<int32_t> positions(static_cast<size_t>(m));
  for (int i = 0; i < m; ++i) positions[static_cast<size_t>(i)] = i;
  // Inputs are given by name, so these strings have to match the ones set on the tensors above.
  // The data is passed by pointer, and positions therefore has to live until the compute call
  // returns.
  std::vector<core_graph_input> inputs = {
      {"mel", mel, static_cast<size_t>(n_mels) * static_cast<size_t>(n_frames) * sizeof(float)}};
  // an unrotated model has no positions in its graph
  if (rotate_at) inputs.push_back({"enc_positions", positions.data(), positions.size() * sizeof(int32_t)});
  if (!core_runtime_compute(c->rt, g.gf, inputs, "encoder")) return nullptr;
  return core_runtime_output_rows(c->rt, g.gf, "encoder_out", out_n_out, out_dim);
}

float* glm_asr_embed_tokens(glm_asr_context* c, const int32_t* ids, int n) {
  return c ? core_decoder_embed(c->rt, c->lm, ids, n) : nullptr;
}

// Runs n_tokens embeddings at positions n_past onward and returns a single row, the logits after
// the last of them. The caller keeps count of the positions: the prompt starts at 0 and each later
// token goes one further.
float* glm_asr_run_llm_kv(glm_asr_context* c, const float* embeds, int n_tokens, int n_past, int* out_n_rows,
                          int* out_n_vocab) {
  if (c == nullptr || n_past < 0) return nullptr;
  float* logits = core_decoder_step(c->rt, c->lm, c->kv, embeds, n_tokens, n_past);
  if (logits) {
    if (out_n_rows) *out_n_rows = 1;
    if (out_n_vocab) *out_n_vocab = c->lm.n_vocab_out;
  }
  return logits;
}

// Scans the text from left to right and emits an id where a known special token starts. Other text
// is passed over byte by byte and yields nothing, so "x<|system|>y" gives just 59252. Without a
// match the result is null and the count 0.
int32_t* glm_asr_tokenize_special(glm_asr_context* c, const char* text, int* out_count) {
  if (c == nullptr || text == nullptr || out_count == nullptr) return nullptr;
  *out_count = 0;
  // No name here is the beginning of another, so the order of the entries does not matter. The
  // line feed has id -1: it is consumed without an id.
  static const std::pair<std::string_view, int32_t> kSpecials[] = {
      {"<|begin_of_audio|>", kBeginAudio}, {"<|end_of_audio|>", kEndAudio}, {"<|pad|>", kPad},
      {"<|user|>", kUser},                 {"<|assistant|>", kAssistant},   {"<|system|>", 59252},
      {"<|endoftext|>", 59246},            {"\n", -1}};
  std::vector<int32_t> ids;
  const std::string_view s(text);
  for (size_t b = 0; b < s.size();) {
    size_t step = 1;
    for (const auto& [name, id] : kSpecials) {
      // compare shortens the range at the end of the text, so a cut-off "<|user" is unequal to the
      // full name and nothing is read past the end.
      if (s.compare(b, name.size(), name) == 0) {
        if (id >= 0) ids.push_back(id);
        step = name.size();
        break;
      }
    }
    b += step;
  }
  if (ids.empty()) return nullptr;
  *out_count = static_cast<int>(ids.size());
  return copy_out(ids.data(), ids.size());
}

// Goes from samples to text in one pass: mel, fit to 30 s, encoder, prompt with the audio put in,
// decoding, then assembly. Intermediate arrays are malloc'd, so each early return has to free
// those still held. A decoder failure after the first token shortens the transcript instead of
// losing it.
sonus_token_result* glm_asr_transcribe(glm_asr_context* c, const float* pcm, int n_samples) {
  if (c == nullptr || pcm == nullptr || n_samples <= 0) return nullptr;
  const glm_asr_hparams& h = c->hp;
  int n_mels = 0, n_frames = 0;
  float* mel = glm_asr_compute_mel(c, pcm, n_samples, &n_mels, &n_frames);
  if (mel == nullptr) return nullptr;
  const std::vector<float> fitted = fit_frames(mel, n_mels, n_frames);
  std::free(mel);
  int n_audio = 0, width = 0;
  float* audio = glm_asr_run_encoder(c, fitted.data(), n_mels, kFrames, &n_audio, &width);
  if (audio == nullptr) return nullptr;

  std::vector<int32_t> prompt = {kUser, kBeginAudio};
  // One placeholder for each audio embedding. With 375 of them the prompt has 2 + 375 + 3 = 380
  // tokens.
  prompt.insert(prompt.end(), static_cast<size_t>(n_audio), kPad);
  prompt.insert(prompt.end(), {kEndAudio, kUser, kAssistant});
  const int n_prompt = static_cast<int>(prompt.size());
  float* embeds = glm_asr_embed_tokens(c, prompt.data(), n_prompt);
  if (embeds == nullptr) {
    std::free(audio);
    return nullptr;
  }
  const size_t w = h.llm_hidden;
  // Overwrites the placeholder rows with the audio rows in order: prompt row 2 takes audio row 0
  // and row 376 takes row 374. Both arrays are stepped through in rows of llm_hidden floats, so
  // the projector's width has to equal it.
  for (int i = 0, next = 0; i < n_prompt && next < n_audio; ++i) {
    if (prompt[static_cast<size_t>(i)] != kPad) continue;
    std::memcpy(embeds + static_cast<size_t>(i) * w, audio + static_cast<size_t>(next++) * w, w * sizeof(float));
  }
  std::free(audio);
  if (!glm_asr_kv_init(c, kCacheSize)) {
    std::free(embeds);
    return nullptr;
  }
  // The cache outlives a call, so it is emptied before each recording; the prompt then starts at
  // position 0 with nothing left from the previous one.
  ggml_backend_buffer_clear(c->kv.buffer, 0);
  c->kv.n_past = 0;
  int n_vocab = 0;
  float* logits = glm_asr_run_llm_kv(c, embeds, n_prompt, 0, nullptr, &n_vocab);
  std::free(embeds);
  if (logits == nullptr) return nullptr;

  const std::vector<int32_t> ends = c->end_ids();
  sonus_decoder_output out;
  // The temperature takes effect in this branch alone; the beam search is not given it.
  if (c->params.beam_size < 2) {
    float p = 0.0f;
    int32_t id = glm_asr_sample(logits, n_vocab, c->params.temperature, &p);
    std::free(logits);
    out.ids.push_back(id);
    out.probs.push_back(p);
    // The prompt filled positions 0 to n_prompt - 1, so the first sampled token is fed at
    // n_prompt. An end token is stored before the condition stops the loop, and the assembly below
    // leaves it out.
    for (int pos = n_prompt; static_cast<int>(out.ids.size()) < kMaxTokens && !is_end(ends, id); ++pos) {
      float* e = glm_asr_embed_tokens(c, &id, 1);
      float* next = e ? glm_asr_run_llm_kv(c, e, 1, pos, nullptr, nullptr) : nullptr;
      std::free(e);
      if (next == nullptr) break;  // keeps the tokens so far
      id = glm_asr_sample(next, n_vocab, c->params.temperature, &p);
      std::free(next);
      out.ids.push_back(id);
      out.probs.push_back(p);
    }
  } else {
    sonus_beam_params bp;
    bp.max_new_tokens = kMaxTokens;
    // front() on an empty list is undefined, so that case needs its own value.
    bp.eos_id = ends.empty() ? 2 : ends.front();
    bp.eos_ids = ends;
    bp.n_vocab = n_vocab;
    bp.beam_width = c->params.beam_size;
    bp.n_past = n_prompt;
    out = sonus_beam_decode_llm(c, logits, embed_fn, step_fn, bp);
    std::free(logits);
  }

  std::string text;
  std::vector<int32_t> kept_ids;
  std::vector<float> kept_probs;
  // Text, ids and probabilities grow together, so entry i of the returned arrays describes the
  // same token. The end check comes first: nothing after an end token is kept.
  for (size_t i = 0; i < out.ids.size(); ++i) {
    const int32_t id = out.ids[i];
    if (is_end(ends, id)) break;
    // The negative test precedes the cast, which would turn -1 into a huge number. Ids that pass
    // index the token texts, so these must number at least vocab_size.
    if (id < 0 || static_cast<uint32_t>(id) >= h.vocab_size) continue;
    const std::string& piece = c->tokens[static_cast<size_t>(id)];
    // Markers such as "<|user|>" are left out of the text and of the ids alike. A lone "<" is
    // ordinary text and stays.
    if (piece.size() > 1 && piece.compare(0, 2, "<|") == 0) continue;
    text += sonus::clean_token_text(piece.c_str(), sonus::TokenCleanup::kBytePairs);
    kept_ids.push_back(id);
    kept_probs.push_back(i < out.probs.size() ? out.probs[i] : 0.0f);
  }
  // Zeroed memory leaves ids and probs null and count 0 when no token was kept. Silence thus gives
  // a result with an empty text, distinct from the null of a failure.
  auto* r = static_cast<sonus_token_result*>(std::calloc(1, sizeof(sonus_token_result)));
  if (r == nullptr) return nullptr;
  // The extra element is the terminating zero.
  r->text = copy_out(text.c_str(), text.size() + 1);
  if (!kept_ids.empty()) {
    r->ids = copy_out(kept_ids.data(), kept_ids.size());
    r->probs = copy_out(kept_probs.data(), kept_probs.size());
    r->count = static_cast<int>(kept_ids.size());
  }
  return r;
}

namespace {

// Takes just the path and, if given, the thread count from the request. The other settings keep
// their defaults until the recipe sets the beam size.
void* open(const sonus_open_request& request) {
  glm_asr_context_params p = glm_asr_context_default_params();
  if (request.has_threads) p.n_threads = request.n_threads;
  return glm_asr_init_from_file(request.model_path, &p);
}

void close(void* ctx) { glm_asr_free(as(ctx)); }

// Links the generic token recipe to this family: beam setter, transcription, token text and the
// cleanup its pieces need. That cleanup is the one used for the whole text above, so pieces and
// text agree.
const sonus::token_recipe kRecipe{
    [](void* c, int n) { glm_asr_set_beam_size(as(c), n); },
    [](void* c, const float* s, int n) { return glm_asr_transcribe(as(c), s, n); },
    [](void* c, int id) { return glm_asr_token_text(as(c), id); },
    sonus::TokenCleanup::kBytePairs,
};

sonus_result* transcribe(sonus_session& session, void* ctx, const float* samples, int n, const sonus_call&) {
  return sonus::run_token_recipe(session, ctx, samples, n, n, kRecipe);
}

}  // namespace

// A const object at namespace scope is private to its source file by default. This declaration
// gives it external linkage, so the engine's table can refer to it.
extern const sonus_family_ops glm_asr_family_ops;
const sonus_family_ops glm_asr_family_ops{open, close, transcribe, nullptr, nullptr, nullptr, nullptr};
