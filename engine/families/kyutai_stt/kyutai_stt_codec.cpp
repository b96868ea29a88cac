// The mimi codec's encoder: 16 → 24 kHz resampling, causal convolutions with residual units
// and ELU, the codec transformer with its layer scales, the final halving of the frame rate,
// both quantisers' input projections, and the nearest-code search on the CPU.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "engine/core/attention.h"
#include "engine/core/causal_chunks.h"
#include "engine/core/conformer.h"
#include "engine/core/conv1d.h"
#include "engine/core/sonus_log.h"
#include "engine/core/wav_encoder.h"
#include "engine/families/kyutai_stt/kyutai_stt_impl.h"

int64_t kyutai_stt_resampled_count(int32_t n) {
  return n < 1 ? 0 : static_cast<int64_t>(static_cast<double>(n) * 24000.0 / 16000.0);
}

void kyutai_stt_resample_range(const float* pcm16k, int32_t n, int64_t begin, int64_t count, float* out) {
  const int64_t m = kyutai_stt_resampled_count(n);
  const double step = m > 1 ? static_cast<double>(n - 1) / static_cast<double>(m - 1) : 0.0;
  for (int64_t i = begin; i < begin + count; ++i) {
    float& y = out[i - begin];
    if (i >= m) {
      y = 0.0f;           // the silence behind the audio
    } else if (m == 1) {  // one sample stays itself (the step would be 0 / 0)
      y = pcm16k[0];
    } else {
      const double p = static_cast<double>(i) * step;
      const auto k = static_cast<int64_t>(p);
      if (k + 1 < n) {
        const double f = p - static_cast<double>(k);
        y = static_cast<float>(pcm16k[k] * (1.0 - f) + pcm16k[k + 1] * f);
      } else {
        y = pcm16k[n - 1];
      }
    }
  }
}

void kyutai_stt_resample(const float* pcm16k, int32_t n, std::vector<float>& out) {
  out.clear();
  if (pcm16k == nullptr || n < 1) return;
  out.resize(static_cast<size_t>(kyutai_stt_resampled_count(n)));
  kyutai_stt_resample_range(pcm16k, n, 0, static_cast<int64_t>(out.size()), out.data());
}

int64_t kyutai_stt_conv_frames(int64_t len, int stride) {
  return stride <= 1 ? len : std::max<int64_t>(1, len / stride);
}

int32_t kyutai_stt_codec_frames(int64_t n) {
  int64_t t = n;
  for (int s : kMimiStrides) t = kyutai_stt_conv_frames(t, s);
  return static_cast<int32_t>(kyutai_stt_conv_frames(t, kMimiFinalStride));
}

ggml_tensor* kyutai_stt_causal_conv(ggml_context* ctx, const kyutai_stt_conv& conv, ggml_tensor* x, int stride,
                                    const kyutai_stt_pass& in) {
  const int64_t K = conv.w->ne[1], L = x->ne[1];
  const int front = static_cast<int>(std::max<int64_t>(0, K - stride));
  const int back = static_cast<int>(std::max<int64_t>(0, K - (L + front)));
  if (front > 0 || back > 0 || in.bias || in.r || in.elu)
    x = core_frames_sum_elu_pad(ctx, x, in.bias, in.r, in.r_bias, in.elu, front, back);
  return core_conv1d_cols(ctx, conv.w, x, stride);
}

core_attn_params kyutai_stt_mimi_attn(int heads, int head_dim) {
  core_attn_params p;
  p.n_head = p.n_head_kv = heads;
  p.head_dim = head_dim;
  p.rope_n_ctx_orig = 0;
  p.rope_freq_base = 10000.0f;
  p.rope_beta_fast = 0.0f;
  p.rope_beta_slow = 0.0f;
  p.attn_scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  p.rope_mode = 0;  // adjacent pairs
  p.n_rot = head_dim;
  p.flash_attn = 1;
  return p;
}

core_attn_kv kyutai_stt_mimi_keys(ggml_context* ctx, const kyutai_stt_mimi_layer& L, ggml_tensor* x,
                                  ggml_tensor* positions, const core_attn_params& p) {
  core_attn_weights w;
  w.wqkv = L.qkv_w;
  w.wo = L.out_w;
  return core_attn_nocache_keys(ctx, core_layer_norm(ctx, x, L.norm1_w, L.norm1_b, 1e-5f), w, positions, p);
}

