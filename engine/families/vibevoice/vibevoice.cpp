// vibevoice model loading: the key table, the encoder lists, the vocabulary, the weights
// (split by layer when a GPU takes only some of them); the checks of a run's tensors, the
// description of a context, and the family's row operations.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/family_describe.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/core/sonus_result.h"
#include "engine/families/vibevoice/vibevoice_impl.h"

namespace {

using H = vibevoice_hparams;
constexpr core_key_get U = core_key_get::u32;

// Each row ties a file key to the settings member it fills, with a fallback value and the type it
// is read as. The fallbacks agree with one another: 12 heads of width 128 make 1536, which is
// d_lm. The array size has to follow the row count: one row too many does not compile, while one
// too few leaves a zeroed row with a null key.
const std::array<core_key_row<H>, 15> kKeys = {{
    {"vibevoice.d_lm", &H::d_lm, 1536, U},
    {"vibevoice.n_lm_layers", &H::n_lm_layers, 28, U},
    {"vibevoice.n_heads", &H::n_heads, 12, U},
    {"vibevoice.n_kv_heads", &H::n_kv_heads, 2, U},
    {"vibevoice.d_ffn", &H::d_ffn, 8960, U},
    {"vibevoice.vocab_size", &H::vocab_size, 151936, U},
    {"vibevoice.head_dim", &H::head_dim, 128, U},
    {"vibevoice.rope_theta", &H::rope_theta, 1000000.0, core_key_get::f32},
    {"vibevoice.vae_dim_acoustic", &H::vae_dim_acoustic, 64, U},
    {"vibevoice.vae_dim_semantic", &H::vae_dim_semantic, 128, U},
    {"vibevoice.n_encoder_stages", &H::n_encoder_stages, 7, U},
    {"vibevoice.n_filters", &H::n_filters, 32, U},
    {"vibevoice.total_downsample", &H::total_downsample, 3200, U},
    {"vibevoice.has_decoder", &H::has_decoder, 0, U},
    {"vibevoice.tts_n_layers", &H::tts_n_layers, 0, U},
}};

// Bounds of what a file may ask for before anything is sized by it.
constexpr size_t kMaxStages = 16;
// Binding refuses a depth above this, while the listing for the description clamps to it, so both
// loops over blocks stay bounded whatever the file says.
constexpr int32_t kMaxDepth = 64;
constexpr int32_t kMaxStride = 4096;
// Kernel lengths are left open in the shape checks, so this is the only upper limit the encoder
// binding puts on them.
constexpr int64_t kMaxKernel = 16384;

// Builds a tensor name from a pattern that takes the prefix and one or two numbers, so
// "%s.s.%d.%d" with at_enc, 2 and 0 gives "at_enc.s.2.0". A pattern with a single number simply
// ignores b. A name longer than 255 characters is cut, not overrun.
std::string name_of(const char* pattern, const char* prefix, int a, int b = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, pattern, prefix, a, b);
  return buf;
}

// Gate for everything that later divides by these values or sizes by them. The head count must be
// a multiple of the key/value head count because their quotient becomes n_rep, and head_dim must
// be even because rotary embedding turns the values of a head in pairs. The stage count is capped
// before the stage list is allocated from it.
bool usable_settings(const vibevoice_hparams& h) {
  const bool ok = h.d_lm > 0 && h.n_lm_layers > 0 && h.n_heads > 0 && h.n_kv_heads > 0 &&
                  h.n_heads % h.n_kv_heads == 0 && h.head_dim > 0 && h.head_dim % 2 == 0 && h.n_encoder_stages > 0 &&
                  static_cast<size_t>(h.n_encoder_stages) <= kMaxStages && std::isfinite(h.rope_theta) &&
                  h.rope_theta > 0.0f;
  if (!ok) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVibeTag,
                   "unusable settings (d_lm=%d layers=%d heads=%d/%d head_dim=%d stages=%d rope_theta=%g)", h.d_lm,
                   h.n_lm_layers, h.n_heads, h.n_kv_heads, h.head_dim, h.n_encoder_stages,
                   static_cast<double>(h.rope_theta));
  }
  return ok;
}

