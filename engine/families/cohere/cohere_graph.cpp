// cohere-transcribe features, encoder graph (subsampling, conformer layers with
// relative-position attention, the cross-attention keys and values of every decoder
// layer) and the decoder graph with its forward pass over the self-attention cache.

#include <ggml-backend.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/core/mel.h"
#include "engine/core/sonus_log.h"
#include "engine/families/cohere/cohere_impl.h"

namespace {

// Turns samples into log-mel features, runs an encoder graph over them, and runs decoder graphs
// that read what the encoder left behind. cohere_encode stores the cross-attention keys and values
// of the decoder layers in the context, so it has to succeed before cohere_decoder_forward, which
// returns nothing while that cache is empty. A decoder pass writes its own positions into the
// self-attention cache and attends to the earlier ones, so offsets must continue from what is
// already there. Both passes add their times to the context's timings. Environment variables
// switch on debug prints and an operation profile.
double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The decoder's intermediates that COHERE_DEBUG prints: after emb_ln, after layer 0's
// self-attention and after its cross-attention.
constexpr const char* kDebugRows[3] = {"dec_embed_norm", "dec_l0_self", "dec_l0_cross"};

// Any value switches it on, even an empty one, because the test is for presence. The environment
// is read again at every call.
bool debug_on() { return std::getenv("COHERE_DEBUG") != nullptr; }

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, const core_affine& l) { return core_linear(ctx, x, l); }

// [d, T] as heads [head_dim, T, heads], contiguous.
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, int64_t hd, int64_t H) {
  // With 8 heads of 128, [1024, T] is viewed as [128, 8, T] and the permute swaps the last two
  // axes to [128, T, 8]. The permute changes strides alone, so ggml_cont makes the copy that is
  // laid out in that order.
  return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, hd, H, x->ne[1]), 0, 2, 1, 3));
}

void debug_shape(const char* name, const ggml_tensor* t) {
  // Null is accepted because callers pass the result of a graph lookup by name, which may find
  // nothing.
  if (t == nullptr) {
    std::printf("%-25s: NULL\n", name);
  } else {
    std::printf("%-25s: shape [%4ld, %4ld, %4ld, %4ld] type %d\n", name, static_cast<long>(t->ne[0]),
                static_cast<long>(t->ne[1]), static_cast<long>(t->ne[2]), static_cast<long>(t->ne[3]),
                static_cast<int>(t->type));
  }
  std::fflush(stdout);
}

// COHERE_PROF: every encoder operation timed into one of eight buckets.
struct OpProfile {
  // The order must match the indices that bucket() returns, and ms and count are sized to it.
  static constexpr const char* kNames[8] = {"mul_mat", "soft_max",   "norm",       "cont",
                                            "im2col",  "conv_2d_dw", "add/mul/sc", "other"};
  double ms[8] = {};
  int count[8] = {};
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();

  static int bucket(ggml_op op) {
    switch (op) {
      case GGML_OP_MUL_MAT:
        return 0;
      case GGML_OP_SOFT_MAX:
        return 1;
      case GGML_OP_NORM:
      case GGML_OP_RMS_NORM:
        return 2;
      case GGML_OP_CONT:
        return 3;
      case GGML_OP_IM2COL:
      case GGML_OP_IM2COL_3D:
        return 4;
      case GGML_OP_CONV_2D_DW:
        return 5;
      case GGML_OP_ADD:
      case GGML_OP_MUL:
      case GGML_OP_SCALE:
        return 6;
      default:
        return 7;
    }
  }
  // The scheduler calls this twice for a node: first with ask set, where returning true requests a
  // callback for that node, then after computing it, where true means carry on. Asking for every
  // node makes the scheduler compute them one at a time, which gives separate times but slows the
  // encoder down.
  static bool observe(ggml_tensor* t, bool ask, void* user) {
    auto* p = static_cast<OpProfile*>(user);
    if (ask) {
      p->last = std::chrono::steady_clock::now();
      return true;
    }
    const int b = bucket(t->op);
    // The interval since the ask call is this node's own compute time.
    p->ms[b] += ms_since(p->last);
    ++p->count[b];
    p->last = std::chrono::steady_clock::now();
    return true;
  }
  void report() const {
    double total = 0;
    for (double v : ms) total += v;
    sonus_log(GGML_LOG_LEVEL_INFO, "cohere: -------- encoder op profile (COHERE_PROF) --------\n");
    // The share is guarded because a run that observed no node has a total of zero.
    for (int i = 0; i < 8; ++i)
      sonus_log(GGML_LOG_LEVEL_INFO, "cohere:  %-12s  %7.1f ms  %5.1f%%  n=%d\n", kNames[i], ms[i],
                total > 0 ? 100.0 * ms[i] / total : 0.0, count[i]);
    sonus_log(GGML_LOG_LEVEL_INFO, "cohere:  %-12s  %7.1f ms  (measured sum; real enc may differ due to overhead)\n",
              "TOTAL", total);
    sonus_log(GGML_LOG_LEVEL_INFO, "cohere: -------------------------------------------------------\n");
  }
};

}  // namespace

