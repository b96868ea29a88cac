// granite-speech front end (80-bin log-mel, two frames per row) and conformer encoder: one
// ggml graph, or a step-by-step path of small graphs and host loops for diagnosis.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/mel.h"
#include "engine/core/sonus_log.h"
#include "engine/families/granite_speech/granite_speech_impl.h"

namespace {

constexpr float kNormEps = 1e-5f;
constexpr float kBatchNormEps = 1e-5f;

bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

void stats_line(const char* what, const float* x, size_t n) {
  const granite_value_stats st = granite_stats(x, n);
  sonus_log(GGML_LOG_LEVEL_INFO, "  %s min=%.4f max=%.4f mean=%.6f first_4=[%.4f,%.4f,%.4f,%.4f]\n", what, st.lo, st.hi,
            st.mean, x[0], n > 1 ? x[1] : 0.0f, n > 2 ? x[2] : 0.0f, n > 3 ? x[3] : 0.0f);
}

float* to_malloc(const std::vector<float>& v) {
  auto* out = static_cast<float*>(std::malloc(std::max<size_t>(1, v.size()) * sizeof(float)));
  if (out && !v.empty()) std::memcpy(out, v.data(), v.size() * sizeof(float));
  return out;
}

// The layer's outputs the concatenation list asks for, then the final output, row by row.
// Entries that captured nothing give zeros.
std::vector<float> concat_rows(const std::vector<std::vector<float>>& captured, const std::vector<float>& x, int T, int d) {
  const auto dd = static_cast<size_t>(d);
  const size_t W = dd * (captured.size() + 1);
  std::vector<float> out(static_cast<size_t>(T) * W, 0.0f);
  for (int t = 0; t < T; ++t) {
    float* row = out.data() + static_cast<size_t>(t) * W;
    for (size_t k = 0; k < captured.size(); ++k)
      if (!captured[k].empty()) std::memcpy(row + k * dd, captured[k].data() + static_cast<size_t>(t) * dd, dd * sizeof(float));
    std::memcpy(row + captured.size() * dd, x.data() + static_cast<size_t>(t) * dd, dd * sizeof(float));
  }
  return out;
}

bool ctc_layer(const granite_speech_context* c, uint32_t l) {
  return l + 1 == c->hp.enc_n_layers / 2 && c->enc.ctc_out_w && c->enc.ctc_mid_w;
}

// ---- graph path ----

ggml_tensor* heads_of(ggml_context* ctx, ggml_tensor* t, int64_t D, int64_t H, size_t offset) {
  ggml_tensor* v = ggml_view_3d(ctx, t, D, H, t->ne[1], static_cast<size_t>(D) * sizeof(float), t->nb[1], offset);
  return ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));  // [D, T, H]
}

