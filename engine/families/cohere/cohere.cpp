// cohere-transcribe model loading: settings, backends, keys, vocabulary, weights with their
// shapes checked, the batch norm folded into the depthwise convolutions, and the decoder's
// self-attention cache.

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>

#include "engine/core/attention.h"
#include "engine/core/decoding_state.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_log.h"
#include "engine/families/cohere/cohere_impl.h"

namespace {

constexpr int kGraphNodes = 16384;

// The entries are positional and must stay in the field order of the struct. %u in the prefix
// takes the layer number, so layer 3 looks under "dec.blk.3.".
const core_cross_decoder_names kDecoderNames{"dec.blk.%u.", "attn_ln",  "attn_q",  "attn_k",  "attn_v",
                                             "attn_o",      "cross_ln", "cross_q", "cross_k", "cross_v",
                                             "cross_o",     "ffn_ln",   "ffn_up",  "ffn_down"};

// Presence is what counts, not the value: a variable set to "0" or to nothing is also set.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr;
}

// COHERE_THREADS as a positive number, else 0.
int env_threads() {
  const char* v = std::getenv("COHERE_THREADS");
  if (v == nullptr) return 0;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  // The whole text must be a number from 1 to 1024: "8" gives 8, while "8x", "", "-1" and "2000"
  // give 0. An overflowing number is clamped by strtol to a value beyond the range and so gives 0
  // too.
  return end != v && *end == '\0' && n > 0 && n <= 1024 ? static_cast<int>(n) : 0;
}

// Nothing is checked here. An absent key becomes 0, and usable() must run before these numbers
// size an allocation or a shape.
void read_keys(cohere_hparams& h, const gguf_context* meta) {
  auto u32 = [&](const char* key, uint32_t& v) {
    v = core_gguf_get_u32(meta, (std::string("cohere_transcribe.") + key).c_str(), 0);
  };
  u32("vocab_size", h.vocab_size);
  u32("encoder.n_layers", h.enc_n_layers);
  u32("encoder.d_model", h.enc_d_model);
  u32("encoder.n_heads", h.enc_n_heads);
  u32("encoder.head_dim", h.enc_head_dim);
  u32("encoder.ffn_dim", h.enc_ffn_dim);
  u32("encoder.conv_kernel", h.enc_conv_kernel);
  u32("decoder.n_layers", h.dec_n_layers);
  u32("decoder.d_model", h.dec_d_model);
  u32("decoder.n_heads", h.dec_n_heads);
  u32("decoder.head_dim", h.dec_head_dim);
  u32("decoder.ffn_dim", h.dec_ffn_dim);
  u32("decoder.max_ctx", h.dec_max_ctx);
  u32("audio.n_mels", h.n_mels);
  u32("audio.n_fft", h.n_fft);
  u32("audio.hop_length", h.hop_length);
  u32("audio.win_length", h.win_length);
}

