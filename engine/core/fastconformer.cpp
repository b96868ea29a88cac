/*
 * Loads, checks and runs a FastConformer speech encoder: samples become log-mel features, five
 * convolutions shrink them in time and frequency, and a stack of conformer blocks turns the result
 * into one d_model row per remaining frame. Loading goes from the metadata keys through the
 * dimension checks to binding the tensors, after which the batch norms are folded into the
 * depthwise kernels. A run then takes the bound weights through a settings struct that points into
 * them, builds a graph for the given number of frames and copies the output back to the host.
 */
#include "engine/core/fastconformer.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "engine/core/fft.h"
#include "engine/core/sonus_log.h"
#include "engine/core/whisper_encoder.h"

namespace {

// These tables are read side by side, one entry per convolution. Three strides of 2 shrink each
// axis about eightfold: with kernels of 3 where the stride is 2 and of 1 elsewhere, 100 frames
// become 50, 25, 25, 13 and 13.
constexpr int kStride[5] = {2, 2, 1, 2, 1};
constexpr int kPad[5] = {1, 1, 0, 1, 0};
constexpr bool kDepthwise[5] = {false, true, false, true, false};
constexpr const char* kPreNames[5] = {"encoder.pre.conv.0", "encoder.pre.conv.2", "encoder.pre.conv.3",
                                      "encoder.pre.conv.5", "encoder.pre.conv.6"};
// far above any real kernel; keeps a damaged shape from asking for huge im2col buffers
constexpr int64_t kMostTaps = 31;
constexpr uint32_t kMaxLayers = 160;

// In place, as the ReLU after it: the subsampling's first outputs are the encoder's largest
// tensors, and the allocator keeps a second copy of them otherwise.
ggml_tensor* channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
  // Shaped 1 × 1 × C, the bias broadcasts over frequency and time, so each channel gets its own
  // single value.
  ggml_tensor* bias = ggml_reshape_3d(ctx, b, 1, 1, b->ne[0]);
  return ggml_add_inplace(ctx, x, b->type == GGML_TYPE_F32 ? bias : ggml_cast(ctx, bias, GGML_TYPE_F32));
}

ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* w) {
  return w->type == GGML_TYPE_F32 ? w : ggml_cast(ctx, w, GGML_TYPE_F32);
}

}  // namespace

// The window length, FFT size and mel count set here are what fastconformer_features later holds
// the window and filterbank tensors to.
core_mel_params fastconformer_mel_params(int n_fft, int hop, int win, int n_mels, int n_threads) {
  core_mel_params p;
  p.n_fft = n_fft;
  p.hop_length = hop;
  p.win_length = win;
  p.n_mels = n_mels;
  p.log_mode = 0;
  p.floor_mode = 0;
  p.log_floor = 0x1p-24f;
  p.magnitude = 0;
  p.norm_mode = 0;
  p.mel_major = 0;
  p.filters_bin_major = 0;
  p.double_accumulate = 0;
  p.center = 1;
  p.reflect_pad = 0;
  p.preemphasis = 0.97f;
  p.drop_last_frame = 1;
  p.even_frames = 0;
  p.min_frames = 0;
  p.stack_frames = 1;
  p.n_threads = n_threads;
  return p;
}

// Follows one axis through the five convolutions using the kernel sizes actually bound, ne[0] for
// frequency and ne[1] for time. Binding uses it to size the output projection and a run uses it to
// size the position table. 0 means a kernel is unbound or the axis has shrunk to nothing.
int64_t fastconformer_subsampled(const fastconformer_pre& w, int64_t in, bool time_axis) {
  for (int i = 0; i < 5; ++i) {
    if (w.conv_w[i] == nullptr) return 0;
    in = fastconformer_conv_out(in, w.conv_w[i]->ne[time_axis ? 1 : 0], kStride[i], kPad[i]);
    if (in < 1) return 0;
  }
  return in;
}

