// voxtral4b model loading: keys, the tekken vocabulary, weights with their checks, the
// delay's feed-forward scales, fused projections, and the language model's cache.

#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_log.h"
#include "engine/families/voxtral4b/voxtral4b_impl.h"

namespace {

// A field's present value is passed as the fallback, so a key absent from the file leaves the
// default in place. The values are unchecked until usable_settings sees them.
void read_keys(voxtral4b_hparams& h, const gguf_context* meta) {
  auto u32 = [&](const char* key, uint32_t& v) { v = core_gguf_get_u32(meta, key, v); };
  auto f32 = [&](const char* key, float& v) { v = core_gguf_get_f32(meta, key, v); };
  u32("voxtral4b.audio.n_layers", h.audio_n_layers);
  u32("voxtral4b.audio.d_model", h.audio_d_model);
  u32("voxtral4b.audio.n_heads", h.audio_n_heads);
  u32("voxtral4b.audio.head_dim", h.audio_head_dim);
  u32("voxtral4b.audio.ff_dim", h.audio_ff_dim);
  u32("voxtral4b.audio.max_pos", h.audio_max_pos);
  f32("voxtral4b.audio.rope_theta", h.audio_rope_theta);
  u32("voxtral4b.audio.sliding_window", h.audio_sliding_window);
  u32("voxtral4b.proj.in_dim", h.proj_in_dim);
  u32("voxtral4b.proj.out_dim", h.proj_out_dim);
  u32("voxtral4b.proj.frame_stack", h.proj_frame_stack);
  u32("voxtral4b.llm.n_layers", h.llm_n_layers);
  u32("voxtral4b.llm.d_model", h.llm_d_model);
  u32("voxtral4b.llm.n_heads", h.llm_n_heads);
  u32("voxtral4b.llm.n_kv_heads", h.llm_n_kv_heads);
  u32("voxtral4b.llm.head_dim", h.llm_head_dim);
  u32("voxtral4b.llm.ff_dim", h.llm_ff_dim);
  f32("voxtral4b.llm.rope_theta", h.llm_rope_theta);
  f32("voxtral4b.llm.rms_norm_eps", h.rms_norm_eps);
  u32("voxtral4b.llm.vocab_size", h.vocab_size);
  u32("voxtral4b.llm.max_pos", h.llm_max_pos);
  u32("voxtral4b.llm.sliding_window", h.llm_sliding_window);
  u32("voxtral4b.llm.ada_norm_dim", h.ada_norm_dim);
  u32("voxtral4b.audio_token_id", h.audio_token_id);
}

// Settings the graphs divide by, reshape with or size caches by must describe the tensors.
bool usable_settings(const voxtral4b_hparams& h) {
  // Later code relies on these limits. Query heads are divided by key/value heads, so 32 and 8
  // pass with 4 per group while 30 and 8 are refused. Rotary embedding turns pairs of values,
  // hence even head sizes, and the time embedding fills two equal halves, hence an even decoder
  // width. The isfinite tests stop NaN and infinity, and the window may reach 1048576 but not
  // exceed it.
  const bool ok = h.llm_n_heads > 0 && h.llm_n_kv_heads > 0 && h.llm_n_heads % h.llm_n_kv_heads == 0 &&
                  h.llm_head_dim > 0 && h.llm_head_dim % 2 == 0 && h.llm_d_model >= 2 && h.llm_d_model % 2 == 0 &&
                  std::isfinite(h.llm_rope_theta) && h.llm_rope_theta > 0 && std::isfinite(h.audio_rope_theta) &&
                  h.audio_rope_theta > 0 && std::isfinite(h.rms_norm_eps) && h.rms_norm_eps >= 0 &&
                  h.audio_n_heads > 0 && h.audio_head_dim > 0 && h.audio_head_dim % 2 == 0 && h.audio_d_model > 0 &&
                  h.audio_ff_dim > 0 && h.audio_sliding_window > 0 && h.audio_sliding_window <= (1u << 20) &&
                  h.ada_norm_dim > 0;
  // The message shows widths, heads and the audio window. If those look right, the cause is among
  // the values it does not print, such as the rope bases, the epsilon or ada_norm_dim.
  if (!ok) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVoxtral4bTag,
                   "unusable settings (audio d_model=%u heads=%u head_dim=%u window=%u, llm d_model=%u heads=%u "
                   "kv_heads=%u head_dim=%u)",
                   h.audio_d_model, h.audio_n_heads, h.audio_head_dim, h.audio_sliding_window, h.llm_d_model,
                   h.llm_n_heads, h.llm_n_kv_heads, h.llm_head_dim);
  }
  return ok;
}