// Walks the stages in order and carries the channel count in ch: each downsampling convolution
// sets it, and every block of that stage must match it. A dimension given as -1 is open and is
// read back from the tensor found. On false the encoder may be partly filled and must not be run.
bool bind_encoder(vibevoice_context* c, core_tensor_lookup& look, const char* prefix, vibevoice_encoder& e) {
  e.prefix = prefix;
  const auto& ratios = c->encoder_ratios;
  // The first convolution reads a waveform of one channel, so its input width must be 1.
  int64_t ch = 1;
  e.stages.assign(static_cast<size_t>(c->hp.n_encoder_stages), vibevoice_stage{});
  for (int i = 0; i < c->hp.n_encoder_stages; ++i) {
    vibevoice_stage& s = e.stages[static_cast<size_t>(i)];
    const std::string ds = name_of("%s.ds.%d.0.conv.weight", prefix, i);
    // A stage without a downsampling convolution is accepted: ds_w keeps its initial value and the
    // blocks go on with the channel count of the stage before.
    if (core_gguf_try_tensor(look.tensors, ds.c_str())) {
      // Stage 0 takes no ratio and keeps the default stride, so seven stages need six ratios.
      if (i > 0) {
        if (ratios.size() < static_cast<size_t>(i)) {
          sonus_log_from(GGML_LOG_LEVEL_ERROR, kVibeTag, "encoder_ratios holds %zu entries; stage %d of %s needs %d",
                         ratios.size(), i, prefix, i);
          return false;
        }
        // Ratios are stored in the opposite order to the encoder's stages, so they are read from
        // the back. With {8,5,5,4,2,2}, stage 1 takes index 5 (stride 2) and stage 6 takes index 0
        // (stride 8); the product of all six is 3200. The size test above keeps this index from
        // wrapping below zero.
        s.stride = ratios[ratios.size() - static_cast<size_t>(i)];
        if (s.stride < 1 || s.stride > kMaxStride) {
          sonus_log_from(GGML_LOG_LEVEL_ERROR, kVibeTag, "stride %d of stage %d of %s is out of range", s.stride, i,
                         prefix);
          return false;
        }
      }
      // Convolution weights are laid out as kernel length, input channels, output channels. The
      // input side must equal the running count; the other two come from the file.
      s.ds_w = look.get(ds, core_types_float, {-1, ch, -1});
      // Must come before ds_w is read, since a failed lookup leaves no tensor to take a shape
      // from.
      if (!look.ok) return false;
      if (s.ds_w->ne[0] > kMaxKernel) {
        sonus_log_from(GGML_LOG_LEVEL_ERROR, kVibeTag, "kernel of '%s' is too long", ds.c_str());
        return false;
      }
      // From here on ch is this stage's output width, which the bias, the blocks and the next
      // stage's convolution are checked against.
      ch = s.ds_w->ne[2];
      s.ds_b = look.get(name_of("%s.ds.%d.0.conv.bias", prefix, i), core_types_f32, {ch}, false);
    }
    // A depth list shorter than the stage count is allowed, and stages past its end get 3 blocks.
    // run_tensor_names uses the same fallback, so change both together.
    const int32_t depth =
        static_cast<size_t>(i) < c->encoder_depths.size() ? c->encoder_depths[static_cast<size_t>(i)] : 3;
    if (depth < 0 || depth > kMaxDepth) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kVibeTag, "depth %d of stage %d of %s is out of range", depth, i, prefix);
      return false;
    }
    s.blocks.assign(static_cast<size_t>(depth), vibevoice_block{});
    for (int j = 0; j < depth; ++j) {
      vibevoice_block& k = s.blocks[static_cast<size_t>(j)];
      const std::string B = name_of("%s.s.%d.%d", prefix, i, j);
      k.norm = look.get(B + ".norm.weight", core_types_f32, {ch}, false);
      // A middle dimension of 1 means each channel has its own filter, as a depthwise convolution
      // needs.
      k.dw_w = look.get(B + ".dw_conv.weight", core_types_float, {-1, 1, ch});
      k.dw_b = look.get(B + ".dw_conv.bias", core_types_f32, {ch}, false);
      k.gamma = look.get(B + ".gamma", core_types_f32, {ch}, false);
      k.ffn_norm = look.get(B + ".ffn_ln.weight", core_types_f32, {ch}, false);
      k.up_w = look.get(B + ".ffn.up.weight", core_types_matrix, {ch, -1});
      if (!look.ok) return false;
      // The inner width of the feed-forward part is not a setting; it is taken from the up matrix
      // and then imposed on its bias and on the down matrix. With ch 32 and an up matrix of
      // {32,128}, down has to be {128,32}.
      const int64_t ff = k.up_w->ne[1];
      k.up_b = look.get(B + ".ffn.up.bias", core_types_f32, {ff}, false);
      k.down_w = look.get(B + ".ffn.down.weight", core_types_matrix, {ff, ch});
      k.down_b = look.get(B + ".ffn.down.bias", core_types_f32, {ch}, false);
      k.ffn_gamma = look.get(B + ".ffn_gamma", core_types_f32, {ch}, false);
      if (!look.ok) return false;
      if (k.dw_w->ne[0] > kMaxKernel) {
        sonus_log_from(GGML_LOG_LEVEL_ERROR, kVibeTag, "kernel of '%s.dw_conv.weight' is too long", B.c_str());
        return false;
      }
    }
  }
  const std::string P(prefix);
  e.norm = look.get(P + ".norm.weight", core_types_f32, {ch}, false);
  e.head_w = look.get(P + ".head.weight", core_types_float, {-1, ch, -1}, false);
  if (!look.ok) return false;
  // The head is optional. When there is one, its output channels replace ch; otherwise the
  // encoder's width is that of its last stage.
  if (e.head_w) {
    if (e.head_w->ne[0] > kMaxKernel) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kVibeTag, "kernel of '%s.head.weight' is too long", prefix);
      return false;
    }
    ch = e.head_w->ne[2];
    e.head_b = look.get(P + ".head.bias", core_types_f32, {ch}, false);
  }
  // vibevoice_bind passes this on as the input width of the matching connector, so an encoder and
  // a connector that do not fit are refused at binding.
  e.out_dim = ch;
  return look.ok;
}

