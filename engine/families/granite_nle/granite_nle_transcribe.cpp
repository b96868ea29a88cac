// granite-nle transcription: the draft from the BPE CTC head, then one pass of the language
// model over the projected audio and the draft's slots, every position seeing every other
// one, and each slot's best token collapsed like CTC into the text.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/sonus_log.h"
#include "engine/families/granite_nle/granite_nle_impl.h"

namespace {

constexpr int kEditNodes = 16384;

void editing_failed() { sonus_log_from(GGML_LOG_LEVEL_ERROR, kNleTag, "llm_editing failed"); }

ggml_tensor* build_editing(const granite_nle_context* c, ggml_context* ctx, ggml_cgraph* gf, int n_audio, int n_text) {
  const core_decoder_model& m = c->lm;
  ggml_tensor* audio = core_graph_in(ctx, GGML_TYPE_F32, "audio_embs", m.d_model, n_audio);
  ggml_tensor* ids = core_graph_in(ctx, GGML_TYPE_I32, "text_ids", n_text);
  ggml_tensor* positions = core_graph_in(ctx, GGML_TYPE_I32, "positions", n_audio + n_text);
  ggml_tensor* text = ggml_get_rows(ctx, m.token_embd, ids);
  if (text->type != GGML_TYPE_F32) text = ggml_cast(ctx, text, GGML_TYPE_F32);
  ggml_tensor* x = ggml_concat(ctx, audio, text, 1);
  x = core_decoder_layers(ctx, gf, x, m, nullptr, positions, nullptr, 0);
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, m.rms_eps), m.output_norm);
  ggml_tensor* slots = ggml_view_2d(ctx, x, x->ne[0], n_text, x->nb[1], static_cast<size_t>(n_audio) * x->nb[1]);
  return ggml_mul_mat(ctx, m.output, slots);
}

std::string normalised_draft(std::string text) {
  const char* blanks = " \t\n\r";
  const size_t a = text.find_first_not_of(blanks);
  if (a == std::string::npos) return " ";
  text = text.substr(a, text.find_last_not_of(blanks) - a + 1);
  for (char& ch : text)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return text;
}

void dump_logits(const float* logits, size_t count) {
  const char* path = std::getenv("GRANITE_NLE_EDIT_DUMP");
  if (path == nullptr || *path == '\0') return;
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return;
  const size_t written = std::fwrite(logits, sizeof(float), count, f);
  const bool closed = std::fclose(f) == 0;
  if (written == count && closed) sonus_log(GGML_LOG_LEVEL_INFO, "  edit logits dumped to %s\n", path);
}

char* malloc_text(const std::string& s) {
  auto* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

}  // namespace

std::vector<int32_t> granite_nle_slots(const std::vector<int32_t>& draft, int32_t eos) {
  std::vector<int32_t> slots(std::max<size_t>(8, 2 * draft.size() + 1), eos);
  for (size_t i = 0; i < draft.size(); ++i) slots[2 * i + 1] = draft[i];
  return slots;
}

std::vector<int32_t> granite_nle_decode_edit(const float* logits, int n_text, int vocab, int32_t eos) {
  return granite_nle_ctc_greedy(logits, n_text, vocab, eos, 0);
}

float* granite_nle_run_editing(granite_nle_context* c, const float* audio, int n_audio, const int32_t* slots,
                               int n_text) {
  if (c == nullptr || audio == nullptr || slots == nullptr || n_audio < 1 || n_text < 1) return nullptr;
  granite_nle_timer timer("run_llm_editing");
  if (c->lm.token_embd == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kNleTag, "LLM weights not loaded");
    return nullptr;
  }
  const granite_nle_hparams& h = c->hp;
  const int vocab = c->lm.n_vocab_out, N = n_audio + n_text;
  for (int i = 0; i < n_text; ++i) {
    if (slots[i] < 0 || slots[i] >= vocab) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kNleTag, "slot id %d is outside the vocabulary of %d", slots[i], vocab);
      return nullptr;
    }
  }
  if (c->params.verbosity >= 1) {
    sonus_log(GGML_LOG_LEVEL_INFO, "  llm_editing: n_audio=%d n_text=%d N=%d → (vocab=%u, %d)\n", n_audio, n_text, N,
              h.llm_vocab_size, n_text);
  }
  std::vector<int32_t> positions(static_cast<size_t>(N));
  for (int i = 0; i < N; ++i) positions[static_cast<size_t>(i)] = i;
  core_graph g(c->rt, kEditNodes);
  core_graph_out(g.gf, build_editing(c, g.ctx, g.gf, n_audio, n_text), "logits");
  const std::vector<core_graph_input> inputs = {
      {"audio_embs", audio, static_cast<size_t>(n_audio) * static_cast<size_t>(c->lm.d_model) * sizeof(float)},
      {"text_ids", slots, static_cast<size_t>(n_text) * sizeof(int32_t)},
      {"positions", positions.data(), positions.size() * sizeof(int32_t)}};
  if (!core_runtime_compute(c->rt, g.gf, inputs, "llm_editing")) return nullptr;
  float* logits = core_runtime_output(c->rt, g.gf, "logits", static_cast<size_t>(n_text) * static_cast<size_t>(vocab));
  if (logits && c->params.verbosity >= 2) {
    const core_value_stats st = core_value_stats_of(logits, static_cast<size_t>(n_text) * vocab);
    sonus_log(GGML_LOG_LEVEL_INFO, "  editing logits: (%d, %d) min=%.4f max=%.4f mean=%.6f\n", n_text, vocab, st.lo,
              st.hi, st.mean);
  }
  return logits;
}

