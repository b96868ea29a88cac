// funasr model loading: keys, vocabulary, weights (the language model on the CPU beside a
// GPU encoder), every tensor bound with its shape checked, the fused projections, the
// context's release, and the family's row in the engine's table.

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/families/funasr/funasr_impl.h"

namespace {

// Number of positions in the sinusoid table that load_model() builds; pe_rows stores it beside the
// table for its readers.
constexpr int kTableRows = 8192;

// The struct arrives holding its defaults, and each getter is handed the current value as the
// fallback, so a key the file lacks leaves the default standing. Nothing is judged here:
// dims_usable() must run before a value is used as a size or a divisor.
void read_keys(funasr_hparams& h, const gguf_context* meta) {
  auto u32 = [&](const char* key, uint32_t& v) {
    v = core_gguf_get_u32(meta, (std::string("funasr.") + key).c_str(), v);
  };
  auto f32 = [&](const char* key, float& v) { v = core_gguf_get_f32(meta, (std::string("funasr.") + key).c_str(), v); };
  sanm_read_front(meta, "funasr.", h.front);
  u32("d_model", h.d_model);
  u32("n_heads", h.n_heads);
  u32("ffn_dim", h.ffn_dim);
  u32("n_blocks_base", h.n_blocks_base);
  u32("n_blocks_tp", h.n_blocks_tp);
  u32("sanm_kernel", h.sanm_kernel);
  u32("ada_d_in", h.ada_d_in);
  u32("ada_ffn", h.ada_ffn);
  u32("ada_d_out", h.ada_d_out);
  u32("ada_n_layers", h.ada_n_layers);
  u32("ada_ffn_inner", h.ada_ffn_inner);
  h.use_low_frame_rate = core_gguf_get_bool(meta, "funasr.use_low_frame_rate", h.use_low_frame_rate);
  u32("llm.n_layers", h.llm_n_layers);
  u32("llm.d_model", h.llm_d_model);
  u32("llm.n_heads", h.llm_n_heads);
  u32("llm.n_kv_heads", h.llm_n_kv_heads);
  u32("llm.head_dim", h.llm_head_dim);
  u32("llm.ff_dim", h.llm_ff_dim);
  f32("llm.rope_theta", h.rope_theta);
  f32("llm.rms_norm_eps", h.rms_norm_eps);
  u32("llm.vocab_size", h.vocab_size);
  u32("llm.max_pos", h.llm_max_pos);
  u32("eos_token_id", h.eos_token_id);
  u32("pad_token_id", h.pad_token_id);
}

// Settings the graphs divide by, reshape with or size tables by must describe real
// tensors: checked before anything is allocated from them. Block and layer counts may not
// ask for more tensors than the file holds.
const char* unusable(const funasr_hparams& h, size_t n_tensors) {
  // Returns the first problem found, or null when there is none. The block total is summed in 64
  // bits: in 32, a base count of 4294967295 plus 1 would wrap to 0 and pass as small.
  if (const char* bad = sanm_encoder_unusable(h.front, h.d_model, h.n_heads, h.sanm_kernel, h.n_blocks_base,
                                              uint64_t{h.n_blocks_base} + h.n_blocks_tp, n_tensors))
    return bad;
  // A layer needs at least one tensor, so a count above the file's tensor count cannot be real. An
  // adaptor without layers is allowed; a language model without layers is refused further down.
  if (h.ada_n_layers > n_tensors || h.llm_n_layers > n_tensors) return "layer counts do not fit the file";
  // The adaptor's width is split evenly over its heads. Zero is ruled out first because 0 leaves
  // no remainder and would pass the division test.
  if (h.ada_d_out < 1 || h.ada_d_out % kFunasrAdaptorHeads != 0 || h.ada_d_out > 65536)
    return "ada_d_out must be a positive multiple of 8";
  if (h.ada_d_out != h.llm_d_model) return "ada_d_out must equal llm.d_model (the adaptor's rows stand in the prompt)";
  // The order matters: the key/value head count is tested for zero before it is used as a divisor.
  // Several query heads share one key/value head, 16 over 8 giving two each, so the division must
  // be exact. The head width must be even because rotary embedding turns its values in pairs.
  if (h.llm_n_heads < 1 || h.llm_n_kv_heads < 1 || h.llm_n_heads % h.llm_n_kv_heads != 0 || h.llm_head_dim < 2 ||
      h.llm_head_dim % 2 != 0 || h.llm_head_dim > 4096 || h.llm_n_layers < 1)
    return "unusable language-model heads or layers";
  // Finiteness is tested first because NaN compares false with 0 and would get past the range
  // tests. An epsilon of exactly 0 is accepted.
  if (!std::isfinite(h.rope_theta) || h.rope_theta <= 0 || !std::isfinite(h.rms_norm_eps) || h.rms_norm_eps < 0)
    return "unusable rope_theta or rms_norm_eps";
  if (h.vocab_size < 1 || h.vocab_size > (1u << 24)) return "vocab_size out of range";
  return nullptr;
}

bool dims_usable(funasr_hparams& h, size_t n_tensors) {
  if (const char* bad = unusable(h, n_tensors)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "funasr: %s\n", bad);
    return false;
  }
  // The encoder's input is lfr_m feature frames side by side: 80 bands and 7 frames would give
  // 560. This and the head width are derived only once the check has passed, since one multiplies
  // and the other divides by values from the file.
  h.d_in = h.front.n_mels * h.front.lfr_m;
  h.head_dim = static_cast<int>(h.d_model / h.n_heads);
  return true;
}

