// The mimo audio tokenizer: load with its checks, the resampler and log-mel front end, the
// encoder graph, the residual quantiser and the codes of a chunk of audio.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "engine/core/fft.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/mel.h"
#include "engine/core/sonus_log.h"
#include "engine/families/mimo_asr/mimo_asr_impl.h"

namespace {

// Loading reads the settings, checks them and binds the weights into a context that later calls
// share. Encoding resamples the samples, makes a log-mel spectrogram and runs the encoder by one
// of two paths: a single graph that can also give the inner stages, or, for long input when just
// the pooled frames are wanted, blocks that must reproduce that graph's bits. Quantising then
// turns pooled frames into codes, reading the codebooks into floats on first use. A change to a
// stage in one encoder path has to be made in the other too.
constexpr uint32_t kMaxQuantizers = 64;

// Runs inside the load before usable has seen the settings, so nothing here may rely on a value
// being in range. Passing v as the fallback keeps the struct's default for a key the file lacks.
void read_keys(mimo_tokenizer_hparams& h, const gguf_context* meta) {
  auto u32 = [&](const char* key, uint32_t& v) { v = core_gguf_get_u32(meta, key, v); };
  u32("mimo_tok.d_model", h.d_model);
  u32("mimo_tok.encoder_layers", h.encoder_layers);
  u32("mimo_tok.encoder_heads", h.encoder_heads);
  u32("mimo_tok.encoder_ffn_dim", h.encoder_ffn_dim);
  u32("mimo_tok.num_quantizers", h.num_quantizers);
  u32("mimo_tok.sampling_rate", h.sampling_rate);
  u32("mimo_tok.hop_length", h.hop_length);
  u32("mimo_tok.stride_size", h.stride_size);
  u32("mimo_tok.avg_pooler", h.avg_pooler);
  u32("mimo_tok.kernel_size", h.kernel_size);
  h.codebook_sizes.clear();
  // The count comes straight from the file and is not checked yet: the cap keeps a huge value from
  // driving the loop, and usable refuses the file afterwards.
  for (uint32_t i = 0; i < std::min(h.num_quantizers, kMaxQuantizers); ++i) {
    const std::string key = core_gguf_format_name("mimo_tok.codebook_size.%u", i);
    h.codebook_sizes.push_back(core_gguf_get_u32(meta, key.c_str(), 0));
  }
}

// Bounds the values that later code divides by or sizes buffers with. The head width must be even
// because rotary positions turn values in pairs. For example d_model 16 with 3 heads leaves a
// remainder of 1 and is refused.
bool usable(const mimo_tokenizer_hparams& h) {
  // Zero heads give a width of 0 here instead of a division by zero; the order of the tests below
  // guards the remainder in the same way.
  const uint32_t hd = h.encoder_heads > 0 ? h.d_model / h.encoder_heads : 0;
  const bool ok = h.d_model > 0 && h.encoder_heads > 0 && h.d_model % h.encoder_heads == 0 && hd % 2 == 0 &&
                  h.sampling_rate >= 8000 && h.sampling_rate <= 192000 && h.hop_length > 0 && h.hop_length <= 4800 &&
                  h.num_quantizers <= kMaxQuantizers;
  if (!ok) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTokTag,
                   "unusable settings (d_model=%u heads=%u rate=%u hop=%u quantizers=%u)", h.d_model, h.encoder_heads,
                   h.sampling_rate, h.hop_length, h.num_quantizers);
    return false;
  }
  // Checked apart from the rest to get its own message: the graphs pair frames two by two, and the
  // frame counts halve with them.
  if (h.avg_pooler != 2) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTokTag, "avg_pooler %u is not supported (only 2)", h.avg_pooler);
    return false;
  }
  return true;
}