// Checks the two-layer projection from an encoder's width to the language model's. The middle
// width is read from fc1 and must then fit the norm and fc2: with in_dim 64 and d_lm 1536, an fc1
// of {64,1536} requires an fc2 of {1536,1536}. Biases and the norm may be absent.
bool bind_connector(core_tensor_lookup& look, const char* prefix, int64_t in_dim, int64_t d_lm,
                    vibevoice_connector& k) {
  k.prefix = prefix;
  const std::string P(prefix);
  // Both matrices are looked for first, so that an absent one gives a single line naming the
  // connector.
  if (!core_gguf_try_tensor(look.tensors, (P + ".fc1.weight").c_str()) ||
      !core_gguf_try_tensor(look.tensors, (P + ".fc2.weight").c_str())) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, "run_connector_stage", "missing weights for prefix '%s'", prefix);
    return false;
  }
  k.fc1_w = look.get(P + ".fc1.weight", core_types_matrix, {in_dim, -1});
  if (!look.ok) return false;
  const int64_t mid = k.fc1_w->ne[1];
  k.fc1_b = look.get(P + ".fc1.bias", core_types_f32, {mid}, false);
  k.norm = look.get(P + ".norm.weight", core_types_f32, {mid}, false);
  k.fc2_w = look.get(P + ".fc2.weight", core_types_matrix, {mid, d_lm});
  if (!look.ok) return false;
  k.fc2_b = look.get(P + ".fc2.bias", core_types_f32, {d_lm}, false);
  return look.ok;
}

