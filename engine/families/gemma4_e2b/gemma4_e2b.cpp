// gemma4-e2b model loading: keys, vocabulary and merges, weights with their checks, the
// inferred attention layout, key/value donors, the per-dimension query scale, front-end
// tables and special tokens.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/gguf_keys.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_log.h"
#include "engine/families/gemma4_e2b/gemma4_e2b_impl.h"

namespace {

// Bounds on what keys may ask for before any table is sized from them.
constexpr uint32_t kMostChunk = 256, kMostWidth = 65536, kMostHeads = 1024, kMostVocab = 1u << 24;
// Nodes a layer's graph takes at most (an encoder block is the larger), and the most a graph may have.
constexpr int kNodesPerLayer = 192, kNodesFixed = 1024, kMostNodes = 131072;

// Each getter receives the field's current value as its fallback, so a key the file lacks leaves
// the struct's default in place. Nothing is checked here; usable_settings does that once reading
// is done.
void read_keys(gemma4_e2b_hparams& h, const gguf_context* meta) {
  auto u32 = [&](const char* key, uint32_t& v) { v = core_gguf_get_u32(meta, key, v); };
  auto f32 = [&](const char* key, float& v) { v = core_gguf_get_f32(meta, key, v); };
  u32("gemma4e2b.audio.hidden_size", h.audio_hidden);
  u32("gemma4e2b.audio.num_layers", h.audio_layers);
  u32("gemma4e2b.audio.num_heads", h.audio_heads);
  u32("gemma4e2b.audio.chunk_size", h.chunk);
  u32("gemma4e2b.audio.context_left", h.context_left);
  f32("gemma4e2b.audio.residual_weight", h.residual_weight);
  f32("gemma4e2b.audio.attention_logit_cap", h.logit_cap);
  u32("gemma4e2b.llm.hidden_size", h.hidden);
  u32("gemma4e2b.llm.num_layers", h.layers);
  u32("gemma4e2b.llm.num_heads", h.heads);
  u32("gemma4e2b.llm.num_kv_heads", h.kv_heads);
  u32("gemma4e2b.llm.head_dim", h.head_dim);
  // Must sit between the two head size reads: a file without a separate full-layer size then gives
  // full layers the sliding size, and infer_full_layers takes that equality as leave to work the
  // sizes out from the weights.
  h.global_head_dim = h.head_dim;
  u32("gemma4e2b.llm.global_head_dim", h.global_head_dim);
  u32("gemma4e2b.llm.vocab_size", h.vocab);
  u32("gemma4e2b.llm.max_position_embeddings", h.max_pos);
  u32("gemma4e2b.llm.num_kv_shared_layers", h.kv_shared);
  f32("gemma4e2b.llm.rope_theta", h.rope_theta);
  f32("gemma4e2b.llm.rope_theta_full", h.rope_theta_full);
  f32("gemma4e2b.llm.partial_rotary_factor", h.partial_rotary);
  f32("gemma4e2b.llm.final_logit_softcapping", h.final_softcap);
  f32("gemma4e2b.llm.rms_norm_eps", h.eps);
  // The guard avoids a division by zero. A width that doesn't divide evenly is truncated here and
  // refused later: 1000 over 16 heads gives 62, and 62 * 16 = 992 fails the product test in
  // usable_settings.
  if (h.audio_heads > 0) h.audio_head_dim = h.audio_hidden / h.audio_heads;
}

int rotated_dims(const gemma4_e2b_hparams& h) {
  return std::max(1, static_cast<int>(std::round(static_cast<float>(h.global_head_dim) * h.partial_rotary)));
}

// The isfinite test rejects infinity as well as NaN; a bare comparison with zero would let
// infinity through.
bool finite_nonneg(float v) { return std::isfinite(v) && v >= 0.0f; }

// What the graphs assume of the keys; the widths and counts are also capped so a file
// cannot size a table or a cache beyond what a model of this kind can be.
bool usable_settings(const gemma4_e2b_hparams& h) {
  // The width must be even because the relative position table fills one half with sines and the
  // other with cosines. A left context of at least 1 keeps the P - 1 frames of padding in
  // audio_attention from going negative, and the cap must be positive because scores are divided
  // by it.
  const bool audio_ok = h.audio_hidden <= kMostWidth && h.audio_heads >= 1 && h.audio_heads <= kMostHeads &&
                        h.audio_head_dim >= 1 && h.audio_head_dim * h.audio_heads == h.audio_hidden &&
                        h.audio_hidden % 2 == 0 && h.chunk >= 1 && h.chunk <= kMostChunk && h.context_left >= 1 &&
                        h.context_left <= kMostChunk && std::isfinite(h.residual_weight) &&
                        std::isfinite(h.logit_cap) && h.logit_cap > 0.0f;
  // Heads must split evenly over the key/value heads, so 8 heads may share 1, 2, 4 or 8. Head
  // sizes are even because rotary embedding turns dimensions in pairs. The final soft cap need
  // only be finite, so zero and negative values pass.
  const bool llm_ok = h.layers >= 1 && h.hidden >= 1 && h.hidden <= kMostWidth && h.heads >= 1 &&
                      h.heads <= kMostHeads && h.kv_heads >= 1 && h.heads % h.kv_heads == 0 && h.head_dim >= 2 &&
                      h.head_dim % 2 == 0 && h.head_dim <= kMostWidth && h.global_head_dim >= 2 &&
                      h.global_head_dim % 2 == 0 && h.global_head_dim <= kMostWidth && h.vocab >= 1 &&
                      h.vocab <= kMostVocab && std::isfinite(h.partial_rotary) && h.partial_rotary > 0.0f &&
                      h.partial_rotary <= 1.0f && finite_nonneg(h.eps) && std::isfinite(h.final_softcap) &&
                      std::isfinite(h.rope_theta) && h.rope_theta > 0.0f && std::isfinite(h.rope_theta_full) &&
                      h.rope_theta_full > 0.0f;
  if (audio_ok && llm_ok) return true;
  // Runs once for the whole set of tests, so the line prints the values together instead of naming
  // the one that failed.
  gemma4_e2b_error(
      "unusable settings (audio width=%u heads=%u chunk=%u left=%u cap=%g, llm width=%u heads=%u kv_heads=%u "
      "head_dim=%u/%u vocab=%u rotary=%g)",
      h.audio_hidden, h.audio_heads, h.chunk, h.context_left, static_cast<double>(h.logit_cap), h.hidden, h.heads,
      h.kv_heads, h.head_dim, h.global_head_dim, h.vocab, static_cast<double>(h.partial_rotary));
  return false;
}

// Builds names such as "audio.layers.3.attn.q.weight". Text beyond 127 characters would be cut off
// by snprintf, so suffixes must stay short.
std::string layer_name(const char* stack, uint32_t i, const char* suffix) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s.layers.%u.%s", stack, i, suffix);
  return buf;
}

