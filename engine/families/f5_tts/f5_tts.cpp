// f5-tts model loading: the key table with its block counts checked, the vocabulary, the
// weights on the CPU backend, the tensors of the text encoder, DiT and vocoder, the run
// settings, the description of a context and the family's row operations.

#include <ggml-cpu.h>

#include <cstdio>
#include <span>

#include "engine/core/family_describe.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/families/f5_tts/f5_tts_impl.h"

namespace {

using H = f5_tts_hparams;
using C = f5_tts_context;
// Short forms for the type column of the key table. f5_tts_describe compares against them to
// choose the member type it reads.
constexpr core_key_get I = core_key_get::i32;
constexpr core_key_get F = core_key_get::f32;

// Each row gives a key, the field it fills, a default and its type. Loading reads the table and
// f5_tts_describe prints it in the same order, so a new row shows up in both. Every key must begin
// with "f5.", since describing drops the first three characters.
const core_key_row<H> kKeys[] = {
    {"f5.dim", &H::dim, 1024, I},
    {"f5.depth", &H::depth, 22, I},
    {"f5.heads", &H::heads, 16, I},
    {"f5.dim_head", &H::dim_head, 64, I},
    {"f5.ff_mult", &H::ff_mult, 2, I},
    {"f5.text_dim", &H::text_dim, 512, I},
    {"f5.text_num_embeds", &H::text_num_embeds, 2546, I},
    {"f5.conv_layers", &H::conv_layers, 4, I},
    {"f5.mel_dim", &H::mel_dim, 100, I},
    {"f5.sample_rate", &H::sample_rate, 24000, I},
    {"f5.hop_length", &H::hop_length, 256, I},
    {"f5.win_length", &H::win_length, 1024, I},
    {"f5.n_fft", &H::n_fft, 1024, I},
    {"f5.ode_steps", &H::file_ode_steps, 32, I},
    {"f5.cfg_strength", &H::file_cfg_strength, 2.0, F},
    {"f5.sway_sampling_coef", &H::file_sway_sampling_coef, -1.0, F},
    {"f5.voc_dim", &H::voc_dim, 512, I},
    {"f5.voc_intermediate_dim", &H::voc_intermediate_dim, 1536, I},
    {"f5.voc_num_layers", &H::voc_num_layers, 8, I},
    {"f5.voc_n_fft", &H::voc_n_fft, 1024, I},
    {"f5.voc_hop_length", &H::voc_hop_length, 256, I},
};

// A tensor name or name suffix paired with the pointer member that receives it, so one loop can
// fill any of the structs.
template <class B>
using slot = std::pair<const char*, ggml_tensor * B::*>;
using TB = f5_tts_text_block;
using DB = f5_tts_dit_block;
using VB = f5_tts_voc_block;

const slot<TB> kTextBlock[] = {
    {"dw.weight", &TB::dw_w},           {"dw.bias", &TB::dw_b},           {"norm.weight", &TB::norm_w},
    {"norm.bias", &TB::norm_b},         {"pw_up.weight", &TB::pw_up_w},   {"pw_up.bias", &TB::pw_up_b},
    {"pw_down.weight", &TB::pw_down_w}, {"pw_down.bias", &TB::pw_down_b}, {"grn_gamma", &TB::grn_gamma},
    {"grn_beta", &TB::grn_beta},
};
// These are whole names, unlike the suffixes in the block tables, and go to the lookup unchanged.
const slot<C> kStem[] = {
    {"f5.time_mlp_0.weight", &C::time_mlp_0_w}, {"f5.time_mlp_0.bias", &C::time_mlp_0_b},
    {"f5.time_mlp_1.weight", &C::time_mlp_1_w}, {"f5.time_mlp_1.bias", &C::time_mlp_1_b},
    {"f5.input_proj.weight", &C::input_proj_w}, {"f5.input_proj.bias", &C::input_proj_b},
    {"f5.conv_pos_0.weight", &C::conv_pos_0_w}, {"f5.conv_pos_0.bias", &C::conv_pos_0_b},
    {"f5.conv_pos_1.weight", &C::conv_pos_1_w}, {"f5.conv_pos_1.bias", &C::conv_pos_1_b},
};
const slot<DB> kDitBlock[] = {
    {"adaln.weight", &DB::adaln_w},       {"adaln.bias", &DB::adaln_b},       {"attn_q.weight", &DB::attn_q_w},
    {"attn_q.bias", &DB::attn_q_b},       {"attn_k.weight", &DB::attn_k_w},   {"attn_k.bias", &DB::attn_k_b},
    {"attn_v.weight", &DB::attn_v_w},     {"attn_v.bias", &DB::attn_v_b},     {"attn_o.weight", &DB::attn_o_w},
    {"attn_o.bias", &DB::attn_o_b},       {"ffn_up.weight", &DB::ffn_up_w},   {"ffn_up.bias", &DB::ffn_up_b},
    {"ffn_down.weight", &DB::ffn_down_w}, {"ffn_down.bias", &DB::ffn_down_b},
};
// Reaches past the transformer's last layers into the vocoder's first ones; bind looks these up
// between the two block lists.
const slot<C> kHead[] = {
    {"f5.final_adaln.weight", &C::final_adaln_w},
    {"f5.final_adaln.bias", &C::final_adaln_b},
    {"f5.final_proj.weight", &C::final_proj_w},
    {"f5.final_proj.bias", &C::final_proj_b},
    {"f5.rotary_inv_freq", &C::rotary_inv_freq},
    {"voc.embed.weight", &C::voc_embed_w},
    {"voc.embed.bias", &C::voc_embed_b},
    {"voc.norm.weight", &C::voc_norm_w},
    {"voc.norm.bias", &C::voc_norm_b},
};
// Differs from the text block's suffixes only at the end: a single layer_scale stands in place of
// grn_gamma and grn_beta.
const slot<VB> kVocBlock[] = {
    {"dw.weight", &VB::dw_w},           {"dw.bias", &VB::dw_b},           {"norm.weight", &VB::norm_w},
    {"norm.bias", &VB::norm_b},         {"pw_up.weight", &VB::pw_up_w},   {"pw_up.bias", &VB::pw_up_b},
    {"pw_down.weight", &VB::pw_down_w}, {"pw_down.bias", &VB::pw_down_b}, {"layer_scale", &VB::layer_scale},
};
const slot<C> kVocHead[] = {
    {"voc.final_norm.weight", &C::voc_final_norm_w},
    {"voc.final_norm.bias", &C::voc_final_norm_b},
    {"voc.head.weight", &C::voc_head_w},
    {"voc.head.bias", &C::voc_head_b},
};

// A block count sizes a list before anything is bound; real models stay far below this.
constexpr int32_t kMaxBlocks = 256;

// Both ends are allowed: 0 gives an empty list and 256 passes, while -1 and 257 are refused. A
// negative count must not get through, because binder::blocks casts it to size_t, where -1 becomes
// the largest possible size.
bool counts_fit(const H& h) {
  const std::pair<const char*, int32_t> counts[] = {
      {"conv_layers", h.conv_layers}, {"depth", h.depth}, {"voc_num_layers", h.voc_num_layers}};
  for (const auto& [key, n] : counts) {
    if (n < 0 || n > kMaxBlocks) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kF5TtsTag, "f5.%s=%d is out of range (0 to %d)", key, n, kMaxBlocks);
      return false;
    }
  }
  return true;
}

