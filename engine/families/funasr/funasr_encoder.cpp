// funasr audio stack: the scaled SANM stack over the LFR rows and the audio adaptor (two
// linears, then transformer blocks at the language model's width), one graph on the
// context's scheduler, with a named copy of every stage for the stage dump.

#include <cmath>
#include <cstdlib>
#include <string>

#include "engine/core/conformer.h"
#include "engine/core/sonus_log.h"
#include "engine/families/funasr/funasr_impl.h"

namespace {

// Runs feature rows through the encoder and adaptor and hands back plain float vectors.
// funasr_run_encoder checks its arguments, grows the position table kept in the context, builds a
// fresh graph through build_graph, computes it and copies the results out. Tensor names tie the
// steps together: the names given while building are the ones used to feed inputs, print stages
// and fetch outputs, so a rename must be made on both sides. The statistics functions work on
// plain float arrays, and the language model's layer dump uses them too.
constexpr float kAdaptorEps = 1e-12f;

// A copy of x under `name` that survives the computation.
void keep(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const std::string& name) {
  ggml_tensor* t = ggml_cont(ctx, x);
  core_graph_out(gf, t, name);
}

// A pre-norm residual block: attention, then a ReLU feed-forward, each reading a normalised input
// and adding its result to the unnormalised one. The head width is an integer division, so d has
// to be a multiple of kFunasrAdaptorHeads; 1024 gives 1024 / 8 = 128.
ggml_tensor* adaptor_block(ggml_context* ctx, ggml_tensor* a, const funasr_adaptor_block& b, int d, bool flash) {
  ggml_tensor* y = ggml_norm_affine(ctx, a, b.norm1_w, b.norm1_b, kAdaptorEps);
  ggml_tensor* q = core_linear(ctx, y, b.q_w, b.q_b);
  ggml_tensor* k = core_linear(ctx, y, b.k_w, b.k_b);
  ggml_tensor* v = core_linear(ctx, y, b.v_w, b.v_b);
  ggml_tensor* o = sanm_attention(ctx, q, k, v, kFunasrAdaptorHeads, d / kFunasrAdaptorHeads, flash);
  a = ggml_add(ctx, a, core_linear(ctx, o, b.out_w, b.out_b));
  ggml_tensor* z = ggml_norm_affine(ctx, a, b.norm2_w, b.norm2_b, kAdaptorEps);
  ggml_tensor* f = core_linear(ctx, ggml_relu(ctx, core_linear(ctx, z, b.ffn1_w, b.ffn1_b)), b.ffn2_w, b.ffn2_b);
  return ggml_add(ctx, a, f);
}

void build_graph(funasr_context* c, ggml_context* ctx, ggml_cgraph* gf, int T) {
  const funasr_hparams& h = c->hp;
  ggml_tensor* x0 = core_graph_in(ctx, GGML_TYPE_F32, "mel_features", h.d_in, T);
  ggml_tensor* pe = core_graph_in(ctx, GGML_TYPE_F32, "enc_pe", h.d_in, T);
  const sanm_block_config bc = sanm_block_config_of(h.d_in, h.d_model, h.n_heads, h.sanm_kernel, c->flash_attn);
  // The copies are added on every run, whether or not dump_stages is set. A negative block index
  // marks the end of the main stack instead of a numbered layer.
  ggml_tensor* e = sanm_scaled_stack_build(ctx, x0, pe, c->enc, bc, [&](int block, ggml_tensor* x) {
    keep(ctx, gf, x, block < 0 ? std::string("encoder_main_out") : "encoder_layer_" + std::to_string(block));
  });
  keep(ctx, gf, e, "encoder_output");
  ggml_tensor* a =
      core_linear(ctx, ggml_relu(ctx, core_linear(ctx, e, c->ada_l1_w, c->ada_l1_b)), c->ada_l2_w, c->ada_l2_b);
  for (size_t b = 0; b < c->ada.size(); ++b) {
    a = adaptor_block(ctx, a, c->ada[b], static_cast<int>(h.ada_d_out), c->flash_attn);
    keep(ctx, gf, a, "audio_adaptor_layer_" + std::to_string(b));
  }
  // Nothing follows this tensor, so it is marked as an output itself, without a copy. With no
  // adaptor blocks it is the second linear's result.
  core_graph_out(gf, a, "audio_adaptor_output");
}

// One "funasr_dump:" line of a stage's statistics over the finite values.
void dump_stage(ggml_cgraph* gf, const char* name) {
  ggml_tensor* t = ggml_graph_get_tensor(gf, name);
  // Other types are reported as not found too, because the read below takes the data as floats.
  if (t == nullptr || t->type != GGML_TYPE_F32) {
    sonus_log(GGML_LOG_LEVEL_INFO, "funasr_dump: %-28s [not found]\n", name);
    return;
  }
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  funasr_dump_line(name, v.data(), v.size());
}

}  // namespace