// The first float of a scalar tensor, or `def` when it is absent or not a float.
float scalar_of(const gemma4_e2b_context* c, const std::string& name, float def) {
  const ggml_tensor* t = core_gguf_try_tensor(c->rt.weights.tensors, name.c_str());
  if (t == nullptr || t->type != GGML_TYPE_F32 || ggml_nelements(t) < 1) return def;
  float v = def;
  // Weights may live in device memory, so the value is copied out through the backend and not read
  // through the tensor's data pointer.
  ggml_backend_tensor_get(t, &v, 0, sizeof v);
  return v;
}

// Reads the four clamp bounds stored beside one linear layer's weight. A bound the file doesn't
// hold keeps the value the struct starts with, and clipped_linear skips a clamp when neither of
// its bounds is finite.
gemma4_e2b_clip load_clip(const gemma4_e2b_context* c, uint32_t block, const char* linear) {
  gemma4_e2b_clip r;
  const std::string base = layer_name("audio", block, linear);
  r.in_min = scalar_of(c, base + ".input_min", r.in_min);
  r.in_max = scalar_of(c, base + ".input_max", r.in_max);
  r.out_min = scalar_of(c, base + ".output_min", r.out_min);
  r.out_max = scalar_of(c, base + ".output_max", r.out_max);
  return r;
}

// A stride-2, padding-1 convolution's output length.
int64_t halved(int64_t n, int64_t k) { return n + 2 - k < 0 ? 0 : (n + 2 - k) / 2 + 1; }

