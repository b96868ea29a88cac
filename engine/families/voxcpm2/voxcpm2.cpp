// voxcpm2 model loading: the settings' corrections, the family's shared CPU backend, the
// key table, the tokenizer tables or the vocabulary blob, the weights, the key/value head
// counts the weights imply, the four stacks' layers and the other modules, the host caches,
// the graph allocator, the description of a context and the family's row operations.

#include <ggml-cpu.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "engine/core/family_describe.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/families/voxcpm2/voxcpm2_impl.h"

namespace {

using H = voxcpm2_hparams;
constexpr core_key_get U = core_key_get::u32;

// Each row gives a key, the field it fills, the value used when the file lacks the key, and the
// type to read. voxcpm2_describe walks the same rows, so a new row also appears in the
// description, at its place in the table.
const core_key_row<H> kKeys[] = {
    {"voxcpm2.tslm.n_layers", &H::tslm_n_layers, 28, U},
    {"voxcpm2.tslm.d_model", &H::tslm_d_model, 2048, U},
    {"voxcpm2.tslm.n_heads", &H::tslm_n_heads, 16, U},
    {"voxcpm2.tslm.n_kv_heads", &H::tslm_n_kv_heads, 2, U},
    {"voxcpm2.tslm.head_dim", &H::tslm_head_dim, 128, U},
    {"voxcpm2.tslm.ff_dim", &H::tslm_ff_dim, 6144, U},
    {"voxcpm2.tslm.max_pos", &H::tslm_max_pos, 32768, U},
    {"voxcpm2.tslm.rope_theta", &H::tslm_rope_theta, 500000.0, core_key_get::f32},
    {"voxcpm2.tslm.rms_norm_eps", &H::tslm_rms_norm_eps, 1e-5, core_key_get::f32},
    {"voxcpm2.ralm.n_layers", &H::ralm_n_layers, 8, U},
    {"voxcpm2.ralm.d_model", &H::ralm_d_model, 2048, U},
    {"voxcpm2.ralm.n_heads", &H::ralm_n_heads, 16, U},
    {"voxcpm2.ralm.n_kv_heads", &H::ralm_n_kv_heads, 2, U},
    {"voxcpm2.ralm.head_dim", &H::ralm_head_dim, 128, U},
    {"voxcpm2.ralm.ff_dim", &H::ralm_ff_dim, 6144, U},
    {"voxcpm2.locenc.n_layers", &H::locenc_n_layers, 12, U},
    {"voxcpm2.locenc.d_model", &H::locenc_d_model, 1024, U},
    {"voxcpm2.locenc.n_heads", &H::locenc_n_heads, 16, U},
    {"voxcpm2.locenc.n_kv_heads", &H::locenc_n_kv_heads, 16, U},
    {"voxcpm2.locenc.head_dim", &H::locenc_head_dim, 128, U},
    {"voxcpm2.locenc.ff_dim", &H::locenc_ff_dim, 4096, U},
    {"voxcpm2.locdit.n_layers", &H::locdit_n_layers, 12, U},
    {"voxcpm2.locdit.d_model", &H::locdit_d_model, 1024, U},
    {"voxcpm2.locdit.n_heads", &H::locdit_n_heads, 16, U},
    {"voxcpm2.locdit.n_kv_heads", &H::locdit_n_kv_heads, 16, U},
    {"voxcpm2.locdit.head_dim", &H::locdit_head_dim, 128, U},
    {"voxcpm2.locdit.ff_dim", &H::locdit_ff_dim, 4096, U},
    {"tokenizer.n_vocab", &H::n_vocab, 100000, U},
    {"voxcpm2.audio_start_token", &H::audio_start_token, 0, U},
    {"voxcpm2.audio_end_token", &H::audio_end_token, 0, U},
    {"voxcpm2.ref_audio_start_token", &H::ref_audio_start_token, 0, U},
    {"voxcpm2.ref_audio_end_token", &H::ref_audio_end_token, 0, U},
    {"voxcpm2.patch_frames", &H::patch_frames, 4, U},
    {"voxcpm2.vae.patch_dim", &H::vae_patch_dim, 256, U},
    {"voxcpm2.vae.encoder_dim", &H::vae_encoder_dim, 128, U},
    {"voxcpm2.vae.latent_dim", &H::vae_latent_dim, 64, U},
    {"voxcpm2.vae.sample_rate", &H::vae_sample_rate, 16000, U},
};

// Sizes the memory for graph metadata in voxcpm2_init_from_file; a graph with more nodes than this
// would not fit there.
constexpr int kGraphNodes = 4096;
// Positions held per layer in the host caches, whatever tslm.max_pos says. It enters both the
// allocation and the size check, so raising it lowers the layer and head counts that still pass.
constexpr uint32_t kCachePositions = 4096;
// The vocabulary is sized by "tokenizer.n_vocab" and the caches by the stacks' keys: a
// file must not be able to ask for more than this.
constexpr uint32_t kMaxVocab = 1u << 20;
// A double, because the product compared with it is computed in double as well.
constexpr double kMaxCacheBytes = 1024.0 * 1024 * 1024;

// A stack: its prefix, the keys that shape it and where its layers go.
struct stack {
  const char* name;
  // Pointers to members let one loop read or correct the fields of any stack in a voxcpm2_hparams,
  // without a branch per stack.
  uint32_t H::*n_layers;
  uint32_t H::*n_kv_heads;
  uint32_t H::*head_dim;
  // Names the vector in the context that bind fills for this stack.
  std::vector<voxcpm2_layer> voxcpm2_context::*layers;
  bool attn_first;  // TSLM and RALM: the attention's five tensors, then the feed-forward's four
};
// bind picks these rows by index, 0 to 3, so their order must not change without changing it
// there.
const stack kStacks[] = {
    {"tslm", &H::tslm_n_layers, &H::tslm_n_kv_heads, &H::tslm_head_dim, &voxcpm2_context::tslm, true},
    {"ralm", &H::ralm_n_layers, &H::ralm_n_kv_heads, &H::ralm_head_dim, &voxcpm2_context::ralm, true},
    {"locenc", &H::locenc_n_layers, &H::locenc_n_kv_heads, &H::locenc_head_dim, &voxcpm2_context::locenc, false},
    {"locdit", &H::locdit_n_layers, &H::locdit_n_kv_heads, &H::locdit_head_dim, &voxcpm2_context::locdit, false},
};
// The position in this list is the slot in voxcpm2_layer, so code that reads a layer depends on
// the order. ffn_up, for example, is slot 7.
const char* const kAttnFirst[9] = {"attn_norm.weight", "attn_q.weight",      "attn_k.weight",
                                   "attn_v.weight",    "attn_output.weight", "ffn_norm.weight",
                                   "ffn_gate.weight",  "ffn_up.weight",      "ffn_down.weight"};
// The same nine names with both norms in front. Slots 1 to 5 therefore differ from the
// attention-first layout, while slots 0 and 6 to 8 agree.
const char* const kNormsFirst[9] = {"attn_norm.weight", "ffn_norm.weight", "attn_q.weight",
                                    "attn_k.weight",    "attn_v.weight",   "attn_output.weight",
                                    "ffn_gate.weight",  "ffn_up.weight",   "ffn_down.weight"};

// The modules after the stacks' layers, in the order they are bound: (name, required).
const std::pair<const char*, bool> kModules[] = {
    {"fsq.in_proj.weight", true},
    {"fsq.in_proj.bias", true},
    {"fsq.out_proj.weight", true},
    {"fsq.out_proj.bias", true},
    {"locenc.in_proj.weight", true},
    {"locenc.in_proj.bias", true},
    {"locenc.cls_token", false},
    {"locenc.output_norm.weight", false},
    {"locdit.in_proj.weight", true},
    {"locdit.in_proj.bias", true},
    {"locdit.cond_proj.weight", true},
    {"locdit.cond_proj.bias", true},
    {"locdit.time_mlp.0.weight", true},
    {"locdit.time_mlp.0.bias", true},
    {"locdit.time_mlp.1.weight", true},
    {"locdit.time_mlp.1.bias", true},
    {"locdit.dt_mlp.0.weight", true},
    {"locdit.dt_mlp.0.bias", true},
    {"locdit.dt_mlp.1.weight", true},
    {"locdit.dt_mlp.1.bias", true},
    {"locdit.out_proj.weight", true},
    {"locdit.out_proj.bias", true},
    {"locdit.output_norm.weight", false},
    {"proj.enc_to_lm.weight", false},
    {"proj.enc_to_lm.bias", false},
    {"proj.lm_to_dit.weight", false},
    {"proj.lm_to_dit.bias", false},
    {"proj.res_to_dit.weight", false},
    {"proj.res_to_dit.bias", false},
    {"proj.fusion.weight", false},
    {"proj.fusion.bias", false},
    {"stop.proj.weight", false},
    {"stop.proj.bias", false},
    {"stop.head.weight", false},
    {"vae.dec.layer.0.weight_v", false},
    {"vae.dec.layer.0.bias", false},
    {"vae.dec.layer.9.weight_v", false},
    {"vae.dec.layer.9.bias", false},
    {"vae.dec.layer.8.alpha", false},
    {"vae.dec.sr_cond.2.scale_embed", false},
    {"vae.dec.sr_cond.2.bias_embed", false},
};

// Created by the first load that needs it and shared by every context; never freed.
ggml_backend_t shared_cpu_backend() {
  static std::once_flag once;
  static ggml_backend_t cpu = nullptr;
  // call_once makes concurrent first loads wait for a single initialisation. If that one returns
  // null it is not repeated, and every later load is refused too.
  std::call_once(once, [] { cpu = ggml_backend_cpu_init(); });
  return cpu;
}

// Fills the token table and the merge ranks from the file's metadata.
void read_tokenizer(voxcpm2_context* c, const gguf_context* meta) {
  std::vector<std::string> tokens = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  // Merges are skipped along with the list. The vocabulary left empty here is what lets
  // read_vocab_blob take over later.
  if (tokens.empty()) return;
  c->vocab = std::move(tokens);
  // A repeated token keeps its last position, since each assignment replaces the one before: {"a",
  // "b", "a"} maps "a" to 2.
  for (size_t i = 0; i < c->vocab.size(); ++i) c->token_to_id[c->vocab[i]] = static_cast<int32_t>(i);
  const std::vector<std::string> merges = core_gguf_get_str_array(meta, "tokenizer.ggml.merges");
  // A merge's rank is its position in the file's list.
  for (size_t i = 0; i < merges.size(); ++i) c->merge_rank[merges[i]] = static_cast<int32_t>(i);
}

// The counts that size the context, checked before anything is sized by them.
bool counts_fit(const H& h, const gguf_context* meta) {
  // A stack cannot sensibly have more layers than the file has tensors, which bounds the layer
  // vectors that bind allocates. A smaller excess passes and shows up later as missing tensors.
  if (!core_gguf_layers_fit(meta, kVoxcpm2Tag,
                            {{"tslm", h.tslm_n_layers},
                             {"ralm", h.ralm_n_layers},
                             {"locenc", h.locenc_n_layers},
                             {"locdit", h.locdit_n_layers}}))
    return false;
  // load_model pads the vocabulary to this count, one string an entry, so the limit bounds that
  // memory.
  if (h.n_vocab > kMaxVocab) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVoxcpm2Tag, "tokenizer.n_vocab %u is above the limit of %u", h.n_vocab,
                   kMaxVocab);
    return false;
  }
  return true;
}

