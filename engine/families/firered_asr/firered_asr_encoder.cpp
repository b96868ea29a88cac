// firered-asr front end and encoder: Kaldi-style filterbank features normalised by the
// file's statistics, then one graph of the two stride-2 convolutions, the projection and
// the conformer layers (relative-position attention over a window of the file's table),
// with the decoder's cross-attention keys and values at its end.

#include <ggml-backend.h>

#include <climits>
#include <cmath>

#include "engine/core/mel.h"
#include "engine/core/sonus_log.h"
#include "engine/core/whisper_encoder.h"
#include "engine/families/firered_asr/firered_asr_impl.h"

namespace {

// Turns PCM into encoder states in steps that run in order: firered_asr_fbank makes the features,
// firered_asr_subsampler_input normalises them and appends the zero rows, and firered_asr_encode
// runs the network on the result. The last two take the same T, counted without the zero rows.
// firered_asr_encode has build lay out one graph, runs it, then picks the results out by tensor
// name. What the decoder attends to is left in the context's cross cache, not in the returned
// encoding.
constexpr int kWindow = 400, kHop = 160;

// [d, T] → [head_dim, T, heads], contiguous, as the cross-attention cache keeps it.
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, int64_t hd, int64_t H) {
  // The permute only swaps strides, so ggml_cont is what lays the values out in the new order. hd
  // · H must equal x's width.
  return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, hd, H, x->ne[1]), 0, 2, 1, 3));
}

ggml_tensor* conv_relu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  x = core_conv2d_f32(ctx, w, x, 2, 0);  // [F, T, channels]
  // One bias per channel, shaped 1 × 1 × channels so that it broadcasts over frequency and time.
  if (b) x = ggml_add(ctx, x, ggml_reshape_3d(ctx, b, 1, 1, b->ne[0]));
  return ggml_relu(ctx, x);
}

void build(const firered_asr_context* c, ggml_context* ctx, ggml_cgraph* gf, int T) {
  const firered_hparams& h = c->hp;
  const int T_sub = firered_asr_sub_frames(T);
  ggml_tensor* in = core_graph_in(ctx, GGML_TYPE_F32, "feat", kFireredMels, T + kFireredZeroFrames);
  ggml_tensor* x = ggml_reshape_4d(ctx, in, kFireredMels, T + kFireredZeroFrames, 1, 1);
  x = conv_relu(ctx, x, c->conv0_w, c->conv0_b);
  x = conv_relu(ctx, x, c->conv2_w, c->conv2_b);  // [19, T_sub, 32]
  // each frame channel-major: channel c at frequency f is value c·19 + f
  x = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3)), kFireredSubWidth, T_sub);
  core_graph_out(gf, x, "sub_out");
  x = core_linear(ctx, x, c->proj);

  // rows R/2 − T_sub + 1 … R/2 + T_sub − 1 of the table: offsets −(T_sub − 1) … T_sub − 1
  const int64_t R = c->enc_pe->ne[1], first = R / 2 - T_sub + 1;
  ggml_tensor* pe = ggml_view_2d(ctx, c->enc_pe, h.d_model, 2 * T_sub - 1, c->enc_pe->nb[1],
                                 static_cast<size_t>(first) * c->enc_pe->nb[1]);
  if (pe->type != GGML_TYPE_F32) pe = ggml_cast(ctx, pe, GGML_TYPE_F32);
  const float scale = 1.0f / std::sqrt(static_cast<float>(h.head_dim));
  for (const firered_enc_layer& L : c->enc) {
    // The half-step feed-forward adds its own residual and returns the new x, while the attention
    // and convolution results below are added to x here. Mixing up the two would drop or double a
    // residual.
    x = core_conformer_ffn_half(ctx, x, L.ffn1, kFireredEps);
    ggml_tensor* q = ggml_mul_mat(ctx, L.w_qs, core_layer_norm(ctx, x, L.ln_q, kFireredEps));
    ggml_tensor* k = ggml_mul_mat(ctx, L.w_ks, core_layer_norm(ctx, x, L.ln_k, kFireredEps));
    ggml_tensor* v = ggml_mul_mat(ctx, L.w_vs, core_layer_norm(ctx, x, L.ln_v, kFireredEps));
    ggml_tensor* p = ggml_mul_mat(ctx, L.lin_pos, pe);
    ggml_tensor* a = core_rel_pos_attention(ctx, q, k, v, p, L.pos_bias_u, L.pos_bias_v, h.n_head, scale);
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, L.fc, a));
    x = ggml_add(ctx, x, core_conformer_conv_build(ctx, x, L.conv, kFireredEps));
    x = core_conformer_ffn_half(ctx, x, L.ffn2, kFireredEps);
    x = core_layer_norm(ctx, x, L.ln, kFireredEps);
  }
  core_graph_out(gf, x, "enc_out");
  if (!c->has_decoder) return;
  const int64_t H = c->dec.n_heads, hd = c->dec.head_dim;
  for (size_t l = 0; l < c->dec.layers.size(); ++l) {
    // firered_asr_encode looks these outputs up by the same ck_ and cv_ names, so both places must
    // change together.
    core_graph_out(gf, heads(ctx, core_linear(ctx, x, c->dec.layers[l].ca_k), hd, H), "ck_" + std::to_string(l));
    core_graph_out(gf, heads(ctx, core_linear(ctx, x, c->dec.layers[l].ca_v), hd, H), "cv_" + std::to_string(l));
  }
}