void fastconformer_bind_pre(core_tensor_lookup& look, int64_t n_mels, int64_t C, int64_t d_model,
                            fastconformer_pre& w) {
  for (int i = 0; i < 5; ++i) {
    const std::string base = kPreNames[i];
    const ggml_tensor* t = core_gguf_try_tensor(look.tensors, (base + ".weight").c_str());
    // The kernel size is taken from the tensor itself, then demanded on both axes, so only square
    // kernels bind. A missing or oversized one gets a size no tensor can have, which makes the
    // checked lookup below fail and report it.
    const int64_t k = t && t->ne[0] >= 1 && t->ne[0] <= kMostTaps ? t->ne[0] : INT64_MAX;  // no such shape
    // The third dimension is the input channels per filter: 1 for the first convolution, which
    // sees a single image, and for the depthwise ones, C for the pointwise ones that mix channels.
    w.conv_w[i] = look.get(base + ".weight", core_types_float, {k, k, kDepthwise[i] || i == 0 ? 1 : C, C});
    w.conv_b[i] = look.get(base + ".bias", core_types_float, {C});
  }
  // The bin count below is derived from the kernels, so it means something only once all of them
  // have bound.
  if (!look.ok) return;
  const int64_t F = fastconformer_subsampled(w, n_mels, false);
  if (F < 1) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, look.tag, "the subsampling kernels leave no frequency bins of %lld",
                   static_cast<long long>(n_mels));
    look.ok = false;
    return;
  }
  // One projected row holds every channel's remaining bins: 256 channels with 10 bins each need an
  // input width of 2560. fastconformer_subsampling flattens its output to the same width.
  w.out_w = look.get("encoder.pre.out.weight", core_types_matrix, {C * F, d_model});
  w.out_b = look.get("encoder.pre.out.bias", core_types_f32, {d_model});
}

void fastconformer_bind_layer(core_tensor_lookup& look, uint32_t layer, const fastconformer_block_params& p,
                              fastconformer_layer& L, fastconformer_biases biases) {
  const int64_t d = p.d_model, K = p.conv_kernel;
  auto name = [&](const char* suffix) { return core_gguf_format_name("encoder.layers.%u.", layer) + suffix; };
  auto vec = [&](const char* suffix, int64_t n) { return look.get(name(suffix), core_types_f32, {n}); };
  // With optional biases an absent one stays null and is not an error; the norm vectors go through
  // vec and are required either way.
  auto bias = [&](const char* suffix, int64_t n) {
    return look.get(name(suffix), core_types_f32, {n}, biases == fastconformer_biases::required);
  };
  auto matrix = [&](const char* suffix, int64_t in, int64_t out) {
    return look.get(name(suffix), core_types_matrix, {in, out});
  };
  // pointwise convolutions may carry a kernel dimension of 1 (the convolution module views them as matrices)
  auto pointwise = [&](const char* suffix, int64_t in, int64_t out) {
    const ggml_tensor* t = core_gguf_try_tensor(look.tensors, name(suffix).c_str());
    if (t && ggml_n_dims(t) == 3) return look.get(name(suffix), core_types_matrix, {1, in, out});
    return matrix(suffix, in, out);
  };
  auto ffn = [&](core_conformer_ffn& f, const char* norm_w, const char* norm_b, const char* up, const char* up_b,
                 const char* down, const char* down_b) {
    const ggml_tensor* t = core_gguf_try_tensor(look.tensors, name(up).c_str());
    // The feed-forward width comes from the first matrix rather than from the hyperparameters, and
    // its bias and the second matrix are then held to it. When the first matrix is absent, -1
    // leaves the width open and the lookup of that matrix reports the failure.
    const int64_t ff = t && t->ne[1] >= 1 ? t->ne[1] : -1;
    f.norm_w = vec(norm_w, d);
    f.norm_b = vec(norm_b, d);
    f.up_w = matrix(up, d, ff);
    f.up_b = bias(up_b, ff);
    f.down_w = matrix(down, ff, d);
    f.down_b = bias(down_b, d);
  };
  ffn(L.ff1, "norm_ff1.weight", "norm_ff1.bias", "ff1.linear1.weight", "ff1.linear1.bias", "ff1.linear2.weight",
      "ff1.linear2.bias");
  L.attn_norm_w = vec("norm_attn.weight", d);
  L.attn_norm_b = vec("norm_attn.bias", d);
  L.q_w = matrix("attn.q.weight", d, d);
  L.q_b = bias("attn.q.bias", d);
  L.k_w = matrix("attn.k.weight", d, d);
  L.k_b = bias("attn.k.bias", d);
  L.v_w = matrix("attn.v.weight", d, d);
  L.v_b = bias("attn.v.bias", d);
  L.out_w = matrix("attn.out.weight", d, d);
  L.out_b = bias("attn.out.bias", d);
  L.pos_w = matrix("attn.pos.weight", d, d);
  // Any two-dimensional shape is let through here and the loop below checks the element count
  // instead, so for d_model 512 both 64 × 8 and 8 × 64 bind.
  L.pos_bias_u = look.get(name("attn.pos_bias_u"), core_types_f32, {-1, -1});
  L.pos_bias_v = look.get(name("attn.pos_bias_v"), core_types_f32, {-1, -1});
  for (ggml_tensor* b : {L.pos_bias_u, L.pos_bias_v}) {
    if (b && ggml_nelements(b) != d) {
      core_tensor_fits(b, look.tag, core_types_f32, {d});  // the line that names it
      look.ok = false;
    }
  }
  core_conformer_conv& c = L.conv;
  c.norm_w = vec("norm_conv.weight", d);
  c.norm_b = vec("norm_conv.bias", d);
  // The first pointwise convolution doubles the channels because a gated linear unit follows it
  // and halves them again, leaving d for the depthwise kernel.
  c.up_w = pointwise("conv.pw1.weight", d, 2 * d);
  c.up_b = bias("conv.pw1.bias", 2 * d);
  const ggml_tensor* dw = core_gguf_try_tensor(look.tensors, name("conv.dw.weight").c_str());
  // The depthwise kernel may be stored with or without its channel dimension of 1; both forms hold
  // K taps for each of the d channels.
  c.dw_w = dw && ggml_n_dims(dw) <= 2 ? look.get(name("conv.dw.weight"), core_types_float, {K, d})
                                      : look.get(name("conv.dw.weight"), core_types_float, {K, 1, d});
  c.dw_b = vec("conv.dw.bias", d);
  c.down_w = pointwise("conv.pw2.weight", d, d);
  c.down_b = bias("conv.pw2.bias", d);
  c.bn_w = vec("conv.bn.weight", d);
  c.bn_b = vec("conv.bn.bias", d);
  c.bn_mean = vec("conv.bn.running_mean", d);
  c.bn_var = vec("conv.bn.running_var", d);
  ffn(L.ff2, "norm_ff2.weight", "norm_ff2.bias", "ff2.linear1.weight", "ff2.linear1.bias", "ff2.linear2.weight",
      "ff2.linear2.bias");
  L.out_norm_w = vec("norm_out.weight", d);
  L.out_norm_b = vec("norm_out.bias", d);
}