// Every key defaults to 0, so a file that lacks one would give a cache of no positions or
// graphs of no width; such files are refused here rather than failing in a graph.
bool usable(const cohere_hparams& h, size_t n_tensors) {
  // 2^24 is 16777216, so a value that passes also fits the int casts made later, for example in
  // cohere_alloc_cache.
  constexpr uint32_t kMost = 1u << 24;
  // The ffn_dim keys are not in this list; for the encoder, lookup() takes the feed-forward width
  // from the tensors themselves.
  const std::pair<const char*, uint32_t> dims[] = {
      {"vocab", h.vocab_size},          {"enc_layers", h.enc_n_layers},   {"enc_d", h.enc_d_model},
      {"enc_heads", h.enc_n_heads},     {"enc_head_dim", h.enc_head_dim}, {"enc_kernel", h.enc_conv_kernel},
      {"dec_layers", h.dec_n_layers},   {"dec_d", h.dec_d_model},         {"dec_heads", h.dec_n_heads},
      {"dec_head_dim", h.dec_head_dim}, {"dec_max_ctx", h.dec_max_ctx},   {"n_mels", h.n_mels},
      {"n_fft", h.n_fft},               {"hop", h.hop_length},            {"win", h.win_length}};
  // each failing rule names itself alone
  for (const auto& [name, value] : dims) {
    if (value > 0 && value <= kMost) continue;
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kCohereTag, "model dimensions missing or out of range: %s=%u (1..%u)", name,
                   value, kMost);
    return false;
  }
  // A power of two shares no bit with the number below it: 512 & 511 is 0, but 400 & 399 is 384.
  // Zero would pass this test, and the range check above has already refused it.
  if ((h.n_fft & (h.n_fft - 1)) != 0) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kCohereTag, "n_fft=%u is not a power of two", h.n_fft);
    return false;
  }
  if (h.win_length > h.n_fft) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kCohereTag, "win_length=%u must be at most n_fft=%u", h.win_length, h.n_fft);
    return false;
  }
  const std::tuple<const char*, uint32_t, uint32_t, uint32_t> widths[] = {
      {"enc", h.enc_n_heads, h.enc_head_dim, h.enc_d_model}, {"dec", h.dec_n_heads, h.dec_head_dim, h.dec_d_model}};
  for (const auto& [part, heads, head_dim, width] : widths) {
    // The product is taken in 64 bits because 32 would wrap: 65537 x 65536 would come out as 65536
    // and match a width of that size.
    if (uint64_t{heads} * head_dim == width) continue;
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kCohereTag, "%s heads %u x head_dim %u must be its width %u", part, heads,
                   head_dim, width);
    return false;
  }
  // An odd kernel has a middle tap and reaches equally far to both sides; 9 taps reach 4 each way.
  if (h.enc_conv_kernel % 2 == 0) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kCohereTag, "enc kernel=%u must be odd", h.enc_conv_kernel);
    return false;
  }
  // more layers than the file has tensors cannot be real
  if (h.enc_n_layers > n_tensors || h.dec_n_layers > n_tensors) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kCohereTag, "layer counts (enc %u, dec %u) exceed the file's %zu tensors",
                   h.enc_n_layers, h.dec_n_layers, n_tensors);
    return false;
  }
  return true;
}

void read_vocab(cohere_context* c, const gguf_context* meta, bool debug) {
  // The tokens become the context's own strings, so the caller may free the metadata afterwards.
  // The vector maps an id to its text.
  c->vocab = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  // The reverse map is filled in order, so for a repeated token the highest id wins.
  for (size_t i = 0; i < c->vocab.size(); ++i) c->token_ids[c->vocab[i]] = static_cast<int>(i);
  if (!debug) return;
  if (c->vocab.empty()) {
    std::printf("cohere: WARNING: tokenizer.ggml.tokens not found in GGUF\n");
  } else {
    std::printf("cohere: loading %d tokens from GGUF\n", static_cast<int>(c->vocab.size()));
    // A token the file lacks is shown with ID -1, the answer of cohere_token_id for unknown text.
    for (const char* t : {"<|startoftranscript|>", "<|en|>", "<|endoftext|>"})
      std::printf("cohere: token '%s' -> ID %d\n", t, cohere_token_id(c, t));
  }
  // stdout may be buffered when it is not a terminal; the flush puts these lines out before
  // loading goes on.
  std::fflush(stdout);
}

// A pointwise convolution stored as a matrix or with a kernel dimension of 1.
ggml_tensor* pointwise(core_tensor_lookup& look, const std::string& name, int64_t in, int64_t out) {
  // This first lookup serves just to see how many dimensions are stored. If the tensor is absent,
  // the last line asks for it again as a required matrix.
  const ggml_tensor* t = core_gguf_try_tensor(look.tensors, name.c_str());
  if (t && ggml_n_dims(t) == 3) return look.get(name, core_types_matrix, {1, in, out});
  return look.get(name, core_types_matrix, {in, out});
}

