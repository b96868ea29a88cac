// The omniasr encoder as one graph (feature encoder, projection, positional convolution,
// transformer layers, final norm and, for CTC models, the head), greedy CTC decoding, and
// the transcription entry of both kinds of model.

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/ctc.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/families/omniasr/omniasr_impl.h"

namespace {

constexpr float kEps = 1e-5f;

void keep(ggml_cgraph* gf, ggml_tensor* t, const std::string& name) {
  ggml_set_name(t, name.c_str());
  ggml_set_output(t);
  ggml_build_forward_expand(gf, t);
}

ggml_tensor* positional(ggml_context* ctx, ggml_tensor* x, const omniasr_context* c) {
  const int64_t D = x->ne[0], K = c->pos_w->ne[0];
  const int groups = static_cast<int>(D / c->pos_w->ne[1]);
  // padding K / 2 at both ends and keeping the first T outputs
  const std::vector<ggml_tensor*> parts = core_grouped_conv_frames(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)),
                                                                   c->pos_w, groups, static_cast<int>(K / 2), 0);
  ggml_tensor* y = parts[0];
  for (size_t g = 1; g < parts.size(); ++g) y = ggml_concat(ctx, y, parts[g], 0);
  return core_gelu_tanh(ctx, ggml_add(ctx, y, c->pos_b));
}

// The feature encoder over samples [from, from + n) of the input: [C_out, frames].
ggml_tensor* features(const omniasr_context* c, ggml_context* ctx, ggml_tensor* pcm, int64_t from, int64_t n) {
  ggml_tensor* x = ggml_view_2d(ctx, pcm, n, 1, pcm->nb[1], static_cast<size_t>(from) * sizeof(float));
  ggml_tensor* y = nullptr;
  for (size_t i = 0; i < c->cnn.size(); ++i) {
    const omniasr_cnn_layer& L = c->cnn[i];
    y = core_conv1d_frames(ctx, L.conv_w, x, L.stride, 0);  // [C_out, frames]
    if (L.conv_b) y = ggml_add(ctx, y, L.conv_b);
    y = core_gelu_tanh(ctx, core_layer_norm(ctx, y, L.ln_w, L.ln_b, kEps));
    if (i + 1 < c->cnn.size()) x = ggml_cont(ctx, ggml_transpose(ctx, y));
  }
  return y;
}

// Samples a frame reads (each layer's kernel widens it by its taps times the strides before
// it) and samples between frames, both held below 2^40: a file's strides may be anything,
// and past the input's length neither is used.
void frame_span(const omniasr_context* c, int64_t& field, int64_t& stride) {
  constexpr int64_t kMost = int64_t{1} << 40;
  field = 1;
  stride = 1;
  for (const omniasr_cnn_layer& L : c->cnn) {
    field = std::min(kMost, field + std::min(kMost / stride, L.conv_w->ne[0] - 1) * stride);
    stride = std::min(kMost, stride * L.stride);
  }
}

ggml_tensor* build(omniasr_context* c, ggml_context* ctx, ggml_cgraph* gf, int n, bool dump) {
  const omniasr_hparams& h = c->hp;
  ggml_tensor* pcm = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, 1);
  ggml_set_name(pcm, "pcm");
  ggml_set_input(pcm);
  // The convolutions run at the sample rate: a fixed number of frames at a time, each chunk
  // from its first frame's samples on through the last one's receptive field. The layers
  // have no padding and normalise each frame alone, so a chunk's frames are the whole
  // input's in exact arithmetic (a chunk's products have other shapes than one run's, so not
  // in the last bits), the same bits on every thread count, and only a chunk's layers are
  // alive at once.
  const int64_t frames = omniasr_frames(c, n);
  int64_t field = 0, S = 0;
  frame_span(c, field, S);
  ggml_tensor* y = nullptr;
  for (int64_t f0 = 0; f0 < frames; f0 += kOmniChunkFrames) {
    const int64_t from = f0 * S, m = std::min<int64_t>(kOmniChunkFrames, frames - f0);
    const int64_t len = f0 + m < frames ? (m - 1) * S + field : n - from;
    ggml_tensor* part = features(c, ctx, pcm, from, len);
    y = y ? ggml_concat(ctx, y, part, 1) : part;
  }
  keep(gf, y, "cnn_out");
  if (c->post_ln_w) y = core_layer_norm(ctx, y, c->post_ln_w, c->post_ln_b, kEps);
  ggml_tensor* x = ggml_mul_mat(ctx, c->proj_w, y);
  if (c->proj_b) x = ggml_add(ctx, x, c->proj_b);
  keep(gf, x, "proj_out");
  if (c->pos_w) {
    ggml_tensor* p = positional(ctx, x, c);
    if (dump) keep(gf, p, "pos_conv_out");
    x = ggml_add(ctx, x, p);
  }
  for (size_t i = 0; i < c->enc.size(); ++i) {
    x = core_wav_encoder_layer(ctx, x, c->enc[i], static_cast<int>(h.n_heads), kEps, true, kOmniScoreRows);
    if (dump && omniasr_dumped_layer(static_cast<int>(i), static_cast<int>(c->enc.size())))
      keep(gf, x, "enc_layer_" + std::to_string(i));
  }
  x = core_layer_norm(ctx, x, c->enc_ln_w, c->enc_ln_b, kEps);
  if (c->is_llm()) {
    keep(gf, x, "enc_out");
    return x;
  }
  x = ggml_mul_mat(ctx, c->ctc_w, x);
  if (c->ctc_b) x = ggml_add(ctx, x, c->ctc_b);
  keep(gf, x, "logits");
  return x;
}