char* granite_nle_transcribe(granite_nle_context* c, const float* pcm, int n_samples) {
  if (c == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  granite_nle_timer timer("transcribe");
  const granite_nle_hparams& h = c->hp;
  int width = 0, T = 0;
  float* features = granite_nle_compute_mel(c, pcm, n_samples, &width, &T);
  if (features == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kNleTag, "compute_mel failed");
    return nullptr;
  }
  int enc_T = 0, enc_width = 0;
  float* enc = granite_nle_run_encoder(c, features, width, T, &enc_T, &enc_width);
  std::free(features);
  if (enc == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kNleTag, "encoder failed");
    return nullptr;
  }

  // the draft: the BPE head's classes are blank and then the tokens
  const std::vector<int32_t> draft_ids =
      granite_nle_ctc_greedy(c->bpe_logits.data(), c->bpe_windows, static_cast<int>(h.enc_bpe_vocab), 0, -1);
  std::string draft;
  if (!draft_ids.empty())
    core_bpe_join_tokens(draft, c->vocab.tokens, draft_ids.data(), static_cast<int>(draft_ids.size()));
  draft = normalised_draft(draft);
  if (c->params.verbosity >= 1) sonus_log(GGML_LOG_LEVEL_INFO, "  transcribe: ctc_text=%.200s\n", draft.c_str());
  std::vector<int32_t> tokens;
  core_bpe_encode_words(c->vocab.token_to_id, c->vocab.merges, draft, tokens);
  // a token the language model has no row for cannot take a slot
  const int64_t rows = c->lm.token_embd ? c->lm.token_embd->ne[1] : 0;
  std::erase_if(tokens, [&](int32_t id) { return id < 0 || id >= rows; });
  const std::vector<int32_t> slots = granite_nle_slots(tokens, static_cast<int32_t>(h.llm_eos_token_id));

  int proj_rows = 0, proj_width = 0;
  float* proj = granite_nle_run_projector(c, enc, enc_T, enc_width, &proj_rows, &proj_width);
  std::free(enc);
  if (proj == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kNleTag, "projector failed");
    return nullptr;
  }
  const int n_audio = enc_T / static_cast<int>(h.proj_downsample_rate);
  if (proj_rows < n_audio) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kNleTag, "n_audio_kept=%d > proj_T=%d", n_audio, proj_rows);
    std::free(proj);
    return nullptr;
  }
  // the language model scales every input row by the embedding multiplier, so the audio
  // enters it as the projector made it
  const size_t audio_values = static_cast<size_t>(n_audio) * static_cast<size_t>(proj_width);
  for (size_t i = 0; i < audio_values; ++i) proj[i] /= h.llm_embedding_multiplier;
  if (n_audio < 1) {
    std::free(proj);
    editing_failed();
    return nullptr;
  }
  const int n_text = static_cast<int>(slots.size());
  float* logits = granite_nle_run_editing(c, proj, n_audio, slots.data(), n_text);
  std::free(proj);
  if (logits == nullptr) {
    editing_failed();
    return nullptr;
  }
  const int vocab = c->lm.n_vocab_out;
  dump_logits(logits, static_cast<size_t>(n_text) * static_cast<size_t>(vocab));
  const std::vector<int32_t> edited =
      granite_nle_decode_edit(logits, n_text, vocab, static_cast<int32_t>(h.llm_eos_token_id));
  std::free(logits);
  std::string text;
  if (!edited.empty()) core_bpe_join_tokens(text, c->vocab.tokens, edited.data(), static_cast<int>(edited.size()));
  return malloc_text(text);
}
