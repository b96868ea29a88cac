// chatterbox T3 loading: the seeded sampler state, the key table with the RoPE factors, the
// tokenizer tables, the placement of both stages, the tensors of either T3 form with the
// voice encoder and the precomputed conditioning, the scheduler, the description of a
// context and the family's row operations.

#include <ggml-cpu.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <span>

#include "engine/core/family_describe.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/families/chatterbox/chatterbox_impl.h"

namespace {

using H = chatterbox_hparams;
using C = chatterbox_context;
// Short names for the two numeric getters. chatterbox_describe compares a row's getter with them
// to decide which member type to print.
constexpr core_key_get U = core_key_get::u32;
constexpr core_key_get F = core_key_get::f32;

// Each row ties a file key to a member of chatterbox_hparams, with a fallback equal to that
// member's initialiser; keep the two in step. The getter must match the member's type, because
// chatterbox_describe calls std::get on the member pointer by that getter, and a mismatch throws.
// Every key here must keep the 14-character prefix, which is cut off there by length.
const core_key_row<H> kT3Keys[] = {
    {"chatterbox.t3.arch", &H::arch, 0, core_key_get::str, "chatterbox"},
    {"chatterbox.t3.n_layers", &H::n_layers, 30, U},
    {"chatterbox.t3.hidden_size", &H::hidden_size, 1024, U},
    {"chatterbox.t3.n_heads", &H::n_heads, 16, U},
    {"chatterbox.t3.n_kv_heads", &H::n_kv_heads, 16, U},
    {"chatterbox.t3.head_dim", &H::head_dim, 64, U},
    {"chatterbox.t3.intermediate_size", &H::intermediate_size, 4096, U},
    {"chatterbox.t3.rms_norm_eps", &H::rms_norm_eps, 1e-5, F},
    {"chatterbox.t3.rope_theta", &H::rope_theta, 500000.0, F},
    {"chatterbox.t3.rope_factor", &H::rope_factor, 8.0, F},
    {"chatterbox.t3.rope_high_freq_factor", &H::rope_high_freq_factor, 4.0, F},
    {"chatterbox.t3.rope_low_freq_factor", &H::rope_low_freq_factor, 1.0, F},
    {"chatterbox.t3.rope_original_max_pos", &H::rope_original_max_pos, 8192, U},
    {"chatterbox.t3.text_vocab_size", &H::text_vocab_size, 704, U},
    {"chatterbox.t3.speech_vocab_size", &H::speech_vocab_size, 8194, U},
    {"chatterbox.t3.text_pos_emb_size", &H::text_pos_emb_size, 2050, U},
    {"chatterbox.t3.speech_pos_emb_size", &H::speech_pos_emb_size, 4100, U},
    {"chatterbox.t3.start_text_token", &H::start_text_token, 255, U},
    {"chatterbox.t3.stop_text_token", &H::stop_text_token, 0, U},
    {"chatterbox.t3.start_speech_token", &H::start_speech_token, 6561, U},
    {"chatterbox.t3.stop_speech_token", &H::stop_speech_token, 6562, U},
    {"chatterbox.t3.speech_cond_prompt_len", &H::speech_cond_prompt_len, 150, U},
    {"chatterbox.t3.speaker_embed_size", &H::speaker_embed_size, 256, U},
    {"chatterbox.t3.perceiver_n_queries", &H::perceiver_n_queries, 32, U},
    {"chatterbox.t3.wpe_max_positions", &H::wpe_max_positions, 8196, U},
};

// These keys have a table of their own because they sit outside the "t3." prefix: the description
// cuts 11 characters here, so "conds." stays in the printed name.
const core_key_row<H> kCondKeys[] = {
    {"chatterbox.conds.emotion_adv", &H::emotion_adv, 0.5, F},
    {"chatterbox.conds.gen_prompt_token_len", &H::gen_prompt_token_len, 0, U},
};

// A head dimension sizes the RoPE factor list; no real model comes near this.
constexpr uint32_t kMaxHeadDim = 1024;
constexpr int kGraphNodes = 16384;

// One row of a binding table. The member pointer lets a single loop fill any tensor field of the
// context. The two flags are independent: required picks the lookup and is recorded for the
// description, while needed alone can fail the load.
struct top_tensor {
  const char* name;
  ggml_tensor* C::*member;
  bool required;  // looked up with a message when missing
  bool needed;    // missing: the binding fails
};

// The Llama form looks up the speaker encoder after the text head; it is reported but not needed.
const top_tensor kLlamaTop[] = {
    {"t3.text_emb.weight", &C::text_emb, true, true},
    {"t3.speech_emb.weight", &C::speech_emb, true, true},
    {"t3.text_pos_emb.weight", &C::text_pos_emb, true, true},
    {"t3.speech_pos_emb.weight", &C::speech_pos_emb, true, true},
    {"t3.output_norm.weight", &C::output_norm, true, true},
    {"t3.speech_head.weight", &C::speech_head, true, true},
    {"t3.text_head.weight", &C::text_head, false, false},
    {"t3.cond.spkr_enc.weight", &C::cond_spkr_enc_w, true, false},
    {"t3.cond.spkr_enc.bias", &C::cond_spkr_enc_b, false, false},
    {"t3.cond.emotion_adv.weight", &C::cond_emotion_adv, false, false},
    {"t3.cond.perceiver.pre_attention_query", &C::perceiver_query, false, false},
    {"t3.cond.perceiver.attn.norm.weight", &C::perceiver_norm_w, false, false},
    {"t3.cond.perceiver.attn.norm.bias", &C::perceiver_norm_b, false, false},
    {"t3.cond.perceiver.attn.to_q.weight", &C::perceiver_q_w, false, false},
    {"t3.cond.perceiver.attn.to_q.bias", &C::perceiver_q_b, false, false},
    {"t3.cond.perceiver.attn.to_k.weight", &C::perceiver_k_w, false, false},
    {"t3.cond.perceiver.attn.to_k.bias", &C::perceiver_k_b, false, false},
    {"t3.cond.perceiver.attn.to_v.weight", &C::perceiver_v_w, false, false},
    {"t3.cond.perceiver.attn.to_v.bias", &C::perceiver_v_b, false, false},
    {"t3.cond.perceiver.attn.proj_out.weight", &C::perceiver_proj_w, false, false},
    {"t3.cond.perceiver.attn.proj_out.bias", &C::perceiver_proj_b, false, false},
};

// The GPT-2 form has one position table, wpe, in place of the separate text and speech ones, and
// its output norm needs a bias as well as a weight. Six rows are needed; the speech head's bias
// may be absent.
const top_tensor kGpt2Top[] = {
    {"t3.text_emb.weight", &C::text_emb, true, true},
    {"t3.speech_emb.weight", &C::speech_emb, true, true},
    {"t3.wpe.weight", &C::wpe, true, true},
    {"t3.output_norm.weight", &C::output_norm, true, true},
    {"t3.output_norm.bias", &C::output_norm_b, true, true},
    {"t3.speech_head.weight", &C::speech_head, true, true},
    {"t3.speech_head.bias", &C::speech_head_b, false, false},
    {"t3.text_head.weight", &C::text_head, false, false},
    {"t3.cond.spkr_enc.weight", &C::cond_spkr_enc_w, false, false},
    {"t3.cond.spkr_enc.bias", &C::cond_spkr_enc_b, false, false},
};

// A tensor name suffix with the layer field it fills. Being a template over the layer type, it
// lets bind_layers serve both forms.
template <class L>
using layer_tensor = std::pair<const char*, ggml_tensor * L::*>;
using LL = chatterbox_llama_layer;
using GL = chatterbox_gpt2_layer;

// Nine weights per layer, with separate query, key and value and no biases. There are no optional
// rows: a layer lacking any of them ends the load.
const layer_tensor<LL> kLlamaLayer[] = {
    {"attn_norm.weight", &LL::attn_norm}, {"attn_q.weight", &LL::attn_q},           {"attn_k.weight", &LL::attn_k},
    {"attn_v.weight", &LL::attn_v},       {"attn_output.weight", &LL::attn_output}, {"ffn_norm.weight", &LL::ffn_norm},
    {"ffn_gate.weight", &LL::ffn_gate},   {"ffn_up.weight", &LL::ffn_up},           {"ffn_down.weight", &LL::ffn_down},
};

// Twelve tensors per layer: query, key and value are fused into one attn_qkv, and each weight
// comes with a bias that is just as mandatory.
const layer_tensor<GL> kGpt2Layer[] = {
    {"attn_norm.weight", &GL::attn_norm_w},     {"attn_norm.bias", &GL::attn_norm_b},
    {"attn_qkv.weight", &GL::attn_qkv_w},       {"attn_qkv.bias", &GL::attn_qkv_b},
    {"attn_output.weight", &GL::attn_output_w}, {"attn_output.bias", &GL::attn_output_b},
    {"ffn_norm.weight", &GL::ffn_norm_w},       {"ffn_norm.bias", &GL::ffn_norm_b},
    {"ffn_fc.weight", &GL::ffn_fc_w},           {"ffn_fc.bias", &GL::ffn_fc_b},
    {"ffn_proj.weight", &GL::ffn_proj_w},       {"ffn_proj.bias", &GL::ffn_proj_b},
};

// Precomputed voice conditioning, all of it optional. The speaker embedding alone decides
// has_conds, so a user of the other four must still test each for null.
const std::pair<const char*, ggml_tensor * C::*> kConds[] = {
    {"conds.t3.speaker_emb", &C::conds_speaker_emb},
    {"conds.t3.speech_prompt_tokens", &C::conds_speech_prompt_tokens},
    {"conds.gen.prompt_token", &C::conds_gen_prompt_token},
    {"conds.gen.prompt_feat", &C::conds_gen_prompt_feat},
    {"conds.gen.embedding", &C::conds_gen_embedding},
};

// Present, not empty and not "0".
bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  // The comparison is with the exact text "0", so values such as "00", "no" or "false" count as
  // set.
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

// Fills the vocabulary from the standard tokenizer key or, failing that, from the family's own.
// With neither present the context keeps an empty vocabulary and all tokenizer flags false, and
// loading goes on.
void read_tokenizer(C* c, const gguf_context* meta) {
  std::vector<std::string> tokens = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  const bool fallback = tokens.empty();
  if (fallback) tokens = core_gguf_get_str_array(meta, "chatterbox.t3.text_tokens");
  if (tokens.empty()) return;
  c->vocab = std::move(tokens);
  c->token_to_id.reserve(c->vocab.size());
  // The id is the position in the list. A repeated token keeps its last position: {"a", "b", "a"}
  // maps "a" to 2 and leaves two map entries for three tokens, which is why the description
  // reports both sizes.
  for (size_t i = 0; i < c->vocab.size(); ++i) c->token_to_id[c->vocab[i]] = static_cast<int32_t>(i);
  if (fallback) return;  // a bare vocabulary: no merges, no flags
  const std::vector<std::string> merges = core_gguf_get_str_array(meta, "tokenizer.ggml.merges");
  c->merge_rank.reserve(merges.size());
  // A merge's rank is its place in the file's list, so the order of the list carries meaning and
  // must survive any change here.
  for (size_t i = 0; i < merges.size(); ++i) c->merge_rank[merges[i]] = static_cast<int32_t>(i);
  c->has_merges = !merges.empty();
  // The kind of BPE is told by one marker token, not by a key. Past this point exactly one of the
  // two flags is true, even when the file has no merges.
  c->hf_bpe = c->token_to_id.count("[SPACE]") != 0;
  c->gpt2_bpe = !c->hf_bpe;
  if (c->params.verbosity > 0 && c->has_merges) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kChatterboxTag, "%s tokenizer: %zu tokens, %zu merges",
                   c->hf_bpe ? "HF BPE" : "GPT-2 BPE", c->vocab.size(), c->merge_rank.size());
  }
}

