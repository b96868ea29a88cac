// voxtral model loading: keys, the tekken vocabulary, weights with their checks, fused
// projections; the tokenizer and token texts over the vocabulary.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_log.h"
#include "engine/families/voxtral/voxtral_impl.h"

namespace {

// Loads a voxtral model from a GGUF file and owns its lifetime. voxtral_init_from_file fills one
// context in a fixed order: the settings come first because the tensor lookups check shapes
// against them, and the fusion step comes last because it works on the language model's tensors. A
// step that returns false drops the whole context through voxtral_free. The tokenizer calls at the
// end only read the vocabulary filled during that load.
constexpr int64_t kEncoderFrames = 1500;  // 3000 mel frames after the stride-2 convolution

void read_keys(voxtral_hparams& h, const gguf_context* meta) {
  // The field's present value goes in as the fallback, so a key absent from the file leaves the
  // default from voxtral_hparams in place.
  auto u32 = [&](const char* key, uint32_t& v) { v = core_gguf_get_u32(meta, key, v); };
  u32("voxtral.sample_rate", h.sample_rate);
  u32("voxtral.n_mels", h.n_mels);
  u32("voxtral.n_fft", h.n_fft);
  u32("voxtral.win_length", h.win_length);
  u32("voxtral.hop_length", h.hop_length);
  u32("voxtral.audio.n_layers", h.audio_n_layers);
  u32("voxtral.audio.d_model", h.audio_d_model);
  u32("voxtral.audio.n_heads", h.audio_n_heads);
  u32("voxtral.audio.head_dim", h.audio_head_dim);
  u32("voxtral.audio.ff_dim", h.audio_ff_dim);
  u32("voxtral.audio.max_pos", h.audio_max_pos);
  u32("voxtral.proj.in_dim", h.proj_in_dim);
  u32("voxtral.proj.out_dim", h.proj_out_dim);
  u32("voxtral.proj.frame_stack", h.proj_frame_stack);
  u32("voxtral.llm.n_layers", h.llm_n_layers);
  u32("voxtral.llm.d_model", h.llm_d_model);
  u32("voxtral.llm.n_heads", h.llm_n_heads);
  u32("voxtral.llm.n_kv_heads", h.llm_n_kv_heads);
  u32("voxtral.llm.head_dim", h.llm_head_dim);
  u32("voxtral.llm.ff_dim", h.llm_ff_dim);
  h.rope_theta = core_gguf_get_f32(meta, "voxtral.llm.rope_theta", h.rope_theta);
  h.rms_norm_eps = core_gguf_get_f32(meta, "voxtral.llm.rms_norm_eps", h.rms_norm_eps);
  u32("voxtral.llm.vocab_size", h.vocab_size);
  u32("voxtral.llm.max_pos", h.llm_max_pos);
  u32("voxtral.audio_token_id", h.audio_token_id);
}

// Settings the graphs divide by or reshape with must describe the tensors.
bool usable_settings(const voxtral_hparams& h) {
  // The zero tests stand before the remainders because && stops early, so a zero head count never
  // reaches the % operator. The head counts must divide because n_rep is an integer quotient: 32
  // heads over 8 gives 4, while 32 over 6 would be cut to 5. An odd head_dim is refused because
  // rotary embedding turns values in pairs.
  const bool ok = h.llm_n_heads > 0 && h.llm_n_kv_heads > 0 && h.llm_n_heads % h.llm_n_kv_heads == 0 &&
                  h.llm_head_dim > 0 && h.llm_head_dim % 2 == 0 && h.llm_d_model > 0 && std::isfinite(h.rope_theta) &&
                  h.rope_theta > 0 && std::isfinite(h.rms_norm_eps) && h.rms_norm_eps >= 0 && h.audio_n_heads > 0 &&
                  h.audio_head_dim > 0 && h.audio_d_model > 0 && h.n_mels > 0 && h.audio_ff_dim > 0;
  if (!ok) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVoxtralTag,
                   "unusable settings (audio d_model=%u heads=%u head_dim=%u, llm d_model=%u heads=%u kv_heads=%u "
                   "head_dim=%u)",
                   h.audio_d_model, h.audio_n_heads, h.audio_head_dim, h.llm_d_model, h.llm_n_heads, h.llm_n_kv_heads,
                   h.llm_head_dim);
  }
  return ok;
}