// The key/value head count that the layer-0 key weight implies, for the stacks after the TSLM.
void infer_kv_heads(voxcpm2_context* c) {
  for (const stack& s : kStacks) {
    // The TSLM keeps the count its key gives.
    if (s.layers == &voxcpm2_context::tslm) continue;
    const std::string name = std::string(s.name) + ".blk.0.attn_k.weight";
    const ggml_tensor* k = core_gguf_try_tensor(c->rt.weights.tensors, name.c_str());
    // A reference into the hyperparameters, so the assignment at the end changes what all later
    // code reads.
    uint32_t& kv = c->hp.*s.n_kv_heads;
    const uint32_t head_dim = c->hp.*s.head_dim;
    // A head size of 0 comes straight from the file and would otherwise be divided by.
    if (k == nullptr || head_dim == 0) continue;
    // The second dimension is heads × head size: 512 with heads of 128 gives 4. A weight narrower
    // than one head gives 0, and the key's value then stands.
    const uint32_t n = static_cast<uint32_t>(k->ne[1]) / head_dim;
    if (n == 0 || n == kv) continue;
    if (c->params.verbosity > 0)
      sonus_log_from(GGML_LOG_LEVEL_INFO, kVoxcpm2Tag, "%s n_kv inferred from K weight: %u (was %u)", s.name, n, kv);
    kv = n;
  }
}