// Needs the weights already open and the settings already checked. Lookups gather their failures
// in look.ok, which is tested after a group of them and before a pointer from that group is read.
bool bind(mimo_tokenizer_context* c) {
  const mimo_tokenizer_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kMimoTokTag};
  const int64_t D = h.d_model;
  c->conv1_w = look.get("encoder.conv1.weight", core_types_float, {3, kMimoMels, D});
  c->conv1_b = look.get("encoder.conv1.bias", core_types_f32, {D});
  c->conv2_w = look.get("encoder.conv2.weight", core_types_float, {3, D, D});
  c->conv2_b = look.get("encoder.conv2.bias", core_types_f32, {D});
  c->norm_w = look.get("enc.norm.weight", core_types_f32, {D});
  c->norm_b = look.get("enc.norm.bias", core_types_f32, {D});
  c->down_norm_w = look.get("encoder.down_sample_norm.weight", core_types_f32, {D});
  c->down_norm_b = look.get("encoder.down_sample_norm.bias", core_types_f32, {D});
  if (!look.ok) return false;
  // the graph halves the frames with a kernel of two: another width is another model
  c->down_w = look.get("encoder.down_sample_layer.0.weight", core_types_float, {-1, D, D});
  if (!look.ok) return false;
  // The lookup leaves the kernel width open with -1, so that another width ends in this line and
  // not in a general shape error. A width of two with a stride of two and no padding is what makes
  // (n_conv + 1) / 2 the pooled count.
  if (c->down_w->ne[0] != 2) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTokTag, "down-sampling kernel %lld is not supported (only 2)",
                   static_cast<long long>(c->down_w->ne[0]));
    return false;
  }
  // No setting is compared with the feed-forward width: block 0's tensor gives it, and the lookups
  // below then hold every layer to the same width. Without that tensor the width is -1 and the
  // required lookup of fc1.weight in the loop fails.
  const ggml_tensor* fc1 = core_gguf_try_tensor(look.tensors, "enc.blk.0.fc1.weight");
  const int64_t ff = fc1 ? fc1->ne[1] : -1;
  c->layers.assign(h.encoder_layers, core_whisper_layer{});
  for (uint32_t i = 0; i < h.encoder_layers; ++i) {
    core_whisper_layer& L = c->layers[i];
    auto name = [&](const char* part) { return core_gguf_format_name((std::string("enc.blk.%u.") + part).c_str(), i); };
    L.attn_norm_w = look.get(name("attn_norm.weight"), core_types_f32, {D});
    L.attn_norm_b = look.get(name("attn_norm.bias"), core_types_f32, {D});
    L.attn.wq = look.get(name("attn.q.weight"), core_types_matrix, {D, D});
    L.attn.bq = look.get(name("attn.q.bias"), core_types_f32, {D});
    L.attn.wk = look.get(name("attn.k.weight"), core_types_matrix, {D, D});
    L.attn.wv = look.get(name("attn.v.weight"), core_types_matrix, {D, D});
    L.attn.bv = look.get(name("attn.v.bias"), core_types_f32, {D});
    L.attn.wo = look.get(name("attn.o.weight"), core_types_matrix, {D, D});
    L.attn.bo = look.get(name("attn.o.bias"), core_types_f32, {D});
    L.ffn_norm_w = look.get(name("ffn_norm.weight"), core_types_f32, {D});
    L.ffn_norm_b = look.get(name("ffn_norm.bias"), core_types_f32, {D});
    L.up_w = look.get(name("fc1.weight"), core_types_matrix, {D, ff});
    // The last argument makes the two feed-forward biases optional, so a file without them still
    // loads. The key projection has no bias bound at all, unlike query, value and output.
    L.up_b = look.get(name("fc1.bias"), core_types_f32, {ff}, false);
    L.down_w = look.get(name("fc2.weight"), core_types_matrix, {ff, D});
    L.down_b = look.get(name("fc2.bias"), core_types_f32, {D}, false);
    if (!look.ok) return false;
  }
  c->codebooks.assign(h.num_quantizers, mimo_codebook{});
  for (uint32_t i = 0; i < h.num_quantizers; ++i) {
    const std::string name = core_gguf_format_name("encoder.quant.vq.layers.%u._codebook.embed", i);
    ggml_tensor* t = core_gguf_try_tensor(look.tensors, name.c_str());
    // A missing codebook does not stop the load: its entry keeps a null embed, the encoder stays
    // usable, and mimo_tokenizer_quantize refuses the stage when codes are asked for.
    if (t == nullptr) continue;
    // The element type is not looked at here; prepare_codebook does that on first use. What must
    // hold now is the vector length, since the distances are taken against rows of d_model values.
    if (t->ne[0] != D || t->ne[2] != 1 || t->ne[3] != 1) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTokTag, "codebook %u holds vectors of %lld values, d_model is %lld", i,
                     static_cast<long long>(t->ne[0]), static_cast<long long>(D));
      return false;
    }
    c->codebooks[i].embed = t;
    c->codebooks[i].n_codes = static_cast<int32_t>(t->ne[1]);
  }
  return true;
}