std::vector<float> read_output(ggml_cgraph* gf, const char* name) {
  const ggml_tensor* t = ggml_graph_get_tensor(gf, name);
  // A name the graph lacks gives an empty vector. The size assumes F32 values, and the read makes
  // sense only after the graph has run.
  std::vector<float> out(t ? static_cast<size_t>(ggml_nelements(t)) : 0);
  if (t) ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
  return out;
}

}  // namespace

std::vector<float> firered_asr_fbank(const firered_asr_context* c, const float* pcm, int n, int* T) {
  *T = 0;
  if (pcm == nullptr || n < 1) return {};
  // 241 to 399 samples make one frame, zero-padded to a whole window
  std::vector<float> padded;
  // padded is declared outside this branch because pcm points into it until core_fbank returns.
  // 240 samples or fewer are passed on unpadded and give no frame.
  if (n > kWindow - kHop && n < kWindow) {
    padded.assign(pcm, pcm + n);
    padded.resize(kWindow, 0.0f);
    pcm = padded.data();
    n = kWindow;
  }
  core_fbank_params fp;
  fp.n_mels = kFireredMels;
  fp.fmin = 20.0f;
  fp.fmax = 8000.0f;
  fp.window_type = 0;  // Povey
  std::vector<float> f = core_fbank(pcm, n, fp, T);
  if (*T < 1) return {};
  const int v = c->params.verbosity;
  if (v > 0) sonus_log(GGML_LOG_LEVEL_INFO, "firered_asr: %d fbank frames\n", *T);
  if (v > 1 && *T > 100)
    for (const int t : {0, 100}) {
      const float* r = f.data() + static_cast<size_t>(t) * kFireredMels;
      sonus_log(GGML_LOG_LEVEL_INFO, "  fbank t=%d first 5: [%.4f, %.4f, %.4f, %.4f, %.4f]\n", t, r[0], r[1], r[2],
                r[3], r[4]);
    }
  return f;
}

