/*
 * Finds a speech encoder's weights by name, turns audio samples into log-mel feature rows, and
 * runs those rows through a stack of conformer layers with block-local attention. An encoder goes
 * through core_granite_lookup, which reads enc.dims and fills the tensor pointers, then
 * core_granite_prepare, which builds the relative-position tables in enc.rel, then a run;
 * core_granite_encoder_free drops those tables. The same network can run three ways: as one graph,
 * as smaller graphs over blocks of rows, or step by step on host vectors. A core_granite_plan
 * tells each of them which layer outputs to lay side by side in the result, where 0 means the
 * input projection and n the output of the n-th layer. A change to the order of steps within a
 * layer therefore has to be made in the graph builders and in the step path alike. Small helpers
 * for statistics, environment switches and stage timing close the code.
 */
#include "engine/core/granite_encoder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/mel.h"
#include "engine/core/sonus_log.h"

namespace {

constexpr float kNormEps = 1e-5f;
constexpr float kBatchNormEps = 1e-5f;
// A 512-point transform has 512 / 2 + 1 = 257 frequency bins, and there are 80 mel bands: 20560
// floats. core_granite_mel reads exactly this many, so the lookup refuses a filter tensor of
// another size.
constexpr int64_t kFilterValues = 257 * 80;

// The steady clock never runs backwards, so differences between two calls stay valid when the
// system time is changed. The value means nothing as a date.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A pointwise convolution is stored either as a matrix or with a kernel dimension of 1.
ggml_tensor* pointwise(core_tensor_lookup& look, const std::string& name, int64_t in, int64_t out, bool required) {
  // The stored form is told by the number of dimensions: a kernel of {1, in, out} has three, a
  // matrix {in, out} two. An absent tensor goes through the matrix call, so look.get decides
  // whether that is an error.
  const ggml_tensor* t = core_gguf_try_tensor(look.tensors, name.c_str());
  if (t && ggml_n_dims(t) == 3) return look.get(name, core_types_matrix, {1, in, out}, required);
  return look.get(name, core_types_matrix, {in, out}, required);
}

// self_cond_layer counts from 1 while l counts from 0: a value of 4 matches l = 3, and 0 or less
// turns the step off. Both maps must exist, since the step goes from the model width to the
// vocabulary and back.
bool self_cond_at(const core_granite_encoder& enc, const core_granite_plan& plan, uint32_t l) {
  return plan.self_cond_layer > 0 && static_cast<int64_t>(l) + 1 == plan.self_cond_layer && enc.ctc_out_w &&
         enc.ctc_mid_w;
}

// ---- graph path ----

ggml_tensor* heads_of(ggml_context* ctx, ggml_tensor* t, int64_t D, int64_t H, size_t offset) {
  // Splits each row of t into H heads of D floats without copying. The row stride stays that of t,
  // so a part of a wider row can be picked with `offset`, which is in bytes. The permuted view is
  // not contiguous, hence the ggml_cont.
  ggml_tensor* v = ggml_view_3d(ctx, t, D, H, t->ne[1], static_cast<size_t>(D) * sizeof(float), t->nb[1], offset);
  return ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));  // [D, T, H]
}

// Marking a tensor as an output keeps the graph allocator from reusing its memory for later nodes,
// so its values are still there when fetch looks it up by name after the run.
void mark(ggml_cgraph* gf, ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_output(t);
  ggml_build_forward_expand(gf, t);
}

// A layer up to its attention's residual: the first half-step feed-forward, then x plus the
// attention within each block of context_size rows (with the relative tables, or without).
ggml_tensor* attention_half(const core_granite_encoder& enc, ggml_context* ctx, ggml_tensor* x, uint32_t l,
                            bool use_rel) {
  const core_granite_dims& dims = enc.dims;
  const core_granite_layer& L = enc.layers[l];
  const int64_t D = dims.head_dim, H = dims.n_heads, A = D * H;
  const int C = static_cast<int>(dims.context_size);
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  // The helper's result already includes the residual; the attention is added to this new x below,
  // not to the x that was passed in.
  x = core_conformer_ffn_half(ctx, x, L.ff1, kNormEps);
  ggml_tensor* a = core_layer_norm(ctx, x, L.attn_norm_w, L.attn_norm_b, kNormEps);
  ggml_tensor* q = ggml_mul_mat(ctx, L.attn_q, a);
  ggml_tensor* kv = ggml_mul_mat(ctx, L.attn_kv, a);
  ggml_tensor* q3 = heads_of(ctx, q, D, H, 0);
  ggml_tensor* k3 = heads_of(ctx, kv, D, H, 0);
  // Each row of kv holds A key floats followed by A value floats, so the values start A floats
  // into the row. With 8 heads of 128 that is 1024 floats, or 4096 bytes.
  ggml_tensor* v3 = heads_of(ctx, kv, D, H, static_cast<size_t>(A) * sizeof(float));
  ggml_tensor* o = core_block_attention(ctx, q3, k3, v3, use_rel ? enc.rel.layers[l] : nullptr, C, scale);
  return ggml_add(ctx, x, core_linear(ctx, o, L.attn_out_w, L.attn_out_b));
}

// x plus the convolution module: the only step that reads other rows than its own (kernel / 2
// on each side).
ggml_tensor* conv_step(const core_granite_layer& L, ggml_context* ctx, ggml_tensor* x) {
  return ggml_add(ctx, x, core_conformer_conv_build(ctx, x, L.conv, kNormEps));
}

// The rest of a layer: the second half-step feed-forward and the closing norm.
ggml_tensor* layer_end(const core_granite_layer& L, ggml_context* ctx, ggml_tensor* x) {
  x = core_conformer_ffn_half(ctx, x, L.ff2, kNormEps);
  return core_layer_norm(ctx, x, L.post_norm_w, L.post_norm_b, kNormEps);
}