bool special(const omniasr_context* c, int32_t id) {
  const omniasr_hparams& h = c->hp;
  return id == static_cast<int32_t>(h.bos_id) || id == static_cast<int32_t>(h.eos_id) ||
         id == static_cast<int32_t>(h.pad_id) || id == static_cast<int32_t>(h.unk_id);
}

}  // namespace

int omniasr_frames(const omniasr_context* c, int n) {
  int64_t t = n;
  for (const omniasr_cnn_layer& L : c->cnn) {
    const int64_t k = L.conv_w->ne[0];
    if (t < k) return 0;
    t = (t - k) / L.stride + 1;
  }
  return static_cast<int>(t);
}

std::vector<float> omniasr_normalize(const float* samples, int n) {
  double mean = 0.0, var = 0.0;
  for (int i = 0; i < n; ++i) mean += samples[i];
  mean /= n;
  for (int i = 0; i < n; ++i) var += (samples[i] - mean) * (samples[i] - mean);
  var /= n;
  const float inv = 1.0f / std::sqrt(static_cast<float>(var) + 1e-5f), m = static_cast<float>(mean);
  std::vector<float> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = (samples[i] - m) * inv;
  return out;
}

bool omniasr_run_graph(omniasr_context* c, ggml_cgraph* gf, const std::vector<core_graph_input>& inputs,
                       int64_t& alloc_us, int64_t& compute_us, const char* tag, const char* alloc_msg,
                       const char* compute_msg) {
  const int threads = core_graph_threads(c->rt, gf);
  for (ggml_backend_t b : {c->rt.main, c->rt.cpu})
    if (b != nullptr && ggml_backend_is_cpu(b)) ggml_backend_cpu_set_n_threads(b, threads);
  int64_t t0 = ggml_time_us();
  ggml_backend_sched_reset(c->rt.sched);
  const bool allocated = ggml_backend_sched_alloc_graph(c->rt.sched, gf);
  alloc_us += ggml_time_us() - t0;
  if (!allocated) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "%s", alloc_msg);
    return false;
  }
  for (const core_graph_input& in : inputs) {
    ggml_tensor* t = ggml_graph_get_tensor(gf, in.name);
    if (t == nullptr || ggml_nbytes(t) != in.bytes) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "%s", alloc_msg);
      return false;
    }
    ggml_backend_tensor_set(t, in.data, 0, in.bytes);
  }
  t0 = ggml_time_us();
  const bool ok = ggml_backend_sched_graph_compute(c->rt.sched, gf) == GGML_STATUS_SUCCESS;
  compute_us += ggml_time_us() - t0;
  if (!ok) sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "%s", compute_msg);
  return ok;
}

