// vibevoice speech encoders and connectors: causal convolutions and ConvNeXt-style blocks
// over 24 kHz samples, the two connectors into the language model's width, and their sum.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/causal_chunks.h"
#include "engine/core/sonus_log.h"
#include "engine/families/vibevoice/vibevoice_impl.h"

namespace {

// Reference features a developer injects in place of the encoders' (at most this many
// frames: the prompt and its cache are sized by them).
constexpr int64_t kMaxRefFrames = 1 << 16;

ggml_tensor* transposed(ggml_context* ctx, ggml_tensor* x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); }

ggml_tensor* scaled(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) { return w ? ggml_mul(ctx, x, w) : x; }
ggml_tensor* biased(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) { return b ? ggml_add(ctx, x, b) : x; }

// Output frames of a convolution's product are computed in whole tiles of this many: the
// CPU's kernels pick their path and round a row by the product's row count (ggml's tiles
// take counts of multiples of 4 only, OpenBLAS cuts at tiles of 16), so a frame's bits would
// otherwise follow the length of the run it is in.
constexpr int64_t kConvRows = 16;

// x [C_in, T] through w [K, C_in, C_out] at stride s: [C_out, T_out].
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s) {
  const vibevoice_padding pad = vibevoice_conv_padding(w->ne[0], s, x->ne[1]);
  const int64_t rows = (pad.frames + kConvRows - 1) / kConvRows * kConvRows;
  const int64_t tail = pad.extra + (rows - pad.frames) * s;  // zeros behind, for whole tiles
  ggml_tensor* t = transposed(ctx, x);
  if (pad.front > 0 || tail > 0)
    t = ggml_pad_ext(ctx, t, static_cast<int>(pad.front), static_cast<int>(tail), 0, 0, 0, 0, 0, 0);
  ggml_tensor* y = ggml_conv_1d(ctx, w, t, s, 0, 1);  // [rows, C_out]
  if (rows != pad.frames) y = ggml_view_2d(ctx, y, pad.frames, y->ne[1], y->nb[1], 0);
  return biased(ctx, transposed(ctx, y), b);
}

ggml_tensor* conv_block(ggml_context* ctx, ggml_tensor* x, const vibevoice_block& k) {
  ggml_tensor* h = scaled(ctx, ggml_rms_norm(ctx, x, 1e-5f), k.norm);
  h = transposed(ctx, h);
  const int K = static_cast<int>(k.dw_w->ne[0]);
  if (K >= 2) h = ggml_pad_ext(ctx, h, K - 1, 0, 0, 0, 0, 0, 0, 0);
  h = ggml_conv_1d_dw(ctx, k.dw_w, h, 1, 0, 1);
  if (ggml_n_dims(h) > 2) h = ggml_reshape_2d(ctx, h, h->ne[0], h->ne[1] * h->ne[2]);
  h = scaled(ctx, biased(ctx, transposed(ctx, h), k.dw_b), k.gamma);
  x = ggml_add(ctx, x, h);
  h = scaled(ctx, ggml_rms_norm(ctx, x, 1e-5f), k.ffn_norm);
  h = ggml_gelu(ctx, biased(ctx, ggml_mul_mat(ctx, k.up_w, h), k.up_b));
  h = scaled(ctx, biased(ctx, ggml_mul_mat(ctx, k.down_w, h), k.down_b), k.ffn_gamma);
  return ggml_add(ctx, x, h);
}

// Frames after each convolution of the encoder, or -1 when a stage would have none.
int64_t encoder_frames(const vibevoice_encoder& e, int64_t n) {
  int64_t t = n;
  for (const vibevoice_stage& s : e.stages) {
    if (s.ds_w == nullptr) continue;
    t = vibevoice_conv_padding(s.ds_w->ne[0], s.stride, t).frames;
    if (t < 1) return -1;
  }
  if (e.head_w) t = vibevoice_conv_padding(e.head_w->ne[0], 1, t).frames;
  return t < 1 ? -1 : t;
}

// The leading stages whose frames are at most this many samples apart run in pieces of the
// input: their activations are what grows with it.
constexpr int64_t kChunkedHop = 256;

