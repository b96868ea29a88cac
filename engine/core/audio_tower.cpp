/*
 * Loads an audio encoder from a GGUF file and turns samples into a spectrogram and the spectrogram
 * into embeddings. Loading starts the backends, reads settings and then tensors, checks them
 * against each other, and prepares kernels, position rows and a scheduler; any failed step frees
 * what was built so far. Encoding cuts the spectrogram into zero-padded chunks, builds a fresh
 * ggml graph for that length, feeds its three named inputs and reads back one named output.
 * Settings, weights and positions are only read once loading is done, so several runtimes can
 * encode from one context, each with its own scheduler. The audio_encoder_ functions need no
 * context and take the weights, settings and runtime from their caller.
 */
#include "engine/core/audio_tower.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "engine/core/gguf_loader.h"
#include "engine/core/mel.h"
#include "engine/core/sonus_log.h"
#include "engine/core/whisper_encoder.h"

namespace {

constexpr const char* kTag = "audio_tower";

}  // namespace

// The pointers in w refer to tensors owned by rt.weights and, for the reordered convolution
// kernels, by kernels, so w is usable only while both live. After loading, an encoding changes
// nothing here but the runtime it is given, which may be rt or a caller's own.
struct audio_tower_context {
  int dialect = 1;
  audio_encoder_hparams hp;
  audio_encoder_weights w;
  audio_encoder_kernels kernels;
  core_runtime rt;
  std::vector<float> positions;  // the rows one chunk uses
};

namespace {

bool start_backends(core_runtime& rt, bool use_gpu, uint32_t n_threads) {
  rt.tag = kTag;
  rt.n_threads = static_cast<int>(n_threads);
  // Having no GPU is not an error: main then falls back to the CPU backend.
  if (use_gpu) {
    if (ggml_backend_dev_t gpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU))
      rt.main = ggml_backend_dev_init(gpu, nullptr);
  }
  if (rt.main == nullptr) rt.main = ggml_backend_cpu_init();
  if (rt.main == nullptr) return false;
  // A GPU main backend gets a CPU backend beside it. When main is already the CPU, rt.cpu stays
  // null and main plays both parts.
  if (!ggml_backend_is_cpu(rt.main)) rt.cpu = ggml_backend_cpu_init();
  ggml_backend_t cpu = rt.cpu ? rt.cpu : rt.main;
  // If the extra CPU backend could not be started, cpu is the GPU backend here, and the test keeps
  // the CPU-only call away from it.
  if (ggml_backend_is_cpu(cpu)) ggml_backend_cpu_set_n_threads(cpu, static_cast<int>(n_threads));
  return true;
}

// Reads a tensor whole as floats, whatever its stored type.
bool read_floats(const ggml_tensor* t, size_t count, std::vector<float>& out) {
  // The count is checked before anything is copied, so a table of another size is refused instead
  // of being read short or past its end.
  if (static_cast<size_t>(ggml_nelements(t)) != count) return false;
  out.resize(count);
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out.data(), 0, count * sizeof(float));
    return true;
  }
  // Half-precision and quantised tensors are fetched as raw bytes and converted on the host. Types
  // without a conversion, such as integers, have no to_float and are refused.
  const auto* traits = ggml_get_type_traits(t->type);
  if (traits->to_float == nullptr) return false;
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  traits->to_float(raw.data(), out.data(), static_cast<int64_t>(count));
  return true;
}

// Normalises over the first dimension, the features of one token, then scales by w. The epsilon
// must stay the same on both paths, or a model without the bias would be normalised differently.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  if (b) return ggml_norm_affine(ctx, x, w, b, 1e-5f);
  return ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), w);
}

// ggml_mul_mat takes the weight first and multiplies along dimension 0, so w is stored as inputs ×
// outputs and the result has w's second dimension as its width. A null b leaves out the addition.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  x = ggml_mul_mat(ctx, w, x);
  return b ? ggml_add(ctx, x, b) : x;
}

// Rows after the three stride-2 convolutions.

