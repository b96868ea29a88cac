// mimo-asr prompt grid, the prefill over it (code embeddings, the per-group input
// transformer, the projection mixed with the text embeddings, the language model) and the
// one-token step, the transcription and the family's row in the engine's table.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/core/sonus_session.h"
#include "engine/families/mimo_asr/mimo_asr_impl.h"

namespace {

// Carries a chunk of audio to text: the samples become code frames, the frames and the fixed
// prompt texts become segments, and the segments are flattened into one grid of a text row and one
// row per code channel. The prefill runs that grid through a graph built for it, fills the cache
// and yields the first logits; after that one reusable step graph feeds back one token at a time
// until a stop token or the limit. Both graphs share the cache in the context, so it must be sized
// before the prefill, and each step must use the position after the last one written. Logits pass
// between the functions as malloc'd arrays that the receiver frees.
constexpr int kCacheSlack = 272;  // the generated tokens fit behind the prompt

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n'; }

ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// The id of the "<|...|>" special that starts at `at` and its end, or -1.
int32_t special_at(const mimo_asr_context* c, const std::string& text, size_t at, size_t* end) {
  // Any vocabulary entry of this form counts as a special. For "<|im_end|>\n" at 0 the closing
  // mark is found at 8, the name is the 10 characters from 0, and *end becomes 10. On -1 *end is
  // left alone.
  if (text.compare(at, 2, "<|") != 0) return -1;
  const size_t close = text.find("|>", at + 2);
  if (close == std::string::npos) return -1;
  const auto it = c->token_to_id.find(text.substr(at, close + 2 - at));
  if (it == c->token_to_id.end()) return -1;
  *end = close + 2;
  return it->second;
}

// One layer of the input transformer over x (input_dim × steps): attention inside each
// group of group_size steps, both ways, then SwiGLU.
ggml_tensor* input_layer(ggml_context* ctx, ggml_tensor* x, const core_decoder_layer& L, ggml_tensor* positions,
                         const mimo_asr_hparams& h) {
  // The steps are split as width x heads x group_size x groups: 12 steps in groups of 4 give G =
  // 3. The step within the group sits in the third dimension, the one the rotary positions run
  // along, so a single list of group_size positions serves all groups.
  const int64_t hd = h.input_head_dim, H = h.input_heads, gs = h.group_size, G = x->ne[1] / gs;
  ggml_tensor* n = rms(ctx, x, L.attn_norm, h.rms_norm_eps);
  auto proj = [&](ggml_tensor* w, ggml_tensor* b) {
    return ggml_reshape_4d(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w, n), b), hd, H, gs, G);
  };
  auto rotate = [&](ggml_tensor* t) {
    return ggml_rope_ext(ctx, t, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX,
                         static_cast<int>(h.max_position_embeddings), h.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
  };
  // Joins the heads again after the rotation, which needs them apart. Each group becomes a window
  // of its own, so no step attends outside its group. The values are not rotated.
  auto windows = [&](ggml_tensor* t) { return ggml_reshape_3d(ctx, t, hd * H, gs, G); };
  ggml_tensor* a =
      core_window_attention(ctx, windows(rotate(proj(L.attn.wq, L.attn.bq))),
                            windows(rotate(proj(L.attn.wk, L.attn.bk))), windows(proj(L.attn.wv, L.attn.bv)), hd, H);
  x = ggml_add(ctx, x, ggml_mul_mat(ctx, L.attn.wo, ggml_reshape_2d(ctx, a, hd * H, gs * G)));
  n = rms(ctx, x, L.ffn_norm, h.rms_norm_eps);
  return ggml_add(ctx, x, core_ffn_swiglu(ctx, n, L.gate, L.up, L.down));
}

// Final norm, the last column, the head.
ggml_tensor* lm_tail(ggml_context* ctx, ggml_cgraph* gf, const core_decoder_model& m, ggml_tensor* x,
                     const char* name) {
  x = rms(ctx, x, m.output_norm, m.rms_eps);
  // Only the last position predicts the next token, so the head is applied to that one column. For
  // a prompt of 60 groups this saves 59 products with the whole vocabulary matrix.
  if (x->ne[1] > 1) x = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], static_cast<size_t>(x->ne[1] - 1) * x->nb[1]);
  ggml_tensor* logits = ggml_mul_mat(ctx, m.output, x);
  core_graph_out(gf, logits, name);
  return logits;
}

// Owns the arrays that the graph's inputs are copied from, so it must live until the compute call
// has returned. The zero and active masks repeat one value over the full width of a column.
struct prefill_inputs {
  std::vector<int32_t> text_ids;
  std::vector<float> text_zero, speech_active;
  std::vector<std::vector<int32_t>> codes;
  std::vector<std::vector<float>> masks;
};