size_t chunked_stages(const vibevoice_encoder& e, int64_t* hop) {
  int64_t h = 1;
  size_t i = 0;
  for (; i < e.stages.size(); ++i) {
    const int64_t next = h * (e.stages[i].ds_w ? e.stages[i].stride : 1);
    if (next > kChunkedHop) break;
    h = next;
  }
  *hop = h;
  return i;
}

// A stage's causal convolutions in order: its down-sampling one, then each block's depthwise one.
void stage_convs(const vibevoice_stage& s, std::vector<core_causal_conv>& convs) {
  if (s.ds_w) convs.push_back({s.ds_w->ne[0], s.stride});
  for (const vibevoice_block& k : s.blocks) convs.push_back({k.dw_w->ne[0], 1});
}

// Stages [from, to) over t frames of d values (d fastest), then the final norm and head when
// `head`; false after a line.
bool encoder_graph(vibevoice_context* c, const vibevoice_encoder& e, size_t from, size_t to, bool head, const float* in,
                   int64_t d, int64_t t, std::vector<float>& out, int64_t& dim, int64_t& frames,
                   const std::string& what) {
  core_graph g(c->rt, 65536);
  ggml_context* ctx = g.ctx;
  ggml_tensor* x = core_graph_in(ctx, GGML_TYPE_F32, "audio_in", d, t);
  for (size_t i = from; i < to; ++i) {
    const vibevoice_stage& s = e.stages[i];
    if (s.ds_w) x = causal_conv(ctx, x, s.ds_w, s.ds_b, s.stride);
    for (const vibevoice_block& k : s.blocks) x = conv_block(ctx, x, k);
  }
  if (head && e.norm) x = ggml_mul(ctx, ggml_rms_norm(ctx, x, 1e-5f), e.norm);
  if (head && e.head_w) x = causal_conv(ctx, x, e.head_w, e.head_b, 1);
  if (x->op == GGML_OP_NONE) x = ggml_cont(ctx, x);  // a part of no layers still needs an output node
  core_graph_out(g.gf, x, "encoder_out");
  const size_t bytes = static_cast<size_t>(d) * static_cast<size_t>(t) * sizeof(float);
  if (!core_runtime_compute(c->rt, g.gf, {{"audio_in", in, bytes}}, what.c_str())) return false;
  out.resize(static_cast<size_t>(x->ne[0] * x->ne[1]));
  ggml_backend_tensor_get(x, out.data(), 0, out.size() * sizeof(float));
  dim = x->ne[0];
  frames = x->ne[1];
  return true;
}

// VIBEVOICE_REF_FEATURES: a developer's features in place of the encoders'. False when the
// variable names nothing that opens; `frames` -1 after a line when the file is unusable.
bool reference_features(int64_t d_lm, std::vector<float>& out, int64_t& frames) {
  const char* path = std::getenv("VIBEVOICE_REF_FEATURES");
  if (path == nullptr || *path == '\0') return false;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  frames = -1;
  int64_t size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = static_cast<int64_t>(std::ftell(f));
  std::rewind(f);
  const int64_t t = size > 0 ? size / 4 / d_lm : 0;
  if (t < 1 || t > kMaxRefFrames) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVibeTag, "reference features in %s hold %lld frames (1 to %lld usable)", path,
                   static_cast<long long>(t), static_cast<long long>(kMaxRefFrames));
    std::fclose(f);
    return true;
  }
  out.assign(static_cast<size_t>(t * d_lm), 0.0f);
  const size_t got = std::fread(out.data(), sizeof(float), out.size(), f);
  std::fclose(f);
  if (got != out.size()) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVibeTag, "cannot read reference features from %s", path);
    return true;
  }
  frames = t;
  sonus_log_from(GGML_LOG_LEVEL_INFO, kVibeTag, "INJECTING reference features [%lld, %lld] from %s",
                 static_cast<long long>(t), static_cast<long long>(d_lm), path);
  return true;
}

}  // namespace

vibevoice_padding vibevoice_conv_padding(int64_t k, int64_t s, int64_t t) {
  vibevoice_padding p;
  p.front = std::max<int64_t>(k - s, 0);
  if (s >= 2) {
    const double f = std::ceil(static_cast<double>(p.front + t - k) / static_cast<double>(s) + 1.0);
    p.extra = std::max<int64_t>(0, k + s * (static_cast<int64_t>(f) - 1) - p.front - t);
  }
  const int64_t padded = t + p.front + p.extra;
  p.frames = padded < k || s < 1 ? 0 : (padded - k) / s + 1;
  return p;
}

