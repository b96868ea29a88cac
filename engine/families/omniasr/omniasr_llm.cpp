// omniasr LLM decoding: each segment of encoder frames projected into the decoder's space
// behind a prompt of special rows (language marker, language, segment marker, BOS), then
// greedy, sampled or beam decoding over the shared decoder stack and its cache.

#include <ggml-backend.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/beam_decode.h"
#include "engine/core/sonus_log.h"
#include "engine/families/omniasr/omniasr_impl.h"

namespace {

// Column 0 is the short code a caller may pass, column 1 the code searched for in the model's
// lang_codes. Both are compared byte for byte, so "DE" matches no row.
constexpr const char* kLanguages[16][2] = {
    {"en", "eng_Latn"}, {"de", "deu_Latn"}, {"fr", "fra_Latn"}, {"es", "spa_Latn"},
    {"it", "ita_Latn"}, {"pt", "por_Latn"}, {"nl", "nld_Latn"}, {"ru", "rus_Cyrl"},
    {"zh", "zho_Hans"}, {"ja", "jpn_Jpan"}, {"ko", "kor_Hang"}, {"ar", "arb_Arab"},
    {"hi", "hin_Deva"}, {"tr", "tur_Latn"}, {"pl", "pol_Latn"}, {"sv", "swe_Latn"}};

ggml_tensor* input(ggml_context* ctx, ggml_type type, const char* name, int64_t a, int64_t b = 1) {
  return core_graph_in(ctx, type, name, a, b);
}

// Final norm, last position, head; "logits" and, in the graph, its argmax "next_token".
void head(omniasr_context* c, ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x) {
  // The norm scales each row by its root mean square and then by learned weights; no mean is
  // subtracted and no bias added.
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, c->dec.rms_eps), c->dec.output_norm);
  // Only the last row predicts the next token, so the view skips the ne[1] - 1 rows before it and
  // the head multiplies one row instead of the whole prompt. A decode step already has a single
  // row.
  if (x->ne[1] > 1) x = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], static_cast<size_t>(x->ne[1] - 1) * x->nb[1]);
  ggml_tensor* logits = ggml_mul_mat(ctx, c->dec.output, x);
  core_graph_out(gf, logits, "logits");
  // With the argmax inside the graph, plain greedy decoding copies back four bytes rather than a
  // row of logits.
  core_graph_out(gf, ggml_argmax(ctx, logits), "next_token");
}

// What one prefill or step hands back.
struct Pick {
  // Negative means no token yet; decode_step refuses a negative id.
  int32_t token = -1;
  std::vector<float> logits;  // filled when host logits are needed
};

// With host_logits the row is copied out and its argmax taken here; otherwise just the graph's own
// argmax is read and out.logits is left as it was. It reads tensors by the names head() gave them,
// so the graph must still exist.
bool read_back(ggml_cgraph* gf, bool host_logits, Pick& out, omniasr_bench& bench) {
  const int64_t t0 = ggml_time_us();
  if (host_logits) {
    ggml_tensor* t = ggml_graph_get_tensor(gf, "logits");
    out.logits.resize(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.logits.data(), 0, out.logits.size() * sizeof(float));
    out.token = sonus_argmax(out.logits.data(), static_cast<int>(out.logits.size()));
  } else {
    ggml_backend_tensor_get(ggml_graph_get_tensor(gf, "next_token"), &out.token, 0, sizeof(int32_t));
  }
  bench.token_readback_us += ggml_time_us() - t0;
  return true;
}

// Describes the prompt rows in the order prefill appends them: frames, language marker and
// language, segment marker, BOS.
struct Prompt {
  bool language = false;
  int lang_id = 0;
  int seg_marker = -1;  // none
  int frames = 0;
  // Must agree with the rows prefill really appends, as it sizes the positions and the mask and
  // places the first generated token. 24 frames with language rows and a segment marker give 24 +
  // 2 + 1 + 1 = 28; without both, 25.
  int length() const { return frames + (language ? 2 : 0) + (seg_marker >= 0 ? 1 : 0) + 1; }
};