// The grid's inputs; false after a line when an id or code has no row in its table.
bool prepare_prefill(const mimo_asr_context* c, const int32_t* grid, int T, prefill_inputs& in) {
  const mimo_asr_hparams& h = c->hp;
  const int gs = static_cast<int>(h.group_size), G = T / gs;
  const size_t D = h.hidden_size, A = h.input_dim;
  // Ids and codes are checked here because a row lookup in the graph has no way to refuse one that
  // its table does not hold.
  const int64_t rows = c->lm.token_embd->ne[1];
  in.text_ids.resize(static_cast<size_t>(G));
  in.text_zero.assign(D * G, 1.0f);
  in.speech_active.assign(D * G, 0.0f);
  for (int g = 0; g < G; ++g) {
    // Only the first step of each group carries a text id; the other places of the text row are
    // padding and are never read.
    const int32_t id = grid[static_cast<size_t>(g) * gs];
    if (id < 0 || id >= rows) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTag, "prompt token %d is outside the embedding table", id);
      return false;
    }
    in.text_ids[static_cast<size_t>(g)] = id;
    // The two masks are opposites: a group with the empty mark takes its column from the audio,
    // any other from the text. Adding the masked parts then picks one of them without a branch in
    // the graph.
    if (id == c->sp.empty) {
      std::fill_n(in.text_zero.begin() + static_cast<ptrdiff_t>(D * g), D, 0.0f);
      std::fill_n(in.speech_active.begin() + static_cast<ptrdiff_t>(D * g), D, 1.0f);
    }
  }
  in.codes.assign(h.channels, {});
  in.masks.assign(h.channels, {});
  for (uint32_t ch = 0; ch < h.channels; ++ch) {
    // Row 0 of the grid is the text, so channel ch lies in row ch + 1, and each row is T long.
    const int32_t* row = grid + static_cast<size_t>(ch + 1) * T;
    const int64_t n_codes = c->audio_emb[ch]->ne[1];
    in.codes[ch].assign(row, row + T);
    in.masks[ch].assign(A * T, 0.0f);
    for (int t = 0; t < T; ++t) {
      if (row[t] < 0 || row[t] >= n_codes) {
        sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTag, "code %d of channel %u is outside its table", row[t], ch);
        return false;
      }
      // A code's embedding counts only inside an audio group and only when it is not the channel's
      // empty code. Elsewhere the mask stays 0, so the filler codes of text groups add nothing to
      // the sum.
      if (in.text_ids[static_cast<size_t>(t / gs)] == c->sp.empty && row[t] != kMimoSpeechEmpty[ch])
        std::fill_n(in.masks[ch].begin() + static_cast<ptrdiff_t>(A * t), A, 1.0f);
    }
  }
  return true;
}

// With width > 0 the stack attends over that many cache positions, the new rows placed at
// their positions (a block of a longer prompt: each row then meets the keys one graph over
// the whole prompt gives it).
ggml_cgraph* build_prefill(mimo_asr_context* c, core_graph& g, int T, int n_past, bool diag, int width) {
  // The input names here must match those that prefill_block fills, and the shapes must match the
  // sizes it hands over.
  const mimo_asr_hparams& h = c->hp;
  ggml_context* ctx = g.ctx;
  const int gs = static_cast<int>(h.group_size), G = T / gs;
  const int64_t A = h.input_dim, D = h.hidden_size;
  ggml_tensor* s = nullptr;
  for (uint32_t ch = 0; ch < h.channels; ++ch) {
    const std::string codes = "speech_codes_" + std::to_string(ch), mask = "combined_mask_" + std::to_string(ch);
    ggml_tensor* e = ggml_get_rows(ctx, c->audio_emb[ch], core_graph_in(ctx, GGML_TYPE_I32, codes.c_str(), T));
    e = ggml_mul(ctx, e, core_graph_in(ctx, GGML_TYPE_F32, mask.c_str(), A, T));
    // The channels' embeddings of one step are summed, so the input transformer sees one column
    // per step however many channels there are.
    s = s ? ggml_add(ctx, s, e) : e;
  }
  ggml_tensor* ilt = core_graph_in(ctx, GGML_TYPE_I32, "ilt_positions", gs);
  ggml_tensor* x = s;
  for (const core_decoder_layer& L : c->input_blocks) x = input_layer(ctx, x, L, ilt, h);
  // Lays the steps of a group end to end to form one column: with group_size 4, a width A and 12
  // steps, A x 12 becomes 4A x 3. From here on a position is a group.
  ggml_tensor* y = ggml_reshape_2d(ctx, ggml_cont(ctx, rms(ctx, x, c->audio_norm, h.rms_norm_eps)), gs * A, G);
  ggml_tensor* audio =
      ggml_mul(ctx, ggml_mul_mat(ctx, c->group_proj, y), core_graph_in(ctx, GGML_TYPE_F32, "speech_active_mask", D, G));
  ggml_tensor* text =
      ggml_mul(ctx, ggml_get_rows(ctx, c->lm.token_embd, core_graph_in(ctx, GGML_TYPE_I32, "text_input_ids", G)),
               core_graph_in(ctx, GGML_TYPE_F32, "text_zero_mask", D, G));
  x = ggml_add(ctx, text, audio);
  if (diag) {
    core_graph_out(g.gf, audio, "prefill_audio_features");
    core_graph_out(g.gf, text, "prefill_text_embeds");
    core_graph_out(g.gf, x, "prefill_inputs_embeds");
  }
  ggml_tensor* pos = core_graph_in(ctx, GGML_TYPE_I32, "lm_positions", G);
  // A lone first position sees only itself and needs no mask. The same condition decides in
  // prefill_block whether the mask is supplied, so the two must change together.
  ggml_tensor* mask = G > 1 || n_past > 0 || width > 0
                           ? core_graph_in(ctx, GGML_TYPE_F16, "lm_causal_mask", width > 0 ? width : n_past + G, G)
                           : nullptr;
  core_decoder_run run;
  run.n_kv = width;
  run.rows_at_positions = width > 0;
  x = core_decoder_layers(ctx, g.gf, x, c->lm, &c->kv, pos, mask, n_past, nullptr, width > 0 ? &run : nullptr);
  lm_tail(ctx, g.gf, c->lm, x, "prefill_text_logits_step0");
  return g.gf;
}