// The best device for T3; a CPU device counts as the CPU backend itself.
ggml_backend_t best_device(C* c, bool* fell_back) {
  // The backend returned here is owned by the caller. If it turns out to be a CPU one it is
  // released and the runtime's own is used, so that main and cpu are then the same pointer. That
  // path leaves fell_back untouched, so the caller must initialise it; a machine without a GPU
  // thus gives no warning.
  ggml_backend_t b = ggml_backend_init_best();
  if (b != nullptr && ggml_backend_is_cpu(b)) {
    ggml_backend_free(b);
    return c->rt.cpu;
  }
  *fell_back = b == nullptr;
  return b ? b : c->rt.cpu;
}

// Chooses a backend for T3 and a yes or no for s3gen. It needs rt.cpu to be set already, as that
// is the starting choice and the fallback. The switches are tried in order, so FULL_CPU wins over
// FORCE_GPU, which wins over T3_CPU_S3GEN_GPU. Without use_gpu none of them is read and both
// stages stay on the CPU.
void place(C* c) {
  bool s3gen_gpu = false, fell_back = false;
  ggml_backend_t t3 = c->rt.cpu;
  if (c->params.use_gpu) {
    if (env_flag("SONUS_CHATTERBOX_FULL_CPU")) {
      sonus_log_from(GGML_LOG_LEVEL_INFO, kChatterboxTag, "full CPU (SONUS_CHATTERBOX_FULL_CPU=1).");
    } else if (env_flag("SONUS_CHATTERBOX_FORCE_GPU")) {
      sonus_log_from(GGML_LOG_LEVEL_INFO, kChatterboxTag, "T3+s3gen forced to GPU (SONUS_CHATTERBOX_FORCE_GPU=1).");
      t3 = best_device(c, &fell_back);
      // This switch is consulted in the forced branch alone; in the default branch s3gen is on the
      // CPU already.
      s3gen_gpu = !env_flag("SONUS_CHATTERBOX_S3GEN_CPU");
      if (!s3gen_gpu) {
        sonus_log_from(GGML_LOG_LEVEL_INFO, kChatterboxTag,
                       "s3gen forced to CPU (SONUS_CHATTERBOX_S3GEN_CPU=1) — T3 stays on GPU.");
      }
    } else if (env_flag("SONUS_CHATTERBOX_T3_CPU_S3GEN_GPU")) {
      sonus_log_from(GGML_LOG_LEVEL_INFO, kChatterboxTag,
                     "T3 → CPU, s3gen → GPU (SONUS_CHATTERBOX_T3_CPU_S3GEN_GPU=1).");
      // T3 needs no assignment here, since t3 still holds the CPU backend it started with.
      s3gen_gpu = true;
    } else {
      (void)env_flag("SONUS_CHATTERBOX_T3_GPU");  // read, but T3 goes to the GPU anyway
      sonus_log_from(GGML_LOG_LEVEL_INFO, kChatterboxTag,
                     "T3 → %s, s3gen → CPU (default; %s). Overrides: SONUS_CHATTERBOX_FORCE_GPU=1 (both GPU, "
                     "broken), SONUS_CHATTERBOX_FULL_CPU=1, SONUS_CHATTERBOX_T3_GPU=1.",
                     "GPU", "non-Metal GPU");
      t3 = best_device(c, &fell_back);
    }
  }
  if (fell_back && c->params.verbosity > 0)
    sonus_log_from(GGML_LOG_LEVEL_WARN, kChatterboxTag, "GPU backend unavailable, falling back to CPU");
  c->rt.main = t3;
  // The field changes meaning here: it came in as permission to use a GPU and leaves as the
  // placement of s3gen. In the default case T3 may run on a GPU while this is false, so ask
  // rt.main, not this flag, where T3 lives.
  c->params.use_gpu = s3gen_gpu;
}