// The pointers bound here refer to tensors held by c->rt.weights, which must be loaded first.
// Failures gather in look.ok, so a group of lookups runs to its end before the flag is tested:
// ahead of the encoder layers, after each of them, and at the end.
bool lookup(cohere_context* c) {
  const cohere_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kCohereTag};
  cohere_weights& w = c->w;
  // A real transform of n_fft samples has n_fft / 2 + 1 distinct bins, for example 257 for 512.
  const int64_t bins = h.n_fft / 2 + 1, C = kCohereSubsampleChannels, d = h.enc_d_model, dd = h.dec_d_model,
                V = h.vocab_size;
  // ggml lists the innermost dimension first, so a matrix from in to out has the shape {in, out}
  // and its bias has one value per output.
  auto linear = [&](const std::string& name, int64_t in, int64_t out) {
    return core_affine{look.get(name + ".weight", core_types_matrix, {in, out}),
                         look.get(name + ".bias", core_types_f32, {out})};
  };
  auto norm = [&](const std::string& name, int64_t n) {
    return core_affine{look.get(name + ".weight", core_types_f32, {n}), look.get(name + ".bias", core_types_f32, {n})};
  };
  // the front end reads these as floats; another type is refused here
  w.mel_fb = look.get("fe.mel_fb", core_types_float, {bins, h.n_mels});
  w.window = look.get("fe.window", core_types_float, {h.win_length});
  const char* pre[5] = {"enc.pre.conv.0", "enc.pre.conv.2", "enc.pre.conv.3", "enc.pre.conv.5", "enc.pre.conv.6"};
  // The shapes read kernel width, kernel height, input channels per filter, output channels. The
  // first convolution sees a single channel, the other 3x3 ones filter each channel on its own,
  // and the 1x1 ones mix all C channels.
  const std::initializer_list<int64_t> shapes[5] = {{3, 3, 1, C}, {3, 3, 1, C}, {1, 1, C, C}, {3, 3, 1, C}, {1, 1, C, C}};
  for (int i = 0; i < 5; ++i) {
    w.pre.conv_w[i] = look.get(std::string(pre[i]) + ".weight", core_types_float, shapes[i]);
    w.pre.conv_b[i] = look.get(std::string(pre[i]) + ".bias", core_types_f32, {C});
  }
  int64_t F = h.n_mels;
  // Each pass halves the mel axis and rounds up, once per striding convolution: 80 bands become
  // 40, 20 and then 10. The output layer sees the remaining bands of all channels side by side,
  // hence F * C inputs.
  for (int i = 0; i < 3; ++i) F = (F - 1) / 2 + 1;
  const core_affine pre_out = linear("enc.pre.out", F * C, d);
  w.pre.out_w = pre_out.w;
  w.pre.out_b = pre_out.b;
  w.proj = linear("enc.proj", d, dd);
  if (!look.ok) return false;
  // usable() has capped the layer count by the number of tensors in the file, so a corrupt count
  // cannot ask for a huge allocation here.
  w.enc.assign(h.enc_n_layers, cohere_enc_layer{});
  for (uint32_t l = 0; l < h.enc_n_layers; ++l) {
    cohere_enc_layer& L = w.enc[l];
    const std::string b = "enc.blk." + std::to_string(l) + ".";
    auto ffn = [&](core_conformer_ffn& f, const std::string& p) {
      const ggml_tensor* up = core_gguf_try_tensor(look.tensors, (b + p + ".up.weight").c_str());
      // The width comes from the up matrix, and its bias and the down matrix must then agree with
      // it. -1 stands for an absent matrix and equals no real dimension.
      const int64_t ff = up && up->ne[1] > 0 ? up->ne[1] : -1;
      const core_affine n = norm(b + p + ".norm", d), u = linear(b + p + ".up", d, ff), dn = linear(b + p + ".down", ff, d);
      f = {n.w, n.b, u.w, u.b, dn.w, dn.b};
    };
    ffn(L.ff1, "ff1");
    ffn(L.ff2, "ff2");
    const core_affine an = norm(b + "attn.norm", d);
    L.attn_norm_w = an.w;
    L.attn_norm_b = an.b;
    L.q = linear(b + "attn.q", d, d);
    L.k = linear(b + "attn.k", d, d);
    L.v = linear(b + "attn.v", d, d);
    L.out = linear(b + "attn.out", d, d);
    L.pos_w = look.get(b + "attn.pos.weight", core_types_matrix, {d, d});
    // One row per head; usable() has made sure that heads times head_dim equals the model width.
    L.pos_bias_u = look.get(b + "attn.pos_bias_u", core_types_f32, {h.enc_head_dim, h.enc_n_heads});
    L.pos_bias_v = look.get(b + "attn.pos_bias_v", core_types_f32, {h.enc_head_dim, h.enc_n_heads});
    core_conformer_conv& cv = L.conv;
    const core_affine cn = norm(b + "conv.norm", d);
    cv.norm_w = cn.w;
    cv.norm_b = cn.b;
    // pw1 yields twice the model width while the depthwise convolution below takes d channels: a
    // Conformer block halves them with a gated linear unit in between.
    cv.up_w = pointwise(look, b + "conv.pw1.weight", d, 2 * d);
    cv.up_b = look.get(b + "conv.pw1.bias", core_types_f32, {2 * d});
    // The middle dimension is 1 because every channel has a filter of its own.
    cv.dw_w = look.get(b + "conv.dw.weight", core_types_float, {h.enc_conv_kernel, 1, d});
    cv.dw_b = look.get(b + "conv.dw.bias", core_types_f32, {d});
    // These four are needed just until cohere_init_from_file has folded them into the depthwise
    // kernel; after that the pointers are null.
    cv.bn_w = look.get(b + "conv.bn.weight", core_types_float, {d});
    cv.bn_b = look.get(b + "conv.bn.bias", core_types_float, {d});
    cv.bn_mean = look.get(b + "conv.bn.mean", core_types_float, {d});
    cv.bn_var = look.get(b + "conv.bn.var", core_types_float, {d});
    cv.down_w = pointwise(look, b + "conv.pw2.weight", d, d);
    cv.down_b = look.get(b + "conv.pw2.bias", core_types_f32, {d});
    const core_affine on = norm(b + "out_norm", d);
    L.out_norm_w = on.w;
    L.out_norm_b = on.b;
    // Stopping here names the problems of the first bad layer and spares the messages of those
    // after it.
    if (!look.ok) return false;
  }
  core_cross_decoder& m = w.dec;
  m.embed = look.get("dec.emb.weight", core_types_matrix, {dd, V});
  // The table must have exactly dec_max_ctx rows, the same number of positions make_cache() gives
  // the cache.
  m.positions = look.get("dec.pos.weight", core_types_matrix, {dd, h.dec_max_ctx});
  m.embed_norm = norm("dec.emb_ln", dd);
  m.final_norm = norm("dec.out_ln", dd);
  m.head = linear("dec.head", dd, V);
  m.d_model = dd;
  m.n_heads = h.dec_n_heads;
  m.head_dim = h.dec_head_dim;
  m.eps = kCohereNormEps;
  // The decoder layers are looked up only if everything before them was found.
  return look.ok && core_cross_decoder_bind_layers(look, kDecoderNames, h.dec_n_layers, dd, m.layers);
}

