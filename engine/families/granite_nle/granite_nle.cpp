// granite-nle model loading: keys, the two vocabularies, the encoder layer list, weights
// with their checks, the encoder's load-time preparations, and the family's row.

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/gguf_keys.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/core/sonus_session.h"
#include "engine/families/granite_nle/granite_nle_impl.h"

namespace {

// Turns a model file into a ready granite_nle_context and gives the engine a row of four functions
// to use it through. Loading runs in a fixed order: the metadata fills hp, the vocabularies and
// the layer list, the settings are checked, then the backends start, the weights load and the
// lookups bind tensors into the context; the encoder's preparation and the scheduler come last.
// Later steps lean on what earlier ones stored there, as the lookups take their expected shapes
// from hp. A step that reports failure frees the partly built context and the caller gets null.
constexpr int kGraphNodes = 16384;
// what the projector's and the editing pass's graphs can hold within that budget
constexpr uint32_t kMostEncoderOutputs = 1024, kMostProjectorLayers = 256, kMostLlmLayers = 400;

using H = granite_nle_hparams;
using G = core_key_get;
// Each row ties a metadata key to a member of hp, with a number and a getter; the one string row
// leaves the number at 0 and carries its text in a fifth field. The values repeat the initial
// values in granite_nle_hparams, so a change to one belongs in the other too.
const core_key_row<H> kKeys[] = {
    {"granite_nle.enc.n_layers", &H::enc_n_layers, 16, G::u32},
    {"granite_nle.enc.d_model", &H::enc_d_model, 1024, G::u32},
    {"granite_nle.enc.n_heads", &H::enc_n_heads, 8, G::u32},
    {"granite_nle.enc.head_dim", &H::enc_head_dim, 128, G::u32},
    {"granite_nle.enc.input_dim", &H::enc_input_dim, 160, G::u32},
    {"granite_nle.enc.conv_kernel", &H::enc_conv_kernel, 15, G::u32},
    {"granite_nle.enc.ff_dim", &H::enc_ff_dim, 4096, G::u32},
    {"granite_nle.enc.context_size", &H::enc_context_size, 200, G::u32},
    {"granite_nle.enc.max_pos_emb", &H::enc_max_pos_emb, 512, G::u32},
    {"granite_nle.enc.ctc_vocab", &H::enc_ctc_vocab, 348, G::u32},
    {"granite_nle.enc.bpe_vocab", &H::enc_bpe_vocab, 100353, G::u32},
    {"granite_nle.enc.bpe_pooling_window", &H::enc_bpe_pooling_window, 4, G::u32},
    {"granite_nle.enc.self_conditioning_layer", &H::enc_self_conditioning_layer, 8, G::u32},
    {"granite_nle.proj.num_encoder_layers", &H::proj_num_encoder_layers, 4, G::u32},
    {"granite_nle.proj.encoder_dim", &H::proj_encoder_dim, 1024, G::u32},
    {"granite_nle.proj.hidden_size", &H::proj_hidden_size, 2048, G::u32},
    {"granite_nle.proj.llm_dim", &H::proj_llm_dim, 2048, G::u32},
    {"granite_nle.proj.n_layers", &H::proj_n_layers, 2, G::u32},
    {"granite_nle.proj.n_heads", &H::proj_n_heads, 32, G::u32},
    {"granite_nle.proj.block_size", &H::proj_block_size, 15, G::u32},
    {"granite_nle.proj.downsample_rate", &H::proj_downsample_rate, 5, G::u32},
    {"granite_nle.proj.mlp_ratio", &H::proj_mlp_ratio, 2, G::u32},
    {"granite_nle.proj.attn_bias", &H::proj_attn_bias, 1, G::boolean},
    {"granite_nle.proj.mlp_bias", &H::proj_mlp_bias, 1, G::boolean},
    {"granite_nle.proj.layernorm_eps", &H::proj_layernorm_eps, 1e-6, G::f32},
    {"granite_nle.proj.encoder_layer_indices", &H::proj_encoder_layer_indices, 0, G::str, "4,8,12,-1"},
    {"granite_nle.llm.n_layers", &H::llm_n_layers, 40, G::u32},
    {"granite_nle.llm.d_model", &H::llm_d_model, 2048, G::u32},
    {"granite_nle.llm.n_heads", &H::llm_n_heads, 16, G::u32},
    {"granite_nle.llm.n_kv_heads", &H::llm_n_kv_heads, 4, G::u32},
    {"granite_nle.llm.head_dim", &H::llm_head_dim, 128, G::u32},
    {"granite_nle.llm.ff_dim", &H::llm_ff_dim, 4096, G::u32},
    {"granite_nle.llm.rope_theta", &H::llm_rope_theta, 10000.0, G::f32},
    {"granite_nle.llm.rms_norm_eps", &H::llm_rms_norm_eps, 1e-5, G::f32},
    {"granite_nle.llm.vocab_size", &H::llm_vocab_size, 100352, G::u32},
    {"granite_nle.llm.embedding_multiplier", &H::llm_embedding_multiplier, 12.0, G::f32},
    {"granite_nle.llm.attention_multiplier", &H::llm_attention_multiplier, 0.0078125, G::f32},
    {"granite_nle.llm.residual_multiplier", &H::llm_residual_multiplier, 0.22, G::f32},
    {"granite_nle.llm.logits_scaling", &H::llm_logits_scaling, 8.0, G::f32},
    {"granite_nle.llm.eos_token_id", &H::llm_eos_token_id, 100257, G::u32},
    {"granite_nle.llm.bos_token_id", &H::llm_bos_token_id, 100257, G::u32},
    {"granite_nle.llm.pad_token_id", &H::llm_pad_token_id, 100256, G::u32},
    {"granite_nle.llm.tie_word_embeddings", &H::llm_tie_word_embeddings, 1, G::boolean},
    {"granite_nle.scale_projected_embeddings", &H::scale_projected_embeddings, 1, G::boolean},
};

// The encoder output's width as the layer list makes it.
int64_t encoder_width(const granite_nle_context* c) {
  // An empty list counts as one output, so the width is then that of a single layer. With the
  // default four entries and d_model 1024 it is 4 × 1024 = 4096. The sum is done in 64 bits
  // because both factors come from the file.
  const int64_t entries = c->layer_list.empty() ? 1 : static_cast<int64_t>(c->layer_list.size());
  return entries * c->hp.enc_d_model;
}

// What the graphs divide by, reshape with or slice by must hold before any tensor is read.
bool usable_settings(const granite_nle_context* c) {
  const H& h = c->hp;
  // The isfinite tests are not covered by the comparisons: infinity passes "> 0", and NaN passes
  // "!= 0". The attention and residual multipliers may be zero or negative, so finiteness is their
  // whole test.
  const bool finite = std::isfinite(h.llm_rope_theta) && h.llm_rope_theta > 0 && std::isfinite(h.llm_rms_norm_eps) &&
                      h.llm_rms_norm_eps >= 0 && std::isfinite(h.llm_embedding_multiplier) &&
                      h.llm_embedding_multiplier != 0 && std::isfinite(h.llm_attention_multiplier) &&
                      std::isfinite(h.llm_residual_multiplier) && std::isfinite(h.proj_layernorm_eps) &&
                      h.proj_layernorm_eps >= 0;
  // Order matters inside the chain: a head count is tested for zero before it is used as a
  // divisor. Products are widened to 64 bits because 65536 × 65536 would wrap to 0 in 32. A block
  // at least as long as the downsample rate gives one query or more per window (15 / 5 = 3), the
  // language model's head size is even because rotary embedding turns values in pairs, and the
  // INT32_MAX bounds keep later casts to int in range.
  const bool ok =
      finite && h.enc_input_dim == kGraniteFeatureWidth && h.enc_n_heads > 0 && h.enc_head_dim > 0 &&
      uint64_t{h.enc_n_heads} * h.enc_head_dim == h.enc_d_model && h.enc_context_size > 0 &&
      h.enc_context_size <= INT32_MAX && h.enc_bpe_pooling_window > 0 && h.enc_bpe_pooling_window <= INT32_MAX &&
      h.proj_n_heads > 0 && h.proj_hidden_size > 0 && h.proj_hidden_size % h.proj_n_heads == 0 &&
      h.proj_downsample_rate > 0 && h.proj_block_size >= h.proj_downsample_rate && h.proj_block_size <= INT32_MAX &&
      h.proj_llm_dim == h.llm_d_model && h.llm_n_heads > 0 && h.llm_n_kv_heads > 0 &&
      h.llm_n_heads % h.llm_n_kv_heads == 0 && h.llm_head_dim > 0 && h.llm_head_dim % 2 == 0 && h.llm_d_model > 0 &&
      uint64_t{h.proj_num_encoder_layers} * h.proj_encoder_dim == static_cast<uint64_t>(encoder_width(c)) &&
      h.proj_num_encoder_layers <= kMostEncoderOutputs && h.proj_n_layers <= kMostProjectorLayers &&
      h.llm_n_layers <= kMostLlmLayers;
  // The message leaves out the float settings and the projector's and language model's layer
  // counts, so if the numbers shown all meet the rules above, the cause is one of those.
  if (!ok) {
    sonus_log_from(
        GGML_LOG_LEVEL_ERROR, kNleTag,
        "unusable settings (enc d_model=%u heads=%u head_dim=%u input_dim=%u context=%u pooling=%u; proj "
        "K=%u D=%u (encoder width %lld) hidden=%u heads=%u block=%u downsample=%u llm_dim=%u; llm d_model=%u "
        "heads=%u kv_heads=%u head_dim=%u)",
        h.enc_d_model, h.enc_n_heads, h.enc_head_dim, h.enc_input_dim, h.enc_context_size, h.enc_bpe_pooling_window,
        h.proj_num_encoder_layers, h.proj_encoder_dim, static_cast<long long>(encoder_width(c)), h.proj_hidden_size,
        h.proj_n_heads, h.proj_block_size, h.proj_downsample_rate, h.proj_llm_dim, h.llm_d_model, h.llm_n_heads,
        h.llm_n_kv_heads, h.llm_head_dim);
  }
  return ok;
}

// Must run while the metadata is still open; what it needs is copied into the context. A file
// without the CTC list is accepted and leaves ctc_vocab empty.
void read_vocab(granite_nle_context* c, const gguf_context* meta) {
  // The type is tested as well as the presence, because gguf's string getter asserts when the
  // value has another type.
  const int64_t key = gguf_find_key(meta, "granite_nle.ctc.vocab");
  if (key >= 0 && gguf_get_kv_type(meta, key) == GGUF_TYPE_STRING) {
    // every piece counts, the empty one after a final line feed too
    const std::string text = gguf_get_val_str(meta, key);
    size_t start = 0;
    // A piece's position is its class number, so empty pieces have to stay: "a\n\nb" gives "a",
    // "", "b" with "b" at 2, and skipping the empty one would move it to 1. The text after the
    // last line feed is pushed once the loop ends.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      c->ctc_vocab.push_back(text.substr(start, nl - start));
    c->ctc_vocab.push_back(text.substr(start));
    if (c->params.verbosity >= 1)
      sonus_log_from(GGML_LOG_LEVEL_INFO, kNleTag, "loaded %zu CTC vocab entries", c->ctc_vocab.size());
  }
  core_bpe_vocab& v = c->vocab;
  v.tokens = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  // emplace keeps the first id when the same token text occurs twice, while the merges below
  // assign, so there a repeated pair ends with its last rank.
  for (size_t i = 0; i < v.tokens.size(); ++i) v.token_to_id.emplace(v.tokens[i], static_cast<int32_t>(i));
  const std::vector<std::string> merges = core_gguf_get_str_array(meta, "tokenizer.ggml.merges");
  for (size_t i = 0; i < merges.size(); ++i) v.merges[merges[i]] = static_cast<int32_t>(i);
}

// Needs hp from the key table, and must come before usable_settings, which takes the encoder's
// width from the length of this list.
void read_layer_list(granite_nle_context* c) {
  // Capped one below the largest int so that n + 1 in the loop below cannot overflow, whatever
  // layer count the file gives.
  const int n = static_cast<int>(std::min<uint32_t>(c->hp.enc_n_layers, INT32_MAX - 1));
  c->layer_list = core_granite_layer_list(c->hp.proj_encoder_layer_indices, kNleTag, "encoder_layer_indices");
  // The entries are rewritten in place. With 16 layers, n + 1 is 17, so "4,8,12,-1" becomes 4, 8,
  // 12, 16, and -2 would become 15.
  for (int& v : c->layer_list)
    if (v < 0) v += n + 1;  // -1 names the last layer
  if (c->params.verbosity >= 1) {
    std::string list;
    for (size_t i = 0; i < c->layer_list.size(); ++i)
      list += sonus_format_string("%s%d", i ? "," : "", c->layer_list[i]);
    sonus_log_from(GGML_LOG_LEVEL_INFO, kNleTag, "encoder_layer_indices=[%s] (normalised; n_layers=%d)", list.c_str(),
                   n);
  }
}

bool lookup_encoder(granite_nle_context* c) {
  const H& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kNleTag};
  // The dimensions are set before the lookup because core_granite_lookup receives just the encoder
  // and must find them there. The values are positional, so their order has to follow the
  // struct's.
  c->enc.dims = {h.enc_n_layers,     h.enc_d_model,     h.enc_n_heads,  h.enc_head_dim,
                 h.enc_context_size, h.enc_max_pos_emb, h.enc_ctc_vocab};
  if (!core_granite_lookup(look, c->enc)) return false;
  // The head's two tensors are optional, unlike a failed encoder lookup above. Without the weight,
  // w stays null and bpe_head returns before scoring anything.
  c->bpe_out.w = look.get("enc.bpe_out.weight", core_types_matrix, {h.enc_d_model, h.enc_bpe_vocab}, false);
  c->bpe_out.b = look.get("enc.bpe_out.bias", core_types_f32, {h.enc_bpe_vocab}, false);
  return look.ok;
}

