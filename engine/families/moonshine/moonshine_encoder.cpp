// The moonshine encoder: three convolutions on the raw samples (tanh, one-group norm, GELU,
// GELU), rotary pre-norm transformer layers, a final norm; then every decoder layer's
// cross-attention keys and values from its output, once per utterance.

#include <ggml-alloc.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "engine/core/conv1d.h"
#include "engine/core/sonus_log.h"
#include "engine/families/moonshine/moonshine_impl.h"

namespace {

// Owns only tensor headers and the graph, so any return below can drop it; the results have by
// then been copied to enc_out or written into the cross cache.
struct ctx_free {
  void operator()(ggml_context* c) const { ggml_free(c); }
};
using ctx_ptr = std::unique_ptr<ggml_context, ctx_free>;

// Enough nodes and tensor slots for the layers a file can name (about 30 a layer).
int graph_nodes(uint32_t layers) { return std::max(2048, static_cast<int>(layers) * 64 + 64); }

// Room for tensor headers and one graph of `nodes` nodes without gradients; the last argument
// (no_alloc) keeps tensor data out of it, and allocate() supplies that memory later. Up to 31
// layers graph_nodes gives 2048, with 32 it gives 32 * 64 + 64 = 2112.
ctx_ptr meta_context(size_t slots, int nodes) {
  ggml_init_params p{slots * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false), nullptr, true};
  return ctx_ptr(ggml_init(p));
}

// tanh as 2 sigmoid(2x) - 1: ggml's CPU tanh is the C library's, one call a value, several
// times the cost of its sigmoid over the first convolution's many frames
ggml_tensor* tanh_by_sigmoid(ggml_context* ctx, ggml_tensor* x) {
  return ggml_scale_bias(ctx, ggml_sigmoid(ctx, ggml_scale(ctx, x, 2.0f)), 2.0f, -1.0f);
}

// ggml_norm works along the fastest dimension, so each frame is normalised over its own channels;
// w then scales channel by channel, and there is no bias.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
}

// Both graphs of this file go through the one allocator, so the second may be laid over the first
// one's tensors. Whatever is needed from the encoder graph has to be copied out before the cross
// graph is allocated.
bool allocate(moonshine_context* c, ggml_cgraph* gf) {
  if (c->enc_alloc == nullptr) c->enc_alloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
  return c->enc_alloc != nullptr && ggml_gallocr_alloc_graph(c->enc_alloc, gf);
}

// The short input needs its own branch because integer division truncates towards zero: with L =
// 126, K = 127, s = 64 the formula alone would give -1 / 64 + 1 = 1 frame.
int conv_out(int L, int K, int s) { return L < K ? 0 : (L - K) / s + 1; }

}  // namespace

// Kernel widths are read from the file's own tensors, not the repacked ones. Once a stage gives 0
// the later ones do too, as 0 is shorter than any kernel.
int moonshine_frames(const moonshine_context* c, int n) {
  const moonshine_hparams& h = c->hp;
  int L = n;
  const ggml_tensor* kernels[3] = {c->conv1, c->conv2, c->conv3};
  for (int i = 0; i < 3; ++i) L = conv_out(L, static_cast<int>(kernels[i]->ne[0]), static_cast<int>(h.stride[i]));
  return L;
}

