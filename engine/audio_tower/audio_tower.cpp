/*
 * Turns audio into embedding vectors, one per token, with a transformer encoder run on ggml.
 * Loading a GGUF model builds a context that holds the weights, backends, scheduler and position
 * table; samples can then be made into a mel spectrogram, and a mel into embeddings. Encoding cuts
 * the mel into fixed-length chunks, shrinks each by convolutions, then joins the chunks so that
 * attention can run across them under a mask. The context reuses its scheduler and graph memory
 * from one encode to the next, so two encodes must not run on it at once. Results are malloc'd
 * buffers that pass to the caller.
 */
#include "engine/audio_tower/audio_tower.h"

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

namespace {

constexpr const char* kTag = "audio_tower";
// Node capacity shared by the graph, the scheduler and the size of graph_meta; the three must
// agree, so change it here and not at one of the uses.
constexpr int kGraphNodes = 16384;

// These values stand for keys the GGUF lacks, since loading passes each field's current value as
// the fallback. The defaults fit together: 14 heads of 64 make 896, the d_model that the attention
// reshapes need.
struct Hparams {
  uint32_t sample_rate = 16000;
  uint32_t n_mels = 128;
  uint32_t n_fft = 400;
  uint32_t win_length = 400;
  uint32_t hop_length = 160;
  uint32_t n_layers = 18;
  uint32_t d_model = 896;
  uint32_t n_heads = 14;
  uint32_t head_dim = 64;
  uint32_t ff_dim = 3584;
  uint32_t conv_ch = 480;
  uint32_t output_dim = 1024;
  uint32_t max_source_pos = 1500;
  uint32_t n_window = 50;
  uint32_t n_window_infer = 800;
  uint32_t attn_window_mode = 0;
};

// Tensors of one encoder layer, borrowed from the context's weight map. Loading insists on the
// weights, while a null bias is left out of the graph by linear() and layer_norm().
struct Layer {
  ggml_tensor *attn_norm_w = nullptr, *attn_norm_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *ffn_norm_w = nullptr, *ffn_norm_b = nullptr;
  ggml_tensor *up_w = nullptr, *up_b = nullptr, *down_w = nullptr, *down_b = nullptr;
};

// Tokens one chunk of 2·n_window frames yields after three stride-2 convolutions.
uint32_t tokens_per_chunk(uint32_t n_window) { return (2 * n_window - 1) / 8 + 1; }

}  // namespace

// Owns the backends, the scheduler and the weight buffers. The tensor pointers are views into
// `weights` and die with it, so they are not freed one by one.
struct audio_tower_context {
  int dialect = 1;
  Hparams hp;
  uint32_t n_threads = 4;

  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor *conv3_w = nullptr, *conv3_b = nullptr, *conv_out_w = nullptr, *conv_out_b = nullptr;
  std::vector<Layer> layers;
  ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
  ggml_tensor *proj1_w = nullptr, *proj1_b = nullptr, *proj2_w = nullptr, *proj2_b = nullptr;
  ggml_tensor *mel_filters = nullptr, *mel_window = nullptr;

  sonus_tensor_map weights;
  ggml_backend_t backend = nullptr;
  ggml_backend_t backend_cpu = nullptr;  // only when the main backend is not the CPU
  ggml_backend_sched_t sched = nullptr;
  std::vector<float> positions;  // max_source_pos rows of d_model
  // Backing memory for the tensor headers and the graph of an encode, not for tensor data. Each
  // encode overwrites it.
  std::vector<uint8_t> graph_meta;
};

namespace {

ggml_backend_t cpu_of(const audio_tower_context* c) { return c->backend_cpu ? c->backend_cpu : c->backend; }

// Tries the GPU if asked and falls back to the CPU when there is none or it does not start. Beside
// a GPU, a CPU backend is started too, for the scheduler to place operations on. False means that
// no main backend could be had.
bool start_backends(audio_tower_context* c, bool use_gpu) {
  if (use_gpu) {
    if (ggml_backend_dev_t gpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU))
      c->backend = ggml_backend_dev_init(gpu, nullptr);
  }
  if (c->backend == nullptr) c->backend = ggml_backend_cpu_init();
  if (c->backend == nullptr) return false;
  if (!ggml_backend_is_cpu(c->backend)) c->backend_cpu = ggml_backend_cpu_init();
  // The check is needed because cpu_of() gives the main backend when no second one exists, and
  // that one may be a GPU, which takes no thread count.
  if (ggml_backend_is_cpu(cpu_of(c))) ggml_backend_cpu_set_n_threads(cpu_of(c), static_cast<int>(c->n_threads));
  return true;
}

