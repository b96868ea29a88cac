// What the qwen3-tts load prepares after binding: host copies of the embedding tables, the
// fused talker projections, the code predictor pinned to the CPU (with its type
// conversion), its cache, the scheduler memory of its graph with the staging head, and the
// talker's cache. Every size comes from the file, so each is checked before it is used.

#include <ggml-alloc.h>
#include <ggml-cpu.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/attention.h"
#include "engine/core/sonus_log.h"
#include "engine/families/qwen3_tts/qwen3_tts_impl.h"

namespace {

// The code predictor's cache positions: one codec frame's groups.
constexpr int kCpCapacity = 16;
// Elements of one cached position (head width × KV heads) that a file may ask for.
constexpr int64_t kMaxCacheWidth = 65536;
// Layers the code predictor's 4096-node graph has room for.
constexpr uint32_t kMaxCpLayers = 48;
// The node budget and kMaxCpLayers belong together: 4096 nodes over 48 layers leave about 85 per
// layer, so a higher layer limit or a longer layer needs a larger number here.
constexpr int kCpGraphNodes = 4096;

// A tensor of one of `types` shaped exactly `shape` (further dimensions 1); no line.
bool fits(const ggml_tensor* t, uint64_t types, std::initializer_list<int64_t> shape) {
  // A null tensor counts as not fitting, so callers can pass a slot that was never bound without
  // testing it first.
  if (t == nullptr || (types & core_type_bit(t->type)) == 0) return false;
  size_t i = 0;
  for (int64_t n : shape) {
    if (t->ne[i] != n) return false;
    ++i;
  }
  // The dimensions not listed must be 1: {d, q} accepts d × q × 1 × 1 and refuses a tensor with a
  // third dimension of 2.
  for (; i < GGML_MAX_DIMS; ++i)
    if (t->ne[i] != 1) return false;
  return true;
}

// Whether every tensor of the code predictor's graph is there and fits the settings.
bool cp_graph_usable(const qwen3_tts_context* c, const ggml_tensor* head) {
  const qwen3_tts_hparams& h = c->hp;
  // Widening to 64 bits before the multiplication keeps large head counts from the file from
  // wrapping into a plausible width.
  const int64_t d = h.cp_d_model, hd = h.head_dim, q = int64_t{h.cp_n_heads} * hd, kv = int64_t{h.cp_n_kv_heads} * hd;
  // The KV heads must divide the heads because the graph repeats each of them a whole number of
  // times, and the head width must be even because rotary embedding turns values in pairs.
  if (d < 1 || h.cp_n_heads < 1 || h.cp_n_kv_heads < 1 || h.cp_n_heads % h.cp_n_kv_heads != 0 || hd < 2 ||
      hd % 2 != 0 || h.cp_n_layers > kMaxCpLayers || c->cp_layers.size() != h.cp_n_layers ||
      !std::isfinite(h.rope_theta) || h.rope_theta <= 0 || !std::isfinite(h.rms_norm_eps) || h.rms_norm_eps < 0)
    return false;
  // The cache has to exist before a graph can be built. Its layout is head width, positions, KV
  // heads, layers, and it needs at least two positions because the reserve graph feeds two tokens.
  const ggml_tensor* k = c->cp_kv.k;
  if (!k || k->ne[0] != hd || k->ne[1] < 2 || k->ne[2] != h.cp_n_kv_heads || k->ne[3] != h.cp_n_layers) return false;
  // The head's row count, the number of logits, is left open; only its input width is tied to the
  // model width.
  if (!head || head->ne[0] != d || (core_types_matrix & core_type_bit(head->type)) == 0 || head->ne[2] != 1 ||
      head->ne[3] != 1 || !fits(c->cp_output_norm, core_types_f32, {d}))
    return false;
  for (const qwen3_tts_layer& l : c->cp_layers) {
    if (!l.ffn_gate) return false;
    // No setting gives the feed-forward width, so the gate's own row count defines it and the up
    // and down projections must agree with it.
    const int64_t ff = l.ffn_gate->ne[1];
    if (!fits(l.attn_norm, core_types_f32, {d}) || !fits(l.attn_q, core_types_matrix, {d, q}) ||
        !fits(l.attn_k, core_types_matrix, {d, kv}) || !fits(l.attn_v, core_types_matrix, {d, kv}) ||
        !fits(l.attn_output, core_types_matrix, {q, d}) || !fits(l.attn_q_norm, core_types_f32, {hd}) ||
        !fits(l.attn_k_norm, core_types_f32, {hd}) || !fits(l.ffn_norm, core_types_f32, {d}) ||
        !fits(l.ffn_gate, core_types_matrix, {d, ff}) || !fits(l.ffn_up, core_types_matrix, {d, ff}) ||
        !fits(l.ffn_down, core_types_matrix, {ff, d}))
      return false;
  }
  return true;
}

// The one-dimensional weight is broadcast over the tokens, so `w` must have as many elements as a
// row of `x`.
ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// The name lets a caller find the tensor in the built graph, and the input flag makes the
// allocator give it memory that can be filled before the graph is computed.
ggml_tensor* graph_input(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Only the first three characters count, so "cpu", "cpu-f16" and "cpu-f32" all match, while an
// unset variable does not. The environment is read again at each call.
bool cp_backend_is_cpu() {
  const char* v = std::getenv("QWEN3_TTS_CP_BACKEND");
  return v != nullptr && std::strncmp(v, "cpu", 3) == 0;
}

// Places `t` at `offset` of `buffer` when it fits there; the offset moves past it, aligned.
bool place(ggml_backend_buffer_t buffer, ggml_tensor* t, size_t& offset) {
  const size_t align = ggml_backend_buffer_get_alignment(buffer);
  const size_t size = ggml_backend_buffer_get_alloc_size(buffer, t);
  // Testing the offset first keeps the unsigned subtraction from wrapping to a huge remainder.
  if (offset > ggml_backend_buffer_get_size(buffer) || size > ggml_backend_buffer_get_size(buffer) - offset)
    return false;
  if (ggml_backend_tensor_alloc(buffer, t, static_cast<char*>(ggml_backend_buffer_get_base(buffer)) + offset) !=
      GGML_STATUS_SUCCESS)
    return false;
  // Rounds up to the next aligned start: with an alignment of 32, a tensor of 100 bytes moves the
  // offset by 128.
  offset += (size + align - 1) / align * align;
  return true;
}

}  // namespace

// Copies the first two dimensions, still in the tensor's own type, into host memory. A null,
// empty-rowed or oversized tensor gives back a default table, with no line and no error, so
// callers have to look at the table itself.
qwen3_tts_host_table qwen3_tts_host_copy(const ggml_tensor* t) {
  qwen3_tts_host_table h;
  if (t == nullptr || t->ne[0] < 1 || t->ne[1] > INT32_MAX || t->ne[0] > INT32_MAX) return h;
  const size_t row_bytes = ggml_row_size(t->type, t->ne[0]);
  const size_t bytes = row_bytes * static_cast<size_t>(t->ne[1]);
  if (bytes > ggml_nbytes(t)) return h;
  h.type = t->type;
  h.rows = static_cast<int32_t>(t->ne[1]);
  h.row_length = static_cast<int32_t>(t->ne[0]);
  h.row_bytes = row_bytes;
  h.data.resize(bytes);
  if (bytes > 0) ggml_backend_tensor_get(t, h.data.data(), 0, bytes);
  return h;
}

void qwen3_tts_host_copies(qwen3_tts_context* c) {
  if (c->token_embd) c->talker_embd_host = qwen3_tts_host_copy(c->token_embd);
  // Each code group keeps its index: a null or unfit tensor still pushes an empty table, so entry
  // i here always belongs to cp_token_embd[i].
  c->cp_embd_host.clear();
  c->cp_embd_host.reserve(c->cp_token_embd.size());
  for (const ggml_tensor* t : c->cp_token_embd) c->cp_embd_host.push_back(qwen3_tts_host_copy(t));
}

// Hands the three projections of each talker layer to the shared fusion through a temporary model.
// Layers are pushed in order, so the result at index i goes back to talker layer i; the separate
// projections stay bound.
bool qwen3_tts_fuse_qkv(qwen3_tts_context* c) {
  core_decoder_model m;
  for (const qwen3_tts_layer& l : c->layers) {
    core_decoder_layer d;
    d.attn.wq = l.attn_q;
    d.attn.wk = l.attn_k;
    d.attn.wv = l.attn_v;
    m.layers.push_back(d);
  }
  if (!core_fuse_qkv(c->fused, c->rt, m, c->params.verbosity, "talker")) return false;
  for (size_t i = 0; i < c->layers.size(); ++i) c->layers[i].attn_qkv = m.layers[i].attn.wqkv;
  return true;
}

// Copies `src` into an already allocated `dst` of the same shape, on whichever backends the two
// live. Differing types go through one row of floats at a time: F16 to F32 needs only the decoder,
// F32 to F16 only the encoder, and a quantized source to F16 needs both.
bool qwen3_tts_convert_copy(const ggml_tensor* src, ggml_tensor* dst) {
  if (src == nullptr || dst == nullptr) return false;
  for (int i = 0; i < GGML_MAX_DIMS; ++i)
    if (src->ne[i] != dst->ne[i]) return false;
  const size_t src_bytes = ggml_nbytes(src);
  // Equal types are copied as raw bytes, which also works for types that have no float conversion.
  if (src->type == dst->type) {
    if (ggml_nbytes(dst) != src_bytes) return false;
    std::vector<uint8_t> bytes(src_bytes);
    ggml_backend_tensor_get(src, bytes.data(), 0, src_bytes);
    ggml_backend_tensor_set(dst, bytes.data(), 0, src_bytes);
    return true;
  }
  const int64_t n = src->ne[0];
  // Block types store whole blocks only: with blocks of 32 values, a row of 1024 passes and a row
  // of 1000 is refused.
  if (n <= 0 || n % ggml_blck_size(src->type) != 0 || n % ggml_blck_size(dst->type) != 0) return false;
  const auto rows = static_cast<size_t>(ggml_nelements(src) / n);
  const size_t src_row = ggml_row_size(src->type, n), dst_row = ggml_row_size(dst->type, n);
  // Both tensors must be tightly packed, because the loop below finds row r at r times the row
  // size.
  if (src_bytes != rows * src_row || ggml_nbytes(dst) != rows * dst_row) return false;
  ggml_to_float_t to_float = nullptr;
  if (src->type != GGML_TYPE_F32) {
    to_float = ggml_get_type_traits(src->type)->to_float;
    if (to_float == nullptr) return false;
  }
  ggml_from_float_t from_float = nullptr;
  if (dst->type != GGML_TYPE_F32) {
    from_float = ggml_get_type_traits_cpu(dst->type)->from_float;
    // Not every type has an encoder in the CPU traits; the reference one from the base traits is
    // the fallback.
    if (from_float == nullptr) from_float = ggml_get_type_traits(dst->type)->from_float_ref;
    if (from_float == nullptr) return false;
  }
  std::vector<uint8_t> in(src_bytes), out(rows * dst_row);
  ggml_backend_tensor_get(src, in.data(), 0, src_bytes);
  std::vector<float> row(static_cast<size_t>(n));
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* from = in.data() + r * src_row;
    uint8_t* to = out.data() + r * dst_row;
    if (to_float) {
      to_float(from, row.data(), n);
    } else {
      // An F32 row is already in the right form, and its src_row bytes fill the float row exactly.
      std::memcpy(row.data(), from, src_row);
    }
    if (from_float) {
      from_float(row.data(), to, n);
    } else {
      std::memcpy(to, row.data(), dst_row);
    }
  }
  ggml_backend_tensor_set(dst, out.data(), 0, out.size());
  return true;
}