struct binder {
  C* c;
  // Records the result under its name even when it is null, so a missing tensor leaves a null
  // member plus an entry for f5_tts_describe, and binding carries on. The entry holds its own copy
  // of the name, which lets blocks pass a buffer it reuses.
  ggml_tensor* get(const char* name) {
    ggml_tensor* t = core_gguf_require_tensor(c->rt.weights.tensors, name, kF5TtsTag);
    c->lookups.push_back({name, t});
    return t;
  }
  void top(std::span<const slot<C>> slots) {
    for (const auto& [name, member] : slots) c->*member = get(name);
  }
  template <class B>
  void blocks(std::vector<B>& out, int32_t n, const char* pattern, std::span<const slot<B>> slots) {
    // Starts from n blocks of null pointers, dropping whatever the list held. n must already have
    // passed counts_fit.
    out.assign(static_cast<size_t>(n), B{});
    for (int32_t i = 0; i < n; ++i) {
      for (const auto& [suffix, member] : slots) {
        char name[128];
        // The longest name these tables yield at the block limit, f5.text_blk.255.pw_down.weight,
        // has 30 characters and fits the buffer.
        std::snprintf(name, sizeof name, pattern, i, suffix);
        out[static_cast<size_t>(i)].*member = get(name);
      }
    }
  }
};