std::vector<float> output_floats(ggml_cgraph* gf, const char* name) {
  ggml_tensor* t = ggml_graph_get_tensor(gf, name);
  std::vector<float> v(t ? static_cast<size_t>(ggml_nelements(t)) : 0);
  if (t) ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

// Builds a graph that does not depend on the position: it attends over the whole cache, writes its
// row where the position input says, and leaves it to the mask to close the rest. So one graph
// serves all steps until the cache changes size.
bool build_step(mimo_asr_context* c) {
  mimo_asr_step_graph& s = c->step;
  const auto nodes = static_cast<size_t>(c->rt.graph_nodes);
  const size_t size = ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false);
  // The context places its tensor records in this buffer, which the step graph therefore keeps for
  // as long as the context. The context allocates no tensor data itself.
  s.meta.reset(new uint8_t[size]);
  s.ctx = ggml_init({size, s.meta.get(), true});
  if (s.ctx == nullptr) return false;
  s.gf = ggml_new_graph_custom(s.ctx, nodes, false);
  const int Lk = c->kv.max_ctx;
  ggml_tensor* tok = core_graph_in(s.ctx, GGML_TYPE_I32, "text_input_ids", 1);
  ggml_tensor* pos = core_graph_in(s.ctx, GGML_TYPE_I32, "lm_positions", 1);
  ggml_tensor* mask = core_graph_in(s.ctx, GGML_TYPE_F16, "lm_causal_mask", Lk, 1);
  core_decoder_run run;
  run.n_kv = Lk;
  run.rows_at_positions = true;
  ggml_tensor* x = ggml_get_rows(s.ctx, c->lm.token_embd, tok);
  // The 0 stands where the prefill passes n_past; with rows_at_positions the place of the new row
  // comes from the position input instead.
  x = core_decoder_layers(s.ctx, s.gf, x, c->lm, &c->kv, pos, mask, 0, nullptr, &run);
  lm_tail(s.ctx, s.gf, c->lm, x, "step_logits");
  // Records the cache length the mask and the attention were built for, which the step function
  // compares before it uses the graph again.
  s.built_for = Lk;
  return true;
}