// The self-conditioning step: the character head's softmax into *mid, and x plus its map.
ggml_tensor* self_cond_step(const core_granite_encoder& enc, ggml_context* ctx, ggml_tensor* x, ggml_tensor** mid) {
  *mid = ggml_soft_max(ctx, core_linear(ctx, x, enc.ctc_out_w, enc.ctc_out_b));
  // *mid is left for the caller, which may publish the probabilities as a result of their own. The
  // layers that follow see the sum, not the plain layer output.
  return ggml_add(ctx, x, core_linear(ctx, *mid, enc.ctc_mid_w, enc.ctc_mid_b));
}

// Adds the whole encoder to gf for T rows. Tensors are [width, rows], so joining along dimension 0
// widens each row. Nothing is computed here; the results are found later under the names given by
// mark.
void build(const core_granite_encoder& enc, const core_granite_plan& plan, ggml_context* ctx, ggml_cgraph* gf, int T,
           bool use_rel) {
  const core_granite_dims& dims = enc.dims;
  ggml_tensor* in = core_graph_in(ctx, GGML_TYPE_F32, "enc_input", kGraniteFeatureWidth, T);
  ggml_tensor* x = core_linear(ctx, in, enc.input_w, enc.input_b);
  std::vector<ggml_tensor*> taken(plan.layers.size(), nullptr);
  // Captures x by reference and so records whatever node x points to at the time of the call.
  // Later layers point x at new nodes and leave the recorded one alone. A layer listed twice fills
  // two slots.
  auto take = [&](int at) {
    for (size_t k = 0; k < taken.size(); ++k)
      if (plan.layers[k] == at) taken[k] = x;
  };
  take(0);
  ggml_tensor* mid = nullptr;
  for (uint32_t l = 0; l < dims.n_layers; ++l) {
    const core_granite_layer& L = enc.layers[l];
    x = attention_half(enc, ctx, x, l, use_rel);
    x = layer_end(L, ctx, conv_step(L, ctx, x));
    const bool cond = self_cond_at(enc, plan, l);
    // At the self-conditioned layer the plan chooses which of two tensors counts as the layer's
    // output: the one before the character head's map is added, or the one after. Exactly one of
    // the two calls to take runs.
    if (!(cond && plan.take_after_self_cond)) take(static_cast<int>(l) + 1);
    if (cond) {
      x = self_cond_step(enc, ctx, x, &mid);
      if (plan.take_after_self_cond) take(static_cast<int>(l) + 1);
    }
  }
  ggml_tensor* out = nullptr;
  for (ggml_tensor* t : taken) {
    t = t ? t : x;  // an entry outside the stack contributes the final output
    out = out ? ggml_concat(ctx, out, t, 0) : t;
  }
  // An empty list still yields an output, the final one, and yields it once even when append_final
  // is set. With two entries and append_final the rows are 3 * d_model wide.
  if (plan.append_final || out == nullptr) out = out ? ggml_concat(ctx, out, x, 0) : x;
  if (plan.heads) {
    // the output may be x itself: give the heads' names to views of their own
    if (out == x) out = ggml_view_2d(ctx, x, x->ne[0], x->ne[1], x->nb[1], 0);
    // A tensor carries one name. Were out and x the same tensor here, naming it final_hidden below
    // would replace enc_output, and the fetch of enc_output would find nothing.
    mark(gf, out, "enc_output");
    if (enc.ctc_out_w) mark(gf, core_linear(ctx, x, enc.ctc_out_w, enc.ctc_out_b), "final_ctc_logits");
    mark(gf, x, "final_hidden");
    if (mid) mark(gf, mid, "mid_softmax");
  } else {
    mark(gf, out, "enc_output");
  }
}

// False means the graph has no tensor of that name, which is normal for the optional heads. The
// tensor must be f32, as the byte count is taken from the element count.
bool fetch(ggml_cgraph* gf, const char* name, std::vector<float>& into) {
  ggml_tensor* t = ggml_graph_get_tensor(gf, name);
  if (t == nullptr) return false;
  into.resize(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, into.data(), 0, into.size() * sizeof(float));
  return true;
}

// ---- step path ----