// The vocabulary from the blob tensor, when the file has no token list; a blob of another
// element type than F32 reads as absent.
void read_vocab_blob(voxcpm2_context* c) {
  const ggml_tensor* t = core_gguf_try_tensor(c->rt.weights.tensors, "tokenizer.vocab_tensor");
  // A token list always wins over the blob, so the weights must be loaded and read_tokenizer done
  // before this runs.
  if (!c->vocab.empty() || t == nullptr || t->type != GGML_TYPE_F32) return;
  std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
  // The tensor may live in device memory, so its data is fetched through the backend and not read
  // by pointer. An empty tensor has nothing to fetch.
  if (!values.empty()) ggml_backend_tensor_get(t, values.data(), 0, ggml_nbytes(t));
  // The blob stores one byte in each float, so the floats are turned back into bytes before the
  // records are read.
  const std::vector<uint8_t> bytes = voxcpm2_blob_bytes(values.data(), values.size());
  c->vocab.clear();
  c->token_to_id.clear();
  // n_vocab limits how many records are taken; with 2 and a blob of three, the third is ignored.
  if (c->hp.n_vocab > 0) c->vocab = voxcpm2_read_vocab_blob(bytes.data(), bytes.size(), c->hp.n_vocab);
  // Ids are given before load_model pads the table, so the padding entries are not in the map.
  for (size_t i = 0; i < c->vocab.size(); ++i) c->token_to_id[c->vocab[i]] = static_cast<int32_t>(i);
  if (c->params.verbosity > 0)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVoxcpm2Tag, "loaded %zu tokens from vocab blob", c->vocab.size());
}

