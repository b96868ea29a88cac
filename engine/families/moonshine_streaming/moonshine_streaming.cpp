// moonshine-streaming loading: the keys (each of its own type), the weights on the CPU backend
// through the engine's loader, every tensor the graphs read checked for type and shape, the
// front-end matrices widened to f32, tokenizer.bin beside the model; the session's row.

#include <ggml-cpu.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/core/gguf_keys.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/families/moonshine_streaming/moonshine_streaming_impl.h"

namespace {

constexpr const char* kTag = "moonshine_streaming";
constexpr int kMaxFrameLen = 1 << 20;

using H = moonshine_streaming_hparams;
using R = core_key_row<H>;
constexpr core_key_get U = core_key_get::u32, F = core_key_get::f32;
// The third column is the value a field takes when its key is absent, and a 0 there is either
// replaced in read_keys or left for hparams_usable to judge. The array length has to follow the
// rows: a row too many does not compile, a row too few leaves an empty one at the end.
const std::array<R, 20> kKeys = {{
    {"moonshine_streaming.encoder.embedding_length", &H::enc_width, 0, U},
    {"moonshine_streaming.decoder.embedding_length", &H::dec_width, 0, U},
    {"moonshine_streaming.encoder.block_count", &H::enc_layers, 0, U},
    {"moonshine_streaming.decoder.block_count", &H::dec_layers, 0, U},
    {"moonshine_streaming.encoder.attention.head_count", &H::enc_heads, 0, U},
    {"moonshine_streaming.decoder.attention.head_count", &H::dec_heads, 0, U},
    {"moonshine_streaming.encoder.attention.head_count_kv", &H::enc_kv_heads, 0, U},
    {"moonshine_streaming.decoder.attention.head_count_kv", &H::dec_kv_heads, 0, U},
    {"moonshine_streaming.encoder.feed_forward_length", &H::enc_ff, 0, U},
    {"moonshine_streaming.decoder.feed_forward_length", &H::dec_ff, 0, U},
    {"moonshine_streaming.vocab_size", &H::vocab, 0, U},
    {"moonshine_streaming.bos_token_id", &H::bos, 1, U},
    {"moonshine_streaming.eos_token_id", &H::eos, 2, U},
    {"moonshine_streaming.max_position_embeddings", &H::max_positions, 4096, U},
    {"moonshine_streaming.rope.freq_base", &H::rope_base, 10000.0, F},
    {"moonshine_streaming.decoder.partial_rotary_factor", &H::partial_rotary, 0.8, F},
    {"moonshine_streaming.audio.sample_rate", &H::sample_rate, 16000, U},
    {"moonshine_streaming.audio.frame_ms", &H::frame_ms, 5.0, F},
    {"moonshine_streaming.encoder.attention.head_dim", &H::enc_head_dim, 0, U},
    {"moonshine_streaming.decoder.attention.head_dim", &H::dec_head_dim, 0, U},
}};

// Tells an absent key from one that states 0, which the value in the hparams alone cannot show.
bool has_key(const gguf_context* meta, const char* key) { return gguf_find_key(meta, key) >= 0; }

// Keys in table order; defaults that depend on other keys; the windows of every layer.
bool read_keys(moonshine_streaming_context* c, const gguf_context* meta) {
  H& h = c->hp;
  // Has to come first, since the fallbacks below are computed from head counts and widths that
  // this call fills in.
  if (!core_read_key_table<H>(meta, h, kKeys, core_key_mode::exact_refuse, kTag)) return false;
  // A file that names no key/value head count has as many of them as attention heads. A count of 0
  // written in the file is kept as it is, and hparams_usable then refuses it.
  if (!has_key(meta, "moonshine_streaming.encoder.attention.head_count_kv")) h.enc_kv_heads = h.enc_heads;
  if (!has_key(meta, "moonshine_streaming.decoder.attention.head_count_kv")) h.dec_kv_heads = h.dec_heads;
  // The head count is tested because it is the divisor; a count of 0 passes through here and is
  // refused in hparams_usable. With a width of 320 and 8 heads, the head width becomes 40.
  if (!has_key(meta, "moonshine_streaming.encoder.attention.head_dim") && h.enc_heads > 0)
    h.enc_head_dim = h.enc_width / h.enc_heads;
  if (!has_key(meta, "moonshine_streaming.decoder.attention.head_dim") && h.dec_heads > 0)
    h.dec_head_dim = h.dec_width / h.dec_heads;
  // every layer has its tensors: more layers than tensors would only read keys in vain
  if (h.enc_layers > gguf_get_n_tensors(meta) || h.dec_layers > gguf_get_n_tensors(meta)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid model metadata (more layers than the file has tensors)\n", kTag);
    return false;
  }
  bool ok = true;
  for (uint32_t l = 0; l < h.enc_layers; ++l) {
    moonshine_streaming_window w;
    // Both bounds of a layer go through the same read, with field pointing into w, so the write at
    // the end of the body lands in the window that is pushed afterwards.
    for (auto [pattern, field] : {std::pair{"moonshine_streaming.encoder.layers.%u.window_left", &w.left},
                                  std::pair{"moonshine_streaming.encoder.layers.%u.window_right", &w.right}}) {
      core_key_value v;
      // Seeds the value with the struct's own default, so that a read which leaves v alone writes
      // that default back.
      v.integer = *field;
      // The read stands before "&& ok" so that it still runs after an earlier failure; the other
      // way round, the first bad key would hide the ones after it. The temporary name lives until
      // the end of the full expression, long enough for c_str().
      ok =
          core_key_read(meta, core_gguf_format_name(pattern, l).c_str(), U, core_key_mode::exact_refuse, kTag, v) && ok;
      *field = static_cast<uint32_t>(v.integer);
    }
    // Pushed in layer order, so windows[l] belongs to encoder layer l.
    c->windows.push_back(w);
  }
  return ok;
}

// What the graphs divide by, index with or size buffers by; the widths themselves are then
// checked through the tensor shapes.
bool hparams_usable(H& h) {
  if (h.enc_width == 0 || h.dec_width == 0 || h.vocab == 0) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid model metadata\n", kTag);
    return false;
  }
  // Samples per frame, worked out in float and kept fractional until the range check has passed:
  // 16000 Hz at 5 ms gives 80. The checks on frame and rot are written as a negated "inside the
  // range", so a NaN from the file fails them too.
  const double frame = static_cast<double>(static_cast<float>(h.sample_rate) * h.frame_ms / 1000.0f);
  // Head width times the rotary share: 40 × 0.8 gives 32, which is accepted, while 64 × 0.8 gives
  // 51.2, cut to 51 and refused as odd.
  const double rot = static_cast<double>(static_cast<float>(h.dec_head_dim) * h.partial_rotary);
  const char* why = nullptr;
  if (h.enc_layers == 0 || h.dec_layers == 0)
    why = "no encoder or no decoder layers";
  else if (h.enc_heads == 0 || h.dec_heads == 0 || h.enc_kv_heads == 0 || h.dec_kv_heads == 0)
    why = "a head count of 0";
  else if (h.enc_heads % h.enc_kv_heads != 0 || h.dec_heads % h.dec_kv_heads != 0)
    why = "key/value heads must divide the heads";
  else if (h.enc_head_dim == 0 || h.dec_head_dim == 0)
    why = "a head width of 0";
  else if (!(frame >= 1.0 && frame <= kMaxFrameLen))
    why = "a front-end frame of no samples or too many";
  else if (!(rot >= 0.0 && rot <= h.dec_head_dim) || static_cast<int>(rot) % 2 != 0)
    why = "rotary dimensions must be even and within a head";
  else if (h.dec_ff == 0)
    why = "decoder feed-forward length of 0";
  else if (!(h.rope_base > 0.0f) || !std::isfinite(h.rope_base))
    why = "rope base must be positive";
  if (why) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid model metadata (%s)\n", kTag, why);
    return false;
  }
  // Converted only now that the value is known to lie between 1 and kMaxFrameLen. The fraction is
  // dropped: 22050 Hz at 5 ms gives 110.25, so frames of 110 samples.
  h.frame_len = static_cast<int>(frame);
  h.rot_dims = static_cast<int>(rot);
  return true;
}

