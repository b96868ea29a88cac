// sensevoice: load (keys, vocabulary, weights with their shapes checked), the query rows,
// the scaled SANM stack with its CTC head on the context's scheduler, greedy CTC into
// text, and the session's branch.

#include "engine/families/sensevoice/sensevoice.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/conformer.h"
#include "engine/core/ctc.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/families/sensevoice/sensevoice_impl.h"

namespace {

// Loading goes through keys, size checks, backend, weights, tensor binding, position table and
// scheduler in that order, and the first failing step ends it. A call turns PCM into feature rows,
// puts four rows of the query table ahead of them, computes one graph over both and decodes its
// logits greedily into text. The context is shared by all calls, and a long input replaces its
// position table, so calls on one context must not overlap. The session's branch only maps an open
// request and a call onto these functions.
constexpr const char* kTag = "sensevoice";
// Sizes the query input of the graph, so sensevoice_query_ids has to return exactly this many
// rows.
constexpr int kQueries = 4;
// Room for 8188 feature rows and the four queries before sensevoice_logits has to build a longer
// table.
constexpr int kTableRows = 8192;

// Only the first character counts: unset, "" and "0" are off, while "1" and also "false" are on.
bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// "  sensevoice_bench: STAGE ms" lines when SENSEVOICE_BENCH is on.
struct stage_timer {
  const char* label;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  // Runs when the enclosing scope ends, so a stage left by an early return is timed too.
  ~stage_timer() {
    // Read once per process; changing the variable after the first timer has ended does nothing.
    static const bool on = env_on("SENSEVOICE_BENCH");
    if (!on) return;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    sonus_log(GGML_LOG_LEVEL_INFO, "  sensevoice_bench: %-22s %.2f ms\n", label, ms);
  }
};

void read_keys(sensevoice_hparams& h, const gguf_context* meta) {
  // The field's present value goes in as the fallback, which keeps the defaults in
  // sensevoice_hparams alone.
  auto u32 = [&](const char* key, uint32_t& v) {
    v = core_gguf_get_u32(meta, (std::string(kTag) + "." + key).c_str(), v);
  };
  sanm_read_front(meta, std::string(kTag) + ".", h.front);
  u32("d_model", h.d_model);
  u32("n_heads", h.n_heads);
  u32("ffn_dim", h.ffn_dim);
  u32("n_blocks_base", h.n_blocks_base);
  u32("n_blocks_tp", h.n_blocks_tp);
  u32("sanm_kernel", h.sanm_kernel);
  u32("vocab_size", h.vocab_size);
  u32("blank_id", h.blank_id);
  u32("sos_id", h.sos_id);
  u32("eos_id", h.eos_id);
  // lang_auto and lang_nospeech are not read from the file and keep 0 and 13; bind still checks
  // both against the query table.
  u32("lang_zh", h.lang_zh);
  u32("lang_en", h.lang_en);
  u32("lang_yue", h.lang_yue);
  u32("lang_ja", h.lang_ja);
  u32("lang_ko", h.lang_ko);
  u32("event_query", h.event_query);
  u32("emo_query", h.emo_query);
  u32("textnorm_withitn", h.textnorm_withitn);
  u32("textnorm_woitn", h.textnorm_woitn);
}

// Sizes a file cannot push past what the weights could hold: checked before anything is
// allocated from them. The row width bounds the position table made at load (8192 rows of
// it); an even kernel would shorten the FSMN output by one frame.
bool dims_usable(sensevoice_hparams& h, size_t n_tensors) {
  const sanm_front_params& f = h.front;
  // The block sum is widened before the addition: in 32 bits 4294967295 + 2 would wrap to 1 and
  // pass as a small count.
  const char* bad = sanm_encoder_unusable(f, h.d_model, h.n_heads, h.sanm_kernel, h.n_blocks_base,
                                          static_cast<uint64_t>(h.n_blocks_base) + h.n_blocks_tp, n_tensors);
  // The upper bound of 16777216 also keeps the later casts of vocab_size to int in range. An
  // earlier complaint is kept, so one line names the first problem.
  if (bad == nullptr && (h.vocab_size < 1 || h.vocab_size > (1u << 24))) bad = "vocab_size out of range";
  if (bad) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "sensevoice: %s\n", bad);
    return false;
  }
  // Derived after the checks because the division needs a usable n_heads. bind and the position
  // table read d_in, so this has to run before them.
  h.d_in = f.n_mels * f.lfr_m;
  h.head_dim = static_cast<int>(h.d_model / h.n_heads);
  return true;
}