// Goes through every row even after a needed tensor is missing, so one failed load reports all the
// missing top tensors instead of the first.
bool bind_top(C* c, const char* tag, std::span<const top_tensor> rows) {
  bool ok = true;
  for (const top_tensor& r : rows) {
    c->lookups.push_back({r.name, r.required});
    ggml_tensor* t = r.required ? core_gguf_require_tensor(c->rt.weights.tensors, r.name, tag)
                                : core_gguf_try_tensor(c->rt.weights.tensors, r.name);
    // Stored even when null: a null member is how later code can tell that an optional tensor is
    // absent.
    c->*r.member = t;
    if (t == nullptr && r.needed) ok = false;
  }
  return ok;
}

// Layers are added as they are found, so a layer count from the file sizes nothing by itself.
template <class L>
bool bind_layers(C* c, const char* tag, std::span<const layer_tensor<L>> slots, std::vector<L>& out,
                 const char* missing) {
  // Stops at the first incomplete layer. A file with two layers that claims 4294967295 ends at i =
  // 2 with two entries in out. A count of 0 succeeds with no layers.
  for (uint32_t i = 0; i < c->hp.n_layers; ++i) {
    L layer;
    bool complete = true;
    // No early exit within a layer, so each of its missing tensors is looked up and recorded
    // before the layer is refused.
    for (const auto& [suffix, member] : slots) {
      char name[96];
      std::snprintf(name, sizeof name, "t3.blk.%u.%s", i, suffix);
      // The record holds a std::string copy, which matters because the name buffer is gone after
      // this pass of the loop.
      c->lookups.push_back({name, true});
      layer.*member = core_gguf_require_tensor(c->rt.weights.tensors, name, tag);
      complete = complete && layer.*member != nullptr;
    }
    if (!complete) {
      // The missing argument serves as the format string, so it must contain exactly one %u for
      // the layer index.
      sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, missing, i);
      return false;
    }
    out.push_back(layer);
  }
  return true;
}

