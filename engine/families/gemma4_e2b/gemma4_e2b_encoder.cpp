// gemma4-e2b front end and audio encoder: 320-sample log-mel frames over 128 HTK bands, a
// two-step convolutional subsampler, conformer-style blocks (half-step feed-forward,
// chunked local attention with relative keys and a soft-capped score, causal depthwise
// convolution) and the projections into the decoder's width, all in one graph.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/fft.h"
#include "engine/core/whisper_encoder.h"
#include "engine/families/gemma4_e2b/gemma4_e2b_impl.h"

namespace {

constexpr float kAttnEps = 1e-6f;  // the attention module's norms keep this whatever the model's epsilon

// Scales by the root mean square without subtracting the mean. The weight is optional, and a null
// one leaves the plain normalised values.
ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  x = ggml_rms_norm(ctx, x, eps);
  return w ? ggml_mul(ctx, x, w) : x;
}

bool finite(float v) { return std::isfinite(v); }

// A product whose input and output are clamped to the ranges the model was trained with.
ggml_tensor* clipped_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, const gemma4_e2b_clip& clip) {
  // ggml_clamp works on its input's own memory, hence the copy. The attention feeds one normalised
  // tensor to the query, key and value products, and without the copy one product's range would
  // leak into the others. The product below is fresh, so it can be clamped directly. One finite
  // bound is enough to need a clamp.
  if (finite(clip.in_min) || finite(clip.in_max)) x = ggml_clamp(ctx, ggml_cont(ctx, x), clip.in_min, clip.in_max);
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  if (finite(clip.out_min) || finite(clip.out_max)) y = ggml_clamp(ctx, y, clip.out_min, clip.out_max);
  return y;
}

// Normalise, widen, SiLU, narrow, normalise again, then add to the input at reduced strength; a
// residual weight of 0.5 gives the half step.
ggml_tensor* audio_ffn(ggml_context* ctx, ggml_tensor* x, const gemma4_e2b_audio_ffn& f, float residual, float eps) {
  ggml_tensor* h = rms(ctx, x, f.pre, eps);
  h = ggml_silu(ctx, clipped_linear(ctx, f.up, h, f.up_clip));
  h = rms(ctx, clipped_linear(ctx, f.down, h, f.down_clip), f.post, eps);
  return ggml_add(ctx, x, ggml_scale(ctx, h, residual));
}

// Sizes shared by all blocks: d per head, H heads, T frames, C frames per block, P the left
// context with the current frame, K keys per block, B blocks, and Tp the frames padded to whole
// blocks. T = 50, C = 12 and P = 13 give K = 24, B = 5 and Tp = 60.
struct attn_shape {
  int64_t d, H, T, C, P, K, B, Tp;
};

