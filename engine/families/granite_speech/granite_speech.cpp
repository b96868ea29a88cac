// granite-speech model loading: keys, vocabulary, the concatenation list, weights with
// their checks, and the encoder's load-time preparations.

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_log.h"
#include "engine/families/granite_speech/granite_speech_impl.h"

namespace {

// Node budget given to core_runtime_make_sched, the last step of loading that can still fail.
constexpr int kGraphNodes = 16384;

// Each read passes the field's present value as the fallback, so a key the file lacks leaves the
// default from granite_speech_hparams in place. Nothing is judged here; usable_settings does that
// afterwards.
void read_keys(granite_speech_hparams& h, const gguf_context* meta) {
  auto u32 = [&](const char* key, uint32_t& v) {
    v = core_gguf_get_u32(meta, (std::string("granite_speech.") + key).c_str(), v);
  };
  auto f32 = [&](const char* key, float& v) {
    v = core_gguf_get_f32(meta, (std::string("granite_speech.") + key).c_str(), v);
  };
  u32("enc.n_layers", h.enc_n_layers);
  u32("enc.d_model", h.enc_d_model);
  u32("enc.n_heads", h.enc_n_heads);
  u32("enc.head_dim", h.enc_head_dim);
  u32("enc.input_dim", h.enc_input_dim);
  u32("enc.conv_kernel", h.enc_conv_kernel);
  u32("enc.ff_dim", h.enc_ff_dim);
  u32("enc.context_size", h.enc_context_size);
  u32("enc.max_pos_emb", h.enc_max_pos_emb);
  u32("proj.n_layers", h.proj_n_layers);
  u32("proj.d_model", h.proj_d_model);
  u32("proj.n_heads", h.proj_n_heads);
  u32("proj.ff_dim", h.proj_ff_dim);
  // Must stay between the proj.d_model read and the next line: it makes the projector's own width
  // the fallback. With proj.d_model 1024 and no proj.encoder_hidden_size key, the encoder width
  // becomes 1024 too.
  h.proj_encoder_hidden_size = h.proj_d_model;
  u32("proj.encoder_hidden_size", h.proj_encoder_hidden_size);
  // Kept as text for now; parse_cat_layers turns it into layer indices once the tensors have been
  // found.
  h.proj_cat_layers = core_gguf_get_str(meta, "granite_speech.proj.cat_layers", h.proj_cat_layers.c_str());
  u32("llm.n_layers", h.llm_n_layers);
  u32("llm.d_model", h.llm_d_model);
  u32("llm.n_heads", h.llm_n_heads);
  u32("llm.n_kv_heads", h.llm_n_kv_heads);
  u32("llm.head_dim", h.llm_head_dim);
  u32("llm.ff_dim", h.llm_ff_dim);
  f32("llm.rope_theta", h.llm_rope_theta);
  f32("llm.rms_norm_eps", h.llm_rms_norm_eps);
  u32("llm.vocab_size", h.llm_vocab_size);
  f32("llm.embedding_multiplier", h.llm_embedding_multiplier);
  f32("llm.attention_multiplier", h.llm_attention_multiplier);
  f32("llm.residual_multiplier", h.llm_residual_multiplier);
  f32("llm.logits_scaling", h.llm_logits_scaling);
  u32("downsample_rate", h.downsample_rate);
  u32("window_size", h.window_size);
  u32("audio_token_index", h.audio_token_index);
  u32("llm.eos_token_id", h.llm_eos_token_id);
  u32("llm.bos_token_id", h.llm_bos_token_id);
}

// Settings the graphs divide by or shape tensors with must make sense before any lookup.
bool usable_settings(const granite_speech_hparams& h) {
  // The isfinite tests are needed beside the comparisons, since a NaN would pass "!= 0".
  // llm_logits_scaling may not be zero because lookup_language_model takes its reciprocal; an
  // epsilon of exactly zero is accepted.
  const bool finite = std::isfinite(h.llm_rope_theta) && h.llm_rope_theta > 0 && std::isfinite(h.llm_rms_norm_eps) &&
                      h.llm_rms_norm_eps >= 0 && std::isfinite(h.llm_embedding_multiplier) &&
                      std::isfinite(h.llm_attention_multiplier) && std::isfinite(h.llm_residual_multiplier) &&
                      std::isfinite(h.llm_logits_scaling) && h.llm_logits_scaling != 0;
  // The order matters: && stops at the first false term, so each divisor is known to be non-zero
  // before the % or / that uses it. The head product is widened to 64 bits because 65536 * 65536
  // would wrap to 0 in 32. The window must yield at least one query: 15 / 5 gives 3 and passes, 4
  // / 5 gives 0 and is refused. llm_head_dim must be even because rotary embedding turns values in
  // pairs.
  const bool ok = finite && h.enc_input_dim == kGraniteFeatureWidth && h.enc_n_heads > 0 && h.enc_head_dim > 0 &&
                  uint64_t{h.enc_n_heads} * h.enc_head_dim == h.enc_d_model && h.enc_context_size > 0 &&
                  h.enc_context_size <= INT32_MAX && h.proj_n_heads > 0 && h.proj_d_model % h.proj_n_heads == 0 &&
                  h.proj_d_model > 0 && h.window_size > 0 && h.downsample_rate > 0 &&
                  h.window_size / h.downsample_rate > 0 && h.llm_n_heads > 0 && h.llm_n_kv_heads > 0 &&
                  h.llm_n_heads % h.llm_n_kv_heads == 0 && h.llm_head_dim > 0 && h.llm_head_dim % 2 == 0 &&
                  h.llm_d_model > 0;
  if (!ok) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kGraniteTag,
                   "unusable settings (enc d_model=%u heads=%u head_dim=%u input_dim=%u context=%u; proj d_model=%u "
                   "heads=%u window=%u downsample=%u; llm d_model=%u heads=%u kv_heads=%u head_dim=%u)",
                   h.enc_d_model, h.enc_n_heads, h.enc_head_dim, h.enc_input_dim, h.enc_context_size, h.proj_d_model,
                   h.proj_n_heads, h.window_size, h.downsample_rate, h.llm_d_model, h.llm_n_heads, h.llm_n_kv_heads,
                   h.llm_head_dim);
  }
  return ok;
}