void funasr_dump_line(const char* name, const float* v, size_t n) {
  const funasr_stats s = funasr_stats_of(v, n);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s L2=%12.4f nan=%d inf=%d %s\n", funasr_stats_head(name, n, s).c_str(), s.l2, s.nan,
            s.inf, funasr_first8(v, n).c_str());
}

funasr_stats funasr_stats_of(const float* v, size_t n) {
  funasr_stats s;
  // Sums are kept in double, since squaring a large float could overflow float range.
  double lo = INFINITY, hi = -INFINITY, sum = 0.0, sq = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double x = v[i];
    if (std::isnan(x)) {
      ++s.nan;
    } else if (std::isinf(x)) {
      ++s.inf;
    } else {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
      sum += x;
      sq += x * x;
    }
  }
  // False only when no finite value was seen; the bounds then stay 0 instead of infinite.
  if (lo <= hi) {
    s.lo = lo;
    s.hi = hi;
  }
  // Non-finite entries still count in n: for {1, 3, NaN, inf} the mean is 4 / 4 = 1, while l2 is
  // sqrt(10).
  s.mean = n ? sum / static_cast<double>(n) : 0.0;
  s.l2 = std::sqrt(sq);
  return s;
}

std::string funasr_stats_head(const char* name, size_t n, const funasr_stats& s) {
  return sonus_format_string("funasr_dump: %-28s n=%-8zu min=%12.6f max=%12.6f mean=%12.6f", name, n, s.lo, s.hi,
                             s.mean);
}

std::string funasr_first8(const float* v, size_t n) {
  std::string out = "first8=[";
  for (size_t i = 0; i < std::min<size_t>(n, 8); ++i)
    out += sonus_format_string("%s%.6f", i ? "," : "", static_cast<double>(v[i]));
  return out + "]";
}

std::vector<float> funasr_run_encoder(funasr_context* c, const float* feats, int T, int d_in,
                                      std::vector<float>* encoder_out) {
  if (c == nullptr || feats == nullptr || T <= 0 || d_in != c->hp.d_in) return {};
  const funasr_hparams& h = c->hp;
  // The 256 spare rows save rebuilding for slightly longer audio: T = 100 builds 356 rows, which
  // serve any later T up to 356. Only the first T rows are uploaded.
  if (c->pe_rows < T) {
    c->pe = sanm_sinusoid_table(h.d_in, T + 256);
    c->pe_rows = T + 256;
  }
  core_graph g(c->rt, c->rt.graph_nodes);
  build_graph(c, g.ctx, g.gf, T);
  const size_t bytes = static_cast<size_t>(T) * static_cast<size_t>(h.d_in) * sizeof(float);
  if (!core_runtime_compute(c->rt, g.gf, {{"mel_features", feats, bytes}, {"enc_pe", c->pe.data(), bytes}}, "encoder"))
    return {};
  if (c->dump_stages) {
    sonus_log(GGML_LOG_LEVEL_INFO, "funasr_dump: ---- encoder/adaptor stage stats (T_lfr=%d) ----\n", T);
    for (const char* name :
         {"encoder_layer_0", "encoder_layer_9", "encoder_layer_19", "encoder_layer_29", "encoder_layer_39",
          "encoder_layer_49", "encoder_layer_59", "encoder_layer_69", "encoder_main_out", "encoder_output",
          "audio_adaptor_layer_0", "audio_adaptor_layer_1", "audio_adaptor_output"})
      dump_stage(g.gf, name);
    sonus_log(GGML_LOG_LEVEL_INFO, "funasr_dump: ---- end ----\n");
  }
  const size_t rows = static_cast<size_t>(T);
  // Filled before the adaptor's rows are fetched, so it can hold data even when the function then
  // returns empty.
  if (encoder_out) {
    float* e = core_runtime_output(c->rt, g.gf, "encoder_output", rows * h.d_model);
    if (e == nullptr) return {};
    encoder_out->assign(e, e + rows * h.d_model);
    std::free(e);
  }
  float* a = core_runtime_output(c->rt, g.gf, "audio_adaptor_output", rows * h.ada_d_out);
  if (a == nullptr) return {};
  std::vector<float> out(a, a + rows * h.ada_d_out);
  std::free(a);
  return out;
}