// Queries in blocks of C frames, each over the K = C + P - 1 frames from P - 1 before the
// block to its end; scores plus the relative-position term, soft-capped, masked, soft-maxed.
ggml_tensor* audio_attention(ggml_context* ctx, ggml_tensor* x, const gemma4_e2b_audio_layer& L, const attn_shape& s,
                             ggml_tensor* pos_enc, ggml_tensor* mask, float cap) {
  const int64_t d = s.d, H = s.H, T = s.T, C = s.C, P = s.P, K = s.K, B = s.B, Tp = s.Tp;
  ggml_tensor* h = rms(ctx, x, L.attn_pre, kAttnEps);
  ggml_tensor* q = ggml_reshape_3d(ctx, clipped_linear(ctx, L.q, h, L.q_clip), d, H, T);
  ggml_tensor* k = ggml_reshape_3d(ctx, clipped_linear(ctx, L.k, h, L.k_clip), d, H, T);
  ggml_tensor* v = ggml_reshape_3d(ctx, clipped_linear(ctx, L.v, h, L.v_clip), d, H, T);
  if (L.per_dim_scale) q = ggml_mul(ctx, q, L.per_dim_scale);
  // The fixed key factor is softplus(1) / ln 2, about 1.895. Its counterpart for the queries is
  // already inside per_dim_scale, along with the division by sqrt(d).
  k = ggml_scale(ctx, k, static_cast<float>(std::log1p(std::exp(1.0)) / std::log(2.0)));
  // Frames move next to d so that padding can extend them to Tp, which the reshape into B blocks
  // of C needs.
  q = ggml_pad_ext(ctx, ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3)), 0, 0, 0, static_cast<int>(Tp - T), 0, 0, 0,
                   0);
  // P - 1 zero frames in front give the first block a full left context. The tail covers the last
  // window with C - 1 frames to spare: with T = 50, C = 12 and P = 13 the length is 12 + 50 + 21 =
  // 83, and the windows end at 4 * 12 + 24 = 72.
  const int front = static_cast<int>(P - 1), back = static_cast<int>(Tp + C - T - 1);
  k = ggml_pad_ext(ctx, ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3)), 0, 0, front, back, 0, 0, 0, 0);
  v = ggml_pad_ext(ctx, ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3)), 0, 0, front, back, 0, 0, 0, 0);
  ggml_tensor* qb = ggml_reshape_4d(ctx, q, d, C, B, H);
  // overlapping windows: block b starts C frames after block b - 1
  ggml_tensor* kb = ggml_cont(ctx, ggml_view_4d(ctx, k, d, K, B, H, k->nb[1], C * k->nb[1], k->nb[2], 0));
  ggml_tensor* vb = ggml_cont(ctx, ggml_view_4d(ctx, v, d, K, B, H, v->nb[1], C * v->nb[1], v->nb[2], 0));
  ggml_tensor* S = ggml_mul_mat(ctx, kb, qb);  // K × C × B × H
  if (pos_enc && L.rel_k) {
    // One projected vector per distance, C down to 0, laid out with a block dimension of 1 so that
    // the product below repeats it over the blocks.
    ggml_tensor* r = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, L.rel_k, pos_enc), d, H, C + 1);
    r = ggml_reshape_4d(ctx, ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3)), d, C + 1, 1, H);
    ggml_tensor* R = ggml_pad(ctx, ggml_mul_mat(ctx, r, qb), static_cast<int>(P - 1), 0, 0, 0);  // (C + P) × C × B × H
    // read with rows of K instead of C + P: query i's row shifts by i, so key j meets distance C - (j - i)
    R = ggml_reshape_3d(ctx, R, (C + P) * C, B, H);
    // Dropping the last C values makes the length K * C. With C = 2 and P = 3 both padded rows are
    // the scores for distances 2 1 0 followed by two zeros; cut into rows of 4 they read 2 1 0 _
    // and _ 2 1 0. The second query is thus shifted by one key, and the gaps add nothing.
    R = ggml_cont(ctx, ggml_view_3d(ctx, R, K * C, B, H, R->nb[1], R->nb[2], 0));
    S = ggml_add(ctx, S, ggml_reshape_4d(ctx, R, K, C, B, H));
  }
  // Bends large scores smoothly towards the cap: with a cap of 50, a score of 100 becomes 50 *
  // tanh(2), about 48.2. The mask has to be added after this, or its minus infinity would be
  // squashed to -cap and padding would still get weight.
  S = ggml_scale(ctx, ggml_tanh(ctx, ggml_scale(ctx, S, 1.0f / cap)), cap);
  // One mask row per block serves all its queries and heads by broadcasting.
  S = ggml_add(ctx, S, ggml_reshape_4d(ctx, ggml_cast(ctx, mask, GGML_TYPE_F32), K, 1, B, 1));
  S = ggml_soft_max(ctx, S);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vb, 1, 0, 2, 3));  // K × d × B × H
  ggml_tensor* o = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, vt, S), d, Tp, H);
  // Cuts off the rows of the queries that were padded on to fill the last block.
  o = ggml_view_3d(ctx, o, d, T, H, o->nb[1], o->nb[2], 0);
  o = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), d * H, T);
  o = rms(ctx, clipped_linear(ctx, L.o, o, L.o_clip), L.attn_post, kAttnEps);
  return ggml_add(ctx, x, o);
}

