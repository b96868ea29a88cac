// voxtral4b front ends, the causal encoder as a whole-audio graph and as a chunk graph over
// a stream's cache, the projector, token embeddings and the language-model step.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "engine/core/sonus_log.h"
#include "engine/families/voxtral4b/voxtral4b_impl.h"

namespace {

// Fixes the row count for the filter table, the padded input and the streams' mel context, and
// voxtral4b_run_encoder refuses any other count, so it has to agree with the weights of the first
// convolution.
constexpr int kMels = 128;
// Used by all the encoder's RMS norms, which do not read hp.rms_norm_eps; the two merely share a
// default.
constexpr float kNormEps = 1e-5f;

float* copy_out(const std::vector<float>& v) {
  // malloc(0) may return null, which callers would take for a failure, so at least one float is
  // requested.
  auto* out = static_cast<float*>(std::malloc(std::max<size_t>(v.size(), 1) * sizeof(float)));
  if (out) std::memcpy(out, v.data(), v.size() * sizeof(float));
  return out;
}

// The fixed normalisation makes every chunk's features independent of the rest.
core_mel_params front_end_params(const voxtral4b_context* c, bool whole) {
  // Whole audio is centred, drops its last frame and is made even for the stride-2 convolution. A
  // chunk gets none of this: padding would put a false edge at each chunk border, where the stream
  // carries real samples over. Without centring, 24 frames take 400 + 23 · 160 = 4080 samples.
  core_mel_params p = core_whisper_mel_params(kMels, c->params.n_threads);
  p.norm_mode = 2;
  p.fixed_max = 1.5f;
  p.reflect_pad = 0;
  p.center = whole ? 1 : 0;
  p.drop_last_frame = whole ? 1 : 0;
  p.even_frames = whole ? 1 : 0;
  return p;
}

std::vector<float> log_mel(voxtral4b_context* c, const float* samples, int n, bool whole, int* n_frames) {
  *n_frames = 0;
  const voxtral4b_encoder& e = c->enc;
  if (e.mel_filters == nullptr || e.mel_window == nullptr) return {};
  // A 400-sample window gives 400 / 2 + 1 = 201 frequency bins, each with a weight for the 128 mel
  // rows. Both tables come from backend memory, so they are copied to the host before the CPU
  // front end uses them.
  std::vector<float> window(400), filters(201 * kMels);
  ggml_backend_tensor_get(e.mel_window, window.data(), 0, window.size() * sizeof(float));
  ggml_backend_tensor_get(e.mel_filters, filters.data(), 0, filters.size() * sizeof(float));
  return core_whisper_log_mel(samples, n, window, filters, front_end_params(c, whole), n_frames);
}

// Rows of `rows` queries at positions q0... over n_kv cached keys: 0 where the key is one
// of the last `window` positions up to the query's own, -infinity elsewhere. Key slot s
// holds the newest position congruent to s modulo `capacity`.
std::vector<ggml_fp16_t> window_mask(int64_t q0, int rows, int n_kv, int capacity, int window) {
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv) * static_cast<size_t>(rows), closed);
  // The whole chunk counts as written already, so a slot is judged by its newest content even for
  // the chunk's earlier rows.
  const int64_t newest = q0 + rows - 1;
  for (int s = 0; s < n_kv; ++s) {
    // The division needs s <= newest, which holds while n_kv is at most q0 + rows. With capacity
    // 8, q0 = 6 and 4 rows, newest is 9: slot 1 gives 1 + 8 · (8 / 8) = 9, slot 2 gives 2 + 8 · (7
    // / 8) = 2.
    const int64_t pos = s + int64_t{capacity} * ((newest - s) / capacity);
    for (int j = 0; j < rows; ++j) {
      const int64_t q = q0 + j;
      // The first test keeps attention causal inside the chunk, the second limits its reach: query
      // 6 with a window of 4 sees positions 3 to 6. A capacity below window + rows - 1 costs the
      // first rows their oldest keys, because the chunk's last rows have taken those slots.
      if (pos <= q && pos > q - window) mask[static_cast<size_t>(j) * static_cast<size_t>(n_kv) + s] = open;
    }
  }
  return mask;
}