// The projector is bound when its main tensors are there; then every other one must fit.
bool lookup_projector(granite_nle_context* c) {
  const H& h = c->hp;
  const auto& tensors = c->rt.weights.tensors;
  // A missing main tensor is not an error: the function returns true with proj untouched, so the
  // file still loads and describe reports the projector as false.
  for (const char* name : {"proj.layer_proj.weight", "proj.query", "proj.window_positions", "proj.out_linear.weight"})
    if (core_gguf_try_tensor(tensors, name) == nullptr) return true;
  core_tensor_lookup look{tensors, kNleTag};
  const int64_t K = h.proj_num_encoder_layers, D = h.proj_encoder_dim, hid = h.proj_hidden_size;
  // Q is the number of queries per window, by whole division: 15 / 5 = 3. usable_settings has
  // already ruled out a zero divisor and a Q of zero.
  const int64_t B = h.proj_block_size, Q = B / h.proj_downsample_rate;
  granite_nle_projector& p = c->proj;
  // Looks up a weight and its bias together. The last dimension is the output size and so the
  // bias's length: {4096, 2048} asks for a bias of 2048, and a norm's {1024} for one of 1024. The
  // required flag covers the weight alone; a bias may be absent for every caller.
  auto affine = [&](const std::string& name, std::initializer_list<int64_t> shape, bool required) {
    const int64_t out = *(shape.end() - 1);
    return core_affine{
        look.get(name + ".weight", shape.size() == 1 ? core_types_f32 : core_types_matrix, shape, required),
        look.get(name + ".bias", core_types_f32, {out}, false)};
  };
  p.layer_norms.clear();
  // An entry is pushed even when the norm is absent, so index k keeps meaning the k-th
  // concatenated encoder output.
  for (int64_t k = 0; k < K; ++k)
    p.layer_norms.push_back(affine(core_gguf_format_name("proj.layer_norm.%u", static_cast<uint32_t>(k)), {D}, false));
  p.layer_proj = affine("proj.layer_proj", {K * D, hid}, true);
  p.query = look.get("proj.query", core_types_f32, {hid, Q});
  p.window_positions = look.get("proj.window_positions", core_types_f32, {hid, B});
  p.out_norm = affine("proj.out_norm", {hid}, false);
  p.out_linear = affine("proj.out_linear", {hid, h.proj_llm_dim}, true);
  if (!look.ok) return false;
  p.layers.assign(h.proj_n_layers, granite_nle_proj_layer{});
  for (uint32_t i = 0; i < h.proj_n_layers; ++i) {
    granite_nle_proj_layer& L = p.layers[i];
    auto name = [&](const char* part) {
      return core_gguf_format_name((std::string("proj.blk.%u.") + part).c_str(), i);
    };
    L.attn_norm = affine(name("attn_norm"), {hid}, false);
    L.attn_q = affine(name("attn_q"), {hid, hid}, true);
    L.attn_k = affine(name("attn_k"), {hid, hid}, true);
    L.attn_v = affine(name("attn_v"), {hid, hid}, true);
    L.attn_o = affine(name("attn_o"), {hid, hid}, true);
    L.mlp_norm = affine(name("mlp_norm"), {hid}, false);
    // The feed-forward width is read from the first matrix itself, not from the mlp_ratio key. If
    // fc1 is 2048 × 4096, ff is 4096 and fc2 must be 4096 × 2048. Without fc1 the width is -1, and
    // the required lookup of fc1 is what reports the problem.
    const ggml_tensor* fc1 = core_gguf_try_tensor(tensors, name("mlp_fc1.weight").c_str());
    const int64_t ff = fc1 && fc1->ne[1] > 0 ? fc1->ne[1] : -1;
    L.mlp_fc1 = affine(name("mlp_fc1"), {hid, ff}, true);
    L.mlp_fc2 = affine(name("mlp_fc2"), {ff, hid}, true);
    if (!look.ok) return false;
  }
  return true;
}