// The f32 values of a front-end tensor (already checked to be f32 or f16).
std::vector<float> widen(const ggml_tensor* t) {
  // The tensor is flattened in ggml's order, first dimension fastest, and the shape is not kept;
  // whoever reads the vector has to know it from the hparams.
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
  } else {
    // Half floats take two bytes each, so they are fetched into a buffer of their own type and
    // converted from there.
    std::vector<ggml_fp16_t> half(out.size());
    ggml_backend_tensor_get(t, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    ggml_fp16_to_fp32_row(half.data(), out.data(), static_cast<int64_t>(out.size()));
  }
  return out;
}

// Needs loaded weights and hparams that passed hparams_usable. The tensor pointers it stores refer
// to tensors of c->weights and must not be used after those are released. Scalars and front-end
// copies are written only once all checks have passed.
bool bind(moonshine_streaming_context* c) {
  const H& h = c->hp;
  const int64_t G = h.enc_width, D = h.dec_width, L = h.frame_len;
  // Widened before multiplying, because two 32-bit counts could wrap: 65536 × 65536 would come out
  // as 0 and be compared with the tensor shapes as such.
  const int64_t eq = static_cast<int64_t>(h.enc_heads) * h.enc_head_dim,
                ekv = static_cast<int64_t>(h.enc_kv_heads) * h.enc_head_dim;
  const int64_t dq = static_cast<int64_t>(h.dec_heads) * h.dec_head_dim,
                dkv = static_cast<int64_t>(h.dec_kv_heads) * h.dec_head_dim, Fd = h.dec_ff;
  // The lookups below run on after a miss, and b.ok is tested once after the last of them. Until
  // that test, a returned pointer may be null.
  core_tensor_lookup b{c->weights.tensors, kTag};
  const ggml_tensor* log_k = b.get("encoder.embedder.log_k", core_types_f32, {1});
  // Shapes are in ggml order, input side first: L samples in, G values out.
  const ggml_tensor* linear = b.get("encoder.embedder.linear.weight", core_types_float, {L, G});
  // Kernel of 5, G channels in and 2 × G out; conv2 goes back to G. For a width of 320 that is 320
  // to 640 to 320, which is why the two biases differ in length.
  const ggml_tensor* conv1 = b.get("encoder.embedder.conv1.weight", core_types_float, {5, G, 2 * G});
  const ggml_tensor* conv1_b = b.get("encoder.embedder.conv1.bias", core_types_f32, {2 * G});
  const ggml_tensor* conv2 = b.get("encoder.embedder.conv2.weight", core_types_float, {5, 2 * G, G});
  const ggml_tensor* conv2_b = b.get("encoder.embedder.conv2.bias", core_types_f32, {G});
  for (uint32_t l = 0; l < h.enc_layers; ++l) {
    // Builds the full tensor name for this layer: for l = 3, "attn.q.weight" becomes
    // "encoder.layers.3.attn.q.weight".
    auto n = [&](const char* s) { return core_gguf_format_name("encoder.layers.%u.", l) + s; };
    moonshine_streaming_encoder_layer E{};
    E.attn_norm = b.get(n("attn_norm.weight"), core_types_f32, {G});
    E.q = b.get(n("attn.q.weight"), core_types_matrix, {G, eq});
    E.k = b.get(n("attn.k.weight"), core_types_matrix, {G, ekv});
    E.v = b.get(n("attn.v.weight"), core_types_matrix, {G, ekv});
    E.o = b.get(n("attn.o.weight"), core_types_matrix, {eq, G});
    E.ffn_norm = b.get(n("ffn_norm.weight"), core_types_f32, {G});
    // The -1 leaves the second dimension open, and the feed-forward width is then taken from the
    // tensor itself.
    E.fc1 = b.get(n("ffn.fc1.weight"), core_types_matrix, {G, -1});
    // The 1 only stands in when fc1 was not found, so that the remaining lookups can go on without
    // touching a null pointer.
    const int64_t Fe = E.fc1 ? E.fc1->ne[1] : 1;
    // The trailing false marks a tensor as optional: both biases may stay null.
    E.fc1_b = b.get(n("ffn.fc1.bias"), core_types_f32, {Fe}, false);
    E.fc2 = b.get(n("ffn.fc2.weight"), core_types_matrix, {Fe, G});
    E.fc2_b = b.get(n("ffn.fc2.bias"), core_types_f32, {G}, false);
    c->enc.push_back(E);
  }
  c->enc_norm = b.get("encoder.output_norm.weight", core_types_f32, {G});
  // A reference into the context, so what is set through d below is what the decode steps read
  // from c->dec.
  moonshine_decoder& d = c->dec;
  // The row count is left open here and for the output matrix; both are compared with the
  // vocabulary size further down.
  d.embed = b.get("decoder.embed_tokens.weight", core_types_matrix, {D, -1});
  c->pos_emb = b.get("decoder.pos_emb.weight", core_types_matrix, {G, -1}, false);
  c->enc_proj = b.get("decoder.enc_proj.weight", core_types_matrix, {G, D}, false);
  // The shared decoder code looks its tensors up through this lambda, so a miss there ends up in
  // the same b.ok. The cross key and value matrices go to the context itself, where
  // moonshine_streaming_cross_kv picks them up.
  moonshine_decoder_bind_layers([&b](const std::string& name, uint64_t types, std::initializer_list<int64_t> shape,
                                     bool required) { return b.get(name, types, shape, required); },
                                h.dec_layers, D, dq, dkv, Fd, false, d, c->cross_k, c->cross_v);
  d.out_norm = b.get("decoder.output_norm.weight", core_types_f32, {D});
  d.output = b.get("decoder.output.weight", core_types_matrix, {D, -1});
  // Must stay ahead of everything below, which dereferences the required tensors without testing
  // them again.
  if (!b.ok) return false;
  // without a projection the encoder output enters the decoder's products as it is
  if (c->enc_proj == nullptr && G != D) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: encoder width %lld differs from decoder width %lld without decoder.enc_proj\n",
              kTag, static_cast<long long>(G), static_cast<long long>(D));
    return false;
  }
  // every step reads vocab logits and feeds the chosen one back through the embedding
  if (h.vocab > d.output->ne[1] || h.vocab > d.embed->ne[1] || h.bos >= d.embed->ne[1]) {
    sonus_log(GGML_LOG_LEVEL_ERROR,
              "%s: vocab_size %u or bos_token_id %u beyond the %lld embedding and %lld output rows\n", kTag, h.vocab,
              h.bos, static_cast<long long>(d.embed->ne[1]), static_cast<long long>(d.output->ne[1]));
    return false;
  }
  // The file holds the logarithm of the gain, and the exponential is taken once at load: a stored
  // 0 gives a gain of 1.
  ggml_backend_tensor_get(log_k, &c->gain, 0, sizeof(float));
  c->gain = std::exp(c->gain);
  c->linear = widen(linear);
  c->conv1 = widen(conv1);
  c->conv1_b = widen(conv1_b);
  c->conv2 = widen(conv2);
  c->conv2_b = widen(conv2_b);
  d.heads = static_cast<int>(h.dec_heads);
  d.kv_heads = static_cast<int>(h.dec_kv_heads);
  d.head_dim = static_cast<int>(h.dec_head_dim);
  d.rot_dims = h.rot_dims;
  d.ff = static_cast<int>(Fd);
  d.vocab = static_cast<int>(h.vocab);
  d.eps = 1e-5f;
  d.rope_base = h.rope_base;
  return true;
}

}  // namespace

