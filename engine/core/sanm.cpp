/*
 * Turns PCM into stacked filter-bank rows, builds ggml graphs for the encoder that reads them, and
 * runs the token predictor on plain host arrays. Features pass from the filter bank through frame
 * stacking to the column shift and scale. The graph functions append nodes to the caller's context
 * and compute nothing themselves, so values exist once the caller has run the graph. The builders
 * take shapes as given, so settings go through sanm_encoder_unusable and tensors through
 * sanm_bind_block first. The predictor is two steps in a fixed order: sanm_cif_alphas weighs the
 * frames and sanm_cif_fire sums them with those weights.
 */
#include "engine/core/sanm.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/core/conformer.h"

void sanm_read_front(const gguf_context* meta, const std::string& prefix, sanm_front_params& f) {
  auto i32 = [&](const char* key, int32_t& v) {
    // The field's present value is passed as the fallback, which is how an absent key leaves it
    // alone. A stored value above INT32_MAX comes back negative, and the range check in
    // sanm_encoder_unusable then refuses it.
    v = static_cast<int32_t>(core_gguf_get_u32(meta, (prefix + key).c_str(), static_cast<uint32_t>(v)));
  };
  i32("sample_rate", f.sample_rate);
  i32("n_mels", f.n_mels);
  i32("frame_length_ms", f.frame_length_ms);
  i32("frame_shift_ms", f.frame_shift_ms);
  i32("lfr_m", f.lfr_m);
  i32("lfr_n", f.lfr_n);
}

sanm_block_config sanm_block_config_of(int d_in, uint32_t d_model, uint32_t n_heads, uint32_t kernel, bool flash_attn) {
  sanm_block_config c;
  c.d_in = d_in;
  c.d_model = static_cast<int>(d_model);
  c.n_heads = static_cast<int>(n_heads);
  // The max avoids a division by zero when n_heads is 0; that setting is turned down by
  // sanm_encoder_unusable. With 512 and 4 the head width is 128.
  c.head_dim = static_cast<int>(d_model / std::max<uint32_t>(n_heads, 1));
  c.kernel = static_cast<int>(kernel);
  c.flash_attn = flash_attn;
  return c;
}

// The checks run in order and the first failure wins. The result points to a string literal, so
// the caller must not free it.
const char* sanm_encoder_unusable(const sanm_front_params& f, uint32_t d_model, uint32_t n_heads, uint32_t kernel,
                                  uint32_t n_base, uint64_t n_blocks, size_t n_tensors) {
  auto in = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
  if (!in(f.sample_rate, 1000, 192000) || !in(f.frame_length_ms, 1, 1000) || !in(f.frame_shift_ms, 1, 1000) ||
      !in(f.n_mels, 1, 256) || !in(f.lfr_m, 1, 16) || !in(f.lfr_n, 1, 64))
    return "front-end settings out of range";
  // n_heads is tested before the modulo, since a zero there would divide by zero. Exact
  // divisibility matters because sanm_attention rebuilds the width as n_heads × head_dim.
  if (n_heads < 1 || d_model < 1 || d_model > 65536 || d_model % n_heads != 0)
    return "d_model must be a positive multiple of n_heads";
  // A kernel of 0 counts as even, so it is refused here too.
  if (kernel % 2 == 0 || kernel > 1023) return "sanm_kernel must be odd";
  // n_blocks is 64 bits wide, so a sum of two 32-bit stage counts fits without wrapping.
  if (n_base < 1 || n_blocks > n_tensors) return "block counts do not fit the file";
  return nullptr;
}

// Only the rate, the mel count and the two durations follow p. The other fields are constants for
// every caller, so changing one changes the features of all of them.
core_fbank_params sanm_fbank_params(const sanm_front_params& p) {
  core_fbank_params f;
  f.sample_rate = p.sample_rate;
  f.n_mels = p.n_mels;
  f.frame_length_ms = p.frame_length_ms;
  f.frame_shift_ms = p.frame_shift_ms;
  f.fmin = 20.0f;
  f.fmax = 0.0f;
  f.preemphasis = 0.97f;
  f.log_floor = 1.1920929e-07f;
  f.remove_dc = 1;
  f.scale_to_int16 = 1;
  f.window_type = 1;
  return f;
}