// Looks up the two input projections and then each adaptor block. A size of -1 accepts whatever
// the file has, and a final false marks a tensor that may be absent, leaving its pointer null.
// Failures collect in look.ok, which bind() reads afterwards.
void bind_adaptor(funasr_context* c, core_tensor_lookup& look) {
  const funasr_hparams& h = c->hp;
  const int64_t D = h.ada_d_out;
  c->ada_l1_w = look.get("funasr.adaptor.linear1.w", core_types_matrix, {h.d_model, -1});
  // The inner width is taken from the weight itself and not from the ada_ffn key, and then binds
  // the bias and the second projection to the same size.
  const int64_t ff = c->ada_l1_w ? c->ada_l1_w->ne[1] : -1;
  c->ada_l1_b = look.get("funasr.adaptor.linear1.b", core_types_f32, {ff}, false);
  c->ada_l2_w = look.get("funasr.adaptor.linear2.w", core_types_matrix, {ff, D});
  c->ada_l2_b = look.get("funasr.adaptor.linear2.b", core_types_f32, {D}, false);
  // Every block starts with null pointers, so a loop that stops early leaves no stray values
  // behind.
  c->ada.assign(h.ada_n_layers, funasr_adaptor_block{});
  for (uint32_t i = 0; i < h.ada_n_layers && look.ok; ++i) {
    funasr_adaptor_block& b = c->ada[i];
    auto name = [&](const char* s) { return sanm_block_name("funasr.adaptor.blk.%u.%s", i, s); };
    // ggml lists the fastest-varying dimension first, so a weight that maps in to out has the
    // shape {in, out}. The weight is required and the bias is not.
    auto linear = [&](const char* w, const char* bias, ggml_tensor*& wt, ggml_tensor*& bt, int64_t in, int64_t out) {
      wt = look.get(name(w), core_types_matrix, {in, out});
      bt = look.get(name(bias), core_types_f32, {out}, false);
    };
    // Unlike the projections' biases, the norms' shifts are required along with their scales.
    b.norm1_w = look.get(name("norm1.w"), core_types_f32, {D});
    b.norm1_b = look.get(name("norm1.b"), core_types_f32, {D});
    b.norm2_w = look.get(name("norm2.w"), core_types_f32, {D});
    b.norm2_b = look.get(name("norm2.b"), core_types_f32, {D});
    linear("attn.q.w", "attn.q.b", b.q_w, b.q_b, D, D);
    linear("attn.k.w", "attn.k.b", b.k_w, b.k_b, D, D);
    linear("attn.v.w", "attn.v.b", b.v_w, b.v_b, D, D);
    linear("attn.out.w", "attn.out.b", b.out_w, b.out_b, D, D);
    b.ffn1_w = look.get(name("ffn.l1.w"), core_types_matrix, {D, -1});
    // As with the input projections, the file decides the inner width, and the second layer must
    // map that same width back to D.
    const int64_t inner = b.ffn1_w ? b.ffn1_w->ne[1] : -1;
    b.ffn1_b = look.get(name("ffn.l1.b"), core_types_f32, {inner}, false);
    linear("ffn.l2.w", "ffn.l2.b", b.ffn2_w, b.ffn2_b, inner, D);
  }
}