std::vector<float> vibevoice_encode(vibevoice_context* c, const vibevoice_encoder& e, const float* samples, int n,
                                    int64_t* out_dim, int64_t* out_frames, const char* what) {
  const int64_t frames = encoder_frames(e, n);
  if (frames < 1) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVibeTag, "%s encoder: %d samples are too short", what, n);
    return {};
  }
  const std::string name = std::string(what) + " encoder";
  // The stages near the sample rate run in pieces of the input on one grid from its start;
  // the stages at the frame rate and the head run in spans of those pieces' frames, each with
  // the frames before it that its first output reads. A span so reads the very frames one run
  // over the whole input reads (the same pieces, the same context), and what it holds is a
  // span's frames and activations, not the input's.
  int64_t hop = 1;  // samples a frame of the first stages
  const size_t split = chunked_stages(e, &hop);
  std::vector<core_causal_conv> first, rest;
  for (size_t i = 0; i < e.stages.size(); ++i) stage_convs(e.stages[i], i < split ? first : rest);
  if (e.head_w) rest.push_back({e.head_w->ne[0], 1});
  const int64_t first_context = core_causal_context(first, &hop);
  int64_t rate = 1;  // first-stage frames an output frame
  const int64_t rest_context = core_causal_context(rest, &rate);
  // Spans and their context in whole tiles of every convolution's rows, so that a frame sits
  // at the same place of a tile as in one run; a span at least twice its context, so the
  // context's frames run again at most once more.
  const int64_t tile = rate < core_causal_most / kConvRows ? rate * kConvRows : core_causal_most;
  const int64_t context = std::min((rest_context + tile - 1) / tile * tile, core_causal_most);
  const int64_t asked = std::min((c->encoder_span + hop - 1) / std::max<int64_t>(hop, 1), core_causal_most);
  const int64_t span = std::max((asked + tile - 1) / tile * tile, 2 * context);

  std::vector<float> held, out;                     // first-stage frames from `held_from` on; the output so far
  int64_t held_from = 0, next = 0, dim = 0, D = 0;  // next: the first first-stage frame not yet output
  // Outputs [begin, end) in first-stage frames, kept from `next` on.
  auto run_span = [&](int64_t begin, int64_t end) {
    const int64_t from = std::max<int64_t>(0, begin - context);
    std::vector<float> y;
    int64_t d = 0, t = 0;
    if (!encoder_graph(c, e, split, e.stages.size(), true, held.data() + (from - held_from) * dim, dim, end - from, y,
                       d, t, name))
      return false;
    // the context's outputs, and those an earlier span gave, are not this span's
    const auto skip = static_cast<size_t>((next - from) / rate * d);
    if (y.size() < skip || (D > 0 && d != D)) return false;
    D = d;
    out.insert(out.end(), y.begin() + static_cast<std::ptrdiff_t>(skip), y.end());
    next = end;
    // what the next span reads, or a last one that starts up to a span earlier
    const int64_t keep = std::max<int64_t>(held_from, next - span - context);
    held.erase(held.begin(), held.begin() + (keep - held_from) * dim);
    held_from = keep;
    return true;
  };
  auto piece = [&](int64_t begin, int64_t count, std::vector<float>& frames, int64_t& width) {
    if (split == 0) {  // no stage near the sample rate: the samples are the frames
      frames.assign(samples + begin, samples + begin + count);
      width = 1;
      return true;
    }
    int64_t t = 0;
    return encoder_graph(c, e, 0, split, false, samples + begin, 1, count, frames, width, t, name);
  };
  auto take = [&](const float* f, int64_t count, int64_t d) {
    dim = d;
    held.insert(held.end(), f, f + count * d);
    while (held_from + static_cast<int64_t>(held.size()) / dim - next > span)
      if (!run_span(next, next + span)) return false;
    return true;
  };
  if (!core_causal_pieces(n, hop, first_context, c->encoder_chunk, piece, take)) return {};
  const int64_t end = held_from + static_cast<int64_t>(held.size()) / std::max<int64_t>(dim, 1);
  // the last span as long as the others (a product over few frames may take another path),
  // its first outputs those the span before gave
  if (end > next && !run_span(std::min(next, std::max<int64_t>(0, end - span) / tile * tile), end)) return {};
  if (D < 1) return {};
  if (out_dim) *out_dim = D;
  if (out_frames) *out_frames = static_cast<int64_t>(out.size()) / D;
  return out;
}