// Copies the code predictor's weights into one CPU buffer and redirects its slots to the copies.
// `target` is the type of the copies, with GGML_TYPE_COUNT meaning each tensor keeps its own. It
// needs the CPU backend and the code predictor's scheduler to exist already.
bool qwen3_tts_pin_code_predictor(qwen3_tts_context* c, ggml_type target) {
  if (c->rt.cpu == nullptr || c->cp_sched == nullptr) return false;
  // These are addresses of the context's own pointers, so that a finished copy can replace the
  // original in place. cp_output and cp_layers must not be resized while the list is in use.
  std::vector<ggml_tensor**> slots;
  if (c->cp_output_norm) slots.push_back(&c->cp_output_norm);
  for (ggml_tensor*& t : c->cp_output)
    if (t) slots.push_back(&t);
  for (qwen3_tts_layer& l : c->cp_layers)
    for (ggml_tensor** s : qwen3_tts_layer_slots(l))
      if (*s) slots.push_back(s);
  auto target_of = [&](const ggml_tensor* t) { return target == GGML_TYPE_COUNT ? t->type : target; };
  std::vector<const ggml_tensor*> sources;
  for (ggml_tensor** s : slots) sources.push_back(*s);
  // The token embedding is counted for space but is not a slot: its copy goes to token_embd_cpu
  // and token_embd itself stays as it was.
  if (c->token_embd) sources.push_back(c->token_embd);
  const size_t align = ggml_backend_buft_get_alignment(ggml_backend_get_default_buffer_type(c->rt.cpu));
  size_t total = 0;
  for (const ggml_tensor* t : sources) {
    // Checked for all tensors before anything is allocated, since a row size is only meaningful
    // for whole blocks of the target type.
    if (t->ne[0] < 1 || t->ne[0] % ggml_blck_size(target_of(t)) != 0) return false;
    const auto rows = static_cast<size_t>(ggml_nelements(t) / t->ne[0]);
    // each tensor starts at the buffer's alignment
    total += (rows * ggml_row_size(target_of(t), t->ne[0]) + align - 1) / align * align;
  }
  c->cp_pin_buffer = ggml_backend_alloc_buffer(c->rt.cpu, total + 512);
  if (c->cp_pin_buffer == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3TtsTag, "copy_cp_to_cpu: alloc failed (%zu MB)", total >> 20);
    return false;
  }
  // The context holds tensor descriptions only (no_alloc); the data lives in cp_pin_buffer, so
  // both must outlive the redirected slots.
  ggml_init_params ip{sources.size() * ggml_tensor_overhead() + 1024, nullptr, true};
  c->cp_pin_ctx = ggml_init(ip);
  if (c->cp_pin_ctx == nullptr) {
    ggml_backend_buffer_free(c->cp_pin_buffer);
    c->cp_pin_buffer = nullptr;
    return false;
  }
  size_t offset = 0;
  // Returns 0 when the copy is made, 1 when the buffer has no place for it and 2 when the
  // conversion is refused. `made` is written only on 0.
  auto copy = [&](const ggml_tensor* src, ggml_tensor** made) -> int {
    ggml_tensor* t = ggml_new_tensor(c->cp_pin_ctx, target_of(src), GGML_MAX_DIMS, src->ne);
    ggml_set_name(t, src->name);
    if (!place(c->cp_pin_buffer, t, offset)) return 1;
    if (!qwen3_tts_convert_copy(src, t)) return 2;
    *made = t;
    return 0;
  };
  for (ggml_tensor** s : slots) {
    ggml_tensor* made = nullptr;
    const ggml_tensor* src = *s;
    const char* name = src->name[0] ? src->name : "(unnamed)";
    switch (copy(src, &made)) {
      case 1:
        sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3TtsTag, "copy_cp_to_cpu: alloc failed for tensor %s", name);
        return false;
      case 2:
        sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3TtsTag, "copy_cp_to_cpu: copy failed for tensor %s (%s -> %s)", name,
                       ggml_type_name(src->type), ggml_type_name(target_of(src)));
        return false;
      // From here on graphs built from this slot read the CPU copy.
      default:
        *s = made;
    }
  }
  if (c->token_embd) {
    const ggml_tensor* src = c->token_embd;
    switch (copy(src, &c->token_embd_cpu)) {
      case 1:
        sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3TtsTag, "copy_cp_to_cpu: alloc failed for talker.token_embd_w");
        return false;
      case 2:
        sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3TtsTag,
                       "copy_cp_to_cpu: copy failed for talker.token_embd_w (%s -> %s)", ggml_type_name(src->type),
                       ggml_type_name(target_of(src)));
        return false;
      default:
        break;
    }
  }
  // Set only once every copy has succeeded: the cache placement, the scheduler choice and the
  // staging head all depend on this flag.
  c->cp_pinned = true;
  if (c->params.verbosity > 0) {
    const char* form = target == GGML_TYPE_F16 ? "f16" : target == GGML_TYPE_F32 ? "f32" : "native";
    sonus_log_from(GGML_LOG_LEVEL_INFO, kQwen3TtsTag, "code_pred CPU-pinned (%zu tensors, %zu MB, copy=%s)",
                   sources.size(), total >> 20, form);
  }
  return true;
}