// `report` decides just whether a miss is logged. Whether a missing tensor is fatal is up to the
// caller, which checks the pointer.
ggml_tensor* find(audio_tower_context* c, const std::string& name, bool report) {
  ggml_tensor* t = core_gguf_try_tensor(c->weights.tensors, name.c_str());
  if (t == nullptr && report) sonus_log_from(GGML_LOG_LEVEL_ERROR, kTag, "required tensor '%s' missing", name.c_str());
  return t;
}

// Reads a tensor whole as floats, whatever its stored type.
bool read_floats(const ggml_tensor* t, size_t count, std::vector<float>& out) {
  // The count is checked, not the shape, so a tensor with its dimensions swapped would pass.
  if (static_cast<size_t>(ggml_nelements(t)) != count) return false;
  out.resize(count);
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out.data(), 0, count * sizeof(float));
    return true;
  }
  // Other types are fetched as raw bytes first, because the data may sit in GPU memory, and then
  // converted on the CPU. A type with no converter is refused.
  const auto* traits = ggml_get_type_traits(t->type);
  if (traits->to_float == nullptr) return false;
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  traits->to_float(raw.data(), out.data(), static_cast<int64_t>(count));
  return true;
}

// The per-thread FFT scratch of the mel front end: core_fft wants room for its recursion.
void fft_adapter(const float* in, int n, float* out) {
  // The buffers grow and are kept per thread, so repeated frames do not allocate. For n = 400 they
  // hold 1600 and 3200 floats, of which the first 800 output floats, 400 real and imaginary pairs,
  // are the result.
  thread_local std::vector<float> in_scratch, out_scratch;
  if (in_scratch.size() < 4 * static_cast<size_t>(n)) in_scratch.resize(4 * static_cast<size_t>(n));
  if (out_scratch.size() < 8 * static_cast<size_t>(n)) out_scratch.resize(8 * static_cast<size_t>(n));
  std::memcpy(in_scratch.data(), in, static_cast<size_t>(n) * sizeof(float));
  core_fft(in_scratch.data(), n, out_scratch.data());
  std::memcpy(out, out_scratch.data(), 2 * static_cast<size_t>(n) * sizeof(float));
}

// Both branches use the same epsilon, so a missing bias changes nothing but the shift.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  if (b) return ggml_norm_affine(ctx, x, w, b, 1e-5f);
  return ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), w);
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  x = ggml_mul_mat(ctx, w, x);
  return b ? ggml_add(ctx, x, b) : x;
}

// Stride 2 and padding 1 on both axes. With a kernel 3 wide, a length n becomes (n - 1) / 2 + 1,
// so three calls take 100 frames to 50, 25 and 13, which is what tokens_per_chunk() predicts.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  x = ggml_conv_2d(ctx, w, x, 2, 2, 1, 1, 1, 1);
  // Shaped as 1 × 1 × channels, the bias broadcasts over time and frequency; left flat, it would
  // line up with the time axis instead.
  if (b) x = ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
  return ggml_gelu_erf(ctx, x);
}

