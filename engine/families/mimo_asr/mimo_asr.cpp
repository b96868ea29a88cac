// mimo-asr model loading: keys, vocabulary and specials, the weights with their checks,
// token texts and release. Everything computes on the CPU backend.

#include <cmath>
#include <cstdio>

#include "engine/core/family_describe.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_log.h"
#include "engine/families/mimo_asr/mimo_asr_impl.h"

namespace {

// Turns a GGUF file into a ready context in two passes: the metadata gives settings, vocabulary
// and special ids and is closed again, then the weights are loaded and bound to the layer records
// that the graph code reads. Settings are checked between the passes, because later code divides
// by them, indexes fixed arrays with them and sizes vectors by them. Each failure goes through one
// path that releases whatever the context holds so far and returns null. The step graph, the cache
// and the audio tokenizer are not made here but on the first transcription, though they are
// released here.
void read_keys(mimo_asr_hparams& h, const gguf_context* meta) {
  // any integer type: a file that stores its counts as int32 reads as one of uint32
  auto u32 = [&](const char* key, uint32_t& v) { v = core_gguf_get_u32(meta, key, v); };
  // The current value is passed as the fallback, so a key the file lacks leaves the record's
  // default in place.
  u32("mimo_asr.llm.hidden_size", h.hidden_size);
  u32("mimo_asr.llm.num_layers", h.num_layers);
  u32("mimo_asr.llm.num_heads", h.num_heads);
  u32("mimo_asr.llm.num_kv_heads", h.num_kv_heads);
  u32("mimo_asr.llm.intermediate_size", h.intermediate_size);
  u32("mimo_asr.llm.vocab_size", h.vocab_size);
  u32("mimo_asr.llm.max_position_embeddings", h.max_position_embeddings);
  h.rope_theta = core_gguf_get_f32(meta, "mimo_asr.llm.rope_theta", h.rope_theta);
  h.rms_norm_eps = core_gguf_get_f32(meta, "mimo_asr.llm.rms_norm_eps", h.rms_norm_eps);
  u32("mimo_asr.audio.channels", h.channels);
  u32("mimo_asr.audio.group_size", h.group_size);
  u32("mimo_asr.audio.input_layers", h.input_layers);
  u32("mimo_asr.audio.input_dim", h.input_dim);
  u32("mimo_asr.audio.input_heads", h.input_heads);
  u32("mimo_asr.audio.input_head_dim", h.input_head_dim);
  u32("mimo_asr.audio.input_intermediate", h.input_intermediate);
}

// Stands between the file's numbers and the code that relies on them. The channel count has a
// message of its own because it indexes the per-channel tables, which have kMimoChannelsMax
// places.
bool usable(const mimo_asr_hparams& h) {
  if (h.channels < 1 || h.channels > kMimoChannelsMax) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTag, "%u audio channels are not supported (1 to %d)", h.channels,
                   kMimoChannelsMax);
    return false;
  }
  // The order matters: num_kv_heads is known to be above 0 before it is used as a divisor. Heads
  // must be a multiple of the key/value heads for n_rep to be whole, the input head width must be
  // even because rotary positions turn values in pairs, and input_dim must equal heads times width
  // or the reshapes in the input transformer would not fit. For example 16 heads of 64 need an
  // input_dim of 1024.
  const bool ok = h.hidden_size > 0 && h.num_heads > 0 && h.num_kv_heads > 0 && h.num_heads % h.num_kv_heads == 0 &&
                  h.vocab_size > 0 && h.group_size > 0 && h.group_size <= 64 && h.input_heads > 0 &&
                  h.input_head_dim > 0 && h.input_head_dim % 2 == 0 &&
                  h.input_dim == h.input_heads * h.input_head_dim && std::isfinite(h.rope_theta) && h.rope_theta > 0 &&
                  std::isfinite(h.rms_norm_eps) && h.rms_norm_eps >= 0;
  if (!ok) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTag,
                   "unusable settings (hidden=%u heads=%u kv_heads=%u vocab=%u group=%u input %u = %u x %u)",
                   h.hidden_size, h.num_heads, h.num_kv_heads, h.vocab_size, h.group_size, h.input_dim, h.input_heads,
                   h.input_head_dim);
  }
  return ok;
}