moonshine_streaming_params moonshine_streaming_context_default_params() { return {}; }

// Goes from cheap to costly: keys and their plausibility first, then the backend, the weights, the
// tensor checks and last the tokenizer. The caller owns the result and gives it back through
// moonshine_streaming_free.
moonshine_streaming_context* moonshine_streaming_init_from_file(const char* model_path,
                                                                moonshine_streaming_params params) {
  if (model_path == nullptr) return nullptr;
  // The deleter is the public free function, so an early return below releases whatever has been
  // set up by then.
  std::unique_ptr<moonshine_streaming_context, void (*)(moonshine_streaming_context*)> c(
      new moonshine_streaming_context, moonshine_streaming_free);
  c->n_threads = params.n_threads > 0 ? params.n_threads : 4;
  c->verbosity = params.verbosity;
  c->last = params.last;
  gguf_context* meta = core_gguf_open_metadata(model_path);
  if (meta == nullptr) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to open '%s'\n", kTag, model_path);
    return nullptr;
  }
  const bool keys = read_keys(c.get(), meta);
  // Freed before the result is looked at, so success and refusal both pass through here.
  core_gguf_free(meta);
  if (!keys || !hparams_usable(c->hp)) return nullptr;
  c->backend = ggml_backend_cpu_init();
  if (c->backend == nullptr) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to init CPU backend\n", kTag);
    return nullptr;
  }
  ggml_backend_cpu_set_n_threads(c->backend, c->n_threads);
  // bind runs only after a successful load, since it looks up and reads the tensors the load has
  // put into c->weights.
  if (!core_gguf_load_weights(model_path, c->backend, kTag, c->weights) || !bind(c.get())) return nullptr;
  const std::string tok = moonshine_tokenizer_beside(model_path);
  if (!moonshine_tokenizer_load(c->tokenizer, tok.c_str())) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to load tokenizer from '%s'\n", kTag, tok.c_str());
    return nullptr;
  }
  const H& h = c->hp;
  if (c->verbosity > 0)
    sonus_log(GGML_LOG_LEVEL_INFO, "%s: enc=%uL×%u dec=%uL×%u vocab=%u (enc_h=%u dec_h=%u)\n", kTag, h.enc_layers,
              h.enc_width, h.dec_layers, h.dec_width, h.vocab, h.enc_width, h.dec_width);
  return c.release();
}