// Needs checked counts in hp and a filled name map. With the default counts it makes 1 + 4*10 + 10
// + 22*14 + 9 + 8*9 + 4 = 444 lookups, and c->lookups keeps them in this order.
void bind(C* c) {
  binder b{c};
  const H& h = c->hp;
  c->text_emb = b.get("f5.text_emb.weight");
  // The block type is written out because a plain array cannot deduce the element type of a
  // std::span parameter.
  b.blocks<TB>(c->text_blocks, h.conv_layers, "f5.text_blk.%d.%s", kTextBlock);
  b.top(kStem);
  b.blocks<DB>(c->blocks, h.depth, "f5.blk.%d.%s", kDitBlock);
  b.top(kHead);
  b.blocks<VB>(c->voc_blocks, h.voc_num_layers, "voc.blk.%d.%s", kVocBlock);
  b.top(kVocHead);
}

// Steps 4 to 10 of a load: keys, vocabulary, weights, binding.
bool load_model(C* c, const char* path) {
  gguf_context* meta = core_gguf_open_metadata(path);
  if (meta == nullptr) return false;
  core_read_key_table<H>(meta, c->hp, kKeys, core_key_mode::loose, kF5TtsTag);
  // The verdict is acted on only after the metadata is freed, so one free serves both outcomes.
  const bool fit = counts_fit(c->hp);
  c->vocab = core_gguf_get_str_array(meta, "f5.vocab");
  // A repeated token keeps its last position: "a", "b", "a" gives a vocabulary of 3 but an index
  // of 2, with "a" at 2.
  for (size_t i = 0; i < c->vocab.size(); ++i) c->vocab_index[c->vocab[i]] = static_cast<int32_t>(i);
  core_gguf_free(meta);
  if (!fit) return false;
  const H& h = c->hp;
  if (c->verbosity > 0) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kF5TtsTag, "dim=%d depth=%d heads=%d ff_mult=%d text_dim=%d mel=%d sr=%d",
                   h.dim, h.depth, h.heads, h.ff_mult, h.text_dim, h.mel_dim, h.sample_rate);
    sonus_log_from(GGML_LOG_LEVEL_INFO, kF5TtsTag, "vocab=%zu voc_dim=%d voc_layers=%d", c->vocab.size(), h.voc_dim,
                   h.voc_num_layers);
  }
  if (!core_gguf_load_weights(path, c->rt.cpu, kF5TtsTag, c->rt.weights)) return false;
  bind(c);
  // Count before clearing, and clear only after bind, which finds tensors through this map. From
  // here on a tensor is reached through its bound member or c->lookups.
  c->n_tensors = c->rt.weights.tensors.size();
  c->rt.weights.tensors.clear();
  return true;
}

}  // namespace

f5_tts_context_params f5_tts_context_default_params() { return f5_tts_context_params{}; }

// Also the cleanup for each failure in f5_tts_init_from_file, so it has to cope with a context
// that was only partly set up. The runtime goes first because it lives inside the context.
void f5_tts_free(f5_tts_context* c) {
  if (c == nullptr) return;
  core_runtime_free(c->rt);
  delete c;
}