// Suffixes a layer cannot do without. The optional biases are left out on purpose: a name added
// here makes files that lack it fail to load.
const char* const kEncoderSlots[] = {"attn_norm.weight", "attn_q.weight",   "attn_k.weight",
                                     "attn_v.weight",    "attn_out.weight", "ffn_norm.weight",
                                     "ffn_gate.weight",  "ffn_up.weight",   "ffn_down.weight"};
// The output projection is `attn_output` here but `attn_out` in the encoder, so the two lists
// cannot be shared.
const char* const kLlmSlots[] = {"attn_norm.weight", "attn_q.weight",      "attn_k.weight",
                                 "attn_v.weight",    "attn_output.weight", "ffn_norm.weight",
                                 "ffn_gate.weight",  "ffn_up.weight",      "ffn_down.weight"};

// Names every required tensor that is absent and counts them.
int count_missing(const voxtral4b_context* c) {
  const auto& t = c->rt.weights.tensors;
  int missing = 0;
  // Keeps going after a miss, so one load attempt names the whole set of absent tensors. Presence
  // is all that is tested; types and shapes are left to the lookups.
  auto need = [&](const std::string& name) {
    if (t.count(name) != 0) return;
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVoxtral4bTag, "missing tensor '%s'", name.c_str());
    ++missing;
  };
  for (const char* n : {"audio.conv.1.weight", "audio.conv.1.bias", "audio.conv.2.weight", "audio.conv.2.bias"})
    need(n);
  for (uint32_t i = 0; i < c->hp.audio_n_layers; ++i)
    for (const char* slot : kEncoderSlots) need("audio.blk." + std::to_string(i) + "." + slot);
  need("audio.ln_post.weight");
  need("proj1.weight");
  need("proj2.weight");
  need("token_embd.weight");
  need("output_norm.weight");
  for (uint32_t i = 0; i < c->hp.llm_n_layers; ++i)
    for (const char* slot : kLlmSlots) need("blk." + std::to_string(i) + "." + slot);
  return missing;
}

// Binds the encoder's tensors and checks their type and shape. A false last argument marks a
// tensor as optional: absent, it leaves a null pointer, but present with the wrong type or shape
// it still fails the load.
bool lookup_encoder(voxtral4b_context* c) {
  const voxtral4b_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kVoxtral4bTag};
  voxtral4b_encoder& e = c->enc;
  // Widened before multiplying, so that a large head count times head size cannot wrap in 32 bits.
  const int64_t D = h.audio_d_model, A = int64_t{h.audio_n_heads} * h.audio_head_dim, ff = h.audio_ff_dim;
  e.conv1_w = look.get("audio.conv.1.weight", core_types_float, {3, 128, D});
  e.conv1_b = look.get("audio.conv.1.bias", core_types_f32, {D});
  e.conv2_w = look.get("audio.conv.2.weight", core_types_float, {3, D, D});
  e.conv2_b = look.get("audio.conv.2.bias", core_types_f32, {D});
  e.ln_post = look.get("audio.ln_post.weight", core_types_f32, {D});
  // 201 is the number of frequency bins of a 400-point transform, 400 / 2 + 1. Without these
  // tables the model still loads, but it cannot compute mel frames from samples.
  e.mel_filters = look.get("audio.mel_filters", core_types_f32, {128, 201}, false);
  e.mel_window = look.get("audio.mel_window", core_types_f32, {400}, false);
  if (!look.ok) return false;
  e.layers.assign(h.audio_n_layers, voxtral4b_encoder_layer{});
  for (uint32_t i = 0; i < h.audio_n_layers; ++i) {
    voxtral4b_encoder_layer& L = e.layers[i];
    auto name = [&](const char* part) { return "audio.blk." + std::to_string(i) + "." + part; };
    L.attn_norm = look.get(name("attn_norm.weight"), core_types_f32, {D});
    L.attn.wq = look.get(name("attn_q.weight"), core_types_matrix, {D, A});
    // Queries, values and the output may carry a bias; no bias is looked up for the keys.
    L.attn.bq = look.get(name("attn_q.bias"), core_types_f32, {A}, false);
    L.attn.wk = look.get(name("attn_k.weight"), core_types_matrix, {D, A});
    L.attn.wv = look.get(name("attn_v.weight"), core_types_matrix, {D, A});
    L.attn.bv = look.get(name("attn_v.bias"), core_types_f32, {A}, false);
    L.attn.wo = look.get(name("attn_out.weight"), core_types_matrix, {A, D});
    L.attn.bo = look.get(name("attn_out.bias"), core_types_f32, {D}, false);
    L.ffn_norm = look.get(name("ffn_norm.weight"), core_types_f32, {D});
    L.gate = look.get(name("ffn_gate.weight"), core_types_matrix, {D, ff});
    L.up = look.get(name("ffn_up.weight"), core_types_matrix, {D, ff});
    L.down = look.get(name("ffn_down.weight"), core_types_matrix, {ff, D});
    L.down_b = look.get(name("ffn_down.bias"), core_types_f32, {D}, false);
    if (!look.ok) return false;
  }
  // four frames stacked in, the language model's width out
  e.proj1 = look.get("proj1.weight", core_types_matrix, {4 * D, -1});
  // The second matrix takes its input width from the first, so the first must have been found
  // before its size is read.
  if (e.proj1) e.proj2 = look.get("proj2.weight", core_types_matrix, {e.proj1->ne[1], h.llm_d_model});
  return look.ok;
}