// Also takes half-built contexts from a failed load, hence the tests on single members. The
// allocator and the weight buffers go before the backend they were used with.
void moonshine_streaming_free(moonshine_streaming_context* ctx) {
  if (ctx == nullptr) return;
  if (ctx->enc_alloc) ggml_gallocr_free(ctx->enc_alloc);
  core_gguf_release_buffers(ctx->weights);
  if (ctx->backend) ggml_backend_free(ctx->backend);
  delete ctx;
}

// Expects a context that loaded completely, as it reads the backend and a required tensor without
// testing them. The JSON comes back in malloc memory that the caller has to free, or null when
// that allocation fails.
char* moonshine_streaming_describe(const moonshine_streaming_context* c) {
  if (c == nullptr) return nullptr;
  const H& h = c->hp;
  std::string o = "{\"family\":\"moonshine_streaming\",\"hparams\":{";
  // long long holds both the unsigned and the signed fields, so one format serves them all. The
  // comma after the last pair is right because rope_base follows.
  const std::pair<const char*, long long> ints[] = {
      {"enc_width", h.enc_width},
      {"dec_width", h.dec_width},
      {"enc_layers", h.enc_layers},
      {"dec_layers", h.dec_layers},
      {"enc_heads", h.enc_heads},
      {"dec_heads", h.dec_heads},
      {"enc_kv_heads", h.enc_kv_heads},
      {"dec_kv_heads", h.dec_kv_heads},
      {"enc_head_dim", h.enc_head_dim},
      {"dec_head_dim", h.dec_head_dim},
      {"dec_ff", h.dec_ff},
      {"vocab_size", h.vocab},
      {"bos", h.bos},
      {"eos", h.eos},
      {"frame_len", h.frame_len},
      {"rot_dims", h.rot_dims},
  };
  for (const auto& [k, v] : ints) o += sonus_format_string("\"%s\":%lld,", k, v);
  // Nine significant digits are enough to get the same float back from the text.
  o += sonus_format_string("\"rope_base\":%.9g,\"windows\":[", static_cast<double>(h.rope_base));
  for (size_t i = 0; i < c->windows.size(); ++i)
    o += sonus_format_string("%s[%u,%u]", i ? "," : "", c->windows[i].left, c->windows[i].right);
  // An optional table that the model lacks is reported as 0 rows.
  const auto rows = [](const ggml_tensor* t) { return t ? static_cast<long long>(t->ne[1]) : 0LL; };
  // The type is asked of the loaded tensor, because the context's own copy of the projection is
  // f32 whatever the file held.
  o += sonus_format_string(
      "]},\"vocabulary\":%zu,\"tensors\":%zu,\"pos_emb_rows\":%lld,\"enc_proj\":%s,\"front_end_types\":\"%s\",",
      c->tokenizer.tokens.size(), c->weights.tensors.size(), rows(c->pos_emb), c->enc_proj ? "true" : "false",
      ggml_type_name(core_gguf_try_tensor(c->weights.tensors, "encoder.embedder.linear.weight")->type));
  o += sonus_format_string("\"backends\":{\"main\":\"%s\",\"threads\":%d},\"verbosity\":%d}",
                           ggml_backend_name(c->backend), c->n_threads, c->verbosity);
  char* out = static_cast<char*>(std::malloc(o.size() + 1));
  if (out) std::memcpy(out, o.c_str(), o.size() + 1);
  return out;
}

