// moonshine model loading: the keys (each checked for its type), the weights on the CPU
// backend, every tensor the graphs read checked for type and shape, and tokenizer.bin.

#include <ggml-cpu.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/families/moonshine/moonshine_impl.h"

namespace {

constexpr const char* kTag = "moonshine_init_with_params";
// The bound is inclusive: hparams_usable accepts a stride of 65536 and refuses 65537.
constexpr uint32_t kMaxStride = 65536;

// A missing key reads as 0 after a warning; one of another type refuses the file, since
// the typed readers would quietly give their default for it.
struct key_reader {
  const gguf_context* meta;
  // Once false it stays false, so reading carries on and one load reports every key of the wrong
  // type.
  bool ok = true;

  // The key's id when it holds a value of `type`; -1 for a missing key (after the warning)
  // or one of another type (after the refusal).
  int64_t find(const char* key, gguf_type type, const char* expected) {
    const int64_t id = gguf_find_key(meta, key);
    if (id < 0) {
      sonus_log(GGML_LOG_LEVEL_WARN, "warning: GGUF key '%s' not found, using 0\n", key);
    } else if (gguf_get_kv_type(meta, id) != type) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: GGUF key '%s' has type %s, expected %s\n", kTag, key,
                gguf_type_name(gguf_get_kv_type(meta, id)), expected);
      ok = false;
      // The caller then stores 0, just as for a missing key; only ok tells the two cases apart.
      return -1;
    }
    return id;
  }
  void u32(const char* key, uint32_t& out) {
    const int64_t id = find(key, GGUF_TYPE_UINT32, "u32");
    // The field is written in every case, so a default already in the struct does not survive a
    // missing key.
    out = id < 0 ? 0 : gguf_get_val_u32(meta, id);
  }
  void f32(const char* key, float& out) {
    const int64_t id = find(key, GGUF_TYPE_FLOAT32, "f32");
    out = id < 0 ? 0.0f : gguf_get_val_f32(meta, id);
  }
};

// Fails only on a key of the wrong type. A missing key passes as 0 and is left to hparams_usable,
// which refuses the zeros that would break a division or a shape. A zero that is still usable goes
// through: a missing partial_rotary_factor, for example, gives 0 rotary dimensions.
bool read_keys(moonshine_hparams& h, const gguf_context* meta) {
  key_reader r{meta};
  r.u32("moonshine.encoder.embedding_length", h.hidden);
  r.u32("moonshine.encoder.block_count", h.enc_layers);
  r.u32("moonshine.encoder.attention.head_count", h.heads);
  r.u32("moonshine.encoder.attention.head_count_kv", h.kv_heads);
  r.u32("moonshine.encoder.feed_forward_length", h.enc_ff);
  r.u32("moonshine.decoder.block_count", h.dec_layers);
  r.u32("moonshine.decoder.feed_forward_length", h.dec_ff);
  r.u32("moonshine.vocab_size", h.vocab);
  r.u32("moonshine.bos_token_id", h.bos);
  r.u32("moonshine.eos_token_id", h.eos);
  r.f32("moonshine.attention.layer_norm_epsilon", h.eps);
  r.f32("moonshine.rope.freq_base", h.rope_base);
  r.f32("moonshine.encoder.partial_rotary_factor", h.partial_rotary);
  static const char* const conv[3][2] = {{"moonshine.encoder.conv1.kernel_size", "moonshine.encoder.conv1.stride"},
                                         {"moonshine.encoder.conv2.kernel_size", "moonshine.encoder.conv2.stride"},
                                         {"moonshine.encoder.conv3.kernel_size", "moonshine.encoder.conv3.stride"}};
  for (int i = 0; i < 3; ++i) {
    r.u32(conv[i][0], h.kernel[i]);
    r.u32(conv[i][1], h.stride[i]);
  }
  return r.ok;
}