ggml_cgraph* build_graph(const audio_encoder_weights& w, const audio_encoder_hparams& hp, ggml_context* ctx,
                         ggml_cgraph* gf, int64_t n_chunks, bool conv_out_bias) {
  // Only shapes and operations are set up here; no data is touched until the graph is computed.
  // With n_window = 50 a chunk is d = 100 frames and t = 13 tokens, so three chunks give N = 39.
  // ggml lists the fastest dimension first, so the mel input is frames × mel rows × 1 × chunks.
  const int64_t d = 2 * static_cast<int64_t>(hp.n_window);
  const int64_t t = audio_encoder_tokens_per_chunk(hp.n_window);
  const int64_t N = n_chunks * t;
  const int64_t D = hp.d_model, H = hp.n_heads, hd = hp.head_dim;

  ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, d, hp.n_mels, 1, n_chunks);
  ggml_set_name(mel, "mel_batched");
  ggml_set_input(mel);
  // One chunk's worth of position rows, which the addition further down broadcasts over all
  // chunks.
  ggml_tensor* pe = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, t);
  ggml_set_name(pe, "pe_input");
  ggml_set_input(pe);
  ggml_tensor* mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, N, N);
  ggml_set_name(mask, "attn_mask");
  ggml_set_input(mask);

  // The convolutions run a few chunks at a time: a chunk's unfolded input is some forty
  // times its spectrogram, so all of a 30 s call's at once would be most of the memory a
  // call takes. Chunks are independent here; a group's buffers are free again before the
  // next one's are taken.
  ggml_tensor* x = nullptr;
  // For example, 40 chunks give groups of three: thirteen full groups and a last one of a single
  // chunk.
  const int64_t group = audio_tower_stem_chunks(n_chunks);
  // once for every group, where the load did not make them
  ggml_tensor* kernel2 = w.conv2_k ? w.conv2_k : core_conv2d_kernel_channels_last(ctx, w.conv2_w);
  ggml_tensor* kernel3 = w.conv3_k ? w.conv3_k : core_conv2d_kernel_channels_last(ctx, w.conv3_w);
  for (int64_t first = 0; first < n_chunks; first += group) {
    // The last group may be smaller than the others, so every shape inside the loop uses n and not
    // group.
    const int64_t n = std::min(group, n_chunks - first);
    // A view into the mel input, offset by whole chunks, so choosing a group copies nothing.
    ggml_tensor* y = ggml_view_4d(ctx, mel, d, hp.n_mels, 1, n, mel->nb[1], mel->nb[2], mel->nb[3],
                                  static_cast<size_t>(first) * mel->nb[3]);
    y = core_conv2d_gelu_f32(ctx, w.conv1_w, w.conv1_b, y, 2, 1);
    y = core_conv2d_gelu_f32(ctx, w.conv2_w, w.conv2_b, y, 2, 1, kernel2);
    y = core_conv2d_gelu_f32(ctx, w.conv3_w, w.conv3_b, y, 2, 1, kernel3);  // time × frequency × channels × chunk (a view)
    // (frequency × channels) per token, frequency fastest
    y = ggml_cont(ctx, ggml_permute(ctx, y, 2, 0, 1, 3));
    // The permuted tensor had to be made contiguous first, because a reshape needs its elements in
    // order. With 128 mel rows and 480 channels, 16 frequency rows are left and each token is 16 ×
    // 480 = 7680 values wide.
    y = ggml_reshape_3d(ctx, y, y->ne[0] * y->ne[1], t, n);
    // Groups are joined along the chunk dimension in their original order, which the position and
    // mask inputs rely on.
    x = x ? ggml_concat(ctx, x, y, 2) : y;
  }
  x = linear(ctx, x, w.conv_out_w, conv_out_bias ? w.conv_out_b : nullptr);
  // Every chunk starts again at position 0; nothing in the positions tells one chunk from the
  // next.
  x = ggml_add(ctx, x, pe);
  // From here all chunks form one sequence of N tokens, and only the attention mask can keep them
  // apart.
  x = ggml_reshape_2d(ctx, x, D, N);

  // The usual attention scaling by the root of the head width: 64 values per head give 1/8.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // Flash attention reads the heads in place (rows strided by head) and gives hd × H × N:
  // no head is copied out or back; it takes its mask in f16, made once for every layer.
  ggml_tensor* mask16 = ggml_cast(ctx, mask, GGML_TYPE_F16);
  // Splits the width into H heads of hd values and swaps heads with tokens, without copying. H ×
  // hd may differ from D, since the q, k and v weights map D to H × hd and out_w maps back.
  auto by_head = [&](ggml_tensor* t) { return ggml_permute(ctx, ggml_reshape_3d(ctx, t, hd, H, N), 0, 2, 1, 3); };
  for (const audio_encoder_layer& L : w.layers) {
    // The norm applies to the branch only; the result is added to the un-normalised x, here and
    // again for the feed-forward half.
    ggml_tensor* y = layer_norm(ctx, x, L.attn_norm_w, L.attn_norm_b);
    ggml_tensor* q = by_head(linear(ctx, y, L.q_w, L.q_b));  // hd × N × H
    ggml_tensor* k = by_head(linear(ctx, y, L.k_w, L.k_b));
    ggml_tensor* v = by_head(linear(ctx, y, L.v_w, L.v_b));
    ggml_tensor* o = ggml_flash_attn_ext(ctx, q, k, v, mask16, scale, 0.0f, 0.0f);
    o = ggml_reshape_2d(ctx, o, H * hd, N);
    x = ggml_add(ctx, x, linear(ctx, o, L.out_w, L.out_b));

    y = layer_norm(ctx, x, L.ffn_norm_w, L.ffn_norm_b);
    y = ggml_gelu_erf(ctx, linear(ctx, y, L.up_w, L.up_b));
    x = ggml_add(ctx, x, linear(ctx, y, L.down_w, L.down_b));
  }
  x = layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
  x = ggml_gelu_erf(ctx, linear(ctx, x, w.proj1_w, w.proj1_b));
  x = linear(ctx, x, w.proj2_w, w.proj2_b);
  // audio_encoder_run finds the result by this name. Marking it as an output keeps the allocator
  // from reusing its memory before it has been read.
  ggml_set_name(x, "encoder_out");
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);
  return gf;
}

}  // namespace