// Every tensor the graph reads is required, with the shape the keys imply; the query rows
// a call can ask for must exist in the table.
bool bind(sensevoice_context* c) {
  const sensevoice_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kTag};
  const int64_t d = h.d_model;
  const uint32_t n = h.n_blocks_base + h.n_blocks_tp;
  c->enc.blocks.resize(n);
  // Both stages share one numbering, 0 to n - 1; n_base marks where the tp blocks begin.
  c->enc.n_base = h.n_blocks_base;
  // Only block 0 takes rows of d_in values; each later one takes the d_model values its
  // predecessor puts out.
  for (uint32_t i = 0; i < n; ++i)
    sanm_bind_block(look, "sensevoice.enc.blk.%u.%s", i, i == 0 ? h.d_in : d, d, h.sanm_kernel, c->enc.blocks[i]);
  c->enc.after_norm_w = look.get("sensevoice.enc.after_norm.w", core_types_f32, {d});
  c->enc.after_norm_b = look.get("sensevoice.enc.after_norm.b", core_types_f32, {d});
  c->enc.tp_norm_w = look.get("sensevoice.enc.tp_norm.w", core_types_f32, {d});
  c->enc.tp_norm_b = look.get("sensevoice.enc.tp_norm.b", core_types_f32, {d});
  // The row count is left open here and judged below by the largest row a call can ask for.
  c->query_embed = look.get("sensevoice.query_embed.w", core_types_matrix, {h.d_in, -1});
  c->ctc_w = look.get("sensevoice.ctc.w", core_types_matrix, {d, h.vocab_size});
  c->ctc_b = look.get("sensevoice.ctc.b", core_types_f32, {h.vocab_size});
  if (c->query_embed) {
    uint32_t top = std::max({h.lang_auto, h.lang_nospeech, h.lang_zh, h.lang_en, h.lang_yue, h.lang_ja, h.lang_ko,
                             h.event_query, h.emo_query, h.textnorm_withitn, h.textnorm_woitn});
    // Rows count from 0, so row 16 of a 16-row table is already outside. sensevoice_logits copies
    // rows without a check of its own and relies on this one.
    if (top >= c->query_embed->ne[1]) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "sensevoice: query row %u lies outside the %lld rows of the query table\n", top,
                static_cast<long long>(c->query_embed->ne[1]));
      look.ok = false;
    }
  }
  return look.ok;
}

// The table and its row count change together, since sensevoice_logits decides by pe_rows alone
// whether the table is long enough.
void build_table(sensevoice_context* c, int rows) {
  c->pe = sanm_sinusoid_table(c->hp.d_in, rows);
  c->pe_rows = rows;
}

bool load_model(sensevoice_context* c, const char* path) {
  gguf_context* meta = core_gguf_open_metadata(path);
  if (meta == nullptr) return false;
  read_keys(c->hp, meta);
  std::vector<std::string> tokens = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  // A file without a token list still loads; sensevoice_text then finds no piece for any id and
  // returns the empty text.
  if (!tokens.empty()) c->vocab = std::move(tokens);
  // Taken before the metadata is freed; dims_usable sets the block counts against it.
  const auto n_tensors = static_cast<size_t>(gguf_get_n_tensors(meta));
  core_gguf_free(meta);
  if (!dims_usable(c->hp, n_tensors)) return false;
  if (!core_runtime_start(c->rt, kTag, c->params.use_gpu, c->params.n_threads)) return false;
  if (!core_gguf_load_weights(path, c->rt.main, kTag, c->rt.weights)) return false;
  if (!bind(c)) return false;
  build_table(c, kTableRows);
  return core_runtime_make_sched(c->rt, core_graph_budget(c->hp.n_blocks_base + c->hp.n_blocks_tp));
}

sensevoice_context* as_ctx(void* p) { return static_cast<sensevoice_context*>(p); }

// Uses malloc because the caller releases the text with free; the terminator is copied along.
char* malloc_text(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

}  // namespace

void sensevoice_context_default_params(sensevoice_context_params* out) {
  if (out) *out = {4, 1, true};
}