// One layer record under `prefix`: fused Q/K/V with its bias (when `fused_ok`) or the three
// projections with theirs; the output without bias; SwiGLU.
bool bind_layer(core_tensor_lookup& look, core_decoder_layer& L, const std::string& prefix, int64_t D, int64_t Q,
                int64_t KV, bool fused_ok) {
  auto name = [&](const char* suffix) { return prefix + suffix; };
  L.attn_norm = look.get(name(".attn_norm.weight"), core_types_f32, {D});
  // A plain search that does not count as a miss, since a file may store the projections either
  // fused or apart. The checked lookup comes after the layout is known.
  ggml_tensor* fused = core_gguf_try_tensor(look.tensors, name(".attn.qkv.weight").c_str());
  if (fused && !fused_ok) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTag, "fused %s.attn.qkv.weight is not supported", prefix.c_str());
    // Marks the failure without returning, so the layer's other tensors are still looked up and
    // their faults reported in the same load.
    look.ok = false;
  } else if (fused) {
    // The fused matrix stacks the rows of Q, K and V. With 8 heads, 2 key/value heads and a width
    // of 128, Q is 1024 and KV is 256, so it must have 1024 + 2 * 256 = 1536 rows.
    L.attn.wqkv = look.get(name(".attn.qkv.weight"), core_types_matrix, {D, Q + 2 * KV});
    L.attn.bqkv = look.get(name(".attn.qkv.bias"), core_types_f32, {Q + 2 * KV});
  } else {
    L.attn.wq = look.get(name(".attn.q.weight"), core_types_matrix, {D, Q});
    L.attn.bq = look.get(name(".attn.q.bias"), core_types_f32, {Q});
    L.attn.wk = look.get(name(".attn.k.weight"), core_types_matrix, {D, KV});
    L.attn.bk = look.get(name(".attn.k.bias"), core_types_f32, {KV});
    L.attn.wv = look.get(name(".attn.v.weight"), core_types_matrix, {D, KV});
    L.attn.bv = look.get(name(".attn.v.bias"), core_types_f32, {KV});
  }
  L.attn.wo = look.get(name(".attn.o.weight"), core_types_matrix, {Q, D});
  L.ffn_norm = look.get(name(".ffn_norm.weight"), core_types_f32, {D});
  const ggml_tensor* gate = core_gguf_try_tensor(look.tensors, name(".ffn.gate.weight").c_str());
  // The feed-forward width comes from the gate tensor itself, and up and down must then agree with
  // it. The intermediate_size key is not compared.
  const int64_t ff = gate ? gate->ne[1] : -1;
  L.gate = look.get(name(".ffn.gate.weight"), core_types_matrix, {D, ff});
  L.up = look.get(name(".ffn.up.weight"), core_types_matrix, {D, ff});
  L.down = look.get(name(".ffn.down.weight"), core_types_matrix, {ff, D});
  // look.ok is shared by all lookups of one bind and never goes back to true, so the callers stop
  // at the first layer that fails.
  if (!look.ok) sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTag, "missing tensors in %s.*", prefix.c_str());
  return look.ok;
}