// Describes the computation for n_chunks chunks without computing anything. The inputs and the
// output are given names because audio_tower_encode finds them by name after allocation. Shapes
// below are in ggml order, fastest dimension first.
ggml_cgraph* build_graph(audio_tower_context* c, ggml_context* ctx, int64_t n_chunks) {
  const Hparams& hp = c->hp;
  const int64_t d = 2 * static_cast<int64_t>(hp.n_window);
  const int64_t t = tokens_per_chunk(hp.n_window);
  const int64_t N = n_chunks * t;
  const int64_t D = hp.d_model, H = hp.n_heads, hd = hp.head_dim;

  ggml_cgraph* gf = ggml_new_graph_custom(ctx, kGraphNodes, false);
  ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, d, hp.n_mels, 1, n_chunks);
  ggml_set_name(mel, "mel_batched");
  ggml_set_input(mel);
  ggml_tensor* pe = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, t);
  ggml_set_name(pe, "pe_input");
  ggml_set_input(pe);
  // One mask serves all heads, as it has no head dimension. It is N × N, with the attending token
  // as the row.
  ggml_tensor* mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, N, N);
  ggml_set_name(mask, "attn_mask");
  ggml_set_input(mask);

  ggml_tensor* x = conv_gelu(ctx, mel, c->conv1_w, c->conv1_b);
  x = conv_gelu(ctx, x, c->conv2_w, c->conv2_b);
  x = conv_gelu(ctx, x, c->conv3_w, c->conv3_b);  // time × frequency × channels × chunk
  const int64_t T_out = x->ne[0], T_chunk_out_expected = t, C_out = x->ne[2];
  // Position table and mask are sized from the formula, so a model whose kernels give another
  // length stops here rather than mixing up tokens further on.
  GGML_ASSERT(T_out == T_chunk_out_expected);
  GGML_ASSERT(C_out == (int)hp.conv_ch);
  // (frequency × channels) per token, frequency fastest
  x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));
  // With 128 mel bins and 480 channels, three halvings leave 16 frequencies, so each token enters
  // the projection as 16 × 480 = 7680 values.
  x = ggml_reshape_3d(ctx, x, x->ne[0] * x->ne[1], t, n_chunks);
  x = linear(ctx, x, c->conv_out_w, c->conv_out_b);
  // `pe` has no chunk dimension and is broadcast, so positions start again from 0 in every chunk.
  x = ggml_add(ctx, x, pe);
  // Up to here chunks are separate batch entries. Flattening them into one sequence of N tokens is
  // what lets attention cross chunk borders, within the limits of the mask.
  x = ggml_reshape_2d(ctx, x, D, N);

  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // Each layer normalizes before attention and before the feed-forward part, and adds the result
  // to the unnormalized x.
  for (const Layer& L : c->layers) {
    ggml_tensor* y = layer_norm(ctx, x, L.attn_norm_w, L.attn_norm_b);
    ggml_tensor* q = ggml_reshape_3d(ctx, linear(ctx, y, L.q_w, L.q_b), hd, H, N);
    ggml_tensor* k = ggml_reshape_3d(ctx, linear(ctx, y, L.k_w, L.k_b), hd, H, N);
    ggml_tensor* v = ggml_reshape_3d(ctx, linear(ctx, y, L.v_w, L.v_b), hd, H, N);
    q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));                // hd × N × H
    k = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));                // hd × N × H
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // N × hd × H
    // ggml_mul_mat sums over the first dimension of both operands, so the values are laid out with
    // the tokens first to be summed against the attention weights.
    ggml_tensor* s = ggml_mul_mat(ctx, k, q);                            // keys × queries × H
    // The scale is applied to the scores before the mask is added, so a mask entry of minus
    // infinity gives a weight of exactly zero. For head_dim 64 the scale is 1/8.
    s = ggml_soft_max_ext(ctx, s, mask, scale, 0.0f);
    ggml_tensor* o = ggml_mul_mat(ctx, vt, s);  // hd × N × H
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
    o = ggml_reshape_2d(ctx, o, H * hd, N);
    x = ggml_add(ctx, x, linear(ctx, o, L.out_w, L.out_b));

    y = layer_norm(ctx, x, L.ffn_norm_w, L.ffn_norm_b);
    y = ggml_gelu_erf(ctx, linear(ctx, y, L.up_w, L.up_b));
    x = ggml_add(ctx, x, linear(ctx, y, L.down_w, L.down_b));
  }
  x = layer_norm(ctx, x, c->ln_post_w, c->ln_post_b);
  x = ggml_gelu_erf(ctx, linear(ctx, x, c->proj1_w, c->proj1_b));
  x = linear(ctx, x, c->proj2_w, c->proj2_b);
  ggml_set_name(x, "encoder_out");
  // Marking it as an output keeps the allocator from reusing its memory before the result is read
  // back.
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);
  return gf;
}

}  // namespace

audio_tower_params audio_tower_default_params() { return audio_tower_params{}; }