bool lookup_encoder(voxtral_context* c) {
  const voxtral_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kVoxtralTag};
  voxtral_encoder& e = c->enc;
  // A is the width of all heads together, for instance 20 heads of 64 give 1280; it need not equal
  // D. The product is taken in 64 bits so that large settings cannot wrap.
  const int64_t D = h.audio_d_model, A = int64_t{h.audio_n_heads} * h.audio_head_dim, ff = h.audio_ff_dim;
  e.conv1_w = look.get("audio.conv.1.weight", core_types_float, {3, h.n_mels, D});
  e.conv1_b = look.get("audio.conv.1.bias", core_types_f32, {D});
  e.conv2_w = look.get("audio.conv.2.weight", core_types_float, {3, D, D});
  e.conv2_b = look.get("audio.conv.2.bias", core_types_f32, {D});
  e.positions = look.get("audio.embed_positions", core_types_f32, {D, kEncoderFrames});
  e.ln_post_w = look.get("audio.ln_post.weight", core_types_f32, {D});
  e.ln_post_b = look.get("audio.ln_post.bias", core_types_f32, {D});
  // the front end's tables are fixed: 201 frequency rows of 128 mels, a 400-sample window
  e.mel_filters = look.get("audio.mel_filters", core_types_f32, {128, 201}, false);
  // The false makes both tables optional: a model without them still loads, and
  // voxtral_compute_mel is where their absence is reported. Their sizes must match the buffers
  // that function reads them into.
  e.mel_window = look.get("audio.mel_window", core_types_f32, {400}, false);
  if (!look.ok) return false;
  e.layers.assign(h.audio_n_layers, core_whisper_layer{});
  for (uint32_t i = 0; i < h.audio_n_layers; ++i) {
    core_whisper_layer& L = e.layers[i];
    // The block number is filled in after the part is appended, so "attn_q.weight" with i = 3
    // becomes "audio.blk.3.attn_q.weight".
    auto name = [&](const char* part) { return core_gguf_format_name((std::string("audio.blk.%u.") + part).c_str(), i); };
    L.attn_norm_w = look.get(name("attn_norm.weight"), core_types_f32, {D});
    L.attn_norm_b = look.get(name("attn_norm.bias"), core_types_f32, {D});
    // ggml lists the input width first, so {D, A} maps a frame of D values to A; the output matrix
    // below runs the other way.
    L.attn.wq = look.get(name("attn_q.weight"), core_types_matrix, {D, A});
    L.attn.bq = look.get(name("attn_q.bias"), core_types_f32, {A});
    // The key projection has no bias, as in whisper, so none is looked up and the layer's field
    // keeps its initial value.
    L.attn.wk = look.get(name("attn_k.weight"), core_types_matrix, {D, A});
    L.attn.wv = look.get(name("attn_v.weight"), core_types_matrix, {D, A});
    L.attn.bv = look.get(name("attn_v.bias"), core_types_f32, {A});
    L.attn.wo = look.get(name("attn_out.weight"), core_types_matrix, {A, D});
    L.attn.bo = look.get(name("attn_out.bias"), core_types_f32, {D});
    L.ffn_norm_w = look.get(name("ffn_norm.weight"), core_types_f32, {D});
    L.ffn_norm_b = look.get(name("ffn_norm.bias"), core_types_f32, {D});
    L.up_w = look.get(name("ffn_up.weight"), core_types_matrix, {D, ff});
    L.up_b = look.get(name("ffn_up.bias"), core_types_f32, {ff});
    L.down_w = look.get(name("ffn_down.weight"), core_types_matrix, {ff, D});
    L.down_b = look.get(name("ffn_down.bias"), core_types_f32, {D});
    // Testing once per block ends the search at the first incomplete one.
    if (!look.ok) return false;
  }
  // four stacked frames in, the language model's width out
  e.proj1 = look.get("proj1.weight", core_types_matrix, {4 * D, -1});
  // The hidden width is not a setting: -1 leaves it open in proj1, and proj2 must then accept
  // whatever proj1 produces. Without the null test a missing proj1 would be dereferenced here.
  if (e.proj1) e.proj2 = look.get("proj2.weight", core_types_matrix, {e.proj1->ne[1], h.llm_d_model});
  return look.ok;
}

// Finds the decoder's tensors, then copies the settings into the attention parameters that its
// graphs read. The parameters are written only once the lookup has succeeded.
bool lookup_language_model(voxtral_context* c) {
  const voxtral_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kVoxtralTag};
  core_decoder_model& m = c->lm;
  if (!core_decoder_lookup(look, m, h.llm_n_layers, h.llm_d_model, h.llm_n_heads, h.llm_n_kv_heads, h.llm_head_dim,
                           false, h.vocab_size))
    return false;
  const int32_t hd = static_cast<int32_t>(h.llm_head_dim);
  m.rms_eps = h.rms_norm_eps;
  core_attn_params& p = m.attn;
  p.n_head = static_cast<int32_t>(h.llm_n_heads);
  p.n_head_kv = static_cast<int32_t>(h.llm_n_kv_heads);
  p.head_dim = hd;
  // How many query heads share one key/value head, for instance 32 / 8 = 4. usable_settings has
  // already ruled out a zero divisor and a remainder.
  p.n_rep = p.n_head / p.n_head_kv;
  p.rope_n_ctx_orig = static_cast<int32_t>(h.llm_max_pos);
  p.rope_freq_base = h.rope_theta;
  p.rope_beta_fast = 32.0f;
  p.rope_beta_slow = 1.0f;
  // The usual 1/sqrt(head_dim) scaling of attention scores: a head of 64 gives 0.125.
  p.attn_scale = 1.0f / std::sqrt(static_cast<float>(hd));
  p.norm_eps = 0.0f;
  p.gqa_mode = 0;
  // This mode pairs value i of a head with value i + n_rot/2, not with its neighbour, so the query
  // and key weights must be laid out for that pairing.
  p.rope_mode = GGML_ROPE_TYPE_NEOX;
  p.n_rot = hd;
  p.flash_attn = 1;
  return true;
}