// Gated causal convolution: the projection's first W values are multiplied by the sigmoid of its
// last W, then each channel is filtered over time on its own, and the projected result is added to
// the input.
ggml_tensor* audio_conv(ggml_context* ctx, ggml_tensor* x, const gemma4_e2b_audio_layer& L, float eps) {
  const int64_t W = x->ne[0], T = x->ne[1];
  ggml_tensor* g = clipped_linear(ctx, L.gate, rms(ctx, x, L.conv_pre, eps), L.gate_clip);
  ggml_tensor* value = ggml_cont(ctx, ggml_view_2d(ctx, g, W, T, g->nb[1], 0));
  ggml_tensor* gate =
      ggml_cont(ctx, ggml_view_2d(ctx, g, W, T, g->nb[1], static_cast<size_t>(W) * ggml_element_size(g)));
  ggml_tensor* h = ggml_mul(ctx, value, ggml_sigmoid(ctx, gate));
  // causal: four frames of zeros in front, none after, so the length stays T
  ggml_tensor* ht = ggml_pad_ext(ctx, ggml_cont(ctx, ggml_transpose(ctx, h)), kGemmaDwKernel - 1, 0, 0, 0, 0, 0, 0, 0);
  // ggml_ssm_conv filters each channel with its own kernel and returns channels first, so no
  // transpose back is needed. T + 4 frames in give T out.
  h = ggml_ssm_conv(ctx, ggml_reshape_3d(ctx, ht, T + kGemmaDwKernel - 1, W, 1),
                    ggml_reshape_2d(ctx, L.dw, kGemmaDwKernel, W));
  h = ggml_silu(ctx, rms(ctx, ggml_reshape_2d(ctx, h, W, T), L.conv_ln, eps));
  return ggml_add(ctx, x, clipped_linear(ctx, L.conv_out, h, L.out_clip));
}

// One stride-2 convolution with its channel norm and ReLU, from and to [channels, bands, frames].
ggml_tensor* subsample(ggml_context* ctx, ggml_tensor* x, ggml_tensor* conv, ggml_tensor* norm, float eps) {
  x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // bands × frames × channels
  x = core_conv2d_f32(ctx, conv, x, 2, 1);               // columns in f32: ggml_conv_2d would round the features to f16
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));  // channels × bands × frames
  // The norm runs over the channels of one band and frame, which is why channels were moved to the
  // front. It has a weight but no bias.
  if (norm) x = ggml_mul(ctx, ggml_norm(ctx, x, eps), norm);
  return ggml_relu(ctx, x);
}

}  // namespace

// Triangular filters whose bands + 2 edges are evenly spaced in mel; at 16 kHz the top is about
// 2840 mel, so 128 bands lie about 22 mel apart. Peaks are 1 with no area normalisation. The table
// is stored bin by bin, which is how gemma4_e2b_mel indexes it.
std::vector<float> gemma4_e2b_mel_filterbank(int bands, int fft, int rate) {
  const int bins = fft / 2 + 1;
  std::vector<float> fb(static_cast<size_t>(bins) * bands, 0.0f);
  auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  const double top = mel(rate / 2.0);
  std::vector<double> edge(static_cast<size_t>(bands) + 2);
  for (size_t i = 0; i < edge.size(); ++i)
    edge[i] = 700.0 * (std::pow(10.0, top * static_cast<double>(i) / (bands + 1) / 2595.0) - 1.0);
  for (int k = 0; k < bins; ++k) {
    const double f = static_cast<double>(k) * rate / fft;
    for (int m = 0; m < bands; ++m) {
      const double lo = edge[static_cast<size_t>(m)], mid = edge[static_cast<size_t>(m) + 1],
                   hi = edge[static_cast<size_t>(m) + 2];
      double w = 0.0;
      // The strict comparisons keep a zero-width slope from dividing by zero. A triangle that
      // falls between two bins simply keeps zero weights.
      if (lo <= f && f <= mid && lo < mid) {
        w = (f - lo) / (mid - lo);
      } else if (mid < f && f <= hi && mid < hi) {
        w = (hi - f) / (hi - mid);
      }
      fb[static_cast<size_t>(k) * bands + m] = static_cast<float>(w);
    }
  }
  return fb;
}