// Binds the form chosen by c->gpt2, which must be set beforehand, and fills just one of the two
// layer vectors. If a needed top tensor is missing the layers are not looked up at all, and the
// lookup list ends with the top rows.
bool bind_t3(C* c) {
  if (c->gpt2) {
    const bool top = bind_top(c, kKartoffelboxTag, kGpt2Top);
    return top && bind_layers<GL>(c, kKartoffelboxTag, kGpt2Layer, c->gpt2_layers, "missing tensor in GPT-2 layer %u");
  }
  const bool top = bind_top(c, kChatterboxTag, kLlamaTop);
  return top && bind_layers<LL>(c, kChatterboxTag, kLlamaLayer, c->layers, "missing tensor in T3 layer %u");
}

// Binds what either form can do without: a missing tensor leaves a null member and is recorded as
// not required. Nothing here can refuse the file.
void bind_optional(C* c) {
  const auto& tensors = c->rt.weights.tensors;
  auto find = [&](const std::string& name) {
    c->lookups.push_back({name, false});
    return core_gguf_try_tensor(tensors, name.c_str());
  };
  for (const auto& [name, member] : kConds) c->*member = find(name);
  c->has_conds = c->conds_speaker_emb != nullptr;
  // The three layers of the voice encoder's LSTM, with input-to-hidden and hidden-to-hidden
  // weights and biases. The bound must match the size of the ve_ arrays in the context.
  for (int l = 0; l < 3; ++l) {
    char name[64];
    std::snprintf(name, sizeof name, "ve.lstm.weight_ih_l%d", l);
    c->ve_weight_ih[l] = find(name);
    std::snprintf(name, sizeof name, "ve.lstm.weight_hh_l%d", l);
    c->ve_weight_hh[l] = find(name);
    std::snprintf(name, sizeof name, "ve.lstm.bias_ih_l%d", l);
    c->ve_bias_ih[l] = find(name);
    std::snprintf(name, sizeof name, "ve.lstm.bias_hh_l%d", l);
    c->ve_bias_hh[l] = find(name);
  }
  c->ve_proj_w = find("ve.proj.weight");
  c->ve_proj_b = find("ve.proj.bias");
}