// Three halvings that round up equal one division by 8 that rounds up: 100 frames become 50, 25,
// then 13, and (100 - 1) / 8 + 1 is 13 too. n_window must not be 0, because the unsigned
// subtraction would wrap round to a huge count.
uint32_t audio_encoder_tokens_per_chunk(uint32_t n_window) { return (2 * n_window - 1) / 8 + 1; }

// Frequencies fall geometrically from 1 in the first column of each half to 1/10000 in the last.
// Row 0 is therefore all zeros in the sine half and all ones in the cosine half. An odd d_model
// would leave its last column at zero, and audio_encoder_check turns such models away.
std::vector<float> audio_encoder_positions(uint32_t d_model, uint32_t rows) {
  const uint32_t h = d_model / 2;
  std::vector<float> table(static_cast<size_t>(rows) * d_model, 0.0f);
  // With a single frequency there is no spacing to compute, and the test avoids dividing by zero.
  const float step = h > 1 ? std::log(10000.0f) / static_cast<float>(h - 1) : 0.0f;
  for (uint32_t pos = 0; pos < rows; ++pos) {
    float* row = table.data() + static_cast<size_t>(pos) * d_model;
    for (uint32_t i = 0; i < h; ++i) {
      const float a = static_cast<float>(pos) * std::exp(-static_cast<float>(i) * step);
      row[i] = std::sin(a);
      row[h + i] = std::cos(a);
    }
  }
  return table;
}

// Reorders the second and third convolution kernels from KW × KH × in × out to in × KW × KH × out.
// w is changed only at the very end, so every early return leaves conv2_k and conv3_k as they
// were, and when they are null build_graph makes the kernels inside each graph. Must run after the
// weights are loaded, as it reads their data back from the backend.
void audio_encoder_make_kernels(audio_encoder_weights& w, const core_runtime& rt, audio_encoder_kernels& kernels) {
  ggml_tensor* from[] = {w.conv2_w, w.conv3_w};
  // Elements are moved one by one below, which works only where an element has its own bytes.
  // Quantised types pack several into a block, so they are left to the graph.
  for (const ggml_tensor* t : from)
    if (t == nullptr || ggml_blck_size(t->type) != 1 || !ggml_is_contiguous(t)) return;
  // The context has room for two tensor headers and no data (no_alloc is true); the data goes into
  // the backend buffer allocated next.
  kernels.ctx = ggml_init({2 * ggml_tensor_overhead() + 256, nullptr, true});
  ggml_tensor* to[2];
  for (int i = 0; i < 2; ++i)
    to[i] = ggml_new_tensor_4d(kernels.ctx, from[i]->type, from[i]->ne[2], from[i]->ne[0], from[i]->ne[1],
                               from[i]->ne[3]);
  kernels.buffer = ggml_backend_alloc_ctx_tensors_from_buft(kernels.ctx, ggml_backend_get_default_buffer_type(rt.main));
  if (kernels.buffer == nullptr) return audio_encoder_kernels_free(kernels);
  std::vector<uint8_t> in, out;
  for (int i = 0; i < 2; ++i) {
    const ggml_tensor* t = from[i];
    const int64_t KW = t->ne[0], KH = t->ne[1], C = t->ne[2], O = t->ne[3];
    const size_t e = ggml_type_size(t->type);
    in.resize(ggml_nbytes(t));
    out.resize(in.size());
    ggml_backend_tensor_get(t, in.data(), 0, in.size());
    // Both index expressions walk the same element. With 3 × 3 kernels and C = 480, the one at o =
    // 0, c = 2, kh = 1, kw = 0 moves from index (2 × 3 + 1) × 3 + 0 = 21 to (1 × 3 + 0) × 480 + 2
    // = 1442.
    for (int64_t o = 0; o < O; ++o)
      for (int64_t c = 0; c < C; ++c)
        for (int64_t kh = 0; kh < KH; ++kh)
          for (int64_t kw = 0; kw < KW; ++kw)
            std::memcpy(&out[static_cast<size_t>(((o * KH + kh) * KW + kw) * C + c) * e],
                        &in[static_cast<size_t>(((o * C + c) * KH + kh) * KW + kw) * e], e);
    ggml_backend_tensor_set(to[i], out.data(), 0, out.size());
  }
  w.conv2_k = to[0];
  w.conv3_k = to[1];
}