// Values the graphs divide by or index with; the widths themselves are checked through the
// tensor shapes.
bool hparams_usable(moonshine_hparams& h) {
  // This test comes first because heads is the divisor just below.
  if (h.hidden == 0 || h.heads == 0 || h.enc_layers == 0 || h.dec_layers == 0) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid model hparams (hidden=%u heads=%u enc_layers=%u dec_layers=%u)\n",
              kTag, h.hidden, h.heads, h.enc_layers, h.dec_layers);
    return false;
  }
  // Integer division: hidden 288 with 8 heads gives 36, and more heads than hidden values gives 0,
  // refused below. A remainder is not refused; hidden 290 with 8 heads also gives 36, and the
  // query width in bind is then 288 rather than 290.
  h.head_dim = static_cast<int>(h.hidden / h.heads);
  const float rot = static_cast<float>(h.head_dim) * h.partial_rotary;
  // The fraction is cut off: 36 * 0.9 = 32.4 becomes 32. The range is tested before the cast
  // because converting a float that does not fit an int is undefined; NaN fails both comparisons
  // and so becomes -1 as well.
  h.rot_dims = rot >= 0.0f && rot <= static_cast<float>(h.head_dim) ? static_cast<int>(rot) : -1;
  const char* why = nullptr;
  // Only the first failing reason is reported. In the chain, kv_heads is compared with 0 before it
  // serves as a divisor; 8 heads accept 2 key/value heads but not 3. The epsilon and rope tests
  // are written as !(x > 0) so that NaN is refused along with zero and negatives.
  if (h.head_dim == 0)
    why = "more heads than hidden values";
  else if (h.kv_heads == 0 || h.heads % h.kv_heads != 0)
    why = "key/value heads must divide the heads";
  else if (h.rot_dims < 0 || h.rot_dims % 2 != 0)
    why = "rotary dimensions must be even and within a head";
  else if (std::any_of(h.stride, h.stride + 3, [](uint32_t s) { return s == 0 || s > kMaxStride; }))
    why = "convolution strides must be from 1 to 65536";
  else if (h.dec_ff == 0)
    why = "decoder feed-forward size of 0";
  else if (h.vocab == 0)
    why = "vocabulary size of 0";
  else if (!(h.eps > 0.0f) || !(h.rope_base > 0.0f))
    why = "norm epsilon and rope base must be positive";
  if (why) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid model hparams (%s)\n", kTag, why);
    return false;
  }
  return true;
}

// Looks tensors up by name and remembers failures instead of stopping at them. Absent tensors set
// missing, while the lookup keeps its own ok flag, so a caller has to test both. w must stay
// declared before lookup, since members are initialised in that order and lookup is built from w.
struct binder {
  const sonus_tensor_map& w;
  core_tensor_lookup lookup{w.tensors, kTag};
  bool missing = false;

  ggml_tensor* get(const std::string& name, uint64_t types, std::initializer_list<int64_t> shape,
                   bool required = true) {
    // Presence is tested first so that an absent optional tensor gives null without an error. One
    // that is present still has its type and shape checked, optional or not.
    if (core_gguf_try_tensor(w.tensors, name.c_str()) == nullptr) {
      if (required) {
        sonus_log(GGML_LOG_LEVEL_ERROR, "checked_get_tensor: tensor '%s' not found\n", name.c_str());
        missing = true;
      }
      return nullptr;
    }
    return lookup.get(name, types, shape);
  }
};