void erase_all(std::string& s, const char* pattern) {
  const size_t n = std::strlen(pattern);
  // Searches from the start after each removal, so a mark that forms when the text around another
  // one closes up is removed as well: "<|eo<|eot|>t|>" ends up empty. The pattern must not be
  // empty, or the loop would not end.
  for (size_t at = s.find(pattern); at != std::string::npos; at = s.find(pattern)) s.erase(at, n);
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The memory comes from malloc because callers release it with free. At least one element is
// requested, so a count of 0 still gives a pointer that can be told from a failure.
template <class T>
T* copy_out(const T* data, size_t count) {
  auto* out = static_cast<T*>(std::malloc(std::max<size_t>(count, 1) * sizeof(T)));
  if (out && count) std::memcpy(out, data, count * sizeof(T));
  return out;
}

// Loads the tokenizer on first use and keeps it in the context for later calls. A failed load
// leaves the pointer null, so the next transcription tries again, perhaps with another path.
bool ensure_tokenizer(mimo_asr_context* c) {
  if (c->tokenizer) return true;
  if (c->tokenizer_path.empty()) {
    sonus_log(GGML_LOG_LEVEL_ERROR,
              "mimo_asr_transcribe: tokenizer path not set; call mimo_asr_set_tokenizer_path() first\n");
    return false;
  }
  mimo_tokenizer_params p{c->params.n_threads, c->params.verbosity, c->params.use_gpu};
  c->tokenizer = mimo_tokenizer_load(c->tokenizer_path.c_str(), &p);
  if (c->tokenizer == nullptr) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "mimo_asr_transcribe: failed to load tokenizer at '%s'\n",
              c->tokenizer_path.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Alternates between specials, taken whole, and the runs of text between them, which go through
// the byte-level merges. A "<|" that opens no known special is ordinary text.
std::vector<int32_t> mimo_asr_tokenize(const mimo_asr_context* c, const std::string& text) {
  std::vector<int32_t> ids;
  size_t d = 0;
  while (d < text.size()) {
    size_t end = 0;
    if (const int32_t id = special_at(c, text, d, &end); id >= 0) {
      ids.push_back(id);
      d = end;
      continue;
    }
    size_t run_end = text.size();
    // If the text at d looks like a special, it has just failed the lookup, so the search starts
    // one further on and does not find it again.
    for (size_t s = text.find("<|", text.compare(d, 2, "<|") == 0 ? d + 1 : d); s != std::string::npos;
         s = text.find("<|", s + 1)) {
      if (special_at(c, text, s, &end) >= 0) {
        run_end = s;
        break;
      }
    }
    // every space, tab or line feed starts a word of its own
    for (size_t w = d; w < run_end;) {
      size_t e = w;
      // Takes at most one blank into the word, so "a  b" splits into "a", " " and " b", and
      // "\n\n</think>" into "\n" and "\n</think>". The merges never cross these borders.
      if (is_space(text[e])) ++e;
      while (e < run_end && !is_space(text[e])) ++e;
      core_bpe_encode(c->token_to_id, c->merges, core_bpe_byte_encode(text.data() + w, e - w), ids);
      w = e;
    }
    d = run_end;
  }
  return ids;
}

// Gives each token a group of its own: ids 5 and 9 with group_size 4 become 5, pad, pad, pad, 9,
// pad, pad, pad. The code rows hold the empty code of their channel throughout, which
// prepare_prefill masks out.
mimo_asr_grid mimo_asr_text_segment(const mimo_asr_context* c, const std::vector<int32_t>& ids) {
  const mimo_asr_hparams& h = c->hp;
  const size_t L = ids.size() * h.group_size;
  mimo_asr_grid s;
  s.rows.assign(h.channels + 1, {});
  s.rows[0].assign(L, kMimoTextPad);
  for (size_t j = 0; j < ids.size(); ++j) s.rows[0][j * h.group_size] = ids[j];
  for (uint32_t ch = 0; ch < h.channels; ++ch) s.rows[ch + 1].assign(L, kMimoSpeechEmpty[ch]);
  return s;
}

// Puts a start group before the audio and an end group behind it. Eight frames with group_size 4
// give 16 steps: the start mark at 0, the empty mark at 4 and 8, the end mark at 12, and the codes
// in steps 4 to 11. F must be a multiple of group_size, or the grid would no longer divide into
// groups.
mimo_asr_grid mimo_asr_audio_segment(const mimo_asr_context* c, const int32_t* codes, int32_t F) {
  const mimo_asr_hparams& h = c->hp;
  const size_t gs = h.group_size, K = static_cast<size_t>(F) / gs, L = static_cast<size_t>(F) + 2 * gs;
  mimo_asr_grid s;
  s.rows.assign(h.channels + 1, {});
  std::vector<int32_t>& text = s.rows[0];
  text.assign(L, kMimoTextPad);
  text[0] = c->sp.sosp;
  for (size_t g = 1; g <= K; ++g) text[g * gs] = c->sp.empty;
  text[(K + 1) * gs] = c->sp.eosp;
  for (uint32_t ch = 0; ch < h.channels; ++ch) {
    std::vector<int32_t>& row = s.rows[ch + 1];
    row.assign(L, kMimoSpeechEmpty[ch]);
    // the tokenizer's frames hold all its stages; a model of fewer channels reads the first
    for (int32_t f = 0; f < F; ++f) row[gs + static_cast<size_t>(f)] = codes[static_cast<size_t>(f) * kMimoStages + ch];
  }
  return s;
}

void mimo_asr_append_text(const mimo_asr_context* c, std::vector<mimo_asr_grid>& segments, const std::string& text) {
  segments.push_back(mimo_asr_text_segment(c, mimo_asr_tokenize(c, text)));
}

// Joins the segments row by row, not segment by segment, so step t of row r lies at r * T + t. Two
// segments of 8 and 16 steps give rows of 24.
std::vector<int32_t> mimo_asr_flatten_segments(const std::vector<mimo_asr_grid>& segments, int n_rows) {
  size_t T = 0;
  for (const mimo_asr_grid& s : segments) T += static_cast<size_t>(s.length());
  std::vector<int32_t> grid;
  grid.reserve(T * static_cast<size_t>(n_rows));
  for (int r = 0; r < n_rows; ++r)
    for (const mimo_asr_grid& s : segments) grid.insert(grid.end(), s.rows[r].begin(), s.rows[r].end());
  return grid;
}

// Makes sure that at least max_ctx positions exist. A cache that is already long enough is kept
// with its contents; old rows do no harm, because the masks open only positions that the current
// prompt or its steps have written.
bool mimo_asr_kv_init(mimo_asr_context* c, int32_t max_ctx) {
  if (c == nullptr || max_ctx < 1) return false;
  const mimo_asr_hparams& h = c->hp;
  const bool fresh = c->kv.buffer == nullptr || c->kv.max_ctx < max_ctx;
  if (fresh) mimo_asr_step_graph_free(c->step);  // it reads the old cache
  if (!core_kv_cache_ensure(c->kv, c->rt, true, static_cast<int>(h.head_dim), max_ctx,
                            static_cast<int>(h.num_kv_heads), static_cast<int>(h.num_layers), 0))
    return false;
  // a block of a long prompt reads positions not yet written, closed by its mask: zeros there,
  // never whatever the allocation held, keep them out of its sums
  if (fresh) ggml_backend_buffer_clear(c->kv.buffer, 0);
  if (fresh && c->params.verbosity >= 1) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kMimoTag,
                   "kv cache %d MiB k=%s v=%s (on %s, head_dim=%d max_ctx=%d n_kv=%d n_layers=%d)",
                   static_cast<int>((ggml_nbytes(c->kv.k) + ggml_nbytes(c->kv.v)) >> 20), ggml_type_name(c->kv.k->type),
                   ggml_type_name(c->kv.v->type), ggml_backend_buffer_is_host(c->kv.buffer) ? "cpu" : "gpu",
                   static_cast<int>(h.head_dim), max_ctx, static_cast<int>(h.num_kv_heads),
                   static_cast<int>(h.num_layers));
  }
  return true;
}