// Runs the whole prompt in one graph at positions 0 to P - 1 and hands back the prediction for
// position P. The caller must have set up the cache for at least P positions beforehand.
bool prefill(omniasr_context* c, const float* frames, const Prompt& pr, bool host_logits, Pick& out,
             omniasr_bench& bench) {
  const omniasr_hparams& h = c->hp;
  const int P = pr.length();
  core_graph g(c->rt, c->rt.graph_nodes);
  ggml_context* ctx = g.ctx;
  ggml_tensor* x = ggml_mul_mat(ctx, c->enc_proj_w, input(ctx, GGML_TYPE_F32, "encoder_out", h.d_model, pr.frames));
  if (c->enc_proj_b) x = ggml_add(ctx, x, c->enc_proj_b);
  // Appends one embedding row behind x, so the order of the calls below is the order of the
  // prompt. Each name used here needs a matching value in `in` further down.
  auto row = [&](ggml_tensor* table, const char* name) {
    x = ggml_concat(ctx, x, ggml_get_rows(ctx, table, input(ctx, GGML_TYPE_I32, name, 1)), 1);
  };
  if (pr.language) {
    // The language marker is the row at vocab_size, the first behind the ordinary tokens; callers
    // set pr.language only if the table has that row.
    row(c->dec.token_embd, "lid_id");
    row(c->lang_emb, "lang_id");
  }
  if (pr.seg_marker >= 0) row(c->dec.token_embd, "seg_marker_id");
  row(c->dec.token_embd, "bos_id");
  // Stops at once if length() and the appended rows disagree, before P shapes the positions and
  // the mask.
  SONUS_ASSERT(x->ne[0] == static_cast<int64_t>(h.d_dec) && x->ne[1] == P);
  ggml_tensor* pos = input(ctx, GGML_TYPE_I32, "positions", P);
  ggml_tensor* mask = input(ctx, GGML_TYPE_F16, "causal_mask", P, P);
  // The trailing 0 is the cache position of the first row, so the prompt is written from the start
  // of the cache.
  head(c, ctx, g.gf, core_decoder_layers(ctx, g.gf, x, c->dec, &c->kv, pos, mask, 0));
  bench.prefill_nodes = ggml_graph_n_nodes(g.gf);

  std::vector<int32_t> positions(static_cast<size_t>(P));
  for (int i = 0; i < P; ++i) positions[static_cast<size_t>(i)] = i;
  const std::vector<ggml_fp16_t> m = core_causal_mask(0, P);
  const int32_t lid = static_cast<int32_t>(h.vocab_size), lang = pr.lang_id, seg = pr.seg_marker,
                bos = static_cast<int32_t>(h.bos_id);
  std::vector<core_graph_input> in = {
      {"encoder_out", frames, sizeof(float) * h.d_model * static_cast<size_t>(pr.frames)},
      {"bos_id", &bos, sizeof bos},
      {"positions", positions.data(), positions.size() * sizeof(int32_t)},
      {"causal_mask", m.data(), m.size() * sizeof(ggml_fp16_t)}};
  // These conditions repeat the ones that built the rows: an input is supplied exactly when its
  // tensor is in the graph.
  if (pr.language) {
    in.push_back({"lid_id", &lid, sizeof lid});
    in.push_back({"lang_id", &lang, sizeof lang});
  }
  if (seg >= 0) in.push_back({"seg_marker_id", &seg, sizeof seg});
  if (!omniasr_run_graph(c, g.gf, in, bench.prefill_alloc_us, bench.prefill_compute_us, kOmniLlmTag,
                         "prefill graph alloc failed", "prefill graph compute failed"))
    return false;
  // Set after the graph has succeeded, so a failed prefill does not claim P cached positions.
  c->kv.n_past = P;
  return read_back(g.gf, host_logits, out, bench);
}