// Resetting the struct makes a second call do nothing. Weights whose conv2_k and conv3_k came from
// these kernels must not be used for a graph afterwards.
void audio_encoder_kernels_free(audio_encoder_kernels& kernels) {
  if (kernels.buffer) ggml_backend_buffer_free(kernels.buffer);
  if (kernels.ctx) ggml_free(kernels.ctx);
  kernels = audio_encoder_kernels{};
}

bool audio_encoder_check(const audio_encoder_weights& w, const audio_encoder_hparams& hp, const char* tag) {
  // A chunk's tokens take their positions from the table, so a chunk longer than the table
  // cannot be encoded.
  if (hp.n_window == 0 || audio_encoder_tokens_per_chunk(hp.n_window) > hp.max_source_pos) {
    // The token count is computed only for a non-zero n_window, so the message doesn't show a
    // wrapped value.
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "n_window=%u gives %u tokens per chunk, more than max_source_pos=%u",
                   hp.n_window, hp.n_window ? audio_encoder_tokens_per_chunk(hp.n_window) : 0u, hp.max_source_pos);
    return false;
  }
  // The cap on n_window also catches values whose doubling wrapped in 32 bits: 2^31 + 1 doubles to
  // 2, counts as one token and so can get past the test above. d_model must be even because the
  // position rows are half sines and half cosines.
  if (hp.n_mels == 0 || hp.d_model == 0 || hp.d_model % 2 != 0 || hp.n_heads == 0 || hp.head_dim == 0 || hp.n_fft < 2 ||
      hp.n_fft > (1u << 16) || hp.hop_length == 0 || hp.n_window > (1u << 16)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag,
                   "unusable encoder settings (n_mels=%u n_fft=%u hop=%u d_model=%u heads=%u head_dim=%u)", hp.n_mels,
                   hp.n_fft, hp.hop_length, hp.d_model, hp.n_heads, hp.head_dim);
    return false;
  }
  // Widened before multiplying, so large head settings cannot overflow 32 bits and match a tensor
  // by accident.
  const int64_t C = hp.conv_ch, D = hp.d_model, A = int64_t{hp.n_heads} * hp.head_dim;
  // the frequency rows left after three stride-2 convolutions, times the channels
  int64_t F = hp.n_mels;
  // Each step rounds up, as the convolutions do: 128 mel rows become 64, 32, then 16.
  for (int i = 0; i < 3; ++i) F = (F - 1) / 2 + 1;
  bool ok = true;
  // An absent tensor passes here, so callers must test separately for the ones they cannot do
  // without. ok is only ever cleared, so a mismatch does not stop the remaining checks.
  auto fits = [&](const ggml_tensor* t, uint64_t types, std::initializer_list<int64_t> shape) {
    if (t != nullptr && !core_tensor_fits(t, tag, types, shape)) ok = false;
  };
  // 3×3 kernels, so every convolution halves exactly and a chunk gives its tokens
  fits(w.conv1_w, core_types_float, {3, 3, 1, C});
  fits(w.conv2_w, core_types_float, {3, 3, C, C});
  fits(w.conv3_w, core_types_float, {3, 3, C, C});
  for (const ggml_tensor* b : {w.conv1_b, w.conv2_b, w.conv3_b}) fits(b, core_types_f32, {C});
  fits(w.conv_out_w, core_types_matrix, {F * C, D});
  fits(w.conv_out_b, core_types_f32, {D});
  // The feed-forward width is taken from the first layer's tensor, and every layer is then held to
  // it.
  const int64_t ff = w.layers.empty() || w.layers[0].up_w == nullptr ? -1 : w.layers[0].up_w->ne[1];
  for (const audio_encoder_layer& L : w.layers) {
    for (const ggml_tensor* t : {L.attn_norm_w, L.attn_norm_b, L.ffn_norm_w, L.ffn_norm_b, L.out_b, L.down_b})
      fits(t, core_types_f32, {D});
    for (const ggml_tensor* t : {L.q_w, L.k_w, L.v_w}) fits(t, core_types_matrix, {D, A});
    for (const ggml_tensor* t : {L.q_b, L.k_b, L.v_b}) fits(t, core_types_f32, {A});
    fits(L.out_w, core_types_matrix, {A, D});
    fits(L.up_w, core_types_matrix, {D, ff});
    fits(L.up_b, core_types_f32, {ff});
    fits(L.down_w, core_types_matrix, {ff, D});
  }
  fits(w.ln_post_w, core_types_f32, {D});
  fits(w.ln_post_b, core_types_f32, {D});
  // The projection widths come from the tensors as well; what matters is that proj2 takes in
  // exactly what proj1 gives out.
  const int64_t p1 = w.proj1_w ? w.proj1_w->ne[1] : -1;
  const int64_t out = w.proj2_w ? w.proj2_w->ne[1] : -1;
  fits(w.proj1_w, core_types_matrix, {D, p1});
  fits(w.proj1_b, core_types_f32, {p1});
  fits(w.proj2_w, core_types_matrix, {p1, out});
  fits(w.proj2_b, core_types_f32, {out});
  // A real transform of n_fft samples has n_fft / 2 + 1 distinct bins: 201 for 400.
  const int64_t bins = hp.n_fft / 2 + 1;
  fits(w.mel_filters, core_types_matrix, {hp.n_mels, bins});
  fits(w.mel_window, core_types_matrix, {hp.n_fft});
  return ok;
}