// Finds the encoder's tensors and checks that their shapes chain, each width read from one tensor
// setting what the next must accept. Optional tensors that are absent stay null, and
// gemma4_e2b_encode skips the matching step, so this function also settles which modules the graph
// will have. Returns false once a lookup or a width check fails.
bool lookup_audio(gemma4_e2b_context* c) {
  const gemma4_e2b_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kGemmaTag};
  look.name_missing = c->params.verbosity > 1;
  const int64_t W = h.audio_hidden, d = h.audio_head_dim;
  // the subsampler: each convolution halves bands and frames; the flattened width is what
  // the input projection (or, without one, the blocks) reads
  int64_t bands = kGemmaBands, channels = 1;
  // A dimension of -1 accepts any size. The 1 fixes the input channels, since the features enter
  // as a single-channel image.
  c->conv0 = look.get("audio.subsample.conv0.weight", core_types_float, {-1, -1, 1, -1}, false);
  if (c->conv0) {
    channels = c->conv0->ne[3];
    // The kernel's first dimension runs over bands and its second over frames;
    // gemma4_e2b_encoder_frames does the same sum with the second. With a kernel of 3, 128 bands
    // become (128 + 2 - 3) / 2 + 1 = 64, and a second such step leaves 32.
    bands = halved(bands, c->conv0->ne[0]);
    c->norm0 = look.get("audio.subsample.norm0.weight", core_types_f32, {channels}, false);
  }
  c->conv1 = look.get("audio.subsample.conv1.weight", core_types_float, {-1, -1, channels, -1}, false);
  if (c->conv1) {
    channels = c->conv1->ne[3];
    bands = halved(bands, c->conv1->ne[0]);
    c->norm1 = look.get("audio.subsample.norm1.weight", core_types_f32, {channels}, false);
  }
  if (!look.ok) return false;
  // A kernel more than two wider than the bands it reads makes halved return 0, and a zero width
  // must not reach the projection's shape below.
  if (bands < 1) {
    gemma4_e2b_error("subsampler kernels leave no bands");
    return false;
  }
  c->input_proj = look.get("audio.subsample.input_proj.weight", core_types_matrix, {channels * bands, W}, false);
  // Without a projection the flattened subsampler output enters the first block directly, so it
  // must already have the block width. For example, 32 channels of 32 bands fit only a width of
  // 1024.
  if (c->input_proj == nullptr && channels * bands != W) {
    gemma4_e2b_error("subsampler gives %lld values per frame, the blocks take %lld",
                     static_cast<long long>(channels * bands), static_cast<long long>(W));
    return false;
  }
  c->audio.assign(h.audio_layers, gemma4_e2b_audio_layer{});
  for (uint32_t i = 0; i < h.audio_layers; ++i) {
    gemma4_e2b_audio_layer& L = c->audio[i];
    auto get = [&](const char* suffix, uint64_t types, std::initializer_list<int64_t> shape, bool required = true) {
      return look.get(layer_name("audio", i, suffix), types, shape, required);
    };
    auto ffn = [&](gemma4_e2b_audio_ffn& f, const char* pre, const char* up, const char* down, const char* post,
                   const char* up_c, const char* down_c) {
      // The up projection decides whether the block has this feed-forward at all. When it is
      // there, its output width fixes the inner size and the remaining weights become required;
      // when it is not, the null pointer makes the encoder leave the module out.
      f.up = get(up, core_types_matrix, {W, -1}, false);
      if (f.up == nullptr) return;
      const int64_t ff = f.up->ne[1];
      f.pre = get(pre, core_types_f32, {W});
      f.down = get(down, core_types_matrix, {ff, W});
      f.post = get(post, core_types_f32, {W});
      f.up_clip = load_clip(c, i, up_c);
      f.down_clip = load_clip(c, i, down_c);
    };
    ffn(L.ffn1, "ffn1.pre_ln.weight", "ffn1.up.weight", "ffn1.down.weight", "ffn1.post_ln.weight", "ffn1.up",
        "ffn1.down");
    L.attn_pre = get("attn_pre_ln.weight", core_types_f32, {W});
    L.q = get("attn.q.weight", core_types_matrix, {W, W});
    L.k = get("attn.k.weight", core_types_matrix, {W, W});
    L.v = get("attn.v.weight", core_types_matrix, {W, W});
    L.o = get("attn.o.weight", core_types_matrix, {W, W});
    // a scale of another length could not be broadcast over the heads
    L.per_dim_scale = get("attn.per_dim_scale", core_types_f32, {d}, false);
    // A block without this weight scores by content alone, as audio_attention then skips the
    // position term.
    L.rel_k = get("attn.rel_k.weight", core_types_matrix, {W, W}, false);
    L.attn_post = get("attn_post_ln.weight", core_types_f32, {W});
    L.q_clip = load_clip(c, i, "attn.q");
    L.k_clip = load_clip(c, i, "attn.k");
    L.v_clip = load_clip(c, i, "attn.v");
    L.o_clip = load_clip(c, i, "attn.o");
    // Twice the block width comes out because audio_conv splits it into a value half and a gate
    // half. Like the feed-forward's up projection, its presence switches the whole convolution
    // module on.
    L.gate = get("conv.gate_proj.weight", core_types_matrix, {W, 2 * W}, false);
    if (L.gate) {
      L.conv_pre = get("conv.pre_ln.weight", core_types_f32, {W});
      // the causal padding of four frames keeps the length only for a five-frame kernel
      L.dw = get("conv.dw_conv.weight", core_types_f32, {kGemmaDwKernel, 1, W});
      L.conv_ln = get("conv.conv_ln.weight", core_types_f32, {W});
      L.conv_out = get("conv.out_proj.weight", core_types_matrix, {W, W});
      L.gate_clip = load_clip(c, i, "conv.gate_proj");
      L.out_clip = load_clip(c, i, "conv.out_proj");
    }
    ffn(L.ffn2, "ffn2.pre_ln.weight", "ffn2.up.weight", "ffn2.down.weight", "ffn2.post_ln.weight", "ffn2.up",
        "ffn2.down");
    L.out_ln = get("out_ln.weight", core_types_f32, {W}, false);
    // Stops at the first block that fails, so later blocks aren't looked up and reported as well.
    if (!look.ok) return false;
  }
  // Follows the width of the encoder's output: the block width, or whatever the output projection
  // yields when there is one. The embedding projection must accept exactly that.
  int64_t width = W;
  c->output_proj = look.get("audio.output_proj.weight", core_types_matrix, {W, -1}, false);
  if (c->output_proj) {
    width = c->output_proj->ne[1];
    c->output_bias = look.get("audio.output_proj.bias", core_types_f32, {width}, false);
  }
  c->embed_proj = look.get("audio.embed_proj.weight", core_types_matrix, {width, -1}, false);
  return look.ok;
}

