// qwen3-asr model loading: keys, vocabulary, weights with their checks, fused projections,
// and the prompt tokenizer over the vocabulary.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_log.h"
#include "engine/core/mel.h"
#include "engine/families/qwen3_asr/qwen3_asr_impl.h"

namespace {


// Chat-template specials whose ids are fixed in every qwen3 vocabulary.
const std::vector<std::pair<int32_t, const char*>>& specials() {
  // Built once, at the first call, and returned by reference. The ids have gaps (151656 is
  // followed by 151669), so each text is stored with its id and cannot be derived from a position.
  static const std::vector<std::pair<int32_t, const char*>> table = {
      {151643, "<|endoftext|>"},   {151644, "<|im_start|>"},     {151645, "<|im_end|>"},
      {151646, "<|object_ref_start|>"}, {151647, "<|object_ref_end|>"}, {151648, "<|box_start|>"},
      {151649, "<|box_end|>"},     {151650, "<|quad_start|>"},   {151651, "<|quad_end|>"},
      {151652, "<|vision_start|>"}, {151653, "<|vision_end|>"},  {151654, "<|vision_pad|>"},
      {151655, "<|image_pad|>"},   {151656, "<|video_pad|>"},    {151669, "<|audio_start|>"},
      {151670, "<|audio_end|>"},   {151676, "<|audio_pad|>"}};
  return table;
}

void read_keys(qwen3_asr_context* c, const gguf_context* meta) {
  qwen3_asr_hparams& h = c->hp;
  audio_encoder_hparams& a = c->audio;
  // The current value serves as the fallback, so a key absent from the file leaves the struct's
  // default in place.
  auto u32 = [&](const char* key, uint32_t& v) { v = core_gguf_get_u32(meta, key, v); };
  u32("qwen3asr.sample_rate", h.sample_rate);
  // The encoder has no rate key of its own; this copy must follow the read above, or it would keep
  // the default when the file sets another rate.
  a.sample_rate = h.sample_rate;
  u32("qwen3asr.n_mels", a.n_mels);
  u32("qwen3asr.n_fft", a.n_fft);
  u32("qwen3asr.win_length", a.win_length);
  u32("qwen3asr.hop_length", a.hop_length);
  u32("qwen3asr.audio.n_layers", a.n_layers);
  u32("qwen3asr.audio.d_model", a.d_model);
  u32("qwen3asr.audio.n_heads", a.n_heads);
  u32("qwen3asr.audio.head_dim", a.head_dim);
  u32("qwen3asr.audio.ff_dim", a.ff_dim);
  u32("qwen3asr.audio.conv_channels", a.conv_ch);
  u32("qwen3asr.audio.proj_dim", a.output_dim);
  u32("qwen3asr.audio.max_source_pos", a.max_source_pos);
  // fixed for this family: chunks of 100 frames, every embedding sees every other
  a.n_window = 50;
  a.n_window_infer = 800;
  a.attn_window_mode = 0;
  u32("qwen3asr.llm.n_layers", h.llm_n_layers);
  u32("qwen3asr.llm.d_model", h.llm_d_model);
  u32("qwen3asr.llm.n_heads", h.llm_n_heads);
  u32("qwen3asr.llm.n_kv_heads", h.llm_n_kv_heads);
  u32("qwen3asr.llm.head_dim", h.llm_head_dim);
  u32("qwen3asr.llm.ff_dim", h.llm_ff_dim);
  h.rope_theta = core_gguf_get_f32(meta, "qwen3asr.llm.rope_theta", h.rope_theta);
  h.rms_norm_eps = core_gguf_get_f32(meta, "qwen3asr.llm.rms_norm_eps", h.rms_norm_eps);
  u32("qwen3asr.llm.vocab_size", h.vocab_size);
  u32("qwen3asr.llm.max_pos", h.llm_max_pos);
  u32("qwen3asr.audio_start_token_id", h.audio_start_token_id);
  u32("qwen3asr.audio_end_token_id", h.audio_end_token_id);
  u32("qwen3asr.audio_pad_token_id", h.audio_pad_token_id);
  u32("qwen3asr.eos_token_id", h.eos_token_id);
  u32("qwen3asr.pad_token_id", h.pad_token_id);
}

// The language model's settings must describe the tensors before any graph is built.
bool usable_settings(const qwen3_asr_hparams& h) {
  // The zero tests come first because the remainder by llm_n_kv_heads would otherwise divide by
  // zero. Heads must split evenly over the key/value heads, as 16 over 8 gives groups of 2, and
  // head_dim must be even because rotary positions turn pairs of values.
  const bool ok = h.llm_n_heads > 0 && h.llm_n_kv_heads > 0 && h.llm_n_heads % h.llm_n_kv_heads == 0 &&
                  h.llm_head_dim > 0 && h.llm_head_dim % 2 == 0 && h.llm_d_model > 0 &&
                  std::isfinite(h.rope_theta) && h.rope_theta > 0 && std::isfinite(h.rms_norm_eps) &&
                  h.rms_norm_eps >= 0;
  if (!ok) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3Tag,
                    "unusable language-model settings (d_model=%u heads=%u kv_heads=%u head_dim=%u)", h.llm_d_model,
                    h.llm_n_heads, h.llm_n_kv_heads, h.llm_head_dim);
  }
  return ok;
}