// Runs before any weights are read, so it shows the key values, including fallbacks for absent
// keys, and not what the tensors really hold.
void print_summary(const C* c) {
  const H& h = c->hp;
  sonus_log_from(GGML_LOG_LEVEL_INFO, kChatterboxTag,
                 "arch=%s T3 %uL d=%u h=%u hd=%u ff=%u text_vocab=%u speech_vocab=%u", h.arch.c_str(), h.n_layers,
                 h.hidden_size, h.n_heads, h.head_dim, h.intermediate_size, h.text_vocab_size, h.speech_vocab_size);
  sonus_log_from(GGML_LOG_LEVEL_INFO, kChatterboxTag, "T3 sampler seed=%u", c->seed);
  if (c->gpt2) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kChatterboxTag, "GPT-2 wpe_max=%u  tokenizer=%zu tokens", h.wpe_max_positions,
                   c->vocab.size());
  } else {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kChatterboxTag, "rope_theta=%.0f  tokenizer=%zu tokens  conds_emotion=%.2f",
                   static_cast<double>(h.rope_theta), c->vocab.size(), static_cast<double>(h.emotion_adv));
  }
}

}  // namespace

void chatterbox_seed_rng(chatterbox_mt_state& state, uint32_t seed) {
  state[0] = seed;
  // Relies on unsigned arithmetic wrapping at 32 bits. Seed 0 gives the words 0, 1, 1812433255:
  // the added index keeps a zero seed from producing an all-zero state.
  for (uint32_t i = 1; i < state.size(); ++i) state[i] = 1812433253u * (state[i - 1] ^ (state[i - 1] >> 30)) + i;
}

