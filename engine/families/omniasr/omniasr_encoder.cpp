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

// The feature encoder over samples [from, from + n) of the input: [C_out, frames].
ggml_tensor* feature_frames(const omniasr_context* c, ggml_context* ctx, ggml_tensor* pcm, int64_t from, int64_t n) {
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

// Blocks of a run of frames: `size` frames each from frame 0, the last taking the rest, so
// none is shorter than a block unless the run is.
struct frame_blocks {
  int64_t frames, size, count;
  frame_blocks(int64_t t, int64_t b) : frames(t), size(b), count(std::max<int64_t>(1, t / b)) {}
  int64_t first(int64_t i) const { return i * size; }
  int64_t rows(int64_t i) const { return i + 1 < count ? size : frames - i * size; }
};

// What the encoder holds while it runs, in a buffer of the main backend: every frame's state
// and one layer's keys and values (the positional convolution's output before the first).
struct encoder_state {
  core_held_tensors state{1}, keys{2};  // apart: the keys go before the output is read back
  ggml_tensor* x = nullptr;             // [D, T]
  ggml_tensor* k = nullptr;             // [d, T, heads]
  ggml_tensor* vt = nullptr;            // [T, d, heads]
  bool init(const omniasr_context* c, int64_t T) {
    const int64_t D = c->hp.d_model, nh = c->hp.n_heads;
    if (state.ctx == nullptr || keys.ctx == nullptr) return false;
    x = ggml_new_tensor_2d(state.ctx, GGML_TYPE_F32, D, T);
    k = ggml_new_tensor_3d(keys.ctx, GGML_TYPE_F32, D / nh, T, nh);
    vt = ggml_new_tensor_3d(keys.ctx, GGML_TYPE_F32, T, D / nh, nh);
    return state.alloc(c->rt.main) && keys.alloc(c->rt.main);
  }
  void drop_keys() {
    if (keys.buffer) ggml_backend_buffer_free(keys.buffer);
    keys.buffer = nullptr;
  }
  // frames [first, first + n) of the state, or of the positional convolution's output
  ggml_tensor* frames(ggml_context* g, int64_t first, int64_t n) const {
    return ggml_view_2d(g, x, x->ne[0], n, x->nb[1], static_cast<size_t>(first) * x->nb[1]);
  }
  ggml_tensor* positional(ggml_context* g, int64_t first, int64_t n) const {
    return ggml_view_2d(g, k, x->ne[0], n, x->nb[1], static_cast<size_t>(first) * x->nb[1]);
  }
  std::vector<float> read(ggml_tensor* t) const { return core_tensor_values(t); }
};

void write(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* from, ggml_tensor* to) {
  ggml_build_forward_expand(gf, ggml_cpy(ctx, from, to));
}

// The encoder of one input, a graph per block of frames and stage.
struct encoder_run {
  omniasr_context* c;
  omniasr_bench& bench;
  const char* dir;  // dumps, or null
  encoder_state st;
  frame_blocks blocks;
  std::vector<float> first_cnn;  // the head of the first block's feature frames, for the statistics line
  int64_t cnn_width = 0;

  encoder_run(omniasr_context* ctx, omniasr_bench& b, const char* d, int64_t T)
      : c(ctx), bench(b), dir(d), blocks(T, omniasr_block_frames(ctx)) {}

  bool run(ggml_cgraph* gf, const std::vector<core_graph_input>& inputs) {
    return omniasr_run_graph(c, gf, inputs, bench.enc_alloc_us, bench.enc_compute_us, kOmniTag, "graph alloc failed",
                             "graph compute failed");
  }

  // The feature encoder, its norm and the projection into the state, block after block. The
  // convolutions run at the sample rate a fixed number of frames at a time, each chunk from
  // its first frame's samples on through the last one's receptive field. The layers have no
  // padding and normalise each frame alone, so a chunk's frames are the whole input's in
  // exact arithmetic (a chunk's products have other shapes than one run's, so not in the
  // last bits), the same bits on every thread count, and only a chunk's layers are alive at
  // once.
  bool features(const float* samples, int n, const omniasr_norm& norm, std::vector<float>* cnn) {
    int64_t field = 0, S = 0;
    frame_span(c, field, S);
    const int64_t T = blocks.frames;
    std::vector<float> pcm;
    for (int64_t b = 0; b < blocks.count; ++b) {
      const int64_t f_first = blocks.first(b), f_end = f_first + blocks.rows(b);
      const int64_t from = f_first * S, to = f_end < T ? (f_end - 1) * S + field : n;
      pcm.resize(static_cast<size_t>(to - from));
      for (int64_t i = from; i < to; ++i) pcm[static_cast<size_t>(i - from)] = (samples[i] - norm.mean) * norm.inv;
      core_graph g(c->rt, c->rt.graph_nodes);
      ggml_tensor* in = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, to - from, 1);
      ggml_set_name(in, "pcm");
      ggml_set_input(in);
      ggml_tensor* y = nullptr;
      for (int64_t f0 = f_first; f0 < f_end; f0 += kOmniChunkFrames) {
        const int64_t at = f0 * S, m = std::min<int64_t>(kOmniChunkFrames, f_end - f0);
        const int64_t len = f0 + m < T ? (m - 1) * S + field : n - at;
        ggml_tensor* part = feature_frames(c, g.ctx, in, at - from, len);
        y = y ? ggml_concat(g.ctx, y, part, 1) : part;
      }
      const bool look = cnn != nullptr || (b == 0 && !c->is_llm() && c->params.verbosity >= 2);
      if (look) keep(g.gf, y, "cnn_out");
      if (c->post_ln_w) y = core_layer_norm(g.ctx, y, c->post_ln_w, c->post_ln_b, kEps);
      ggml_tensor* x = ggml_mul_mat(g.ctx, c->proj_w, y);
      if (c->proj_b) x = ggml_add(g.ctx, x, c->proj_b);
      write(g.ctx, g.gf, x, st.frames(g.ctx, f_first, f_end - f_first));
      if (!run(g.gf, {{"pcm", pcm.data(), pcm.size() * sizeof(float)}})) return false;
      if (look) {
        const std::vector<float> v = st.read(ggml_graph_get_tensor(g.gf, "cnn_out"));
        if (cnn) cnn->insert(cnn->end(), v.begin(), v.end());
        if (b == 0) first_cnn.assign(v.begin(), v.begin() + std::min<size_t>(v.size(), 10));
        cnn_width = y->ne[0];
      }
    }
    return true;
  }

  // The grouped positional convolution, block after block, into the keys' room (they are not
  // yet needed), then added to the state: each block reads the frames its kernel reaches on
  // both sides, zeros past the input's ends as one run pads them, and computes the columns
  // one run computes for it (the last block the one past the input that an even kernel gives),
  // its products a fixed number of frames at a time on the grid of one run.
  bool positional() {
    const int64_t D = c->hp.d_model, T = blocks.frames, K = c->pos_w->ne[0], pad = K / 2;
    const int groups = static_cast<int>(D / c->pos_w->ne[1]);
    const int64_t outputs = T + 2 * pad - K + 1;
    for (int64_t b = 0; b < blocks.count; ++b) {
      const int64_t t0 = blocks.first(b), rows = blocks.rows(b);
      const int64_t cols = b + 1 < blocks.count ? rows : outputs - t0;
      const int64_t lo = std::max<int64_t>(0, t0 - pad), hi = std::min(T, t0 + cols - 1 + K - pad);
      core_graph g(c->rt, c->rt.graph_nodes);
      ggml_tensor* x = ggml_cont(g.ctx, ggml_transpose(g.ctx, st.frames(g.ctx, lo, hi - lo)));
      const int64_t front = lo - (t0 - pad), back = t0 + cols - 1 + K - pad - hi;
      if (front > 0 || back > 0)
        x = ggml_pad_ext(g.ctx, x, static_cast<int>(front), static_cast<int>(back), 0, 0, 0, 0, 0, 0);
      const std::vector<ggml_tensor*> parts =
          core_grouped_conv_frames(g.ctx, x, c->pos_w, groups, 0, 0, rows, kOmniPositionalColumns);
      ggml_tensor* y = parts[0];
      for (size_t i = 1; i < parts.size(); ++i) y = ggml_concat(g.ctx, y, parts[i], 0);
      write(g.ctx, g.gf, core_gelu_tanh(g.ctx, ggml_add(g.ctx, y, c->pos_b)), st.positional(g.ctx, t0, rows));
      if (!run(g.gf, {})) return false;
    }
    if (dir) omniasr_dump_frames(dir, "pos_conv_out", st.read(st.k).data(), D, T);
    for (int64_t b = 0; b < blocks.count; ++b) {
      core_graph g(c->rt, c->rt.graph_nodes);
      ggml_tensor* x = st.frames(g.ctx, blocks.first(b), blocks.rows(b));
      write(g.ctx, g.gf, ggml_add(g.ctx, x, st.positional(g.ctx, blocks.first(b), blocks.rows(b))), x);
      if (!run(g.gf, {})) return false;
    }
    return true;
  }

  // One layer: every block's keys and values first, then each block's rows over all of
  // them, written over the state in place (its keys are all taken by then).
  bool layer(const core_wav_layer& L) {
    const int nh = static_cast<int>(c->hp.n_heads);
    for (int64_t b = 0; b < blocks.count; ++b) {
      const int64_t t0 = blocks.first(b), rows = blocks.rows(b);
      core_graph g(c->rt, c->rt.graph_nodes);
      const core_wav_keys kv = core_wav_layer_keys(g.ctx, st.frames(g.ctx, t0, rows), L, nh, kEps, true);
      write(g.ctx, g.gf, kv.k,
            ggml_view_3d(g.ctx, st.k, st.k->ne[0], rows, nh, st.k->nb[1], st.k->nb[2],
                         static_cast<size_t>(t0) * st.k->nb[1]));
      write(g.ctx, g.gf, kv.vt,
            ggml_view_3d(g.ctx, st.vt, rows, st.vt->ne[1], nh, st.vt->nb[1], st.vt->nb[2],
                         static_cast<size_t>(t0) * sizeof(float)));
      if (!run(g.gf, {})) return false;
    }
    for (int64_t b = 0; b < blocks.count; ++b) {
      core_graph g(c->rt, c->rt.graph_nodes);
      ggml_tensor* x = st.frames(g.ctx, blocks.first(b), blocks.rows(b));
      write(g.ctx, g.gf, core_wav_layer_rows(g.ctx, x, L, nh, kEps, true, {st.k, st.vt}, kOmniScoreRows), x);
      if (!run(g.gf, {})) return false;
    }
    return true;
  }

  // The final norm into the state, and for CTC models the head's logits [V, T] into `logits`.
  bool head(std::vector<float>* logits) {
    for (int64_t b = 0; b < blocks.count; ++b) {
      const int64_t t0 = blocks.first(b), rows = blocks.rows(b);
      core_graph g(c->rt, c->rt.graph_nodes);
      ggml_tensor* x = st.frames(g.ctx, t0, rows);
      ggml_tensor* y = core_layer_norm(g.ctx, x, c->enc_ln_w, c->enc_ln_b, kEps);
      if (logits) {
        y = ggml_mul_mat(g.ctx, c->ctc_w, y);
        if (c->ctc_b) y = ggml_add(g.ctx, y, c->ctc_b);
        keep(g.gf, y, "logits");
      } else {
        write(g.ctx, g.gf, y, x);
      }
      if (!run(g.gf, {})) return false;
      if (logits) {
        const size_t V = static_cast<size_t>(y->ne[0]);
        if (logits->empty()) logits->resize(V * static_cast<size_t>(blocks.frames));
        ggml_backend_tensor_get(y, logits->data() + static_cast<size_t>(t0) * V, 0, V * rows * sizeof(float));
      }
    }
    return true;
  }
};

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

