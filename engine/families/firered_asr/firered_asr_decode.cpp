// firered-asr decoding: the shared cross-attention decoder stepped from the start token,
// greedy (the first largest logit, probability 1) or through the engine's beam search with
// token probabilities; the text from the best tokens, or from the CTC head when the model has
// no decoder or the decoder gives no text.

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/core/beam_decode.h"
#include "engine/core/ctc.h"
#include "engine/core/sonus_decode.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/families/firered_asr/firered_asr_impl.h"

namespace {

// Turns audio into text, with firered_asr_run as the way in: it computes features, encodes them,
// then searches with the decoder or reads the CTC head. firered_asr_search sets up the cache with
// firered_asr_decoder_begin and picks the greedy loop or the beam search, and both step through
// firered_asr_decoder_rows. The cache, the cross-attention state, the extended position table and
// the step counters live in the context and belong to one run, so two runs must not share a
// context at the same time. firered_asr_decoder_end releases the buffers.
bool bench_on() { return std::getenv("FIRERED_BENCH") != nullptr; }

double ms_since(int64_t t0_us) { return static_cast<double>(ggml_time_us() - t0_us) / 1000.0; }

void append_piece(std::string& text, const std::string& piece) {
  text += sonus::clean_token_text(piece.c_str(), sonus::TokenCleanup::kSentencePiece);
}

// Only the space character is trimmed. Text of nothing but spaces must leave early, as there is no
// first position to cut from. For "  hi " the first kept index is 2 and the last is 3, which gives
// 2 characters.
std::string trim_spaces(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

char* copy_text(const std::string& s) {
  auto* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// The CTC blank is not covered here: the CTC path hands it to core_ctc_greedy, and the
// small-vocabulary path tests it separately.
bool special(const firered_hparams& h, int32_t id) { return id == h.pad_id || id == h.sos_id || id == h.eos_id; }

// One token fed at position s into cache row s, attending to rows 0 … s.
float* greedy_step(firered_asr_context* c, int32_t token, int s) {
  // The mask is added to the attention scores, so zeros hide nothing: step 2 sees the 3 rows 0, 1
  // and 2. The logits returned belong to the caller, who frees them.
  const std::vector<ggml_fp16_t> mask(static_cast<size_t>(s) + 1, ggml_fp32_to_fp16(0.0f));
  return firered_asr_decoder_rows(c, {token}, {s}, {s}, mask, s + 1);
}

// Reaching L steps without an end token is a success with the tokens found so far; false means
// that a step failed. The end token itself is not stored.
bool greedy(firered_asr_context* c, int L, std::vector<int32_t>& tokens, std::vector<float>& probs) {
  const firered_hparams& h = c->hp;
  int32_t token = h.sos_id;
  for (int s = 0; s < L; ++s) {
    const int64_t t0 = ggml_time_us();
    float* logits = greedy_step(c, token, s);
    if (logits == nullptr) return false;
    const int32_t next = sonus_argmax(logits, h.odim);
    std::free(logits);
    if (bench_on() && (s < 3 || s == L - 1))
      sonus_log(GGML_LOG_LEVEL_INFO, "firered: step %d: %.1fms (logit=%.1fms)\n", s, ms_since(t0), 0.0);
    if (next == h.eos_id) break;
    tokens.push_back(next);
    probs.push_back(1.0f);
    token = next;
  }
  return true;
}

// Runs the start token alone into row 0 and lets the beam search branch from its logits, with
// later steps going through the lambda below.
bool beam(firered_asr_context* c, int B, int L, std::vector<int32_t>& tokens, std::vector<float>& probs) {
  const firered_hparams& h = c->hp;
  float* first = greedy_step(c, h.sos_id, 0);
  if (first == nullptr) return false;
  core_beam_decode::Config cfg;
  cfg.max_tokens = L;
  cfg.eot_id = h.eos_id;
  cfg.vocab_size = h.odim;
  cfg.beam_size = B;
  cfg.pos_offset = 1;  // the start token holds position 0
  cfg.threads = c->rt.n_threads;
  // The search returns a result in either case, so this flag is how a failed step is noticed.
  // Without it a search cut short could pass for a finished one.
  bool failed = false;
  auto step = [&failed](firered_asr_context* ctx, const std::vector<int32_t>& ids, const std::vector<int32_t>& pos,
                        const std::vector<int32_t>& rows, const std::vector<ggml_fp16_t>& mask, int n_rows) {
    float* out = firered_asr_decoder_rows(ctx, ids, pos, rows, mask, n_rows);
    failed = failed || out == nullptr;
    return out;
  };
  core_beam_decode::Result r = core_beam_decode::run_with_probs_batched(c, first, 1, step, cfg);
  // Freed after the search, which reads these logits, and before the failure check, so both ways
  // out release them.
  std::free(first);
  if (failed) return false;
  // Copies up to the first end token and leaves it out, as the greedy loop does.
  for (size_t i = 0; i < r.tokens.size() && r.tokens[i] != h.eos_id; ++i) {
    tokens.push_back(r.tokens[i]);
    probs.push_back(r.probs[i]);
  }
  return true;
}

}  // namespace

// Called at the end of a run and again when the context is freed. Clearing the two pointers keeps
// the position table from being freed twice, and firered_asr_decoder_rows takes a null pe_ctx to
// mean the file's own table.
void firered_asr_decoder_end(firered_asr_context* c) {
  core_kv_cache_free(c->kv);
  core_cross_kv_free(c->cross);
  if (c->pe_buffer) ggml_backend_buffer_free(c->pe_buffer);
  if (c->pe_ctx) ggml_free(c->pe_ctx);
  c->pe_buffer = nullptr;
  c->pe_ctx = nullptr;
}

// Makes room for a search that uses the given number of cache rows and positions. On failure, what
// was already allocated stays in the context for firered_asr_decoder_end.
bool firered_asr_decoder_begin(firered_asr_context* c, int rows, int positions) {
  const core_cross_decoder& m = c->dec;
  // f32: a search's cache is small (150 steps a branch at most), so it may as well be exact
  if (!core_kv_cache_alloc(c->kv, c->rt.main, kFireredTag, GGML_TYPE_F32, GGML_TYPE_F32, static_cast<int>(m.head_dim),
                           rows, static_cast<int>(m.n_heads), static_cast<int>(m.layers.size())))
    return false;
  if (m.positions->ne[1] >= positions) return true;
  // positions past the file's table add nothing: a copy of it extended with zero rows
  const int64_t d = m.d_model;
  // The last argument turns off allocation inside the ggml context: it holds just the tensor's
  // description, and the values go into a separate CPU buffer.
  ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
  c->pe_ctx = ggml_init(ip);
  ggml_tensor* t = c->pe_ctx ? ggml_new_tensor_2d(c->pe_ctx, GGML_TYPE_F32, d, positions) : nullptr;
  c->pe_buffer = t ? ggml_backend_alloc_ctx_tensors(c->pe_ctx, c->rt.cpu) : nullptr;
  std::vector<float> table;
  if (c->pe_buffer == nullptr || !core_tensor_float_values(m.positions, table)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kFireredTag, "cannot extend the decoder's position table");
    return false;
  }
  // Growing the vector keeps the copied rows and fills the rest with zeros. A 512-wide table of
  // 100 rows extended to 150 goes from 51200 to 76800 values, the last 25600 of them zero.
  table.resize(static_cast<size_t>(d * positions), 0.0f);
  ggml_backend_tensor_set(t, table.data(), 0, table.size() * sizeof(float));
  return true;
}

float* firered_asr_decoder_rows(firered_asr_context* c, const std::vector<int32_t>& ids,
                                const std::vector<int32_t>& positions, const std::vector<int32_t>& rows,
                                const std::vector<ggml_fp16_t>& mask, int n_rows) {
  // The counter serves the progress lines alone; the position of a token comes from the caller.
  const int s = c->steps++;
  if (c->params.verbosity > 1 || (bench_on() && (s % 20 == 0 || s < 3)))
    sonus_log(GGML_LOG_LEVEL_INFO, "firered_asr: decode step %d/%d (%.1fms elapsed)\n", s, c->search_len,
              ms_since(c->search_start_us));
  // A copy, so that the extended table replaces the file's for this call while c->dec stays as it
  // was loaded.
  core_cross_decoder m = c->dec;
  if (c->pe_ctx) m.positions = ggml_get_first_tensor(c->pe_ctx);
  return core_cross_decoder_rows(c->rt, m, c->kv, c->cross, ids, positions, rows, mask, n_rows, c->rt.graph_nodes);
}

bool firered_asr_search(firered_asr_context* c, int T_sub, std::vector<int32_t>& tokens, std::vector<float>& probs) {
  const firered_hparams& h = c->hp;
  tokens.clear();
  probs.clear();
  const bool small = h.odim <= 256;
  // A vocabulary of at most 256 entries is decoded greedily for at most 2 steps, since
  // firered_asr_run takes a single token from it. Otherwise the limit is one step per encoder
  // frame, capped at kFireredMaxSteps.
  const int B = small ? 1 : std::max(1, c->beam_size), L = small ? 2 : std::min(T_sub, kFireredMaxSteps);
  const int64_t t0 = ggml_time_us();
  // greedy: one row a step; the search: the start token's row, then one per branch a step
  core_beam_decode::Config cfg;
  cfg.beam_size = B;
  cfg.max_tokens = L;
  // The configuration above serves this row count alone. beam() builds its own from the same B and
  // L, and the two must agree or the cache would not match the search.
  const bool ready = firered_asr_decoder_begin(c, B == 1 ? L : core_beam_decode::row_budget(cfg, 1), L);
  if (c->params.verbosity > 0 || bench_on())
    sonus_log(GGML_LOG_LEVEL_INFO, "firered_asr: decoder weights cached + K/V pre-computed in %.1fms\n", ms_since(t0));
  if (!ready) return false;
  if (c->params.verbosity > 0)
    sonus_log(GGML_LOG_LEVEL_INFO, "firered_asr: decoder starting (max_len=%d, beam=%d, layers=%d)\n", L, B,
              h.n_layers_dec);
  // Reset after the set-up, so the elapsed times cover the decoding steps and not the allocation.
  c->steps = 0;
  c->search_len = L;
  c->search_start_us = ggml_time_us();
  return B == 1 ? greedy(c, L, tokens, probs) : beam(c, B, L, tokens, probs);
}

// Gives V values per frame, frame after frame. An empty vector stands for a missing CTC head, no
// frames or a failed run, and the caller treats these alike.
std::vector<float> firered_asr_ctc_logits(firered_asr_context* c, const firered_encoding& e) {
  const int64_t d = c->hp.d_model, V = c->hp.odim;
  if (c->ctc.w == nullptr || e.T_sub < 1) return {};
  core_graph g(c->rt, 256);
  ggml_tensor* x = core_graph_in(g.ctx, GGML_TYPE_F32, "enc_output", d, e.T_sub);
  core_graph_out(g.gf, core_linear(g.ctx, x, c->ctc), "ctc_logits");
  if (core_runtime_run(c->rt, g.gf, {{"enc_output", e.out.data(), e.out.size() * sizeof(float)}}, "CTC") !=
      core_compute_status::ok)
    return {};
  std::vector<float> logits(static_cast<size_t>(V * e.T_sub));
  ggml_backend_tensor_get(ggml_graph_get_tensor(g.gf, "ctc_logits"), logits.data(), 0, logits.size() * sizeof(float));
  return logits;
}

// Joins the texts of the runs found by core_ctc_greedy, skipping special tokens and ids without an
// entry. The cast to size_t turns a negative id into a huge number, so one comparison covers both
// ends of the range.
std::string firered_asr_ctc_text(const firered_asr_context* c, const float* logits, int T) {
  const firered_hparams& h = c->hp;
  std::string text;
  for (const core_ctc_run& r : core_ctc_greedy(logits, T, h.odim, h.blank_id))
    if (static_cast<size_t>(r.id) < c->vocab.size() && !special(h, r.id))
      append_piece(text, c->vocab[static_cast<size_t>(r.id)]);
  if (c->params.verbosity > 0) {
    sonus_log(GGML_LOG_LEVEL_INFO, "firered_asr: CTC decoded %d frames \xE2\x86\x92 %zu chars\n", T, text.size());
    std::string line = "  CTC first 20 argmax: [";
    // Both factors are widened first, because frames times vocabulary can exceed an int.
    for (int t = 0; t < std::min(T, 20); ++t)
      line += std::to_string(sonus_argmax(logits + static_cast<size_t>(t) * static_cast<size_t>(h.odim), h.odim)) + ",";
    sonus_log(GGML_LOG_LEVEL_INFO, "%s]\n", line.c_str());
  }
  return text;
}

// Null means bad input, no frames or a failed step; a run that hears nothing can return an empty
// string instead. The ids and probabilities are filled only when the text comes from the decoder
// with a vocabulary above 256.
char* firered_asr_run(firered_asr_context* c, const float* samples, int n, std::vector<int32_t>& ids,
                      std::vector<float>& probs) {
  ids.clear();
  probs.clear();
  if (c == nullptr || samples == nullptr || n < 1) return nullptr;
  const firered_hparams& h = c->hp;
  int T = 0;
  const std::vector<float> fbank = firered_asr_fbank(c, samples, n, &T);
  if (T < 1) return nullptr;
  firered_encoding e;
  const bool encoded = firered_asr_encode(c, firered_asr_subsampler_input(c, fbank, T), T, e);
  // Releases the search state at each return below. It is set up before the result of the encoding
  // is tested, so a failed encoding is cleaned up as well.
  struct release {
    firered_asr_context* c;
    ~release() { firered_asr_decoder_end(c); }
  } const done{c};
  if (!encoded) return nullptr;
  if (c->has_decoder) {
    std::vector<int32_t> tokens;
    std::vector<float> p;
    if (!firered_asr_search(c, e.T_sub, tokens, p)) return nullptr;
    std::string text;
    if (h.odim > 256) {
      // An id and its probability are added together or skipped together, which keeps the two
      // lists the same length for firered_asr_transcribe.
      for (size_t i = 0; i < tokens.size(); ++i) {
        const int32_t id = tokens[i];
        if (static_cast<size_t>(id) >= c->vocab.size() || special(h, id)) continue;
        append_piece(text, c->vocab[static_cast<size_t>(id)]);
        ids.push_back(id);
        probs.push_back(i < p.size() ? p[i] : 1.0f);
      }
    } else {
      // With a small vocabulary the first ordinary token is the whole answer. Its text is taken as
      // stored, without the piece clean-up, and no id is reported.
      for (const int32_t id : tokens)
        if (static_cast<size_t>(id) < c->vocab.size() && !special(h, id) && id != h.blank_id) {
          text = c->vocab[static_cast<size_t>(id)];
          break;
        }
    }
    if (c->params.verbosity > 0) {
      const double ms = ms_since(c->search_start_us);
      const int count = static_cast<int>(tokens.size());
      sonus_log(GGML_LOG_LEVEL_INFO, "firered_asr: decoder produced %d tokens in %.1fms (%.1fms/token)\n", count, ms,
                count > 0 ? ms / count : 0.0);
    }
    // a decoder that says nothing without a CTC head to ask has heard nothing: empty text
    if (!text.empty() || c->ctc.w == nullptr) return copy_text(trim_spaces(text));
    // The decoder gave no text, so tokens it may have left must not be returned beside the text of
    // the CTC head.
    ids.clear();
    probs.clear();
  }
  // Reached without a decoder or after one that gave no text. The encoder output is used again, so
  // nothing is encoded twice.
  const std::vector<float> logits = firered_asr_ctc_logits(c, e);
  if (logits.empty()) return nullptr;
  return copy_text(trim_spaces(firered_asr_ctc_text(c, logits.data(), e.T_sub)));
}