// Fills the context with pointers to the loaded tensors, then copies the checked sizes into the
// decoder. A failed lookup does not end the pass, so one run can report several bad tensors; until
// the test of both flags, any pointer may be null. On false the context is partly filled and has
// to be discarded.
bool bind(moonshine_context* c) {
  const moonshine_hparams& h = c->hp;
  // With 8 heads of 36 and 2 key/value heads, qw is 288 and kvw is 72.
  const int64_t D = h.hidden, Dh = h.head_dim, qw = static_cast<int64_t>(h.heads) * Dh,
                kvw = static_cast<int64_t>(h.kv_heads) * Dh, F = h.dec_ff;
  binder b{c->weights};
  // Shapes are in ggml order, innermost dimension first: kernel width, input channels, output
  // channels. A -1 marks a size that no expected value is given for.
  c->conv1 = b.get("encoder.conv1.weight", core_types_float, {-1, 1, D});
  c->gn_w = b.get("encoder.groupnorm.weight", core_types_f32, {D});
  c->gn_b = b.get("encoder.groupnorm.bias", core_types_f32, {D});
  c->conv2 = b.get("encoder.conv2.weight", core_types_float, {-1, D, -1});
  // The channel count between conv2 and conv3 comes from the tensor itself, and conv2's bias and
  // conv3's input must then agree with it. The 1 only lets the remaining lookups run when conv2 is
  // null.
  const int64_t C2 = c->conv2 ? c->conv2->ne[2] : 1;
  c->conv2_b = b.get("encoder.conv2.bias", core_types_f32, {C2});
  c->conv3 = b.get("encoder.conv3.weight", core_types_float, {-1, C2, D});
  c->conv3_b = b.get("encoder.conv3.bias", core_types_f32, {D});
  for (uint32_t l = 0; l < h.enc_layers; ++l) {
    auto n = [&](const char* s) { return core_gguf_format_name("encoder.layers.%d.", l) + s; };
    moonshine_encoder_layer L{};
    L.attn_norm = b.get(n("attn_norm.weight"), core_types_f32, {D});
    L.q = b.get(n("attn.q.weight"), core_types_matrix, {D, qw});
    L.k = b.get(n("attn.k.weight"), core_types_matrix, {D, kvw});
    L.v = b.get(n("attn.v.weight"), core_types_matrix, {D, kvw});
    L.o = b.get(n("attn.o.weight"), core_types_matrix, {qw, D});
    L.ffn_norm = b.get(n("ffn_norm.weight"), core_types_f32, {D});
    L.fc1 = b.get(n("ffn.fc1.weight"), core_types_matrix, {D, -1});
    // The encoder's feed-forward width is taken from fc1, not from the enc_ff key: if fc1 has 1152
    // rows, its bias needs 1152 values and fc2 1152 inputs.
    const int64_t Fe = L.fc1 ? L.fc1->ne[1] : 1;
    L.fc1_b = b.get(n("ffn.fc1.bias"), core_types_f32, {Fe});
    L.fc2 = b.get(n("ffn.fc2.weight"), core_types_matrix, {Fe, D});
    L.fc2_b = b.get(n("ffn.fc2.bias"), core_types_f32, {D});
    c->enc.push_back(L);
  }
  c->enc_norm = b.get("encoder.output_norm.weight", core_types_f32, {D});
  moonshine_decoder& d = c->dec;
  d.embed = b.get("decoder.embed_tokens.weight", core_types_matrix, {D, -1});
  // The decoder layers are looked up through the same binder, so their failures land in the flags
  // tested below.
  moonshine_decoder_bind_layers([&b](const std::string& name, uint64_t types, std::initializer_list<int64_t> shape,
                                     bool required) { return b.get(name, types, shape, required); },
                                h.dec_layers, D, qw, kvw, F, true, d, c->cross_k, c->cross_v);
  d.out_norm = b.get("decoder.output_norm.weight", core_types_f32, {D});
  d.output = b.get("decoder.output.weight", core_types_matrix, {D, -1}, false);
  if (b.missing) sonus_log(GGML_LOG_LEVEL_ERROR, "%s: one or more tensors missing from model\n", kTag);
  // Has to come before the checks below, which dereference the embedding and output tensors.
  if (b.missing || !b.lookup.ok) return false;
  // Without an output matrix of its own the model uses the embedding for both jobs; the two
  // pointers then name one tensor.
  if (d.output == nullptr) d.output = d.embed;
  // every step reads vocab logits and feeds the chosen one back through the embedding
  if (h.vocab > d.output->ne[1] || h.vocab > d.embed->ne[1] || h.bos >= d.embed->ne[1]) {
    sonus_log(GGML_LOG_LEVEL_ERROR,
              "%s: vocab_size %u or bos_token_id %u beyond the %lld embedding and %lld output rows\n", kTag, h.vocab,
              h.bos, static_cast<long long>(d.embed->ne[1]), static_cast<long long>(d.output->ne[1]));
    return false;
  }
  d.heads = static_cast<int>(h.heads);
  d.kv_heads = static_cast<int>(h.kv_heads);
  d.head_dim = h.head_dim;
  d.rot_dims = h.rot_dims;
  d.ff = static_cast<int>(F);
  d.vocab = static_cast<int>(h.vocab);
  d.eps = h.eps;
  d.rope_base = h.rope_base;
  return true;
}

}  // namespace

moonshine_context* moonshine_init_from_file(const char* model_path) {
  moonshine_params p;
  p.model_path = model_path;
  return moonshine_init_with_params(p);
}