std::vector<float> host_copy(const ggml_tensor* t) {
  // An absent weight becomes an empty vector, which callers turn back into a null pointer for the
  // row functions. Meant for f32 tensors; the copy works for weights held in device memory too.
  std::vector<float> v;
  if (t == nullptr) return v;
  v.resize(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

// y must hold at least as many values as x. The step functions return a module's output without
// its residual, and this adds it: 0.5 for the half-step feed-forwards, 1 for attention and
// convolution.
void add_scaled(std::vector<float>& x, const std::vector<float>& y, float s) {
  for (size_t i = 0; i < x.size(); ++i) x[i] += s * y[i];
}

void stats_line(const char* what, const float* x, size_t n, bool first_values) {
  const core_value_stats st = core_value_stats_of(x, n);
  if (!first_values) {
    sonus_log(GGML_LOG_LEVEL_INFO, "  %s min=%.4f max=%.4f mean=%.6f\n", what, st.lo, st.hi, st.mean);
    return;
  }
  // Needs n of at least 1, because x[0] is read; values past the end are printed as 0.
  sonus_log(GGML_LOG_LEVEL_INFO, "  %s min=%.4f max=%.4f mean=%.6f first_4=[%.4f,%.4f,%.4f,%.4f]\n", what, st.lo, st.hi,
            st.mean, x[0], n > 1 ? x[1] : 0.0f, n > 2 ? x[2] : 0.0f, n > 3 ? x[3] : 0.0f);
}

// The entries' outputs row by row, then the final output when asked; entries that took
// nothing give zeros.
std::vector<float> concat_rows(const std::vector<std::vector<float>>& taken, const std::vector<float>& x, int T, int d,
                               bool append_final) {
  const auto dd = static_cast<size_t>(d);
  const size_t parts = taken.size() + (append_final ? 1 : 0);
  const size_t W = dd * parts;
  std::vector<float> out(static_cast<size_t>(T) * W, 0.0f);
  for (int t = 0; t < T; ++t) {
    // Row t of the result is made of `parts` pieces of d floats, entry k at column k * d. With d =
    // 4 and two entries plus the final output, W is 12 and the final output starts at column 8.
    float* row = out.data() + static_cast<size_t>(t) * W;
    for (size_t k = 0; k < taken.size(); ++k)
      if (!taken[k].empty())
        std::memcpy(row + k * dd, taken[k].data() + static_cast<size_t>(t) * dd, dd * sizeof(float));
    if (append_final) std::memcpy(row + taken.size() * dd, x.data() + static_cast<size_t>(t) * dd, dd * sizeof(float));
  }
  return out;
}

void softmax_rows(std::vector<float>& p, size_t rows, int V) {
  for (size_t t = 0; t < rows; ++t) {
    float* r = &p[t * static_cast<size_t>(V)];
    // Subtracting the row's largest value makes the largest exponent 0, so exp cannot overflow and
    // the sum is at least 1. A row {1000, 1001} becomes {0.368, 1} and then {0.269, 0.731}.
    const float top = *std::max_element(r, r + V);
    float sum = 0;
    for (int i = 0; i < V; ++i) sum += (r[i] = std::exp(r[i] - top));
    for (int i = 0; i < V; ++i) r[i] /= sum;
  }
}

}  // namespace

// Releases just what core_granite_prepare made; the weights belong to the loaded tensor map.
// Resetting the record lets a second call find nothing to free.
void core_granite_encoder_free(core_granite_encoder& enc) {
  if (enc.rel.buffer) ggml_backend_buffer_free(enc.rel.buffer);
  if (enc.rel.ctx) ggml_free(enc.rel.ctx);
  enc.rel = core_granite_rel{};
}

// enc.dims must be filled in before the call, since the expected shapes come from it. The pointers
// stored in e are borrowed from look.tensors and are valid as long as that model stays loaded. On
// false, e may be partly filled.
bool core_granite_lookup(core_tensor_lookup& look, core_granite_encoder& e) {
  const core_granite_dims& dims = e.dims;
  // ch is the channel count of the depthwise convolution. conv_up gives 2 * ch values per row and
  // conv_down goes from ch back to d: with d = 1024, ch is 2048 and conv_up is 4096 wide.
  const int64_t d = dims.d_model, A = int64_t{dims.n_heads} * dims.head_dim, ch = 2 * d;
  e.input_w = look.get("enc.input.weight", core_types_matrix, {kGraniteFeatureWidth, d});
  e.input_b = look.get("enc.input.bias", core_types_f32, {d});
  e.mel_filters = core_gguf_try_tensor(look.tensors, "audio.mel_filters");
  // the front end reads exactly this many floats
  if (e.mel_filters && (e.mel_filters->type != GGML_TYPE_F32 || ggml_nelements(e.mel_filters) != kFilterValues)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, look.tag, "audio.mel_filters must hold 257 × 80 f32 values (has %lld %s)",
                   static_cast<long long>(ggml_nelements(e.mel_filters)), ggml_type_name(e.mel_filters->type));
    return false;
  }
  e.ctc_out_w = look.get("enc.ctc_out.weight", core_types_matrix, {d, dims.ctc_vocab}, false);
  // The vocabulary size follows the tensor that was found, so the head's bias and the map back are
  // checked against the same count. Without the head, the configured size serves.
  const int64_t V = e.ctc_out_w ? e.ctc_out_w->ne[1] : dims.ctc_vocab;
  e.ctc_out_b = look.get("enc.ctc_out.bias", core_types_f32, {V}, false);
  e.ctc_mid_w = look.get("enc.ctc_mid.weight", core_types_matrix, {V, d}, false);
  e.ctc_mid_b = look.get("enc.ctc_mid.bias", core_types_f32, {d}, false);
  // look.ok stays false once cleared, so a group of lookups runs to its end and reports each bad
  // tensor before the load is refused.
  if (!look.ok) return false;
  e.layers.assign(dims.n_layers, core_granite_layer{});
  for (uint32_t i = 0; i < dims.n_layers; ++i) {
    core_granite_layer& L = e.layers[i];
    // The part is joined to the pattern before formatting: "attn_q.weight" in layer 3 gives
    // "enc.blk.3.attn_q.weight". A part must not contain a percent sign.
    auto name = [&](const char* part) { return core_gguf_format_name((std::string("enc.blk.%u.") + part).c_str(), i); };
    auto ffn = [&](core_conformer_ffn& f, const char* p) {
      const std::string pre = p;
      f.norm_w = look.get(name((pre + "_norm.weight").c_str()), core_types_f32, {d}, false);
      f.norm_b = look.get(name((pre + "_norm.bias").c_str()), core_types_f32, {d}, false);
      // The inner width is free, but the tensors after it must agree with it. If up_w is missing,
      // ff becomes -1 and the other checks still run; look.ok is false by then in any case.
      f.up_w = look.get(name((pre + "_up.weight").c_str()), core_types_matrix, {d, -1});
      const int64_t ff = f.up_w ? f.up_w->ne[1] : -1;
      f.up_b = look.get(name((pre + "_up.bias").c_str()), core_types_f32, {ff}, false);
      f.down_w = look.get(name((pre + "_down.weight").c_str()), core_types_matrix, {ff, d});
      f.down_b = look.get(name((pre + "_down.bias").c_str()), core_types_f32, {d}, false);
    };
    L.attn_norm_w = look.get(name("attn_norm.weight"), core_types_f32, {d}, false);
    L.attn_norm_b = look.get(name("attn_norm.bias"), core_types_f32, {d}, false);
    L.attn_q = look.get(name("attn_q.weight"), core_types_matrix, {d, A});
    L.attn_kv = look.get(name("attn_kv.weight"), core_types_matrix, {d, 2 * A});
    L.attn_out_w = look.get(name("attn_out.weight"), core_types_matrix, {A, d});
    L.attn_out_b = look.get(name("attn_out.bias"), core_types_f32, {d}, false);
    // its shape and type are checked where the lookup table is made from it
    L.attn_rel_pos = core_gguf_try_tensor(look.tensors, name("attn_rel_pos.weight").c_str());
    core_conformer_conv& cv = L.conv;
    cv.up_w = pointwise(look, name("conv_up.weight"), d, 2 * ch, false);
    cv.up_b = look.get(name("conv_up.bias"), core_types_f32, {2 * ch}, false);
    // The kernel length is free; the 1 is the single input channel of each group in a depthwise
    // convolution.
    cv.dw_w = look.get(name("conv_dw.weight"), core_types_float, {-1, 1, ch}, false);
    cv.bn_w = look.get(name("conv_bn.weight"), core_types_f32, {ch}, false);
    cv.bn_b = look.get(name("conv_bn.bias"), core_types_f32, {ch}, false);
    cv.bn_mean = look.get(name("conv_bn.running_mean"), core_types_f32, {ch}, false);
    cv.bn_var = look.get(name("conv_bn.running_var"), core_types_f32, {ch}, false);
    cv.down_w = pointwise(look, name("conv_down.weight"), ch, d, false);
    cv.down_b = look.get(name("conv_down.bias"), core_types_f32, {d}, false);
    cv.norm_w = look.get(name("conv_norm.weight"), core_types_f32, {d}, false);
    cv.norm_b = look.get(name("conv_norm.bias"), core_types_f32, {d}, false);
    ffn(L.ff1, "ff1");
    ffn(L.ff2, "ff2");
    L.post_norm_w = look.get(name("post_norm.weight"), core_types_f32, {d}, false);
    L.post_norm_b = look.get(name("post_norm.bias"), core_types_f32, {d}, false);
    if (!look.ok) return false;
    // without both pointwise maps the module's output is not as wide as the residual
    if (cv.up_w == nullptr || cv.down_w == nullptr) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, look.tag, "layer %u: the convolution module needs conv_up and conv_down", i);
      return false;
    }
  }
  return true;
}