// The causal stem: conv 3 over the chunk with 2 frames of left context, GELU; conv 3 stride
// 2 with the previous chunk's last frame in front, GELU. mel is (n + 2) × 128, lctx width
// × 1; the first convolution's last frame goes out through *last. Width × n / 2.
ggml_tensor* causal_stem(ggml_context* ctx, const voxtral4b_encoder& e, ggml_tensor* mel, ggml_tensor* lctx,
                         ggml_tensor** last) {
  // No padding is added here, since the 2 context frames are already in mel: n + 2 frames shrink
  // back to n. For a chunk of 24 that is 26 to 24, then 25 with lctx in front, then 12 after the
  // stride.
  ggml_tensor* y = ggml_gelu_erf(ctx, ggml_add(ctx, core_conv1d_f32(ctx, e.conv1_w, mel, 1, 0), e.conv1_b));
  const int64_t n = y->ne[1];
  *last = ggml_cont(ctx, ggml_view_2d(ctx, y, y->ne[0], 1, y->nb[1], static_cast<size_t>(n - 1) * y->nb[1]));
  // The joined frame comes from after the first GELU, so lctx must be a saved *last and not a mel
  // frame. Transposing only changes strides; ggml_cont lays the data out again for the
  // convolution.
  y = ggml_cont(ctx, ggml_transpose(ctx, ggml_concat(ctx, lctx, y, 1)));  // (n + 1) × width
  return ggml_gelu_erf(ctx, ggml_add(ctx, core_conv1d_f32(ctx, e.conv2_w, y, 2, 0), e.conv2_b));
}

// The layers with the given attention, the final norm: width × frames.
template <class Attend>
ggml_tensor* encoder_layers(ggml_context* ctx, const voxtral4b_encoder& e, ggml_tensor* x, Attend attend) {
  for (size_t i = 0; i < e.layers.size(); ++i) {
    const voxtral4b_encoder_layer& L = e.layers[i];
    // Pre-norm residual: the attention sees the normalised input, while the sum keeps the raw one.
    // The callback is the only difference between the whole-audio and the streaming encoder, so a
    // change here reaches both.
    x = ggml_add(ctx, x, attend(ggml_mul(ctx, ggml_rms_norm(ctx, x, kNormEps), L.attn_norm), L, static_cast<int>(i)));
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, kNormEps), L.ffn_norm);
    h = core_ffn_swiglu(ctx, h, L.gate, L.up, L.down);
    if (L.down_b) h = ggml_add(ctx, h, L.down_b);
    x = ggml_add(ctx, x, h);
  }
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, kNormEps), e.ln_post);
}

// 128 rows of the 2 context frames followed by the n new ones.
std::vector<float> with_context(const float* mel, int n, const std::vector<float>* mel_ctx) {
  // Filled with zeros, so a null mel_ctx means silence in feature space before the first frame.
  // Rows are n + 2 long here but n long in mel, hence the two different strides below.
  std::vector<float> out(static_cast<size_t>(kMels) * static_cast<size_t>(n + 2), 0.0f);
  for (int m = 0; m < kMels; ++m) {
    float* row = out.data() + static_cast<size_t>(m) * static_cast<size_t>(n + 2);
    if (mel_ctx) std::copy_n(mel_ctx->data() + 2 * m, 2, row);
    std::copy_n(mel + static_cast<size_t>(m) * static_cast<size_t>(n), n, row + 2);
  }
  return out;
}

int32_t width_of(const voxtral4b_context* c) { return static_cast<int32_t>(c->hp.audio_d_model); }

}  // namespace

std::vector<float> voxtral4b_stream_mel(voxtral4b_context* c, const float* samples, int n_samples, int* n_frames) {
  return log_mel(c, samples, n_samples, false, n_frames);
}

float* voxtral4b_compute_mel(voxtral4b_context* c, const float* pcm, int n_samples, int* out_n_mels,
                             int* out_n_frames) {
  if (c == nullptr || pcm == nullptr || n_samples <= 0) return nullptr;
  int frames = 0;
  const std::vector<float> mel = log_mel(c, pcm, n_samples, true, &frames);
  if (mel.empty() || frames < 1) return nullptr;
  float* out = copy_out(mel);
  if (out) {
    if (out_n_mels) *out_n_mels = kMels;
    if (out_n_frames) *out_n_frames = frames;
  }
  return out;
}