// The vocabulary's bytes, one per float of the optional tensor.
bool fusion_wanted() {
  // Fusion is off unless the variable holds a non-zero integer: atoi turns text such as "yes" into
  // 0, which counts as off.
  const char* v = std::getenv("SONUS_VOXTRAL_FUSED_QKV");
  return v != nullptr && std::atoi(v) != 0;
}

}  // namespace

voxtral_context_params voxtral_default_params() { return voxtral_context_params{}; }

// Also cleans up after a load that stopped halfway, so it has to cope with members still in their
// initial state. The cache and the fused weights go before the runtime they were made with.
void voxtral_free(voxtral_context* c) {
  if (c == nullptr) return;
  core_kv_cache_free(c->kv);
  core_fused_qkv_free(c->fused);
  core_runtime_free(c->rt);
  delete c;
}

voxtral_context* voxtral_init_from_file(const char* path, const voxtral_context_params* params) {
  auto* c = new voxtral_context;
  if (params) c->params = *params;
  if (c->params.n_threads < 1) c->params.n_threads = 4;
  // Once the context exists, failures leave through here so that whatever was already opened is
  // released.
  auto fail = [&]() -> voxtral_context* {
    voxtral_free(c);
    return nullptr;
  };
  // Runs on the file's metadata while the runtime opens. The settings are tested only after they
  // are read, and the verdict is handed back to core_runtime_open.
  auto keys = [c](const gguf_context* meta) {
    read_keys(c->hp, meta);
    c->vocab.read_keys(meta);
    return usable_settings(c->hp);
  };
  if (!core_runtime_open(c->rt, kVoxtralTag, path, c->params.use_gpu, c->params.n_threads, keys, c->hp.audio_n_layers,
                         c->hp.llm_n_layers))
    return fail();
  const voxtral_hparams& h = c->hp;
  // a missing tensor refuses the load: the graphs need every one
  if (!lookup_encoder(c)) return fail();
  c->vocab.load_tensor(c->rt.weights.tensors);
  if (!lookup_language_model(c)) return fail();
  // Encoder and language model are built as separate graphs, so the node budget follows the deeper
  // stack and not the sum: 32 and 30 layers are budgeted as 32.
  if (!core_runtime_make_sched(c->rt, core_graph_budget(std::max(h.audio_n_layers, h.llm_n_layers)))) return fail();
  // The result is not tested, so the load carries on whatever the fusion does.
  if (fusion_wanted()) core_fuse_qkv(c->fused, c->rt, c->lm, c->params.verbosity);
  if (c->params.verbosity >= 1) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVoxtralTag,
                   "loaded %s  (audio %u layers, llm %u layers, vocab %u, tekken %d specials + %d BPE)", path,
                   h.audio_n_layers, h.llm_n_layers, h.vocab_size, static_cast<int>(c->vocab.specials.size()),
                   static_cast<int>(c->vocab.n_entries()));
  }
  return c;
}

// Null with a count of 0 can mean a null argument, text that gives no ids, or a failed allocation;
// the caller cannot tell these apart. The ids are copied out of the vector because the caller
// releases them with free.
int32_t* voxtral_tokenize(voxtral_context* c, const char* text, int* out_n) {
  if (out_n) *out_n = 0;
  if (c == nullptr || text == nullptr) return nullptr;
  const std::vector<int32_t> ids = c->vocab.tokenize(text);
  if (ids.empty()) return nullptr;
  auto* out = static_cast<int32_t*>(std::malloc(ids.size() * sizeof(int32_t)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, ids.data(), ids.size() * sizeof(int32_t));
  if (out_n) *out_n = static_cast<int>(ids.size());
  return out;
}

const char* voxtral_token_text(voxtral_context* c, int id, int* out_len) {
  // Cleared first so that a null context also reports a length of 0.
  if (out_len) *out_len = 0;
  return c ? c->vocab.text(id, out_len) : nullptr;
}