// The context is freed before the assignment replaces the record and with it the buffer the
// context lives in. Afterwards gf is null, which makes the next step build a new graph.
void mimo_asr_step_graph_free(mimo_asr_step_graph& s) {
  if (s.ctx) ggml_free(s.ctx);
  s = mimo_asr_step_graph{};
}

namespace {

// One graph over a grid of T steps (a whole number of groups) at n_past, attending over
// `width` cache positions when above 0; diag's parts are appended to.
float* prefill_block(mimo_asr_context* c, const int32_t* grid, int32_t T, int32_t n_past, mimo_asr_diag* diag,
                     int width) {
  const mimo_asr_hparams& h = c->hp;
  const int G = T / static_cast<int>(h.group_size);
  prefill_inputs in;
  if (!prepare_prefill(c, grid, T, in)) return nullptr;
  // The environment variable only marks the intermediate tensors as graph outputs; they are copied
  // out only for a caller that passes diag.
  const bool named = diag != nullptr || std::getenv("MIMO_ASR_DIAG") != nullptr;
  core_graph g(c->rt, c->rt.graph_nodes);
  ggml_cgraph* gf = build_prefill(c, g, T, n_past, named, width);
  // The input transformer's positions start at 0 for every block, since they count within a group.
  // Those of the language model go on from n_past.
  std::vector<int32_t> ilt(h.group_size), lm_pos(static_cast<size_t>(G));
  std::iota(ilt.begin(), ilt.end(), 0);
  std::iota(lm_pos.begin(), lm_pos.end(), n_past);
  std::vector<ggml_fp16_t> mask = core_causal_mask(n_past, G);
  if (width > 0) {  // the same rows over the wider cache, closed past each row's position
    // Row i opens the first n_past + i + 1 places. In a block of 86 groups that starts at 64 in a
    // cache width of 150, the first row sees 65 places and the last all 150.
    mask.assign(static_cast<size_t>(width) * G, ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    for (int i = 0; i < G; ++i)
      std::fill_n(mask.begin() + static_cast<ptrdiff_t>(i) * width, n_past + i + 1, ggml_fp32_to_fp16(0.0f));
  }
  // The inputs below keep only pointers to these characters, so the strings must stay in place
  // until the graph has been computed. Channel ch has its codes at 2 * ch and its mask right
  // after.
  const std::vector<std::string> names = [&] {
    std::vector<std::string> v;
    for (uint32_t ch = 0; ch < h.channels; ++ch) {
      v.push_back("speech_codes_" + std::to_string(ch));
      v.push_back("combined_mask_" + std::to_string(ch));
    }
    return v;
  }();
  std::vector<core_graph_input> inputs;
  for (uint32_t ch = 0; ch < h.channels; ++ch) {
    inputs.push_back({names[2 * ch].c_str(), in.codes[ch].data(), in.codes[ch].size() * sizeof(int32_t)});
    inputs.push_back({names[2 * ch + 1].c_str(), in.masks[ch].data(), in.masks[ch].size() * sizeof(float)});
  }
  inputs.push_back({"speech_active_mask", in.speech_active.data(), in.speech_active.size() * sizeof(float)});
  inputs.push_back({"text_zero_mask", in.text_zero.data(), in.text_zero.size() * sizeof(float)});
  inputs.push_back({"text_input_ids", in.text_ids.data(), in.text_ids.size() * sizeof(int32_t)});
  inputs.push_back({"ilt_positions", ilt.data(), ilt.size() * sizeof(int32_t)});
  inputs.push_back({"lm_positions", lm_pos.data(), lm_pos.size() * sizeof(int32_t)});
  if (G > 1 || n_past > 0 || width > 0)
    inputs.push_back({"lm_causal_mask", mask.data(), mask.size() * sizeof(ggml_fp16_t)});
  if (!core_runtime_compute(c->rt, gf, inputs, "prefill")) return nullptr;
  if (diag) {
    auto append = [&](std::vector<float>& to, const char* name) {
      const std::vector<float> part = output_floats(gf, name);
      to.insert(to.end(), part.begin(), part.end());
    };
    append(diag->audio, "prefill_audio_features");
    append(diag->text, "prefill_text_embeds");
    append(diag->inputs, "prefill_inputs_embeds");
  }
  float* logits = core_runtime_output(c->rt, gf, "prefill_text_logits_step0", h.vocab_size);
  // The count of filled positions moves on only once the logits are there, so a failed block does
  // not claim its groups.
  if (logits) c->kv.n_past = n_past + G;
  return logits;
}

}  // namespace

// Runs the prompt in one graph when it fits into prefill_groups, and otherwise in blocks that
// follow each other through the cache. T must be a whole number of groups. The logits returned are
// those of the last group of the prompt.
float* mimo_asr_prefill(mimo_asr_context* c, const int32_t* grid, int32_t T, int32_t n_past, mimo_asr_diag* diag) {
  if (c == nullptr || grid == nullptr || T < 1 || n_past < 0) return nullptr;
  const mimo_asr_hparams& h = c->hp;
  const int gs = static_cast<int>(h.group_size);
  if (T % gs != 0) return nullptr;
  const int G = T / gs;
  // a cache that cannot take the prompt refuses instead of stopping the program
  if (!core_kv_cache_fits(c->kv, kMimoTag, n_past, G)) return nullptr;
  if (diag) *diag = mimo_asr_diag{};
  const int per_block = std::max(1, c->prefill_groups);
  if (G <= per_block) return prefill_block(c, grid, T, n_past, diag, 0);
  const size_t rows = h.channels + 1;
  // the last block takes the rest: a block shorter than the attention's query tile (64 rows)
  // would take its rows by another path than one graph over the whole prompt does
  const int blocks = G / per_block;
  std::vector<int32_t> part;
  float* logits = nullptr;
  for (int b = 0; b < blocks; ++b) {
    const int first = b * per_block, groups = b + 1 < blocks ? per_block : G - first, steps = groups * gs;
    // The grid is stored row by row over its full length, so a block is not one stretch of it: the
    // same slice is cut from each row and packed again at the block's own length.
    part.resize(rows * static_cast<size_t>(steps));
    for (size_t r = 0; r < rows; ++r)
      std::memcpy(part.data() + r * steps, grid + r * static_cast<size_t>(T) + static_cast<size_t>(first) * gs,
                  static_cast<size_t>(steps) * sizeof(int32_t));
    // The logits of an earlier block are of no use: it ran to fill the cache. Freeing them here,
    // before the next call, also means that nothing is left to free when that call fails.
    std::free(logits);
    // Every block attends over the width of the whole prompt, n_past + G, and not just up to its
    // own end; the mask closes what is not yet written.
    logits = prefill_block(c, part.data(), steps, n_past + first, diag, n_past + G);
    if (logits == nullptr) return nullptr;
  }
  return logits;
}

// Feeds one token at the given position and returns the logits for the one after it. The cache
// must hold all earlier positions, because the mask opens them without checking.
float* mimo_asr_run_lm_step(mimo_asr_context* c, int32_t token, int32_t position) {
  if (c == nullptr) return nullptr;
  if (c->kv.buffer == nullptr) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "mimo_asr_run_lm_step: kv cache not initialized\n");
    return nullptr;
  }
  // The position is an index, so the last one allowed is max_ctx - 1: a cache of 300 takes 299 and
  // refuses 300.
  if (position < 0 || c->kv.max_ctx < position + 1) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "mimo_asr_run_lm_step: kv overflow (%d+1 > %d)\n", position, c->kv.max_ctx);
    return nullptr;
  }
  if (token < 0 || token >= c->lm.token_embd->ne[1]) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "mimo_asr_run_lm_step: token %d is outside the embedding table\n", token);
    return nullptr;
  }
  if (c->step.gf == nullptr || c->step.built_for != c->kv.max_ctx) {
    mimo_asr_step_graph_free(c->step);
    if (!build_step(c)) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "mimo_asr_run_lm_step: alloc_graph failed\n");
      return nullptr;
    }
  }
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(c->kv.max_ctx),
                                ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
  // Opens places 0 to position, the new row included, since a token also attends to itself.
  std::fill_n(mask.begin(), position + 1, ggml_fp32_to_fp16(0.0f));
  if (!core_runtime_compute(c->rt, c->step.gf,
                            {{"text_input_ids", &token, sizeof token},
                             {"lm_positions", &position, sizeof position},
                             {"lm_causal_mask", mask.data(), mask.size() * sizeof(ggml_fp16_t)}},
                            "step"))
    return nullptr;
  float* logits = core_runtime_output(c->rt, c->step.gf, "step_logits", c->hp.vocab_size);
  if (logits) c->kv.n_past = position + 1;
  return logits;
}