float* voxtral4b_run_encoder(voxtral4b_context* c, const float* mel, int n_mels, int n_frames, int* out_n_tokens,
                             int* out_dim) {
  // The stride halves the frames and the projector stacks 4 of the results, so one embedding takes
  // 8 mel frames: 3000 frames give 1500 encoder frames and 375 embeddings.
  if (c == nullptr || mel == nullptr || n_mels != kMels || n_frames <= 0 || n_frames % 8 != 0) return nullptr;
  const voxtral4b_hparams& h = c->hp;
  const int o = n_frames / 2, D = width_of(c);
  const std::vector<float> padded = with_context(mel, n_frames, nullptr);
  const std::vector<float> lctx(static_cast<size_t>(D), 0.0f);
  std::vector<int32_t> positions(static_cast<size_t>(o));
  for (int i = 0; i < o; ++i) positions[static_cast<size_t>(i)] = i;
  // With capacity equal to the row count no slot wraps, so slot s is simply position s and the
  // mask is a causal band.
  const std::vector<ggml_fp16_t> mask = window_mask(0, o, o, o, static_cast<int>(h.audio_sliding_window));

  core_graph g(c->rt, c->rt.graph_nodes);
  ggml_context* ctx = g.ctx;
  ggml_tensor* in = core_graph_in(ctx, GGML_TYPE_F32, "mel", n_frames + 2, kMels);
  ggml_tensor* lc = core_graph_in(ctx, GGML_TYPE_F32, "conv1_lpad", D, 1);
  ggml_tensor* pos = core_graph_in(ctx, GGML_TYPE_I32, "enc_positions", o);
  ggml_tensor* m = core_graph_in(ctx, GGML_TYPE_F16, "swa_mask", o, o);
  // There is no following chunk here, so this frame is not made an output as it is in
  // voxtral4b_encode_chunk.
  ggml_tensor* last = nullptr;
  ggml_tensor* x = causal_stem(ctx, c->enc, in, lc, &last);
  voxtral_attn_params p;
  p.n_head = p.n_head_kv = static_cast<int32_t>(h.audio_n_heads);
  p.head_dim = static_cast<int32_t>(h.audio_head_dim);
  p.scale = 1.0f / std::sqrt(static_cast<float>(h.audio_head_dim));
  p.rope_base = h.audio_rope_theta;
  p.contiguous = false;
  x = encoder_layers(ctx, c->enc, x, [&](ggml_tensor* hn, const voxtral4b_encoder_layer& L, int) {
    return voxtral_attn_block(ctx, hn, L.attn, pos, m, p);
  });
  core_graph_out(g.gf, core_stack4_projector(ctx, x, c->enc.proj1, nullptr, c->enc.proj2, nullptr), "encoder_out");
  // Inputs are matched to the graph's tensors by name, so these strings must equal those given to
  // core_graph_in above.
  const std::vector<core_graph_input> inputs = {{"mel", padded.data(), padded.size() * sizeof(float)},
                                                {"conv1_lpad", lctx.data(), lctx.size() * sizeof(float)},
                                                {"enc_positions", positions.data(), positions.size() * sizeof(int32_t)},
                                                {"swa_mask", mask.data(), mask.size() * sizeof(ggml_fp16_t)}};
  if (core_runtime_run(c->rt, g.gf, inputs, "encoder") != core_compute_status::ok) return nullptr;
  return core_runtime_output_rows(c->rt, g.gf, "encoder_out", out_n_tokens, out_dim);
}