// Returns 0 with enc_out and enc_frames filled, or -1 with both as they were, since they are
// written only after the compute succeeds.
int moonshine_run_encoder(moonshine_context* c, const float* samples, int n) {
  static const char* kTag = "moonshine_run_encoder";
  const moonshine_hparams& h = c->hp;
  const int T = moonshine_frames(c, n);
  if (T < 1) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: %d samples are too short for the convolutions\n", kTag, n);
    return -1;
  }
  const int nodes = graph_nodes(h.enc_layers);
  // Forty headers a layer, and four layers' worth more for the inputs, the convolutions and the
  // last norm.
  ctx_ptr ctx = meta_context((h.enc_layers + 4) * 40, nodes);
  if (!ctx) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to init ggml context\n", kTag);
    return -1;
  }
  ggml_context* g = ctx.get();
  ggml_cgraph* gf = ggml_new_graph_custom(g, nodes, false);
  ggml_tensor* audio = ggml_new_tensor_2d(g, GGML_TYPE_F32, n, 1);
  ggml_set_name(audio, "audio_input");
  ggml_set_input(audio);
  ggml_tensor* pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, T);
  ggml_set_name(pos, "enc_pos");
  ggml_set_input(pos);

  const int D = static_cast<int>(h.hidden), Dh = h.head_dim, H = static_cast<int>(h.heads),
            Hkv = static_cast<int>(h.kv_heads);
  // the samples as frames of one channel; every layer keeps channels fastest
  auto conv = [&](int i, ggml_tensor* in) {
    return core_conv1d_cols(g, c->conv_packed[i], in, static_cast<int>(h.stride[i]));
  };
  ggml_tensor* x = tanh_by_sigmoid(g, conv(0, ggml_reshape_2d(g, audio, 1, n)));  // [D, T1]
  // one group: statistics over every frame and channel of the utterance
  x = ggml_reshape_2d(g, ggml_norm(g, ggml_reshape_1d(g, x, ggml_nelements(x)), h.eps), D, x->ne[1]);
  // The statistics were shared by the whole utterance, but scale and bias are one per channel,
  // which is why x had to be back in [D, frames] first.
  x = ggml_add(g, ggml_mul(g, x, c->gn_w), c->gn_b);
  x = ggml_gelu_erf(g, ggml_add(g, conv(1, x), c->conv2_b));
  x = ggml_gelu_erf(g, ggml_add(g, conv(2, x), c->conv3_b));  // [D, T]

  const float scale = 1.0f / std::sqrt(static_cast<float>(Dh));
  // [Dh, T, heads] as a view: the attention reads rows through their strides, no copy
  auto heads = [&](ggml_tensor* t, int n_heads, bool rotate) {
    // ggml_rope_ext takes one position per entry of the third dimension, so frames must sit there
    // while rotating; the permute comes after it.
    t = ggml_reshape_3d(g, t, Dh, n_heads, T);
    // Zero rotary dimensions leave the keys and queries as they are, and then nothing in the graph
    // uses `pos`.
    if (rotate && h.rot_dims > 0)
      t = ggml_rope_ext(g, t, pos, nullptr, h.rot_dims, 0, 0, h.rope_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    return ggml_permute(g, t, 0, 2, 1, 3);
  };
  for (const moonshine_encoder_layer& L : c->enc) {
    ggml_tensor* hn = layer_norm(g, x, L.attn_norm, h.eps);
    ggml_tensor* q = heads(ggml_mul_mat(g, L.q, hn), H, true);
    // Keys and values may have fewer heads than the queries; the attention shares each of them
    // among H / Hkv query heads, so Hkv must divide H.
    ggml_tensor* k = heads(ggml_mul_mat(g, L.k, hn), Hkv, true);
    ggml_tensor* v = heads(ggml_mul_mat(g, L.v, hn), Hkv, false);
    // The null mask lets every frame attend to every other, later ones included. The result
    // already has heads next to their values, so a reshape is enough to join them.
    ggml_tensor* a = ggml_flash_attn_ext(g, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [Dh, H, T]
    x = ggml_add(g, x, ggml_mul_mat(g, L.o, ggml_reshape_2d(g, a, Dh * H, T)));
    hn = layer_norm(g, x, L.ffn_norm, h.eps);
    hn = ggml_gelu_erf(g, ggml_add(g, ggml_mul_mat(g, L.fc1, hn), L.fc1_b));
    x = ggml_add(g, x, ggml_add(g, ggml_mul_mat(g, L.fc2, hn), L.fc2_b));
  }
  x = layer_norm(g, x, c->enc_norm, h.eps);
  ggml_set_name(x, "encoder_output");
  // Marked as output so that the allocator does not hand its memory to another tensor before it is
  // read back.
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);

  if (!allocate(c, gf)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to alloc graph\n", kTag);
    return -1;
  }
  // Inputs can be filled only now: before allocate() they have no memory behind them.
  ggml_backend_tensor_set(audio, samples, 0, static_cast<size_t>(n) * sizeof(float));
  std::vector<int32_t> positions(static_cast<size_t>(T));
  for (int i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = i;
  // With no rotation `pos` is outside the graph and gets no buffer, and writing to it would abort.
  if (pos->buffer) ggml_backend_tensor_set(pos, positions.data(), 0, positions.size() * sizeof(int32_t));
  if (ggml_backend_graph_compute(c->backend, gf) != GGML_STATUS_SUCCESS) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: graph compute failed\n", kTag);
    return -1;
  }
  c->enc_out.resize(static_cast<size_t>(T) * static_cast<size_t>(D));
  ggml_backend_tensor_get(x, c->enc_out.data(), 0, c->enc_out.size() * sizeof(float));
  c->enc_frames = T;
  return 0;
}

// Runs after moonshine_run_encoder, with enc_out still filled and cross_kv created for exactly
// enc_frames rows, because each projection is copied over a whole cache tensor. A mismatch returns
// -1 before any graph is built.
int moonshine_precompute_cross_kv(moonshine_context* c) {
  static const char* kTag = "moonshine_precompute_cross_kv";
  const moonshine_hparams& h = c->hp;
  const int T = c->enc_frames, D = static_cast<int>(h.hidden), Dh = h.head_dim, Hkv = static_cast<int>(h.kv_heads);
  if (T < 1 || c->cross_kv.capacity != T || c->cross_kv.k.size() != h.dec_layers) return -1;
  const int nodes = graph_nodes(h.dec_layers);
  // Each layer makes two projections of four tensors (product, reshape, permute, copy), 8 of its
  // 10 slots.
  ctx_ptr ctx = meta_context(h.dec_layers * 10 + 10, nodes);
  if (!ctx) return -1;
  ggml_context* g = ctx.get();
  ggml_cgraph* gf = ggml_new_graph_custom(g, nodes, false);
  ggml_tensor* e = ggml_new_tensor_2d(g, GGML_TYPE_F32, D, T);
  ggml_set_name(e, "cross_enc_out");
  ggml_set_input(e);
  for (uint32_t l = 0; l < h.dec_layers; ++l) {
    // [Dh, T, Hkv] straight into the cache
    auto project = [&](ggml_tensor* w, ggml_tensor* cache) {
      ggml_tensor* t = ggml_reshape_3d(g, ggml_mul_mat(g, w, e), Dh, Hkv, T);
      // No later node reads the copies, so each one has to be added to the graph as a root of its
      // own or it would not be computed.
      ggml_build_forward_expand(gf, ggml_cpy(g, ggml_permute(g, t, 0, 2, 1, 3), cache));
    };
    project(c->cross_k[l], c->cross_kv.k[l]);
    project(c->cross_v[l], c->cross_kv.v[l]);
  }
  if (!allocate(c, gf)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to alloc graph\n", kTag);
    return -1;
  }
  ggml_backend_tensor_set(e, c->enc_out.data(), 0, c->enc_out.size() * sizeof(float));
  if (ggml_backend_graph_compute(c->backend, gf) != GGML_STATUS_SUCCESS) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: graph compute failed\n", kTag);
    return -1;
  }
  // Set last, so the rows count as used only after the compute has filled them.
  c->cross_kv.used = T;
  return 0;
}