// Runs after the weights are loaded, since the model it fills points at tensors in c->rt. The
// epsilon and attention settings come from the keys, which usable_settings has checked by then.
bool lookup_language_model(qwen3_asr_context* c) {
  const qwen3_asr_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kQwen3Tag};
  core_decoder_model& m = c->lm;
  if (!core_decoder_lookup(look, m, h.llm_n_layers, h.llm_d_model, h.llm_n_heads, h.llm_n_kv_heads, h.llm_head_dim, true,
                           -1))
    return false;
  m.rms_eps = h.rms_norm_eps;
  m.attn = core_rope_gqa_params(static_cast<int>(h.llm_n_heads), static_cast<int>(h.llm_n_kv_heads),
                                static_cast<int>(h.llm_head_dim), static_cast<int>(h.llm_max_pos), h.rope_theta,
                                h.rms_norm_eps);
  return true;
}

bool lookup_encoder(qwen3_asr_context* c) {
  bool ok = true;
  const auto& tensors = c->rt.weights.tensors;
  audio_encoder_lookup(
      c->encoder, "audio.", c->audio.n_layers,
      [&](const std::string& name) {
        ggml_tensor* t = core_gguf_require_tensor(tensors, name.c_str(), kQwen3Tag);
        // A miss is remembered without ending the lookup, so the remaining names are still tried
        // before the load is refused.
        ok = ok && t != nullptr;
        return t;
      },
      [&](const std::string& name) { return core_gguf_try_tensor(tensors, name.c_str()); });
  // The test of ok comes first, so the check never runs on an encoder that lacks a required
  // tensor.
  if (!ok || !audio_encoder_check(c->encoder, c->audio, kQwen3Tag)) return false;
  // the embeddings take the language model's rows in place of the placeholders
  if (c->encoder.proj2_w->ne[1] != c->hp.llm_d_model) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3Tag, "audio embeddings of width %lld do not fit the language model's %u",
                    static_cast<long long>(c->encoder.proj2_w->ne[1]), c->hp.llm_d_model);
    return false;
  }
  return true;
}

bool fusion_wanted() {
  // Fusion is on unless the variable is set to something atoi reads as 0: "0" and "off" turn it
  // off, "1" keeps it on.
  const char* v = std::getenv("SONUS_QWEN3_ASR_FUSED_QKV");
  return v == nullptr || std::atoi(v) != 0;
}

}  // namespace

void qwen3_asr_fft(const float* frame, int n, float* spectrum) { core_fft_scratch(frame, n, spectrum); }

qwen3_asr_context_params qwen3_asr_default_params() { return qwen3_asr_context_params{}; }