// The language model's heads are 128 wide: a file whose query rows say otherwise is
// another model.
bool head_width_fits(const mimo_asr_context* c) {
  const mimo_asr_hparams& h = c->hp;
  const auto& t = c->rt.weights.tensors;
  const ggml_tensor* q = core_gguf_try_tensor(t, "model.layers.0.attn.q.weight");
  const ggml_tensor* qkv = core_gguf_try_tensor(t, "model.layers.0.attn.qkv.weight");
  int64_t rows = -1;
  if (q) rows = q->ne[1];
  // Takes the query part out of the fused rows. With 8 heads and 2 key/value heads, 768 rows give
  // 768 * 8 / 12 = 512, a width of 64, which is refused where 128 is expected.
  if (qkv) rows = qkv->ne[1] * h.num_heads / (h.num_heads + 2 * h.num_kv_heads);
  // With neither tensor in the file there is nothing to compare. This returns true and leaves it
  // to bind_layer to name the missing tensor.
  if (rows < 0 || rows == int64_t{h.num_heads} * h.head_dim) return true;
  sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTag, "attention weights imply a head width of %lld, only %u is supported",
                 static_cast<long long>(rows / h.num_heads), h.head_dim);
  return false;
}

// Binds the audio side first, then the language model, and fills in the decoder's parameters last.
// The bound pointers refer to tensors of c->rt.weights, so the weights must be loaded before and
// outlive the context's layers.
bool bind(mimo_asr_context* c) {
  const mimo_asr_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kMimoTag};
  const int64_t A = h.input_dim, D = h.hidden_size;
  // One empty record per layer, made before binding, so the tensors a layer does not use stay
  // null: a fused layer has no wq, a split one no wqkv.
  c->input_blocks.assign(h.input_layers, core_decoder_layer{});
  for (uint32_t u = 0; u < h.input_layers; ++u)
    if (!bind_layer(look, c->input_blocks[u], core_gguf_format_name("audio.blk.%u", u), A, A, A, false)) return false;
  c->audio_norm = look.get("audio.norm.weight", core_types_f32, {A});
  // The projection reads all steps of a group at once, laid end to end: a group of 4 steps at
  // width 1024 is a column of 4096.
  c->group_proj = look.get("audio.group_proj.weight", core_types_matrix, {int64_t{h.group_size} * A, D});
  for (uint32_t ch = 0; ch < h.channels; ++ch) {
    const std::string name = core_gguf_format_name("audio.emb.%u.weight", ch);
    // every code of the channel and its empty mark must have a row
    c->audio_emb[ch] = look.get(name, core_types_matrix, {A, -1});
    // The row count was left open as -1 in the lookup, so it is checked here. Codes count from 0,
    // so an empty code of 1024 would need at least 1025 rows. The lookup may have returned null,
    // which is tested first.
    if (c->audio_emb[ch] && c->audio_emb[ch]->ne[1] <= kMimoSpeechEmpty[ch]) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTag, "%s has %lld rows, the empty code is %d", name.c_str(),
                     static_cast<long long>(c->audio_emb[ch]->ne[1]), kMimoSpeechEmpty[ch]);
      look.ok = false;
    }
  }
  if (!look.ok) return false;
  core_decoder_model& m = c->lm;
  m.token_embd = look.get("llm.embed.weight", core_types_matrix, {D, h.vocab_size});
  m.output_norm = look.get("llm.final_norm.weight", core_types_f32, {D});
  m.output = look.get("llm.lm_head.weight", core_types_matrix, {D, h.vocab_size});
  // The head width is checked before the layers, so a file with another width gets one clear line
  // instead of a shape complaint for its first projection.
  if (!look.ok || !head_width_fits(c)) return false;
  const int64_t Q = int64_t{h.num_heads} * h.head_dim, KV = int64_t{h.num_kv_heads} * h.head_dim;
  m.layers.assign(h.num_layers, core_decoder_layer{});
  for (uint32_t u = 0; u < h.num_layers; ++u)
    if (!bind_layer(look, m.layers[u], core_gguf_format_name("model.layers.%u", u), D, Q, KV, true)) return false;
  m.d_model = static_cast<int>(D);
  m.n_vocab_out = static_cast<int>(h.vocab_size);
  m.rms_eps = h.rms_norm_eps;
  core_attn_params& p = m.attn;
  p.n_head = static_cast<int32_t>(h.num_heads);
  p.n_head_kv = static_cast<int32_t>(h.num_kv_heads);
  p.head_dim = static_cast<int32_t>(h.head_dim);
  // How many query heads share one key/value head: 8 heads over 2 give 4. The division is exact
  // because usable has refused other pairs.
  p.n_rep = p.n_head / p.n_head_kv;
  p.rope_n_ctx_orig = static_cast<int32_t>(h.max_position_embeddings);
  p.rope_freq_base = h.rope_theta;
  p.rope_beta_fast = 0.0f;
  p.rope_beta_slow = 0.0f;
  // The usual attention scale, 1 / sqrt(head width): about 0.088 for a width of 128.
  p.attn_scale = 1.0f / std::sqrt(static_cast<float>(h.head_dim));
  p.rope_mode = GGML_ROPE_TYPE_NEOX;
  p.n_rot = p.head_dim;
  p.flash_attn = 1;
  return true;
}