// Run once after a successful lookup and before the first encoding. It assigns enc.rel's context
// and buffer without releasing earlier ones, so call core_granite_encoder_free before preparing
// again. A table that cannot be made leaves a null slot instead of failing the call.
core_granite_prepared core_granite_prepare(core_granite_encoder& enc, const core_runtime& rt) {
  const core_granite_dims& dims = enc.dims;
  core_granite_rel& rel = enc.rel;
  core_granite_prepared done;
  for (const core_granite_layer& L : enc.layers)
    if (core_batchnorm_fold(L.conv, 2 * int64_t{dims.d_model}, kBatchNormEps)) ++done.folded;

  // The tables live on the main backend so no graph uploads or computes them.
  const int C = static_cast<int>(dims.context_size), D = static_cast<int>(dims.head_dim);
  rel.layers.assign(dims.n_layers, nullptr);
  // The context holds tensor descriptions without data (the last field is no_alloc); the memory
  // comes from ggml_backend_alloc_ctx_tensors once the tables to be made are known.
  ggml_init_params ip{(dims.n_layers + 1) * ggml_tensor_overhead(), nullptr, true};
  rel.ctx = ggml_init(ip);
  // The bound leaves room for doubling in an int: 2 * 1073741823 + 1 is exactly INT32_MAX.
  const int max_pos = static_cast<int>(std::min<uint32_t>(dims.max_pos_emb, INT32_MAX / 2));
  auto unsupported = [&](const ggml_tensor* w, uint32_t l) {
    sonus_log_from(GGML_LOG_LEVEL_WARN, rt.tag, "unsupported RPE type %s at layer %u — skipping",
                   ggml_type_name(w->type), l);
  };
  for (uint32_t l = 0; l < dims.n_layers; ++l) {
    const ggml_tensor* w = enc.layers[l].attn_rel_pos;
    if (w == nullptr) continue;
    if (core_rel_pos_fits(w, C, D, max_pos)) {
      // One vector of D floats for each pair of positions in a block. With D = 128 and C = 200 a
      // layer's table takes 128 * 200 * 200 * 4 = 20480000 bytes, so the context size weighs on
      // memory by its square.
      rel.layers[l] = ggml_new_tensor_3d(rel.ctx, GGML_TYPE_F32, D, C, C);
    } else {
      unsupported(w, l);
    }
  }
  // With no table wanted there is nothing to allocate. If the allocation fails, the slots are
  // cleared so that the loop below does not write to tensors without memory.
  if (std::any_of(rel.layers.begin(), rel.layers.end(), [](ggml_tensor* t) { return t != nullptr; })) {
    rel.buffer = ggml_backend_alloc_ctx_tensors(rel.ctx, rt.main);
    if (rel.buffer == nullptr) std::fill(rel.layers.begin(), rel.layers.end(), nullptr);
  }
  std::vector<float> table;
  for (uint32_t l = 0; l < dims.n_layers; ++l) {
    if (rel.layers[l] == nullptr) continue;
    const ggml_tensor* w = enc.layers[l].attn_rel_pos;
    // The expanded table is made on the host and then uploaded. A layer whose weights cannot be
    // read loses its slot, and rel.built counts the uploads alone.
    if (!core_rel_pos_lookup(w, C, D, max_pos, table)) {
      unsupported(w, l);
      rel.layers[l] = nullptr;
      continue;
    }
    ggml_backend_tensor_set(rel.layers[l], table.data(), 0, table.size() * sizeof(float));
    ++rel.built;
  }
  done.tables = rel.built;
  return done;
}

