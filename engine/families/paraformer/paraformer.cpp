// paraformer: load (weights on the CPU, keys, tensors with their shapes checked,
// vocabulary), release and the session's branch.

#include "engine/families/paraformer/paraformer.h"

#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/families/paraformer/paraformer_impl.h"

namespace {

constexpr const char* kTag = "paraformer";

// Hands the field's present value to the getter as its fallback, so a key the file lacks keeps the
// struct's default: without "paraformer.n_heads" it stays 4.
void read_keys(paraformer_hparams& h, const gguf_context* meta) {
  auto u32 = [&](const char* key, uint32_t& v) {
    v = core_gguf_get_u32(meta, (std::string(kTag) + "." + key).c_str(), v);
  };
  u32("d_model", h.d_model);
  u32("n_heads", h.n_heads);
  u32("n_enc_blocks0", h.n_enc_blocks0);
  u32("n_enc_blocks", h.n_enc_blocks);
  u32("sanm_kernel", h.sanm_kernel);
  u32("n_dec_blocks", h.n_dec_blocks);
  u32("vocab_size", h.vocab_size);
  // Goes through u32, so a stored 0xffffffff arrives as -1; the lower bounds in dims_usable then
  // refuse it.
  auto i32 = [&](const char* key, int32_t& v) {
    v = static_cast<int32_t>(
        core_gguf_get_u32(meta, (std::string(kTag) + "." + key).c_str(), static_cast<uint32_t>(v)));
  };
  i32("lfr_m", h.front.lfr_m);
  i32("lfr_n", h.front.lfr_n);
}

// Counts and widths a file cannot push past what its weights could hold, before any of
// them sizes a vector. An even kernel would shorten the FSMN output by one frame.
bool dims_usable(const paraformer_hparams& h, size_t n_tensors) {
  // Keeps the first rule that fails. The order matters: n_heads is tested for zero before it
  // divides d_model. The block counts are added in 64 bits, since in 32 bits 1 + 4294967295 would
  // wrap to 0 and pass. At least one enc0 block is needed because the first one takes the feature
  // width to d_model.
  const char* bad = nullptr;
  if (h.front.lfr_m < 1 || h.front.lfr_m > 64 || h.front.lfr_n < 1 || h.front.lfr_n > 64)
    bad = "lfr_m and lfr_n must lie in 1..64";
  else if (h.n_heads < 1 || h.d_model < 1 || h.d_model > 65536 || h.d_model % h.n_heads != 0)
    bad = "d_model must be a positive multiple of n_heads";
  else if (h.sanm_kernel % 2 == 0 || h.sanm_kernel > 1023)
    bad = "sanm_kernel must be odd";
  else if (h.n_enc_blocks0 < 1 || static_cast<uint64_t>(h.n_enc_blocks0) + h.n_enc_blocks + h.n_dec_blocks > n_tensors)
    bad = "block counts do not fit the file";
  else if (h.vocab_size < 1 || h.vocab_size > (1u << 24))
    bad = "vocab_size out of range";
  if (bad) sonus_log(GGML_LOG_LEVEL_ERROR, "paraformer: %s\n", bad);
  return bad == nullptr;
}

// Lookups that name every absent tensor and refuse the model when a required one is
// absent or does not have the shape the keys imply.
struct binder {
  const paraformer_context* c;
  // Once false it stays false, while the lookups go on, so one load reports more than the first
  // problem.
  bool ok = true;
  // The result is null for a tensor that is absent or does not fit. An optional tensor may be
  // absent, but one that is present with a wrong type or shape still refuses the model. A -1 in
  // shape leaves that dimension to the file.
  ggml_tensor* get(const std::string& name, uint64_t types, std::initializer_list<int64_t> shape,
                   bool required = true) {
    ggml_tensor* t = paraformer_find_tensor(c, name);
    if (t == nullptr) {
      if (required) ok = false;
      return nullptr;
    }
    if (!core_tensor_fits(t, kTag, types, shape)) {
      ok = false;
      return nullptr;
    }
    return t;
  }
  // A CMVN vector is read as D_lfr floats: a shorter one cannot be used.
  ggml_tensor* cmvn(const char* name, int64_t D) {
    // Absence does not clear ok: the features are then used without CMVN. A longer vector is
    // accepted, as the run reads just the first D values.
    ggml_tensor* t = paraformer_find_tensor(c, name);
    if (t != nullptr && (t->type != GGML_TYPE_F32 || ggml_nelements(t) < D)) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "paraformer: '%s' must hold %lld f32 values\n", name, static_cast<long long>(D));
      ok = false;
      return nullptr;
    }
    return t;
  }
};