// Looks every tensor of the name table up: a missing required one is reported and left
// null, a present one of a type no graph can read refuses the file.
bool bind(voxcpm2_context* c) {
  core_tensor_lookup look{c->rt.weights.tensors, kVoxcpm2Tag};
  // Looks one tensor up and notes the request. Every name goes into lookups, found or not, and
  // voxcpm2_describe passes that list on when it finishes the description.
  auto get = [&](const std::string& name, bool required) -> ggml_tensor* {
    c->lookups.push_back({name, required});
    // Absence is settled here, before the checking lookup, so that it never clears look.ok. Only a
    // required tensor gets a line on standard error.
    if (core_gguf_try_tensor(look.tensors, name.c_str()) == nullptr) {
      if (required) core_gguf_require_tensor(look.tensors, name.c_str(), kVoxcpm2Tag);
      return nullptr;
    }
    // The four -1 sizes accept any shape; only the element type can refuse the tensor at this
    // point.
    return look.get(name, core_types_matrix, {-1, -1, -1, -1});
  };
  auto layers = [&](const stack& s) {
    auto& out = c->*s.layers;
    // Every slot starts out null, and the count comes from the file's key, so layers beyond the
    // stored ones exist with nine null slots each.
    out.assign(c->hp.*s.n_layers, voxcpm2_layer{});
    const char* const* names = s.attn_first ? kAttnFirst : kNormsFirst;
    char buf[256];
    for (uint32_t i = 0; i < out.size(); ++i)
      for (size_t j = 0; j < 9; ++j) {
        // Layer 1 and slot 7 of the RALM, for example, give "ralm.blk.1.ffn_up.weight".
        std::snprintf(buf, sizeof buf, "%s.blk.%u.%s", s.name, i, names[j]);
        out[i][j] = get(buf, true);
      }
  };
  c->tslm_token_embd = get("tslm.token_embd.weight", true);
  c->tslm_output_norm = get("tslm.output_norm.weight", true);
  c->tslm_rope_short = get("tslm.rope_short_factors", false);
  c->tslm_rope_long = get("tslm.rope_long_factors", false);
  // The order of these calls is the order of the messages about missing tensors, which the tests
  // compare line by line.
  layers(kStacks[0]);
  c->ralm_output_norm = get("ralm.output_norm.weight", true);
  layers(kStacks[1]);
  for (size_t i = 0; i < std::size(kModules); ++i) {
    // the LocEnc and LocDiT layers follow their own modules
    if (i == 8) layers(kStacks[2]);
    if (i == 23) layers(kStacks[3]);
    // Absent modules are stored too, with a null tensor, so users must test the pointer and not
    // merely the name.
    c->modules.emplace_back(kModules[i].first, get(kModules[i].first, kModules[i].second));
  }
  // False only when a present tensor was refused; missing ones do not count.
  return look.ok;
}