// Without a mask in the file, the layers whose query projection is the wider one are full.
void infer_full_layers(gemma4_e2b_context* c) {
  gemma4_e2b_hparams& h = c->hp;
  // Zero stands for "no projection seen yet". Layers with neither spelling of the query weight are
  // passed over here; lookup_llm requires one of them and fails the load.
  int64_t lo = 0, hi = 0;
  for (uint32_t i = 0; i < h.layers; ++i) {
    const ggml_tensor* q = core_gguf_try_tensor(c->rt.weights.tensors, layer_name("llm", i, "attn.q.weight").c_str());
    if (q == nullptr)
      q = core_gguf_try_tensor(c->rt.weights.tensors, layer_name("llm", i, "attn.q_proj.weight").c_str());
    if (q == nullptr) continue;
    lo = lo == 0 ? q->ne[1] : std::min(lo, q->ne[1]);
    hi = std::max(hi, q->ne[1]);
  }
  // One common width tells nothing about which layers are full, so the mask stays as it was, all
  // sliding.
  if (lo == 0 || hi <= lo) return;
  // Head sizes are replaced only when the keys gave no two different ones. Query widths of 2048
  // and 4096 over 8 heads give 256 for sliding and 512 for full layers. Sizes that came from the
  // keys are kept, and the shape checks in lookup_llm hold them against the weights.
  if (h.global_head_dim == h.head_dim) {
    h.head_dim = static_cast<uint32_t>(lo / h.heads);
    h.global_head_dim = static_cast<uint32_t>(hi / h.heads);
  }
  int n_full = 0;
  for (uint32_t i = 0; i < h.layers; ++i) {
    const ggml_tensor* q = core_gguf_try_tensor(c->rt.weights.tensors, layer_name("llm", i, "attn.q.weight").c_str());
    if (q == nullptr)
      q = core_gguf_try_tensor(c->rt.weights.tensors, layer_name("llm", i, "attn.q_proj.weight").c_str());
    // Only the widest projections count as full. A third width in between would be left as sliding
    // and then fail its shape check.
    if (q && q->ne[1] == hi) {
      c->layer_full_mask[i] = 1;
      ++n_full;
    }
  }
  sonus_log_from(GGML_LOG_LEVEL_INFO, kGemmaTag,
                 "inferred layer_full_mask: %d full / %u total (local head_dim=%u, "
                 "full head_dim=%u)",
                 n_full, h.layers, h.head_dim, h.global_head_dim);
}