// Fills the lookups that tokenizing and decoding use. A token's id is its place in the list and a
// merge's rank is its place in the other. emplace does not overwrite, so a repeated text keeps its
// first id.
void read_vocab(mimo_asr_context* c, const gguf_context* meta) {
  c->tokens = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  for (size_t i = 0; i < c->tokens.size(); ++i) c->token_to_id.emplace(c->tokens[i], static_cast<int32_t>(i));
  const std::vector<std::string> merges = core_gguf_get_str_array(meta, "tokenizer.ggml.merges");
  for (size_t i = 0; i < merges.size(); ++i) c->merges.emplace(merges[i], static_cast<int32_t>(i));
  // A special that the vocabulary lacks keeps the id it has in the record by default, without a
  // line.
  auto special = [&](const char* text, int32_t& id) {
    if (auto it = c->token_to_id.find(text); it != c->token_to_id.end()) id = it->second;
  };
  mimo_asr_specials& s = c->sp;
  special("<|empty|>", s.empty);
  special("<|im_start|>", s.im_start);
  special("<|im_end|>", s.im_end);
  special("<|endoftext|>", s.eos);
  special("<|sosp|>", s.sosp);
  special("<|eosp|>", s.eosp);
  special("<|eot|>", s.eot);
  special("<|eostm|>", s.eostm);
}

}  // namespace

mimo_asr_context_params mimo_asr_default_params() { return mimo_asr_context_params{}; }

// Also the release path of a load that failed halfway, so members may still be in their initial
// state. The step graph refers to the cache's tensors and goes before it, and the runtime, which
// holds the backend the cache was made on, goes last.
void mimo_asr_free(mimo_asr_context* c) {
  if (c == nullptr) return;
  mimo_tokenizer_free(c->tokenizer);
  mimo_asr_step_graph_free(c->step);
  core_kv_cache_free(c->kv);
  core_runtime_free(c->rt);
  delete c;
}