std::vector<std::vector<int32_t>> sanm_lfr_rows(int T, int lfr_m, int lfr_n) {
  if (T < 1 || lfr_m < 1 || lfr_n < 1) return {};
  // Rounds up, so a last partial step still gets a row: T = 8 with lfr_n = 6 gives 13 / 6 = 2
  // rows.
  const int rows = (T + lfr_n - 1) / lfr_n;
  // With lfr_m = 7 the pad is 3. For T = 8 and lfr_n = 6, row 0 then holds frames 0 0 0 0 1 2 3
  // and row 1 holds 3 4 5 6 7 7 7.
  const int pad = (lfr_m - 1) / 2;
  std::vector<std::vector<int32_t>> out(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    out[static_cast<size_t>(r)].reserve(static_cast<size_t>(lfr_m));
    // padded frame p is frame 0 before the start and the last frame past the end
    for (int k = 0; k < lfr_m; ++k) out[static_cast<size_t>(r)].push_back(std::clamp(r * lfr_n + k - pad, 0, T - 1));
  }
  return out;
}

std::vector<float> sanm_lfr_stack(const float* frames, int T, int n_mels, int lfr_m, int lfr_n, int* T_lfr) {
  *T_lfr = 0;
  if (frames == nullptr || n_mels < 1) return {};
  // Bad values of T, lfr_m or lfr_n are caught in sanm_lfr_rows, which returns no rows; the result
  // is then empty and *T_lfr stays 0.
  const std::vector<std::vector<int32_t>> rows = sanm_lfr_rows(T, lfr_m, lfr_n);
  const auto width = static_cast<size_t>(n_mels);
  std::vector<float> out;
  out.reserve(rows.size() * width * static_cast<size_t>(lfr_m));
  // The indices were clamped to 0..T - 1, so each copy stays inside `frames` and the product with
  // the unsigned width never starts from a negative number.
  for (const auto& row : rows)
    for (int32_t f : row) out.insert(out.end(), frames + f * width, frames + (f + 1) * width);
  *T_lfr = static_cast<int>(rows.size());
  return out;
}

std::vector<float> sanm_compute_features(const sanm_front_params& p, const float* pcm, int n_samples, int* T_lfr,
                                         int* D_lfr) {
  *T_lfr = 0;
  *D_lfr = 0;
  if (pcm == nullptr || n_samples < 1 || p.sample_rate < 1 || p.n_mels < 1 || p.lfr_m < 1 || p.lfr_n < 1 ||
      p.frame_length_ms < 1 || p.frame_shift_ms < 1)
    return {};
  int T = 0;
  const std::vector<float> frames = core_fbank(pcm, n_samples, sanm_fbank_params(p), &T);
  // Leaves both outputs at 0, so the width is reported only when there are frames to stack.
  if (T < 1) return {};
  *D_lfr = p.n_mels * p.lfr_m;
  return sanm_lfr_stack(frames.data(), T, p.n_mels, p.lfr_m, p.lfr_n, T_lfr);
}

// The shift is added before the multiplication, so for mean and variance normalisation it holds
// the negated mean and scale the inverse deviation: value 5, shift -3 and scale 0.5 give 1. Both
// arrays need `width` entries, and width must be the full stacked row width, because the column is
// found by the index modulo width.
void sanm_apply_cmvn(std::vector<float>& rows, int width, const float* shift, const float* scale) {
  if (width < 1) return;
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t j = i % static_cast<size_t>(width);
    rows[i] = (rows[i] + shift[j]) * scale[j];
  }
}

std::vector<float> sanm_sinusoid_table(int width, int rows) {
  if (width < 1 || rows < 1) return {};
  const int half = width / 2;
  // The zero fill matters for an odd width: two halves leave the last column unwritten, and it
  // stays 0.
  std::vector<float> out(static_cast<size_t>(width) * static_cast<size_t>(rows), 0.0f);
  // a half of one column has no step to spread; its only frequency is 1
  const double step = half > 1 ? std::log(10000.0) / (half - 1) : 0.0;
  std::vector<double> inv(static_cast<size_t>(half));
  for (int i = 0; i < half; ++i) inv[static_cast<size_t>(i)] = std::exp(-i * step);
  // Positions count from 1, so the first row is not the sin 0, cos 0 pattern. For width 4 the
  // frequencies are 1 and 0.0001, and row 0 is sin 1, sin 0.0001, cos 1, cos 0.0001.
  for (int p = 1; p <= rows; ++p) {
    float* row = out.data() + static_cast<size_t>(p - 1) * static_cast<size_t>(width);
    for (int i = 0; i < half; ++i) {
      row[i] = static_cast<float>(std::sin(p * inv[static_cast<size_t>(i)]));
      row[half + i] = static_cast<float>(std::cos(p * inv[static_cast<size_t>(i)]));
    }
  }
  return out;
}