uint32_t chatterbox_env_seed() {
  const char* v = std::getenv("SONUS_CHATTERBOX_T3_SEED");
  if (v == nullptr || v[0] == '\0') return 0;
  // Parsing stops at the first character that is not a digit, so "99abc" gives 99 and "abc" gives
  // 0. The cast keeps the low 32 bits of a larger number.
  return static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
}

// Returns divisors, not frequencies: 1 leaves a frequency as it is and rope_factor slows it fully.
// With the default keys, wavelengths below 8192 / 4 = 2048 get 1, those above 8192 / 1 get 8, and
// those between are blended.
std::vector<float> chatterbox_rope_factors(const H& h) {
  std::vector<float> out;
  // Written as a negated comparison so that a NaN factor from the file is turned away too.
  if (!(h.rope_factor > 1.0f) || h.rope_original_max_pos == 0 || h.head_dim == 0 || h.head_dim % 2 != 0) return out;
  const double L = h.rope_original_max_pos, factor = h.rope_factor, low = h.rope_low_freq_factor,
               high = h.rope_high_freq_factor, dim = h.head_dim;
  out.resize(h.head_dim / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const double freq = std::pow(static_cast<double>(h.rope_theta), -2.0 * static_cast<double>(i) / dim);
    const double wavelength = 2.0 * std::numbers::pi / freq;
    double scaled = freq;
    if (wavelength > L / low) {
      scaled = freq / factor;
    } else if (wavelength >= L / high) {
      // smooth runs from 1 at the short end to 0 at the long end, so the factors join without a
      // jump. With the defaults, a wavelength of 4096 gives (2 - 1) / (4 - 1) = 1/3, a scaled
      // frequency of 5/12 of the original and a factor of 2.4.
      const double smooth = (L / wavelength - low) / (high - low);
      scaled = (1.0 - smooth) * freq / factor + smooth * freq;
    }
    out[i] = static_cast<float>(freq / scaled);
  }
  return out;
}

chatterbox_context_params chatterbox_context_default_params() { return chatterbox_context_params{}; }

// Also serves a half-built context: the loader calls it on failure, even before a backend exists.
// The bound tensor pointers are not released one by one, as they point into the runtime's weights.
void chatterbox_free(chatterbox_context* c) {
  if (c == nullptr) return;
  core_runtime_free(c->rt);
  delete c;
}

