// glm-asr model loading: keys, vocabulary, weights with their checks; the beam-width
// setter, token texts and the key/value cache.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_log.h"
#include "engine/families/glm_asr/glm_asr_impl.h"

namespace {

// Each getter receives the field's present value as its fallback, so a missing key leaves the
// default from glm_asr_hparams. Nothing is judged here except the end-token count; usable_settings
// does the rest.
void read_keys(glm_asr_hparams& h, const gguf_context* meta) {
  auto u32 = [&](const char* key, uint32_t& v) { v = core_gguf_get_u32(meta, key, v); };
  u32("glmasr.audio.hidden_size", h.audio_hidden);
  u32("glmasr.audio.num_layers", h.audio_layers);
  u32("glmasr.audio.num_heads", h.audio_heads);
  u32("glmasr.audio.num_kv_heads", h.audio_kv_heads);
  u32("glmasr.audio.intermediate_size", h.audio_ffn);
  u32("glmasr.audio.num_mel_bins", h.n_mels);
  u32("glmasr.audio.max_position_embeddings", h.audio_max_pos);
  h.partial_rotary_factor = core_gguf_get_f32(meta, "glmasr.audio.partial_rotary_factor", h.partial_rotary_factor);
  u32("glmasr.llm.hidden_size", h.llm_hidden);
  u32("glmasr.llm.num_layers", h.llm_layers);
  u32("glmasr.llm.num_heads", h.llm_heads);
  u32("glmasr.llm.num_kv_heads", h.llm_kv_heads);
  u32("glmasr.llm.intermediate_size", h.llm_ffn);
  u32("glmasr.llm.vocab_size", h.vocab_size);
  u32("glmasr.llm.max_position_embeddings", h.llm_max_pos);
  h.rms_norm_eps = core_gguf_get_f32(meta, "glmasr.llm.rms_norm_eps", h.rms_norm_eps);
  u32("glmasr.audio_token_id", h.audio_token_id);
  u32("glmasr.bos_token_id", h.bos_token_id);
  u32("glmasr.num_eos_tokens", h.n_eos);
  // Capped before the loop because i indexes eos_ids and end_ids() later copies n_eos entries from
  // it. A file that declares 10 has only the keys numbered 0 to 3 read.
  h.n_eos = std::min<uint32_t>(h.n_eos, 4);
  for (uint32_t i = 0; i < h.n_eos; ++i) {
    char key[64];
    std::snprintf(key, sizeof key, "glmasr.eos_token_id_%u", i);
    h.eos_ids[i] = static_cast<int32_t>(core_gguf_get_u32(meta, key, static_cast<uint32_t>(h.eos_ids[i])));
  }
  // The guard avoids a division by zero, and usable_settings then refuses the zero head count. The
  // division truncates: a width of 100 with 3 heads gives 33, and more heads than width gives 0,
  // which is refused too.
  if (h.audio_heads > 0) h.audio_head_dim = h.audio_hidden / h.audio_heads;
  if (h.llm_heads > 0) h.llm_head_dim = h.llm_hidden / h.llm_heads;
}

// The rotated share of each encoder head: whole pairs only, at most the head.
int rotated_dims(const glm_asr_hparams& h) {
  const float f = h.partial_rotary_factor;
  // Tested before the cast below, since converting NaN or a value outside int's range is
  // undefined. -1 is the refusal that usable_settings looks for.
  if (!std::isfinite(f) || f < 0.0f || f > 1.0f) return -1;
  // With a head of 64 and a factor of 0.5 this gives 32. A head of 10 gives 5, which can't be
  // split into pairs, so the result is -1.
  const int r = static_cast<int>(static_cast<float>(h.audio_head_dim) * f);
  return r % 2 == 0 ? r : -1;
}

// Must pass before the lookups, which divide by these values. llm_kv_heads > 0 is tested ahead of
// the remainder that divides by it, and the language model's head size must be even because the
// whole head is rotated in pairs.
bool usable_settings(const glm_asr_hparams& h) {
  const bool ok = h.audio_heads > 0 && h.audio_head_dim > 0 && h.audio_hidden > 0 && h.n_mels > 0 &&
                  rotated_dims(h) >= 0 && h.llm_heads > 0 && h.llm_kv_heads > 0 && h.llm_heads % h.llm_kv_heads == 0 &&
                  h.llm_head_dim > 0 && h.llm_head_dim % 2 == 0 && h.vocab_size > 0 && std::isfinite(h.rms_norm_eps) &&
                  h.rms_norm_eps >= 0;
  if (!ok) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kGlmTag,
                   "unusable settings (audio hidden=%u heads=%u rotary=%g, llm hidden=%u heads=%u kv_heads=%u vocab=%u)",
                   h.audio_hidden, h.audio_heads, static_cast<double>(h.partial_rotary_factor), h.llm_hidden,
                   h.llm_heads, h.llm_kv_heads, h.vocab_size);
  }
  return ok;
}