ggml_tensor* build_encoder(granite_speech_context* c, ggml_context* ctx, ggml_cgraph* gf, int T, bool rel) {
  const granite_speech_hparams& h = c->hp;
  const int64_t D = h.enc_head_dim, H = h.enc_n_heads, A = D * H;
  const int C = static_cast<int>(h.enc_context_size);
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kGraniteFeatureWidth, T);
  ggml_set_name(in, "enc_input");
  ggml_set_input(in);
  ggml_tensor* mask = nullptr;
  if (!rel) {
    mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T);
    ggml_set_name(mask, "block_mask");
    ggml_set_input(mask);
  }
  ggml_tensor* x = core_linear(ctx, in, c->enc.input_w, c->enc.input_b);
  std::vector<ggml_tensor*> captured(c->cat_layers.size(), nullptr);
  auto capture = [&](int at) {
    for (size_t k = 0; k < captured.size(); ++k)
      if (c->cat_layers[k] == at) captured[k] = x;
  };
  capture(0);
  for (uint32_t l = 0; l < h.enc_n_layers; ++l) {
    const granite_enc_layer& L = c->enc.layers[l];
    x = core_conformer_ffn_half(ctx, x, L.ff1, kNormEps);
    ggml_tensor* a = core_layer_norm(ctx, x, L.attn_norm_w, L.attn_norm_b, kNormEps);
    ggml_tensor* q = ggml_mul_mat(ctx, L.attn_q, a);
    ggml_tensor* kv = ggml_mul_mat(ctx, L.attn_kv, a);
    ggml_tensor* q3 = heads_of(ctx, q, D, H, 0);
    ggml_tensor* k3 = heads_of(ctx, kv, D, H, 0);
    ggml_tensor* v3 = heads_of(ctx, kv, D, H, static_cast<size_t>(A) * sizeof(float));
    ggml_tensor* o = rel ? core_block_attention(ctx, q3, k3, v3, c->rel.layers[l], C, scale)
                         : core_block_attention_masked(ctx, q3, k3, v3, mask, scale);
    x = ggml_add(ctx, x, core_linear(ctx, o, L.attn_out_w, L.attn_out_b));
    x = ggml_add(ctx, x, core_conformer_conv_build(ctx, x, L.conv, kNormEps));
    x = core_conformer_ffn_half(ctx, x, L.ff2, kNormEps);
    x = core_layer_norm(ctx, x, L.post_norm_w, L.post_norm_b, kNormEps);
    capture(static_cast<int>(l) + 1);
    if (ctc_layer(c, l)) {
      ggml_tensor* p = ggml_soft_max(ctx, core_linear(ctx, x, c->enc.ctc_out_w, c->enc.ctc_out_b));
      x = ggml_add(ctx, x, core_linear(ctx, p, c->enc.ctc_mid_w, c->enc.ctc_mid_b));
    }
  }
  ggml_tensor* out = nullptr;
  for (ggml_tensor* t : captured) {
    t = t ? t : x;  // an entry outside the stack contributes the final output
    out = out ? ggml_concat(ctx, out, t, 0) : t;
  }
  out = out ? ggml_concat(ctx, out, x, 0) : x;
  ggml_set_name(out, "enc_output");
  ggml_set_output(out);
  ggml_build_forward_expand(gf, out);
  return out;
}

float* encoder_graph(granite_speech_context* c, core_runtime& rt, const float* features, int T, int* out_width) {
  const bool rel = c->rel.complete();
  if (!rel) {
    sonus_log(GGML_LOG_LEVEL_WARN, "granite_encoder_graph: rpe_per_layer missing entries — using approximate no-RPE path\n");
  }
  core_graph g(rt, rt.graph_nodes);
  ggml_tensor* out = build_encoder(c, g.ctx, g.gf, T, rel);
  std::vector<core_graph_input> inputs = {
      {"enc_input", features, static_cast<size_t>(T) * kGraniteFeatureWidth * sizeof(float)}};
  std::vector<ggml_fp16_t> mask;
  if (!rel) {
    mask = core_block_mask(T, static_cast<int>(c->hp.enc_context_size));
    inputs.push_back({"block_mask", mask.data(), mask.size() * sizeof(ggml_fp16_t)});
  }
  if (!core_runtime_compute(rt, g.gf, inputs, "encoder")) return nullptr;
  *out_width = static_cast<int>(out->ne[0]);
  return core_runtime_output(rt, g.gf, "enc_output", static_cast<size_t>(T) * static_cast<size_t>(out->ne[0]));
}

// ---- step path ----