// Binds the decoder's tensors first and fills in the attention settings only when that succeeds.
bool lookup_language_model(voxtral4b_context* c) {
  const voxtral4b_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kVoxtral4bTag};
  core_decoder_model& m = c->lm;
  core_decoder_names names;
  names.output = "token_embd.weight";  // the logits come from the embedding table
  if (!core_decoder_lookup(look, m, h.llm_n_layers, h.llm_d_model, h.llm_n_heads, h.llm_n_kv_heads, h.llm_head_dim,
                           false, h.vocab_size, names))
    return false;
  const int32_t hd = static_cast<int32_t>(h.llm_head_dim);
  m.rms_eps = h.rms_norm_eps;
  // The setting is unsigned and the field is an int. Capped at 1073741824, a value such as
  // 4294967295 stays positive instead of turning into −1.
  m.sliding_window = static_cast<int>(std::min<uint32_t>(h.llm_sliding_window, 1u << 30));
  core_attn_params& p = m.attn;
  p.n_head = static_cast<int32_t>(h.llm_n_heads);
  p.n_head_kv = static_cast<int32_t>(h.llm_n_kv_heads);
  p.head_dim = hd;
  // Divides without remainder because usable_settings has already insisted on it: 4 heads over 2
  // key/value heads gives 2.
  p.n_rep = p.n_head / p.n_head_kv;
  p.rope_n_ctx_orig = 0;
  p.rope_freq_base = h.llm_rope_theta;
  p.rope_beta_fast = 0.0f;
  p.rope_beta_slow = 0.0f;
  // The usual 1/√(head size) factor; a head of 8 gives about 0.354.
  p.attn_scale = 1.0f / std::sqrt(static_cast<float>(hd));
  p.norm_eps = 0.0f;
  p.gqa_mode = 1;
  p.rope_mode = GGML_ROPE_TYPE_NEOX;
  // Rotation covers the full head, not a part of it.
  p.n_rot = hd;
  p.flash_attn = 1;
  return true;
}