// Gives each of the last S layers the nearest earlier layer of the same kind that isn't itself a
// sharer; -1 means a layer computes its own keys and values. With 30 layers, 10 shared and every
// fifth one full (4, 9, 14, 19 and so on), the full sharers read layer 19 and the sliding ones
// layer 18. The mask must be final before this runs.
void assign_donors(gemma4_e2b_context* c) {
  const uint32_t L = c->hp.layers, S = c->hp.kv_shared;
  c->kv_donor.assign(L, -1);
  // If all layers were to share, none would be left to write a cache, so sharing is dropped
  // altogether.
  if (S == 0 || S >= L) return;
  int shared = 0;
  for (uint32_t i = L - S; i < L; ++i) {
    // The index is signed so that the loop can end below zero. When no layer of the same kind is
    // found, the donor stays -1 and lookup_llm requires the layer's own key and value weights.
    for (int j = static_cast<int>(L - S) - 1; j >= 0; --j) {
      // Kinds must match because full and sliding layers can differ in head size, which sets the
      // width of a cached key or value.
      if ((c->layer_full_mask[static_cast<size_t>(j)] != 0) == c->full(i)) {
        c->kv_donor[i] = j;
        ++shared;
        break;
      }
    }
  }
  if (c->params.verbosity > 0)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kGemmaTag, "kv-share %d/%u layers reuse donor K/V", shared, L);
}

// Looks up a weight stored under one of two names. The first is probed before the checked lookup,
// so a file that uses the second spelling isn't faulted for lacking the first. If neither exists,
// the lookup runs under the second name.
ggml_tensor* either(core_tensor_lookup& look, uint32_t i, const char* first, const char* second, uint64_t types,
                    std::initializer_list<int64_t> shape, bool required) {
  const std::string a = layer_name("llm", i, first);
  if (core_gguf_try_tensor(look.tensors, a.c_str())) return look.get(a, types, shape, required);
  return look.get(layer_name("llm", i, second), types, shape, required);
}

// Finds the decoder's tensors with shapes that follow from the settled layout, so the full-layer
// mask, the head sizes and the donors must be final by now. A wrong mask shows up here as a query
// projection of the wrong width.
bool lookup_llm(gemma4_e2b_context* c) {
  const gemma4_e2b_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kGemmaTag};
  look.name_missing = c->params.verbosity > 1;
  const int64_t D = h.hidden, V = h.vocab, nl = h.layers, P = kGemmaPleWidth;
  // Requiring one row per vocabulary id ties the vocabulary size from the keys to data in the
  // file; the token table is resized to that number afterwards.
  c->embed = look.get("llm.embed_tokens.weight", core_types_matrix, {D, V});
  // One row holds the per-layer embeddings of a token for all layers side by side, hence a width
  // of P times the layer count.
  c->embed_ple = look.get("llm.embed_tokens_per_layer.weight", core_types_matrix, {P * nl, V}, false);
  c->norm = look.get("llm.norm.weight", core_types_f32, {D});
  c->ple_model_proj = look.get("llm.per_layer_model_projection.weight", core_types_matrix, {D, P * nl}, false);
  c->ple_proj_norm = look.get("llm.per_layer_projection_norm.weight", core_types_f32, {P}, false);
  if (!look.ok) return false;
  c->llm.assign(h.layers, gemma4_e2b_llm_layer{});
  for (uint32_t i = 0; i < h.layers; ++i) {
    gemma4_e2b_llm_layer& L = c->llm[i];
    // Sliding and full layers differ in head size only. With 8 heads, sizes of 256 and 512 expect
    // query projections 2048 and 4096 wide.
    const int64_t hd = c->full(i) ? h.global_head_dim : h.head_dim;
    const bool own_kv = c->kv_donor[i] < 0;
    auto get = [&](const char* suffix, uint64_t types, std::initializer_list<int64_t> shape, bool required = true) {
      return look.get(layer_name("llm", i, suffix), types, shape, required);
    };
    L.attn_norm = get("attn_norm.weight", core_types_f32, {D});
    L.attn.wq = either(look, i, "attn.q.weight", "attn.q_proj.weight", core_types_matrix, {D, h.heads * hd}, true);
    // a layer that reads a donor's cache never projects keys or values
    L.attn.wk = either(look, i, "attn.k.weight", "attn.k_proj.weight", core_types_matrix, {D, h.kv_heads * hd}, own_kv);
    L.attn.wv = either(look, i, "attn.v.weight", "attn.v_proj.weight", core_types_matrix, {D, h.kv_heads * hd}, own_kv);
    L.attn.wo = either(look, i, "attn.o_proj.weight", "attn.o.weight", core_types_matrix, {h.heads * hd, D}, true);
    // These norms act on one head at a time, so their length is the head size of this layer's kind
    // and not the model width.
    L.attn.q_norm = get("attn.q_norm.weight", core_types_f32, {hd}, false);
    L.attn.k_norm = get("attn.k_norm.weight", core_types_f32, {hd}, false);
    L.post_attn = get("post_attn_norm.weight", core_types_f32, {D}, false);
    L.pre_ffn = get("pre_ffn_norm.weight", core_types_f32, {D}, false);
    L.gate = get("ffn.gate.weight", core_types_matrix, {D, -1});
    // The gate is required, but its lookup may have failed, so the result must be tested before
    // the inner width is read from it.
    if (!look.ok) return false;
    const int64_t ff = L.gate->ne[1];
    L.up = get("ffn.up.weight", core_types_matrix, {D, ff});
    L.down = get("ffn.down.weight", core_types_matrix, {ff, D});
    L.post_ffn = get("post_ffn_norm.weight", core_types_f32, {D}, false);
    L.ple_gate = get("ple_gate.weight", core_types_matrix, {D, P}, false);
    L.ple_proj = get("ple_proj.weight", core_types_matrix, {P, D}, false);
    L.post_ple = get("post_ple_norm.weight", core_types_f32, {D}, false);
    L.layer_scalar = get("layer_scalar", core_types_f32, {1}, false);
    if (!look.ok) return false;
  }
  return true;
}