// Also clears up after a load that stopped halfway, hence the null checks. The scheduler and the
// weight buffers go before the backends they were made on.
void audio_tower_free(audio_tower_context* c) {
  if (c == nullptr) return;
  if (c->sched) ggml_backend_sched_free(c->sched);
  core_gguf_release_buffers(c->weights);
  if (c->backend_cpu) ggml_backend_free(c->backend_cpu);
  if (c->backend) ggml_backend_free(c->backend);
  delete c;
}

// Returns a context to be released with audio_tower_free, or null once everything acquired so far
// has been given back. Null `params` means the defaults.
audio_tower_context* audio_tower_load(const char* path, const audio_tower_params* params) {
  if (path == nullptr) return nullptr;
  const audio_tower_params p = params ? *params : audio_tower_default_params();
  auto* c = new audio_tower_context;
  c->dialect = p.dialect == 0 ? 1 : p.dialect;
  c->n_threads = p.n_threads;
  auto fail = [&]() -> audio_tower_context* {
    audio_tower_free(c);
    return nullptr;
  };
  if (!start_backends(c, p.use_gpu != 0)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kTag, "cannot start a backend");
    return fail();
  }

  gguf_context* meta = core_gguf_open_metadata(path);
  if (meta == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kTag, "cannot open %s", path);
    return fail();
  }
  const std::string K = p.key_prefix && p.key_prefix[0] ? p.key_prefix : "audio_tower.";
  std::string tower = K, feature = K;
  // If the expected prefix has no d_model but the qwen3asr layout does, that layout is read. There
  // the keys split over two prefixes: front-end and window settings under "qwen3asr.", encoder
  // sizes under "qwen3asr.audio.".
  if (gguf_find_key(meta, (K + "d_model").c_str()) < 0 && gguf_find_key(meta, "qwen3asr.audio.d_model") >= 0) {
    tower = "qwen3asr.audio.";
    feature = "qwen3asr.";
  }
  Hparams& hp = c->hp;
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
  // Two spellings are accepted, output_dim before proj_dim. The dimension reported by an encode is
  // taken from the output tensor, not from this value.
  hp.output_dim = core_gguf_get_u32(meta, (tower + "output_dim").c_str(),
                                    core_gguf_get_u32(meta, (tower + "proj_dim").c_str(), 1024));
  core_gguf_free(meta);

  // A chunk's tokens take their positions from the table, so a chunk longer than the table
  // would stop the program in the middle of an encode; refuse such a model here.
  if (hp.n_window == 0 || tokens_per_chunk(hp.n_window) > hp.max_source_pos) {
    // For n_window 0 the message prints 0 tokens, because 2 * 0 - 1 would wrap around in unsigned
    // arithmetic.
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kTag, "n_window=%u gives %u tokens per chunk, more than max_source_pos=%u",
                   hp.n_window, hp.n_window ? tokens_per_chunk(hp.n_window) : 0u, hp.max_source_pos);
    return fail();
  }

  if (!core_gguf_load_weights(path, c->backend, kTag, c->weights)) return fail();

  const std::string T = p.tensor_prefix && p.tensor_prefix[0] ? p.tensor_prefix : "audio.";
  c->conv1_w = find(c, T + "conv.1.weight", true);
  c->conv1_b = find(c, T + "conv.1.bias", true);
  c->conv2_w = find(c, T + "conv.2.weight", true);
  c->conv2_b = find(c, T + "conv.2.bias", true);
  c->conv3_w = find(c, T + "conv.3.weight", true);
  c->conv3_b = find(c, T + "conv.3.bias", true);
  c->conv_out_w = find(c, T + "conv_out.weight", true);
  c->conv_out_b = find(c, T + "conv_out.bias", false);
  c->ln_post_w = find(c, T + "ln_post.weight", true);
  c->ln_post_b = find(c, T + "ln_post.bias", true);
  c->proj1_w = find(c, T + "proj1.weight", true);
  c->proj1_b = find(c, T + "proj1.bias", true);
  c->proj2_w = find(c, T + "proj2.weight", true);
  c->proj2_b = find(c, T + "proj2.bias", true);
  // Optional here because a caller may bring its own mel to audio_tower_encode; audio_tower_mel
  // checks for both itself.
  c->mel_filters = find(c, T + "mel_filters", false);
  c->mel_window = find(c, T + "mel_window", false);
  if (!c->conv1_w || !c->conv2_w || !c->conv3_w || !c->conv_out_w || !c->ln_post_w || !c->proj1_w || !c->proj2_w)
    return fail();

  c->layers.resize(hp.n_layers);
  // Names are built from prefix, layer index and part, for example "audio.blk.0.attn_q.weight"
  // with the default prefix.
  for (uint32_t i = 0; i < hp.n_layers; ++i) {
    Layer& L = c->layers[i];
    auto name = [&](const char* part) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "%sblk.%u.%s", T.c_str(), i, part);
      return std::string(buf);
    };
    L.attn_norm_w = find(c, name("attn_norm.weight"), true);
    L.attn_norm_b = find(c, name("attn_norm.bias"), true);
    L.q_w = find(c, name("attn_q.weight"), true);
    L.q_b = find(c, name("attn_q.bias"), true);
    L.k_w = find(c, name("attn_k.weight"), true);
    L.k_b = find(c, name("attn_k.bias"), true);
    L.v_w = find(c, name("attn_v.weight"), true);
    L.v_b = find(c, name("attn_v.bias"), true);
    L.out_w = find(c, name("attn_out.weight"), true);
    L.out_b = find(c, name("attn_out.bias"), true);
    L.ffn_norm_w = find(c, name("ffn_norm.weight"), true);
    L.ffn_norm_b = find(c, name("ffn_norm.bias"), true);
    L.up_w = find(c, name("ffn_up.weight"), true);
    L.up_b = find(c, name("ffn_up.bias"), true);
    L.down_w = find(c, name("ffn_down.weight"), true);
    L.down_b = find(c, name("ffn_down.bias"), true);
    // A missing bias only drops its addition; a missing weight has nothing to compute with.
    if (!L.q_w || !L.k_w || !L.v_w || !L.out_w || !L.attn_norm_w || !L.ffn_norm_w || !L.up_w || !L.down_w)
      return fail();
  }

  // Sinusoidal positions: sines in the first half of a row, cosines in the second.
  const uint32_t h = hp.d_model / 2;
  c->positions.assign(static_cast<size_t>(hp.max_source_pos) * hp.d_model, 0.0f);
  // The frequencies fall geometrically from 1 to 1/10000 across the half row: for d_model 896, h
  // is 448 and the last exponent is 447 * step = ln(10000). The guard avoids dividing by zero when
  // h is 1.
  const float step = h > 1 ? std::log(10000.0f) / static_cast<float>(h - 1) : 0.0f;
  for (uint32_t pos = 0; pos < hp.max_source_pos; ++pos) {
    float* row = c->positions.data() + static_cast<size_t>(pos) * hp.d_model;
    for (uint32_t i = 0; i < h; ++i) {
      const float a = static_cast<float>(pos) * std::exp(-static_cast<float>(i) * step);
      row[i] = std::sin(a);
      row[h + i] = std::cos(a);
    }
  }

  c->graph_meta.resize(ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false));
  ggml_backend_t backends[2] = {c->backend, c->backend_cpu};
  // The order is the priority: the main backend first, the CPU last, as the ggml scheduler
  // requires.
  c->sched = ggml_backend_sched_new(backends, nullptr, c->backend_cpu ? 2 : 1, kGraphNodes, false, false);
  if (c->sched == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kTag, "cannot create the scheduler");
    return fail();
  }

  if (p.verbosity > 0) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kTag,
                   "loaded dialect=qwen_omni d_model=%u layers=%u heads=%u head_dim=%u output_dim=%u n_mels=%u "
                   "n_window=%u",
                   hp.d_model, hp.n_layers, hp.n_heads, hp.head_dim, hp.output_dim, hp.n_mels, hp.n_window);
  }
  return c;
}