std::vector<float> firered_asr_subsampler_input(const firered_asr_context* c, const std::vector<float>& fbank, int T) {
  // Only the first T rows are filled and normalised; the appended rows stay exactly zero.
  std::vector<float> x(static_cast<size_t>(T + kFireredZeroFrames) * kFireredMels, 0.0f);
  std::copy_n(fbank.begin(), static_cast<size_t>(T) * kFireredMels, x.begin());
  if (!c->cmvn_mean.empty())
    for (size_t i = 0; i < static_cast<size_t>(T) * kFireredMels; ++i)
      x[i] = (x[i] - c->cmvn_mean[i % kFireredMels]) / c->cmvn_std[i % kFireredMels];
  return x;
}

bool firered_asr_encode(firered_asr_context* c, const std::vector<float>& input, int T, firered_encoding& e,
                        bool keep_sub) {
  const firered_hparams& h = c->hp;
  // Cleared first, so a refused input leaves nothing of an earlier encoding in e.
  e = firered_encoding{};
  // Two strides of 2 shrink time about fourfold: T = 98 gives 104 rows with the zero frames, then
  // 51, then 25.
  const int T_sub = firered_asr_sub_frames(T);
  if (T < 1 || input.size() != static_cast<size_t>(T + kFireredZeroFrames) * kFireredMels) return false;
  // The window that build takes from the position table grows with T_sub, so this limit is checked
  // before the graph is built.
  if (T_sub > h.pe_maxlen) {
    sonus_log(GGML_LOG_LEVEL_ERROR,
              "firered_asr: input too long (T_sub=%d > pe_maxlen=%d; ~%.1f s of audio after subsampling). Split into "
              "<%.0f s segments or rely on --vad chunking. Aborting.\n",
              T_sub, h.pe_maxlen, T_sub * 0.04, h.pe_maxlen * 0.04);
    return false;
  }
  if (c->params.verbosity > 0)
    sonus_log(GGML_LOG_LEVEL_INFO, "firered_asr: subsampled to %d frames (%d-dim)\n", T_sub, kFireredSubWidth);
  // each layer's attention takes about a dozen nodes a block of queries
  const int64_t blocks = (T_sub + kCoreScoreRows - 1) / kCoreScoreRows;
  // Counted in 64 bits and compared before the cast to int, since long input adds nodes for each
  // block of queries in each encoder layer.
  const int64_t nodes = core_graph_budget(int64_t{h.n_layers_enc} + h.n_layers_dec) + 12 * blocks * h.n_layers_enc;
  if (nodes > INT_MAX / 2 || !core_runtime_reserve_nodes(c->rt, static_cast<int>(nodes))) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kFireredTag, "no room for the encoder's graph of %d frames", T_sub);
    return false;
  }
  core_graph g(c->rt, c->rt.graph_nodes);
  build(c, g.ctx, g.gf, T);
  if (core_runtime_run(c->rt, g.gf, {{"feat", input.data(), input.size() * sizeof(float)}}, "encoder") !=
      core_compute_status::ok)
    return false;
  e.T_sub = T_sub;
  e.out = read_output(g.gf, "enc_out");
  if (keep_sub) e.sub = read_output(g.gf, "sub_out");
  if (c->params.verbosity > 0 && h.d_model >= 8) {
    const float* r = e.out.data();
    sonus_log(GGML_LOG_LEVEL_INFO, "  enc_out t=0 first 8: [%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f]\n", r[0], r[1],
              r[2], r[3], r[4], r[5], r[6], r[7]);
  }
  if (!c->has_decoder) return true;
  const size_t L = c->dec.layers.size();
  if (!core_cross_kv_alloc(c->cross, c->rt.main, L, c->dec.head_dim, T_sub, c->dec.n_heads)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kFireredTag, "cannot allocate the cross-attention cache");
    return false;
  }
  // The key and value tensors belong to the graph, so they are stored while g is still alive.
  for (size_t l = 0; l < L; ++l)
    core_cross_kv_store(c->cross, l, ggml_graph_get_tensor(g.gf, ("ck_" + std::to_string(l)).c_str()),
                        ggml_graph_get_tensor(g.gf, ("cv_" + std::to_string(l)).c_str()));
  return true;
}