// One token at `position` through the decoder, its keys and values into the cache.
bool decode_step(omniasr_context* c, int32_t token, int position, bool host_logits, Pick& out, omniasr_bench& bench) {
  // The id selects a row of the embedding table, and the position a slot in the cache, so both are
  // checked before a graph is built. A refusal leaves n_past and the step count unchanged.
  if (token < 0 || token >= c->embed_rows() || !core_kv_cache_fits(c->kv, kOmniLlmTag, position, 1)) return false;
  core_graph g(c->rt, c->rt.graph_nodes);
  ggml_context* ctx = g.ctx;
  ggml_tensor* x = ggml_get_rows(ctx, c->dec.token_embd, input(ctx, GGML_TYPE_I32, "input_ids", 1));
  ggml_tensor* pos = input(ctx, GGML_TYPE_I32, "positions", 1);
  // No mask is passed: a single new row has no later rows to hide and may attend to everything
  // cached before it.
  head(c, ctx, g.gf, core_decoder_layers(ctx, g.gf, x, c->dec, &c->kv, pos, nullptr, position));
  // Recorded for the first step alone; later steps keep that count.
  if (bench.decode_nodes == 0) bench.decode_nodes = ggml_graph_n_nodes(g.gf);
  if (!omniasr_run_graph(c, g.gf, {{"input_ids", &token, sizeof token}, {"positions", &position, sizeof position}},
                         bench.decode_alloc_us, bench.decode_compute_us, kOmniLlmTag,
                         "token decoder graph alloc failed", "token decoder graph compute failed"))
    return false;
  // Derived from the position instead of incremented, so a step repeated at an earlier position,
  // as beam decoding may need, leaves the right count.
  c->kv.n_past = position + 1;
  ++bench.steps;
  return read_back(g.gf, host_logits, out, bench);
}

// The token of a logits row and its probability: the first maximum, or a draw at the
// context's temperature.
int32_t pick_token(omniasr_context* c, const std::vector<float>& l, float* p) {
  const int n = static_cast<int>(l.size());
  if (n == 0) {
    *p = 0.0f;
    return 0;
  }
  const int a = sonus_argmax(l.data(), n);
  // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and the sum is at
  // least 1. Logits 2, 1, 0 at T = 0.5 give exponents 0, -2, -4, weights 1, 0.135, 0.018 and
  // probabilities of about 0.867, 0.117, 0.016.
  const float m = l[static_cast<size_t>(a)];
  const float T = c->params.temperature;
  if (T > 0.0f) {
    std::vector<float> q(static_cast<size_t>(n));
    double sum = 0.0;
    for (int j = 0; j < n; ++j)
      sum += q[static_cast<size_t>(j)] = std::exp((l[static_cast<size_t>(j)] - m) * (1.0f / T));
    const auto inv = static_cast<float>(1.0 / sum);
    for (float& v : q) v *= inv;
    // A xorshift step on the context's own state, so successive draws continue one sequence. Zero
    // would map to zero for good; omniasr_llm_decode seeds it with something else.
    uint64_t& x = c->rng;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The low 32 bits shifted right by 11 leave 21 bits; divided by 2^21 = 2097152 they give a u
    // from 0 up to but not including 1, exact in a float.
    const float u = static_cast<float>((static_cast<uint32_t>(x) >> 11)) * (1.0f / 2097152.0f);
    float run = 0.0f;
    // Walks the cumulative sum until it reaches u. With 0.867, 0.117, 0.016 and u = 0.9, the first
    // sum 0.867 falls short and the second, 0.984, reaches it, so id 1 is drawn.
    for (int j = 0; j < n; ++j) {
      run += q[static_cast<size_t>(j)];
      if (run >= u) {
        *p = q[static_cast<size_t>(j)];
        return j;
      }
    }
    *p = q[static_cast<size_t>(n - 1)];
    // Rounding can leave the full sum just below a u close to 1; the last id then takes the draw.
    return n - 1;
  }
  *p = sonus_softmax_norm(l.data(), n, m);
  return a;
}

// Used for log lines. Ids past the vocabulary, such as the marker rows, show as "?"; the pointer
// refers into c->vocab and must not be freed.
const char* piece_or_unknown(const omniasr_context* c, int32_t id) {
  return id >= 0 && static_cast<size_t>(id) < c->vocab.size() ? c->vocab[static_cast<size_t>(id)].c_str() : "?";
}

}  // namespace

// Returns a row number for lang_emb, counted from 1 in the order of lang_codes. The full code is
// tried directly, then through kLanguages: "de" leads to "deu_Latn", and if that is the second
// code the result is 2. An unmatched name keeps the default.
int omniasr_language_index(const omniasr_context* c, const char* language) {
  int L = kOmniDefaultLanguage;
  if (language == nullptr || *language == '\0') return L;
  auto find = [&](const char* code) {
    for (size_t i = 0; i < c->lang_codes.size(); ++i)
      if (c->lang_codes[i] == code) return static_cast<int>(i) + 1;
    return -1;
  };
  if (const int i = find(language); i > 0) L = i;
  for (const auto& row : kLanguages)
    if (std::strcmp(language, row[0]) == 0)
      if (const int i = find(row[1]); i > 0) L = i;
  return L;
}