// The pattern itself is the printf format, so it must take one unsigned number and then one
// string, in that order. Names longer than 255 characters are cut.
std::string sanm_block_name(const char* pattern, uint32_t layer, const char* suffix) {
  char buf[256];
  std::snprintf(buf, sizeof buf, pattern, layer, suffix);
  return buf;
}

bool sanm_bind_block(core_tensor_lookup& look, const char* pattern, uint32_t layer, int64_t d_in, int64_t d_model,
                     int64_t kernel, sanm_block_weights& w) {
  // The lookup's flag is set aside and raised again, so that after the calls below it tells about
  // this block alone. The earlier state is merged back at the end, and a failure before this block
  // is not lost.
  const bool was_ok = look.ok;
  look.ok = true;
  auto name = [&](const char* s) { return sanm_block_name(pattern, layer, s); };
  w.norm1_w = look.get(name("norm1.w"), core_types_f32, {d_in});
  w.norm1_b = look.get(name("norm1.b"), core_types_f32, {d_in});
  // One matrix yields query, key and value together, hence 3 × d_model outputs; sanm_encoder_block
  // cuts the product apart in that order.
  w.qkv_w = look.get(name("attn.qkv.w"), core_types_matrix, {d_in, 3 * d_model});
  w.qkv_b = look.get(name("attn.qkv.b"), core_types_f32, {3 * d_model}, false);
  w.fsmn_w = look.get(name("attn.fsmn.w"), core_types_float, {kernel, d_model});
  w.out_w = look.get(name("attn.out.w"), core_types_matrix, {d_model, d_model});
  w.out_b = look.get(name("attn.out.b"), core_types_f32, {d_model}, false);
  w.norm2_w = look.get(name("norm2.w"), core_types_f32, {d_model});
  w.norm2_b = look.get(name("norm2.b"), core_types_f32, {d_model});
  w.ffn1_w = look.get(name("ffn.l1.w"), core_types_matrix, {d_model, -1});
  // The feed-forward width is no parameter: it is read off the first matrix, and the remaining
  // feed-forward shapes are checked against it. When that matrix is missing, -1 is used so that
  // the null pointer is not read.
  const int64_t d_ff = w.ffn1_w ? w.ffn1_w->ne[1] : -1;
  w.ffn1_b = look.get(name("ffn.l1.b"), core_types_f32, {d_ff}, false);
  w.ffn2_w = look.get(name("ffn.l2.w"), core_types_matrix, {d_ff, d_model});
  w.ffn2_b = look.get(name("ffn.l2.b"), core_types_f32, {d_model}, false);
  const bool ok = look.ok;
  look.ok = was_ok && ok;
  return ok;
}

namespace {

// d × T (contiguous, or rows of a wider tensor) as heads: head_dim × T × n_heads.
ggml_tensor* by_head(ggml_context* ctx, ggml_tensor* x, int head_dim, int n_heads) {
  // Splits each column into n_heads pieces without copying. Keeping x's own column stride is what
  // lets a slice of the fused product be used directly.
  ggml_tensor* h =
      ggml_view_3d(ctx, x, head_dim, n_heads, x->ne[1], static_cast<size_t>(head_dim) * x->nb[0], x->nb[1], 0);
  return ggml_permute(ctx, h, 0, 2, 1, 3);
}

}  // namespace

ggml_tensor* sanm_rows(ggml_context* ctx, ggml_tensor* x, int64_t from, int64_t n) {
  // The column stride stays that of x, so the view has gaps between columns whenever n is less
  // than x's height. The offset counts single elements, which needs an unquantised type.
  return ggml_view_2d(ctx, x, n, x->ne[1], x->nb[1], static_cast<size_t>(from) * x->nb[0]);
}

ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int n_heads,
                            int head_dim, bool flash_attn) {
  const int64_t Tq = q->ne[1], d = static_cast<int64_t>(n_heads) * head_dim;
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  ggml_tensor* Q = by_head(ctx, q, head_dim, n_heads);
  ggml_tensor* K = ggml_cont(ctx, by_head(ctx, k, head_dim, n_heads));
  ggml_tensor* V = ggml_cont(ctx, by_head(ctx, v, head_dim, n_heads));
  // The fused operation already puts the heads next to head_dim, so a reshape alone joins them.
  // The other path ends with the heads outermost and has to permute first.
  if (flash_attn) {
    ggml_tensor* o = ggml_flash_attn_ext(ctx, Q, K, V, nullptr, scale, 0.0f, 0.0f);  // head_dim × n_heads × T
    return ggml_reshape_2d(ctx, o, d, Tq);
  }
  // K comes first in the product so that the key positions land in dimension 0, the one softmax
  // normalises over. Swapping the operands would normalise over the queries instead.
  ggml_tensor* scores = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, K, Q), nullptr, scale, 0.0f);  // Tk × Tq × H
  // ggml_mul_mat sums over dimension 0 of both operands, so V is turned to have time first. The
  // copy is needed because a transposed first operand is not accepted.
  ggml_tensor* Vt = ggml_cont(ctx, ggml_permute(ctx, V, 1, 0, 2, 3));                           // Tk × head_dim × H
  ggml_tensor* o = ggml_mul_mat(ctx, Vt, scores);                                               // head_dim × Tq × H
  // The reshape below requires contiguous data, which a bare permute does not give.
  o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                                         // head_dim × H × Tq
  return ggml_reshape_2d(ctx, o, d, Tq);
}