// Greedy choice: the comparison is strict, so of equal logits the lowest id wins. Without logits
// the answer is id 0 with probability 0.
int32_t mimo_asr_pick_token(int32_t n, const float* logits, float* prob) {
  if (logits == nullptr || n < 1) {
    if (prob) *prob = 0.0f;
    return 0;
  }
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i)
    if (logits[i] > logits[best]) best = i;
  if (prob) {
    double sum = 0.0;
    // The softmax of the best entry, with the largest logit taken off first so that the
    // exponentials cannot overflow. For logits 1, 3, 3 the sum is 0.135 + 1 + 1, which gives about
    // 0.47.
    for (int32_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(logits[i]) - logits[best]);
    *prob = sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f;
  }
  return best;
}

char* mimo_asr_transcribe(mimo_asr_context* c, const float* pcm, int32_t n_samples, std::vector<int32_t>* out_ids,
                          std::vector<float>* out_probs) {
  if (c == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  if (!ensure_tokenizer(c)) return nullptr;
  const mimo_asr_hparams& h = c->hp;
  int32_t F = 0;
  int32_t* codes = mimo_tokenizer_encode_codes(c->tokenizer, pcm, n_samples, &F);
  if (codes == nullptr || F <= 0) {
    std::free(codes);
    sonus_log(GGML_LOG_LEVEL_ERROR, "mimo_asr_transcribe: audio tokenization failed (n_frames=%d)\n", F);
    return nullptr;
  }
  // Drops the frames that do not fill a last group, as the audio segment needs whole groups: 10
  // frames with group_size 4 leave 8.
  F -= F % static_cast<int32_t>(h.group_size);
  if (c->params.verbosity >= 1)
    sonus_log(GGML_LOG_LEVEL_INFO, "mimo_asr_transcribe: audio %d samples -> %d code frames\n", n_samples, F);
  std::vector<mimo_asr_grid> segments;
  mimo_asr_append_text(c, segments, "<|im_start|>user\n");
  segments.push_back(mimo_asr_audio_segment(c, codes, F));
  std::free(codes);
  mimo_asr_append_text(c, segments, "Please transcribe this audio file");
  mimo_asr_append_text(c, segments, "<|im_end|>\n");
  mimo_asr_append_text(c, segments, "<|im_start|>assistant\n");
  mimo_asr_append_text(c, segments, "<think>\n\n</think>\n<english>");
  const std::vector<int32_t> grid = mimo_asr_flatten_segments(segments, static_cast<int>(h.channels) + 1);
  const int32_t T = static_cast<int32_t>(grid.size() / (h.channels + 1));
  const int32_t G = T / static_cast<int32_t>(h.group_size);
  if (c->params.verbosity >= 1)
    sonus_log(GGML_LOG_LEVEL_INFO, "mimo_asr_transcribe: prompt T_total=%d (T_groups=%d)\n", T, G);
  // Sized in groups, not steps, since the language model has one position per group. The slack
  // holds the tokens generated after the prompt.
  if (!mimo_asr_kv_init(c, G + kCacheSlack)) return nullptr;
  // Starts each transcription without a step graph, even when the cache was kept, so the first
  // step builds it anew.
  mimo_asr_step_graph_free(c->step);
  const bool bench = std::getenv("MIMO_ASR_BENCH") != nullptr;
  const double t0 = bench ? now_ms() : 0.0;
  float* logits = mimo_asr_prefill(c, grid.data(), T, 0);
  if (logits == nullptr) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "mimo_asr_transcribe: prefill failed\n");
    return nullptr;
  }
  // Probabilities take a second pass over the whole vocabulary for each token, so they are worked
  // out only when both lists can be filled. Otherwise the kept values stay 0.
  const bool want_probs = out_ids != nullptr && out_probs != nullptr;
  std::vector<int32_t> ids;
  std::vector<float> probs;
  ids.reserve(static_cast<size_t>(c->max_tokens));
  probs.reserve(static_cast<size_t>(c->max_tokens));
  float p = 0.0f;
  int32_t id = mimo_asr_pick_token(static_cast<int32_t>(h.vocab_size), logits, want_probs ? &p : nullptr);
  std::free(logits);
  ids.push_back(id);
  probs.push_back(p);
  const double t1 = bench ? now_ms() : 0.0;
  auto stops = [&](int32_t t) { return t == c->sp.im_end || t == c->sp.eos; };
  int steps = 0;
  // The prompt took positions 0 to G - 1, so the first generated token goes in at G. That token
  // came from the prefill, which is why at most max_tokens - 1 steps follow. A stop token ends the
  // loop without being fed back.
  for (int32_t pos = G; !stops(id) && steps < c->max_tokens - 1; ++pos, ++steps) {
    logits = mimo_asr_run_lm_step(c, id, pos);
    if (logits == nullptr) return nullptr;
    id = mimo_asr_pick_token(static_cast<int32_t>(h.vocab_size), logits, want_probs ? &p : nullptr);
    std::free(logits);
    ids.push_back(id);
    probs.push_back(p);
  }
  if (bench) {
    const double t2 = now_ms();
    sonus_log(
        GGML_LOG_LEVEL_INFO,
        "mimo_asr_bench: prefill=%.1f ms (Tg=%d)  decode=%.1f ms over %d steps (%.2f ms/step)  total_lm=%.1f ms\n",
        t1 - t0, G, t2 - t1, steps, steps > 0 ? (t2 - t1) / steps : 0.0, t2 - t0);
  }
  // After a stop the last id is the stop token itself and is dropped. When the loop ended at the
  // limit instead, the last id is part of the transcript and stays.
  if (stops(ids.back())) {
    ids.pop_back();
    probs.pop_back();
  }
  if (want_probs) {
    *out_ids = ids;
    *out_probs = probs;
  }
  std::string text;
  core_bpe_join_tokens(text, c->tokens, ids.data(), static_cast<int>(ids.size()));
  // Cleans the text only: the ids and probabilities handed out still contain the tokens of these
  // marks.
  for (const char* mark : {"<|empty|>", "<|eot|>", "<|eostm|>", "<english>", "<chinese>"}) erase_all(text, mark);
  size_t lead = 0;
  while (lead < text.size() && is_space(text[lead])) ++lead;
  // The length includes the terminating zero, so a transcript with nothing in it comes back as an
  // empty string and not as null.
  return copy_out(text.c_str() + lead, text.size() - lead + 1);
}