std::vector<float> cohere_compute_features(const cohere_context* c, const float* samples, int n, const float* filters,
                                           const float* window, int* n_frames) {
  const cohere_hparams& h = c->hp;
  // The FFT has n_fft / 2 + 1 distinct bins for real input, so an n_fft of 512 needs filters with
  // 257 columns. The window must hold win_length values.
  const core_mel_params p =
      fastconformer_mel_params(static_cast<int>(h.n_fft), static_cast<int>(h.hop_length),
                               static_cast<int>(h.win_length), static_cast<int>(h.n_mels), c->rt.n_threads);
  int T = 0;
  std::vector<float> f = core_mel_spectrogram(samples, n, window, static_cast<int>(h.win_length), filters,
                                              static_cast<int>(h.n_fft / 2 + 1), core_fft_scratch, p, &T);
  *n_frames = T;
  // Values are laid out by frame, so mel m of frame t sits at t * n_mels + m; the five-by-five
  // minimum keeps these fixed indices inside the vector.
  if (debug_on() && T >= 5 && h.n_mels >= 5) {
    const size_t M = h.n_mels;
    std::printf("cohere: mel m=0, t=0..4: [%.4f, %.4f, %.4f, %.4f, %.4f]\n", f[0], f[M], f[2 * M], f[3 * M], f[4 * M]);
    std::printf("cohere: mel t=0, m=0..4: [%.4f, %.4f, %.4f, %.4f, %.4f]\n", f[0], f[1], f[2], f[3], f[4]);
    std::fflush(stdout);
  }
  return f;
}

void cohere_build_encoder(cohere_context* c, ggml_context* ctx, ggml_cgraph* gf, int T_mel) {
  const cohere_hparams& h = c->hp;
  const cohere_weights& w = c->w;
  // Relative offsets run from T - 1 down to -(T - 1), hence 2T - 1 position rows. For 3000 feature
  // frames, T is 2999 / 8 + 1 = 375 and there are 749 rows. cohere_encode derives the input from
  // the same function, so the two sizes agree.
  const int64_t d = h.enc_d_model, T = cohere_encoder_frames(T_mel);
  ggml_tensor* mel = core_graph_in(ctx, GGML_TYPE_F32, "mel", h.n_mels, T_mel);
  ggml_tensor* pos = core_graph_in(ctx, GGML_TYPE_F32, "pos_enc", d, 2 * T - 1);

  ggml_tensor* x = fastconformer_subsampling(ctx, mel, w.pre, kCohereSubsampleChannels);
  if (debug_on()) debug_shape("after_flatten", x);

  const float scale = 1.0f / std::sqrt(static_cast<float>(h.enc_head_dim));
  // The position table is built once and shared; inside the loop each layer projects it with its
  // own pos_w.
  ggml_tensor* table = core_rel_pos_table(ctx, pos, scale);
  for (const cohere_enc_layer& L : w.enc) {
    x = core_conformer_ffn_half(ctx, x, L.ff1, kCohereNormEps);
    ggml_tensor* a = core_layer_norm_fused(ctx, x, L.attn_norm_w, L.attn_norm_b, kCohereNormEps);
    ggml_tensor* p = ggml_mul_mat(ctx, L.pos_w, table);
    ggml_tensor* o = core_rel_pos_flash_attention(ctx, linear(ctx, a, L.q), linear(ctx, a, L.k), linear(ctx, a, L.v), p,
                                                  L.pos_bias_u, L.pos_bias_v, static_cast<int>(h.enc_n_heads), scale);
    // The output weight is applied by hand and its bias passed on to core_residual, so calling
    // linear() here would count the bias twice.
    x = core_residual(ctx, x, ggml_mul_mat(ctx, L.out.w, o), L.out.b, 1.0f);
    x = core_conformer_conv_add(ctx, x, L.conv, kCohereNormEps);
    x = core_conformer_ffn_half(ctx, x, L.ff2, kCohereNormEps);
    x = core_layer_norm_fused(ctx, x, L.out_norm_w, L.out_norm_b, kCohereNormEps);
  }
  ggml_tensor* enc = linear(ctx, x, w.proj);
  core_graph_out(gf, enc, "enc_out");
  const int64_t hd = h.dec_head_dim, H = h.dec_n_heads;
  // These depend on the encoder output alone, so computing them here once spares every decoder
  // step the work. The names are a contract with cohere_encode, which looks them up by the same
  // pattern.
  for (size_t l = 0; l < w.dec.layers.size(); ++l) {
    core_graph_out(gf, heads(ctx, linear(ctx, enc, w.dec.layers[l].ca_k), hd, H), "ck_" + std::to_string(l));
    core_graph_out(gf, heads(ctx, linear(ctx, enc, w.dec.layers[l].ca_v), hd, H), "cv_" + std::to_string(l));
  }
}