// The language model is bound when its embedding table and final norm are there; the
// table is also the output matrix, so it must have a row per logit.
bool lookup_language_model(granite_nle_context* c) {
  const H& h = c->hp;
  const auto& tensors = c->rt.weights.tensors;
  // As with the projector, absence counts as success: lm.token_embd stays null and describe shows
  // "llm":false. Once both tensors are there, any lookup failure below stops the load.
  if (!core_gguf_try_tensor(tensors, "llm.token_embd.weight") || !core_gguf_try_tensor(tensors, "llm.norm.weight"))
    return true;
  core_tensor_lookup look{tensors, kNleTag};
  core_decoder_names names;
  names.token_embd = "llm.token_embd.weight";
  names.output_norm = "llm.norm.weight";
  names.output = "llm.token_embd.weight";
  names.layer = "llm.blk.%u.";
  names.attn_output = "attn_o.weight";
  core_decoder_model& m = c->lm;
  if (!core_decoder_lookup(look, m, h.llm_n_layers, h.llm_d_model, h.llm_n_heads, h.llm_n_kv_heads, h.llm_head_dim,
                           false, h.llm_vocab_size, names))
    return false;
  // the filler slots are looked up in the table
  if (h.llm_eos_token_id >= h.llm_vocab_size) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kNleTag, "eos id %u is outside the vocabulary of %u", h.llm_eos_token_id,
                   h.llm_vocab_size);
    return false;
  }
  m.rms_eps = h.llm_rms_norm_eps;
  m.embed_scale = h.llm_embedding_multiplier;
  m.residual_scale = h.llm_residual_multiplier;
  core_attn_params& p = m.attn;
  p.n_head = static_cast<int32_t>(h.llm_n_heads);
  p.n_head_kv = static_cast<int32_t>(h.llm_n_kv_heads);
  p.head_dim = static_cast<int32_t>(h.llm_head_dim);
  // Exact, because usable_settings demands that the key/value heads divide the query heads: 16 / 4
  // = 4 query heads share each key/value head.
  p.n_rep = p.n_head / p.n_head_kv;
  p.rope_n_ctx_orig = 0;
  p.rope_freq_base = h.llm_rope_theta;
  p.rope_beta_fast = 0.0f;
  p.rope_beta_slow = 0.0f;
  // The scale comes from the file instead of being worked out from the head size. The default
  // 0.0078125 equals 1/128, whereas the usual one over the square root of a 128-wide head would be
  // about 0.088.
  p.attn_scale = h.llm_attention_multiplier;
  p.rope_mode = GGML_ROPE_TYPE_NEOX;
  // The whole head is rotated, which is why usable_settings insists on an even head size.
  p.n_rot = static_cast<int32_t>(h.llm_head_dim);
  p.flash_attn = 1;
  return true;
}