// The order of steps matters. Keys come first, since they choose the form and the layer count; the
// CPU backend precedes placement, placement precedes the weights, and binding needs the weights.
// The caller owns the result and releases it with chatterbox_free.
chatterbox_context* chatterbox_init_from_file(const char* path, chatterbox_context_params params) {
  auto* c = new chatterbox_context;
  c->params = params;
  c->n_threads = params.n_threads < 1 ? 4 : params.n_threads;
  c->seed = chatterbox_env_seed();
  chatterbox_seed_rng(c->rng, c->seed);
  // Releases the context but knows nothing of meta, so a failure while the metadata is open must
  // free that first.
  auto fail = [&]() -> chatterbox_context* {
    chatterbox_free(c);
    return nullptr;
  };
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  if (meta == nullptr) return fail();
  core_read_key_table<H>(meta, c->hp, kT3Keys, core_key_mode::loose, kChatterboxTag);
  H& h = c->hp;
  // Must come before the factor list is sized from this value: a head_dim of 1 << 30 would ask for
  // 536870912 floats, or 2 GiB.
  if (h.head_dim > kMaxHeadDim) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kChatterboxTag, "head_dim=%u is above %u", h.head_dim, kMaxHeadDim);
    core_gguf_free(meta);
    return fail();
  }
  c->rope_freq_factors = chatterbox_rope_factors(h);
  core_read_key_table<H>(meta, h, kCondKeys, core_key_mode::loose, kChatterboxTag);
  read_tokenizer(c, meta);
  core_gguf_free(meta);

  // The form follows from the arch string by exact match; any other value is treated as the Llama
  // form and fails later if its tensors are missing.
  c->gpt2 = h.arch == "chatterbox_turbo" || h.arch == "kartoffelbox";
  if (c->gpt2) {
    // These replace whatever the caller passed, but only in the context's copy, which is also what
    // the description prints.
    c->params.gen_f32_2 = 0.0f;
    c->params.gen_f32_5 = 0.0f;
    c->params.gen_f32_6 = 0.95f;
    c->params.gen_i32_1 = 1000;
  }
  if (params.verbosity > 0) print_summary(c);
  c->rt.tag = kChatterboxTag;
  c->rt.n_threads = c->n_threads;  // kept; the CPU backend's own count is left as it is
  c->rt.cpu = ggml_backend_cpu_init();
  if (c->rt.cpu == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kChatterboxTag, "failed to init CPU backend");
    return fail();
  }
  place(c);
  if (params.verbosity > 0) sonus_log_from(GGML_LOG_LEVEL_INFO, kChatterboxTag, "loading T3 weights from %s", path);
  if (!core_gguf_load_weights(path, c->rt.main, kChatterboxTag, c->rt.weights)) return fail();
  if (params.verbosity > 0)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kChatterboxTag, "T3 loaded %zu tensors", c->rt.weights.tensors.size());
  if (!bind_t3(c)) {
    if (c->gpt2) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kKartoffelboxTag, "failed to bind GPT-2 T3 tensors");
    } else {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kChatterboxTag, "failed to bind T3 tensors");
    }
    return fail();
  }
  bind_optional(c);
  if (params.verbosity > 0) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kChatterboxTag, "precomputed conds %s",
                   c->has_conds ? "loaded" : "NOT loaded (voice cloning required)");
  }
  if (!core_runtime_make_sched(c->rt, kGraphNodes)) return fail();
  return c;
}