bool cohere_encode(cohere_context* c, const float* features, int T_mel, int* T_enc) {
  const cohere_hparams& h = c->hp;
  cohere_timings& tm = c->timings;
  auto t0 = std::chrono::steady_clock::now();
  core_graph g(c->rt, 8192);
  cohere_build_encoder(c, g.ctx, g.gf, T_mel);
  // Times accumulate until cohere_transcribe_ex resets them, while the node count is overwritten.
  tm.enc_build_ms += ms_since(t0);
  tm.enc_nodes = ggml_graph_n_nodes(g.gf);
  if (c->params.verbosity >= 2)
    sonus_log(GGML_LOG_LEVEL_INFO, "cohere: enc graph built       nodes=%d  %.1f ms\n", tm.enc_nodes, tm.enc_build_ms);
  const int T = cohere_encoder_frames(T_mel);
  const std::vector<float> pos = core_rel_pos_sinusoids(static_cast<int>(h.enc_d_model), T);
  OpProfile profile;
  const bool prof = std::getenv("COHERE_PROF") != nullptr;
  // The scheduler keeps a raw pointer to the local profile, so the callback is removed right after
  // the compute, before the failure return as well.
  if (prof) ggml_backend_sched_set_eval_callback(c->rt.sched, OpProfile::observe, &profile);
  t0 = std::chrono::steady_clock::now();
  const bool ok = core_runtime_compute(c->rt, g.gf,
                                       {{"mel", features, static_cast<size_t>(T_mel) * h.n_mels * sizeof(float)},
                                        {"pos_enc", pos.data(), pos.size() * sizeof(float)}},
                                       "encoder");
  tm.enc_compute_ms += ms_since(t0);
  if (prof) ggml_backend_sched_set_eval_callback(c->rt.sched, nullptr, nullptr);
  if (!ok) return false;
  if (prof) profile.report();
  if (c->params.verbosity >= 2)
    sonus_log(GGML_LOG_LEVEL_INFO, "cohere: enc compute done      %.1f ms\n", tm.enc_compute_ms);
  ggml_tensor* enc = ggml_graph_get_tensor(g.gf, "enc_out");
  if (enc == nullptr) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "error: enc_out tensor not found\n");
    return false;
  }
  *T_enc = static_cast<int>(enc->ne[1]);

  // the cross-attention cache of this call: F16 keys and values per layer
  t0 = std::chrono::steady_clock::now();
  const size_t L = c->w.dec.layers.size();
  // Sized by the frame count read from the encoder's real output rather than by the formula.
  if (!core_cross_kv_alloc(c->cross, c->rt.main, L, h.dec_head_dim, *T_enc, h.dec_n_heads)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kCohereTag, "cannot allocate the cross-attention cache");
    return false;
  }
  // The graph's outputs live in scheduler memory that the next graph may reuse, so they have to be
  // stored before any decoder pass runs.
  for (size_t l = 0; l < L; ++l) {
    const std::string kn = "ck_" + std::to_string(l), vn = "cv_" + std::to_string(l);
    ggml_tensor* k = ggml_graph_get_tensor(g.gf, kn.c_str());
    ggml_tensor* v = ggml_graph_get_tensor(g.gf, vn.c_str());
    if (k == nullptr || v == nullptr) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "error: cross-KV tensor %s or %s not found\n", kn.c_str(), vn.c_str());
      return false;
    }
    core_cross_kv_store(c->cross, l, k, v);
  }
  tm.cross_kv_ms += ms_since(t0);
  return true;
}

void cohere_build_decoder(cohere_context* c, ggml_context* ctx, ggml_cgraph* gf, int n, int offset) {
  const bool debug = debug_on();
  if (debug) std::printf("\n--- cohere_build_graph_decoder: n_tokens=%d, offset=%d ---\n", n, offset);
  // The capture flag decides whether the cross-attention weights become an output that can be read
  // after the pass.
  core_cross_decoder_graph(ctx, gf, c->w.dec, c->kv, c->cross, n, offset, c->capture);
  if (!debug) return;
  for (const char* name : {"Qcur", "Kcur", "Vcur"}) debug_shape(name, ggml_graph_get_tensor(gf, name));
  debug_shape("layer_0_out", ggml_graph_get_tensor(gf, "dec_l0_out"));
  // the printed intermediates must survive the allocator, which reuses what is not an output
  for (const char* name : kDebugRows)
    if (ggml_tensor* t = ggml_graph_get_tensor(gf, name)) ggml_set_output(t);
}