void prepare_encoder(granite_nle_context* c) {
  // Works on the tensors that lookup_encoder bound, so it has to follow it. It runs at every
  // verbosity; the early return after it skips the log lines alone.
  const core_granite_prepared done = core_granite_prepare(c->enc, c->rt);
  if (c->params.verbosity < 1) return;
  const H& h = c->hp;
  sonus_log_from(GGML_LOG_LEVEL_INFO, kNleTag, "BN folded for %d encoder layers", done.folded);
  sonus_log_from(GGML_LOG_LEVEL_INFO, kNleTag, "RPE lookup precomputed (%u layers × %u × %u × %u)", h.enc_n_layers,
                 h.enc_context_size, h.enc_context_size, h.enc_head_dim);
}

}  // namespace

granite_nle_context_params granite_nle_default_params() { return granite_nle_context_params{}; }

// Accepts null and also contexts whose loading stopped halfway, since the loader's fail path calls
// it at any stage, even before the runtime has started. The encoder is released before the runtime
// because its preparation was made with that runtime.
void granite_nle_free(granite_nle_context* c) {
  if (c == nullptr) return;
  core_granite_encoder_free(c->enc);
  core_runtime_free(c->rt);
  delete c;
}

granite_nle_context* granite_nle_init_from_file(const char* path, granite_nle_context_params params) {
  auto* c = new granite_nle_context;
  c->params = params;
  if (c->params.n_threads < 1) c->params.n_threads = 4;
  // The common exit for failures from here on: the context owns what has been built so far, so
  // freeing it is enough. The metadata handle is not part of the context, so no failure return may
  // come between its opening and its release.
  auto fail = [&]() -> granite_nle_context* {
    granite_nle_free(c);
    return nullptr;
  };
  // the file first: a file that is no model costs no backends
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  if (meta == nullptr) return fail();
  core_read_key_table<H>(meta, c->hp, kKeys, core_key_mode::loose, kNleTag);
  read_vocab(c, meta);
  // The keys and vocabularies are copied by now and nothing below touches meta. A new key has to
  // be read above this line.
  core_gguf_free(meta);
  read_layer_list(c);
  // Sits before the runtime starts, so bad settings are turned down before any backend is set up
  // or weight read, and the lookups can divide by these values without testing them again.
  if (!usable_settings(c)) return fail();
  // no layer of this family moves to another backend
  if (!core_runtime_start(c->rt, kNleTag, c->params.use_gpu, c->params.n_threads) ||
      !core_runtime_load(c->rt, path, 0)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kNleTag, "failed to load weights from %s", path);
    return fail();
  }
  // The layer counts come from the file, and the lookups build lists from them, one entry per
  // layer, so they are tested before those lists are sized. enc_n_layers matters most here, as
  // usable_settings sets no cap on it.
  if (!core_runtime_layers_fit(c->rt, c->hp.enc_n_layers, c->hp.llm_n_layers) ||
      !core_runtime_layers_fit(c->rt, c->hp.proj_n_layers, c->hp.proj_num_encoder_layers))
    return fail();
  if (!lookup_encoder(c) || !lookup_projector(c) || !lookup_language_model(c)) return fail();
  prepare_encoder(c);
  // The node budget is shared out over the layers: 400 language model layers leave about 40 nodes
  // each, and 256 projector layers leave 64. Raising a layer cap or adding operations per layer
  // means looking at kGraphNodes as well.
  if (!core_runtime_make_sched(c->rt, kGraphNodes)) return fail();
  if (c->params.verbosity >= 1) {
    const H& h = c->hp;
    sonus_log_from(GGML_LOG_LEVEL_INFO, kNleTag, "loaded %s (enc %u layers, proj %u layers, llm %u layers, vocab %u)",
                   path, h.enc_n_layers, h.proj_n_layers, h.llm_n_layers, h.llm_vocab_size);
  }
  return c;
}