// Allocates one key and one value array per layer and records the shape beside them. On failure
// the arrays made so far stay in the cache and go when the context is deleted.
bool make_cache(voxcpm2_kv_cache& cache, uint32_t n_layers, uint32_t n_kv_heads, uint32_t head_dim) {
  cache.n_layers = n_layers;
  cache.n_kv_heads = n_kv_heads;
  cache.head_dim = head_dim;
  cache.capacity = kCachePositions;
  cache.length = 0;
  // Floats in one layer's array. Starting from size_t keeps the product out of 32-bit arithmetic.
  const size_t n = size_t{n_kv_heads} * head_dim * kCachePositions;
  for (uint32_t l = 0; l < n_layers; ++l) {
    // calloc gives the zero fill. One element is requested when the size is 0, because calloc(0)
    // may return null and would be taken for running out of memory.
    cache.k.emplace_back(static_cast<float*>(std::calloc(n ? n : 1, sizeof(float))));
    cache.v.emplace_back(static_cast<float*>(std::calloc(n ? n : 1, sizeof(float))));
    if (!cache.k.back() || !cache.v.back()) return false;
  }
  return true;
}

// Checks the size of both caches together before allocating either. Only the TSLM and the RALM
// have one.
bool make_caches(voxcpm2_context* c) {
  const H& h = c->hp;
  auto bytes = [](uint32_t layers, uint32_t kv, uint32_t hd) {
    // Starting with a double keeps counts from the file from wrapping round to a small total. The
    // 2 stands for keys and values. With the default keys the TSLM needs 2 × 28 × 2 × 128 × 4096 ×
    // 4 = 234881024 bytes and the RALM 67108864, well under the limit.
    return 2.0 * layers * static_cast<double>(kv) * hd * kCachePositions * sizeof(float);
  };
  const double total = bytes(h.tslm_n_layers, h.tslm_n_kv_heads, h.tslm_head_dim) +
                       bytes(h.ralm_n_layers, h.ralm_n_kv_heads, h.ralm_head_dim);
  if (total > kMaxCacheBytes) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVoxcpm2Tag,
                   "key/value caches of %.0f bytes (TSLM %uL × %u × %u, RALM %uL × %u × %u) exceed the limit of %.0f",
                   total, h.tslm_n_layers, h.tslm_n_kv_heads, h.tslm_head_dim, h.ralm_n_layers, h.ralm_n_kv_heads,
                   h.ralm_head_dim, kMaxCacheBytes);
    return false;
  }
  if (make_cache(c->tslm_cache, h.tslm_n_layers, h.tslm_n_kv_heads, h.tslm_head_dim) &&
      make_cache(c->ralm_cache, h.ralm_n_layers, h.ralm_n_kv_heads, h.ralm_head_dim))
    return true;
  sonus_log_from(GGML_LOG_LEVEL_ERROR, kVoxcpm2Tag, "out of memory for the key/value caches");
  return false;
}

// Reads the metadata, then the weights, then everything derived from them. Its callees log their
// own reasons for failing, and voxcpm2_init_from_file adds the line with the path and frees the
// context.
bool load_model(voxcpm2_context* c, const char* path) {
  gguf_context* meta = core_gguf_open_metadata(path);
  if (meta == nullptr) return false;
  core_read_key_table<H>(meta, c->hp, kKeys, core_key_mode::loose, kVoxcpm2Tag);
  // The counts are checked before the tokenizer is read and before the weights are loaded, so a
  // refused file costs little.
  const bool fit = counts_fit(c->hp, meta);
  if (fit) read_tokenizer(c, meta);
  // Freed before the result is acted on, so that the early return below does not have to.
  core_gguf_free(meta);
  if (!fit || !core_gguf_load_weights(path, c->rt.main, kVoxcpm2Tag, c->rt.weights)) return false;
  // The head counts need the loaded weights and must be final before make_caches and the summary
  // line use them.
  infer_kv_heads(c);
  read_vocab_blob(c);
  const H& h = c->hp;
  c->audio_start_id = static_cast<int32_t>(h.audio_start_token);
  // Only ever grows the table: a list longer than n_vocab is kept whole, and a shorter one is
  // padded with empty strings.
  if (h.n_vocab > c->vocab.size()) c->vocab.resize(h.n_vocab);
  if (!bind(c) || !make_caches(c)) return false;
  if (c->params.verbosity > 0) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVoxcpm2Tag,
                   "loaded — TSLM %uL d=%u n_kv=%u, RALM %uL, LocEnc %uL d=%u, LocDiT %uL", h.tslm_n_layers,
                   h.tslm_d_model, h.tslm_n_kv_heads, h.ralm_n_layers, h.locenc_n_layers, h.locenc_d_model,
                   h.locdit_n_layers);
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVoxcpm2Tag, "vocab %zu tokens, audio_start=%u", c->vocab.size(),
                   h.audio_start_token);
  }
  return true;
}

}  // namespace