// Computes ln(1 + e^x) without overflow. Above 20 the result differs from x by about 2e-9 at most,
// and below -20 it is e^x to double precision for practical purposes; in between log1p keeps small
// terms exact. At 0 it gives ln 2, about 0.693.
double softplus(double x) { return x > 20.0 ? x : x < -20.0 ? std::exp(x) : std::log1p(std::exp(x)); }

// The query scale the encoder multiplies by: softplus(s) / sqrt(d) / ln 2, once at load.
void prepare_per_dim_scale(gemma4_e2b_context* c) {
  // The tensors are overwritten in place, so a second run would apply the formula to its own
  // result. A stored 0 with a head size of 128 becomes 0.693 / 11.31 / 0.693, about 0.088.
  // lookup_audio has checked that each scale has exactly this many values, which makes the copies
  // below fit.
  const double d = c->hp.audio_head_dim;
  std::vector<float> v(c->hp.audio_head_dim);
  for (gemma4_e2b_audio_layer& L : c->audio) {
    if (L.per_dim_scale == nullptr) continue;
    ggml_backend_tensor_get(L.per_dim_scale, v.data(), 0, v.size() * sizeof(float));
    for (float& x : v) x = static_cast<float>(softplus(x) / std::sqrt(d) / std::log(2.0));
    ggml_backend_tensor_set(L.per_dim_scale, v.data(), 0, v.size() * sizeof(float));
  }
}

// Scans the vocabulary once and writes an id wherever a token equals one of a role's spellings. A
// later match overwrites an earlier one, so with two spellings present the higher id wins whatever
// their order in the table. Roles without a match keep the id the context started with.
void find_specials(gemma4_e2b_context* c) {
  struct Role {
    int32_t* id;
    const char* names[3];
  };
  const Role roles[] = {{&c->pad, {"<pad>", nullptr, nullptr}},
                        {&c->bos, {"<bos>", nullptr, nullptr}},
                        {&c->eos, {"<eos>", "</s>", nullptr}},
                        {&c->start_of_turn, {"<|turn>", "<start_of_turn>", nullptr}},
                        {&c->end_of_turn, {"<turn|>", "<end_of_turn>", nullptr}},
                        {&c->audio_soft, {"<|audio|>", "<audio_soft_token>", "<audio>"}}};
  for (size_t i = 0; i < c->tokens.size(); ++i)
    for (const Role& r : roles)
      for (const char* name : r.names)
        if (name && c->tokens[i] == name) *r.id = static_cast<int32_t>(i);
}

}  // namespace