ggml_tensor* kyutai_stt_mimi_rows(ggml_context* ctx, const kyutai_stt_mimi_layer& L, ggml_tensor* x,
                                  ggml_tensor* positions, const core_attn_params& p, const core_attn_kv& all) {
  core_attn_weights w;
  w.wqkv = L.qkv_w;
  w.wo = L.out_w;
  ggml_tensor* a =
      core_attn_nocache_rows(ctx, core_layer_norm(ctx, x, L.norm1_w, L.norm1_b, 1e-5f), w, positions, p, all);
  x = ggml_add(ctx, x, L.ls1 ? ggml_mul(ctx, a, L.ls1) : a);
  ggml_tensor* h = core_layer_norm(ctx, x, L.norm2_w, L.norm2_b, 1e-5f);
  ggml_tensor* g = ggml_mul_mat(ctx, L.down_w, core_gelu_tanh(ctx, ggml_mul_mat(ctx, L.up_w, h)));
  return ggml_add(ctx, x, L.ls2 ? ggml_mul(ctx, g, L.ls2) : g);
}

ggml_tensor* kyutai_stt_mimi_transformer(ggml_context* ctx, const std::vector<kyutai_stt_mimi_layer>& layers,
                                         ggml_tensor* x, ggml_tensor* positions, int heads, int head_dim) {
  const core_attn_params p = kyutai_stt_mimi_attn(heads, head_dim);
  for (const kyutai_stt_mimi_layer& L : layers)
    x = kyutai_stt_mimi_rows(ctx, L, x, positions, p, kyutai_stt_mimi_keys(ctx, L, x, positions, p));
  return x;
}

namespace {

// Codes of one quantiser: its stages over the projection (T × dim, time fastest), appended
// to `codes` one list per stage.
bool rvq_assign(const kyutai_stt_context* c, const float* proj, int T, size_t first_stage, size_t n_stages,
                std::vector<std::vector<int32_t>>& codes) {
  if (n_stages == 0) return true;
  const int dim = static_cast<int>(c->hp.mimi_codebook_dim);
  std::vector<float> frames(static_cast<size_t>(T) * dim);
  for (int t = 0; t < T; ++t)
    for (int i = 0; i < dim; ++i) frames[static_cast<size_t>(t) * dim + i] = proj[static_cast<size_t>(i) * T + t];
  std::vector<core_rvq_stage> stages;
  for (size_t s = first_stage; s < first_stage + n_stages; ++s) {
    const kyutai_stt_codebook& b = c->codec.books[s];
    stages.push_back({b.codes.data(), b.norms.data(), static_cast<int32_t>(c->hp.card), dim});
  }
  std::vector<int32_t> picked(static_cast<size_t>(T) * n_stages);
  if (!core_rvq(frames.data(), T, dim, stages.data(), static_cast<int>(n_stages), picked.data(), c->rt.n_threads))
    return false;
  for (size_t s = 0; s < n_stages; ++s) {
    std::vector<int32_t> list(static_cast<size_t>(T));
    for (int t = 0; t < T; ++t) list[static_cast<size_t>(t)] = picked[static_cast<size_t>(t) * n_stages + s];
    codes.push_back(std::move(list));
  }
  return true;
}

}  // namespace