bool bind_language_model(funasr_context* c, core_tensor_lookup& look) {
  const funasr_hparams& h = c->hp;
  // the per-head norms are skipped when the file has none
  const bool qk_norms = core_gguf_try_tensor(look.tensors, "blk.0.attn_q_norm.weight") != nullptr;
  core_decoder_model& m = c->lm;
  // qk_norms is decided by block 0 alone and passed as one flag for the whole stack, so it is not
  // a choice made layer by layer.
  if (!core_decoder_lookup(look, m, h.llm_n_layers, h.llm_d_model, h.llm_n_heads, h.llm_n_kv_heads, h.llm_head_dim,
                           qk_norms, h.vocab_size))
    return false;
  // The epsilon is stored twice, here on the model and below among the attention parameters, and
  // both have to follow the same key.
  m.rms_eps = h.rms_norm_eps;
  m.attn = core_rope_gqa_params(static_cast<int>(h.llm_n_heads), static_cast<int>(h.llm_n_kv_heads),
                                static_cast<int>(h.llm_head_dim), static_cast<int>(h.llm_max_pos), h.rope_theta,
                                h.rms_norm_eps);
  return true;
}

// Every tensor a graph reads, with the shape the keys imply: a damaged file is refused here
// instead of stopping the program inside a graph.
bool bind(funasr_context* c) {
  const funasr_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kFunasrTag};
  const int64_t d = h.d_model;
  const uint32_t n = h.n_blocks_base + h.n_blocks_tp;
  // One array holds both groups of blocks, the base ones first; n_base marks where the second
  // group starts, and names in the file count straight through.
  c->enc.blocks.assign(n, sanm_block_weights{});
  c->enc.n_base = h.n_blocks_base;
  // Block 0 alone takes the stacked input frames, d_in wide; every later block maps d to d. The
  // loop stops at the first block that fails to bind.
  for (uint32_t i = 0; i < n && look.ok; ++i)
    sanm_bind_block(look, "funasr.enc.blk.%u.%s", i, i == 0 ? h.d_in : d, d, h.sanm_kernel, c->enc.blocks[i]);
  c->enc.after_norm_w = look.get("funasr.enc.after_norm.w", core_types_f32, {d});
  c->enc.after_norm_b = look.get("funasr.enc.after_norm.b", core_types_f32, {d});
  c->enc.tp_norm_w = look.get("funasr.enc.tp_norm.w", core_types_f32, {d});
  c->enc.tp_norm_b = look.get("funasr.enc.tp_norm.b", core_types_f32, {d});
  // Stops before the adaptor when the encoder is incomplete. The last line does the same for the
  // language model, so the first stage with a problem is the one that ends the load.
  if (!look.ok) return false;
  bind_adaptor(c, look);
  return look.ok && bind_language_model(c, look);
}

// Sorts tensors for the split load. The adaptor's names share this prefix, so it goes with the
// encoder; the language model's blocks are named "blk." and stay on the CPU side.
bool is_encoder_tensor(const char* name, void*) { return std::strncmp(name, "funasr.", 7) == 0; }