std::vector<float> host_copy(const ggml_tensor* t) {
  std::vector<float> v;
  if (t == nullptr) return v;
  v.resize(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

void add_scaled(std::vector<float>& x, const std::vector<float>& y, float s) {
  for (size_t i = 0; i < x.size(); ++i) x[i] += s * y[i];
}

// Every small graph's failure ends the run: its output buffer would hold stale values.
float* encoder_steps(granite_speech_context* c, core_runtime& rt, const float* features, int T, int* out_width) {
  const granite_speech_hparams& h = c->hp;
  const int d = static_cast<int>(h.enc_d_model), H = static_cast<int>(h.enc_n_heads), D = static_cast<int>(h.enc_head_dim);
  const int C = static_cast<int>(h.enc_context_size);
  const auto rows = static_cast<size_t>(T), dd = static_cast<size_t>(d);
  const int verbosity = c->params.verbosity;
  if (verbosity >= 1) {
    sonus_log(GGML_LOG_LEVEL_INFO, "  encoder: per-layer processing T=%d d=%d layers=%u ctx=%d\n", T, d, h.enc_n_layers, C);
  }
  std::vector<float> x(rows * dd), hbuf(rows * dd), q(rows * dd), kv(rows * dd * 2), k(rows * dd), v(rows * dd),
      o(rows * dd);
  if (!core_linear_step(rt, x.data(), features, kGraniteFeatureWidth, T, c->enc.input_w, c->enc.input_b)) return nullptr;
  std::vector<std::vector<float>> captured(c->cat_layers.size());
  auto capture = [&](int at) {
    for (size_t i = 0; i < captured.size(); ++i)
      if (c->cat_layers[i] == at) captured[i] = x;
  };
  capture(0);
  if (verbosity >= 2) stats_line("input_linear:", x.data(), x.size());
  for (uint32_t l = 0; l < h.enc_n_layers; ++l) {
    const granite_enc_layer& L = c->enc.layers[l];
    if (!core_conformer_ffn_step(rt, hbuf.data(), x.data(), d, T, L.ff1, kNormEps)) return nullptr;
    add_scaled(x, hbuf, 0.5f);
    if (!core_norm_linear_pair_step(rt, q.data(), kv.data(), x.data(), d, T, L.attn_norm_w, L.attn_norm_b, L.attn_q,
                                    L.attn_kv, kNormEps))
      return nullptr;
    for (size_t t = 0; t < rows; ++t) {
      std::memcpy(&k[t * dd], &kv[t * 2 * dd], dd * sizeof(float));
      std::memcpy(&v[t * dd], &kv[t * 2 * dd + dd], dd * sizeof(float));
    }
    const std::vector<float> table = c->rel.layers.empty() ? std::vector<float>{} : host_copy(c->rel.layers[l]);
    core_block_attention_rows(o.data(), q.data(), k.data(), v.data(), table.empty() ? nullptr : table.data(), T, H, D, C,
                              1.0f / std::sqrt(static_cast<float>(D)), rt.n_threads);
    if (!core_linear_step(rt, hbuf.data(), o.data(), d, T, L.attn_out_w, L.attn_out_b)) return nullptr;
    add_scaled(x, hbuf, 1.0f);
    if (!core_conformer_conv_step(rt, hbuf.data(), x.data(), d, T, L.conv, kNormEps)) return nullptr;
    add_scaled(x, hbuf, 1.0f);
    if (!core_conformer_ffn_step(rt, hbuf.data(), x.data(), d, T, L.ff2, kNormEps)) return nullptr;
    add_scaled(x, hbuf, 0.5f);
    const std::vector<float> nw = host_copy(L.post_norm_w), nb = host_copy(L.post_norm_b);
    core_layer_norm_rows(x.data(), x.data(), nw.empty() ? nullptr : nw.data(), nb.empty() ? nullptr : nb.data(), d, T,
                         kNormEps, rt.n_threads);
    capture(static_cast<int>(l) + 1);
    if (ctc_layer(c, l)) {
      const int V = static_cast<int>(c->enc.ctc_out_w->ne[1]);
      std::vector<float> p(rows * static_cast<size_t>(V));
      if (!core_linear_step(rt, p.data(), x.data(), d, T, c->enc.ctc_out_w, c->enc.ctc_out_b)) return nullptr;
      for (size_t t = 0; t < rows; ++t) {
        float* r = &p[t * static_cast<size_t>(V)];
        const float top = *std::max_element(r, r + V);
        float sum = 0;
        for (int i = 0; i < V; ++i) sum += (r[i] = std::exp(r[i] - top));
        for (int i = 0; i < V; ++i) r[i] /= sum;
      }
      if (!core_linear_step(rt, hbuf.data(), p.data(), V, T, c->enc.ctc_mid_w, c->enc.ctc_mid_b)) return nullptr;
      add_scaled(x, hbuf, 1.0f);
    }
    if (verbosity >= 2 && (l == 0 || l == 3 || l == 7 || l + 1 == h.enc_n_layers)) {
      const std::string what = "layer " + std::to_string(l + 1) + "/" + std::to_string(h.enc_n_layers) + ":";
      stats_line(what.c_str(), x.data(), x.size());
    }
  }
  if (captured.empty()) {
    *out_width = d;
    return to_malloc(x);
  }
  const int W = d * static_cast<int>(captured.size() + 1);
  if (W != static_cast<int>(h.proj_encoder_hidden_size)) {
    sonus_log(GGML_LOG_LEVEL_WARN,
              "granite_speech: cat_layers width mismatch — cat=%d * d=%d + final=%d → %d, but proj.encoder_hidden_size = %u\n",
              static_cast<int>(captured.size()), d, d, W, h.proj_encoder_hidden_size);
  }
  if (verbosity >= 1) sonus_log(GGML_LOG_LEVEL_INFO, "  encoder: PLUS concat output (%d, %d)\n", T, W);
  *out_width = W;
  return to_malloc(concat_rows(captured, x, T, d));
}

}  // namespace

granite_value_stats granite_stats(const float* x, size_t n) {
  granite_value_stats st;
  if (n == 0) return st;
  st.lo = st.hi = x[0];
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    st.lo = std::min(st.lo, x[i]);
    st.hi = std::max(st.hi, x[i]);
    sum += x[i];
  }
  st.mean = sum / static_cast<double>(n);
  return st;
}