// A token's position in the array is its id, and a merge's position is its rank, so neither array
// may be reordered or filtered on the way in.
void read_vocab(granite_speech_context* c, const gguf_context* meta) {
  c->tokens = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  // emplace keeps the first entry for a repeated text: for "a", "b", "a" the text "a" maps to 0,
  // while tokens still holds all three. The merges loop below assigns instead, so there the last
  // rank wins.
  for (size_t i = 0; i < c->tokens.size(); ++i) c->token_to_id.emplace(c->tokens[i], static_cast<int32_t>(i));
  const std::vector<std::string> merges = core_gguf_get_str_array(meta, "tokenizer.ggml.merges");
  for (size_t i = 0; i < merges.size(); ++i) c->merges[merges[i]] = static_cast<int32_t>(i);
  // Derived from token_to_id, so it has to follow the loop that fills that map.
  c->specials = core_bpe_specials(c->token_to_id);
  if (c->params.verbosity >= 1) {
    if (!c->tokens.empty())
      sonus_log_from(GGML_LOG_LEVEL_INFO, kGraniteTag, "loaded %d vocab tokens", static_cast<int>(c->tokens.size()));
    if (!merges.empty())
      sonus_log_from(GGML_LOG_LEVEL_INFO, kGraniteTag, "loaded %d BPE merges", static_cast<int>(merges.size()));
  }
}

// An empty result means the encoder hands on its final output alone; granite_encoder_width relies
// on that reading.
void parse_cat_layers(granite_speech_context* c) {
  c->cat_layers = core_granite_layer_list(c->hp.proj_cat_layers, kGraniteTag, "cat_layers");
  if (!c->cat_layers.empty() && c->params.verbosity >= 1) {
    std::string list;
    for (size_t i = 0; i < c->cat_layers.size(); ++i) {
      if (i) list.push_back(',');
      list += std::to_string(c->cat_layers[i]);
    }
    sonus_log(GGML_LOG_LEVEL_INFO,
              "granite_speech: PLUS variant — concatenating encoder layers [%s] + final → projector input width = %u\n",
              list.c_str(), c->hp.proj_encoder_hidden_size);
  }
}

bool lookup_encoder(granite_speech_context* c) {
  const granite_speech_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kGraniteTag};
  // The sizes go into enc before the call because core_granite_lookup is handed only the lookup
  // object and enc, not the hparams.
  c->enc.dims = {
      h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_head_dim, h.enc_context_size, h.enc_max_pos_emb, -1};
  return core_granite_lookup(look, c->enc);
}