// Hands the tensor names to the shared decoder lookup, then adds the projection biases and fills
// the attention settings. Success means the heads, the projections and the file agree on their
// widths.
bool bind_language_model(vibevoice_context* c, core_tensor_lookup& look, core_decoder_model& m) {
  const vibevoice_hparams& h = c->hp;
  core_decoder_names names;
  names.token_embd = "lm.tok_emb.weight";
  names.output_norm = "lm.norm.weight";
  // without a head matrix the embedding table gives the logits
  names.output = core_gguf_try_tensor(look.tensors, "lm_head.weight") ? "lm_head.weight" : "lm.tok_emb.weight";
  names.layer = "lm.layers.%u.";
  names.attn_norm = "attn_ln.weight";
  names.attn_q = "attn.q_proj.weight";
  names.attn_k = "attn.k_proj.weight";
  names.attn_v = "attn.v_proj.weight";
  names.attn_output = "attn.o_proj.weight";
  names.ffn_norm = "ffn_ln.weight";
  names.ffn_gate = "ffn.gate.weight";
  names.ffn_up = "ffn.up.weight";
  names.ffn_down = "ffn.down.weight";
  // Total projection widths, computed in 64 bits so that large settings do not overflow. With 12
  // heads, 2 key/value heads and width 128, Q is 1536 and KV is 256.
  const int64_t Q = int64_t{h.n_heads} * h.head_dim, KV = int64_t{h.n_kv_heads} * h.head_dim;
  // heads that do not fit the projections: one line, not one per projection
  const ggml_tensor* q0 = core_gguf_try_tensor(look.tensors, "lm.layers.0.attn.q_proj.weight");
  const ggml_tensor* k0 = core_gguf_try_tensor(look.tensors, "lm.layers.0.attn.k_proj.weight");
  // Only layer 0 is compared here, and only when both matrices exist; an absent one is left to the
  // lookup below.
  if (q0 && k0 && (q0->ne[1] != Q || k0->ne[1] != KV)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVibeTag,
                   "heads %d/%d of width %d do not fit the projections of %lld and %lld outputs", h.n_heads,
                   h.n_kv_heads, h.head_dim, static_cast<long long>(q0->ne[1]), static_cast<long long>(k0->ne[1]));
    return false;
  }
  if (!core_decoder_lookup(look, m, static_cast<uint32_t>(h.n_lm_layers), h.d_lm, h.n_heads, h.n_kv_heads, h.head_dim,
                           false, -1, names))
    return false;
  // The biases are optional and are looked up for query, key and value only. They are sized by
  // projection outputs, so the query bias has Q entries and the other two have KV.
  for (uint32_t i = 0; i < m.layers.size(); ++i) {
    core_attn_weights& a = m.layers[i].attn;
    auto name = [&](const char* part) {
      return core_gguf_format_name((std::string("lm.layers.%u.") + part).c_str(), i);
    };
    a.bq = look.get(name("attn.q_proj.bias"), core_types_f32, {Q}, false);
    a.bk = look.get(name("attn.k_proj.bias"), core_types_f32, {KV}, false);
    a.bv = look.get(name("attn.v_proj.bias"), core_types_f32, {KV}, false);
  }
  m.rms_eps = 1e-6f;
  core_attn_params& p = m.attn;
  p.n_head = h.n_heads;
  p.n_head_kv = h.n_kv_heads;
  p.head_dim = h.head_dim;
  // How many query heads share one key/value head: 12 / 2 = 6. usable_settings has made sure that
  // this divides evenly and that the divisor is not zero.
  p.n_rep = h.n_heads / h.n_kv_heads;
  p.rope_n_ctx_orig = 0;
  p.rope_freq_base = h.rope_theta;
  p.rope_beta_fast = 0.0f;
  p.rope_beta_slow = 0.0f;
  // The usual scaled dot-product factor; a head width of 128 gives about 0.088.
  p.attn_scale = 1.0f / std::sqrt(static_cast<float>(h.head_dim));
  p.gqa_mode = 0;
  p.rope_mode = GGML_ROPE_TYPE_NEOX;
  // Rotation covers the full width of a head, which is why head_dim has to be even.
  p.n_rot = h.head_dim;
  p.flash_attn = 1;
  return look.ok;
}