// The last segment gets row V + 1 and the ones before it V + 2. Three segments with V = 8 get 10,
// 10, 9; a single segment counts as the last.
int omniasr_segment_marker(const omniasr_context* c, int s, int S) {
  const int V = static_cast<int>(c->hp.vocab_size);
  return s + 1 == S ? V + 1 : V + 2;
}

// Returns feed.size() + 1 rows on success: row 0 follows the prompt, row k + 1 follows feed[k].
// The given tokens are fed whatever the logits favour, and enc is taken as one segment however
// long. On a failure the rows gathered so far come back.
std::vector<std::vector<float>> omniasr_llm_logits(omniasr_context* c, const float* enc, int T,
                                                   const std::vector<int32_t>& feed) {
  std::vector<std::vector<float>> rows;
  const int V = static_cast<int>(c->hp.vocab_size), L = omniasr_language_index(c, c->language.c_str());
  Prompt pr;
  pr.frames = T;
  // The language rows need both tables to reach far enough: L inside lang_emb and the model's
  // language count, and row V present in the token table.
  pr.language = c->hp.n_langs > 0 && c->lang_emb && L < static_cast<int>(c->hp.n_langs) && L < c->lang_emb->ne[1] &&
                V < c->embed_rows();
  pr.lang_id = L;
  if (c->streaming()) pr.seg_marker = omniasr_segment_marker(c, 0, 1);
  omniasr_bench bench;
  Pick pick;
  if (!omniasr_kv_init(c, pr.length() + static_cast<int>(feed.size()) + 1) || !prefill(c, enc, pr, true, pick, bench))
    return rows;
  rows.push_back(pick.logits);
  for (size_t k = 0; k < feed.size(); ++k) {
    // The first fed token sits directly behind the prompt, at position P, since the prompt filled
    // 0 to P - 1.
    if (!decode_step(c, feed[k], pr.length() + static_cast<int>(k), true, pick, bench)) return rows;
    rows.push_back(pick.logits);
  }
  return rows;
}

// Cuts T frames into (first frame, count) pairs that cover them in order without overlap. T = 0
// gives an empty list.
std::vector<std::pair<int, int>> omniasr_segments(const omniasr_context* c, int T) {
  int F = T;
  if (T >= 2) {
    // Seconds to samples to frames. The tests see 750 frames of 320 samples, which is 240000
    // samples or 15 s.
    F = static_cast<int>(kOmniSegmentSecs * 16000.0f) / c->frame_samples();
    // Input that fits in one segment stays whole. A streaming model keeps F as it is, and the loop
    // trims the last segment instead.
    if (!c->streaming() && !(F > 0 && F < T)) F = T;
    // A zero F would keep the loop below from advancing.
    if (F < 1) F = T;
  }
  std::vector<std::pair<int, int>> segs;
  // The minimum shortens the last segment: 1600 frames in steps of 750 give 750, 750 and 100.
  for (int s = 0; s < T; s += F) segs.emplace_back(s, std::min(F, T - s));
  return segs;
}