// Both mel tensors must be present, since they are read without a null test; audio_tower_mel makes
// that test for its callers. n_mels and n_frames are written only on success and may be null.
float* audio_encoder_mel(const audio_encoder_weights& w, const audio_encoder_hparams& hp, const char* tag,
                         const float* samples, int n_samples, int* n_mels, int* n_frames) {
  const int n_fft = static_cast<int>(hp.n_fft);
  const int n_bins = n_fft / 2 + 1;
  std::vector<float> window, filters;
  if (!read_floats(w.mel_window, static_cast<size_t>(n_fft), window) ||
      !read_floats(w.mel_filters, static_cast<size_t>(hp.n_mels) * n_bins, filters)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "mel_filters / mel_window do not match n_mels=%u n_fft=%u", hp.n_mels,
                   hp.n_fft);
    return nullptr;
  }
  core_mel_params mp;
  mp.n_fft = n_fft;
  // The window table is required to hold n_fft values, so that is also the length passed on.
  mp.win_length = n_fft;
  mp.hop_length = static_cast<int32_t>(hp.hop_length);
  mp.n_mels = static_cast<int32_t>(hp.n_mels);
  mp.log_mode = 1;
  mp.floor_mode = 1;
  mp.log_floor = 1e-10f;
  mp.magnitude = 0;
  mp.norm_mode = 1;
  // audio_encoder_run expects this layout, where mel row m starts at m × n_frames.
  mp.mel_major = 1;
  // Matches the stored table, whose fastest dimension is n_mels: one row of n_mels weights per
  // bin.
  mp.filters_bin_major = 1;
  mp.double_accumulate = 1;
  mp.center = 1;
  mp.reflect_pad = 0;
  mp.preemphasis = 0.0f;
  mp.drop_last_frame = 1;
  int frames = 0;
  std::vector<float> mel = core_mel_spectrogram(samples, n_samples, window.data(), n_fft, filters.data(), n_bins,
                                                core_fft_scratch, mp, &frames);
  if (mel.empty()) return nullptr;
  // Copied out of the vector because the caller releases the result with free.
  auto* out = static_cast<float*>(std::malloc(mel.size() * sizeof(float)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, mel.data(), mel.size() * sizeof(float));
  if (n_mels) *n_mels = static_cast<int>(hp.n_mels);
  if (n_frames) *n_frames = frames;
  return out;
}