// The names a run reads, each with whether it must be there.
std::vector<std::pair<std::string, bool>> run_tensor_names(const vibevoice_context* c) {
  std::vector<std::pair<std::string, bool>> out;
  const vibevoice_hparams& h = c->hp;
  // The description can be asked for before binding has checked the settings, so stage count,
  // depths and layer count are all clamped here instead of trusted as read.
  const int stages = std::clamp<int>(h.n_encoder_stages, 0, static_cast<int>(kMaxStages));
  for (const char* e : {"at_enc", "st_enc"}) {
    for (int i = 0; i < stages; ++i) {
      out.push_back({name_of("%s.ds.%d.0.conv.weight", e, i), false});
      out.push_back({name_of("%s.ds.%d.0.conv.bias", e, i), false});
      const int32_t depth = static_cast<size_t>(i) < c->encoder_depths.size()
                                ? std::clamp(c->encoder_depths[static_cast<size_t>(i)], 0, kMaxDepth)
                                : 3;
      for (int j = 0; j < depth; ++j) {
        const std::string B = name_of("%s.s.%d.%d", e, i, j);
        for (const char* part : {".norm.weight", ".dw_conv.bias", ".gamma", ".ffn_ln.weight", ".ffn.up.bias",
                                 ".ffn.down.bias", ".ffn_gamma"})
          out.push_back({B + part, false});
        for (const char* part : {".dw_conv.weight", ".ffn.up.weight", ".ffn.down.weight"})
          out.push_back({B + part, true});
      }
    }
    for (const char* part : {".norm.weight", ".head.weight", ".head.bias"})
      out.push_back({std::string(e) + part, false});
  }
  for (const char* k : {"at_conn", "se_conn"}) {
    for (const char* part : {".fc1.weight", ".fc2.weight"}) out.push_back({std::string(k) + part, true});
    for (const char* part : {".fc1.bias", ".norm.weight", ".fc2.bias"}) out.push_back({std::string(k) + part, false});
  }
  out.push_back({"lm.tok_emb.weight", true});
  // No more layers are listed than there are loaded tensors. A file that claims a million layers
  // but holds 400 tensors lists 400 at most, which keeps the output bounded and still shows what
  // is absent.
  const size_t layers = std::min<size_t>(static_cast<size_t>(std::max(h.n_lm_layers, 0)), c->rt.weights.tensors.size());
  for (size_t i = 0; i < layers; ++i) {
    const std::string L = "lm.layers." + std::to_string(i) + ".";
    for (const char* part :
         {"attn_ln.weight", "attn.q_proj.weight", "attn.k_proj.weight", "attn.v_proj.weight", "attn.o_proj.weight",
          "ffn_ln.weight", "ffn.gate.weight", "ffn.up.weight", "ffn.down.weight"})
      out.push_back({L + part, true});
    for (const char* part : {"attn.q_proj.bias", "attn.k_proj.bias", "attn.v_proj.bias"})
      out.push_back({L + part, false});
  }
  out.push_back({"lm.norm.weight", true});
  out.push_back({"lm_head.weight", false});
  return out;
}

}  // namespace

// Decides whether the layers are divided between two backends; it touches no context, only its
// arguments. With 28 layers and a setting of "10", layers 0 to 9 go to the GPU and 10 to 27 to the
// CPU. A setting of 28 or more, a negative one or none at all means no split.
vibevoice_offload vibevoice_offload_plan(const vibevoice_hparams& h, const char* env, bool distinct_backends) {
  vibevoice_offload plan;
  // atoi reads text that is not a number as 0, which counts as a request for no GPU layers,
  // whereas an unset variable becomes -1.
  plan.n_gpu = env ? std::atoi(env) : -1;
  // When the file has speech layers of its own, the split counts those instead of the main
  // language model's layers, and the prefix changes with the count.
  if (h.tts_n_layers > 0) {
    plan.prefix = "tts_lm.layers.";
    plan.layers = h.tts_n_layers;
  } else {
    plan.layers = h.n_lm_layers;
  }
  plan.split = distinct_backends && plan.n_gpu >= 0 && plan.n_gpu < plan.layers;
  return plan;
}