// The table of one stage as floats, read once.
bool prepare_codebook(mimo_codebook& cb, int stage, int64_t d) {
  // A filled table marks the stage as done, so the first call writes to the context and later ones
  // return at once. A refused type leaves the table empty, and mimo_tokenizer_quantize then passes
  // a null pointer for the stage.
  if (!cb.table.empty()) return true;
  const ggml_tensor* t = cb.embed;
  const size_t n = static_cast<size_t>(cb.n_codes) * static_cast<size_t>(d);
  if (t->type == GGML_TYPE_F32) {
    cb.table.resize(n);
    ggml_backend_tensor_get(t, cb.table.data(), 0, n * sizeof(float));
  } else if (t->type == GGML_TYPE_F16) {
    // Half floats cannot be read into the float table directly, as they have half its width; they
    // go through a buffer of their own and are widened in one pass.
    std::vector<ggml_fp16_t> half(n);
    ggml_backend_tensor_get(t, half.data(), 0, n * sizeof(ggml_fp16_t));
    cb.table.resize(n);
    ggml_fp16_to_fp32_row(half.data(), cb.table.data(), static_cast<int64_t>(n));
  } else {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTokTag, "unsupported codebook dtype %d for stage %d",
                   static_cast<int>(t->type), stage);
    return false;
  }
  // Squared lengths, without a root: the vector (3, 4) stores 25. They fit the expansion |x - e|²
  // = |x|² - 2x·e + |e|², where the last term does not depend on the frame. The sum runs in double
  // to keep rounding down over long vectors.
  cb.norms.assign(static_cast<size_t>(cb.n_codes), 0.0f);
  for (int32_t k = 0; k < cb.n_codes; ++k) {
    const float* v = cb.table.data() + static_cast<size_t>(k) * d;
    double s = 0.0;
    for (int64_t i = 0; i < d; ++i) s += double(v[i]) * v[i];
    cb.norms[static_cast<size_t>(k)] = static_cast<float>(s);
  }
  return true;
}

// Takes x with time as its first dimension and returns channels first, one row per frame. This is
// why callers transpose before the next convolution, and why a bias of D values can be added by
// broadcasting over the frames. The down-sampling convolution has no bias and passes null.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int stride, int pad) {
  ggml_tensor* y = core_conv1d_f32(ctx, w, x, stride, pad);
  if (b) y = ggml_add(ctx, y, b);
  return ggml_gelu_erf(ctx, y);
}

// Both encoder paths take their attention settings from here, which keeps them equal. With d_model
// 1280 and 20 heads the head width is 64 and the scale 1 / sqrt(64) = 0.125.
voxtral_attn_params attn_params(const mimo_tokenizer_hparams& h) {
  voxtral_attn_params p;
  p.n_head = p.n_head_kv = static_cast<int32_t>(h.encoder_heads);
  p.head_dim = static_cast<int32_t>(h.d_model / h.encoder_heads);
  p.scale = 1.0f / std::sqrt(static_cast<float>(p.head_dim));
  p.rope_n_ctx = 0;
  p.rope_base = kMimoTokRopeTheta;
  return p;
}

// The encoder over n_mel frames; every stage is an output by name, frame-major.
ggml_cgraph* build_graph(mimo_tokenizer_context* c, core_graph& g, int n_mel) {
  const mimo_tokenizer_hparams& h = c->hp;
  ggml_context* ctx = g.ctx;
  // Frames left by a kernel of 3 with stride 2 and a padding of 1, which is n_mel / 2 rounded up:
  // 21 mel frames give 11. The same formula stands in encode_blocks and mimo_tokenizer_encode, and
  // the positions filled there must match the tensor made here.
  const int n_conv = (n_mel - 1) / 2 + 1;
  ggml_tensor* mel = core_graph_in(ctx, GGML_TYPE_F32, "mel", n_mel, kMimoMels);
  ggml_tensor* pos = core_graph_in(ctx, GGML_TYPE_I32, "positions", n_conv);
  ggml_tensor* x = conv_gelu(ctx, c->conv1_w, c->conv1_b, mel, 1, 1);
  core_graph_out(g.gf, x, "tok_conv1_out");
  // The stage before left channels first, but the convolution reads time first. The copy by
  // ggml_cont gives it contiguous memory, as a transposed view alone is not contiguous.
  x = conv_gelu(ctx, c->conv2_w, c->conv2_b, ggml_cont(ctx, ggml_transpose(ctx, x)), 2, 1);
  core_graph_out(g.gf, x, "tok_conv2_out");
  const voxtral_attn_params p = attn_params(h);
  ggml_tensor* skip = nullptr;
  for (size_t i = 0; i < c->layers.size(); ++i) {
    x = core_whisper_layer_forward(ctx, x, c->layers[i], pos, p);
    // Keeps the tensor of one layer to add after the last. When that layer is itself the last, its
    // rows are added to themselves; with fewer layers skip stays null and nothing is added.
    if (i + 1 == kMimoSkipLayer) skip = x;
  }
  if (skip) x = ggml_add(ctx, x, skip);
  x = core_layer_norm(ctx, x, c->norm_w, c->norm_b);
  core_graph_out(g.gf, x, "tok_xfmr_out");
  // An odd count gets one zero row after the norm, so the last frame still forms a pair: 11 frames
  // become 12 and give 6. Padding before the norm would change what the norm is given, and
  // pool_piece follows the same order.
  if (n_conv % 2 != 0) x = ggml_pad(ctx, x, 0, 1, 0, 0);
  x = conv_gelu(ctx, c->down_w, nullptr, ggml_cont(ctx, ggml_transpose(ctx, x)), 2, 0);
  x = core_layer_norm(ctx, x, c->down_norm_w, c->down_norm_b);
  core_graph_out(g.gf, x, "tok_pool_out");
  ggml_build_forward_expand(g.gf, x);
  return g.gf;
}