// Row r encodes the distance chunk - r, so the first row is the farthest and the last, distance 0,
// is all sines of 0 and cosines of 1. audio_attention's row shift depends on this descending
// order. The width must be even, and the lower limit of 1 avoids dividing by zero at width 2.
std::vector<float> gemma4_e2b_rel_pos_table(int width, int chunk) {
  const int h = width / 2;
  const double step = std::log(10000.0) / std::max(h - 1, 1);
  std::vector<float> t(static_cast<size_t>(chunk + 1) * width, 0.0f);
  for (int r = 0; r <= chunk; ++r) {
    const double dist = chunk - r;
    for (int j = 0; j < h; ++j) {
      const double a = dist * std::exp(-j * step);
      t[static_cast<size_t>(r) * width + j] = static_cast<float>(std::sin(a));
      t[static_cast<size_t>(r) * width + j + h] = static_cast<float>(std::cos(a));
    }
  }
  return t;
}

float* gemma4_e2b_mel(const gemma4_e2b_context* c, const float* samples, int n, int* out_frames) {
  if (c == nullptr || samples == nullptr || n + kGemmaHop < kGemmaWindow + 1) return nullptr;
  // The count asks for one sample more than the window, and the hop of zeros in front counts as
  // input: 16000 samples give (16160 - 321) / 160 + 1 = 99 frames. Fewer than 161 samples give
  // none.
  const int frames = (n + kGemmaHop - (kGemmaWindow + 1)) / kGemmaHop + 1;
  constexpr int bins = kGemmaFft / 2 + 1;
  auto* out = static_cast<float*>(std::malloc(static_cast<size_t>(frames) * kGemmaBands * sizeof(float)));
  if (out == nullptr) return nullptr;
  std::vector<float> frame(kGemmaFft), spectrum(2 * kGemmaFft), mag(bins);
  for (int t = 0; t < frames; ++t) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    // Frame t starts one hop before sample t * 160, so the first half of frame 0 lies ahead of the
    // signal and stays zero.
    const int64_t start = int64_t{kGemmaHop} * t - kGemmaHop;
    for (int i = 0; i < kGemmaWindow; ++i) {
      const int64_t s = start + i;
      if (s >= 0 && s < n) frame[static_cast<size_t>(i)] = samples[s] * c->window[static_cast<size_t>(i)];
    }
    core_fft_scratch(frame.data(), kGemmaFft, spectrum.data());
    for (int k = 0; k < bins; ++k) {
      const float re = spectrum[2 * static_cast<size_t>(k)], im = spectrum[2 * static_cast<size_t>(k) + 1];
      // The filters weigh magnitudes, not powers.
      mag[static_cast<size_t>(k)] = std::sqrt(re * re + im * im);
    }
    float* row = out + static_cast<size_t>(t) * kGemmaBands;
    for (int m = 0; m < kGemmaBands; ++m) {
      float sum = 0.0f;
      for (int k = 0; k < bins; ++k)
        sum += mag[static_cast<size_t>(k)] * c->filterbank[static_cast<size_t>(k) * kGemmaBands + m];
      // The offset keeps the logarithm finite; digital silence comes out as ln 0.001, about -6.91.
      row[m] = std::log(sum + 0.001f);
    }
  }
  if (out_frames) *out_frames = frames;
  return out;
}

// Repeats the subsampler's length arithmetic along time, so the attention sizes can be set before
// the graph exists. With two kernels of 3, the limit of 3000 frames becomes 1500 and then 750.
int gemma4_e2b_encoder_frames(const gemma4_e2b_context* c, int frames) {
  int64_t t = std::min(frames, kGemmaMaxFrames);
  for (const ggml_tensor* conv : {c->conv0, c->conv1})
    if (conv) t = t + 2 - conv->ne[1] < 0 ? 0 : (t + 2 - conv->ne[1]) / 2 + 1;
  return static_cast<int>(t);
}