vibevoice_context_params vibevoice_context_default_params() { return vibevoice_context_params{}; }

// Accepts null, and also serves the loader's failure paths, where the runtime may be only partly
// set up and no cache has been made. The cache is released ahead of the runtime that owns the
// backends.
void vibevoice_free(vibevoice_context* c) {
  if (c == nullptr) return;
  core_kv_cache_free(c->kv);
  core_runtime_free(c->rt);
  delete c;
}

vibevoice_context* vibevoice_init_from_file(const char* path, vibevoice_context_params params) {
  auto* c = new vibevoice_context;
  c->params = params;
  // VIBEVOICE_ENCODER_SPAN: samples of an encoder span, for a developer who sets spans against
  // one run over the whole input (a value past the input)
  if (const char* span = std::getenv("VIBEVOICE_ENCODER_SPAN"); span != nullptr) {
    int64_t v = 0;
    // The whole text must be a positive number: "480000" is taken, while "48k", "0" and "-5" leave
    // the default span in place without a message.
    const auto [end, ec] = std::from_chars(span, span + std::strlen(span), v);
    if (ec == std::errc() && *end == '\0' && v > 0) c->encoder_span = v;
  }
  const int threads = params.n_threads < 1 ? 4 : params.n_threads;
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  // Nothing but the context itself exists yet, so a plain delete is enough; later failures go
  // through vibevoice_free.
  if (meta == nullptr) {
    delete c;
    return nullptr;
  }
  // Settings are only read here. vibevoice_bind judges them, so a context with unusable settings
  // can still load and be described.
  core_read_key_table<H>(meta, c->hp, kKeys, core_key_mode::loose, kVibeTag);
  c->encoder_ratios = core_gguf_get_i32_array(meta, "vibevoice.encoder_ratios", kMaxStages, kVibeTag);
  c->encoder_depths = core_gguf_get_i32_array(meta, "vibevoice.encoder_depths", kMaxStages, kVibeTag);
  c->tokens = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  // All metadata has to be read by this point, since the handle is gone afterwards; the weight
  // loaders below open the file again by its path.
  core_gguf_free(meta);
  const vibevoice_hparams& h = c->hp;
  if (params.verbosity > 0) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVibeTag, "d_lm=%d, layers=%d, heads=%d/%d, ffn=%d, vocab=%d", h.d_lm,
                   h.n_lm_layers, h.n_heads, h.n_kv_heads, h.d_ffn, h.vocab_size);
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVibeTag, "vae_acoustic=%d, vae_semantic=%d, downsample=%dx",
                   h.vae_dim_acoustic, h.vae_dim_semantic, h.total_downsample);
  }
  // The runtime starts before the offload plan because the plan depends on whether the main and
  // CPU backends turned out to be different. A d_lm that is not positive also turns the GPU off.
  if (!core_runtime_start(c->rt, kVibeTag, params.use_gpu && h.d_lm > 0, threads, true)) {
    vibevoice_free(c);
    return nullptr;
  }
  const vibevoice_offload plan =
      vibevoice_offload_plan(h, std::getenv("SONUS_N_GPU_LAYERS"), c->rt.cpu != nullptr && c->rt.cpu != c->rt.main);
  bool loaded;
  if (plan.split) {
    // The rule lives on the stack and is passed by address, so it has to outlast the load call, as
    // it does here.
    core_gguf_prefix_layer rule{plan.prefix, plan.n_gpu};
    loaded = core_gguf_load_weights_split(path, c->rt.main, c->rt.cpu, core_gguf_prefix_layer_of, &rule, kVibeTag,
                                          c->rt.weights);
    if (loaded) {
      sonus_log_from(GGML_LOG_LEVEL_INFO, kVibeTag,
                     "layer offload (%s): gpu=[0,%d), cpu=[%d,%d) (SONUS_N_GPU_LAYERS=%d)", plan.prefix, plan.n_gpu,
                     plan.n_gpu, plan.layers, plan.n_gpu);
    }
  } else {
    loaded = core_gguf_load_weights(path, c->rt.main, kVibeTag, c->rt.weights);
  }
  if (!loaded || !core_runtime_make_sched(c->rt, 65536)) {
    vibevoice_free(c);
    return nullptr;
  }
  if (params.verbosity > 0) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVibeTag, "loaded %zu tensors (backend: %s)", c->rt.weights.tensors.size(),
                   ggml_backend_name(c->rt.main));
  }
  return c;
}