f5_tts_context* f5_tts_init_from_file(const char* path, f5_tts_context_params params) {
  auto* c = new f5_tts_context;
  c->verbosity = params.verbosity;
  c->seed = params.seed;
  c->gen_f32 = params.gen_f32;
  c->n_threads = params.n_threads;
  c->rt.tag = kF5TtsTag;
  c->rt.cpu = ggml_backend_cpu_init();
  if (c->rt.cpu == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kF5TtsTag, "failed to init CPU backend");
    f5_tts_free(c);
    return nullptr;
  }
  // Both fields hold the same backend handle, so there is one backend here, not two.
  c->rt.main = c->rt.cpu;
  c->rt.n_threads = params.n_threads;
  ggml_backend_cpu_set_n_threads(c->rt.cpu, params.n_threads);
  // The null test comes first and keeps load_model from running without a path; the message then
  // prints an empty string instead of passing null to %s.
  if (path == nullptr || !load_model(c, path)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kF5TtsTag, "failed to load model: %s", path ? path : "");
    f5_tts_free(c);
    return nullptr;
  }
  const H& h = c->hp;
  // The run settings are settled after loading because their fallbacks come from the file. With 32
  // in the file, a request of 0 gives 32 and a request of 8 gives 8.
  c->ode_steps = params.ode_steps >= 1 ? params.ode_steps : h.file_ode_steps;
  c->cfg_strength = params.cfg_strength > 0.0f ? params.cfg_strength : h.file_cfg_strength;
  // Negative values are meaningful here, the usual one being -1.0, so the test is for exactly zero
  // and not for a sign.
  c->sway_sampling_coef = params.sway_sampling_coef != 0.0f ? params.sway_sampling_coef : h.file_sway_sampling_coef;
  if (c->verbosity > 0) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kF5TtsTag, "loaded %s  ode=%d cfg=%.1f sway=%.1f seed=%d", path, c->ode_steps,
                   static_cast<double>(c->cfg_strength), static_cast<double>(c->sway_sampling_coef), c->seed);
  }
  return c;
}

// Builds the JSON text in pieces and returns a copy that outlives the local string. The pieces
// must stay in order, since each one closes or separates what the one before it left open.
char* f5_tts_describe(f5_tts_context* c) {
  if (c == nullptr) return nullptr;
  const H& h = c->hp;
  std::string o = "{\"family\":\"f5-tts\",\"hparams\":{";
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    const core_key_row<H>& r = kKeys[i];
    const char* sep = i ? "," : "";
    // Skipping three characters turns "f5.dim" into "dim". The row's type must match its member,
    // or std::get throws.
    if (r.get == I) o += sonus_format_string("%s\"%s\":%d", sep, r.key + 3, h.*std::get<int32_t H::*>(r.member));
    // Nine significant digits are enough to read a float back exactly.
    if (r.get == F)
      o += sonus_format_string("%s\"%s\":%.9g", sep, r.key + 3, static_cast<double>(h.*std::get<float H::*>(r.member)));
  }
  // Closes the hparams object first and ends on a comma, ready for the tensor report. A
  // vocab_index smaller than vocabulary reveals repeated tokens.
  o += sonus_format_string(
      "},\"run\":{\"seed\":%d,\"ode_steps\":%d,\"cfg_strength\":%.9g,\"sway_sampling_coef\":%.9g,\"gen_f32\":%.9g},"
      "\"vocabulary\":%zu,\"vocab_index\":%zu,\"text_blocks\":%zu,\"blocks\":%zu,\"voc_blocks\":%zu,\"tensors\":%zu,",
      c->seed, c->ode_steps, static_cast<double>(c->cfg_strength), static_cast<double>(c->sway_sampling_coef),
      static_cast<double>(c->gen_f32), c->vocab.size(), c->vocab_index.size(), c->text_blocks.size(), c->blocks.size(),
      c->voc_blocks.size(), c->n_tensors);
  core_describe_found(o, c->lookups);
  o += ",";
  core_describe_backends(o, c->rt);
  o += "}";
  return core_describe_copy(o);
}

// A const object at namespace scope is local to its source file by default; this earlier extern
// declaration lets other files link to it.
extern const sonus_family_ops f5_tts_family_ops;
constinit const sonus_family_ops f5_tts_family_ops =
    sonus_load_only_ops<f5_tts_context_default_params, f5_tts_init_from_file, f5_tts_free, f5_tts_describe>();