// Computes the log-mel spectrogram with the window and filter bank stored in the model. The
// returned buffer is malloc'd and is the caller's to free; on failure it is null and the two
// counts are left untouched.
float* audio_tower_mel(audio_tower_context* c, const float* samples, int n_samples, int* n_mels, int* n_frames) {
  if (c == nullptr || samples == nullptr || n_samples <= 0) return nullptr;
  if (c->mel_filters == nullptr || c->mel_window == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kTag,
                   "GGUF missing mel_filters / mel_window — regenerate the GGUF with the converter that bakes them in");
    return nullptr;
  }
  const Hparams& hp = c->hp;
  const int n_fft = static_cast<int>(hp.n_fft);
  const int n_bins = n_fft / 2 + 1;
  std::vector<float> window, filters;
  // The metadata must match the stored tables: with n_fft 400 and 128 mels, 400 window values and
  // 128 × 201 filter values.
  if (!read_floats(c->mel_window, static_cast<size_t>(n_fft), window) ||
      !read_floats(c->mel_filters, static_cast<size_t>(hp.n_mels) * n_bins, filters)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kTag, "mel_filters / mel_window do not match n_mels=%u n_fft=%u", hp.n_mels,
                   hp.n_fft);
    return nullptr;
  }
  core_mel_params mp;
  mp.n_fft = n_fft;
  // The window read above has n_fft values, so that is the window length handed on.
  mp.win_length = n_fft;
  mp.hop_length = static_cast<int32_t>(hp.hop_length);
  mp.n_mels = static_cast<int32_t>(hp.n_mels);
  mp.log_mode = 1;
  mp.floor_mode = 1;
  mp.log_floor = 1e-10f;
  mp.magnitude = 0;
  mp.norm_mode = 1;
  mp.fixed_max = 1.5f;
  mp.mel_major = 1;
  mp.filters_bin_major = 1;
  mp.double_accumulate = 1;
  mp.center = 1;
  mp.reflect_pad = 0;
  mp.preemphasis = 0.0f;
  mp.drop_last_frame = 1;
  mp.even_frames = 0;
  mp.min_frames = 0;
  mp.stack_frames = 0;
  int frames = 0;
  std::vector<float> mel =
      core_mel_spectrogram(samples, n_samples, window.data(), n_fft, filters.data(), n_bins, fft_adapter, mp, &frames);
  if (mel.empty()) return nullptr;
  auto* out = static_cast<float*>(std::malloc(mel.size() * sizeof(float)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, mel.data(), mel.size() * sizeof(float));
  if (n_mels) *n_mels = static_cast<int>(hp.n_mels);
  if (n_frames) *n_frames = frames;
  return out;
}