namespace {

// The convolution stack's frames [dim, T0] of n samples, in one graph; frames as columns
// throughout; each convolution's bias is added by the pass that reads its output, together
// with the ELU, the residual sum and the next convolution's padding.
bool seanet_frames(kyutai_stt_context* c, const float* pcm24k, int64_t n, std::vector<float>& frames, int64_t& dim) {
  const kyutai_stt_codec& k = c->codec;
  core_graph g(c->rt, c->rt.graph_nodes);
  ggml_context* ctx = g.ctx;
  ggml_tensor* x = ggml_reshape_2d(ctx, core_graph_in(ctx, GGML_TYPE_F32, "pcm_input", n), 1, n);
  x = kyutai_stt_causal_conv(ctx, k.first, x, 1);
  ggml_tensor* bias = k.first.b;
  for (int j = 0; j < 4; ++j) {
    ggml_tensor* r = kyutai_stt_causal_conv(ctx, k.blk1[j], x, 1, {bias, nullptr, nullptr, true});
    r = kyutai_stt_causal_conv(ctx, k.blk3[j], r, 1, {k.blk1[j].b, nullptr, nullptr, true});
    x = kyutai_stt_causal_conv(ctx, k.down[j], x, kMimiStrides[j], {bias, r, k.blk3[j].b, true});
    bias = k.down[j].b;
  }
  x = kyutai_stt_causal_conv(ctx, k.last, x, 1, {bias, nullptr, nullptr, true});
  if (k.last.b) x = ggml_add(ctx, x, k.last.b);
  core_graph_out(g.gf, x, "seanet_out");
  if (!core_runtime_compute(c->rt, g.gf, {{"pcm_input", pcm24k, static_cast<size_t>(n) * sizeof(float)}},
                            "mimi convolution"))
    return false;
  dim = x->ne[0];
  frames.resize(static_cast<size_t>(ggml_nelements(x)));
  ggml_backend_tensor_get(x, frames.data(), 0, frames.size() * sizeof(float));
  return true;
}

// The stack's convolutions in order (repacked weights: the kernel is ne[1]).
std::vector<core_causal_conv> seanet_convs(const kyutai_stt_codec& k) {
  auto conv = [](const kyutai_stt_conv& w, int stride) { return core_causal_conv{w.w->ne[1], stride}; };
  std::vector<core_causal_conv> convs = {conv(k.first, 1)};
  for (int j = 0; j < 4; ++j) {
    // the residual branch's kernels look back before the strided convolution's
    convs.push_back(conv(k.blk1[j], 1));
    convs.push_back(conv(k.blk3[j], 1));
    convs.push_back(conv(k.down[j], kMimiStrides[j]));
  }
  convs.push_back(conv(k.last, 1));
  return convs;
}

}  // namespace