std::vector<float> omniasr_encode(omniasr_context* c, const std::vector<float>& pcm, int* out_frames,
                                  omniasr_bench& bench) {
  std::vector<float> out;
  const char* dir = omniasr_dump_dir();
  const int64_t nodes = omniasr_encoder_nodes(c, static_cast<int>(pcm.size()));
  if (nodes > INT_MAX / 2 || !core_runtime_reserve_nodes(c->rt, static_cast<int>(nodes))) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kOmniTag, "no room for the encoder's graph of %zu samples", pcm.size());
    return out;
  }
  core_graph g(c->rt, c->rt.graph_nodes);
  ggml_tensor* y = build(c, g.ctx, g.gf, static_cast<int>(pcm.size()), dir != nullptr);
  bench.enc_nodes = ggml_graph_n_nodes(g.gf);
  if (c->params.verbosity >= 1)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kOmniTag, "%zu samples, computing graph...", pcm.size());
  if (!omniasr_run_graph(c, g.gf, {{"pcm", pcm.data(), pcm.size() * sizeof(float)}}, bench.enc_alloc_us,
                         bench.enc_compute_us, kOmniTag, "graph alloc failed", "graph compute failed"))
    return out;
  if (dir) {
    for (const char* name : {"cnn_out", "proj_out", "pos_conv_out"}) omniasr_dump_tensor(g.gf, dir, name);
    for (size_t i = 0; i < c->enc.size(); ++i)
      if (omniasr_dumped_layer(static_cast<int>(i), static_cast<int>(c->enc.size())))
        omniasr_dump_tensor(g.gf, dir, ("enc_layer_" + std::to_string(i)).c_str());
    omniasr_dump_tensor(g.gf, dir, "logits");
  }
  const int V = static_cast<int>(y->ne[0]), T = static_cast<int>(y->ne[1]);
  if (!c->is_llm() && c->params.verbosity >= 2) {
    for (const char* name : {"cnn_out", "proj_out", "logits"}) omniasr_tensor_stats(g.gf, name);
  }
  const int64_t t0 = ggml_time_us();
  out.resize(static_cast<size_t>(V) * static_cast<size_t>(T));
  ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
  if (c->is_llm()) bench.enc_read_us += ggml_time_us() - t0;
  if (!c->is_llm() && c->params.verbosity >= 2 && T > 0) {
    int best = 0;
    for (int v = 1; v < V; ++v)
      if (out[static_cast<size_t>(v)] > out[static_cast<size_t>(best)]) best = v;
    const int pad = static_cast<int>(c->hp.pad_id);
    sonus_log(GGML_LOG_LEVEL_INFO, "  logits frame 0: argmax=%d (%.4f), blank(%d)=%.4f\n", best,
              static_cast<double>(out[static_cast<size_t>(best)]), pad,
              pad < V ? static_cast<double>(out[static_cast<size_t>(pad)]) : 0.0);
  }
  *out_frames = T;
  return out;
}

char* omniasr_ids_text(const omniasr_context* c, const std::vector<int32_t>& ids) {
  std::string text;
  for (const int32_t id : ids) {
    if (special(c, id) || id < 0 || static_cast<size_t>(id) >= c->vocab.size()) continue;
    text += sonus::clean_token_text(c->vocab[static_cast<size_t>(id)].c_str(), sonus::TokenCleanup::kSentencePiece);
  }
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return nullptr;
  text = text.substr(first, text.find_last_not_of(' ') - first + 1);
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

char* omniasr_ctc_text(const omniasr_context* c, const float* logits, int T, int V) {
  // the blank is BOS; a pad frame separates repeats as a blank does, and is dropped from the text
  std::vector<int32_t> ids;
  for (const core_ctc_run& r : core_ctc_greedy(logits, T, V, static_cast<int>(c->hp.bos_id))) ids.push_back(r.id);
  char* text = omniasr_ids_text(c, ids);
  if (c->params.verbosity >= 1)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kOmniTag, "decoded %zu tokens → %zu chars", ids.size(),
                   text ? std::strlen(text) : size_t{0});
  return text;
}

char* omniasr_transcribe(omniasr_context* c, const float* samples, int n_samples) {
  if (c == nullptr || samples == nullptr || n_samples < 1) return nullptr;
  const int64_t start = ggml_time_us();
  omniasr_bench bench;
  if (omniasr_frames(c, n_samples) < 1) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kOmniTag, "%d samples are shorter than the feature encoder's kernels",
                   n_samples);
    return nullptr;
  }
  int64_t t0 = ggml_time_us();
  const std::vector<float> pcm = omniasr_normalize(samples, n_samples);
  bench.normalize_us = ggml_time_us() - t0;
  omniasr_dump_array(pcm.data(), pcm.size(), "pcm_norm", omniasr_dump_dir());
  int T = 0;
  const std::vector<float> out = omniasr_encode(c, pcm, &T, bench);
  if (out.empty()) return nullptr;
  if (!c->is_llm()) {
    const int V = static_cast<int>(out.size() / static_cast<size_t>(T));
    if (c->params.verbosity >= 1)
      sonus_log_from(GGML_LOG_LEVEL_INFO, kOmniTag, "logits [%d, %d], CTC decoding...", V, T);
    char* text = omniasr_ctc_text(c, out.data(), T, V);
    if (text == nullptr) {
      // no result, so the caller is told why
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kOmniTag, "no text recognised in %d frames", T);
      return nullptr;
    }
    bench.total_us = ggml_time_us() - start;
    omniasr_bench_report(bench, n_samples, c->params.verbosity);
    return text;
  }
  const int D = static_cast<int>(c->hp.d_model);
  omniasr_dump_array(out.data(), out.size(), "encoder_output", omniasr_dump_dir());
  if (c->params.verbosity >= 1)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kOmniLlmTag, "encoder done [%d, %d], running decoder...", D, T);
  char* text = omniasr_llm_decode(c, out.data(), D, T, bench, c->out_ids, c->out_probs);
  bench.total_us = ggml_time_us() - start;
  omniasr_bench_report(bench, n_samples, c->params.verbosity);
  return text;
}