// Finds the encoder and projector tensors and checks their types and shapes. look.ok stays false
// after a failed lookup, so it is tested at a few points instead of after each call, but always
// before a found tensor is dereferenced. A trailing false marks a tensor that may be absent.
bool lookup_encoder(glm_asr_context* c) {
  const glm_asr_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kGlmTag};
  glm_asr_encoder& e = c->enc;
  // A is the width of all heads together. It is below D when the head count doesn't divide the
  // hidden size, and the attention projections are checked against it. Widening the first factor
  // keeps the product from wrapping at 32 bits.
  const int64_t D = h.audio_hidden, A = int64_t{h.audio_heads} * h.audio_head_dim;
  e.conv1_w = look.get("audio.conv1.weight", core_types_float, {3, h.n_mels, D});
  e.conv1_b = look.get("audio.conv1.bias", core_types_f32, {D});
  e.conv2_w = look.get("audio.conv2.weight", core_types_float, {3, D, D});
  e.conv2_b = look.get("audio.conv2.bias", core_types_f32, {D});
  e.norm_w = look.get("audio.norm.weight", core_types_f32, {D});
  e.norm_b = look.get("audio.norm.bias", core_types_f32, {D}, false);
  if (!look.ok) return false;
  // The inner width comes from layer 0's tensor and not from the intermediate_size key, so the
  // other layers must agree with layer 0. If that tensor is missing, its required lookup in the
  // loop below fails.
  const ggml_tensor* up0 = core_gguf_try_tensor(look.tensors, "audio.blk.0.ffn.up.weight");
  const int64_t ff = up0 ? up0->ne[1] : -1;
  e.layers.assign(h.audio_layers, core_whisper_layer{});
  for (uint32_t i = 0; i < h.audio_layers; ++i) {
    core_whisper_layer& L = e.layers[i];
    auto name = [&](const char* part) { return core_gguf_format_name((std::string("audio.blk.%u.") + part).c_str(), i); };
    L.attn_norm_w = look.get(name("attn_norm.weight"), core_types_f32, {D});
    L.attn_norm_b = look.get(name("attn_norm.bias"), core_types_f32, {D}, false);
    L.attn.wq = look.get(name("attn_q.weight"), core_types_matrix, {D, A});
    L.attn.bq = look.get(name("attn_q.bias"), core_types_f32, {A}, false);
    // No bias is looked up for the key projection, while query, value and output may each have
    // one.
    L.attn.wk = look.get(name("attn_k.weight"), core_types_matrix, {D, A});
    L.attn.wv = look.get(name("attn_v.weight"), core_types_matrix, {D, A});
    L.attn.bv = look.get(name("attn_v.bias"), core_types_f32, {A}, false);
    L.attn.wo = look.get(name("attn_out.weight"), core_types_matrix, {A, D});
    L.attn.bo = look.get(name("attn_out.bias"), core_types_f32, {D}, false);
    L.ffn_norm_w = look.get(name("ffn_norm.weight"), core_types_f32, {D});
    L.ffn_norm_b = look.get(name("ffn_norm.bias"), core_types_f32, {D}, false);
    L.up_w = look.get(name("ffn.up.weight"), core_types_matrix, {D, ff});
    L.up_b = look.get(name("ffn.up.bias"), core_types_f32, {ff}, false);
    L.down_w = look.get(name("ffn.down.weight"), core_types_matrix, {ff, D});
    L.down_b = look.get(name("ffn.down.bias"), core_types_f32, {D}, false);
    if (!look.ok) return false;
  }
  // The input width is fixed at four encoder widths and -1 leaves the output width open. That
  // width is then read from the tensor and binds linear_1.bias and linear_2.
  e.proj1_w = look.get("proj.linear_1.weight", core_types_matrix, {4 * D, -1});
  if (!look.ok) return false;
  const int64_t mid = e.proj1_w->ne[1];
  e.proj1_b = look.get("proj.linear_1.bias", core_types_f32, {mid}, false);
  e.proj2_w = look.get("proj.linear_2.weight", core_types_matrix, {mid, h.llm_hidden});
  e.proj2_b = look.get("proj.linear_2.bias", core_types_f32, {h.llm_hidden}, false);
  // Can't be -1 at this point, because usable_settings has already refused such a factor.
  e.n_rot = rotated_dims(h);
  return look.ok;
}