// Splits the blob into records, each a two-byte length followed by that many bytes. It ends at the
// record limit, at the end of the data or at the first incomplete record, and returns what it has
// by then.
std::vector<std::string> voxcpm2_read_vocab_blob(const uint8_t* bytes, size_t size, size_t max_records) {
  std::vector<std::string> out;
  size_t at = 0;
  // at never passes size, so the subtraction cannot wrap. Fewer than two bytes left cannot hold a
  // length.
  while (out.size() < max_records && size - at >= 2) {
    // Low byte first: {1, 1} is 1 + 256 = 257.
    const size_t n = size_t{bytes[at]} | size_t{bytes[at + 1]} << 8;
    at += 2;
    // The length is compared with the bytes that remain, before anything is read. A cut record is
    // dropped rather than shortened, and reading stops, since the start of the next one is
    // unknown.
    if (n > size - at) break;
    // Built from pointer and length, so a record may contain zero bytes or be empty.
    out.emplace_back(reinterpret_cast<const char*>(bytes + at), n);
    at += n;
  }
  return out;
}

std::vector<uint8_t> voxcpm2_blob_bytes(const float* values, size_t n) {
  // Zero is also the result for values that are not converted below, so the output always has as
  // many bytes as the input has floats.
  std::vector<uint8_t> out(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const double v = values[i];
    // outside this range the truncation has no integer to give
    if (std::isfinite(v) && std::fabs(v) < 9.2e18) out[i] = static_cast<uint8_t>(static_cast<int64_t>(v) & 0xff);
  }
  return out;
}

voxcpm2_context_params voxcpm2_context_default_params() { return voxcpm2_context_params{}; }

// Also used on a context that is only partly set up, when loading fails, hence the tests before
// each release.
void voxcpm2_free(voxcpm2_context* c) {
  if (c == nullptr) return;
  // The allocator and the weight buffers belong to the backend, so they go before it.
  if (c->galloc) ggml_gallocr_free(c->galloc);
  core_gguf_release_buffers(c->rt.weights);
  // The CPU backend is shared by every context and must survive this one. Any other main backend
  // was created for this context alone.
  if (c->rt.main && c->rt.main != c->rt.cpu) ggml_backend_free(c->rt.main);
  delete c;
}

// Returns a ready context or null, having released whatever was made before a failure. The
// caller's params are copied, and the corrected copy is what the context keeps.
voxcpm2_context* voxcpm2_init_from_file(const char* path, voxcpm2_context_params params) {
  if (path == nullptr) return nullptr;
  auto* c = new voxcpm2_context;
  // p refers to the context's own settings, so the corrections below are what voxcpm2_describe
  // reports.
  voxcpm2_context_params& p = c->params;
  p = params;
  if (p.n_threads < 1) p.n_threads = 4;
  if (p.reserved_int_a < 1) p.reserved_int_a = 10;
  // Written as a negated comparison so that NaN is replaced as well as zero and negative values.
  if (!(p.reserved_float > 0.0f)) p.reserved_float = 2.0f;
  if (p.reserved_int_b < 1) p.reserved_int_b = 2000;
  c->rt.tag = kVoxcpm2Tag;
  c->rt.n_threads = p.n_threads;
  // Every failure after this point leaves through here, so nothing already created is leaked.
  auto fail = [&]() -> voxcpm2_context* {
    voxcpm2_free(c);
    return nullptr;
  };
  // Fetched even when the GPU is asked for, since it is the fallback below.
  c->rt.cpu = shared_cpu_backend();
  if (c->rt.cpu == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVoxcpm2Tag, "failed to init CPU backend");
    return fail();
  }
  c->rt.main = p.use_gpu ? ggml_backend_init_best() : c->rt.cpu;
  // Only reachable when the GPU was asked for, because the CPU backend has already been checked.
  // Falling back to the shared one keeps voxcpm2_free from freeing it.
  if (c->rt.main == nullptr) {
    if (p.verbosity > 0)
      sonus_log_from(GGML_LOG_LEVEL_WARN, kVoxcpm2Tag, "best backend unavailable, falling back to CPU");
    c->rt.main = c->rt.cpu;
  }
  if (!load_model(c, path)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVoxcpm2Tag, "failed to load '%s'", path);
    return fail();
  }
  // Room for the descriptors of a full-size graph and its nodes, not for tensor data, which the
  // allocator places.
  c->compute_meta.assign(ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false), 0);
  c->galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(c->rt.main));
  if (c->galloc == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVoxcpm2Tag, "failed to create gallocr");
    return fail();
  }
  if (p.verbosity > 0)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVoxcpm2Tag, "backend = %s",
                   c->rt.main ? ggml_backend_name(c->rt.main) : "(null)");
  return c;
}