// The feed-forward half that decoder blocks and the post block share.
void bind_ffn(binder& b, const std::string& p, int64_t d, paraformer_dec_block& w, bool required) {
  w.norm1_w = b.get(p + "norm1.w", core_types_f32, {d}, required);
  w.norm1_b = b.get(p + "norm1.b", core_types_f32, {d}, required);
  w.ffn1_w = b.get(p + "ffn.l1.w", core_types_matrix, {d, -1}, required);
  // Without the first product the width is unknown, and -1 lets the remaining lookups still run
  // and report.
  const int64_t ff = w.ffn1_w ? w.ffn1_w->ne[1] : -1;
  w.ffn1_b = b.get(p + "ffn.l1.b", core_types_f32, {ff}, false);
  w.ffn_norm_w = b.get(p + "ffn.norm.w", core_types_f32, {ff}, required);
  w.ffn_norm_b = b.get(p + "ffn.norm.b", core_types_f32, {ff}, required);
  w.ffn2_w = b.get(p + "ffn.l2.w", core_types_matrix, {ff, d}, required);
}

// Call it after dims_usable, since the key counts size the vectors here. A false result can leave
// some pointers set and others null, so the context is then fit only for release.
bool bind(paraformer_context* c) {
  const paraformer_hparams& h = c->hp;
  const int64_t d = h.d_model, V = h.vocab_size, D = static_cast<int64_t>(h.front.n_mels) * h.front.lfr_m;
  binder b{c};
  c->cmvn_shift = b.cmvn("paraformer.cmvn_shift", D);
  c->cmvn_scale = b.cmvn("paraformer.cmvn_scale", D);
  // The encoder blocks report through this object's own flag, which is why the return value joins
  // two.
  core_tensor_lookup look{c->rt.weights.tensors, kTag};
  c->enc0.resize(h.n_enc_blocks0);
  c->enc.resize(h.n_enc_blocks);
  // The first block reads LFR rows of D values and gives d; the blocks after it take d and give d.
  for (uint32_t i = 0; i < h.n_enc_blocks0; ++i)
    sanm_bind_block(look, "paraformer.enc0.blk.%u.%s", i, i == 0 ? D : d, d, h.sanm_kernel, c->enc0[i]);
  for (uint32_t i = 0; i < h.n_enc_blocks; ++i)
    sanm_bind_block(look, "paraformer.enc.blk.%u.%s", i, d, d, h.sanm_kernel, c->enc[i]);
  c->enc_norm_w = b.get("paraformer.enc.after_norm.w", core_types_f32, {d});
  c->enc_norm_b = b.get("paraformer.enc.after_norm.b", core_types_f32, {d});
  // The CIF weights may be of the matrix types, biases included, because the predictor turns them
  // into floats on the host before use.
  c->cif_conv_w = b.get("paraformer.cif.conv.w", core_types_matrix, {3, d, d});
  c->cif_conv_b = b.get("paraformer.cif.conv.b", core_types_matrix, {d});
  c->cif_out_w = b.get("paraformer.cif.out.w", core_types_matrix, {d});
  c->cif_out_b = b.get("paraformer.cif.out.b", core_types_matrix, {1});
  c->dec.resize(h.n_dec_blocks);
  for (uint32_t i = 0; i < h.n_dec_blocks; ++i) {
    const std::string p = "paraformer.dec.blk." + std::to_string(i) + ".";
    paraformer_dec_block& w = c->dec[i];
    bind_ffn(b, p, d, w, true);
    w.norm2_w = b.get(p + "norm2.w", core_types_f32, {d});
    w.norm2_b = b.get(p + "norm2.b", core_types_f32, {d});
    // The decoder's kernel length comes from the tensor and not from sanm_kernel, so the
    // odd-length rule has to be checked again for each block.
    w.fsmn_w = b.get(p + "fsmn.w", core_types_float, {-1, d});
    if (w.fsmn_w && w.fsmn_w->ne[0] % 2 == 0) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "paraformer: '%sfsmn.w' has an even kernel\n", p.c_str());
      b.ok = false;
    }
    w.norm3_w = b.get(p + "norm3.w", core_types_f32, {d});
    w.norm3_b = b.get(p + "norm3.b", core_types_f32, {d});
    w.q_w = b.get(p + "cross.q.w", core_types_matrix, {d, d});
    w.q_b = b.get(p + "cross.q.b", core_types_f32, {d}, false);
    // One product yields keys and values together: with d = 512 it has 1024 outputs, the first 512
    // being keys and the rest values.
    w.kv_w = b.get(p + "cross.kv.w", core_types_matrix, {d, 2 * d});
    w.kv_b = b.get(p + "cross.kv.b", core_types_f32, {2 * d}, false);
    w.out_w = b.get(p + "cross.out.w", core_types_matrix, {d, d});
    w.out_b = b.get(p + "cross.out.b", core_types_f32, {d}, false);
  }
  // the post block is present as a whole or not at all
  const bool post = core_gguf_try_tensor(c->rt.weights.tensors, "paraformer.dec.post.norm1.w") != nullptr;
  // When norm1.w is absent the other lookups still log their warnings but do not refuse the model,
  // and decoding skips the block. When it is present, the rest except the l1 bias become required.
  bind_ffn(b, "paraformer.dec.post.", d, c->post, post);
  c->dec_norm_w = b.get("paraformer.dec.after_norm.w", core_types_f32, {d});
  c->dec_norm_b = b.get("paraformer.dec.after_norm.b", core_types_f32, {d});
  c->dec_out_w = b.get("paraformer.dec.output.w", core_types_matrix, {d, V});
  c->dec_out_b = b.get("paraformer.dec.output.b", core_types_f32, {V}, false);
  // Looked up without a type or shape check, so its absence gives a warning and the load goes on.
  c->dec_embed = paraformer_find_tensor(c, "paraformer.dec.embed.w");
  return b.ok && look.ok;
}