// Resolves every tensor of a run into b, stopping at the first failure. The order matters: the
// encoders must be bound before the connectors, which take their out_dim as input width. If it
// returns false, b may hold a mix of bound and untouched parts.
bool vibevoice_bind(vibevoice_context* c, vibevoice_bound& b) {
  if (!usable_settings(c->hp) || !core_runtime_layers_fit(c->rt, 0, static_cast<uint32_t>(c->hp.n_lm_layers)))
    return false;
  core_tensor_lookup look{c->rt.weights.tensors, kVibeTag};
  return bind_encoder(c, look, "at_enc", b.acoustic) && bind_encoder(c, look, "st_enc", b.semantic) &&
         bind_connector(look, "at_conn", b.acoustic.out_dim, c->hp.d_lm, b.at_conn) &&
         bind_connector(look, "se_conn", b.semantic.out_dim, c->hp.d_lm, b.se_conn) &&
         bind_language_model(c, look, b.lm);
}

// An id outside the vocabulary gives an empty string, never null. Otherwise the pointer refers to
// text held by the context and must not be used after the context is freed.
const char* vibevoice_token_text(vibevoice_context* c, int id) {
  if (c == nullptr || id < 0 || static_cast<size_t>(id) >= c->tokens.size()) return "";
  return c->tokens[static_cast<size_t>(id)].c_str();
}

// Writes settings, tensors, backends and cache state as one JSON text. The buffer comes from
// malloc, so it must be released with free; the result is null for a null context or when that
// allocation fails.
char* vibevoice_describe(vibevoice_context* c) {
  if (c == nullptr) return nullptr;
  const vibevoice_hparams& h = c->hp;
  std::string o = "{\"family\":\"vibevoice\",\"hparams\":{";
  const std::pair<const char*, int32_t> ints[] = {
      {"d_lm", h.d_lm},
      {"n_lm_layers", h.n_lm_layers},
      {"n_heads", h.n_heads},
      {"n_kv_heads", h.n_kv_heads},
      {"d_ffn", h.d_ffn},
      {"vocab_size", h.vocab_size},
      {"head_dim", h.head_dim},
      {"vae_dim_acoustic", h.vae_dim_acoustic},
      {"vae_dim_semantic", h.vae_dim_semantic},
      {"n_encoder_stages", h.n_encoder_stages},
      {"n_filters", h.n_filters},
      {"total_downsample", h.total_downsample},
      {"has_decoder", h.has_decoder},
      {"tts_n_layers", h.tts_n_layers},
  };
  // Every integer ends with a comma, which is valid only because rope_theta always follows.
  for (const auto& [k, v] : ints) o += sonus_format_string("\"%s\":%d,", k, v);
  // Nine significant digits are enough to read a float back unchanged.
  o += sonus_format_string("\"rope_theta\":%.9g", static_cast<double>(h.rope_theta));
  auto list = [&](const char* key, const std::vector<int32_t>& v) {
    o += sonus_format_string(",\"%s\":[", key);
    for (size_t i = 0; i < v.size(); ++i) o += sonus_format_string("%s%d", i ? "," : "", v[i]);
    o += "]";
  };
  list("encoder_ratios", c->encoder_ratios);
  list("encoder_depths", c->encoder_depths);
  o += "},";
  o += sonus_format_string("\"vocabulary\":%zu,\"tensors\":%zu,\"bound\":[", c->tokens.size(),
                           c->rt.weights.tensors.size());
  // Missing names are gathered apart because the same loop is still writing the bound list; they
  // are appended once that list is closed. Absent optional tensors appear in neither.
  std::string missing;
  bool first = true;
  for (const auto& [name, required] : run_tensor_names(c)) {
    const ggml_tensor* t = core_gguf_try_tensor(c->rt.weights.tensors, name.c_str());
    if (t) {
      o += first ? "{\"name\":" : ",{\"name\":";
      first = false;
      core_json_string(o, name);
      o += sonus_format_string(",\"type\":\"%s\",\"shape\":[%lld,%lld,%lld,%lld]}", ggml_type_name(t->type),
                               static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                               static_cast<long long>(t->ne[2]), static_cast<long long>(t->ne[3]));
    } else if (required) {
      if (!missing.empty()) missing += ',';
      core_json_string(missing, name);
    }
  }
  o += "],\"missing\":[" + missing + "],";
  const bool shared = c->rt.main == c->rt.cpu;
  o += sonus_format_string("\"backends\":{\"main\":\"%s\",\"cpu\":\"%s\",\"shared\":%s,\"threads\":%d},",
                           c->rt.main ? ggml_backend_name(c->rt.main) : "",
                           c->rt.cpu ? ggml_backend_name(c->rt.cpu) : "", shared ? "true" : "false", c->rt.n_threads);
  // Without a cache buffer the size is reported as 0, and the cache tensors are not touched.
  const size_t kv_bytes = c->kv.buffer ? ggml_nbytes(c->kv.k) + ggml_nbytes(c->kv.v) : 0;
  o += sonus_format_string("\"caches\":{\"kv_positions\":%d,\"kv_bytes\":%zu,\"kv_type\":\"%s\"}}", c->kv.max_ctx,
                           kv_bytes, c->kv.k ? ggml_type_name(c->kv.k->type) : "");
  char* out = static_cast<char*>(std::malloc(o.size() + 1));
  if (out) std::memcpy(out, o.c_str(), o.size() + 1);
  return out;
}