// Normalises first, then adds attention and memory, then applies the feed-forward part with its
// own residual. The input may be wider than the output, since the fused projection brings it to
// d_model.
ggml_tensor* sanm_encoder_block(ggml_context* ctx, ggml_tensor* x, const sanm_block_weights& w,
                                const sanm_block_config& c, bool residual) {
  const int64_t d = c.d_model;
  ggml_tensor* y = ggml_norm_affine(ctx, x, w.norm1_w, w.norm1_b, c.eps);
  ggml_tensor* qkv = core_linear(ctx, y, w.qkv_w, w.qkv_b);
  ggml_tensor* q = sanm_rows(ctx, qkv, 0, d);
  ggml_tensor* k = sanm_rows(ctx, qkv, d, d);
  ggml_tensor* v = sanm_rows(ctx, qkv, 2 * d, d);
  // The memory works on the values before they are split into heads, and adding v back makes it a
  // residual convolution over time.
  ggml_tensor* mem = ggml_add(ctx, core_depthwise_conv_time(ctx, v, w.fsmn_w), v);
  ggml_tensor* o =
      core_linear(ctx, sanm_attention(ctx, q, k, v, c.n_heads, c.head_dim, c.flash_attn), w.out_w, w.out_b);
  ggml_tensor* h = ggml_add(ctx, o, mem);
  // Possible only if x is already d_model wide; a 560-wide input cannot be added to a 512-wide
  // sum.
  if (residual) h = ggml_add(ctx, x, h);
  ggml_tensor* z = ggml_norm_affine(ctx, h, w.norm2_w, w.norm2_b, c.eps);
  ggml_tensor* f = core_linear(ctx, ggml_relu(ctx, core_linear(ctx, z, w.ffn1_w, w.ffn1_b)), w.ffn2_w, w.ffn2_b);
  // This residual does not depend on the flag, because h has the output width in either case.
  return ggml_add(ctx, h, f);
}

ggml_tensor* sanm_scaled_stack_build(ggml_context* ctx, ggml_tensor* x0, ggml_tensor* pe, const sanm_scaled_stack& s,
                                     sanm_block_config c, const sanm_stage_fn& seen) {
  // The factor comes from d_model even where x0 has another width: 512 gives about 22.6.
  ggml_tensor* x = ggml_add(ctx, ggml_scale(ctx, x0, std::sqrt(static_cast<float>(c.d_model))), pe);
  for (size_t i = 0; i < s.blocks.size(); ++i) {
    // The width is read again for each block. With a 560-wide input and d_model 512, the first
    // block runs without the residual and the later ones with it.
    const int64_t d_in = x->ne[0];
    x = sanm_encoder_block(ctx, x, s.blocks[i], c, d_in == c.d_model);
    // The callback gets a graph node during building, so it can name or keep the tensor but not
    // read its values yet.
    if (seen) seen(static_cast<int>(i), x);
    // With n_base = 50 this is true after block 49. If n_base is 0 or exceeds the number of
    // blocks, it is never true and the after-norm is left out.
    if (i + 1 == s.n_base) {
      x = ggml_norm_affine(ctx, x, s.after_norm_w, s.after_norm_b, c.eps);
      if (seen) seen(-1, x);
    }
  }
  return ggml_norm_affine(ctx, x, s.tp_norm_w, s.tp_norm_b, c.eps);
}

ggml_tensor* sanm_plain_stack_build(ggml_context* ctx, ggml_tensor* x, const std::vector<sanm_block_weights>& stage0,
                                    const std::vector<sanm_block_weights>& stage1, sanm_block_config c) {
  // The flag drops only the residual around attention; the one around the feed-forward part stays
  // in both stages.
  for (const sanm_block_weights& b : stage0) x = sanm_encoder_block(ctx, x, b, c, false);
  for (const sanm_block_weights& b : stage1) x = sanm_encoder_block(ctx, x, b, c, true);
  return x;
}