granite_bench_timer::granite_bench_timer(const char* name)
    : name_(name),
      start_us_(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                    .count()) {}

granite_bench_timer::~granite_bench_timer() {
  static const bool on = env_on("GRANITE_BENCH");
  if (!on) return;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  sonus_log(GGML_LOG_LEVEL_INFO, "  bench: %-22s %.2f ms\n", name_, static_cast<double>(now - start_us_) / 1000.0);
}

void granite_speech_prepare_encoder(granite_speech_context* c) {
  const granite_speech_hparams& h = c->hp;
  int folded = 0;
  for (const granite_enc_layer& L : c->enc.layers)
    if (core_batchnorm_fold(L.conv, 2 * int64_t{h.enc_d_model}, kBatchNormEps)) ++folded;
  if (c->params.verbosity >= 1) sonus_log_from(GGML_LOG_LEVEL_INFO, kGraniteTag, "BN folded for %d encoder layers", folded);

  // The tables live on the main backend so no graph uploads or computes them.
  const int C = static_cast<int>(h.enc_context_size), D = static_cast<int>(h.enc_head_dim);
  granite_rel_tables& rel = c->rel;
  rel.layers.assign(h.enc_n_layers, nullptr);
  ggml_init_params ip{(h.enc_n_layers + 1) * ggml_tensor_overhead(), nullptr, true};
  rel.ctx = ggml_init(ip);
  const int max_pos = static_cast<int>(std::min<uint32_t>(h.enc_max_pos_emb, INT32_MAX / 2));
  for (uint32_t l = 0; l < h.enc_n_layers; ++l) {
    const ggml_tensor* w = c->enc.layers[l].attn_rel_pos;
    if (w == nullptr) continue;
    if (core_rel_pos_fits(w, C, D, max_pos)) {
      rel.layers[l] = ggml_new_tensor_3d(rel.ctx, GGML_TYPE_F32, D, C, C);
    } else {
      sonus_log_from(GGML_LOG_LEVEL_WARN, kGraniteTag, "unsupported RPE type %s at layer %u — skipping", ggml_type_name(w->type), l);
    }
  }
  if (std::any_of(rel.layers.begin(), rel.layers.end(), [](ggml_tensor* t) { return t != nullptr; })) {
    rel.buffer = ggml_backend_alloc_ctx_tensors(rel.ctx, c->rt.main);
    if (rel.buffer == nullptr) std::fill(rel.layers.begin(), rel.layers.end(), nullptr);
  }
  std::vector<float> table;
  for (uint32_t l = 0; l < h.enc_n_layers; ++l) {
    if (rel.layers[l] == nullptr) continue;
    const ggml_tensor* w = c->enc.layers[l].attn_rel_pos;
    if (!core_rel_pos_lookup(w, C, D, max_pos, table)) {
      sonus_log_from(GGML_LOG_LEVEL_WARN, kGraniteTag, "unsupported RPE type %s at layer %u — skipping", ggml_type_name(w->type), l);
      rel.layers[l] = nullptr;
      continue;
    }
    ggml_backend_tensor_set(rel.layers[l], table.data(), 0, table.size() * sizeof(float));
    ++rel.built;
  }
  if (c->params.verbosity >= 1) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kGraniteTag, "RPE lookups precomputed (%d × %d × %d, %d/%u layers)", C, C, D,
                   rel.built, h.enc_n_layers);
  }
}