// Also takes a half-built context from a failed load. The scheduler, fused projections and cache
// go before the runtime they were made on, and sched is cleared so that core_runtime_free does not
// meet a freed pointer.
void qwen3_asr_free(qwen3_asr_context* c) {
  if (c == nullptr) return;
  audio_tower_free(c->tower);
  if (c->rt.sched) ggml_backend_sched_free(c->rt.sched);
  c->rt.sched = nullptr;
  core_fused_qkv_free(c->fused);
  core_kv_cache_free(c->kv);
  core_runtime_free(c->rt);
  delete c;
}

qwen3_asr_context* qwen3_asr_init_from_file(const char* path, const qwen3_asr_context_params* params) {
  auto* c = new qwen3_asr_context;
  if (params) c->params = *params;
  if (c->params.n_threads < 1) c->params.n_threads = 4;
  // Kept beyond this call because the audio tower opens the same file later, at its first use.
  if (path) c->path = path;
  auto fail = [&]() -> qwen3_asr_context* {
    qwen3_asr_free(c);
    return nullptr;
  };
  // the file first: a file that is no model costs no backends
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  if (meta == nullptr) return fail();
  read_keys(c, meta);
  c->vocab.load(meta);
  c->vocab.set_specials(specials());
  // Keys and vocabulary have been copied out by now; freeing here, before the next check, means no
  // later failure has to release the metadata.
  core_gguf_free(meta);
  if (!usable_settings(c->hp)) return fail();
  if (!core_runtime_start(c->rt, kQwen3Tag, c->params.use_gpu, c->params.n_threads)) return fail();

  if (!core_runtime_load(c->rt, path, static_cast<int>(c->hp.llm_n_layers))) return fail();
  if (!core_runtime_layers_fit(c->rt, c->audio.n_layers, c->hp.llm_n_layers)) return fail();
  // The encoder goes first, and if it fails the language model's tensors are not looked up.
  if (!lookup_encoder(c) || !lookup_language_model(c)) return fail();
  // One chunk's rows are enough: 2 * 50 = 100 frames shrink through three stride-2 convolutions to
  // 50, 25 and 13 positions.
  c->positions = audio_encoder_positions(c->audio.d_model, audio_encoder_tokens_per_chunk(c->audio.n_window));
  // Needs the tensors found by lookup_language_model, and its outcome does not decide whether the
  // load succeeds.
  if (fusion_wanted()) core_fuse_qkv(c->fused, c->rt, c->lm, c->params.verbosity);
  // Encoder and language model run as separate graphs, so the budget follows the deeper one: 28
  // layers beside 18 give 28.
  if (!core_runtime_make_sched(c->rt, core_graph_budget(std::max<int64_t>(c->audio.n_layers, c->hp.llm_n_layers))))
    return fail();
  if (c->params.verbosity >= 1) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kQwen3Tag, "loaded %s  (audio %u layers, llm %u layers, vocab %u)", path,
                    c->audio.n_layers, c->hp.llm_n_layers, static_cast<unsigned>(c->vocab.tokens.size()));
  }
  return c;
}

int32_t* qwen3_asr_tokenize_prompt(qwen3_asr_context* c, const char* text, int* out_count) {
  // Cleared before any exit, so a null result comes with a count of 0.
  if (out_count) *out_count = 0;
  if (c == nullptr || text == nullptr) return nullptr;
  const std::vector<int32_t> ids = c->vocab.tokenize(text);
  // Room for at least one id, since malloc(0) may return null and a prompt of no tokens would then
  // look like a failure.
  auto* out = static_cast<int32_t*>(std::malloc(std::max<size_t>(1, ids.size()) * sizeof(int32_t)));
  if (out == nullptr) return nullptr;
  if (!ids.empty()) std::memcpy(out, ids.data(), ids.size() * sizeof(int32_t));
  if (out_count) *out_count = static_cast<int>(ids.size());
  return out;
}

const char* qwen3_asr_token_text(qwen3_asr_context* c, int id) { return c ? c->vocab.text(id) : ""; }