// Builds the N × N matrix added to the attention scores: 0 lets a token be seen, minus infinity
// hides it. Rows attend, columns are attended to. In a mode other than 1 it stays zero, so
// attention is unrestricted.
std::vector<float> audio_tower_attention_mask(int n_frames, uint32_t n_window, uint32_t n_window_infer,
                                              uint32_t attn_window_mode, int* n_tokens) {
  if (n_tokens) *n_tokens = 0;
  if (n_frames <= 0 || n_window == 0) return {};
  const int64_t d = 2 * static_cast<int64_t>(n_window);
  const int64_t C = (n_frames + d - 1) / d;
  const int64_t t = tokens_per_chunk(n_window);
  const int64_t N = C * t;
  // The count includes tokens made from padding. With n_window 50, 250 frames give 3 chunks of 13,
  // so 39 tokens, of which the last chunk's 50 frames fill 7 and leave 6 as padding.
  if (n_tokens) *n_tokens = static_cast<int>(N);
  // Size grows with the square of the length: 60000 frames at n_window 50 make 7800 tokens and a
  // mask of about 243 MB.
  std::vector<float> mask(static_cast<size_t>(N * N), 0.0f);
  if (attn_window_mode != 1) return mask;

  // Whole chunks per attention window, at least one so that the division below is not by zero. The
  // defaults give 800 / 100 = 8 chunks, or 104 tokens: 900 frames put tokens 0 to 103 in window 0
  // and 104 to 116 in window 1.
  const int64_t per_window = std::max<int64_t>(1, n_window_infer / (2 * static_cast<int64_t>(n_window)));
  std::vector<int64_t> window_of(static_cast<size_t>(N), -1);  // -1: padding
  int64_t real = 0;
  for (int64_t c = 0; c < C; ++c) {
    // Just the last chunk can be short, so numbering the real tokens in one run keeps window
    // borders on chunk borders.
    const int64_t frames = std::min<int64_t>(n_frames - c * d, d);
    const int64_t n_real = (frames - 1) / 8 + 1;
    for (int64_t j = 0; j < n_real; ++j) window_of[c * t + j] = real++ / (t * per_window);
  }
  const float inf = -std::numeric_limits<float>::infinity();
  for (int64_t i = 0; i < N; ++i) {
    // Real rows still hide padding columns, since -1 differs from any real window number, so
    // padding does not reach real tokens in this mode.
    if (window_of[i] < 0) continue;  // a padding row masks nothing
    float* row = mask.data() + i * N;
    for (int64_t j = 0; j < N; ++j)
      if (window_of[j] != window_of[i]) row[j] = inf;
  }
  return mask;
}