std::vector<float> vibevoice_connect(vibevoice_context* c, const vibevoice_connector& k, const float* in, int64_t dim,
                                     int64_t frames) {
  core_graph g(c->rt, 4096);
  ggml_context* ctx = g.ctx;
  ggml_tensor* x = core_graph_in(ctx, GGML_TYPE_F32, "conn_inp", dim, frames);
  ggml_tensor* h = biased(ctx, ggml_mul_mat(ctx, k.fc1_w, x), k.fc1_b);
  h = scaled(ctx, ggml_rms_norm(ctx, h, 1e-6f), k.norm);
  ggml_tensor* y = biased(ctx, ggml_mul_mat(ctx, k.fc2_w, h), k.fc2_b);
  core_graph_out(g.gf, y, "conn_out");
  const std::string what = std::string("run_connector_stage ") + k.prefix;
  if (!core_runtime_compute(c->rt, g.gf,
                            {{"conn_inp", in, static_cast<size_t>(dim) * static_cast<size_t>(frames) * sizeof(float)}},
                            what.c_str()))
    return {};
  std::vector<float> out(static_cast<size_t>(y->ne[0] * y->ne[1]));
  ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
  return out;
}

std::vector<float> vibevoice_speech_features(vibevoice_context* c, const vibevoice_bound& b, const float* samples,
                                             int n, int64_t* out_frames) {
  const int v = c->params.verbosity;
  const int64_t d_lm = c->hp.d_lm;
  if (v > 0) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVibeTag, "%d samples (%.2fs at 24kHz)", n, n / 24000.0);
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVibeTag, "running acoustic encoder...");
  }
  int64_t Da = 0, Ta = 0, Ds = 0, Ts = 0;
  const std::vector<float> acoustic = vibevoice_encode(c, b.acoustic, samples, n, &Da, &Ta, "acoustic");
  if (acoustic.empty()) return {};
  if (v > 0) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVibeTag, "acoustic encoder: [%lld, %lld] (vae_dim=%lld, frames=%lld)",
                   static_cast<long long>(Da), static_cast<long long>(Ta), static_cast<long long>(Da),
                   static_cast<long long>(Ta));
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVibeTag, "running semantic encoder...");
  }
  const std::vector<float> semantic = vibevoice_encode(c, b.semantic, samples, n, &Ds, &Ts, "semantic");
  if (semantic.empty()) return {};
  if (v > 0)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVibeTag, "semantic encoder: [%lld, %lld]", static_cast<long long>(Ds),
                   static_cast<long long>(Ts));
  std::vector<float> at = vibevoice_connect(c, b.at_conn, acoustic.data(), Da, Ta);
  std::vector<float> se = at.empty() ? at : vibevoice_connect(c, b.se_conn, semantic.data(), Ds, Ts);
  if (at.empty() || se.empty()) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVibeTag, "connector failed");
    return {};
  }
  if (v > 0)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVibeTag, "connectors done: acoustic=[%lld,%lld] semantic=[%lld,%lld]",
                   static_cast<long long>(Ta), static_cast<long long>(d_lm), static_cast<long long>(Ts),
                   static_cast<long long>(d_lm));
  int64_t T = Ta;
  std::vector<float> injected;
  int64_t ref_frames = 0;
  if (reference_features(d_lm, injected, ref_frames)) {
    if (ref_frames < 1) return {};
    T = ref_frames;
    at = std::move(injected);
    se.assign(at.size(), 0.0f);
  } else if (Ta != Ts) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVibeTag, "frame mismatch: acoustic=%lld, semantic=%lld",
                   static_cast<long long>(Ta), static_cast<long long>(Ts));
    return {};
  }
  for (size_t i = 0; i < at.size(); ++i) at[i] += se[i];
  if (v > 0)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVibeTag, "speech features combined: [%lld, %lld]", static_cast<long long>(T),
                   static_cast<long long>(d_lm));
  if (out_frames) *out_frames = T;
  return at;
}