namespace {

// The family table passes contexts as void*; the pointer must be one that open returned.
moonshine_streaming_context* as(void* c) { return static_cast<moonshine_streaming_context*>(c); }

void* open(const sonus_open_request& request) {
  moonshine_streaming_params p = moonshine_streaming_context_default_params();
  // Without a requested count the default of the params stays; a request below 1 is turned into 4
  // during the load.
  if (request.has_threads) p.n_threads = request.n_threads;
  return moonshine_streaming_init_from_file(request.model_path, p);
}

void close(void* ctx) { moonshine_streaming_free(as(ctx)); }

// The lambdas capture nothing, which lets them convert to plain function pointers; whatever they
// need has to come in through the context argument.
const sonus::token_recipe kRecipe{
    nullptr,
    [](void* c, const float* s, int n) { return moonshine_streaming_transcribe(as(c), s, n); },
    [](void* c, int id) { return moonshine_streaming_token_text(as(c), id); },
    sonus::TokenCleanup::kNone,
};

// The call options are left unnamed and have no effect on this family.
sonus_result* transcribe(sonus_session& session, void* ctx, const float* samples, int n, const sonus_call&) {
  return sonus::run_token_recipe(session, ctx, samples, n, n, kRecipe);
}

char* describe(void* ctx) { return moonshine_streaming_describe(as(ctx)); }

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration gives it
// external linkage, so that other translation units can refer to the table.
extern const sonus_family_ops moonshine_streaming_family_ops;
const sonus_family_ops moonshine_streaming_family_ops{
    .open = open, .close = close, .transcribe = transcribe, .describe = describe};