// Frames of a product's columns that its pieces start on: a product cut on this grid keeps
// the bits of one product over all columns where the pieces stay on ggml's paths and on the
// OpenBLAS path that calls the library on blocks of this grid.
constexpr int kGrid = kCoreBlockLeast;

// The stem's frames [a, b) (a a multiple of kGrid / 2) from the band-major spectrogram of
// n_mel frames, as the whole-input graph makes them: the first convolution over whole grid
// blocks of its own frames around those the second reads, zeros where the input ends.
bool stem_piece(mimo_tokenizer_context* c, const float* mel, int n_mel, int a, int b, float* out) {
  const int64_t D = c->hp.d_model;
  // The first convolution covers one more grid block on each side than the piece owns, cut at the
  // ends of the input. Since 2a is a multiple of kGrid, s1 stays on the grid, which the equality
  // of bits rests on.
  const int s1 = std::max(0, 2 * a - kGrid), e1 = std::min(n_mel, 2 * b + kGrid);
  const int m = e1 - s1 + 2;  // the frames the first convolution reads, one each side
  std::vector<float> in(static_cast<size_t>(m) * kMimoMels, 0.0f);
  // Column j of the buffer holds mel frame s1 - 1 + j. At the start of the input s1 is 0 and t0 is
  // 0, so the copy begins at column 1 and column 0 stays zero, just as a padding of 1 would have
  // it. The convolution below therefore runs with a padding of 0.
  const int t0 = std::max(0, s1 - 1), t1 = std::min(n_mel, e1 + 1);
  for (int band = 0; band < kMimoMels; ++band)
    std::memcpy(in.data() + static_cast<size_t>(band) * m + (t0 - (s1 - 1)),
                mel + static_cast<size_t>(band) * n_mel + t0, static_cast<size_t>(t1 - t0) * sizeof(float));
  core_graph g(c->rt, 64);
  ggml_context* ctx = g.ctx;
  ggml_tensor* x = conv_gelu(ctx, c->conv1_w, c->conv1_b, core_graph_in(ctx, GGML_TYPE_F32, "mel", m, kMimoMels), 1, 0);
  // the second convolution reads first-stage frames [2a - 1, 2b + 1), zeros outside
  const int lo = std::max(0, 2 * a - 1), hi = std::min(n_mel, 2 * b + 1);
  // Drops the extra grid frames again. The offset is relative to s1, because row 0 of this result
  // is first-stage frame s1 and not frame 0.
  x = ggml_view_2d(ctx, x, D, hi - lo, x->nb[1], static_cast<size_t>(lo - s1) * x->nb[1]);
  // The input is widened to 2(b - a) + 2 columns, with zeros where the range leaves the input. A
  // kernel of 3 with stride 2 makes exactly b - a frames of it: for a = 0 and b = 3, 8 columns
  // give (8 - 3) / 2 + 1 = 3.
  x = ggml_pad_ext(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)), lo - (2 * a - 1), 2 * b + 1 - hi, 0, 0, 0, 0, 0, 0);
  x = conv_gelu(ctx, c->conv2_w, c->conv2_b, x, 2, 0);
  core_graph_out(g.gf, x, "stem_out");
  if (!core_runtime_compute(c->rt, g.gf, {{"mel", in.data(), in.size() * sizeof(float)}}, "encoder stem")) return false;
  ggml_backend_tensor_get(x, out, 0, static_cast<size_t>(b - a) * D * sizeof(float));
  return true;
}