bool start_backends(cohere_context* c) {
  core_runtime& rt = c->rt;
  // The tag and thread count are set by hand because the path with a named device does not go
  // through core_runtime_start.
  rt.tag = kCohereTag;
  rt.n_threads = c->params.n_threads;
  const char* device = std::getenv("COHERE_DEVICE");
  // An empty COHERE_DEVICE counts as unset. A name that ggml cannot start leaves main null, so
  // after the warning the ordinary choice below takes over.
  if (device && *device) {
    rt.main = ggml_backend_init_by_name(device, nullptr);
    if (rt.main == nullptr)
      sonus_log(GGML_LOG_LEVEL_WARN, "cohere: WARNING: COHERE_DEVICE='%s' not available, falling back\n", device);
  }
  if (rt.main == nullptr) {
    if (!core_runtime_start(rt, kCohereTag, c->params.use_gpu, c->params.n_threads)) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "cohere: failed to initialize any ggml backend\n");
      return false;
    }
  } else {
    // A named device fills just main, so the CPU backend has to be made here. If the named device
    // is a CPU as well, there are two separate CPU backends and both need the thread count.
    rt.cpu = ggml_backend_cpu_init();
    if (rt.cpu == nullptr) return false;
    ggml_backend_cpu_set_n_threads(rt.cpu, rt.n_threads);
    if (ggml_backend_is_cpu(rt.main)) ggml_backend_cpu_set_n_threads(rt.main, rt.n_threads);
  }
  if (c->params.verbosity >= 1)
    sonus_log(GGML_LOG_LEVEL_INFO, "cohere: backend: %s%s\n", ggml_backend_name(rt.main),
              ggml_backend_is_cpu(rt.main) ? " (CPU-only)" : "");
  if (env_set("COHERE_THREADS")) {
    if (c->params.verbosity >= 1)
      sonus_log(GGML_LOG_LEVEL_INFO, "cohere: applying n_threads=%d to CPU backend [COHERE_THREADS override]\n",
                rt.n_threads);
  } else if (c->params.verbosity >= 1) {
    sonus_log(GGML_LOG_LEVEL_INFO, "cohere: n_threads param=%d (use COHERE_THREADS=N to override)\n", rt.n_threads);
  }
  return true;
}