// Builds one JSON object by appending text, so the brackets and commas are split across the format
// strings: the "}" that closes hparams opens the settings piece, and the last piece ends in a
// comma for core_describe_finish to continue from.
char* chatterbox_describe(chatterbox_context* c) {
  if (c == nullptr) return nullptr;
  const H& h = c->hp;
  std::string o = "{\"family\":\"chatterbox\",\"hparams\":{\"arch\":";
  core_json_string(o, h.arch);
  // A string row matches neither test and prints nothing, which is why arch is written by hand
  // above. Nine significant digits are enough to read a float back exactly.
  auto add = [&](const core_key_row<H>& r, size_t skip) {
    const char* name = r.key + skip;
    if (r.get == U) o += sonus_format_string(",\"%s\":%u", name, h.*std::get<uint32_t H::*>(r.member));
    if (r.get == F)
      o += sonus_format_string(",\"%s\":%.9g", name, static_cast<double>(h.*std::get<float H::*>(r.member)));
  };
  for (const auto& r : kT3Keys) add(r, 14);    // after "chatterbox.t3."
  for (const auto& r : kCondKeys) add(r, 11);  // after "chatterbox."
  const chatterbox_context_params& p = c->params;
  o += sonus_format_string(
      "},\"form\":\"%s\",\"settings\":{\"n_threads\":%d,\"verbosity\":%d,\"s3gen_gpu\":%s,\"gen_f32\":[%.9g,%.9g,%.9g,"
      "%.9g,%.9g,%.9g],\"gen_i32\":[%d,%d,%d],\"flash_attn\":%s},",
      c->gpt2 ? "gpt2" : "llama", c->n_threads, p.verbosity, p.use_gpu ? "true" : "false",
      static_cast<double>(p.gen_f32_1), static_cast<double>(p.gen_f32_2), static_cast<double>(p.gen_f32_3),
      static_cast<double>(p.gen_f32_4), static_cast<double>(p.gen_f32_5), static_cast<double>(p.gen_f32_6), p.gen_i32_1,
      p.gen_i32_2, p.gen_i32_3, p.flash_attn ? "true" : "false");
  // Three leading words and the last one stand for all 624. Each word is computed from the one
  // before, so the last reflects the whole chain.
  o += sonus_format_string("\"rng\":{\"seed\":%u,\"state\":[%u,%u,%u],\"last\":%u},\"rope_freq_factors\":[", c->seed,
                           c->rng[0], c->rng[1], c->rng[2], c->rng.back());
  for (size_t i = 0; i < c->rope_freq_factors.size(); ++i)
    o += sonus_format_string("%s%.9g", i ? "," : "", static_cast<double>(c->rope_freq_factors[i]));
  o += sonus_format_string(
      "],\"tokenizer\":{\"tokens\":%zu,\"token_to_id\":%zu,\"merges\":%zu,\"has_merges\":%s,\"hf_bpe\":%s,"
      "\"gpt2_bpe\":%s},\"has_conds\":%s,\"layers\":%zu,\"tensors\":%zu,",
      c->vocab.size(), c->token_to_id.size(), c->merge_rank.size(), c->has_merges ? "true" : "false",
      c->hf_bpe ? "true" : "false", c->gpt2_bpe ? "true" : "false", c->has_conds ? "true" : "false",
      c->gpt2 ? c->gpt2_layers.size() : c->layers.size(), c->rt.weights.tensors.size());
  return core_describe_finish(o, c->rt, c->lookups);
}

namespace {

// The operations table passes contexts as void*; the cast is valid only for a pointer that open
// returned.
chatterbox_context* as(void* ctx) { return static_cast<chatterbox_context*>(ctx); }

void* open(const sonus_open_request& request) {
  chatterbox_context_params p = chatterbox_context_default_params();
  sonus_apply_open_request(request, p);
  // Raises a quieter request to 1, so models opened through the family table print their
  // summaries, unlike a direct call with verbosity 0.
  if (p.verbosity < 1) p.verbosity = 1;
  return chatterbox_init_from_file(request.model_path, p);
}

}  // namespace

// A const object at namespace scope has internal linkage by default in C++; this declaration gives
// it external linkage so that other files can refer to it.
extern const sonus_family_ops chatterbox_family_ops;
const sonus_family_ops chatterbox_family_ops{.open = open,
                                             .close = [](void* ctx) { chatterbox_free(as(ctx)); },
                                             .describe = [](void* ctx) { return chatterbox_describe(as(ctx)); }};