void qwen3_tts_place_code_predictor(qwen3_tts_context* c) {
  if (!cp_backend_is_cpu()) return;
  const char* v = std::getenv("QWEN3_TTS_CP_BACKEND");
  // These comparisons are exact, unlike the prefix test above, so plain "cpu" or any other suffix
  // keeps the types from the file. `v` cannot be null after that test.
  const ggml_type target = std::strcmp(v, "cpu-f32") == 0   ? GGML_TYPE_F32
                           : std::strcmp(v, "cpu-f16") == 0 ? GGML_TYPE_F16
                                                            : GGML_TYPE_COUNT;
  // A failed pin does not fail the load; it leaves cp_pinned unset and only warns.
  if (!qwen3_tts_pin_code_predictor(c, target))
    sonus_log_from(GGML_LOG_LEVEL_WARN, kQwen3TtsTag,
                   "code_pred CPU pin requested but copy failed; using main backend");
}

// Allocates the code predictor's cache once; a second call finds it and returns true. The pin has
// to be decided before this, as it picks the backend.
bool qwen3_tts_cp_cache(qwen3_tts_context* c) {
  if (c->cp_kv.k) return true;
  const qwen3_tts_hparams& h = c->hp;
  const int64_t width = int64_t{h.head_dim} * h.cp_n_kv_heads;
  // The product is taken in 64 bits and bounded before the casts to int: 8 KV heads of 128 give
  // 1024, well inside the limit, while a zero in either is refused.
  if (width < 1 || width > kMaxCacheWidth) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3TtsTag, "code_pred cache of %u heads of %u is out of range",
                   h.cp_n_kv_heads, h.head_dim);
    return false;
  }
  ggml_backend_t where = c->cp_pinned ? c->rt.cpu : c->rt.main;
  if (!core_kv_cache_alloc(c->cp_kv, where, kQwen3TtsTag, GGML_TYPE_F16, GGML_TYPE_F16, static_cast<int>(h.head_dim),
                           kCpCapacity, static_cast<int>(h.cp_n_kv_heads), static_cast<int>(h.cp_n_layers)))
    return false;
  ggml_set_name(c->cp_kv.k, "cp_kv_k");
  ggml_set_name(c->cp_kv.v, "cp_kv_v");
  return true;
}