// Shared by the first load and by cohere_state_new. It needs the keys read and a running backend,
// and reserves all dec_max_ctx positions at once.
bool make_cache(cohere_context* c) {
  const cohere_hparams& h = c->hp;
  if (!cohere_alloc_cache(c, c->kv, static_cast<int>(h.dec_max_ctx), false)) return false;
  if (c->params.verbosity >= 1)
    sonus_log(GGML_LOG_LEVEL_INFO, "cohere: kv cache     = %.1f MiB  (dec_head_dim=%u max_ctx=%u n_heads=%u n_layers=%u)\n",
              static_cast<double>(ggml_backend_buffer_get_size(c->kv.buffer)) / (1024.0 * 1024.0), h.dec_head_dim,
              h.dec_max_ctx, h.dec_n_heads, h.dec_n_layers);
  return true;
}

}  // namespace

bool cohere_alloc_cache(const cohere_context* c, core_kv_cache& kv, int rows, bool cleared) {
  const cohere_hparams& h = c->hp;
  // Half floats are the starting choice for keys and values; core_kv_cache_types gets both by
  // address and may replace them.
  ggml_type kt = GGML_TYPE_F16, vt = GGML_TYPE_F16;
  core_kv_cache_types(kCohereTag, &kt, &vt);
  // The cache sits beside the main backend unless the CPU is asked for and a CPU backend exists.
  ggml_backend_t where = core_kv_on_cpu() && c->rt.cpu ? c->rt.cpu : c->rt.main;
  return core_kv_cache_alloc(kv, where, kCohereTag, kt, vt, static_cast<int>(h.dec_head_dim), rows,
                             static_cast<int>(h.dec_n_heads), static_cast<int>(h.dec_n_layers), cleared);
}

int cohere_token_id(const cohere_context* c, const std::string& text) {
  // A state made by cohere_state_new has no token map of its own, so it asks the context it came
  // from. Unknown text gives -1.
  if (c->owner) return cohere_token_id(c->owner, text);
  const auto it = c->token_ids.find(text);
  return it == c->token_ids.end() ? -1 : it->second;
}