// Gives the number of layers folded, which on failure is also the index of the layer that stopped
// it. The layers before that one have already been changed and are not restored.
uint32_t fastconformer_fold_batchnorm(fastconformer_layer* layers, uint32_t n_layers, int64_t d_model, float eps) {
  for (uint32_t l = 0; l < n_layers; ++l) {
    core_conformer_conv& c = layers[l].conv;
    if (!core_batchnorm_fold_into_dw(c, d_model, eps)) return l;
    // The statistics now live in the depthwise weights; applying them once more would normalise
    // twice.
    c.bn_w = c.bn_b = c.bn_mean = c.bn_var = nullptr;
  }
  return n_layers;
}

ggml_tensor* fastconformer_subsampling(ggml_context* ctx, ggml_tensor* mel, const fastconformer_pre& w, int64_t C) {
  // the features as one image: frequency across, time down, one channel
  ggml_tensor* x = ggml_reshape_4d(ctx, mel, mel->ne[0], mel->ne[1], 1, 1);
  for (int i = 0; i < 5; ++i) {
    // A depthwise convolution gets its bias but no ReLU; the activation waits for the pointwise
    // convolution that follows and mixes the channels.
    x = kDepthwise[i]
            ? ggml_conv_2d_dw_direct(ctx, as_f32(ctx, w.conv_w[i]), x, kStride[i], kStride[i], kPad[i], kPad[i], 1, 1)
            : core_conv2d_f32(ctx, w.conv_w[i], x, kStride[i], kPad[i]);
    x = channel_bias(ctx, x, w.conv_b[i]);
    if (!kDepthwise[i]) x = ggml_relu_inplace(ctx, x);
  }
  // [F′, T′, C] -> [F′·C, T′], frequency fastest within each channel
  const int64_t F = x->ne[0], T = x->ne[1];
  // The permuted view is not contiguous in memory, and a reshape needs contiguous data, hence the
  // copy between them. The resulting order of values has to match the columns of out_w.
  x = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3)), F * C, T);
  return core_linear(ctx, x, w.out_w, w.out_b);
}