// Without params the defaults of the context apply. The steps are ordered by cost: metadata and
// its checks come first, so an unusable file is refused before a backend is started or weights are
// read.
mimo_asr_context* mimo_asr_init_from_file(const char* path, const mimo_asr_context_params* params) {
  auto* c = new mimo_asr_context;
  if (params) c->params = *params;
  if (c->params.n_threads < 1) c->params.n_threads = 4;
  auto fail = [&]() -> mimo_asr_context* {
    mimo_asr_free(c);
    return nullptr;
  };
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  if (meta == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTag, "failed to read GGUF '%s'", path ? path : "(null)");
    return fail();
  }
  read_keys(c->hp, meta);
  read_vocab(c, meta);
  // Everything needed has been copied into the context by now, so the metadata is closed before
  // any of the later exits and none of them has to free it.
  core_gguf_free(meta);
  if (!usable(c->hp)) return fail();
  const mimo_asr_specials& s = c->sp;
  if (c->params.verbosity >= 1) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kMimoTag,
                   "vocab=%zu merges=%zu specials: empty=%d im_start=%d im_end=%d eos=%d sosp=%d eosp=%d",
                   c->tokens.size(), c->merges.size(), s.empty, s.im_start, s.im_end, s.eos, s.sosp, s.eosp);
  }
  if (!core_runtime_start(c->rt, kMimoTag, false, c->params.n_threads, true)) return fail();
  if (c->params.use_gpu && c->params.verbosity >= 1)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kMimoTag, "--gpu honored as CPU (PLAN #115 — GPU prefill broken)");
  if (!core_runtime_load(c->rt, path, 0)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTag, "failed to load weights from '%s'", path);
    return fail();
  }
  // The layer counts are held against the loaded file before bind, which sizes its layer vectors
  // by them.
  if (!core_runtime_layers_fit(c->rt, c->hp.input_layers, c->hp.num_layers) || !bind(c)) return fail();
  // The budget counts both stacks because the prefill puts the input transformer and the language
  // model into one graph.
  if (!core_runtime_make_sched(c->rt, core_graph_budget(c->hp.num_layers + c->hp.input_layers))) return fail();
  if (c->params.verbosity >= 1) {
    const mimo_asr_hparams& h = c->hp;
    sonus_log_from(GGML_LOG_LEVEL_INFO, kMimoTag, "loaded %zu tensors  llm=%uL/%u  audio=%uL/%u (×%u channels)",
                   c->rt.weights.tensors.size(), h.num_layers, h.hidden_size, h.input_layers, h.input_dim, h.channels);
  }
  return c;
}

void mimo_asr_set_tokenizer_path(mimo_asr_context* c, const char* path) {
  if (c) c->tokenizer_path = path ? path : "";
}

// Ids out of range give an empty string and not null, so the result can be printed directly. The
// sign is tested before the cast, which would turn a negative id into a huge index.
const char* mimo_asr_token_text(mimo_asr_context* c, int32_t id) {
  if (c == nullptr || id < 0 || static_cast<size_t>(id) >= c->tokens.size()) return "";
  return c->tokens[static_cast<size_t>(id)].c_str();
}

char* mimo_asr_describe(mimo_asr_context* c) {
  if (c == nullptr) return nullptr;
  const mimo_asr_hparams& h = c->hp;
  std::string o = sonus_format_string(
      "{\"family\":\"mimo_asr\",\"hparams\":{\"hidden_size\":%u,\"num_layers\":%u,\"num_heads\":%u,"
      "\"num_kv_heads\":%u,\"head_dim\":%u,\"vocab_size\":%u,\"channels\":%u,\"group_size\":%u,"
      "\"input_layers\":%u,\"input_dim\":%u,\"input_heads\":%u,\"input_head_dim\":%u},",
      h.hidden_size, h.num_layers, h.num_heads, h.num_kv_heads, h.head_dim, h.vocab_size, h.channels, h.group_size,
      h.input_layers, h.input_dim, h.input_heads, h.input_head_dim);
  o += sonus_format_string(
      "\"vocab\":{\"tokens\":%zu,\"merges\":%zu,\"empty\":%d,\"sosp\":%d,\"eosp\":%d,"
      "\"im_end\":%d,\"eos\":%d},\"tokenizer\":{\"path\":",
      c->tokens.size(), c->merges.size(), c->sp.empty, c->sp.sosp, c->sp.eosp, c->sp.im_end, c->sp.eos);
  // The path is text from outside, so it goes through the JSON string writer, unlike the plain
  // numbers around it, which are formatted directly.
  core_json_string(o, c->tokenizer_path);
  // The loaded flag turns true with the first transcription that loads the tokenizer; until then
  // only its path is known.
  o += sonus_format_string(",\"loaded\":%s},\"tensors\":%zu,\"kv_positions\":%d,", c->tokenizer ? "true" : "false",
                           c->rt.weights.tensors.size(), c->kv.max_ctx);
  core_describe_backends(o, c->rt);
  o += "}";
  return core_describe_copy(o);
}