// Returns a context that the caller must pass to moonshine_free, or null on failure. The
// unique_ptr runs moonshine_free on every early return, so that function has to cope with a
// context at any stage of loading.
moonshine_context* moonshine_init_with_params(const moonshine_params& params) {
  if (params.model_path == nullptr) return nullptr;
  std::unique_ptr<moonshine_context, void (*)(moonshine_context*)> c(new moonshine_context, moonshine_free);
  c->n_threads = params.n_threads > 0 ? params.n_threads : 4;
  gguf_context* meta = core_gguf_open_metadata(params.model_path);
  if (meta == nullptr) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to open GGUF file '%s'\n", kTag, params.model_path);
    return nullptr;
  }
  // The result is kept so that the metadata is freed on both paths before it is tested. Keys are
  // judged before the backend and weights are set up, so a bad header is refused early.
  const bool keys = read_keys(c->hp, meta);
  core_gguf_free(meta);
  if (!keys || !hparams_usable(c->hp)) return nullptr;
  c->backend = ggml_backend_cpu_init();
  if (c->backend == nullptr) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to init CPU backend\n", kTag);
    return nullptr;
  }
  ggml_backend_cpu_set_n_threads(c->backend, c->n_threads);
  if (!core_gguf_load_weights(params.model_path, c->backend, kTag, c->weights)) return nullptr;
  // every layer has its tensors: a larger count would only print a line per absent one
  if (c->hp.enc_layers > c->weights.tensors.size() || c->hp.dec_layers > c->weights.tensors.size()) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid model hparams (more layers than the file has tensors)\n", kTag);
    return nullptr;
  }
  if (!bind(c.get())) return nullptr;
  // The packed slots start as the bound kernels, and their addresses are passed on so that packing
  // can replace them; conv1 to conv3 keep pointing at the loaded tensors.
  c->conv_packed[0] = c->conv1, c->conv_packed[1] = c->conv2, c->conv_packed[2] = c->conv3;
  if (!core_conv_pack_weights(c->conv_pack, ggml_backend_cpu_buffer_type(),
                              {&c->conv_packed[0], &c->conv_packed[1], &c->conv_packed[2]})) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to prepare the convolution kernels\n", kTag);
    return nullptr;
  }
  // Only a null path selects the tokenizer beside the model; an empty string is used as given.
  const std::string tok = params.tokenizer_path ? params.tokenizer_path : moonshine_tokenizer_beside(params.model_path);
  if (!moonshine_tokenizer_load(c->tokenizer, tok.c_str())) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to load tokenizer from '%s'\n", kTag, tok.c_str());
    return nullptr;
  }
  return c.release();
}

// Accepts null and partly loaded contexts. Caches, allocators and weight buffers go before the
// backend they were made for, and the struct itself goes last.
void moonshine_free(moonshine_context* ctx) {
  if (ctx == nullptr) return;
  moonshine_kv_cache_release(ctx->self_kv);
  moonshine_kv_cache_release(ctx->cross_kv);
  if (ctx->step_alloc) ggml_gallocr_free(ctx->step_alloc);
  if (ctx->enc_alloc) ggml_gallocr_free(ctx->enc_alloc);
  core_conv_pack_free(ctx->conv_pack);
  core_gguf_release_buffers(ctx->weights);
  if (ctx->backend) ggml_backend_free(ctx->backend);
  delete ctx;
}

void moonshine_set_n_threads(moonshine_context* ctx, int n) {
  // A count below 1 leaves the current setting alone, unlike moonshine_set_beam_size, which turns
  // it into 1.
  if (ctx == nullptr || n < 1) return;
  ctx->n_threads = n;
  ggml_backend_cpu_set_n_threads(ctx->backend, n);
}

void moonshine_set_beam_size(moonshine_context* ctx, int n) {
  if (ctx == nullptr) return;
  ctx->beam_size = n > 0 ? n : 1;
}

namespace {

moonshine_context* as(void* c) { return static_cast<moonshine_context*>(c); }

void* open(const sonus_open_request& request) {
  moonshine_context* c = moonshine_init_from_file(request.model_path);
  // After a failed load c is null; the call then does nothing and null is returned to the caller.
  moonshine_set_n_threads(c, request.session_threads > 0 ? request.session_threads : 4);
  return c;
}

void close(void* ctx) { moonshine_free(as(ctx)); }

// Adapts the untyped context pointer of the shared recipe to the typed moonshine functions. The
// beam size also reaches the context through here.
const sonus::token_recipe kRecipe{
    [](void* c, int n) { moonshine_set_beam_size(as(c), n); },
    [](void* c, const float* s, int n) { return moonshine_transcribe(as(c), s, n); },
    [](void* c, int id) { return moonshine_token_text(as(c), id); },
    sonus::TokenCleanup::kNone,
};

sonus_result* transcribe(sonus_session& session, void* ctx, const float* samples, int n, const sonus_call&) {
  return sonus::run_token_recipe(session, ctx, samples, n, n, kRecipe);
}

}  // namespace

// A const at namespace scope has internal linkage by default; this declaration makes the table
// below visible to other source files.
extern const sonus_family_ops moonshine_family_ops;
const sonus_family_ops moonshine_family_ops{open, close, transcribe, nullptr, nullptr, nullptr, nullptr};