// One block in the macaron order: half a feed-forward step, self-attention, convolution, the other
// half step, then a norm over the whole stream. Each part adds to x, so the row count and width
// stay the same and blocks can be chained.
ggml_tensor* fastconformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_table,
                                 const fastconformer_layer& L, const fastconformer_block_params& p) {
  const int64_t H = p.n_heads, D = p.head_dim;
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  x = core_conformer_ffn_half(ctx, x, L.ff1, p.eps);

  ggml_tensor* y = core_layer_norm_fused(ctx, x, L.attn_norm_w, L.attn_norm_b, p.eps);
  // Queries, keys and values come from the normed y, while x stays untouched for the residual add
  // below. The position table is common to all layers, but each projects it with its own pos_w.
  ggml_tensor* o = core_rel_pos_flash_attention(
      ctx, core_linear(ctx, y, L.q_w, L.q_b), core_linear(ctx, y, L.k_w, L.k_b), core_linear(ctx, y, L.v_w, L.v_b),
      ggml_mul_mat(ctx, L.pos_w, pos_table), L.pos_bias_u, L.pos_bias_v, static_cast<int>(H), scale);
  x = core_residual(ctx, x, ggml_mul_mat(ctx, L.out_w, o), L.out_b, 1.0f);

  x = core_conformer_conv_add(ctx, x, L.conv, p.eps);
  x = core_conformer_ffn_half(ctx, x, L.ff2, p.eps);
  return core_layer_norm_fused(ctx, x, L.out_norm_w, L.out_norm_b, p.eps);
}

void fastconformer_fft(const float* in, int n, float* out) { core_fft_real(in, n, out, core_fft_rounding::recurrence); }

// Window and filterbank are optional when bound, so their absence shows up here as an empty result
// with *n_frames at 0. Sizes must agree exactly: an n_fft of 512 with 80 mels needs 257 × 80 =
// 20560 filterbank values.
std::vector<float> fastconformer_features(const ggml_tensor* fb, const ggml_tensor* window, const float* samples, int n,
                                          const core_mel_params& p, int* n_frames) {
  *n_frames = 0;
  std::vector<float> win, bank;
  if (fb == nullptr || window == nullptr || !core_tensor_float_values(window, win) ||
      !core_tensor_float_values(fb, bank) || static_cast<int>(win.size()) != p.win_length ||
      bank.size() != static_cast<size_t>(p.n_fft / 2 + 1) * static_cast<size_t>(p.n_mels))
    return {};
  return core_mel_spectrogram(samples, n, win.data(), p.win_length, bank.data(), p.n_fft / 2 + 1, fastconformer_fft, p,
                              n_frames);
}

ggml_tensor* fastconformer_encoder(ggml_context* ctx, ggml_tensor* mel, ggml_tensor* pos_enc, const fastconformer_pre& pre,
                                   int64_t C, const std::vector<fastconformer_layer>& layers,
                                   const fastconformer_block_params& p, bool xscaling) {
  ggml_tensor* x = fastconformer_subsampling(ctx, mel, pre, C);
  // Some models scale the subsampled rows by √d_model before the first block, 32 for a d_model of
  // 1024; the flag has to agree with how the weights were trained.
  if (xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(p.d_model)));
  // The factor 1/√head_dim, 0.125 for 64, is applied once for all layers. As pos_w is a plain
  // product without a bias, the factor carries through each layer's projection unchanged.
  ggml_tensor* table = core_rel_pos_table(ctx, pos_enc, 1.0f / std::sqrt(static_cast<float>(p.head_dim)));
  for (const fastconformer_layer& L : layers) x = fastconformer_block(ctx, x, table, L, p);
  return x;
}