float* gemma4_e2b_encode(gemma4_e2b_context* c, const float* mel, int frames, int* out_rows, int* out_width) {
  if (c == nullptr || mel == nullptr || frames < 1) return nullptr;
  const gemma4_e2b_hparams& h = c->hp;
  const int L = std::min(frames, kGemmaMaxFrames);
  const int T = gemma4_e2b_encoder_frames(c, L);
  if (T < 1) {
    gemma4_e2b_error("%d feature frames are too few for the subsampler", L);
    return nullptr;
  }
  attn_shape s{};
  s.d = h.audio_head_dim;
  s.H = h.audio_heads;
  s.T = T;
  s.C = h.chunk;
  s.P = h.context_left;
  s.K = s.C + s.P - 1;
  s.B = (T + s.C - 1) / s.C;
  s.Tp = s.B * s.C;
  // The table is wanted only if some block projects it; otherwise the graph would declare an input
  // that nothing reads. Setting the environment variable, to any value, leaves the position term
  // out of all blocks.
  const bool rel = std::getenv("SONUS_NO_REL_POS") == nullptr &&
                   std::any_of(c->audio.begin(), c->audio.end(), [](const auto& l) { return l.rel_k != nullptr; });

  core_graph g(c->rt, c->rt.graph_nodes);
  ggml_context* ctx = g.ctx;
  ggml_tensor* x = core_graph_in(ctx, GGML_TYPE_F32, "mel", kGemmaBands, L);
  ggml_tensor* pos_enc = rel ? core_graph_in(ctx, GGML_TYPE_F32, "audio_pos_enc", h.audio_hidden, s.C + 1) : nullptr;
  ggml_tensor* mask = core_graph_in(ctx, GGML_TYPE_F16, "audio_pad_mask", s.K, s.B);
  x = ggml_reshape_3d(ctx, x, 1, kGemmaBands, L);  // channels × bands × frames
  if (c->conv0) x = subsample(ctx, x, c->conv0, c->norm0, h.eps);
  if (c->conv1) x = subsample(ctx, x, c->conv1, c->norm1, h.eps);
  // Flattens channels within bands into one vector per frame. It holds only while
  // gemma4_e2b_encoder_frames agrees with the convolutions about T.
  x = ggml_reshape_2d(ctx, x, x->ne[0] * x->ne[1], T);
  if (c->input_proj) x = ggml_mul_mat(ctx, c->input_proj, x);
  for (const gemma4_e2b_audio_layer& layer : c->audio) {
    if (layer.ffn1.up) x = audio_ffn(ctx, x, layer.ffn1, h.residual_weight, h.eps);
    x = audio_attention(ctx, x, layer, s, pos_enc, mask, h.logit_cap);
    if (layer.gate) x = audio_conv(ctx, x, layer, h.eps);
    if (layer.ffn2.up) x = audio_ffn(ctx, x, layer.ffn2, h.residual_weight, h.eps);
    if (layer.out_ln) x = rms(ctx, x, layer.out_ln, h.eps);
  }
  if (c->output_proj) {
    x = ggml_mul_mat(ctx, c->output_proj, x);
    if (c->output_bias) x = ggml_add(ctx, x, c->output_bias);
  }
  // A norm without weights goes before the projection into the decoder's width and is skipped
  // along with it.
  if (c->embed_proj) x = ggml_mul_mat(ctx, c->embed_proj, ggml_rms_norm(ctx, x, h.eps));
  core_graph_out(g.gf, x, "encoder_out");

  // The input list holds pointers into this table and the mask, so both must live until the
  // compute call returns.
  const std::vector<float> table =
      rel ? gemma4_e2b_rel_pos_table(static_cast<int>(h.audio_hidden), static_cast<int>(s.C)) : std::vector<float>{};
  std::vector<ggml_fp16_t> pad(static_cast<size_t>(s.K * s.B));
  for (int64_t b = 0; b < s.B; ++b)
    for (int64_t j = 0; j < s.K; ++j) {
      // Frame number of key j in block b; outside 0 to T - 1 it is padding and gets minus
      // infinity. With C = 12 and P = 13, block 0 starts at frame -12, so its first 12 keys are
      // masked. Each block starts at a real frame, so no row is masked throughout, which would
      // make the soft-max yield NaN.
      const int64_t f = b * s.C - (s.P - 1) + j;
      pad[static_cast<size_t>(b * s.K + j)] = ggml_fp32_to_fp16(f >= 0 && f < T ? 0.0f : -INFINITY);
    }
  std::vector<core_graph_input> inputs = {{"mel", mel, static_cast<size_t>(L) * kGemmaBands * sizeof(float)},
                                          {"audio_pad_mask", pad.data(), pad.size() * sizeof(ggml_fp16_t)}};
  if (rel) inputs.push_back({"audio_pos_enc", table.data(), table.size() * sizeof(float)});
  if (!core_runtime_compute(c->rt, g.gf, inputs, "encoder")) return nullptr;
  return core_runtime_output_rows(c->rt, g.gf, "encoder_out", out_rows, out_width);
}