// look.ok gathers the outcome of a whole group of lookups, so it is tested once after the shared
// tensors and once per layer rather than after each get.
bool lookup_projector(granite_speech_context* c) {
  const granite_speech_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kGraniteTag};
  // Q is the number of query rows per window, by integer division: a window of 15 at rate 5 gives
  // 3. usable_settings has already ensured that it is at least 1.
  const int64_t pd = h.proj_d_model, ew = h.proj_encoder_hidden_size, Q = h.window_size / h.downsample_rate;
  granite_projector& p = c->proj;
  // every window reads exactly Q rows of output, so the model must hold Q queries
  p.query = look.get("proj.query", core_types_f32, {pd, Q});
  p.ln = {look.get("proj.ln.weight", core_types_f32, {pd}, false),
          look.get("proj.ln.bias", core_types_f32, {pd}, false)};
  p.linear = {look.get("proj.linear.weight", core_types_matrix, {pd, h.llm_d_model}),
              look.get("proj.linear.bias", core_types_f32, {h.llm_d_model}, false)};
  if (!look.ok) return false;
  p.layers.assign(h.proj_n_layers, granite_proj_layer{});
  for (uint32_t i = 0; i < h.proj_n_layers; ++i) {
    granite_proj_layer& L = p.layers[i];
    // The part is joined into the format string first and the layer number is filled in after, so
    // "sa_query.weight" for layer 2 becomes "proj.blk.2.sa_query.weight". A part must therefore
    // contain no percent sign.
    auto name = [&](const std::string& part) { return core_gguf_format_name(("proj.blk.%u." + part).c_str(), i); };
    // Shapes follow ggml's order, input width first; the bias has one value per output.
    auto linear = [&](const char* part, int64_t in, int64_t out) {
      return granite_linear{look.get(name(std::string(part) + ".weight"), core_types_matrix, {in, out}),
                            look.get(name(std::string(part) + ".bias"), core_types_f32, {out}, false)};
    };
    auto norm = [&](const char* part) {
      return granite_norm{look.get(name(std::string(part) + ".weight"), core_types_f32, {pd}, false),
                          look.get(name(std::string(part) + ".bias"), core_types_f32, {pd}, false)};
    };
    L.sa_query = linear("sa_query", pd, pd);
    L.sa_key = linear("sa_key", pd, pd);
    L.sa_value = linear("sa_value", pd, pd);
    L.sa_out = linear("sa_out", pd, pd);
    L.sa_norm = norm("sa_norm");
    L.ca_query = linear("ca_query", pd, pd);
    // Cross-attention takes its keys and values from encoder rows, so these two matrices go from
    // ew to pd, while the queries start from the projector's own width.
    L.ca_key = linear("ca_key", ew, pd);
    L.ca_value = linear("ca_value", ew, pd);
    L.ca_out = linear("ca_out", pd, pd);
    L.ca_norm = norm("ca_norm");
    // The feed-forward width comes from the tensor itself, not from proj_ff_dim. An ffn_up.weight
    // of {1024, 4096} gives ff = 4096, and ffn_down is then looked up as {4096, 1024}. If the
    // tensor is absent, ff is -1 and both lookups below are still made.
    const ggml_tensor* up = core_gguf_try_tensor(look.tensors, name("ffn_up.weight").c_str());
    const int64_t ff = up && up->ne[1] > 0 ? up->ne[1] : -1;
    L.ffn_up = linear("ffn_up", pd, ff);
    L.ffn_down = linear("ffn_down", ff, pd);
    L.ffn_norm = norm("ffn_norm");
    if (!look.ok) return false;
  }
  return true;
}

// Finds the decoder's tensors first, then copies the scaling and attention settings into the
// model, so on a false return those settings have not been set.
bool lookup_language_model(granite_speech_context* c) {
  const granite_speech_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kGraniteTag};
  core_decoder_model& m = c->lm;
  // the logits row is vocab_size long, so the output matrix must have that many rows
  if (!core_decoder_lookup(look, m, h.llm_n_layers, h.llm_d_model, h.llm_n_heads, h.llm_n_kv_heads, h.llm_head_dim,
                           false, h.llm_vocab_size))
    return false;
  const int64_t hd = h.llm_head_dim;
  m.rms_eps = h.llm_rms_norm_eps;
  m.embed_scale = h.llm_embedding_multiplier;
  m.residual_scale = h.llm_residual_multiplier;
  // Stored as a factor to multiply by: a logits scaling of 8 becomes 0.125.
  m.logit_scale = 1.0f / h.llm_logits_scaling;
  core_attn_params& p = m.attn;
  p.n_head = static_cast<int32_t>(h.llm_n_heads);
  p.n_head_kv = static_cast<int32_t>(h.llm_n_kv_heads);
  p.head_dim = static_cast<int32_t>(hd);
  // How many query heads share one key/value head, for example 16 / 4 = 4. usable_settings has
  // refused counts that do not divide evenly.
  p.n_rep = p.n_head / p.n_head_kv;
  p.rope_n_ctx_orig = 0;
  p.rope_freq_base = h.llm_rope_theta;
  p.rope_beta_fast = 0.0f;
  p.rope_beta_slow = 0.0f;
  p.attn_scale = h.llm_attention_multiplier;
  p.norm_eps = 0.0f;
  p.gqa_mode = 2;
  p.rope_mode = GGML_ROPE_TYPE_NEOX;
  // The rotation covers the whole head, not a part of it.
  p.n_rot = static_cast<int32_t>(hd);
  // Fixed here; params.flash_attn is not consulted.
  p.flash_attn = 1;
  return true;
}

}  // namespace