// Also takes a context whose load stopped halfway, as sensevoice_init_from_file hands one over on
// failure.
void sensevoice_free(sensevoice_context* c) {
  if (c == nullptr) return;
  core_runtime_free(c->rt);
  delete c;
}

sensevoice_context* sensevoice_init_from_file(const char* path, sensevoice_context_params params) {
  if (path == nullptr) return nullptr;
  auto* c = new sensevoice_context;
  c->params = params;
  if (c->params.n_threads < 1) c->params.n_threads = 4;
  if (!load_model(c, path)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "sensevoice: failed to load '%s'\n", path);
    sensevoice_free(c);
    return nullptr;
  }
  // Read at every load, and the graph is built anew for each call, so changing flash_attn on a
  // loaded context takes effect at the next call.
  c->flash_attn = !env_on("SENSEVOICE_NO_FA");
  if (c->params.verbosity > 0)
    sonus_log(GGML_LOG_LEVEL_INFO, "sensevoice: loaded %s  (enc %u + tp %u blocks, vocab %u, fa=%s)\n", path,
              c->hp.n_blocks_base, c->hp.n_blocks_tp, c->hp.vocab_size, c->flash_attn ? "on" : "off");
  return c;
}

uint32_t sensevoice_language_row(const sensevoice_context* c, const char* language) {
  const sensevoice_hparams& h = c->hp;
  if (language == nullptr) return h.lang_auto;
  // The match is exact and case-sensitive: "ZH" falls through to the auto row.
  const std::string l = language;
  if (l == "zh") return h.lang_zh;
  if (l == "en") return h.lang_en;
  if (l == "yue") return h.lang_yue;
  if (l == "ja") return h.lang_ja;
  if (l == "ko") return h.lang_ko;
  if (l == "nospeech") return h.lang_nospeech;
  return h.lang_auto;
}

std::vector<uint32_t> sensevoice_query_ids(const sensevoice_context* c, const char* language, bool use_itn) {
  return {sensevoice_language_row(c, language), c->hp.event_query, c->hp.emo_query,
          use_itn ? c->hp.textnorm_withitn : c->hp.textnorm_woitn};
}

std::vector<float> sensevoice_logits(sensevoice_context* c, const float* pcm, int n_samples, const char* language,
                                     bool use_itn, int* positions) {
  *positions = 0;
  const sensevoice_hparams& h = c->hp;
  int T = 0, D = 0;
  std::vector<float> feats;
  {
    stage_timer t{"fbank+lfr"};
    feats = sanm_compute_features(h.front, pcm, n_samples, &T, &D);
  }
  if (T < 1) return {};
  const int T_total = T + kQueries;
  // The 260 are the four queries and 256 spare rows, so slightly longer inputs do not rebuild the
  // table each time. T = 8196 needs 8200 rows and gets 8456.
  if (c->pe_rows < T_total) build_table(c, T + 260);

  std::vector<float> queries;
  {
    stage_timer t{"query_embed"};
    std::vector<float> table;
    // bind admits several matrix types for the table, so it is read out as floats before rows are
    // cut from it.
    if (!sanm_tensor_floats(c->query_embed, table)) return {};
    // Row id covers the values from id * d_in up to (id + 1) * d_in: with d_in 560, row 4 is
    // values 2240 to 2799.
    for (uint32_t id : sensevoice_query_ids(c, language, use_itn))
      queries.insert(queries.end(), table.begin() + static_cast<ptrdiff_t>(id) * h.d_in,
                     table.begin() + static_cast<ptrdiff_t>(id + 1) * h.d_in);
  }

  // Lives until the function returns, so it covers building the graph, computing it and copying
  // the logits.
  stage_timer t{"encoder+ctc"};
  core_graph g(c->rt, c->rt.graph_nodes);
  // Joined along the row dimension: the queries become positions 0 to 3 and the features start at
  // 4. The position rows span both.
  ggml_tensor* x0 = ggml_concat(g.ctx, core_graph_in(g.ctx, GGML_TYPE_F32, "query_embeds", h.d_in, kQueries),
                                core_graph_in(g.ctx, GGML_TYPE_F32, "mel_features", h.d_in, T), 1);
  ggml_tensor* pe = core_graph_in(g.ctx, GGML_TYPE_F32, "enc_pe", h.d_in, T_total);
  const sanm_block_config bc = sanm_block_config_of(h.d_in, h.d_model, h.n_heads, h.sanm_kernel, c->flash_attn);
  ggml_tensor* enc = sanm_scaled_stack_build(g.ctx, x0, pe, c->enc, bc);
  core_graph_out(g.gf, core_linear(g.ctx, enc, c->ctc_w, c->ctc_b), "ctc_logits");
  // The table is usually longer than the input; only its first T_total rows go into the graph.
  const size_t pe_bytes = static_cast<size_t>(T_total) * static_cast<size_t>(h.d_in) * sizeof(float);
  // Data is matched to the graph inputs by name, so these names must agree with those given to
  // core_graph_in above.
  if (!core_runtime_compute(c->rt, g.gf,
                            {{"query_embeds", queries.data(), queries.size() * sizeof(float)},
                             {"mel_features", feats.data(), feats.size() * sizeof(float)},
                             {"enc_pe", c->pe.data(), pe_bytes}},
                            "encoder"))
    return {};
  const size_t count = static_cast<size_t>(T_total) * h.vocab_size;
  // The buffer belongs to this function and is released with free once copied.
  float* logits = core_runtime_output(c->rt, g.gf, "ctc_logits", count);
  if (logits == nullptr) return {};
  std::vector<float> out(logits, logits + count);
  std::free(logits);
  *positions = T_total;
  return out;
}