// Decodes segment after segment, each with its own prompt and an empty cache, and returns text the
// caller releases with free. A failed cache setup or prefill ends the loop, and the text of the
// segments before it is still returned.
char* omniasr_llm_decode(omniasr_context* c, const float* enc, int d_model, int T, omniasr_bench& bench,
                         std::vector<int32_t>* ids_out, std::vector<float>* probs_out) {
  const omniasr_hparams& h = c->hp;
  const int V = static_cast<int>(h.vocab_size), R = c->embed_rows(), verbosity = c->params.verbosity;
  const int L = omniasr_language_index(c, c->language.c_str());
  Prompt base;
  base.language =
      h.n_langs > 0 && c->lang_emb && L >= 0 && L < static_cast<int>(h.n_langs) && L < c->lang_emb->ne[1] && V < R;
  base.lang_id = L;
  const bool markers = c->streaming() && V + 2 < R;  // the load has made sure of the rows
  // The full frame count serves the log line below; each segment puts its own count in its copy of
  // base.
  base.frames = T;
  if (markers) base.seg_marker = V + 1;
  if (verbosity >= 1)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kOmniLlmTag, "prefix len=%d (%d audio%s%s + BOS), lang_id=%d, d=%u%s",
                   base.length(), T, base.language ? " + lid + lang" : "", markers ? " + seg" : "", L, h.d_dec,
                   c->streaming() ? " [streaming]" : "");
  const std::vector<std::pair<int, int>> segs = omniasr_segments(c, T);
  const int S = static_cast<int>(segs.size());
  if (verbosity >= 1 && S >= 2)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kOmniLlmTag, "splitting into %d segments (%d frames each, %s)", S,
                   segs[0].second, c->streaming() ? "streaming" : "non-streaming, length-forced");
  // The limit applies to each segment separately, not to the whole text.
  const int N = c->params.max_new_tokens < 1 ? 512 : c->params.max_new_tokens;
  const bool lists = ids_out != nullptr && probs_out != nullptr;
  // Probabilities, sampling and beams need the whole row of logits on the host; plain greedy
  // decoding gets by with the id from the graph.
  const bool host_logits = lists || c->params.temperature > 0.0f || c->params.beam_size > 1;
  // Seeded once per call, so the segments share one random sequence. The address of enc is part of
  // the seed, so sampled runs over the same audio need not agree.
  c->rng = reinterpret_cast<uintptr_t>(enc) ^ static_cast<uint64_t>(static_cast<int64_t>(d_model) * T) ^
           0x409ac756b5b4c6abULL;
  if (c->rng == 0) c->rng = 0x9e3779b97f4a7c15ULL;

  std::vector<int32_t> all;
  for (int s = 0; s < S; ++s) {
    Prompt pr = base;
    pr.frames = segs[static_cast<size_t>(s)].second;
    if (markers) pr.seg_marker = omniasr_segment_marker(c, s, S);
    const int P = pr.length();
    // Room for the prompt and the N tokens that may follow it.
    if (!omniasr_kv_init(c, N + P)) break;
    ggml_backend_buffer_clear(c->kv.buffer, 0);
    c->kv.n_past = 0;
    Pick first;
    // The offset is counted in floats, first frame times d_model, and widened before the
    // multiplication so that long input does not overflow an int.
    const float* frames = enc + static_cast<size_t>(segs[static_cast<size_t>(s)].first) * static_cast<size_t>(d_model);
    if (!prefill(c, frames, pr, host_logits, first, bench)) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kOmniLlmTag, "prefill failed (segment %d/%d)", s + 1, S);
      break;
    }
    // Stays 1 in plain greedy decoding, where the lists are absent and nobody reads it.
    float p = 1.0f;
    int32_t token = first.token;
    if (host_logits && !first.logits.empty()) token = pick_token(c, first.logits, &p);
    if (verbosity >= 2)
      sonus_log(GGML_LOG_LEVEL_INFO, "  seg %d/%d prefill → token=%d (%s)\n", s + 1, S, token,
                piece_or_unknown(c, token));
    std::vector<int32_t> seg_tokens;
    // seg_tokens counts towards this segment's limit, while the caller's lists run on across
    // segments.
    auto keep = [&](int32_t id, float prob) {
      seg_tokens.push_back(id);
      if (lists) {
        ids_out->push_back(id);
        probs_out->push_back(prob);
      }
    };
    const int32_t eos = static_cast<int32_t>(h.eos_id);
    if (c->params.beam_size < 2) {
      if (token != eos) keep(token, p);
      // Each round feeds the token kept last, at position P + k, and picks its successor. EOS is
      // neither kept nor fed, and an id outside the embedding table ends the segment here, before
      // decode_step would refuse it. With N = 1 the prefill's token is the whole segment.
      for (int k = 0; static_cast<int>(seg_tokens.size()) < N && token != eos && token >= 0 && token < R; ++k) {
        Pick next;
        if (!decode_step(c, token, P + k, host_logits, next, bench)) {
          sonus_log_from(GGML_LOG_LEVEL_ERROR, kOmniLlmTag, "decode step %d failed (segment %d)", k, s + 1);
          break;
        }
        token = next.token;
        if (host_logits && !next.logits.empty()) token = pick_token(c, next.logits, &p);
        if (token == eos) break;
        keep(token, p);
        if (verbosity >= 2 && k < 5)
          sonus_log(GGML_LOG_LEVEL_INFO, "  gen %d: token=%d (%s)\n", k, token, piece_or_unknown(c, token));
      }
    } else if (!first.logits.empty()) {
      core_beam_decode::Config cfg;
      cfg.max_tokens = N;
      cfg.eot_id = eos;
      cfg.vocab_size = static_cast<int>(first.logits.size());
      cfg.beam_size = c->params.beam_size;
      cfg.pos_offset = P;
      // Hypotheses share the context's single cache, so the search is given the means to save its
      // state, put it back and release the copy.
      auto save = [](omniasr_context* ctx) { return core_kv_snapshot(ctx->kv); };
      auto restore = [](omniasr_context* ctx, void* st) { core_kv_restore(ctx->kv, st); };
      auto release = [](void* st) { core_kv_snapshot_free(st); };
      // The row is copied to malloc memory because `next` dies on return; it then belongs to the
      // receiver. Null reports a failed step.
      auto step = [&bench](omniasr_context* ctx, int tok, int pos) -> float* {
        Pick next;
        if (!decode_step(ctx, tok, pos, true, next, bench)) return nullptr;
        auto* row = static_cast<float*>(std::malloc(next.logits.size() * sizeof(float)));
        if (row) std::memcpy(row, next.logits.data(), next.logits.size() * sizeof(float));
        return row;
      };
      const core_beam_decode::Result r =
          core_beam_decode::run_with_probs_branched(c, first.logits.data(), save, restore, release, step, cfg);
      for (size_t i = 0; i < r.tokens.size() && r.tokens[i] != eos; ++i) keep(r.tokens[i], r.probs[i]);
    }
    if (verbosity >= 1 && S > 1)
      sonus_log_from(GGML_LOG_LEVEL_INFO, kOmniLlmTag, "segment %d/%d → %zu tokens", s + 1, S, seg_tokens.size());
    // Segments are joined without a separator, so two that each decode to "hi" read "hihi".
    all.insert(all.end(), seg_tokens.begin(), seg_tokens.end());
  }
  if (verbosity >= 1) sonus_log_from(GGML_LOG_LEVEL_INFO, kOmniLlmTag, "generated %zu tokens total", all.size());
  if (char* text = omniasr_ids_text(c, all)) return text;
  // nothing but special tokens or spaces: an empty text, as every family answers it
  return static_cast<char*>(std::calloc(1, 1));
}