// Attention settings for one kind of layer: head size, rotary base and rotated count depend on the
// kind, the rest is common to both. Only full layers pass a partial count, such as 128 of 512
// dimensions; sliding layers pass 0.
core_attn_params gemma4_e2b_context::attn_params(bool full_layer) const {
  const int hd = static_cast<int>(full_layer ? hp.global_head_dim : hp.head_dim);
  core_attn_params p =
      core_rope_gqa_params(static_cast<int>(hp.heads), static_cast<int>(hp.kv_heads), hd, static_cast<int>(hp.max_pos),
                           full_layer ? hp.rope_theta_full : hp.rope_theta, hp.eps);
  p.attn_scale = 1.0f;
  p.norm_v = 1;
  p.n_rot = full_layer ? rotated_dims(hp) : 0;
  return p;
}

// The environment variable counts as set whatever its value, so "0" also turns timings on.
bool gemma4_e2b_timing(const gemma4_e2b_context* c) {
  return c->params.verbosity >= 2 || std::getenv("GEMMA4_E2B_BENCH") != nullptr;
}

// Read from a monotonic clock, so clock adjustments can't bend an interval. The value means
// something only as a difference, not as a time of day.
double gemma4_e2b_now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double gemma4_e2b_ms_since(double start_ms) { return gemma4_e2b_now_ms() - start_ms; }

gemma4_e2b_params gemma4_e2b_default_params() { return gemma4_e2b_params{}; }

// Also takes down half-built contexts, since gemma4_e2b_init_from_file calls it on failure,
// possibly before the runtime has started or a cache exists. Null is accepted.
void gemma4_e2b_free(gemma4_e2b_context* c) {
  if (c == nullptr) return;
  core_kv_cache_free(c->kv);
  core_kv_cache_free(c->kv_full);
  core_runtime_free(c->rt);
  delete c;
}