// Builds the graph for `n_tokens` embeddings that follow `n_past` cached positions, ending in the
// logits of the last token. Null means the request does not fit the cache or the weights do not
// fit the settings. The graph lives in the shared meta buffer, so building another graph there
// overwrites it.
ggml_cgraph* qwen3_tts_cp_graph(qwen3_tts_context* c, int n_past, int n_tokens, ggml_tensor* head) {
  if (n_past < 0 || n_tokens < 1 || n_past + n_tokens > c->cp_kv.max_ctx || !cp_graph_usable(c, head) ||
      c->rt.meta == nullptr)
    return nullptr;
  const qwen3_tts_hparams& h = c->hp;
  const bool o15 = qwen3_tts_switch_on("QWEN3_TTS_O15");
  // With the switch on, attention spans the whole cache and the shape no longer depends on the
  // step. For 5 past positions, one new token and 16 cache positions it spans 16, otherwise 6.
  const int64_t attended = o15 ? c->cp_kv.max_ctx : n_past + n_tokens;

  ggml_init_params ip{c->rt.meta_size, c->rt.meta.get(), true};
  ggml_context* ctx = ggml_init(ip);
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, kCpGraphNodes, false);
  ggml_tensor* x = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.cp_d_model, n_tokens), "inputs_embeds");
  ggml_tensor* pos = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "positions");
  ggml_tensor* mask = nullptr;
  // A single token may look at everything cached before it and needs no mask. With the full cache
  // attended it does, because positions beyond the current one must be hidden.
  if (o15 || n_tokens > 1)
    mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, attended, n_tokens), "causal_mask");

  core_attn_params p;
  p.n_head = static_cast<int32_t>(h.cp_n_heads);
  p.n_head_kv = static_cast<int32_t>(h.cp_n_kv_heads);
  p.head_dim = static_cast<int32_t>(h.head_dim);
  // Divides evenly thanks to the earlier check: 16 heads over 8 KV heads repeat each one twice.
  p.n_rep = p.n_head / p.n_head_kv;
  p.rope_n_ctx_orig = static_cast<int32_t>(h.max_pos);
  p.rope_freq_base = h.rope_theta;
  p.rope_beta_fast = 32.0f;
  p.rope_beta_slow = 1.0f;
  p.attn_scale = 1.0f / std::sqrt(static_cast<float>(h.head_dim));
  p.norm_eps = h.rms_norm_eps;
  p.rope_mode = GGML_ROPE_TYPE_NEOX;
  p.n_rot = p.head_dim;
  p.flash_attn = 1;
  const float eps = h.rms_norm_eps;
  for (size_t l = 0; l < c->cp_layers.size(); ++l) {
    const qwen3_tts_layer& L = c->cp_layers[l];
    core_attn_weights w;
    w.wq = L.attn_q;
    w.wk = L.attn_k;
    w.wv = L.attn_v;
    w.wo = L.attn_output;
    w.q_norm = L.attn_q_norm;
    w.k_norm = L.attn_k_norm;
    core_attn_inputs in;
    in.positions = pos;
    in.mask = mask;
    in.k_cache = c->cp_kv.k;
    in.v_cache = c->cp_kv.v;
    in.layer = static_cast<int>(l);
    in.n_past = n_past;
    // Only single-token steps read the full cache length through n_kv; longer inputs leave that
    // field at its default.
    if (o15 && n_tokens == 1) in.n_kv = c->cp_kv.max_ctx;
    // The positions double as cache indices here, so they come in as input data when the graph
    // runs.
    if (o15) in.indices = pos;
    x = ggml_add(ctx, x, core_attn_block(ctx, gf, rms(ctx, x, L.attn_norm, eps), w, in, p));
    x = ggml_add(ctx, x, core_ffn_swiglu(ctx, rms(ctx, x, L.ffn_norm, eps), L.ffn_gate, L.ffn_up, L.ffn_down));
  }
  x = rms(ctx, x, c->cp_output_norm, eps);
  // Only the last token's logits are wanted: for two tokens the view starts one row in, and the
  // head is multiplied with that row alone.
  if (n_tokens > 1) x = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], static_cast<size_t>(n_tokens - 1) * x->nb[1]);
  // Fixed-shape steps read the staging tensor when it exists, so the graph does not depend on
  // which head is passed; the wanted head's weights must be in cp_head before it runs.
  ggml_tensor* out_head = o15 && n_tokens == 1 && c->cp_head ? c->cp_head : head;
  ggml_tensor* logits = ggml_mul_mat(ctx, out_head, x);
  ggml_set_name(logits, "logits");
  ggml_set_output(logits);
  ggml_build_forward_expand(gf, logits);
  ggml_free(ctx);  // the graph stays in the compute-meta buffer
  return gf;
}