// Turns a comma-separated list into numbers. "0, 3,,x" gives {0, 3} and one warning for x: blank
// pieces are passed over silently. Values are not checked against the number of layers; negative
// ones are kept and order and duplicates stay as written.
std::vector<int> core_granite_layer_list(const std::string& text, const char* tag, const char* what) {
  std::vector<int> list;
  size_t start = 0;
  // `<=` lets the piece after the last comma be looked at, even an empty one. The loop ends
  // because start becomes size + 1 after that piece.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    size_t a = start, b = end;
    while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    const std::string piece = text.substr(a, b - a);
    start = end + 1;
    if (piece.empty()) continue;
    char* stop = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number. The range test below matters where long is wider than 32 bits.
    errno = 0;
    const long v = std::strtol(piece.c_str(), &stop, 10);
    if (stop == piece.c_str() || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
      sonus_log_from(GGML_LOG_LEVEL_WARN, tag, "ignoring unparseable %s entry '%s'", what, piece.c_str());
      continue;
    }
    list.push_back(static_cast<int>(v));
  }
  return list;
}

std::vector<float> core_granite_mel(const ggml_tensor* filters_tensor, const float* samples, int n_samples, int* T) {
  *T = 0;
  // No filters or no samples gives an empty result with *T at 0. T itself must not be null.
  if (filters_tensor == nullptr || samples == nullptr || n_samples < 1) return {};
  std::vector<float> filters(kFilterValues);
  ggml_backend_tensor_get(filters_tensor, filters.data(), 0, filters.size() * sizeof(float));
  // A periodic Hann window: dividing by 400 rather than 399 puts the peak of 1 at index 200 and
  // leaves the last value slightly above 0.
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
  std::vector<float> rows =
      core_mel_spectrogram(samples, n_samples, window.data(), 400, filters.data(), 257, core_fft_scratch, p, T);
  // Keeps the two results in step: no rows means an empty vector and a count of 0, never a
  // negative one.
  if (*T < 1) {
    *T = 0;
    rows.clear();
  }
  return rows;
}

// Runs the encoder as a single graph. T and the context size must be at least 1, as both are
// divisors. On false after a refused budget or a failed run, `out` is as the caller left it.
bool core_granite_encoder_graph(const core_granite_encoder& enc, const core_granite_plan& plan, core_runtime& rt,
                                const float* features, int T, core_granite_result& out) {
  const core_granite_dims& dims = enc.dims;
  const bool use_rel = enc.rel.complete();
  // a block-local attention adds nodes per block: short blocks over a long input can ask
  // for more than one graph holds, and then the step path runs instead
  const int64_t blocks = (int64_t{T} + dims.context_size - 1) / dims.context_size;
  // An upper estimate made before anything is built. The blocks are rounded up: 1000 rows with a
  // context of 200 make 5, 1001 make 6. With 16 layers and 5 blocks this gives 64 + 16 * (100 +
  // 70) = 2784 nodes.
  const int64_t nodes = 64 + int64_t{dims.n_layers} * (100 + 14 * blocks);
  if (nodes > rt.graph_nodes) {
    sonus_log(GGML_LOG_LEVEL_WARN, "%s_encoder_graph: %lld nodes exceed the graph budget of %d\n", rt.tag,
              static_cast<long long>(nodes), rt.graph_nodes);
    return false;
  }
  core_graph g(rt, rt.graph_nodes);
  build(enc, plan, g.ctx, g.gf, T, use_rel);
  std::vector<core_graph_input> inputs = {
      {"enc_input", features, static_cast<size_t>(T) * kGraniteFeatureWidth * sizeof(float)}};
  const core_compute_status status = core_runtime_run(rt, g.gf, inputs, "encoder");
  if (status != core_compute_status::ok) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s_encoder_graph: %s failed\n", rt.tag,
              status == core_compute_status::alloc_failed ? "alloc" : "compute");
    return false;
  }
  out = core_granite_result{};
  if (!fetch(g.gf, "enc_output", out.output)) return false;
  out.width = static_cast<int>(out.output.size() / static_cast<size_t>(T));
  // The return values are ignored on purpose: a model without the character head, or a plan
  // without self-conditioning, has no such tensor, and the vector stays empty.
  if (plan.heads) {
    fetch(g.gf, "final_hidden", out.final_hidden);
    fetch(g.gf, "mid_softmax", out.mid_probs);
    fetch(g.gf, "final_ctc_logits", out.ctc_logits);
  }
  return true;
}