// The per-layer scales of the feed-forward input for the delay: s = B·gelu(A·t) + 1 from
// the layer's two small matrices and the delay's time embedding, summed in double. A
// layer without both keeps zeros. False when a matrix is not f32 H × D (or D × H).
bool compute_ada_scales(voxtral4b_context* c, int delay) {
  const voxtral4b_hparams& h = c->hp;
  const int64_t D = h.llm_d_model, H = h.ada_norm_dim;
  core_tensor_lookup look{c->rt.weights.tensors, kVoxtral4bTag};
  std::vector<float> t(static_cast<size_t>(D));
  voxtral4b_time_embedding(delay, static_cast<int>(D), t.data());
  std::vector<float>& scales = c->lm.ffn_scales;
  // One row of D scales per layer, row l starting at l × D. Filling with zeros first is what lets
  // the loop skip a layer.
  scales.assign(static_cast<size_t>(D * h.llm_n_layers), 0.0f);
  std::vector<float> a, b;  // sized once a layer's tensors show H is real
  std::vector<double> g;
  for (uint32_t l = 0; l < h.llm_n_layers; ++l) {
    const std::string base = "blk." + std::to_string(l) + ".";
    // ggml lists the contiguous dimension first. This matrix is therefore H rows of D, read below
    // as a[j·D + k], and the next one is D rows of H, read as b[i·H + j].
    ggml_tensor* down = look.get(base + "ada_norm_down.weight", core_types_f32, {D, H}, false);
    ggml_tensor* up = look.get(base + "ada_norm_up.weight", core_types_f32, {H, D}, false);
    // A tensor of the wrong type or shape ends the load, whereas a missing one merely skips its
    // layer on the next line.
    if (!look.ok) return false;
    if (down == nullptr || up == nullptr) continue;
    a.resize(static_cast<size_t>(D * H));
    b.resize(static_cast<size_t>(D * H));
    g.resize(static_cast<size_t>(H));
    // Copied out through the backend because the weights may lie in device memory that cannot be
    // read directly.
    ggml_backend_tensor_get(down, a.data(), 0, a.size() * sizeof(float));
    ggml_backend_tensor_get(up, b.data(), 0, b.size() * sizeof(float));
    for (int64_t j = 0; j < H; ++j) {
      double sum = 0.0;
      for (int64_t k = 0; k < D; ++k) sum += double(a[static_cast<size_t>(j * D + k)]) * t[static_cast<size_t>(k)];
      // The exact, erf-based GELU, not the tanh approximation: 0 gives 0 and 1 gives about 0.841.
      g[static_cast<size_t>(j)] = 0.5 * sum * (1.0 + std::erf(sum / std::sqrt(2.0)));
    }
    float* row = scales.data() + static_cast<size_t>(l) * static_cast<size_t>(D);
    for (int64_t i = 0; i < D; ++i) {
      double sum = 0.0;
      for (int64_t j = 0; j < H; ++j) sum += double(b[static_cast<size_t>(i * H + j)]) * g[static_cast<size_t>(j)];
      // The added 1 makes the result a change around unity: matrices of zeros would give a scale
      // of 1.
      row[i] = static_cast<float>(sum + 1.0);
    }
  }
  return true;
}

// On unless the switch is an integer that reads as 0.
bool fusion_wanted() {
  // Looked up anew for each load. "0" and "00" turn fusion off; "1", an empty value, "off" and
  // "0x" leave it on, since text that is not wholly a number is ignored.
  const char* v = std::getenv("SONUS_VOXTRAL4B_FUSED_QKV");
  if (v == nullptr) return true;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return end == v || *end != '\0' || n != 0;
}

}  // namespace

// Writes d/2 cosines followed by d/2 sines, with frequencies falling from 1 towards 1/10000. For d
// = 32 and a delay of 6, entry 8 has frequency 0.01, so out[8] is cos 0.06 and out[24] is sin
// 0.06. `out` must hold d floats, and an odd d would leave the last one unwritten.
void voxtral4b_time_embedding(int delay, int d, float* out) {
  const int h = d / 2;
  for (int i = 0; i < h; ++i) {
    const double a = std::exp(-std::log(10000.0) * i / h) * delay;
    out[i] = static_cast<float>(std::cos(a));
    out[h + i] = static_cast<float>(std::sin(a));
  }
}

voxtral4b_context_params voxtral4b_default_params() { return voxtral4b_context_params{}; }

// Also clears up after a load that stopped halfway. The cache and the fused projections were
// created with the runtime, so they are released before it.
void voxtral4b_free(voxtral4b_context* c) {
  if (c == nullptr) return;
  core_kv_cache_free(c->kv);
  core_fused_qkv_free(c->fused);
  core_runtime_free(c->rt);
  delete c;
}