namespace {

// Frames of a block of the codec's frame-rate stages: whole tiles of the attention's queries,
// and products cut at multiples of 256 columns.
int64_t block_frames(const kyutai_stt_context* c) {
  return (std::clamp<int64_t>(c->mimi_block, 1, int64_t{1} << 40) + 255) / 256 * 256;
}

// The codec transformer over the frames held in x [dim, T] (every frame attends to every
// frame) in blocks of frames, the last taking the rest: each layer's keys and values of
// every block first, then each block's rows over all of them, written over x in place. What
// it holds past a block's activations is the frames and one layer's keys and values.
bool mimi_transformer_blocks(kyutai_stt_context* c, ggml_tensor* x, ggml_tensor* keys, ggml_tensor* values) {
  const kyutai_stt_hparams& h = c->hp;
  const core_attn_params p =
      kyutai_stt_mimi_attn(static_cast<int>(h.mimi_encoder_num_heads), static_cast<int>(h.mimi_head_dim));
  const int64_t T = x->ne[1];
  const int64_t size = block_frames(c), count = std::max<int64_t>(1, T / size);
  std::vector<int32_t> positions(static_cast<size_t>(T));
  for (int64_t i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = static_cast<int32_t>(i);
  auto view = [](ggml_context* ctx, ggml_tensor* t, int64_t first, int64_t rows) {
    return ggml_view_3d(ctx, t, t->ne[0], rows, t->ne[2], t->nb[1], t->nb[2], static_cast<size_t>(first) * t->nb[1]);
  };
  for (const kyutai_stt_mimi_layer& L : c->codec.layers) {
    for (int pass = 0; pass < 2; ++pass) {
      for (int64_t b = 0; b < count; ++b) {
        const int64_t first = b * size, rows = b + 1 < count ? size : T - first;
        core_graph g(c->rt, c->rt.graph_nodes);
        ggml_tensor* xb = ggml_view_2d(g.ctx, x, x->ne[0], rows, x->nb[1], static_cast<size_t>(first) * x->nb[1]);
        ggml_tensor* pos = core_graph_in(g.ctx, GGML_TYPE_I32, "mimi_pos", rows);
        if (pass == 0) {
          const core_attn_kv kv = kyutai_stt_mimi_keys(g.ctx, L, xb, pos, p);
          ggml_build_forward_expand(g.gf, ggml_cpy(g.ctx, kv.k, view(g.ctx, keys, first, rows)));
          ggml_build_forward_expand(g.gf, ggml_cpy(g.ctx, kv.v, view(g.ctx, values, first, rows)));
        } else {
          ggml_build_forward_expand(g.gf,
                                    ggml_cpy(g.ctx, kyutai_stt_mimi_rows(g.ctx, L, xb, pos, p, {keys, values}), xb));
        }
        if (!core_runtime_compute(c->rt, g.gf,
                                  {{"mimi_pos", positions.data() + first, static_cast<size_t>(rows) * sizeof(int32_t)}},
                                  "mimi encoder"))
          return false;
      }
    }
  }
  return true;
}

// The final halving of the frame rate over the frames x [dim, T0] into `held`, in blocks of
// its output frames from the frames their windows read (with the zeros one run pads them
// with at the ends). Its windows are read in place, by a product whose columns keep their
// bits however they are cut. Null after a line.
ggml_tensor* final_halving(kyutai_stt_context* c, ggml_tensor* x, core_held_tensors& held) {
  const kyutai_stt_conv& conv = c->codec.downsample;
  const int64_t L = x->ne[1], K = conv.w->ne[1], s = kMimiFinalStride;
  const int64_t front = std::max<int64_t>(0, K - s), back = std::max<int64_t>(0, K - (L + front));
  const int64_t T = (L + front + back - K) / s + 1;
  ggml_tensor* y = ggml_new_tensor_2d(held.ctx, GGML_TYPE_F32, conv.w->ne[2], T);
  if (!held.alloc(c->rt.main)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kKyutaiTag, "failed to alloc mimi encoder graph");
    return nullptr;
  }
  const int64_t size = block_frames(c), count = std::max<int64_t>(1, T / size);
  for (int64_t b = 0; b < count; ++b) {
    const int64_t j0 = b * size, j1 = b + 1 < count ? j0 + size : T;
    const int64_t from = s * j0 - front, to = s * (j1 - 1) + K - front;  // the frames the windows read
    const int64_t lo = std::max<int64_t>(0, from), hi = std::min(L, to);
    core_graph g(c->rt, c->rt.graph_nodes);
    ggml_tensor* in = ggml_view_2d(g.ctx, x, x->ne[0], hi - lo, x->nb[1], static_cast<size_t>(lo) * x->nb[1]);
    if (lo > from || to > hi)
      in = core_frames_sum_elu_pad(g.ctx, in, nullptr, nullptr, nullptr, false, static_cast<int>(lo - from),
                                   static_cast<int>(to - hi));
    ggml_tensor* out = core_conv1d_cols(g.ctx, conv.w, in, static_cast<int>(s));
    if (conv.b) out = ggml_add(g.ctx, out, conv.b);
    ggml_tensor* dst = ggml_view_2d(g.ctx, y, y->ne[0], j1 - j0, y->nb[1], static_cast<size_t>(j0) * y->nb[1]);
    ggml_build_forward_expand(g.gf, ggml_cpy(g.ctx, out, dst));
    if (!core_runtime_compute(c->rt, g.gf, {}, "mimi encoder")) return nullptr;
  }
  return y;
}

}  // namespace

bool kyutai_stt_mimi_project(kyutai_stt_context* c, const float* pcm24k, int32_t n, std::vector<float>& first,
                             std::vector<float>& rest, int32_t* n_frames) {
  if (pcm24k == nullptr) return false;
  return kyutai_stt_mimi_project_from(
      c, [pcm24k](int64_t begin, int64_t count, float* out) { std::copy_n(pcm24k + begin, count, out); }, n, first,
      rest, n_frames);
}