// Gives the result of the single graph from many small ones, so that working memory grows with the
// block and not with T. x holds the rows between graphs and is updated in place, which makes the
// order of reads and writes below matter.
bool core_granite_encoder_blocks(const core_granite_encoder& enc, const core_granite_plan& plan, core_runtime& rt,
                                 const float* features, int T, int block_rows, core_granite_result& out) {
  const core_granite_dims& dims = enc.dims;
  const int C = static_cast<int>(std::max<uint32_t>(dims.context_size, 1));
  int halo = 0;  // rows the convolution reads on each side
  for (const core_granite_layer& L : enc.layers)
    if (L.conv.dw_w) halo = std::max(halo, static_cast<int>(L.conv.dw_w->ne[0] / 2));
  // a kernel that reads past the next block is another model's: one graph serves it
  if (T <= block_rows || T <= C || halo >= kGraniteBlockLeast)
    return core_granite_encoder_graph(enc, plan, rt, features, T, out);
  const bool use_rel = enc.rel.complete();
  const auto d = static_cast<size_t>(dims.d_model), rows_all = static_cast<size_t>(T);
  // the attention in blocks of whole attention blocks from the first row, the rest of a layer
  // in blocks on the products' grid; a short rest joins the last block
  const core_row_blocks attention(T, std::max(C, block_rows / C * C), kGraniteBlockLeast);
  // These blocks may cut across attention blocks, because after the attention only the convolution
  // looks at other rows. Each block is longer than the halo, so the rows it needs lie in the
  // adjacent blocks at most.
  const core_row_blocks rows(T, std::max(kGraniteBlockLeast, block_rows / kGraniteBlockLeast * kGraniteBlockLeast),
                             kGraniteBlockLeast);
  // One more part for the final output, when asked for or when the list is empty, as in build.
  const size_t entries = plan.layers.size(), parts = entries + (plan.append_final || entries == 0 ? 1 : 0);
  const size_t W = d * parts;
  out = core_granite_result{};
  out.width = static_cast<int>(W);
  out.output.assign(rows_all * W, 0.0f);
  std::vector<float> x(rows_all * d);
  // rows [first, first + n) of x into the output's columns of the entries naming `at`
  auto take = [&](int at, const float* rows, size_t first, size_t n) {
    for (size_t k = 0; k < parts; ++k) {
      const bool final_part = k == entries;
      const bool named = !final_part && plan.layers[k] == at;
      // Entries outside 0..n_layers receive the final output, and so does the extra part. The call
      // with at = n_layers + 1 fills them: with 16 layers and the list {0, 3, 99}, the 99 is
      // written when take(17) runs.
      const bool beyond = !final_part && (plan.layers[k] < 0 || plan.layers[k] > static_cast<int>(dims.n_layers));
      if (!(named || ((final_part || beyond) && at == static_cast<int>(dims.n_layers) + 1))) continue;
      for (size_t t = 0; t < n; ++t)
        std::memcpy(out.output.data() + (first + t) * W + k * d, rows + t * d, d * sizeof(float));
    }
  };
  auto run = [&](core_graph& g, const std::vector<core_graph_input>& inputs, const char* what) {
    const core_compute_status status = core_runtime_run(rt, g.gf, inputs, what);
    if (status == core_compute_status::ok) return true;
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s_encoder_graph: %s failed\n", rt.tag,
              status == core_compute_status::alloc_failed ? "alloc" : "compute");
    return false;
  };
  constexpr int kNodes = 256;
  // an attention block adds its own nodes (14), the last block up to kGraniteBlockLeast rows more
  const int attention_nodes = 128 + 16 * ((attention.rows + kGraniteBlockLeast) / C + 1);
  if (attention_nodes > rt.graph_nodes) return core_granite_encoder_graph(enc, plan, rt, features, T, out);
  for (int b = 0; b < rows.count; ++b) {  // the input projection
    const size_t first = static_cast<size_t>(rows.first(b)), n = static_cast<size_t>(rows.end(b)) - first;
    core_graph g(rt, kNodes);
    ggml_tensor* in = core_graph_in(g.ctx, GGML_TYPE_F32, "enc_input", kGraniteFeatureWidth, static_cast<int64_t>(n));
    ggml_tensor* y = core_linear(g.ctx, in, enc.input_w, enc.input_b);
    core_graph_out(g.gf, y, "rows_out");
    if (!run(g, {{"enc_input", features + first * kGraniteFeatureWidth, n * kGraniteFeatureWidth * sizeof(float)}},
             "encoder input"))
      return false;
    ggml_backend_tensor_get(y, x.data() + first * d, 0, n * d * sizeof(float));
  }
  take(0, x.data(), 0, rows_all);
  // std::any_of passes the layer but not its index, so the index is taken from the element's
  // address. The lambda's argument must stay a reference for this.
  const bool cond_any = std::any_of(enc.layers.begin(), enc.layers.end(), [&](const core_granite_layer& L) {
    return self_cond_at(enc, plan, static_cast<uint32_t>(&L - enc.layers.data()));
  });
  const int64_t V = enc.ctc_out_w ? enc.ctc_out_w->ne[1] : 0;
  if (plan.heads && cond_any) out.mid_probs.assign(rows_all * static_cast<size_t>(V), 0.0f);
  if (plan.heads && enc.ctc_out_w) out.ctc_logits.assign(rows_all * static_cast<size_t>(V), 0.0f);
  for (uint32_t l = 0; l < dims.n_layers; ++l) {
    const core_granite_layer& L = enc.layers[l];
    const bool cond = self_cond_at(enc, plan, l), last = l + 1 == dims.n_layers;
    // This pass has to finish for all blocks before the next one starts: the convolution of a
    // block also reads the first rows of the block after it, and those must already contain their
    // attention.
    for (int b = 0; b < attention.count; ++b) {  // the attention's residual of every row first, in place
      const size_t first = static_cast<size_t>(attention.first(b)), n = static_cast<size_t>(attention.end(b)) - first;
      core_graph g(rt, attention_nodes);
      ggml_tensor* in = core_graph_in(g.ctx, GGML_TYPE_F32, "rows", static_cast<int64_t>(d), static_cast<int64_t>(n));
      ggml_tensor* y = attention_half(enc, g.ctx, in, l, use_rel);
      core_graph_out(g.gf, y, "rows_out");
      if (!run(g, {{"rows", x.data() + first * d, n * d * sizeof(float)}}, "encoder attention")) return false;
      ggml_backend_tensor_get(y, x.data() + first * d, 0, n * d * sizeof(float));  // it reads its own rows only
    }
    std::vector<float> front;  // the rows before a block as its attention left them
    for (int b = 0; b < rows.count; ++b) {  // then the rest of the layer over rows and the kernel's reach
      const int first = rows.first(b), end = rows.end(b);
      // With T = 1000, a kernel of 15 (halo 7) and a block of rows 256 to 511, the graph reads
      // rows 249 to 518: 270 rows for 256 results. At both ends of the input the reach is cut off.
      const int from = std::max(0, first - halo), to = std::min(T, end + halo);
      const auto n = static_cast<size_t>(end - first), span = static_cast<size_t>(to - from);
      core_graph g(rt, kNodes);
      ggml_tensor* in = core_graph_in(g.ctx, GGML_TYPE_F32, "rows", static_cast<int64_t>(d), static_cast<int64_t>(span));
      ggml_tensor* y = conv_step(L, g.ctx, in);
      // Drops the halo rows again. Their own neighbours were not all in the graph, so their
      // convolution results are wrong for them; they served just as input.
      y = ggml_view_2d(g.ctx, y, y->ne[0], static_cast<int64_t>(n), y->nb[1], static_cast<size_t>(first - from) * y->nb[1]);
      y = layer_end(L, g.ctx, y);
      ggml_tensor *before = y, *mid = nullptr;
      if (cond) y = self_cond_step(enc, g.ctx, y, &mid);
      core_graph_out(g.gf, y, "rows_out");
      const bool take_before = cond && !plan.take_after_self_cond;
      if (take_before) core_graph_out(g.gf, before, "rows_before");
      if (mid && plan.heads) core_graph_out(g.gf, mid, "mid_softmax");
      ggml_tensor* logits =
          last && plan.heads && enc.ctc_out_w ? core_linear(g.ctx, y, enc.ctc_out_w, enc.ctc_out_b) : nullptr;
      if (logits) core_graph_out(g.gf, logits, "final_ctc_logits");
      const auto at = static_cast<size_t>(first), ahead = static_cast<size_t>(first - from);
      std::vector<float> reach(span * d);  // the rows before from the block before, the others as they are
      // x can no longer supply these rows: the previous block has overwritten them with the
      // finished layer output. `front` kept them as the attention left them. The first block has
      // none ahead of it.
      std::memcpy(reach.data(), front.data(), ahead * d * sizeof(float));
      std::memcpy(reach.data() + ahead * d, x.data() + at * d, (span - ahead) * d * sizeof(float));
      if (!run(g, {{"rows", reach.data(), reach.size() * sizeof(float)}}, "encoder convolution")) return false;
      // what the next block reads before it, before its rows are written over
      const auto kept = static_cast<size_t>(std::min(halo, end - first));
      // For a block of rows 256 to 511 and a halo of 7 this keeps rows 505 to 511, exactly the
      // `ahead` rows of the block that starts at 512.
      front.assign(x.data() + (static_cast<size_t>(end) - kept) * d, x.data() + static_cast<size_t>(end) * d);
      ggml_backend_tensor_get(y, x.data() + at * d, 0, n * d * sizeof(float));
      if (take_before) {
        std::vector<float> pre(n * d);
        ggml_backend_tensor_get(before, pre.data(), 0, pre.size() * sizeof(float));
        take(static_cast<int>(l) + 1, pre.data(), at, n);
      } else {
        // x already holds this block's finished rows here, including the self-conditioning when
        // the plan takes the output after it.
        take(static_cast<int>(l) + 1, x.data() + at * d, at, n);
      }
      const auto v = static_cast<size_t>(V);
      if (mid && plan.heads) ggml_backend_tensor_get(mid, out.mid_probs.data() + at * v, 0, n * v * sizeof(float));
      if (logits) ggml_backend_tensor_get(logits, out.ctc_logits.data() + at * v, 0, n * v * sizeof(float));
    }
  }
  // The number past the last layer stands for the finished output, filling the appended part and
  // the entries outside the stack. It must come before x is moved away.
  take(static_cast<int>(dims.n_layers) + 1, x.data(), 0, rows_all);  // the final output's entries
  if (plan.heads) out.final_hidden = std::move(x);
  return true;
}