// Sizes the scheduler's memory with a two-token graph at position 0 and then sets up the staging
// head. It runs after the pin and the cache, since the graph uses both the final weights and
// cp_kv.
bool qwen3_tts_reserve(qwen3_tts_context* c) {
  // The code predictor's own scheduler is used only when the pin really happened, not merely when
  // it was requested.
  ggml_backend_sched_t sched = cp_backend_is_cpu() && c->cp_pinned && c->cp_sched ? c->cp_sched : c->rt.sched;
  ggml_tensor* head = c->cp_output.empty() ? nullptr : c->cp_output[0];
  if (!c->cp_reserved && head) {
    ggml_cgraph* gf = qwen3_tts_cp_graph(c, 0, 2, head);
    if (gf == nullptr) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3TtsTag, "code_pred sched reserve failed");
      return false;
    }
    if (!ggml_backend_sched_reserve(sched, gf)) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3TtsTag, "code_pred reserve failed");
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3TtsTag, "code_pred sched reserve failed");
      return false;
    }
    c->cp_reserved = true;
  }
  // Drops the assignments left from the reserve so the scheduler can take a new graph; the
  // reserved memory stays.
  ggml_backend_sched_reset(sched);
  // A pinned code predictor gets no staging head, and its graphs use the head they are given.
  if (head && !c->cp_pinned) {
    c->cp_head_buffer = ggml_backend_alloc_buffer(c->rt.main, ggml_nbytes(head));
    if (c->cp_head_buffer == nullptr) return true;  // no staging head, no line
    ggml_init_params ip{ggml_tensor_overhead(), nullptr, true};
    c->cp_head_ctx = ggml_init(ip);
    // The tensor takes type and shape from the first head; its contents are not filled here.
    ggml_tensor* t =
        c->cp_head_ctx ? ggml_new_tensor_2d(c->cp_head_ctx, head->type, head->ne[0], head->ne[1]) : nullptr;
    size_t offset = 0;
    // If the context or the placement fails, cp_head stays null, the graph falls back to the
    // passed head, and the load still succeeds.
    if (t && place(c->cp_head_buffer, t, offset)) {
      ggml_set_name(t, "cp_head");
      c->cp_head = t;
    }
  }
  return true;
}

// Allocates the talker's cache for `n_ctx` positions, once; an existing cache is kept even if a
// different length is asked for.
bool qwen3_tts_talker_cache(qwen3_tts_context* c, int n_ctx) {
  if (c->kv.k) return true;
  const qwen3_tts_hparams& h = c->hp;
  const int64_t width = int64_t{h.head_dim} * h.n_kv_heads;
  // the cache holds what the key projection makes: its rows size the cache, not a key alone
  const ggml_tensor* k0 = c->layers.empty() ? nullptr : c->layers[0].attn_k;
  // For example, 8 KV heads of 128 need an attn_k of exactly 1024 rows. Without a first layer or
  // its key projection only the range is checked, and the message then shows 0 rows.
  if (width < 1 || width > kMaxCacheWidth || (k0 && k0->ne[1] != width)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3TtsTag, "a cache of %u heads of %u does not fit attn_k of %lld rows",
                   h.n_kv_heads, h.head_dim, static_cast<long long>(k0 ? k0->ne[1] : 0));
    return false;
  }
  return core_kv_cache_init(c->kv, c->rt, static_cast<int>(h.head_dim), n_ctx, static_cast<int>(h.n_kv_heads),
                            static_cast<int>(h.n_layers), c->params.verbosity);
}