// Collects ids and probabilities through pointers in the context while omniasr_transcribe runs, so
// one context cannot serve two calls at once. Bad arguments and models without an LLM give null.
sonus_token_result* omniasr_transcribe_tokens(omniasr_context* c, const float* samples, int n_samples) {
  if (c == nullptr || samples == nullptr || n_samples <= 0 || !c->is_llm()) return nullptr;
  std::vector<int32_t> ids;
  std::vector<float> probs;
  c->out_ids = &ids;
  c->out_probs = &probs;
  char* text = omniasr_transcribe(c, samples, n_samples);
  // The pointers refer to locals of this call and must be cleared before any return below.
  c->out_ids = nullptr;
  c->out_probs = nullptr;
  if (text == nullptr) return nullptr;
  const omniasr_hparams& h = c->hp;
  std::vector<int32_t> kept;
  std::vector<float> kept_p;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Dropping the special tokens keeps ids and probabilities in step, but count may be smaller
    // than the number of tokens generated.
    const auto id = static_cast<uint32_t>(ids[i]);
    if (id == h.bos_id || id == h.eos_id || id == h.pad_id || id == h.unk_id) continue;
    kept.push_back(ids[i]);
    kept_p.push_back(i < probs.size() ? probs[i] : 0.0f);
  }
  // Zeroed memory makes the result valid with no kept tokens: null arrays and a count of 0.
  auto* r = static_cast<sonus_token_result*>(std::calloc(1, sizeof(sonus_token_result)));
  if (r == nullptr) {
    std::free(text);
    return nullptr;
  }
  // From here on the text belongs to r and goes with it; the failure above had to free it on its
  // own.
  r->text = text;
  if (!kept.empty()) {
    r->ids = static_cast<int*>(std::malloc(kept.size() * sizeof(int)));
    r->probs = static_cast<float*>(std::malloc(kept_p.size() * sizeof(float)));
    if (r->ids == nullptr || r->probs == nullptr) {
      sonus_token_result_free(r);
      return nullptr;
    }
    std::memcpy(r->ids, kept.data(), kept.size() * sizeof(int));
    std::memcpy(r->probs, kept_p.data(), kept_p.size() * sizeof(float));
    r->count = static_cast<int>(kept.size());
  }
  return r;
}