// Pooled frames [p, q) from the transformer's rows (and the skip's), as the whole-input
// graph makes them: the last of an odd count paired with a zero row.
bool pool_piece(mimo_tokenizer_context* c, const float* rows, const float* skip, int n_conv, int p, int q, float* out) {
  const int64_t D = c->hp.d_model;
  // Pooled frame i is made of rows 2i and 2i + 1, so pieces share no rows. The count can be odd
  // just where n_conv cuts it: with 11 rows and [4, 6) it is 3, padded to 4 below.
  const int first = 2 * p, count = std::min(n_conv, 2 * q) - first;
  const size_t bytes = static_cast<size_t>(count) * D * sizeof(float);
  core_graph g(c->rt, 64);
  ggml_context* ctx = g.ctx;
  ggml_tensor* x = core_graph_in(ctx, GGML_TYPE_F32, "rows", D, count);
  std::vector<core_graph_input> inputs = {{"rows", rows + static_cast<size_t>(first) * D, bytes}};
  // The skip is added before the norm, as in build_graph, and is cut to the same rows. Null means
  // the model has too few layers for one.
  if (skip) {
    x = ggml_add(ctx, x, core_graph_in(ctx, GGML_TYPE_F32, "skip", D, count));
    inputs.push_back({"skip", skip + static_cast<size_t>(first) * D, bytes});
  }
  x = core_layer_norm(ctx, x, c->norm_w, c->norm_b);
  if (count % 2 != 0) x = ggml_pad(ctx, x, 0, 1, 0, 0);
  x = conv_gelu(ctx, c->down_w, nullptr, ggml_cont(ctx, ggml_transpose(ctx, x)), 2, 0);
  x = core_layer_norm(ctx, x, c->down_norm_w, c->down_norm_b);
  core_graph_out(g.gf, x, "pool_out");
  if (!core_runtime_compute(c->rt, g.gf, inputs, "encoder pooling")) return false;
  ggml_backend_tensor_get(x, out, 0, static_cast<size_t>(q - p) * D * sizeof(float));
  return true;
}

// The pooled frames of a long input in blocks: the stem in pieces of the transformer's
// blocks, the layers a block of queries at a time over every frame's keys, the pooling in
// pieces again. What it holds past the weights is each frame's row, the skip's and one
// layer's keys and values; every frame takes the path the whole-input graph gives it.
bool encode_blocks(mimo_tokenizer_context* c, std::vector<float>& mel, int n_mel, std::vector<float>& pooled) {
  const mimo_tokenizer_hparams& h = c->hp;
  const auto D = static_cast<size_t>(h.d_model);
  const int n_conv = (n_mel - 1) / 2 + 1, n_pool = (n_conv + 1) / 2;
  // the stem's pieces start on even multiples of the grid, the pooling's on multiples of it
  const int rows = kMimoTokBlockFrames;
  std::vector<float> x(static_cast<size_t>(n_conv) * D);
  const core_row_blocks stem(n_conv, rows, kGrid);
  for (int b = 0; b < stem.count; ++b)
    if (!stem_piece(c, mel.data(), n_mel, stem.first(b), stem.end(b), x.data() + static_cast<size_t>(stem.first(b)) * D))
      return false;
  // The stem was the last reader of the spectrogram. Emptying the caller's vector gives its memory
  // back before the layers take theirs, which is why the parameter is not const.
  mel = {};
  const voxtral_attn_params p = attn_params(h);
  std::vector<float> skip;
  if (!core_whisper_layers_in_blocks(c->rt, c->layers, p, true, x.data(), n_conv, static_cast<int>(D), rows,
                                     [&](size_t i) {
                                       // The layers work in place on x, so the skip must be a copy
                                       // taken at this moment; a pointer would show the last
                                       // layer's rows by the time of the pooling.
                                       if (i + 1 == kMimoSkipLayer) skip = x;
                                     }))
    return false;
  pooled.assign(static_cast<size_t>(n_pool) * D, 0.0f);
  // Two rows make one pooled frame, so half the block size here covers the same stretch of audio
  // as a stem piece.
  const core_row_blocks pool(n_pool, rows / 2, kGrid);
  for (int b = 0; b < pool.count; ++b)
    if (!pool_piece(c, x.data(), skip.empty() ? nullptr : skip.data(), n_conv, pool.first(b), pool.end(b),
                    pooled.data() + static_cast<size_t>(pool.first(b)) * D))
      return false;
  return true;
}