// Builds the JSON text from the context's present values, so it shows corrected settings and
// inferred head counts rather than the file's own. The caller releases the string with free.
char* voxcpm2_describe(voxcpm2_context* c) {
  if (c == nullptr) return nullptr;
  const H& h = c->hp;
  std::string o = "{\"family\":\"voxcpm2\",\"hparams\":{";
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    const auto& r = kKeys[i];
    // The family prefix is dropped: "voxcpm2.tslm.n_layers" becomes "tslm.n_layers", while
    // "tokenizer.n_vocab" stays as it is.
    const char* name = std::strncmp(r.key, "voxcpm2.", 8) == 0 ? r.key + 8 : r.key;
    // A row's field is either a float or a uint32_t, and the variant tells which. A row of a third
    // type would make std::get throw in the other branch, so it would need a case of its own.
    if (const auto* f = std::get_if<float H::*>(&r.member)) {
      // f points to a pointer to member, hence the two stars. Nine significant digits are enough
      // to recover a float exactly.
      o += sonus_format_string("%s\"%s\":%.9g", i ? "," : "", name, static_cast<double>(h.**f));
    } else {
      o += sonus_format_string("%s\"%s\":%u", i ? "," : "", name, h.*std::get<uint32_t H::*>(r.member));
    }
  }
  const voxcpm2_context_params& p = c->params;
  // The leading brace closes the hparams object opened above, and the comma at the end is for the
  // next part.
  o += sonus_format_string(
      "},\"settings\":{\"n_threads\":%d,\"verbosity\":%d,\"use_gpu\":%s,\"flash_attn\":%s,\"reserved_int_a\":%d,"
      "\"reserved_float\":%.9g,\"reserved_int_b\":%d,\"reserved_int_c\":%d},",
      p.n_threads, p.verbosity, p.use_gpu ? "true" : "false", p.flash_attn ? "true" : "false", p.reserved_int_a,
      static_cast<double>(p.reserved_float), p.reserved_int_b, p.reserved_int_c);
  o += sonus_format_string(
      "\"vocabulary\":%zu,\"token_to_id\":%zu,\"merges\":%zu,\"audio_start_id\":%d,\"layers\":{\"tslm\":%zu,"
      "\"ralm\":%zu,\"locenc\":%zu,\"locdit\":%zu},",
      c->vocab.size(), c->token_to_id.size(), c->merge_rank.size(), c->audio_start_id, c->tslm.size(), c->ralm.size(),
      c->locenc.size(), c->locdit.size());
  // Lists both caches through pointers, so the arrays are not copied just to print their shape.
  for (const auto& [name, cache] : {std::pair{"tslm_cache", &c->tslm_cache}, std::pair{"ralm_cache", &c->ralm_cache}})
    o += sonus_format_string("\"%s\":{\"layers\":%u,\"kv_heads\":%u,\"head_dim\":%u,\"capacity\":%u,\"length\":%u},",
                             name, cache->n_layers, cache->n_kv_heads, cache->head_dim, cache->capacity, cache->length);
  // The object is still open and ends in a comma here; core_describe_finish has to add further
  // members and close it.
  o += sonus_format_string("\"tensors\":%zu,", c->rt.weights.tensors.size());
  return core_describe_finish(o, c->rt, c->lookups);
}

// A const object at namespace scope is otherwise private to its source file; this declaration lets
// other files refer to the table.
extern const sonus_family_ops voxcpm2_family_ops;
// constinit requires the table to be set up at compile time, so it can be used while other static
// objects are still being initialised.
constinit const sonus_family_ops voxcpm2_family_ops =
    sonus_load_only_ops<voxcpm2_context_default_params, voxcpm2_init_from_file, voxcpm2_free, voxcpm2_describe>();