float* granite_speech_compute_mel(granite_speech_context* c, const float* samples, int n_samples, int* out_width,
                                  int* out_rows) {
  if (c == nullptr || samples == nullptr || n_samples < 1) return nullptr;
  granite_bench_timer timer("compute_mel");
  if (c->enc.mel_filters == nullptr) return nullptr;
  std::vector<float> filters(257 * 80);
  ggml_backend_tensor_get(c->enc.mel_filters, filters.data(), 0, filters.size() * sizeof(float));
  std::vector<float> window(400);
  for (size_t i = 0; i < window.size(); ++i)
    window[i] = 0.5f * (1.0f - std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(i) / 400.0f));
  core_mel_params p;
  p.n_fft = 512;
  p.hop_length = 160;
  p.win_length = 400;
  p.n_mels = 80;
  p.log_mode = 1;
  p.floor_mode = 1;
  p.magnitude = 0;
  p.norm_mode = 1;
  p.mel_major = 0;
  p.filters_bin_major = 1;
  p.double_accumulate = 1;
  p.log_floor = 1e-10f;
  p.center = 1;
  p.reflect_pad = 0;
  p.stack_frames = 2;
  int T = 0;
  const std::vector<float> rows = core_mel_spectrogram(samples, n_samples, window.data(), 400, filters.data(), 257,
                                                       core_fft_scratch, p, &T);
  if (T < 1) return nullptr;
  if (c->params.verbosity >= 2) {
    const granite_value_stats st = granite_stats(rows.data(), rows.size());
    sonus_log(GGML_LOG_LEVEL_INFO, "  mel: (%d, 160) min=%.4f max=%.4f mean=%.6f\n", T, st.lo, st.hi, st.mean);
  }
  if (out_width) *out_width = kGraniteFeatureWidth;
  if (out_rows) *out_rows = T;
  return to_malloc(rows);
}

float* granite_speech_run_encoder(granite_speech_context* c, const float* features, int width, int T, int* out_rows,
                                  int* out_width) {
  return c ? granite_speech_encode_on(c, c->rt, features, width, T, out_rows, out_width) : nullptr;
}

float* granite_speech_encode_on(granite_speech_context* c, core_runtime& rt, const float* features, int width, int T,
                                int* out_rows, int* out_width) {
  if (c == nullptr || features == nullptr || width != kGraniteFeatureWidth || T < 1) return nullptr;
  granite_bench_timer timer("run_encoder");
  int W = 0;
  float* out = nullptr;
  if (!env_on("GRANITE_DISABLE_ENCODER_GRAPH")) {
    if (c->params.verbosity >= 1) {
      sonus_log(GGML_LOG_LEVEL_INFO, "  encoder: using ggml graph path%s\n", c->cat_layers.empty() ? "" : " (PLUS in-graph concat)");
    }
    out = encoder_graph(c, rt, features, T, &W);
    if (out == nullptr) sonus_log(GGML_LOG_LEVEL_WARN, "  encoder: graph path failed, falling back to CPU loops\n");
  }
  if (out == nullptr) out = encoder_steps(c, rt, features, T, &W);
  if (out == nullptr) return nullptr;
  if (out_rows) *out_rows = T;
  if (out_width) *out_width = W;
  return out;
}