// The runtime starts first because the weights are loaded onto its backend. On failure the context
// stays half built, and the caller releases it.
bool load_model(paraformer_context* c, const char* path) {
  if (!core_runtime_start(c->rt, kTag, false, c->n_threads)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "paraformer: failed to init CPU backend\n");
    return false;
  }
  if (!core_gguf_load_weights(path, c->rt.main, kTag, c->rt.weights)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "paraformer: failed to load '%s'\n", path);
    return false;
  }
  if (gguf_context* meta = core_gguf_open_metadata(path)) {
    read_keys(c->hp, meta);
    c->vocab = core_gguf_get_str_array(meta, "tokenizer.tokens");
    core_gguf_free(meta);
  }
  const paraformer_hparams& h = c->hp;
  // The short circuit keeps bind from running on sizes that were refused.
  if (!dims_usable(h, c->rt.weights.tensors.size()) || !bind(c)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "paraformer: failed to load '%s'\n", path);
    return false;
  }
  if (c->verbosity > 0)
    sonus_log(GGML_LOG_LEVEL_INFO, "paraformer: loaded %zu tensors, vocab %zu, enc %u+%u blocks, dec %u blocks\n",
              c->rt.weights.tensors.size(), c->vocab.size(), h.n_enc_blocks0, h.n_enc_blocks, h.n_dec_blocks);
  // Made last, as the node budget needs the checked block counts: 1 + 49 + 16 = 66 with the
  // defaults.
  return core_runtime_make_sched(c->rt, core_graph_budget(h.n_enc_blocks0 + h.n_enc_blocks + h.n_dec_blocks));
}

}  // namespace

// Warns for optional tensors too; whether absence refuses the model is up to the caller.
ggml_tensor* paraformer_find_tensor(const paraformer_context* c, const std::string& name) {
  ggml_tensor* t = core_gguf_try_tensor(c->rt.weights.tensors, name.c_str());
  if (t == nullptr) sonus_log(GGML_LOG_LEVEL_WARN, "paraformer: missing tensor '%s'\n", name.c_str());
  return t;
}

void paraformer_context_default_params(paraformer_context_params* out) {
  if (out) *out = {4, 0, true};
}

// Also releases a context whose load stopped part way. The runtime goes first because it is a
// member of the object being deleted.
void paraformer_free(paraformer_context* c) {
  if (c == nullptr) return;
  core_runtime_free(c->rt);
  delete c;
}

paraformer_context* paraformer_init_from_file(const char* path, paraformer_context_params params) {
  if (path == nullptr) return nullptr;
  auto* c = new paraformer_context;
  // A count of 0 or -2 becomes 4, not 1.
  c->n_threads = params.n_threads < 1 ? 4 : params.n_threads;
  c->verbosity = params.verbosity;
  c->flash_attn = params.flash_attn;
  c->path = path;
  if (!load_model(c, path)) {
    paraformer_free(c);
    return nullptr;
  }
  return c;
}

// ---- the session's branch ----

namespace {

// Settings the request does not carry keep the family's defaults. A null return means the model
// did not load.
void* open(const sonus_open_request& request) {
  paraformer_context_params p;
  paraformer_context_default_params(&p);
  if (request.has_threads) p.n_threads = request.n_threads;
  if (request.has_verbosity) p.verbosity = request.verbosity;
  // the row's GPU setting is this family's flash-attention switch: it computes on the CPU
  if (request.has_use_gpu) p.flash_attn = request.use_gpu;
  return paraformer_init_from_file(request.model_path, p);
}

void close(void* ctx) { paraformer_free(static_cast<paraformer_context*>(ctx)); }

sonus_result* transcribe(sonus_session&, void* ctx, const float* samples, int n, const sonus_call&) {
  return sonus::text_only_result(n, paraformer_transcribe(static_cast<paraformer_context*>(ctx), samples, n));
}

}  // namespace

// A const at namespace scope has internal linkage in C++; this declaration makes the table visible
// to other source files.
extern const sonus_family_ops paraformer_family_ops;
const sonus_family_ops paraformer_family_ops{open, close, transcribe, nullptr, nullptr, nullptr, nullptr};