// The reference points into the owning context and is valid no longer than that context.
const std::vector<std::string>& cohere_vocab(const cohere_context* c) { return c->owner ? c->owner->vocab : c->vocab; }

// The new state copies the settings and the tensor pointers but not the weights or the vocabulary,
// so c must outlive it. The cache and the forked runtime are its own. Beam size, repetition
// penalty and token limit are not copied and start from the struct's defaults.
cohere_context* cohere_state_new(cohere_context* c) {
  auto* s = new cohere_context;
  s->owner = c;
  s->params = c->params;
  s->hp = c->hp;
  s->w = c->w;
  // If the fork fails the cache is not attempted. cohere_free then has to cope with a state that
  // is only partly built.
  if (!core_runtime_fork(s->rt, c->rt) || !make_cache(s)) {
    cohere_free(s);
    return nullptr;
  }
  return s;
}

size_t cohere_shared_bytes(const cohere_context* c) {
  size_t text = 0;
  // Each token is counted twice, as an entry of the vector and as a key of the map, plus two
  // pointers for the map's node. With 32-byte strings and 8-byte pointers, a 5-byte token counts 2
  // * 37 + 16 = 90 bytes.
  for (const std::string& t : c->vocab) text += 2 * (t.size() + sizeof(std::string)) + 2 * sizeof(void*);
  return core_runtime_weight_bytes(c->rt) + text;
}

// An estimate for audio of the given length, made without running anything: a fixed runtime share,
// the encoder, and the decoder for the given number of rows.
size_t cohere_state_bytes(const cohere_context* c, double seconds, size_t rows) {
  const cohere_hparams& h = c->hp;
  fastconformer_hparams enc;
  enc.n_mels = h.n_mels;
  enc.hop_length = h.hop_length;
  enc.d_model = h.enc_d_model;
  enc.n_heads = h.enc_n_heads;
  enc.ff_dim = h.enc_ffn_dim;
  enc.subsampling_channels = kCohereSubsampleChannels;
  // 100 feature frames per second, reduced eightfold by the three halvings, plus one for rounding:
  // 30 seconds give 3000 / 8 + 1 = 376 encoder steps.
  const size_t t_enc = static_cast<size_t>(seconds * 100) / 8 + 1;
  // The cost of one position is the cache's real size divided by its positions, which takes the
  // chosen element types into account. Before a cache exists it is 0.
  const size_t row = c->kv.buffer && h.dec_max_ctx > 0 ? ggml_backend_buffer_get_size(c->kv.buffer) / h.dec_max_ctx : 0;
  // rows is capped at dec_max_ctx, since the cache holds no more positions than that.
  return sonus_state::kRuntimeBytes + sonus_state::fastconformer_bytes(enc, seconds) +
         sonus_state::cross_decoder_bytes(t_enc, h.dec_n_layers, h.dec_d_model, h.dec_n_heads,
                                          std::min<size_t>(rows, h.dec_max_ctx), row);
}

// t must not be null, as its type is read for the message. On failure out is emptied, so no
// half-converted values are left for the caller.
bool cohere_tensor_floats(const ggml_tensor* t, std::vector<float>& out) {
  if (core_tensor_float_values(t, out)) return true;
  sonus_log(GGML_LOG_LEVEL_ERROR, "ct_get_f32: unsupported type %d\n", static_cast<int>(t->type));
  out.clear();
  return false;
}

cohere_context_params cohere_context_default_params() { return cohere_context_params{}; }

// Accepts null and contexts that failed at any stage of loading. The caches go before the runtime,
// because their buffers were allocated on the backends it holds.
void cohere_free(cohere_context* c) {
  if (c == nullptr) return;
  core_cross_kv_free(c->cross);
  core_kv_cache_free(c->kv);
  core_runtime_free(c->rt);
  delete c;
}