// Maps the file's tensor names onto the shared decoder, then fills in its attention settings. It
// relies on usable_settings for a kv head count and head size above zero.
bool lookup_language_model(glm_asr_context* c) {
  const glm_asr_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kGlmTag};
  core_decoder_names names;
  names.token_embd = "llm.token_embd.weight";
  names.output_norm = "llm.norm.weight";
  names.output = "lm_head.weight";
  // %u takes the layer number. The part before it is the same prefix that glm_asr_init_from_file
  // passes to core_runtime_load.
  names.layer = "llm.blk.%u.";
  names.attn_output = "attn_out.weight";
  names.ffn_gate = "ffn.gate.weight";
  names.ffn_up = "ffn.up.weight";
  names.ffn_down = "ffn.down.weight";
  core_decoder_model& m = c->lm;
  if (!core_decoder_lookup(look, m, h.llm_layers, h.llm_hidden, h.llm_heads, h.llm_kv_heads, h.llm_head_dim, false,
                           h.vocab_size, names))
    return false;
  const int32_t hd = static_cast<int32_t>(h.llm_head_dim);
  m.rms_eps = h.rms_norm_eps;
  core_attn_params& p = m.attn;
  p.n_head = static_cast<int32_t>(h.llm_heads);
  p.n_head_kv = static_cast<int32_t>(h.llm_kv_heads);
  p.head_dim = hd;
  // The number of query heads served by each key/value head: 16 heads over 4 give 4. The division
  // is exact, since usable_settings refuses a remainder.
  p.n_rep = p.n_head / p.n_head_kv;
  p.rope_n_ctx_orig = static_cast<int32_t>(h.llm_max_pos);
  p.rope_freq_base = 10000.0f;
  p.rope_beta_fast = 0.0f;
  p.rope_beta_slow = 0.0f;
  // The usual attention scale of one over the root of the head size: 64 gives 0.125.
  p.attn_scale = 1.0f / std::sqrt(static_cast<float>(hd));
  p.gqa_mode = 0;
  p.rope_mode = GGML_ROPE_TYPE_NEOX;
  // The whole head is rotated here, unlike the encoder, where rotated_dims picks a share.
  p.n_rot = hd;
  p.flash_attn = 1;
  return true;
}

}  // namespace

std::vector<int32_t> glm_asr_context::end_ids() const {
  return std::vector<int32_t>(hp.eos_ids, hp.eos_ids + hp.n_eos);
}