// Loads in a fixed order: keys and tokenizer lists, then weights, then the layer layout, then
// tensor lookups, and last the tables derived from them. Each stage relies on limits the one
// before has checked. The caller owns the result and releases it with gemma4_e2b_free.
gemma4_e2b_context* gemma4_e2b_init_from_file(const char* path, gemma4_e2b_params params) {
  auto* c = new gemma4_e2b_context;
  c->params = params;
  if (c->params.n_threads < 1) c->params.n_threads = 4;
  // From here on a failing step must return through this, or the context and what it already holds
  // would leak.
  auto fail = [&]() -> gemma4_e2b_context* {
    gemma4_e2b_free(c);
    return nullptr;
  };
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  if (meta == nullptr) {
    gemma4_e2b_error("failed to open '%s'", path ? path : "(null)");
    return fail();
  }
  gemma4_e2b_hparams& h = c->hp;
  read_keys(h, meta);
  // the mask is read only as a list of integers, at most one entry per layer
  const std::vector<int32_t> mask =
      core_gguf_get_i32_array(meta, "gemma4e2b.llm.layer_full_mask", std::max<size_t>(h.layers, 1), kGemmaTag);
  c->tokens = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  const std::vector<std::string> merges = core_gguf_get_str_array(meta, "tokenizer.ggml.merges");
  // The keys, mask, tokens and merges have been copied out by now, so the metadata can go before
  // the weights are loaded.
  core_gguf_free(meta);
  if (h.audio_hidden == 0 || c->tokens.empty()) {
    gemma4_e2b_error("invalid model metadata");
    return fail();
  }
  // Stands ahead of the weight load and the tables, so nothing is sized from a key that hasn't
  // been bounded.
  if (!usable_settings(h)) return fail();
  // emplace ignores a text that is already present, so duplicates resolve to their lowest id, and
  // a repeated merge likewise keeps its first index, its rank.
  for (size_t i = 0; i < c->tokens.size(); ++i) c->token_ids.emplace(c->tokens[i], static_cast<int32_t>(i));
  for (size_t i = 0; i < merges.size(); ++i) c->merges.emplace(merges[i], static_cast<int32_t>(i));

  if (!core_runtime_start(c->rt, kGemmaTag, c->params.use_gpu, c->params.n_threads, true)) return fail();
  if (!core_runtime_load(c->rt, path, static_cast<int>(h.layers), "llm.layers.")) {
    gemma4_e2b_error("failed to load weights from '%s'", path);
    return fail();
  }
  // layer counts are backed by the file before anything is sized from them
  if (!core_runtime_layers_fit(c->rt, h.audio_layers, h.layers)) return fail();
  c->layer_full_mask.assign(h.layers, 0);
  // A short list leaves the remaining layers sliding, and any non-zero entry is stored as 1, which
  // the counts below depend on.
  for (size_t i = 0; i < mask.size() && i < h.layers; ++i) c->layer_full_mask[i] = mask[i] != 0 ? 1 : 0;
  // A list that marks no layer as full is treated like a missing one, so the projection widths get
  // the last word.
  if (h.layers > 0 && std::count(c->layer_full_mask.begin(), c->layer_full_mask.end(), 1) == 0) infer_full_layers(c);
  // without a sliding layer nothing reads the sliding head size, so it must not size a cache
  if (std::count(c->layer_full_mask.begin(), c->layer_full_mask.end(), 0) == 0) h.head_dim = h.global_head_dim;
  // Tested again because inference may have replaced both head sizes. A query width of 1000 over 8
  // heads gives 125, which is odd and has to be refused here.
  if (!usable_settings(h)) return fail();
  if (rotated_dims(h) % 2 != 0 || rotated_dims(h) > static_cast<int>(h.global_head_dim)) {
    gemma4_e2b_error("full layers rotate %d of %u dimensions: an even count is needed", rotated_dims(h),
                     h.global_head_dim);
    return fail();
  }
  // Donors come first because lookup_llm requires key and value weights only of layers without
  // one.
  assign_donors(c);
  if (!lookup_audio(c) || !lookup_llm(c)) return fail();
  // the token table is as long as the embedding's rows now, which the file backs
  c->tokens.resize(h.vocab);
  // With 30 layers in the larger stack this asks for 1024 + 192 * 30 = 6784 nodes. The limit
  // admits 677 layers, which need 131008; one more would need 131200.
  const int nodes = kNodesFixed + kNodesPerLayer * static_cast<int>(std::max(h.audio_layers, h.layers));
  if (nodes > kMostNodes) {
    gemma4_e2b_error("%u audio and %u decoder layers need graphs beyond %d nodes", h.audio_layers, h.layers,
                     kMostNodes);
    return fail();
  }
  if (!core_runtime_make_sched(c->rt, nodes)) return fail();
  // Needs the tensors lookup_audio found, and must stay a one-time step because it rewrites them.
  prepare_per_dim_scale(c);

  // A periodic Hann window: dividing by the full length and not by length - 1 puts the zero at
  // index 0 and the peak of 1 at exactly half the length, 160 of 320 samples.
  c->window.resize(kGemmaWindow);
  for (int i = 0; i < kGemmaWindow; ++i)
    c->window[static_cast<size_t>(i)] =
        0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(i) / kGemmaWindow);
  c->filterbank = gemma4_e2b_mel_filterbank(kGemmaBands, kGemmaFft, 16000);
  // Follows the resize of the token table, so the ids found here lie inside the vocabulary and
  // index a row of the embedding.
  find_specials(c);
  if (c->params.verbosity > 0) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kGemmaTag, "audio %uL×%u, llm %uL×%u, vocab %u", h.audio_layers, h.audio_hidden,
                   h.layers, h.hidden, h.vocab);
    sonus_log_from(GGML_LOG_LEVEL_INFO, kGemmaTag, "bos=%d eos=%d start_of_turn=%d end_of_turn=%d audio_soft=%d",
                   c->bos, c->eos, c->start_of_turn, c->end_of_turn, c->audio_soft);
  }
  return c;
}

// The pointer refers to the context's own string and dies with the context; it must not be freed.
const char* gemma4_e2b_vocab_token(const gemma4_e2b_context* c, int32_t id) {
  if (c == nullptr || id < 0 || static_cast<size_t>(id) >= c->tokens.size()) return "";
  return c->tokens[static_cast<size_t>(id)].c_str();
}

int32_t gemma4_e2b_token_id(const gemma4_e2b_context* c, const char* text) {
  if (c == nullptr || text == nullptr) return -1;
  const auto it = c->token_ids.find(text);
  // The map was filled before the token table was cut to the vocabulary size, so it can still hold
  // ids past the end. Those are reported as absent.
  return it == c->token_ids.end() || static_cast<size_t>(it->second) >= c->tokens.size() ? -1 : it->second;
}