namespace {

// An unchecked cast: the pointer must be one that open returned.
granite_nle_context* as(void* ctx) { return static_cast<granite_nle_context*>(ctx); }

// Starts from the family's defaults and overrides just the values the request marks as given, so
// an unset field cannot replace a default with zero. A thread count given as 0 is still turned
// into 4 by the loader.
void* open(const sonus_open_request& request) {
  granite_nle_context_params p = granite_nle_default_params();
  if (request.has_threads) p.n_threads = request.n_threads;
  if (request.has_verbosity) p.verbosity = request.verbosity;
  if (request.has_use_gpu) p.use_gpu = request.use_gpu;
  return granite_nle_init_from_file(request.model_path, p);
}

void close(void* ctx) { granite_nle_free(as(ctx)); }

// Works from the samples alone; the session and the call's options play no part. A null text
// becomes a null result, while an empty text still makes a result, so silence and failure stay
// apart.
sonus_result* transcribe(sonus_session&, void* ctx, const float* samples, int n, const sonus_call&) {
  char* text = granite_nle_transcribe(as(ctx), samples, n);
  return text ? sonus::text_only_result(n, text) : nullptr;
}

// Builds the JSON by hand, so the commas and braces of the pieces have to match up. The returned
// copy comes from malloc and is released with free; it is null when that allocation fails.
char* describe(void* ctx) {
  const granite_nle_context* c = as(ctx);
  const H& h = c->hp;
  std::string o = "{\"family\":\"granite_nle\",\"hparams\":{";
  const std::pair<const char*, uint32_t> ints[] = {
      {"enc_n_layers", h.enc_n_layers},
      {"enc_d_model", h.enc_d_model},
      {"enc_context_size", h.enc_context_size},
      {"enc_ctc_vocab", h.enc_ctc_vocab},
      {"enc_bpe_vocab", h.enc_bpe_vocab},
      {"enc_bpe_pooling_window", h.enc_bpe_pooling_window},
      {"enc_self_conditioning_layer", h.enc_self_conditioning_layer},
      {"proj_num_encoder_layers", h.proj_num_encoder_layers},
      {"proj_encoder_dim", h.proj_encoder_dim},
      {"proj_hidden_size", h.proj_hidden_size},
      {"proj_n_layers", h.proj_n_layers},
      {"proj_block_size", h.proj_block_size},
      {"proj_downsample_rate", h.proj_downsample_rate},
      {"llm_n_layers", h.llm_n_layers},
      {"llm_d_model", h.llm_d_model},
      {"llm_vocab_size", h.llm_vocab_size},
      {"llm_eos_token_id", h.llm_eos_token_id},
  };
  // Every pair ends in a comma, which is valid because the encoder_layers array always follows.
  // The "]}," after that array closes the hparams object opened at the start.
  for (const auto& [k, v] : ints) o += sonus_format_string("\"%s\":%u,", k, v);
  o += "\"encoder_layers\":[";
  for (size_t i = 0; i < c->layer_list.size(); ++i) o += sonus_format_string("%s%d", i ? "," : "", c->layer_list[i]);
  o += "]},";
  // Presence is read from the bound tensors: a head, the projector or the language model is true
  // when its pointer is set, which shows what the optional lookups found in the file.
  o += sonus_format_string(
      "\"ctc_vocab\":%zu,\"tokens\":%zu,\"merges\":%zu,\"tensors\":%zu,\"relative_tables\":%d,\"heads\":{\"ctc\":%s,"
      "\"self_conditioning\":%s,\"bpe\":%s},\"projector\":%s,\"llm\":%s,",
      c->ctc_vocab.size(), c->vocab.tokens.size(), c->vocab.merges.size(), c->rt.weights.tensors.size(),
      c->enc.rel.built, c->enc.ctc_out_w ? "true" : "false", c->enc.ctc_mid_w ? "true" : "false",
      c->bpe_out.w ? "true" : "false", c->proj.query ? "true" : "false", c->lm.token_embd ? "true" : "false");
  // The final braces close both the backends object and the whole document, so a new field goes
  // before this piece. A backend that is not there is written as an empty name.
  o += sonus_format_string("\"backends\":{\"main\":\"%s\",\"cpu\":\"%s\",\"threads\":%d}}",
                           c->rt.main ? ggml_backend_name(c->rt.main) : "",
                           c->rt.cpu ? ggml_backend_name(c->rt.cpu) : "", c->rt.n_threads);
  // One byte more than the length, so the copy takes the terminating zero with it.
  char* out = static_cast<char*>(std::malloc(o.size() + 1));
  if (out) std::memcpy(out, o.c_str(), o.size() + 1);
  return out;
}

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration before the
// definition makes the row visible to other files.
extern const sonus_family_ops granite_nle_family_ops;
// Designated initialisers must follow the order in which the struct declares its members.
const sonus_family_ops granite_nle_family_ops{
    .open = open, .close = close, .transcribe = transcribe, .describe = describe};