// Loads in a fixed order: settings, presence of tensors, lookups, scheduler, delay scales, fusion.
// Each step uses what the earlier ones set up. Returns null on failure, after freeing whatever had
// been built; on success the caller owns the context.
voxtral4b_context* voxtral4b_init_from_file(const char* path, const voxtral4b_context_params* params) {
  auto* c = new voxtral4b_context;
  if (params) c->params = *params;
  // A thread count of zero or below means 4.
  if (c->params.n_threads < 1) c->params.n_threads = 4;
  auto fail = [&]() -> voxtral4b_context* {
    voxtral4b_free(c);
    return nullptr;
  };
  // Works on the file's metadata while the runtime is being opened, and its result reports whether
  // the settings can be used. The code after the open depends on the values it stored.
  auto keys = [c](const gguf_context* meta) {
    read_keys(c->hp, meta);
    c->vocab.read_keys(meta);
    return usable_settings(c->hp);
  };
  if (!core_runtime_open(c->rt, kVoxtral4bTag, path, c->params.use_gpu, c->params.n_threads, keys, c->hp.audio_n_layers,
                         c->hp.llm_n_layers))
    return fail();
  const voxtral4b_hparams& h = c->hp;
  const int missing = count_missing(c);
  // Computed from the layer counts, and printed even when tensors are missing. An encoder layer
  // counts 9 required tensors and 4 optional biases, plus 5 outside the layers; a decoder layer
  // counts 9 and its 2 delay matrices, plus 2 outside. The two projection matrices are not
  // included.
  sonus_log_from(GGML_LOG_LEVEL_INFO, kVoxtral4bTag, "loaded %d audio tensors + %d LLM tensors",
                 static_cast<int>(13 * h.audio_n_layers + 5), static_cast<int>(11 * h.llm_n_layers + 2));
  if (missing > 0) {
    sonus_log(GGML_LOG_LEVEL_ERROR,
              "voxtral4b: ERROR: %d required tensors missing — GGUF file is corrupt or truncated.\n"
              "           If the file is > 2 GB, this may be a Windows fseek overflow bug.\n"
              "           Re-download the model or update Sonus to the latest version.\n",
              missing);
    return fail();
  }
  if (!lookup_encoder(c)) return fail();
  c->vocab.load_tensor(c->rt.weights.tensors);
  if (!lookup_language_model(c)) return fail();
  // The scheduler is sized for the deeper of the two stacks: with 2 encoder and 4 decoder layers,
  // the budget is for 4.
  if (!core_runtime_make_sched(c->rt, core_graph_budget(std::max(h.audio_n_layers, h.llm_n_layers)))) return fail();
  // Needs the weights in place and stores its table in the decoder model, so it follows the
  // lookups.
  if (!compute_ada_scales(c, kVoxtral4bDelay)) return fail();
  if (c->params.verbosity >= 1) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVoxtral4bTag, "ada_scales computed for delay=%d (%d ms)", kVoxtral4bDelay,
                   kVoxtral4bDelay * 80);
  }
  // Comes after the lookup because it works on the separate projections bound there. With the
  // switch at 0 the decoder keeps using those.
  if (fusion_wanted()) core_fuse_qkv(c->fused, c->rt, c->lm, c->params.verbosity);
  if (c->params.verbosity >= 1) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVoxtral4bTag,
                   "loaded %s  (audio %u layers, llm %u layers, vocab %u, tekken %d specials + %d BPE)", path,
                   h.audio_n_layers, h.llm_n_layers, h.vocab_size, static_cast<int>(c->vocab.specials.size()),
                   static_cast<int>(c->vocab.n_entries()));
  }
  return c;
}

// Returns 1 when a cache is ready and 0 for a null context, a capacity below 1 or a failed
// allocation. The capacity counts token positions, prompt and later steps together.
int voxtral4b_kv_init(voxtral4b_context* c, int capacity) {
  if (c == nullptr || capacity < 1) return 0;
  // An existing cache is kept whatever size is asked for: after 40, a request for 567 returns 1
  // and the capacity stays 40.
  if (c->kv.buffer != nullptr) return 1;
  const voxtral4b_hparams& h = c->hp;
  if (!core_kv_cache_init(c->kv, c->rt, static_cast<int>(h.llm_head_dim), capacity, static_cast<int>(h.llm_n_kv_heads),
                          static_cast<int>(h.llm_n_layers), 0)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVoxtral4bTag, "kv cache allocation failed (max_ctx=%d)", capacity);
    return 0;
  }
  if (c->params.verbosity >= 1) {
    const size_t bytes = ggml_nbytes(c->kv.k) + ggml_nbytes(c->kv.v);
    // For the log line: the cache counts as being on the CPU when that placement is chosen and a
    // CPU backend exists, or when the main backend is itself the CPU.
    const bool on_cpu = (core_kv_on_cpu() && c->rt.cpu != nullptr) || ggml_backend_is_cpu(c->rt.main);
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVoxtral4bTag,
                   "kv cache %.0f MiB k=%s v=%s (on %s, head_dim=%d max_ctx=%d n_kv=%d n_layers=%d)",
                   static_cast<double>(bytes) / (1024.0 * 1024.0), ggml_type_name(c->kv.k->type),
                   ggml_type_name(c->kv.v->type), on_cpu ? "cpu" : "gpu", static_cast<int>(h.llm_head_dim), capacity,
                   static_cast<int>(h.llm_n_kv_heads), static_cast<int>(h.llm_n_layers));
  }
  return 1;
}