// Finds a tensor by the name build_graph gave it, so the strings on both sides must agree. The
// size comes from the tensor, and the data is read as floats.
bool read_output(ggml_cgraph* gf, const char* name, std::vector<float>& out) {
  ggml_tensor* t = ggml_graph_get_tensor(gf, name);
  if (t == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTokTag, "missing graph output '%s'", name);
    return false;
  }
  out.resize(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
  return true;
}

}  // namespace

mimo_tokenizer_params mimo_tokenizer_default_params() { return mimo_tokenizer_params{}; }

// Also serves a load that stops half way: its fail path hands over the context in whatever state
// it reached.
void mimo_tokenizer_free(mimo_tokenizer_context* c) {
  if (c == nullptr) return;
  core_runtime_free(c->rt);
  delete c;
}

// The steps depend on each other: the settings are read and checked while the file opens, bind
// needs both settings and weights, and the scheduler's size follows from the layer count.
// Whichever step fails, the context is freed and null returned.
mimo_tokenizer_context* mimo_tokenizer_load(const char* path, const mimo_tokenizer_params* params) {
  auto* c = new mimo_tokenizer_context;
  if (params) c->params = *params;
  if (c->params.n_threads < 1) c->params.n_threads = 4;
  auto fail = [&]() -> mimo_tokenizer_context* {
    mimo_tokenizer_free(c);
    return nullptr;
  };
  const uint32_t no_llm = 0;
  // the weights stay in host memory: the graphs run on the CPU backend
  if (path == nullptr || !core_runtime_open(
                             c->rt, kMimoTokTag, path, false, c->params.n_threads,
                             [&](const gguf_context* meta) {
                               read_keys(c->hp, meta);
                               return usable(c->hp);
                             },
                             c->hp.encoder_layers, no_llm))
    return fail();
  if (!bind(c)) return fail();
  if (!core_runtime_make_sched(c->rt, core_graph_budget(c->hp.encoder_layers))) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTokTag, "failed to allocate scheduler");
    return fail();
  }
  if (c->params.verbosity >= 1) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kMimoTokTag, "loaded %zu tensors  encoder=%uL/%u  rvq=%u stages",
                   c->rt.weights.tensors.size(), c->hp.encoder_layers, c->hp.d_model, c->hp.num_quantizers);
  }
  return c;
}

// Acts as if L - 1 zeros were put between samples, the stream filtered and each M-th value kept,
// but computes just the products that count. For 24000 Hz the common divisor is 8000, so L = 3, M
// = 2 and the filter has 2 · 18 + 1 = 37 taps. A rate with few common factors makes it longer:
// 22050 Hz gives L = 441, M = 320 and 5293 taps.
std::vector<float> mimo_tokenizer_resample(const float* pcm, int n, int rate) {
  constexpr int kIn = 16000;
  if (pcm == nullptr || n < 1) return {};
  if (rate == kIn) return std::vector<float>(pcm, pcm + n);
  const int g = std::gcd(kIn, rate);
  const int64_t L = rate / g, M = kIn / g;
  const int64_t half = 6 * std::max(L, M), taps = 2 * half + 1;
  // The cut-off as a share of half the raised rate, kept 1 % below the lower of the two rates'
  // limits. Towards 24000 Hz it is 0.99 · 16000 / (16000 · 3) = 0.33.
  const float fc = 0.99f * static_cast<float>(std::min(kIn, rate)) / (static_cast<float>(kIn) * L);
  std::vector<float> h(static_cast<size_t>(taps));
  double sum = 0.0;
  const float pi = 3.14159265358979f;
  for (int64_t k = 0; k < taps; ++k) {
    const float x = fc * static_cast<float>(k - half);
    // The centre tap is set by hand, because the quotient would be 0 / 0 there.
    const float sinc = k == half ? 1.0f : std::sin(pi * x) / (pi * x);
    const float w = 0.5f - 0.5f * std::cos(2.0f * pi * static_cast<float>(k) / static_cast<float>(2 * half));
    h[static_cast<size_t>(k)] = fc * sinc * w;
    sum += h[static_cast<size_t>(k)];
  }
  // Scaled to a sum of L and not 1: one tap in L meets a real sample, so each output sees about 1
  // / L of the sum, and a constant signal keeps its level.
  if (sum > 0.0)
    for (float& v : h) v = static_cast<float>(v * (static_cast<double>(L) / sum));
  const int64_t n_up = int64_t{n} * L;
  // Rounds up, so a last partial step still gives a sample: 7 samples towards 24000 Hz make 21
  // raised positions and 11 outputs.
  const int64_t n_out = (n_up + M - 1) / M;
  std::vector<float> out(static_cast<size_t>(n_out));
  for (int64_t j = 0; j < n_out; ++j) {
    // Raised position under tap 0, with the middle tap on j · M, so the filter adds no delay. For
    // j = 0 and half = 18, t is -18 and k starts at 18 on sample 0. Starting at -t or above keeps
    // t + k from being negative, which the remainder below needs.
    const int64_t t = j * M - half;
    int64_t k = std::max<int64_t>(0, -t);
    while ((t + k) % L != 0) ++k;  // the first tap on a real sample
    // Stops at the last raised position that holds input, so the index (t + k) / L stays below n;
    // what lies past the ends counts as silence.
    const int64_t last = std::min(2 * half, n_up - t - 1);
    double acc = 0.0;
    for (; k <= last; k += L) acc += double(pcm[(t + k) / L]) * h[static_cast<size_t>(k)];
    out[static_cast<size_t>(j)] = static_cast<float>(acc);
  }
  return out;
}