bool kyutai_stt_mimi_project_from(kyutai_stt_context* c, const kyutai_stt_source& pcm24k, int32_t n,
                                  std::vector<float>& first, std::vector<float>& rest, int32_t* n_frames) {
  if (c == nullptr || n < 1) return false;
  const kyutai_stt_hparams& h = c->hp;
  const kyutai_stt_codec& k = c->codec;
  // The 24 kHz stack in pieces, their frames straight into what the transformer holds; the
  // frame-rate transformer after it sees every frame at once, in blocks of frames.
  int64_t T0 = n;
  for (int s : kMimiStrides) T0 = kyutai_stt_conv_frames(T0, s);
  core_held_tensors held(3);
  ggml_tensor *x = nullptr, *keys = nullptr, *values = nullptr;
  int64_t filled = 0;
  auto take = [&](const float* frames, int64_t count, int64_t dim) {
    if (x == nullptr) {
      x = ggml_new_tensor_2d(held.ctx, GGML_TYPE_F32, dim, T0);
      if (!k.layers.empty()) {
        const int64_t hd = h.mimi_head_dim, heads = h.mimi_encoder_num_heads;
        keys = ggml_new_tensor_3d(held.ctx, GGML_TYPE_F32, hd, T0, heads);
        values = ggml_new_tensor_3d(held.ctx, GGML_TYPE_F32, hd, T0, heads);
      }
      if (!held.alloc(c->rt.main)) {
        sonus_log_from(GGML_LOG_LEVEL_ERROR, kKyutaiTag, "failed to alloc mimi encoder graph");
        return false;
      }
    }
    if (dim != x->ne[0] || filled + count > T0) return false;
    ggml_backend_tensor_set(x, frames, static_cast<size_t>(filled * dim) * sizeof(float),
                            static_cast<size_t>(count * dim) * sizeof(float));
    filled += count;
    return true;
  };
  int64_t hop = 0;
  const int64_t context = core_causal_context(seanet_convs(k), &hop);
  std::vector<float> samples;  // a piece's, as the source gives them
  auto piece = [&](int64_t begin, int64_t count, std::vector<float>& frames, int64_t& d) {
    samples.resize(static_cast<size_t>(count));
    pcm24k(begin, count, samples.data());
    return seanet_frames(c, samples.data(), count, frames, d);
  };
  if (held.ctx == nullptr || !core_causal_pieces(n, hop, context, c->codec_chunk, piece, take) || filled != T0)
    return false;
  if (!k.layers.empty() && !mimi_transformer_blocks(c, x, keys, values)) return false;
  core_held_tensors halved(1);
  ggml_tensor* y = final_halving(c, x, halved);
  if (y == nullptr) return false;
  core_graph g(c->rt, c->rt.graph_nodes);
  ggml_context* ctx = g.ctx;
  // what the search reads: time fastest
  auto project = [&](const kyutai_stt_conv& p) {
    ggml_tensor* z = kyutai_stt_causal_conv(ctx, p, y, 1);
    if (p.b) z = ggml_add(ctx, z, p.b);
    return ggml_cont(ctx, ggml_transpose(ctx, z));
  };
  ggml_tensor* f = project(k.proj_first);
  ggml_tensor* r = project(k.proj_rest);
  core_graph_out(g.gf, f, "rvq_first_proj");
  core_graph_out(g.gf, r, "rvq_rest_proj");
  if (!core_runtime_compute(c->rt, g.gf, {}, "mimi encoder")) return false;
  const int T = static_cast<int>(f->ne[0]), cdim = static_cast<int>(f->ne[1]);
  if (c->params.verbosity >= 2)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kKyutaiTag, "mimi encode: %d samples → %d frames (cdim=%d)", n, T, cdim);
  const size_t count = static_cast<size_t>(T) * static_cast<size_t>(cdim);
  first.resize(count);
  rest.resize(count);
  ggml_backend_tensor_get(f, first.data(), 0, count * sizeof(float));
  ggml_backend_tensor_get(r, rest.data(), 0, count * sizeof(float));
  if (n_frames) *n_frames = T;
  return true;
}

bool kyutai_stt_mimi_encode(kyutai_stt_context* c, const float* pcm24k, int32_t n,
                            std::vector<std::vector<int32_t>>& codes, int32_t* n_frames) {
  if (pcm24k == nullptr) return false;
  return kyutai_stt_mimi_encode_from(
      c, [pcm24k](int64_t begin, int64_t count, float* out) { std::copy_n(pcm24k + begin, count, out); }, n, codes,
      n_frames);
}

bool kyutai_stt_mimi_encode_from(kyutai_stt_context* c, const kyutai_stt_source& pcm24k, int32_t n,
                                 std::vector<std::vector<int32_t>>& codes, int32_t* n_frames) {
  codes.clear();
  std::vector<float> first, rest;
  int32_t T = 0;
  if (!kyutai_stt_mimi_project_from(c, pcm24k, n, first, rest, &T)) return false;
  const kyutai_stt_hparams& h = c->hp;
  if (!rvq_assign(c, first.data(), T, 0, h.mimi_n_q_semantic, codes) ||
      !rvq_assign(c, rest.data(), T, h.mimi_n_q_semantic, h.mimi_n_q_acoustic, codes)) {
    codes.clear();
    return false;
  }
  if (n_frames) *n_frames = T;
  return true;
}