// positions must hold at least one chunk's rows of d_model values, and mel n_mels rows of
// n_frames. As an example, 250 frames with n_window = 50 make C = 3 chunks and N = 39 tokens; the
// last chunk has 50 real frames and 50 of zeros, and its padding tokens are returned with the
// rest.
float* audio_encoder_run(core_runtime& rt, const audio_encoder_weights& w, const audio_encoder_hparams& hp,
                         const std::vector<float>& positions, bool conv_out_bias, const float* mel, int n_frames,
                         int* n_tokens, int* dim) {
  if (n_frames <= 0) return nullptr;
  const int n_mels = static_cast<int>(hp.n_mels);
  int N = 0;
  // The mask also supplies N. Its chunk arithmetic must stay the same as the one below, or the
  // mask would no longer fit the graph's N × N input.
  const std::vector<float> mask =
      audio_tower_attention_mask(n_frames, hp.n_window, hp.n_window_infer, hp.attn_window_mode, &N);
  const int64_t d = 2 * static_cast<int64_t>(hp.n_window);
  const int64_t C = (n_frames + d - 1) / d;
  const int64_t t = audio_encoder_tokens_per_chunk(hp.n_window);

  // chunks of d frames, each n_mels rows of d, zero-padded
  std::vector<float> batched(static_cast<size_t>(C * d * n_mels), 0.0f);
  for (int64_t ch = 0; ch < C; ++ch) {
    // Source rows are n_frames long and target rows d long, so each mel row is copied on its own.
    // In the 250-frame example the last chunk starts at 200 and copies 50 values per row.
    const int64_t from = ch * d, len = std::min<int64_t>(d, n_frames - from);
    for (int m = 0; m < n_mels; ++m)
      std::memcpy(batched.data() + (ch * n_mels + m) * d, mel + static_cast<int64_t>(m) * n_frames + from,
                  static_cast<size_t>(len) * sizeof(float));
  }

  core_graph g(rt, rt.graph_nodes);
  build_graph(w, hp, g.ctx, g.gf, C, conv_out_bias);
  float* out = nullptr;
  // Inputs are matched by the names build_graph gave them, and their byte sizes follow its shapes.
  if (core_runtime_compute(rt, g.gf,
                           {{"mel_batched", batched.data(), batched.size() * sizeof(float)},
                            {"pe_input", positions.data(), static_cast<size_t>(t) * hp.d_model * sizeof(float)},
                            {"attn_mask", mask.data(), mask.size() * sizeof(float)}},
                           "encoder")) {
    ggml_tensor* enc = ggml_graph_get_tensor(g.gf, "encoder_out");
    // enc can be null only with a count of 0, and its width is read only once an output came back.
    out = core_runtime_output(rt, g.gf, "encoder_out", enc ? static_cast<size_t>(ggml_nelements(enc)) : 0);
    if (out) {
      if (n_tokens) *n_tokens = N;
      if (dim) *dim = static_cast<int>(enc->ne[0]);
    }
  }
  // Done on success and failure alike, and only after the output was read, so that the scheduler
  // can take a new graph of another size next time.
  ggml_backend_sched_reset(rt.sched);
  return out;
}

audio_tower_params audio_tower_default_params() { return audio_tower_params{}; }

// Also cleans up after a load that stopped halfway, so it copes with parts that were never filled
// in. The kernel buffer was allocated on the runtime's main backend and is therefore released
// before the runtime.
void audio_tower_free(audio_tower_context* c) {
  if (c == nullptr) return;
  audio_encoder_kernels_free(c->kernels);
  core_runtime_free(c->rt);
  delete c;
}