// The cache must be empty on entry, because its pointers are overwritten. With the default sizes
// one position takes 64 · 32 · 32 floats in each tensor, 512 KiB for both, so 750 positions need
// 375 MiB.
bool voxtral4b_encoder_cache_alloc(voxtral4b_context* c, voxtral4b_encoder_cache& cache, int capacity) {
  const voxtral4b_hparams& h = c->hp;
  // The ggml context holds only the two tensor headers (no_alloc is true); their data lives in the
  // backend buffer.
  ggml_init_params ip{2 * ggml_tensor_overhead() + 256, nullptr, true};
  cache.ctx = ggml_init(ip);
  if (cache.ctx == nullptr) return false;
  cache.k = ggml_new_tensor_4d(cache.ctx, GGML_TYPE_F32, h.audio_head_dim, capacity, h.audio_n_heads, h.audio_n_layers);
  cache.v = ggml_new_tensor_4d(cache.ctx, GGML_TYPE_F32, h.audio_head_dim, capacity, h.audio_n_heads, h.audio_n_layers);
  cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, c->rt.main);
  if (cache.buffer == nullptr) {
    voxtral4b_encoder_cache_free(cache);
    return false;
  }
  // slots not yet written are masked, but a masked NaN would still poison the sums
  ggml_backend_buffer_clear(cache.buffer, 0);
  cache.capacity = capacity;
  return true;
}

// Also cleans up after a half-finished allocation. Resetting the struct makes a second call find
// nulls and do nothing.
void voxtral4b_encoder_cache_free(voxtral4b_encoder_cache& cache) {
  if (cache.buffer) ggml_backend_buffer_free(cache.buffer);
  if (cache.ctx) ggml_free(cache.ctx);
  cache = voxtral4b_encoder_cache{};
}

// The caller keeps p0 and advances it by n / 2 after a success. Chunks must come in order, since
// the cache and both contexts describe the audio just before p0.
std::vector<float> voxtral4b_encode_chunk(voxtral4b_context* c, voxtral4b_encoder_cache& cache, const float* mel, int n,
                                          int64_t p0, std::vector<float>& mel_ctx, std::vector<float>& conv_ctx) {
  const voxtral4b_hparams& h = c->hp;
  const int l = n / 2, D = width_of(c), C = cache.capacity;
  // More rows than slots would make two positions of one chunk share a slot. At least 2 frames are
  // needed because the last two become the next mel context.
  if (n < 2 || n % 2 != 0 || l > C) return {};
  // Until the ring is full only the slots written so far, this chunk's included, are attended to;
  // afterwards all C are.
  const int n_kv = static_cast<int>(std::min<int64_t>(p0 + l, C));
  const std::vector<float> padded = with_context(mel, n, &mel_ctx);
  std::vector<int32_t> positions(static_cast<size_t>(l)), slots(static_cast<size_t>(l));
  for (int j = 0; j < l; ++j) {
    positions[static_cast<size_t>(j)] = static_cast<int32_t>(p0 + j);
    // Positions keep growing for the rotary angles while slots wrap. With C = 800, p0 = 792 and 12
    // rows, positions 792 to 799 keep their own slots and 800 to 803 overwrite slots 0 to 3.
    slots[static_cast<size_t>(j)] = static_cast<int32_t>((p0 + j) % C);
  }
  const std::vector<ggml_fp16_t> mask = window_mask(p0, l, n_kv, C, static_cast<int>(h.audio_sliding_window));

  core_graph g(c->rt, c->rt.graph_nodes);
  ggml_context* ctx = g.ctx;
  ggml_tensor* in = core_graph_in(ctx, GGML_TYPE_F32, "stream_mel", n + 2, kMels);
  ggml_tensor* lc = core_graph_in(ctx, GGML_TYPE_F32, "stream_conv1_lctx", D, 1);
  ggml_tensor* pos = core_graph_in(ctx, GGML_TYPE_I32, "stream_positions", l);
  ggml_tensor* rows = core_graph_in(ctx, GGML_TYPE_I32, "stream_slots", l);
  ggml_tensor* m = core_graph_in(ctx, GGML_TYPE_F16, "stream_mask", n_kv, l);
  ggml_tensor* last = nullptr;
  ggml_tensor* x = causal_stem(ctx, c->enc, in, lc, &last);
  // Marked as an output so that its memory is not reused before it is read back after the run.
  core_graph_out(g.gf, last, "stream_conv0_last_d");
  // Set separately from the parameters in voxtral4b_run_encoder; head count, head size and rotary
  // base must stay equal in both for streamed and whole-audio frames to agree.
  core_attn_params ap = core_mha_params(static_cast<int>(h.audio_n_heads), static_cast<int>(h.audio_head_dim));
  ap.rope_freq_base = h.audio_rope_theta;
  ap.rope_beta_fast = ap.rope_beta_slow = 0.0f;
  ap.norm_eps = 0.0f;
  ap.rope_mode = GGML_ROPE_TYPE_NEOX;
  x = encoder_layers(ctx, c->enc, x, [&](ggml_tensor* hn, const voxtral4b_encoder_layer& L, int layer) {
    core_attn_inputs ai;
    ai.positions = pos;
    ai.mask = m;
    ai.k_cache = cache.k;
    ai.v_cache = cache.v;
    ai.layer = layer;
    // The chunk's place is given by the slot indices and the positions, not by n_past.
    ai.n_past = 0;
    ai.n_kv = n_kv;
    ai.indices = rows;
    return core_attn_block(ctx, g.gf, hn, L.attn, ai, ap);
  });
  core_graph_out(g.gf, x, "stream_enc_out");
  const std::vector<core_graph_input> inputs = {
      {"stream_mel", padded.data(), padded.size() * sizeof(float)},
      {"stream_conv1_lctx", conv_ctx.data(), conv_ctx.size() * sizeof(float)},
      {"stream_positions", positions.data(), positions.size() * sizeof(int32_t)},
      {"stream_slots", slots.data(), slots.size() * sizeof(int32_t)},
      {"stream_mask", mask.data(), mask.size() * sizeof(ggml_fp16_t)}};
  // A failure returns before mel_ctx and conv_ctx are changed, but the cache may already hold some
  // of the chunk's rows.
  if (core_runtime_run(c->rt, g.gf, inputs, "encoder chunk") != core_compute_status::ok) return {};
  std::vector<float> out(static_cast<size_t>(D) * static_cast<size_t>(l));
  ggml_backend_tensor_get(x, out.data(), 0, out.size() * sizeof(float));
  // conv_ctx was this run's input, so it is replaced only now; its size must be exactly one
  // encoder-width frame.
  ggml_backend_tensor_get(last, conv_ctx.data(), 0, conv_ctx.size() * sizeof(float));
  // the chunk's last two frames are the next chunk's left context
  for (int mb = 0; mb < kMels; ++mb)
    std::copy_n(mel + static_cast<size_t>(mb) * static_cast<size_t>(n) + (n - 2), 2, mel_ctx.data() + 2 * mb);
  return out;
}