cohere_context* cohere_init_from_file(const char* path, cohere_context_params params) {
  const int64_t t_start = ggml_time_us();
  auto* c = new cohere_context;
  c->params = params;
  if (const int n = env_threads(); n > 0) c->params.n_threads = n;
  // Settings are applied in turn: the caller's thread count, then a valid COHERE_THREADS over it,
  // then 4 if the result is still below 1.
  if (c->params.n_threads < 1) c->params.n_threads = 4;
  auto fail = [&]() -> cohere_context* {
    cohere_free(c);
    return nullptr;
  };
  // the file first: one that is no model costs no backends
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  if (meta == nullptr) return fail();
  read_keys(c->hp, meta);
  read_vocab(c, meta, env_set("COHERE_DEBUG"));
  // The count must be taken while the metadata is open. Freeing it right after, before the first
  // check that can fail, means no later exit has to release it.
  const auto n_tensors = static_cast<size_t>(gguf_get_n_tensors(meta));
  core_gguf_free(meta);
  if (!usable(c->hp, n_tensors)) return fail();
  if (!start_backends(c)) return fail();
  // The weights go straight into the main backend's memory, so the backends must be running by
  // now.
  if (!core_gguf_load_weights(path, c->rt.main, kCohereTag, c->rt.weights)) return fail();
  if (!lookup(c)) return fail();
  int folded = 0;
  for (cohere_enc_layer& L : c->w.enc) {
    // At inference a batch norm is a fixed scale and shift per channel, so a convolution can
    // absorb it. Leaving eps aside, weight 3 and variance 4 scale the kernel by 3 / 2 = 1.5; with
    // mean 2 and norm bias 1, a convolution bias of 4 becomes (4 - 2) * 1.5 + 1 = 4. This must
    // follow lookup() and precede any state, which copies these pointers.
    if (!core_batchnorm_fold_into_dw(L.conv, c->hp.enc_d_model, kCohereNormEps)) {
      // folded is also the index of the current layer, because it is raised after each success.
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kCohereTag, "cannot fold the batch norm of encoder layer %d", folded);
      return fail();
    }
    // the graphs apply no batch norm of their own
    L.conv.bn_w = L.conv.bn_b = L.conv.bn_mean = L.conv.bn_var = nullptr;
    ++folded;
  }
  if (c->params.verbosity >= 1)
    sonus_log(GGML_LOG_LEVEL_INFO, "cohere: BN folded into conv_dw weights for %d layers\n", folded);
  if (!make_cache(c)) return fail();
  if (!core_runtime_make_sched(c->rt, kGraphNodes)) return fail();
  if (c->params.verbosity >= 1) {
    sonus_log(GGML_LOG_LEVEL_INFO, "cohere: model weights = %.1f MiB\n",
              static_cast<double>(ggml_backend_buffer_get_size(c->rt.weights.buffer)) / (1024.0 * 1024.0));
    sonus_log(GGML_LOG_LEVEL_INFO, "cohere: compute_meta  = %.1f KiB\n", static_cast<double>(c->rt.meta_size) / 1024.0);
  }
  if (c->params.verbosity >= 2)
    sonus_log(GGML_LOG_LEVEL_INFO, "cohere: loaded in %.1f ms\n", static_cast<double>(ggml_time_us() - t_start) / 1000.0);
  return c;
}

// The three setters ignore a null context and bring odd values into range instead of reporting
// them. A beam is at least 1 wide.
void cohere_set_beam_size(cohere_context* c, int n) {
  if (c) c->beam_size = n < 1 ? 1 : n;
}

void cohere_set_repetition_penalty(cohere_context* c, float p) {
  // Zero and negative values are stored as 0. So is NaN, because the comparison is false for it.
  if (c) c->repetition_penalty = p > 0.0f ? p : 0.0f;
}

void cohere_set_max_new_tokens(cohere_context* c, int n) {
  // Any count below 1 is stored as 0, so a negative limit never reaches the decoder.
  if (c) c->max_new_tokens = n > 0 ? n : 0;
}