// Gives the core's transform the signature that core_mel_spectrogram takes as a callback.
void mimo_tokenizer_fft(const float* frame, int n, float* out) { core_fft_scratch(frame, n, out); }

std::vector<float> mimo_tokenizer_mel(mimo_tokenizer_context* c, const float* pcm, int n, int* n_frames) {
  *n_frames = 0;
  if (c == nullptr) return {};
  const std::vector<float> x = mimo_tokenizer_resample(pcm, n, static_cast<int>(c->hp.sampling_rate));
  // Resampling can make the list up to twelve times longer at the highest rate allowed, and the
  // spectrogram takes its length as an int.
  if (x.empty() || x.size() > static_cast<size_t>(INT32_MAX)) return {};
  std::vector<float> window(kMimoNfft);
  // A periodic Hann window: the divisor is the length itself and not the length less one, so the
  // window's end runs on into its start.
  for (int i = 0; i < kMimoNfft; ++i)
    window[static_cast<size_t>(i)] = 0.5f * (1.0f - std::cos(2.0f * 3.14159265358979f * i / kMimoNfft));
  const std::vector<float> filters =
      core_mel_filterbank(static_cast<int>(c->hp.sampling_rate), kMimoNfft, kMimoMels, 0.0f, 0.0f, false);
  core_mel_params p;
  p.n_fft = kMimoNfft;
  p.hop_length = static_cast<int32_t>(c->hp.hop_length);
  p.win_length = kMimoNfft;
  p.n_mels = kMimoMels;
  p.log_mode = 0;
  p.floor_mode = 1;
  p.magnitude = 1;
  p.norm_mode = 3;  // none
  p.mel_major = 1;
  p.filters_bin_major = 0;
  p.double_accumulate = 0;
  // Keeps the logarithm finite on silence: ln(1e-7) is about -16.1.
  p.log_floor = 1e-7f;
  // Frames are centred, so there are size / hop + 1 of them and a single sample already gives one.
  // With a hop of 240, 4000 input samples become 6000 at 24000 Hz and 26 frames.
  p.center = 1;
  p.reflect_pad = 0;
  p.n_threads = c->params.n_threads;
  return core_mel_spectrogram(x.data(), static_cast<int>(x.size()), window.data(), kMimoNfft, filters.data(),
                              kMimoNfft / 2 + 1, mimo_tokenizer_fft, p, n_frames);
}