// The stream keeps encoder frames until it has groups of four: a 24-frame chunk yields 12, enough
// for 3 embeddings.
std::vector<float> voxtral4b_project(voxtral4b_context* c, const float* frames, int m) {
  const int D = width_of(c);
  core_graph g(c->rt, 4096);
  ggml_tensor* in = core_graph_in(g.ctx, GGML_TYPE_F32, "proj_in", D, 4 * int64_t{m});
  ggml_tensor* out = core_stack4_projector(g.ctx, in, c->enc.proj1, nullptr, c->enc.proj2, nullptr);
  core_graph_out(g.gf, out, "proj_out");
  const size_t bytes = static_cast<size_t>(D) * 4 * static_cast<size_t>(m) * sizeof(float);
  if (core_runtime_run(c->rt, g.gf, {{"proj_in", frames, bytes}}, "projector") != core_compute_status::ok) return {};
  // Sized from the output tensor, so the embedding width is the result's size divided by m.
  std::vector<float> emb(static_cast<size_t>(ggml_nelements(out)));
  ggml_backend_tensor_get(out, emb.data(), 0, emb.size() * sizeof(float));
  return emb;
}

float* voxtral4b_embed_tokens(voxtral4b_context* c, const int32_t* ids, int n) {
  return c ? core_decoder_embed(c->rt, c->lm, ids, n) : nullptr;
}

float* voxtral4b_run_llm_kv(voxtral4b_context* c, const float* embeds, int n, int n_past, int* out_n_rows,
                            int* out_n_vocab) {
  if (c == nullptr || embeds == nullptr || n < 1 || n_past < 0) return nullptr;
  // Works on the context's single language-model cache, which voxtral4b_kv_init makes; callers on
  // one context therefore share its contents, and n_past must match what was run before.
  float* logits = core_decoder_step(c->rt, c->lm, c->kv, embeds, n, n_past);
  if (logits) {
    if (out_n_rows) *out_n_rows = 1;
    if (out_n_vocab) *out_n_vocab = c->lm.n_vocab_out;
  }
  return logits;
}