glm_asr_context_params glm_asr_context_default_params() { return glm_asr_context_params{}; }

// Also serves as the cleanup for a load that stopped halfway, so it has to cope with a context
// whose cache or weights were never set up.
void glm_asr_free(glm_asr_context* c) {
  if (c == nullptr) return;
  core_kv_cache_free(c->kv);
  core_runtime_free(c->rt);
  delete c;
}

// Returns a context owned by the caller, or null after releasing whatever was built. Null params
// mean defaults, and a thread count below 1 becomes 4. Settings are judged before the runtime
// starts, and layer counts before the tables sized by them.
glm_asr_context* glm_asr_init_from_file(const char* path, const glm_asr_context_params* params) {
  auto* c = new glm_asr_context;
  if (params) c->params = *params;
  if (c->params.n_threads < 1) c->params.n_threads = 4;
  // Frees the context, so c and the reference h taken from it must not be used after this call.
  auto fail = [&]() -> glm_asr_context* {
    glm_asr_free(c);
    return nullptr;
  };
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  if (meta == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kGlmTag, "failed to open '%s'", path ? path : "(null)");
    return fail();
  }
  read_keys(c->hp, meta);
  std::vector<std::string> tokens = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  // The keys and the token strings have been copied out by now. Freeing here means that none of
  // the refusals below has to release the metadata.
  core_gguf_free(meta);
  const glm_asr_hparams& h = c->hp;
  if (!usable_settings(h)) return fail();
  if (!core_runtime_start(c->rt, kGlmTag, c->params.use_gpu, c->params.n_threads)) return fail();
  if (!core_runtime_load(c->rt, path, static_cast<int>(h.llm_layers), "llm.blk.")) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kGlmTag, "failed to load weights from '%s'", path);
    return fail();
  }
  // Has to come before the lookups: lookup_encoder allocates one entry for each layer the file
  // claims.
  if (!core_runtime_layers_fit(c->rt, h.audio_layers, h.llm_layers)) return fail();
  // a missing tensor refuses the load: the graphs need every required one
  if (!lookup_encoder(c) || !lookup_language_model(c)) return fail();
  // the output matrix has vocab_size rows now, so the table's size is backed by the file
  tokens.resize(h.vocab_size);
  c->tokens = std::move(tokens);
  // The budget follows the deeper of the two stacks, not their sum.
  if (!core_runtime_make_sched(c->rt, core_graph_budget(std::max(h.audio_layers, h.llm_layers)))) return fail();
  if (c->params.verbosity >= 1) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kGlmTag, "loaded %u audio + %u LLM layers, vocab %u", h.audio_layers,
                   h.llm_layers, h.vocab_size);
  }
  return c;
}

void glm_asr_set_beam_size(glm_asr_context* c, int beam) {
  if (c) c->params.beam_size = beam < 1 ? 1 : beam;
}

// Returns an empty string, not null, for a null context or an id out of range. The sign is tested
// before the cast, which would turn a negative id into a huge index. The text belongs to the
// context and is gone after glm_asr_free.
const char* glm_asr_token_text(glm_asr_context* c, int id) {
  if (c == nullptr || id < 0 || static_cast<size_t>(id) >= c->tokens.size()) return "";
  return c->tokens[static_cast<size_t>(id)].c_str();
}

// Sized by key/value heads, not query heads, since shared heads are stored once. A null context or
// a length below 1 gives false.
bool glm_asr_kv_init(glm_asr_context* c, int max_ctx) {
  if (c == nullptr || max_ctx < 1) return false;
  const glm_asr_hparams& h = c->hp;
  return core_kv_cache_init(c->kv, c->rt, static_cast<int>(h.llm_head_dim), max_ctx, static_cast<int>(h.llm_kv_heads),
                            static_cast<int>(h.llm_layers), c->params.verbosity);
}