// Reads through the backend, so the tensor may live in device memory but must already have its
// data. `out` is resized before the type is examined, so its contents mean something only when the
// result is true.
bool sanm_tensor_floats(const ggml_tensor* t, std::vector<float>& out) {
  if (t == nullptr) return false;
  const auto n = static_cast<size_t>(ggml_nelements(t));
  out.resize(n);
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
    return true;
  }
  const ggml_type_traits* tr = ggml_get_type_traits(t->type);
  // The decoder runs over one unbroken stretch of bytes, so gaps between rows would be decoded as
  // values.
  if (tr == nullptr || tr->to_float == nullptr || !ggml_is_contiguous(t)) return false;
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  tr->to_float(raw.data(), out.data(), static_cast<int64_t>(n));
  return true;
}

std::vector<float> sanm_cif_alphas(const float* H, int T, int d, const float* conv_w, const float* conv_b,
                                   const float* out_w, float out_b) {
  std::vector<float> alphas(static_cast<size_t>(std::max(T, 0)));
  const auto D = static_cast<size_t>(d), E = 3 * D;
  // the weights input-major, so each input value updates every output channel in one
  // vectorisable pass; every channel still sums its inputs in the same order
  std::vector<float> wt(E * D);
  // Moves the weight of output j and input e from j·E + e to e·D + j. With D = 2 and E = 6, output
  // 1 and input 4 go from index 10 to 9.
  for (size_t j = 0; j < D; ++j)
    for (size_t e = 0; e < E; ++e) wt[e * D + j] = conv_w[j * E + e];
  std::vector<float> taps(E), hidden(D);  // the three input rows interleaved as the weights are
  for (int i = 0; i < T; ++i) {
    // Tap 0 is the previous frame, 1 the current and 2 the next; rows outside the sequence read as
    // zero, so there is one weight per frame.
    for (int t = 0; t < 3; ++t) {
      const int row = i - 1 + t;
      for (size_t l = 0; l < D; ++l) taps[l * 3 + static_cast<size_t>(t)] = row < 0 || row >= T ? 0.0f : H[row * D + l];
    }
    std::copy(conv_b, conv_b + D, hidden.begin());
    for (size_t e = 0; e < E; ++e) {
      const float x = taps[e];
      if (x == 0.0f) continue;  // the padding rows add nothing
      const float* w = wt.data() + e * D;
      for (size_t j = 0; j < D; ++j) hidden[j] += w[j] * x;
    }
    float logit = out_b;
    for (size_t j = 0; j < D; ++j) logit += out_w[j] * std::max(hidden[j], 0.0f);
    // The sigmoid keeps weights between 0 and 1, which suits sanm_cif_fire: it completes at most
    // one token per frame.
    alphas[static_cast<size_t>(i)] = 1.0f / (1.0f + std::exp(-logit));
  }
  return alphas;
}

std::vector<float> sanm_cif_fire(const float* alphas, const float* H, int T, int d, int* n_tokens) {
  constexpr float kThreshold = 1.0f, kTail = 0.45f;
  const auto D = static_cast<size_t>(d);
  std::vector<float> out, acc(D, 0.0f);
  float sum = 0.0f;
  int n = 0;
  for (int i = 0; i < T; ++i) {
    const float a = alphas[i];
    const float* h = H + static_cast<size_t>(i) * D;
    sum += a;
    if (sum >= kThreshold) {
      // The part of this frame that fills the token to exactly 1. With 0.7 summed and a weight of
      // 0.5, 0.3 goes to this token and 0.2 is left for the next.
      const float own = kThreshold - (sum - a);
      for (size_t l = 0; l < D; ++l) acc[l] += own * h[l];
      out.insert(out.end(), acc.begin(), acc.end());
      ++n;
      sum -= kThreshold;
      // Assigned, not added: this drops the token just emitted and starts the next one with the
      // leftover share.
      for (size_t l = 0; l < D; ++l) acc[l] = sum * h[l];
    } else {
      for (size_t l = 0; l < D; ++l) acc[l] += a * h[l];
    }
  }
  // The tail is emitted as summed, without rescaling to a weight of 1. A remainder of 0.5 makes a
  // token, while 0.3 is dropped.
  if (sum > kTail) {
    out.insert(out.end(), acc.begin(), acc.end());
    ++n;
  }
  *n_tokens = n;
  return out;
}