audio_tower_context* audio_tower_load(const char* path, const audio_tower_params* params) {
  if (path == nullptr) return nullptr;
  const audio_tower_params p = params ? *params : audio_tower_default_params();
  auto* c = new audio_tower_context;
  c->dialect = p.dialect == 0 ? 1 : p.dialect;
  // Every failure after this point must leave through here, or the context and its backends would
  // leak.
  auto fail = [&]() -> audio_tower_context* {
    audio_tower_free(c);
    return nullptr;
  };
  // Comes first because the weights are loaded straight onto the main backend.
  if (!start_backends(c->rt, p.use_gpu != 0, p.n_threads)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kTag, "cannot start a backend");
    return fail();
  }

  gguf_context* meta = core_gguf_open_metadata(path);
  if (meta == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kTag, "cannot open %s", path);
    return fail();
  }
  const std::string K = p.key_prefix && p.key_prefix[0] ? p.key_prefix : "audio_tower.";
  // Encoder keys and front-end keys may sit under different prefixes. If audio_tower.d_model is
  // absent but qwen3asr.audio.d_model exists, d_model is read from the latter and n_mels from
  // qwen3asr.n_mels. Passing qwen3asr.audio. as the key prefix has the same effect.
  std::string tower = K, feature = K;
  if (gguf_find_key(meta, (K + "d_model").c_str()) < 0 && gguf_find_key(meta, "qwen3asr.audio.d_model") >= 0)
    tower = "qwen3asr.audio.";
  // a qwen3-asr file keeps its front-end keys one level up, beside the language model's
  if (tower == "qwen3asr.audio.") feature = "qwen3asr.";
  audio_encoder_hparams& hp = c->hp;
  // The field's current value serves as the fallback, so a key the file lacks keeps the default
  // from audio_encoder_hparams.
  auto u32 = [&](const std::string& prefix, const char* key, uint32_t& v) {
    v = core_gguf_get_u32(meta, (prefix + key).c_str(), v);
  };
  u32(feature, "sample_rate", hp.sample_rate);
  u32(feature, "n_mels", hp.n_mels);
  u32(feature, "n_fft", hp.n_fft);
  u32(feature, "win_length", hp.win_length);
  u32(feature, "hop_length", hp.hop_length);
  u32(feature, "n_window", hp.n_window);
  u32(feature, "n_window_infer", hp.n_window_infer);
  u32(tower, "attn_window_mode", hp.attn_window_mode);
  u32(tower, "n_layers", hp.n_layers);
  u32(tower, "d_model", hp.d_model);
  u32(tower, "n_heads", hp.n_heads);
  u32(tower, "head_dim", hp.head_dim);
  u32(tower, "ff_dim", hp.ff_dim);
  u32(tower, "conv_channels", hp.conv_ch);
  u32(tower, "max_source_pos", hp.max_source_pos);
  // Either key name is accepted, output_dim before proj_dim, and 1024 when neither is there.
  hp.output_dim = core_gguf_get_u32(meta, (tower + "output_dim").c_str(),
                                    core_gguf_get_u32(meta, (tower + "proj_dim").c_str(), 1024));
  core_gguf_free(meta);

  if (!core_gguf_load_weights(path, c->rt.main, kTag, c->rt.weights)) return fail();
  // More layers than the file has tensors cannot be real; looking them up would only waste.
  if (hp.n_layers > c->rt.weights.tensors.size()) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kTag, "n_layers=%u is more than the file's %zu tensors", hp.n_layers,
                   c->rt.weights.tensors.size());
    return fail();
  }

  const std::string T = p.tensor_prefix && p.tensor_prefix[0] ? p.tensor_prefix : "audio.";
  // Builds the two lookups that audio_encoder_lookup wants; they differ only in whether a missing
  // tensor is logged. They capture locals by reference, so they must not outlive this function.
  auto find = [&](bool report) {
    return [&, report](const std::string& name) {
      ggml_tensor* t = core_gguf_try_tensor(c->rt.weights.tensors, name.c_str());
      if (t == nullptr && report)
        sonus_log_from(GGML_LOG_LEVEL_ERROR, kTag, "required tensor '%s' missing", name.c_str());
      return t;
    };
  };
  audio_encoder_weights& w = c->w;
  // Being looked up as required only means a log line on absence. What really ends the load is
  // decided by the null tests that follow.
  audio_encoder_lookup(w, T, hp.n_layers, find(true), find(false));
  // A missing bias only drops its addition; a missing weight has nothing to compute with.
  if (!w.conv1_w || !w.conv2_w || !w.conv3_w || !w.conv_out_w || !w.ln_post_w || !w.proj1_w || !w.proj2_w)
    return fail();
  for (const audio_encoder_layer& L : w.layers)
    if (!L.q_w || !L.k_w || !L.v_w || !L.out_w || !L.attn_norm_w || !L.ffn_norm_w || !L.up_w || !L.down_w)
      return fail();
  // The null tests have to come before this, since the shape check lets absent tensors through.
  if (!audio_encoder_check(w, hp, kTag)) return fail();
  audio_encoder_make_kernels(w, c->rt, c->kernels);

  // Depends on the check above for a non-zero n_window and an even d_model. With the default
  // settings this is 13 rows of 896 values.
  c->positions = audio_encoder_positions(hp.d_model, audio_encoder_tokens_per_chunk(hp.n_window));
  // a group of the convolutions takes some thirty nodes
  if (!core_runtime_make_sched(c->rt, core_graph_budget(hp.n_layers) + 32 * audio_tower_stem_groups)) return fail();

  if (p.verbosity > 0) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kTag,
                   "loaded dialect=qwen_omni d_model=%u layers=%u heads=%u head_dim=%u output_dim=%u n_mels=%u "
                   "n_window=%u",
                   hp.d_model, hp.n_layers, hp.n_heads, hp.head_dim, hp.output_dim, hp.n_mels, hp.n_window);
  }
  return c;
}