std::vector<float> cohere_decoder_forward(cohere_context* c, const int32_t* ids, int n, int offset) {
  std::vector<float> logits;
  // An empty vector is the answer to each refusal: no tokens, a negative offset, no room in the
  // self-attention cache, or no encoder run yet.
  if (n < 1 || offset < 0 || !core_kv_cache_fits(c->kv, kCohereTag, offset, n) || c->cross.k.empty()) return logits;
  cohere_timings& tm = c->timings;
  auto t0 = std::chrono::steady_clock::now();
  core_graph g(c->rt, 4096);
  cohere_build_decoder(c, g.ctx, g.gf, n, offset);
  tm.dec_build_ms += ms_since(t0);
  const int nodes = ggml_graph_n_nodes(g.gf);
  // The first call of a transcription is the prompt and the second is the first single-token step;
  // later node counts are not recorded.
  if (tm.dec_calls == 0) tm.dec_nodes_prompt = nodes;
  if (tm.dec_calls == 1) tm.dec_nodes_step = nodes;
  ++tm.dec_calls;
  const core_cross_decoder_inputs inputs(ids, n, offset);
  // Ids index the embedding table, so a bad one must stop the pass before it is computed.
  for (int i = 0; i < n; ++i)
    if (ids[i] < 0 || static_cast<uint32_t>(ids[i]) >= c->hp.vocab_size) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kCohereTag, "token id %d outside the vocabulary", ids[i]);
      return logits;
    }
  t0 = std::chrono::steady_clock::now();
  const bool ok = core_runtime_compute(c->rt, g.gf, inputs.list, "decoder");
  const double compute = ms_since(t0);
  tm.dec_compute_ms += compute;
  // Zero means no minimum yet. The prompt pass takes part in both extremes.
  tm.dec_min_ms = tm.dec_min_ms == 0 ? compute : std::min(tm.dec_min_ms, compute);
  tm.dec_max_ms = std::max(tm.dec_max_ms, compute);
  if (!ok) return logits;
  // Moved on only after a successful compute: a 9-token prompt at offset 0 gives 9, and the next
  // token at offset 9 gives 10.
  c->kv.n_past = offset + n;  // what a branch snapshot holds
  t0 = std::chrono::steady_clock::now();
  ggml_tensor* out = ggml_graph_node(g.gf, -1);
  logits.resize(static_cast<size_t>(ggml_nelements(out)));
  ggml_backend_tensor_get(out, logits.data(), 0, logits.size() * sizeof(float));
  const size_t V = c->hp.vocab_size;
  if (offset == 0 && debug_on()) {
    const char* labels[] = {"emb_ln", "sa_li0", "ca_li0"};
    for (int i = 0; i < 3; ++i) {
      ggml_tensor* t = ggml_graph_get_tensor(g.gf, kDebugRows[i]);
      float v[5] = {};
      // The five values stay zero when the tensor is missing or too small.
      if (t && ggml_nelements(t) >= 5) ggml_backend_tensor_get(t, v, 0, sizeof v);
      std::printf("cohere: step 0 (prompt) h[0] after %s: [%.4f, %.4f, %.4f, %.4f, %.4f]\n", labels[i], v[0], v[1],
                  v[2], v[3], v[4]);
    }
    // Logits are stored by position, so the last V values belong to the final prompt token, the
    // one that predicts the first output.
    const float* last = logits.data() + (logits.size() - V);
    size_t top = 0;
    for (size_t i = 1; i < V; ++i)
      if (last[i] > last[top]) top = i;
    std::printf("cohere: step 0 (prompt) top_tok: %d, logit: %.4f, tok_749_logit: %.4f\n", static_cast<int>(top),
                last[top], V > 749 ? last[749] : 0.0f);
    std::fflush(stdout);
  }
  // Prompt passes of several tokens leave no row; a single-token step leaves one. The row captured
  // while feeding token k therefore belongs to the prediction of token k + 1, which the time
  // alignment relies on.
  if (c->capture && n == 1) core_cross_decoder_take_capture(g.gf, c->capture_T, c->capture_heads, c->captured);
  tm.dec_get_ms += ms_since(t0);
  return logits;
}