std::string sensevoice_text(const sensevoice_context* c, const float* logits, int positions) {
  static const std::string kMark = "\xE2\x96\x81";
  std::string text;
  for (const core_ctc_run& r :
       core_ctc_greedy(logits, positions, static_cast<int>(c->hp.vocab_size), static_cast<int>(c->hp.blank_id))) {
    // The vocabulary may be shorter than vocab_size, or empty; such ids add nothing.
    if (r.id < 0 || static_cast<size_t>(r.id) >= c->vocab.size()) continue;
    const std::string& piece = c->vocab[static_cast<size_t>(r.id)];
    for (size_t i = 0; i < piece.size();) {
      // Other characters are copied byte by byte, which is sound in UTF-8: the mark cannot match
      // in the middle of another character.
      if (piece.compare(i, kMark.size(), kMark) == 0) {
        text += ' ';
        i += kMark.size();
      } else {
        text += piece[i++];
      }
    }
  }
  // Only leading spaces go. A text of spaces alone gives npos, which substr would answer with an
  // exception.
  const size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first);
}

char* sensevoice_transcribe(sensevoice_context* c, const float* pcm, int n_samples, const char* language,
                            bool use_itn) {
  if (c == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  int positions = 0;
  const std::vector<float> logits = sensevoice_logits(c, pcm, n_samples, language, use_itn, &positions);
  // No positions, whether from too little audio or a graph that failed, becomes the empty text;
  // null is left for bad arguments and a failed allocation.
  return malloc_text(positions > 0 ? sensevoice_text(c, logits.data(), positions) : std::string());
}

// ---- the session's branch ----

namespace {

void* open(const sonus_open_request& request) {
  sensevoice_context_params p;
  sensevoice_context_default_params(&p);
  // A field counts only when its flag is set; otherwise the default stays.
  if (request.has_threads) p.n_threads = request.n_threads;
  if (request.has_verbosity) p.verbosity = request.verbosity;
  if (request.has_use_gpu) p.use_gpu = request.use_gpu;
  return sensevoice_init_from_file(request.model_path, p);
}

void close(void* ctx) { sensevoice_free(as_ctx(ctx)); }

sonus_result* transcribe(sonus_session&, void* ctx, const float* samples, int n, const sonus_call& call) {
  // Session calls always ask for the row with inverse text normalisation, and a language not given
  // goes in as null, the auto row.
  return sonus::text_only_result(
      n, sensevoice_transcribe(as_ctx(ctx), samples, n, call.language_given ? call.language.c_str() : nullptr, true));
}

}  // namespace

// A const at namespace scope is local to its file; this declaration gives the table external
// linkage.
extern const sonus_family_ops sensevoice_family_ops;
const sonus_family_ops sensevoice_family_ops{open, close, transcribe, nullptr, nullptr, nullptr, nullptr};