float* audio_tower_mel(audio_tower_context* c, const float* samples, int n_samples, int* n_mels, int* n_frames) {
  if (c == nullptr || samples == nullptr || n_samples <= 0) return nullptr;
  // The mel tables are optional at load, so a model without them can still encode a spectrogram
  // made elsewhere.
  if (c->w.mel_filters == nullptr || c->w.mel_window == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kTag,
                   "GGUF missing mel_filters / mel_window — regenerate the GGUF with the converter that bakes them in");
    return nullptr;
  }
  return audio_encoder_mel(c->w, c->hp, kTag, samples, n_samples, n_mels, n_frames);
}

// For 250 frames, n_window = 50 and n_window_infer = 200 in mode 1, a window is two chunks, or 26
// tokens. The chunks have 13, 13 and (50 - 1) / 8 + 1 = 7 real tokens, so tokens 0 to 25 are
// window 0, 26 to 32 are window 1 and the last 6 are padding. No frames or a zero n_window give an
// empty mask and 0 tokens.
std::vector<float> audio_tower_attention_mask(int n_frames, uint32_t n_window, uint32_t n_window_infer,
                                              uint32_t attn_window_mode, int* n_tokens) {
  if (n_tokens) *n_tokens = 0;
  if (n_frames <= 0 || n_window == 0) return {};
  const int64_t d = 2 * static_cast<int64_t>(n_window);
  const int64_t C = (n_frames + d - 1) / d;
  const int64_t t = audio_encoder_tokens_per_chunk(n_window);
  const int64_t N = C * t;
  if (n_tokens) *n_tokens = static_cast<int>(N);
  // Grows with the square of the length: 3000 frames make 390 tokens and 152100 values.
  std::vector<float> mask(static_cast<size_t>(N * N), 0.0f);
  if (attn_window_mode != 1) return mask;

  // At least one chunk per window, even when n_window_infer is shorter than a chunk; otherwise the
  // division below would be by zero.
  const int64_t per_window = std::max<int64_t>(1, n_window_infer / (2 * static_cast<int64_t>(n_window)));
  std::vector<int64_t> window_of(static_cast<size_t>(N), -1);  // -1: padding
  // Counts real tokens only. As only the last chunk can be short, the count still equals the
  // token's place in the sequence.
  int64_t real = 0;
  for (int64_t c = 0; c < C; ++c) {
    const int64_t frames = std::min<int64_t>(n_frames - c * d, d);
    const int64_t n_real = (frames - 1) / 8 + 1;
    for (int64_t j = 0; j < n_real; ++j) window_of[c * t + j] = real++ / (t * per_window);
  }
  // Despite its name this holds negative infinity, which removes a position from the softmax.
  const float inf = -std::numeric_limits<float>::infinity();
  for (int64_t i = 0; i < N; ++i) {
    if (window_of[i] < 0) continue;  // a padding row masks nothing
    float* row = mask.data() + i * N;
    // Padding has window -1 and so differs from every real window, which masks it too. A real row
    // always keeps at least itself, so it is never masked entirely.
    for (int64_t j = 0; j < N; ++j)
      if (window_of[j] != window_of[i]) row[j] = inf;
  }
  return mask;
}

float* audio_tower_encode(audio_tower_context* c, const float* mel, int n_mels, int n_frames, int* n_tokens, int* dim) {
  // c is tested before c->rt is touched, because the other function takes the runtime by
  // reference.
  return c ? audio_tower_encode_on(c, c->rt, mel, n_mels, n_frames, n_tokens, dim) : nullptr;
}

// c must not be null, and the reference is good only until audio_tower_free.
const core_runtime& audio_tower_runtime(const audio_tower_context* c) { return c->rt; }

// Weights, settings and positions come from c, while scheduling happens in rt. Calls running at
// the same time therefore each need their own rt.
float* audio_tower_encode_on(audio_tower_context* c, core_runtime& rt, const float* mel, int n_mels, int n_frames,
                             int* n_tokens, int* dim) {
  if (c == nullptr || mel == nullptr) return nullptr;
  if (n_mels != static_cast<int>(c->hp.n_mels)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kTag, "mel mismatch (%d vs %d)", n_mels, static_cast<int>(c->hp.n_mels));
    return nullptr;
  }
  // Asks for the conv_out bias, which is still left out if the file has none.
  return audio_encoder_run(rt, c->w, c->hp, c->positions, true, mel, n_frames, n_tokens, dim);
}