// Runs the same network one operation at a time with the intermediate values in host vectors,
// which allows statistics between layers. The q, k and v buffers are sized by d_model, so n_heads
// * head_dim must equal it on this path.
bool core_granite_encoder_steps(const core_granite_encoder& enc, const core_granite_plan& plan, core_runtime& rt,
                                const float* features, int T, int verbosity, bool first_values,
                                core_granite_result& out) {
  const core_granite_dims& dims = enc.dims;
  const core_granite_rel& rel = enc.rel;
  const int d = static_cast<int>(dims.d_model), H = static_cast<int>(dims.n_heads), D = static_cast<int>(dims.head_dim);
  const int C = static_cast<int>(dims.context_size);
  const auto rows = static_cast<size_t>(T), dd = static_cast<size_t>(d);
  std::vector<float> x(rows * dd), hbuf(rows * dd), q(rows * dd), kv(rows * dd * 2), k(rows * dd), v(rows * dd),
      o(rows * dd);
  out = core_granite_result{};
  if (!core_linear_step(rt, x.data(), features, kGraniteFeatureWidth, T, enc.input_w, enc.input_b)) return false;
  std::vector<std::vector<float>> taken(plan.layers.size());
  // Copies the whole of x, unlike the graph's take: x is overwritten in place by the next layer.
  auto take = [&](int at) {
    for (size_t i = 0; i < taken.size(); ++i)
      if (plan.layers[i] == at) taken[i] = x;
  };
  take(0);
  if (verbosity >= 2) stats_line("input_linear:", x.data(), x.size(), first_values);
  for (uint32_t l = 0; l < dims.n_layers; ++l) {
    const core_granite_layer& L = enc.layers[l];
    if (!core_conformer_ffn_step(rt, hbuf.data(), x.data(), d, T, L.ff1, kNormEps)) return false;
    add_scaled(x, hbuf, 0.5f);
    if (!core_norm_linear_pair_step(rt, q.data(), kv.data(), x.data(), d, T, L.attn_norm_w, L.attn_norm_b, L.attn_q,
                                    L.attn_kv, kNormEps))
      return false;
    // Separates the joined projection: row t of kv is d key floats followed by d value floats.
    for (size_t t = 0; t < rows; ++t) {
      std::memcpy(&k[t * dd], &kv[t * 2 * dd], dd * sizeof(float));
      std::memcpy(&v[t * dd], &kv[t * 2 * dd + dd], dd * sizeof(float));
    }
    // The table is fetched from the backend for this layer alone and freed with the loop body. An
    // empty or missing one makes the attention run without relative positions.
    const std::vector<float> table = rel.layers.empty() ? std::vector<float>{} : host_copy(rel.layers[l]);
    core_block_attention_rows(o.data(), q.data(), k.data(), v.data(), table.empty() ? nullptr : table.data(), T, H, D,
                              C, 1.0f / std::sqrt(static_cast<float>(D)), rt.n_threads);
    if (!core_linear_step(rt, hbuf.data(), o.data(), d, T, L.attn_out_w, L.attn_out_b)) return false;
    add_scaled(x, hbuf, 1.0f);
    if (!core_conformer_conv_step(rt, hbuf.data(), x.data(), d, T, L.conv, kNormEps)) return false;
    add_scaled(x, hbuf, 1.0f);
    if (!core_conformer_ffn_step(rt, hbuf.data(), x.data(), d, T, L.ff2, kNormEps)) return false;
    add_scaled(x, hbuf, 0.5f);
    const std::vector<float> nw = host_copy(L.post_norm_w), nb = host_copy(L.post_norm_b);
    core_layer_norm_rows(x.data(), x.data(), nw.empty() ? nullptr : nw.data(), nb.empty() ? nullptr : nb.data(), d, T,
                         kNormEps, rt.n_threads);
    const bool cond = self_cond_at(enc, plan, l);
    if (!(cond && plan.take_after_self_cond)) take(static_cast<int>(l) + 1);
    if (cond) {
      const int V = static_cast<int>(enc.ctc_out_w->ne[1]);
      std::vector<float> p(rows * static_cast<size_t>(V));
      if (!core_linear_step(rt, p.data(), x.data(), d, T, enc.ctc_out_w, enc.ctc_out_b)) return false;
      softmax_rows(p, rows, V);
      if (!core_linear_step(rt, hbuf.data(), p.data(), V, T, enc.ctc_mid_w, enc.ctc_mid_b)) return false;
      add_scaled(x, hbuf, 1.0f);
      // p may be moved now because the map back to the model width has already read it.
      if (plan.heads) out.mid_probs = std::move(p);
      if (plan.take_after_self_cond) take(static_cast<int>(l) + 1);
    }
    // At verbosity 2 and above, the 1st, 4th, 8th and last layers are reported, after any
    // self-conditioning. The printed number counts from 1.
    if (verbosity >= 2 && (l == 0 || l == 3 || l == 7 || l + 1 == dims.n_layers)) {
      const std::string what = "layer " + std::to_string(l + 1) + "/" + std::to_string(dims.n_layers) + ":";
      stats_line(what.c_str(), x.data(), x.size(), first_values);
    }
  }
  if (plan.heads && enc.ctc_out_w) {
    out.ctc_logits.resize(rows * static_cast<size_t>(enc.ctc_out_w->ne[1]));
    if (!core_linear_step(rt, out.ctc_logits.data(), x.data(), d, T, enc.ctc_out_w, enc.ctc_out_b)) return false;
  }
  if (taken.empty()) {
    out.width = d;
    // A copy, since final_hidden may still take x below.
    out.output = x;
  } else {
    out.width = d * static_cast<int>(taken.size() + (plan.append_final ? 1 : 0));
    out.output = concat_rows(taken, x, T, d, plan.append_final);
  }
  if (plan.heads) out.final_hidden = std::move(x);
  return true;
}