// The header is read and judged before any backend starts or weights are allocated, so an unusable
// file is refused early. On failure the context is left half filled, and the caller must release
// it with funasr_free().
bool load_model(funasr_context* c, const char* path) {
  gguf_context* meta = core_gguf_open_metadata(path);
  if (meta == nullptr) return false;
  read_keys(c->hp, meta);
  c->vocab.load(meta);
  // Has to be taken before the metadata is freed on the next line.
  const auto n_tensors = static_cast<size_t>(gguf_get_n_tensors(meta));
  core_gguf_free(meta);
  if (!dims_usable(c->hp, n_tensors)) return false;
  if (!core_runtime_start(c->rt, kFunasrTag, c->params.use_gpu, c->params.n_threads)) return false;
  // The audio stack runs once a call, the language model once a token: with a GPU the
  // encoder goes there and the large language model stays in CPU memory, unless asked.
  const bool split = !ggml_backend_is_cpu(c->rt.main) && c->rt.cpu != nullptr && !funasr_env_on("FUNASR_LLM_GPU");
  // The predicate picks the tensors for the main backend, and the others go to the CPU one.
  // Without a GPU, or with FUNASR_LLM_GPU on, everything is loaded onto the main backend.
  const bool loaded = split ? core_gguf_load_weights_split(path, c->rt.main, c->rt.cpu, is_encoder_tensor, nullptr,
                                                           kFunasrTag, c->rt.weights)
                            : core_gguf_load_weights(path, c->rt.main, kFunasrTag, c->rt.weights);
  if (!loaded) return false;
  // Records where the language model ended up; funasr_describe() reports it as llm_on_cpu.
  c->lm_on_cpu = split;
  if (!bind(c)) return false;
  c->pe = sanm_sinusoid_table(c->hp.d_in, kTableRows);
  c->pe_rows = kTableRows;
  return true;
}

funasr_context* as(void* ctx) { return static_cast<funasr_context*>(ctx); }

}  // namespace

// Only the first character counts: unset, empty, "0" and "00" are off, while anything else is on,
// including words such as "off" or "false".
bool funasr_env_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

funasr_context_params funasr_context_default_params() { return funasr_context_params{}; }

// Accepts null and a context whose loading stopped partway, which is how funasr_init_from_file()
// uses it after a failure.
void funasr_free(funasr_context* c) {
  if (c == nullptr) return;
  // The scheduler refers to the backends, so it goes before core_runtime_free(), as do the caches
  // and the fused weights. Its pointer is cleared so that nothing later finds a freed scheduler.
  if (c->rt.sched) ggml_backend_sched_free(c->rt.sched);
  c->rt.sched = nullptr;
  funasr_step_cache_free(c->step);
  core_kv_cache_free(c->kv);
  core_fused_qkv_free(c->fused);
  core_runtime_free(c->rt);
  delete c;
}

// Null parameters mean the defaults, and a thread count below 1 becomes 4. Each failure after the
// context exists goes through funasr_free(), so the caller gets either a complete context or null
// with nothing to release.
funasr_context* funasr_init_from_file(const char* path, const funasr_context_params* params) {
  if (path == nullptr) return nullptr;
  auto* c = new funasr_context;
  if (params) c->params = *params;
  if (c->params.n_threads < 1) c->params.n_threads = 4;
  c->path = path;
  if (!load_model(c, path)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "funasr: failed to load '%s'\n", path);
    funasr_free(c);
    return nullptr;
  }
  // Comes after loading because it works from the bound language-model tensors. Its outcome does
  // not decide whether loading succeeds; funasr_describe() shows whether a fused buffer exists.
  core_fuse_qkv(c->fused, c->rt, c->lm, c->params.verbosity);
  const funasr_hparams& h = c->hp;
  // The scheduler is sized for the longer of two stacks, not their sum: 50 + 20 encoder blocks and
  // 2 adaptor layers against 28 language-model layers gives 72.
  const int64_t stages = int64_t{h.n_blocks_base} + h.n_blocks_tp + h.ada_n_layers;
  if (!core_runtime_make_sched(c->rt, core_graph_budget(std::max<int64_t>(stages, h.llm_n_layers)))) {
    funasr_free(c);
    return nullptr;
  }
  // This switch is inverted: setting it turns flash attention off. These four are read once here,
  // so changing the environment later does not alter a context that is already open.
  c->flash_attn = !funasr_env_on("FUNASR_NO_FA");
  c->step_cache = funasr_env_on("FUNASR_STEP_CACHE");
  c->dump_stages = funasr_env_on("FUNASR_DUMP_STAGES");
  c->bench = funasr_env_on("FUNASR_BENCH");
  if (c->params.verbosity >= 1)
    sonus_log(GGML_LOG_LEVEL_INFO,
              "funasr: loaded %s  (enc %u blocks + tp %u blocks, adaptor %u, llm %u, vocab %u, fa=%s, step_cache=%s)\n",
              path, h.n_blocks_base, h.n_blocks_tp, h.ada_n_layers, h.llm_n_layers,
              static_cast<unsigned>(c->vocab.tokens.size()), c->flash_attn ? "on" : "off",
              c->step_cache ? "on" : "off");
  return c;
}