// The range check comes first because the later rules lean on it: an n_fft of 0 would pass the
// power-of-two test. False comes after one logged line, for the first rule that fails.
bool fastconformer_dims_usable(const fastconformer_hparams& h, const char* tag, size_t n_tensors) {
  constexpr uint32_t kMost = 1u << 16;
  const std::pair<const char*, uint32_t> dims[] = {
      {"n_mels", h.n_mels},   {"n_fft", h.n_fft},       {"win_length", h.win_length},
      {"hop_length", h.hop_length}, {"d_model", h.d_model}, {"n_heads", h.n_heads},
      {"head_dim", h.head_dim}, {"subsampling_channels", h.subsampling_channels}, {"conv_kernel", h.conv_kernel}};
  // each failing rule names itself alone, so the line says what is wrong with the file
  for (const auto& [name, value] : dims) {
    if (value > 0 && value <= kMost) continue;
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "%s=%u is outside 1..%u", name, value, kMost);
    return false;
  }
  // Every layer binds many tensors of its own, so a count above the number of tensors cannot
  // describe a real file.
  if (h.n_layers > n_tensors) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "n_layers=%u is more than the file's %zu tensors", h.n_layers,
                   n_tensors);
    return false;
  }
  // A power of two shares no bit with the number below it: 512 & 511 is 0, while 400 & 399 is not.
  if ((h.n_fft & (h.n_fft - 1)) != 0) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "n_fft=%u must be a power of two", h.n_fft);
    return false;
  }
  if (h.win_length > h.n_fft) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "win_length=%u must be at most n_fft=%u", h.win_length, h.n_fft);
    return false;
  }
  // Widened to 64 bits because the largest values allowed above, 65536 × 65536, do not fit in 32.
  if (uint64_t{h.n_heads} * h.head_dim != h.d_model) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "n_heads=%u x head_dim=%u must be d_model=%u", h.n_heads, h.head_dim,
                   h.d_model);
    return false;
  }
  // An odd kernel has a centre tap, so equal padding on both sides keeps the number of frames: 9
  // taps need 4 on each side.
  if (h.conv_kernel % 2 == 0) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "conv_kernel=%u must be odd", h.conv_kernel);
    return false;
  }
  // a graph holds about 80 nodes a layer; past this many layers it would overflow
  if (h.n_layers > kMaxLayers) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "n_layers=%u exceeds the %u the encoder graph holds", h.n_layers,
                   kMaxLayers);
    return false;
  }
  return true;
}

// A key absent from the file leaves the field as it was, so h must come in holding its defaults.
// The prefix is joined to each name without a separator and has to bring its own. The layer
// count's name differs between callers, so its null entry is replaced by layers_key.
void fastconformer_read_keys(const gguf_context* meta, const std::string& prefix, const char* layers_key,
                             fastconformer_hparams& h) {
  using H = fastconformer_hparams;
  static constexpr std::pair<const char*, uint32_t H::*> kKeys[] = {
      {"sample_rate", &H::sample_rate},   {"n_mels", &H::n_mels},
      {"n_fft", &H::n_fft},               {"win_length", &H::win_length},
      {"hop_length", &H::hop_length},     {"d_model", &H::d_model},
      {nullptr, &H::n_layers},            {"n_heads", &H::n_heads},
      {"head_dim", &H::head_dim},         {"ff_dim", &H::ff_dim},
      {"subsampling_factor", &H::subsampling_factor}, {"subsampling_channels", &H::subsampling_channels},
      {"conv_kernel", &H::conv_kernel}};
  for (const auto& [key, field] : kKeys)
    h.*field = core_gguf_get_u32(meta, (prefix + (key ? key : layers_key)).c_str(), h.*field);
}

// The values are given by position, so their order must follow the fields of
// fastconformer_block_params.
fastconformer_block_params fastconformer_block_of(const fastconformer_hparams& h) {
  return {static_cast<int32_t>(h.d_model), static_cast<int32_t>(h.n_heads), static_cast<int32_t>(h.head_dim),
          static_cast<int32_t>(h.conv_kernel), kFastConformerEps};
}

int fastconformer_graph_nodes(uint32_t n_layers) { return std::max(8192, core_graph_budget(n_layers)); }