omniasr_norm omniasr_norm_of(const float* samples, int n) {
  double mean = 0.0, var = 0.0;
  for (int i = 0; i < n; ++i) mean += samples[i];
  mean /= n;
  for (int i = 0; i < n; ++i) var += (samples[i] - mean) * (samples[i] - mean);
  var /= n;
  return {static_cast<float>(mean), 1.0f / std::sqrt(static_cast<float>(var) + 1e-5f)};
}

std::vector<float> omniasr_normalize(const float* samples, int n) {
  const omniasr_norm s = omniasr_norm_of(samples, n);
  std::vector<float> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = (samples[i] - s.mean) * s.inv;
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

int64_t omniasr_block_frames(const omniasr_context* c) {
  constexpr int64_t tile = kOmniBlockFrames;
  const int64_t asked = std::clamp<int64_t>(c->encoder_block, 1, int64_t{1} << 40);
  return (asked + tile - 1) / tile * tile;
}

std::vector<float> omniasr_encode_samples(omniasr_context* c, const float* samples, int n, const omniasr_norm& norm,
                                          int* out_frames, omniasr_bench& bench) {
  std::vector<float> out;
  const char* dir = omniasr_dump_dir();
  const int64_t nodes = omniasr_encoder_nodes(c, n);
  if (nodes > INT_MAX / 2 || !core_runtime_reserve_nodes(c->rt, static_cast<int>(nodes))) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kOmniTag, "no room for the encoder's graph of %d samples", n);
    return out;
  }
  const int64_t T = omniasr_frames(c, n);
  encoder_run e(c, bench, dir, T);
  if (!e.st.init(c, T)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kOmniTag, "graph alloc failed");
    return out;
  }
  if (c->params.verbosity >= 1) sonus_log_from(GGML_LOG_LEVEL_INFO, kOmniTag, "%d samples, computing graph...", n);
  const int64_t D = c->hp.d_model;
  std::vector<float> cnn;
  if (!e.features(samples, n, norm, dir ? &cnn : nullptr)) return out;
  if (dir) {
    omniasr_dump_frames(dir, "cnn_out", cnn.data(), static_cast<int64_t>(cnn.size()) / T, T);
    omniasr_dump_frames(dir, "proj_out", e.st.read(e.st.x).data(), D, T);
  }
  std::vector<float> proj_head;
  if (!c->is_llm() && c->params.verbosity >= 2) {
    proj_head.resize(std::min<size_t>(10, static_cast<size_t>(D * T)));
    ggml_backend_tensor_get(e.st.x, proj_head.data(), 0, proj_head.size() * sizeof(float));
  }
  if (c->pos_w && !e.positional()) return out;
  for (size_t i = 0; i < c->enc.size(); ++i) {
    if (!e.layer(c->enc[i])) return out;
    if (dir && omniasr_dumped_layer(static_cast<int>(i), static_cast<int>(c->enc.size())))
      omniasr_dump_frames(dir, ("enc_layer_" + std::to_string(i)).c_str(), e.st.read(e.st.x).data(), D, T);
  }
  e.st.drop_keys();
  std::vector<float> logits;
  if (!e.head(c->is_llm() ? nullptr : &logits)) return out;
  const int64_t t0 = ggml_time_us();
  if (c->is_llm()) {
    out = e.st.read(e.st.x);
    bench.enc_read_us += ggml_time_us() - t0;
  } else {
    out = std::move(logits);
  }
  const int V = static_cast<int>(out.size() / static_cast<size_t>(T));
  if (!c->is_llm()) {
    if (dir) omniasr_dump_frames(dir, "logits", out.data(), V, T);
    if (c->params.verbosity >= 2) {
      omniasr_values_stats("cnn_out", e.first_cnn.data(), e.first_cnn.size(), e.cnn_width, T);
      omniasr_values_stats("proj_out", proj_head.data(), proj_head.size(), D, T);
      omniasr_values_stats("logits", out.data(), std::min<size_t>(10, out.size()), V, T);
    }
  }
  bench.enc_nodes = static_cast<int>(std::min<int64_t>(nodes, INT_MAX));
  if (!c->is_llm() && c->params.verbosity >= 2 && T > 0) {
    int best = 0;
    for (int v = 1; v < V; ++v)
      if (out[static_cast<size_t>(v)] > out[static_cast<size_t>(best)]) best = v;
    const int pad = static_cast<int>(c->hp.pad_id);
    sonus_log(GGML_LOG_LEVEL_INFO, "  logits frame 0: argmax=%d (%.4f), blank(%d)=%.4f\n", best,
              static_cast<double>(out[static_cast<size_t>(best)]), pad,
              pad < V ? static_cast<double>(out[static_cast<size_t>(pad)]) : 0.0);
  }
  *out_frames = static_cast<int>(T);
  return out;
}

std::vector<float> omniasr_encode(omniasr_context* c, const std::vector<float>& pcm, int* out_frames,
                                  omniasr_bench& bench) {
  return omniasr_encode_samples(c, pcm.data(), static_cast<int>(pcm.size()), omniasr_norm{}, out_frames, bench);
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
  // the samples are normalised a block at a time as the encoder reads them
  int64_t t0 = ggml_time_us();
  const omniasr_norm norm = omniasr_norm_of(samples, n_samples);
  bench.normalize_us = ggml_time_us() - t0;
  if (const char* dir = omniasr_dump_dir()) {
    const std::vector<float> pcm = omniasr_normalize(samples, n_samples);
    omniasr_dump_array(pcm.data(), pcm.size(), "pcm_norm", dir);
  }
  int T = 0;
  const std::vector<float> out = omniasr_encode_samples(c, samples, n_samples, norm, &T, bench);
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