// One encoder width for each listed layer plus one for the final output: with d_model 1024 and two
// listed layers the result is 3072, with none 1024. Correct only after parse_cat_layers has run,
// and c must not be null.
int granite_encoder_width(const granite_speech_context* c) {
  return static_cast<int>(c->hp.enc_d_model) * static_cast<int>(c->cat_layers.empty() ? 1 : c->cat_layers.size() + 1);
}

granite_speech_context_params granite_speech_default_params() { return granite_speech_context_params{}; }

// Also the clean-up for a load that stopped halfway, so it can meet a context whose later members
// were never filled. The members are released before the context that holds them is deleted.
void granite_speech_free(granite_speech_context* c) {
  if (c == nullptr) return;
  core_kv_cache_free(c->kv);
  core_granite_encoder_free(c->enc);
  core_runtime_free(c->rt);
  delete c;
}

// Runs from cheap to costly: metadata, settings check, backends, weights, tensor lookups, encoder
// preparation, scheduler. Each step uses what the earlier ones stored in c. Every failure leaves
// through fail(), which frees the partly built context and returns null; on success the caller
// owns the result and releases it with granite_speech_free. Null params mean the defaults.
granite_speech_context* granite_speech_init_from_file(const char* path, const granite_speech_context_params* params) {
  auto* c = new granite_speech_context;
  if (params) c->params = *params;
  if (c->params.n_threads < 1) c->params.n_threads = 4;
  auto fail = [&]() -> granite_speech_context* {
    granite_speech_free(c);
    return nullptr;
  };
  // the file first: a file that is no model costs no backends
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  if (meta == nullptr) return fail();
  read_keys(c->hp, meta);
  read_vocab(c, meta);
  // Keys and vocabulary are in c by now, so the metadata can go before the first check that may
  // return, and no later failure path has to free it.
  core_gguf_free(meta);
  if (!usable_settings(c->hp)) return fail();
  if (!core_runtime_start(c->rt, kGraniteTag, c->params.use_gpu, c->params.n_threads)) return fail();
  if (!core_runtime_load(c->rt, path, static_cast<int>(c->hp.llm_n_layers))) return fail();
  // More layers than the file has tensors cannot be real; looking them up would only waste.
  const size_t n_tensors = c->rt.weights.tensors.size();
  if (c->hp.enc_n_layers > n_tensors || c->hp.proj_n_layers > n_tensors || c->hp.llm_n_layers > n_tensors) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kGraniteTag,
                   "layer counts (enc %u, proj %u, llm %u) exceed the file's %zu tensors", c->hp.enc_n_layers,
                   c->hp.proj_n_layers, c->hp.llm_n_layers, n_tensors);
    return fail();
  }
  // Needs the weights loaded above. || stops at the first group that fails, so later groups are
  // not searched.
  if (!lookup_encoder(c) || !lookup_projector(c) || !lookup_language_model(c)) return fail();
  parse_cat_layers(c);
  granite_speech_prepare_encoder(c);
  if (!core_runtime_make_sched(c->rt, kGraphNodes)) return fail();
  // Verbosity silences only the informational lines; the error messages above are logged at any
  // level.
  if (c->params.verbosity >= 1) {
    const granite_speech_hparams& h = c->hp;
    sonus_log_from(GGML_LOG_LEVEL_INFO, kGraniteTag,
                   "loaded %s (enc %u layers, proj %u layers, llm %u layers, vocab %u)", path, h.enc_n_layers,
                   h.proj_n_layers, h.llm_n_layers, h.llm_vocab_size);
  }
  return c;
}

// The id is the one read from the audio_token_index key, or the hparams default if the file has no
// such key.
int32_t granite_speech_audio_token_id(const granite_speech_context* c) {
  return c ? static_cast<int32_t>(c->hp.audio_token_index) : -1;
}

int32_t granite_speech_eos_id(const granite_speech_context* c) {
  return c ? static_cast<int32_t>(c->hp.llm_eos_token_id) : -1;
}