bool fastconformer_bind(core_tensor_lookup& look, const fastconformer_hparams& h, fastconformer_weights& w,
                        fastconformer_biases biases) {
  w.fb = look.get("preprocessor.fb", core_types_f32, {h.n_fft / 2 + 1, h.n_mels}, false);
  w.window = look.get("preprocessor.window", core_types_f32, {h.win_length}, false);
  fastconformer_bind_pre(look, h.n_mels, h.subsampling_channels, h.d_model, w.pre);
  w.layers.assign(h.n_layers, fastconformer_layer{});
  const fastconformer_block_params p = fastconformer_block_of(h);
  // Stops after the first layer with a fault; within that layer the remaining tensors are still
  // looked up, so one load can report several of them.
  for (uint32_t l = 0; l < h.n_layers && look.ok; ++l) fastconformer_bind_layer(look, l, p, w.layers[l], biases);
  return look.ok;
}

// The result points into w rather than copying it, so w must stay alive and in place for as long
// as the settings are used.
fastconformer_encoder_settings fastconformer_settings(const fastconformer_weights& w, const fastconformer_hparams& h,
                                              bool xscaling) {
  return {&w.pre,      &w.layers, fastconformer_block_of(h), h.subsampling_channels,
          h.n_mels,    xscaling,  fastconformer_graph_nodes(h.n_layers)};
}

// On false the layers below the one named in the log are already folded while the rest are not, so
// the set is of no use to a run.
bool fastconformer_fold_all(std::vector<fastconformer_layer>& layers, int64_t d_model, float eps, const char* tag) {
  const auto n = static_cast<uint32_t>(layers.size());
  const uint32_t folded = fastconformer_fold_batchnorm(layers.data(), n, d_model, eps);
  if (folded < n) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "BN fold: missing tensor on layer %u", folded);
    return false;
  }
  sonus_log_from(GGML_LOG_LEVEL_INFO, tag, "BN folded into conv_dw weights for %u layers", n);
  return true;
}

std::vector<float> fastconformer_run_encoder(core_runtime& rt, const fastconformer_encoder_settings& e,
                                             const float* features, int width, int T, int* T_enc) {
  *T_enc = 0;
  if (width != e.n_mels) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, rt.tag, "mel feature mismatch (%d vs %d)", width, static_cast<int>(e.n_mels));
    return {};
  }
  // The output length is needed before the graph exists, because relative positions run from Tp −
  // 1 down to −(Tp − 1): 13 encoder frames need 25 columns of pos_enc.
  const int64_t Tp = fastconformer_subsampled(*e.pre, T, true);
  if (Tp < 1) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, rt.tag, "%d feature frames are too few for the encoder", T);
    return {};
  }
  const int64_t d = e.block.d_model;
  core_graph g(rt, e.graph_nodes);
  ggml_tensor* x = fastconformer_encoder(g.ctx, core_graph_in(g.ctx, GGML_TYPE_F32, "mel", e.n_mels, T),
                                         core_graph_in(g.ctx, GGML_TYPE_F32, "pos_enc", d, 2 * Tp - 1), *e.pre,
                                         e.channels, *e.layers, e.block, e.xscaling);
  core_graph_out(g.gf, x, "enc_out");
  const std::vector<float> pos = core_rel_pos_sinusoids(static_cast<int>(d), static_cast<int>(Tp));
  // Inputs are matched to the graph by name. The features are read frame after frame, n_mels
  // values each, and both host arrays must live until this call returns.
  if (!core_runtime_compute(rt, g.gf,
                            {{"mel", features, static_cast<size_t>(T) * static_cast<size_t>(e.n_mels) * sizeof(float)},
                             {"pos_enc", pos.data(), pos.size() * sizeof(float)}},
                            "encoder"))
    return {};
  const size_t count = static_cast<size_t>(Tp) * static_cast<size_t>(d);
  std::vector<float> enc(count);
  ggml_backend_tensor_get(ggml_graph_get_tensor(g.gf, "enc_out"), enc.data(), 0, count * sizeof(float));
  *T_enc = static_cast<int>(Tp);
  // The rows follow one another in time, d_model values each. *T_enc is set just before this, so
  // every failure above leaves it at 0 beside an empty vector.
  return enc;
}
