// granite-nle transcription: the draft from the BPE CTC head, then one pass of the language
// model over the projected audio and the draft's slots, every position seeing every other
// one, and each slot's best token collapsed like CTC into the text.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "engine/core/debug_dump.h"
#include "engine/core/sonus_log.h"
#include "engine/families/granite_nle/granite_nle_impl.h"

namespace {

constexpr int kScoreNodes = 16;
constexpr int kEmbedGroup = 256;  // slots whose embeddings one graph looks up

void editing_failed() { sonus_log_from(GGML_LOG_LEVEL_ERROR, kNleTag, "llm_editing failed"); }

// The logits of slots [first, first + rows), a row of the vocabulary each, while they last.
using logits_sink = std::function<void(int first, int rows, const float* logits)>;

// The editing pass: the slots' states, then their logits a group at a time into `take`.
// False after its lines.
bool run_editing_into(granite_nle_context* c, const float* audio, int n_audio, const int32_t* slots, int n_text,
                      const logits_sink& take) {
  granite_nle_timer timer("run_llm_editing");
  if (c->lm.token_embd == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kNleTag, "LLM weights not loaded");
    return false;
  }
  const granite_nle_hparams& h = c->hp;
  const int vocab = c->lm.n_vocab_out, N = n_audio + n_text, d = c->lm.d_model;
  for (int i = 0; i < n_text; ++i) {
    if (slots[i] < 0 || slots[i] >= vocab) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kNleTag, "slot id %d is outside the vocabulary of %d", slots[i], vocab);
      return false;
    }
  }
  if (c->params.verbosity >= 1) {
    sonus_log(GGML_LOG_LEVEL_INFO, "  llm_editing: n_audio=%d n_text=%d N=%d → (vocab=%u, %d)\n", n_audio, n_text, N,
              h.llm_vocab_size, n_text);
  }
  // the audio rows and the slots' embeddings, then the stack in blocks of rows in place; the
  // embeddings a group at a time, so that neither a copy of them nor a graph's buffer of
  // them is held beside the stack
  const auto dd = static_cast<size_t>(d);
  std::vector<float> stack(static_cast<size_t>(N) * dd);
  std::memcpy(stack.data(), audio, static_cast<size_t>(n_audio) * dd * sizeof(float));
  for (int first = 0; first < n_text; first += kEmbedGroup) {
    const int rows = std::min(kEmbedGroup, n_text - first);
    float* text = core_decoder_embed(c->rt, c->lm, slots + first, rows);
    if (text == nullptr) return false;
    std::memcpy(stack.data() + (static_cast<size_t>(n_audio) + static_cast<size_t>(first)) * dd, text,
                static_cast<size_t>(rows) * dd * sizeof(float));
    std::free(text);
  }
  if (!core_decoder_full_pass(c->rt, c->lm, stack.data(), N)) return false;
  const float* states = stack.data() + static_cast<size_t>(n_audio) * static_cast<size_t>(d);
  const int groups = granite_nle_score_groups(n_text);
  std::vector<float> logits;
  // the statistics of all the logits, summed in slot order as over one array
  float lo = 0.0f, hi = 0.0f;
  double sum = 0.0;
  bool ok = true;
  for (int k = 0; k < groups && ok; ++k) {
    const int first = k * kGraniteNleScoreGroup, rows = k + 1 < groups ? kGraniteNleScoreGroup : n_text - first;
    const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(vocab);
    core_graph g(c->rt, kScoreNodes);
    ggml_tensor* in = core_graph_in(g.ctx, GGML_TYPE_F32, "slot_rows", d, rows);
    core_graph_out(g.gf, ggml_mul_mat(g.ctx, c->lm.output, in), "logits");
    const float* rows_in = states + static_cast<size_t>(first) * static_cast<size_t>(d);
    ok = core_runtime_compute(
        c->rt, g.gf, {{"slot_rows", rows_in, static_cast<size_t>(rows) * static_cast<size_t>(d) * sizeof(float)}},
        "llm_editing scores");
    if (!ok) break;
    logits.resize(count);
    ggml_backend_tensor_get(ggml_graph_get_tensor(g.gf, "logits"), logits.data(), 0, count * sizeof(float));
    if (c->params.verbosity >= 2) {
      if (k == 0) lo = hi = logits[0];
      for (float v : logits) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += v;
      }
    }
    take(first, rows, logits.data());
  }
  if (ok && c->params.verbosity >= 2) {
    sonus_log(GGML_LOG_LEVEL_INFO, "  editing logits: (%d, %d) min=%.4f max=%.4f mean=%.6f\n", n_text, vocab, lo, hi,
              sum / (static_cast<double>(n_text) * vocab));
  }
  return ok;
}

// The edit's ids: each slot's best id, a repeat of the previous slot's dropped (across groups
// too), eos dropped; with GRANITE_NLE_EDIT_DUMP the logits go to that file as they come.
struct edit_decoder {
  int vocab = 0;
  granite_nle_ctc_stream ids;
  const char* dump_path = nullptr;
  FILE* dump = nullptr;  // opened with the first group
  bool dumped = true;
  void take(int first, int rows, const float* logits) {
    const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(vocab);
    if (first == 0) dump = open_debug_dump(dump_path);
    if (dump) dumped = dumped && std::fwrite(logits, sizeof(float), count, dump) == count;
    ids.add(logits, rows, vocab);
  }
};

std::string normalised_draft(std::string text) {
  const char* blanks = " \t\n\r";
  const size_t a = text.find_first_not_of(blanks);
  if (a == std::string::npos) return " ";
  text = text.substr(a, text.find_last_not_of(blanks) - a + 1);
  for (char& ch : text)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return text;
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
  const auto row = static_cast<size_t>(std::max(1, c->lm.n_vocab_out));
  auto* out = static_cast<float*>(std::malloc(static_cast<size_t>(n_text) * row * sizeof(float)));
  const bool ok =
      out && run_editing_into(c, audio, n_audio, slots, n_text, [&](int first, int rows, const float* l) {
        std::memcpy(out + static_cast<size_t>(first) * row, l, static_cast<size_t>(rows) * row * sizeof(float));
      });
  if (ok) return out;
  std::free(out);
  return nullptr;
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
  std::vector<int32_t> draft_ids;
  float* enc = granite_nle_encode(c, features, width, T, &enc_T, &enc_width, &draft_ids);
  std::free(features);
  if (enc == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kNleTag, "encoder failed");
    return nullptr;
  }

  // the draft: the BPE head's classes are blank and then the tokens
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
  edit_decoder edit;
  edit.ids.blank = static_cast<int32_t>(h.llm_eos_token_id);
  edit.vocab = c->lm.n_vocab_out;
  edit.dump_path = std::getenv("GRANITE_NLE_EDIT_DUMP");
  const bool ran = run_editing_into(c, proj, n_audio, slots.data(), n_text,
                                    [&](int first, int rows, const float* l) { edit.take(first, rows, l); });
  std::free(proj);
  if (edit.dump) {
    const bool closed = std::fclose(edit.dump) == 0;
    if (ran && edit.dumped && closed) sonus_log(GGML_LOG_LEVEL_INFO, "  edit logits dumped to %s\n", edit.dump_path);
  }
  if (!ran) {
    editing_failed();
    return nullptr;
  }
  std::string text;
  const std::vector<int32_t>& edited = edit.ids.ids;
  if (!edited.empty()) core_bpe_join_tokens(text, c->vocab.tokens, edited.data(), static_cast<int>(edited.size()));
  return malloc_text(text);
}