core_value_stats core_value_stats_of(const float* x, size_t n) {
  core_value_stats st;
  if (n == 0) return st;
  // Starting from the first value keeps a range such as 3 to 5 from being stretched to include 0.
  // For n = 0 the default record is returned and x is not read.
  st.lo = st.hi = x[0];
  // A double keeps small values from being lost when a long array is added up.
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    st.lo = std::min(st.lo, x[i]);
    st.hi = std::max(st.hi, x[i]);
    sum += x[i];
  }
  st.mean = sum / static_cast<double>(n);
  return st;
}

// The caller owns the result and releases it with free. An empty vector still gets room for one
// float, because malloc(0) may return null and null is to mean that memory ran out.
float* core_malloc_floats(const std::vector<float>& v) {
  auto* out = static_cast<float*>(std::malloc(std::max<size_t>(1, v.size()) * sizeof(float)));
  if (out && !v.empty()) std::memcpy(out, v.data(), v.size() * sizeof(float));
  return out;
}

bool core_env_on(const char* name) {
  const char* v = std::getenv(name);
  // Only the first character counts: "1", "yes" and even "false" switch on; unset, empty, "0" and
  // "01" are off.
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// The name is kept as a pointer until the line is printed, so it must outlive the timer; a string
// literal does.
core_stage_timer::core_stage_timer(const char* name, bool on) : name_(name), on_(on), start_us_(now_us()) {}

core_stage_timer::~core_stage_timer() { stop(); }

void core_stage_timer::stop() {
  if (!on_) return;
  // Cleared before printing, so an explicit stop followed by the destructor gives one line. An
  // elapsed time of 2500 microseconds prints as 2.50 ms.
  on_ = false;
  sonus_log(GGML_LOG_LEVEL_INFO, "  bench: %-22s %.2f ms\n", name_, static_cast<double>(now_us() - start_us_) / 1000.0);
}