namespace {

vibevoice_context* as(void* ctx) { return static_cast<vibevoice_context*>(ctx); }

// Only the fields a request marks as set override the defaults, so an unset field cannot be
// mistaken for a zero.
void* open(const sonus_open_request& request) {
  vibevoice_context_params p = vibevoice_context_default_params();
  if (request.has_threads) p.n_threads = request.n_threads;
  if (request.has_verbosity) p.verbosity = request.verbosity;
  if (request.has_use_gpu) p.use_gpu = request.use_gpu;
  if (request.has_flash_attn) p.flash_attn = request.flash_attn;
  return vibevoice_init_from_file(request.model_path, p);
}

void close(void* ctx) { vibevoice_free(as(ctx)); }

// The lambdas capture nothing, so they convert to plain function pointers, and each casts the
// opaque context back to its type.
const sonus::token_recipe kRecipe{
    nullptr,
    [](void* c, const float* s, int n) { return vibevoice_transcribe(as(c), s, n); },
    [](void* c, int id) { return vibevoice_token_text(as(c), id); },
    sonus::TokenCleanup::kSpecialOrBpe,
};

// The model hears 24 kHz; times stay those of the 16 kHz input.
sonus_result* transcribe(sonus_session& session, void* ctx, const float* samples, int n, const sonus_call&) {
  const std::vector<float> up = sonus::resample_16k_to_24k(samples, n);
  // Resampling makes the input half as long again, so 16000 samples become 24000 and a count that
  // fits an int can outgrow it. The check keeps the cast below valid; empty audio ends here too.
  if (up.empty() || up.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  // Both lengths are passed: up.size() for the samples the model reads, and n so that times are
  // counted on the caller's input.
  return sonus::run_token_recipe(session, ctx, up.data(), static_cast<int>(up.size()), n, kRecipe);
}

char* describe(void* ctx) { return vibevoice_describe(as(ctx)); }

}  // namespace

// A const object at namespace scope is local to its source file unless it is first declared
// extern, so without this line other files could not link to the table.
extern const sonus_family_ops vibevoice_family_ops;
// Members of the table that are not named here are value-initialised, so a function pointer left
// out is null.
const sonus_family_ops vibevoice_family_ops{
    .open = open, .close = close, .transcribe = transcribe, .describe = describe};