// The lists are built in a local result and moved into out at the end, so a failed run leaves the
// caller's lists as they were. The frame counts are written to out earlier and copied into the
// local, since the move replaces the whole struct.
bool mimo_tokenizer_encode(mimo_tokenizer_context* c, const float* pcm, int32_t n_samples, mimo_tokenizer_output* out,
                           bool want_conv1, bool want_conv2, bool want_encoder, bool want_pooled) {
  if (c == nullptr || pcm == nullptr || n_samples < 1 || out == nullptr) return false;
  int n_mel = 0;
  std::vector<float> mel = mimo_tokenizer_mel(c, pcm, n_samples, &n_mel);
  if (mel.empty() || n_mel < 1) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTokTag, "input audio too short for STFT");
    return false;
  }
  const int n_conv = (n_mel - 1) / 2 + 1;
  out->n_mel_frames = n_mel;
  out->n_conv_frames = n_conv;
  out->n_pool_frames = (n_conv + 1) / 2;
  // past a block only the pooled frames, in blocks; the stages' outputs come from one graph
  if (n_conv > kMimoTokBlockFrames && !want_conv1 && !want_conv2 && !want_encoder) {
    mimo_tokenizer_output got;
    got.n_mel_frames = out->n_mel_frames;
    got.n_conv_frames = out->n_conv_frames;
    got.n_pool_frames = out->n_pool_frames;
    // Moved into a vector of its own so that encode_blocks can release it as soon as the stem is
    // done.
    std::vector<float> spectrogram = std::move(mel);
    if (!encode_blocks(c, spectrogram, n_mel, got.pooled)) return false;
    if (!want_pooled) got.pooled.clear();
    *out = std::move(got);
    return true;
  }
  core_graph g(c->rt, c->rt.graph_nodes);
  ggml_cgraph* gf = build_graph(c, g, n_mel);
  std::vector<int32_t> positions(static_cast<size_t>(n_conv));
  std::iota(positions.begin(), positions.end(), 0);
  if (!core_runtime_compute(c->rt, gf,
                            {{"mel", mel.data(), mel.size() * sizeof(float)},
                             {"positions", positions.data(), positions.size() * sizeof(int32_t)}},
                            "encoder"))
    return false;
  mimo_tokenizer_output got;
  got.n_mel_frames = out->n_mel_frames;
  got.n_conv_frames = out->n_conv_frames;
  got.n_pool_frames = out->n_pool_frames;
  if ((want_conv1 && !read_output(gf, "tok_conv1_out", got.conv1)) ||
      (want_conv2 && !read_output(gf, "tok_conv2_out", got.conv2)) ||
      (want_encoder && !read_output(gf, "tok_xfmr_out", got.encoder)) ||
      (want_pooled && !read_output(gf, "tok_pool_out", got.pooled)))
    return false;
  *out = std::move(got);
  return true;
}

std::vector<int32_t> mimo_tokenizer_quantize(mimo_tokenizer_context* c, const float* pooled, int32_t n_frames) {
  if (c == nullptr || pooled == nullptr || n_frames < 1) return {};
  // More codebooks than kMimoStages are accepted, and just the first ones used; fewer cannot fill
  // a row of codes.
  if (c->codebooks.size() < kMimoStages) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTokTag, "only %zu codebooks bound, need %d", c->codebooks.size(),
                   kMimoStages);
    return {};
  }
  const int64_t d = c->hp.d_model;
  core_rvq_stage stages[kMimoStages];
  for (int s = 0; s < kMimoStages; ++s) {
    mimo_codebook& cb = c->codebooks[static_cast<size_t>(s)];
    if (cb.embed == nullptr) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kMimoTokTag, "missing codebook for stage %d", s);
      return {};
    }
    // A stage of an unsupported type logs its line here and then goes to core_rvq with a null
    // table. The pointers stored in stages refer to vectors held by the context, so they last
    // through the call.
    prepare_codebook(cb, s, d);
    stages[s] = {cb.table.empty() ? nullptr : cb.table.data(), cb.norms.empty() ? nullptr : cb.norms.data(), cb.n_codes,
                 static_cast<int32_t>(d)};
  }
  std::vector<int32_t> codes(static_cast<size_t>(n_frames) * kMimoStages);
  if (!core_rvq(pooled, n_frames, static_cast<int>(d), stages, kMimoStages, codes.data(), c->rt.n_threads)) return {};
  return codes;
}

int32_t* mimo_tokenizer_encode_codes(mimo_tokenizer_context* c, const float* pcm, int32_t n_samples,
                                     int32_t* n_frames) {
  if (n_frames) *n_frames = 0;
  mimo_tokenizer_output out;
  if (!mimo_tokenizer_encode(c, pcm, n_samples, &out, false, false, false, true)) return nullptr;
  const std::vector<int32_t> codes = mimo_tokenizer_quantize(c, out.pooled.data(), out.n_pool_frames);
  if (codes.empty()) return nullptr;
  // Copied out of the vector because the caller releases the block with free. The size is not
  // zero, as an empty list has already returned null.
  auto* block = static_cast<int32_t*>(std::malloc(codes.size() * sizeof(int32_t)));
  if (block == nullptr) return nullptr;
  std::memcpy(block, codes.data(), codes.size() * sizeof(int32_t));
  if (n_frames) *n_frames = out.n_pool_frames;
  return block;
}