// Takes n_mels rows of n_frames values and returns N rows of `dim` floats, malloc'd for the caller
// to free. N covers padding tokens as well, as counted by the mask function. On failure the result
// is null and the two outputs are not set.
float* audio_tower_encode(audio_tower_context* c, const float* mel, int n_mels, int n_frames, int* n_tokens, int* dim) {
  if (c == nullptr || mel == nullptr) return nullptr;
  const Hparams& hp = c->hp;
  if (n_mels != static_cast<int>(hp.n_mels)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kTag, "mel mismatch (%d vs %d)", n_mels, static_cast<int>(hp.n_mels));
    return nullptr;
  }
  if (n_frames <= 0) return nullptr;

  int N = 0;
  const std::vector<float> mask =
      audio_tower_attention_mask(n_frames, hp.n_window, hp.n_window_infer, hp.attn_window_mode, &N);
  const int64_t d = 2 * static_cast<int64_t>(hp.n_window);
  const int64_t C = (n_frames + d - 1) / d;
  const int64_t t = tokens_per_chunk(hp.n_window);

  // chunks of d frames, each n_mels rows of d, zero-padded
  std::vector<float> batched(static_cast<size_t>(C * d * n_mels), 0.0f);
  for (int64_t ch = 0; ch < C; ++ch) {
    // For 250 frames and d = 100, chunk 2 starts at 200 and copies 50 values per row; the rest
    // keep the zeros of the initial fill.
    const int64_t from = ch * d, len = std::min<int64_t>(d, n_frames - from);
    for (int m = 0; m < n_mels; ++m)
      std::memcpy(batched.data() + (ch * n_mels + m) * d, mel + static_cast<int64_t>(m) * n_frames + from,
                  static_cast<size_t>(len) * sizeof(float));
  }

  // The last field is no_alloc: the context stores headers in graph_meta, and the scheduler
  // supplies the data memory.
  ggml_init_params ip{c->graph_meta.size(), c->graph_meta.data(), true};
  ggml_context* ctx = ggml_init(ip);
  ggml_cgraph* gf = build_graph(c, ctx, C);
  // Drops the previous graph's allocation before the new graph is placed.
  ggml_backend_sched_reset(c->sched);
  float* out = nullptr;
  if (!ggml_backend_sched_alloc_graph(c->sched, gf)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kTag, "failed to alloc encoder graph");
  } else {
    // Inputs can be filled only after allocation, since until then the tensors have no memory
    // behind them.
    ggml_backend_tensor_set(ggml_graph_get_tensor(gf, "mel_batched"), batched.data(), 0,
                            batched.size() * sizeof(float));
    // The first t rows suffice because every chunk uses positions 0 to t - 1; loading has checked
    // that the table is that long.
    ggml_backend_tensor_set(ggml_graph_get_tensor(gf, "pe_input"), c->positions.data(), 0,
                            static_cast<size_t>(t) * hp.d_model * sizeof(float));
    ggml_backend_tensor_set(ggml_graph_get_tensor(gf, "attn_mask"), mask.data(), 0, mask.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(c->sched, gf) != GGML_STATUS_SUCCESS) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kTag, "graph compute failed");
    } else {
      ggml_tensor* enc = ggml_graph_get_tensor(gf, "encoder_out");
      const size_t bytes = ggml_nbytes(enc);
      out = static_cast<float*>(std::malloc(bytes));
      if (out) {
        // The copy must come before the reset below, because the tensor's memory belongs to the
        // scheduler.
        ggml_backend_tensor_get(enc, out, 0, bytes);
        if (n_tokens) *n_tokens = N;
        if (dim) *dim = static_cast<int>(enc->ne[0]);
      }
    }
  }
  // Reached on success and failure alike, so the scheduler holds no tensors of a graph whose
  // context is about to go. Freeing the context leaves graph_meta in place for the next encode.
  ggml_backend_sched_reset(c->sched);
  ggml_free(ctx);
  return out;
}