// The text comes back as a malloc'd string that the caller releases with free(). Empty text is
// still a one-byte string, so null stands for unusable arguments or a failed allocation.
char* funasr_transcribe(funasr_context* c, const float* pcm, int n_samples) {
  if (c == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  const std::string text = funasr_transcribe_text(c, pcm, n_samples);
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Names of the tensors the run may go without; the describe lists those the file lacks.
std::vector<std::string> optional_names(const funasr_hparams& h) {
  // This list is kept by hand beside the binding code. A lookup that becomes optional there needs
  // its name here as well, or its absence goes unreported.
  std::vector<std::string> out;
  for (uint32_t i = 0; i < h.n_blocks_base + h.n_blocks_tp; ++i)
    for (const char* s : {"attn.qkv.b", "attn.out.b", "ffn.l1.b", "ffn.l2.b"})
      out.push_back(sanm_block_name("funasr.enc.blk.%u.%s", i, s));
  out.push_back("funasr.adaptor.linear1.b");
  out.push_back("funasr.adaptor.linear2.b");
  for (uint32_t i = 0; i < h.ada_n_layers; ++i)
    for (const char* s : {"attn.q.b", "attn.k.b", "attn.v.b", "attn.out.b", "ffn.l1.b", "ffn.l2.b"})
      out.push_back(sanm_block_name("funasr.adaptor.blk.%u.%s", i, s));
  for (uint32_t i = 0; i < h.llm_n_layers; ++i)
    for (const char* s : {"attn_q_norm.weight", "attn_k_norm.weight"})
      out.push_back(core_gguf_format_name((std::string("blk.%u.") + s).c_str(), i));
  return out;
}

char* funasr_describe(funasr_context* c) {
  if (c == nullptr) return nullptr;
  const funasr_hparams& h = c->hp;
  std::string o = "{\"family\":\"funasr\",\"hparams\":{";
  // Everything is widened to one signed 64-bit type so that a single format prints it. The flag
  // use_low_frame_rate therefore appears as 0 or 1, not as true or false.
  const std::pair<const char*, int64_t> ints[] = {{"sample_rate", h.front.sample_rate},
                                                  {"n_mels", h.front.n_mels},
                                                  {"lfr_m", h.front.lfr_m},
                                                  {"lfr_n", h.front.lfr_n},
                                                  {"d_model", h.d_model},
                                                  {"n_heads", h.n_heads},
                                                  {"n_blocks_base", h.n_blocks_base},
                                                  {"n_blocks_tp", h.n_blocks_tp},
                                                  {"sanm_kernel", h.sanm_kernel},
                                                  {"ada_d_out", h.ada_d_out},
                                                  {"ada_n_layers", h.ada_n_layers},
                                                  {"use_low_frame_rate", h.use_low_frame_rate},
                                                  {"llm_n_layers", h.llm_n_layers},
                                                  {"llm_d_model", h.llm_d_model},
                                                  {"llm_n_heads", h.llm_n_heads},
                                                  {"llm_n_kv_heads", h.llm_n_kv_heads},
                                                  {"llm_head_dim", h.llm_head_dim},
                                                  {"vocab_size", h.vocab_size},
                                                  {"eos_token_id", h.eos_token_id}};
  // Each entry leaves a trailing comma, which is valid only because rope_theta always follows and
  // closes the object.
  for (const auto& [k, v] : ints) o += sonus_format_string("\"%s\":%lld,", k, static_cast<long long>(v));
  // Nine significant digits are enough to recover a 32-bit float exactly.
  o += sonus_format_string("\"rope_theta\":%.9g,\"rms_norm_eps\":%.9g},", static_cast<double>(h.rope_theta),
                           static_cast<double>(h.rms_norm_eps));
  o += sonus_format_string("\"vocabulary\":%zu,\"merges\":%zu,\"tensors\":%zu,\"missing\":[", c->vocab.tokens.size(),
                           c->vocab.merges.size(), c->rt.weights.tensors.size());
  bool first = true;
  for (const std::string& name : optional_names(h)) {
    if (core_gguf_try_tensor(c->rt.weights.tensors, name.c_str())) continue;
    // The comma goes before every name but the first, so a file that lacks nothing yields an empty
    // list.
    o += sonus_format_string("%s\"%s\"", first ? "" : ",", name.c_str());
    first = false;
  }
  // Without a cache buffer the size is reported as 0, and a null key or value tensor has an empty
  // type name.
  const size_t kv_bytes = c->kv.buffer ? ggml_nbytes(c->kv.k) + ggml_nbytes(c->kv.v) : 0;
  o += sonus_format_string(
      "],\"backends\":{\"main\":\"%s\",\"cpu\":\"%s\",\"llm_on_cpu\":%s,\"threads\":%d},\"fused_qkv\":%s,"
      "\"flash_attn\":%s,\"step_cache\":%s,\"caches\":{\"kv_positions\":%d,\"kv_bytes\":%zu,\"kv_k\":\"%s\","
      "\"kv_v\":\"%s\"}}",
      ggml_backend_name(c->rt.main), ggml_backend_name(c->rt.cpu), c->lm_on_cpu ? "true" : "false", c->rt.n_threads,
      c->fused.buffer ? "true" : "false", c->flash_attn ? "true" : "false", c->step_cache ? "true" : "false",
      c->kv.max_ctx, kv_bytes, c->kv.k ? ggml_type_name(c->kv.k->type) : "",
      c->kv.v ? ggml_type_name(c->kv.v->type) : "");
  char* out = static_cast<char*>(std::malloc(o.size() + 1));
  if (out) std::memcpy(out, o.c_str(), o.size() + 1);
  return out;
}

// ---- the session's branch ----

namespace {

// Only the settings the request marks as given replace the defaults, so an unset field cannot pass
// its zero on. A failed load returns null.
void* open(const sonus_open_request& request) {
  funasr_context_params p = funasr_context_default_params();
  if (request.has_threads) p.n_threads = request.n_threads;
  if (request.has_verbosity) p.verbosity = request.verbosity;
  if (request.has_use_gpu) p.use_gpu = request.use_gpu;
  return funasr_init_from_file(request.model_path, &p);
}

void close(void* ctx) { funasr_free(as(ctx)); }

// The session and the call options are left unnamed because this family uses neither: it returns
// plain text for the whole clip.
sonus_result* transcribe(sonus_session&, void* ctx, const float* samples, int n, const sonus_call&) {
  return sonus::text_only_result(n, funasr_transcribe(as(ctx), samples, n));
}

char* describe(void* ctx) { return funasr_describe(as(ctx)); }

}  // namespace

// A const object at namespace scope is private to its source file in C++. Declaring it extern
// first gives it external linkage, so that the engine's table can refer to it.
extern const sonus_family_ops funasr_family_ops;
const sonus_family_ops funasr_family_ops{.open = open, .close = close, .transcribe = transcribe, .describe = describe};