// Passes both lists so that the probabilities are computed. The result takes over the text, which
// is freed here only when the result itself cannot be allocated. With no tokens, ids and probs
// stay null from calloc.
sonus_token_result* mimo_asr_transcribe_tokens(mimo_asr_context* c, const float* pcm, int32_t n_samples) {
  std::vector<int32_t> ids;
  std::vector<float> probs;
  char* text = mimo_asr_transcribe(c, pcm, n_samples, &ids, &probs);
  if (text == nullptr) return nullptr;
  auto* r = static_cast<sonus_token_result*>(std::calloc(1, sizeof(sonus_token_result)));
  if (r == nullptr) {
    std::free(text);
    return nullptr;
  }
  r->text = text;
  r->count = static_cast<int>(ids.size());
  if (r->count > 0) {
    r->ids = copy_out(ids.data(), ids.size());
    r->probs = copy_out(probs.data(), probs.size());
  }
  return r;
}

namespace {

mimo_asr_context* as(void* ctx) { return static_cast<mimo_asr_context*>(ctx); }

// The audio tokenizer is a second file beside the model (or where MIMO_ASR_TOKENIZER_PATH
// points): a session without one could never transcribe, so its open is refused.
void* open(const sonus_open_request& request) {
  const std::string path = request.model_path ? request.model_path : "";
  // The search comes before the model is loaded, so a folder without the tokenizer is refused
  // before any weights are read. The tokenizer itself is loaded only by the first transcription.
  const std::string tokenizer =
      sonus::find_companion_file(sonus::model_folder(path), "MIMO_ASR_TOKENIZER_PATH",
                                 {"mimo-audio-tokenizer-f16.gguf", "mimo-audio-tokenizer.gguf"});
  if (tokenizer.empty()) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTag, "audio tokenizer not found beside '%s'", path.c_str());
    return nullptr;
  }
  mimo_asr_context_params p = mimo_asr_default_params();
  // Passed on as given; a count below 1 is turned into 4 by the load.
  if (request.has_threads) p.n_threads = request.n_threads;
  mimo_asr_context* c = mimo_asr_init_from_file(request.model_path, &p);
  if (c) mimo_asr_set_tokenizer_path(c, tokenizer.c_str());
  return c;
}

void close(void* ctx) { mimo_asr_free(as(ctx)); }

const sonus::token_recipe kRecipe{
    nullptr,
    [](void* c, const float* s, int n) { return mimo_asr_transcribe_tokens(as(c), s, n); },
    [](void* c, int id) { return mimo_asr_token_text(as(c), id); },
    sonus::TokenCleanup::kBytePairs,
};

sonus_result* transcribe(sonus_session& session, void* ctx, const float* samples, int n, const sonus_call&) {
  return sonus::run_token_recipe(session, ctx, samples, n, n, kRecipe);
}

}  // namespace

// A const object at namespace scope has internal linkage by default. This declaration gives it
// external linkage, so that other sources can refer to it.
extern const sonus_family_ops mimo_asr_family_ops;
const sonus_family_ops mimo_asr_family_ops{
    .open = open,
    .close = close,
    .transcribe = transcribe,
    .describe = [](void* ctx) { return mimo_asr_describe(as(ctx)); },
};
