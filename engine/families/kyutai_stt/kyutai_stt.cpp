// kyutai-stt model loading: keys, vocabulary, the codec's and the language model's weights
// with their checks, the codebooks as floats; the beam-width setter, token texts and the
// family's row in the engine's table.

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/family_describe.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/families/kyutai_stt/kyutai_stt_impl.h"

namespace {

// Far above the real model's sizes, so a damaged key cannot ask for a huge graph or table.
constexpr uint32_t kMaxWidth = 1 << 16, kMaxCard = 1 << 20, kMaxStages = 256;
// Compared with frame rate times delay, rounded down: at 12.5 frames per second a delay of 0.5 s
// gives 6 frames and passes, while 6 s gives 75 and is refused.
constexpr float kMaxDelayFrames = 64.0f;

// Each lambda hands the field's present value over as the fallback, so a key that is absent leaves
// the struct's default in place. This runs before usable(), so the derived sizes at the end must
// cope with values not yet checked.
void read_keys(kyutai_stt_hparams& h, const gguf_context* meta) {
  auto u32 = [&](const char* key, uint32_t& v) { v = core_gguf_get_u32(meta, key, v); };
  auto f32 = [&](const char* key, float& v) { v = core_gguf_get_f32(meta, key, v); };
  u32("kyutai.dim", h.dim);
  u32("kyutai.num_heads", h.num_heads);
  u32("kyutai.num_layers", h.num_layers);
  u32("kyutai.text_card", h.text_card);
  u32("kyutai.card", h.card);
  u32("kyutai.n_q", h.n_q);
  u32("kyutai.context", h.context);
  f32("kyutai.max_period", h.max_period);
  f32("kyutai.hidden_scale", h.hidden_scale);
  u32("kyutai.existing_text_padding_id", h.existing_text_padding_id);
  f32("kyutai.stt.audio_delay_seconds", h.audio_delay_seconds);
  u32("kyutai.mimi.encoder_dim", h.mimi_encoder_dim);
  u32("kyutai.mimi.encoder_num_heads", h.mimi_encoder_num_heads);
  u32("kyutai.mimi.encoder_num_layers", h.mimi_encoder_num_layers);
  u32("kyutai.mimi.encoder_context", h.mimi_encoder_context);
  u32("kyutai.mimi.codebook_dim", h.mimi_codebook_dim);
  u32("kyutai.mimi.n_q_semantic", h.mimi_n_q_semantic);
  u32("kyutai.mimi.n_q_acoustic", h.mimi_n_q_acoustic);
  u32("kyutai.mimi.sample_rate", h.mimi_sample_rate);
  f32("kyutai.mimi.frame_rate", h.mimi_frame_rate);
  // A head count of 0 from the file would divide by zero here; it gives 0 instead, and usable()
  // refuses the file afterwards.
  h.head_dim = h.num_heads > 0 ? h.dim / h.num_heads : 0;
  h.mimi_head_dim = h.mimi_encoder_num_heads > 0 ? h.mimi_encoder_dim / h.mimi_encoder_num_heads : 0;
  // At this width the size is fixed and hidden_scale has no say.
  if (h.dim == 2048) {
    h.ffn_hidden = 5632;
  } else {
    const auto raw = static_cast<int64_t>(2.0 * h.dim * static_cast<double>(h.hidden_scale) / 3.0);
    // Rounded up to a multiple of 256: dim 1024 with scale 4 gives 2730, then 2816. The clamp
    // works on the signed 64-bit value, so a negative scale ends as 0 and does not wrap in the
    // cast. The result is for the log and describe(); lookup_language_model takes the real width
    // from the tensors.
    h.ffn_hidden = static_cast<uint32_t>(std::clamp<int64_t>((raw + 255) / 256 * 256, 0, kMaxWidth * 16));
  }
}

// Returns false so that a check can log its reason and leave in one statement.
bool refuse(const char* what) {
  sonus_log_from(GGML_LOG_LEVEL_ERROR, kKyutaiTag, "unusable settings: %s", what);
  return false;
}

// Width 512 with 8 heads gives 64 per head and passes; width 24 with 8 heads gives 3, which is odd
// and fails, as rotary positions turn values in pairs. The test for at least one head must come
// before the remainder, which would otherwise divide by zero.
bool heads_fit(uint32_t width, uint32_t heads) {
  return width >= 1 && width <= kMaxWidth && heads >= 1 && width % heads == 0 && (width / heads) % 2 == 0;
}

// Settings the graphs divide by, size themselves by or index with.
bool usable(const kyutai_stt_hparams& h) {
  if (!heads_fit(h.dim, h.num_heads)) return refuse("dim must be an even multiple of num_heads");
  if (!heads_fit(h.mimi_encoder_dim, h.mimi_encoder_num_heads))
    return refuse("mimi encoder_dim must be an even multiple of encoder_num_heads");
  if (h.text_card < 1 || h.text_card > kMaxCard || h.card < 1 || h.card > kMaxCard) return refuse("text_card or card");
  if (h.mimi_codebook_dim < 1 || h.mimi_codebook_dim > kMaxWidth) return refuse("mimi codebook_dim");
  // Huge counts can wrap this unsigned sum, but the next check refuses counts above 256 before the
  // sum is used, so from there on it is at most 512.
  const uint32_t stages = h.mimi_n_q_semantic + h.mimi_n_q_acoustic;
  if (h.mimi_n_q_semantic < 1 || h.mimi_n_q_semantic > kMaxStages || h.mimi_n_q_acoustic > kMaxStages)
    return refuse("quantiser stage counts");
  // the model would read streams the codec does not produce
  if (h.n_q < 1 || h.n_q > stages) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kKyutaiTag, "n_q=%u exceeds the codec's %u quantiser stages", h.n_q, stages);
    return false;
  }
  // The finite test is needed beside the comparison: a NaN is not <= 0 and would pass that alone.
  if (!std::isfinite(h.max_period) || h.max_period <= 0.0f) return refuse("max_period");
  if (!std::isfinite(h.mimi_frame_rate) || h.mimi_frame_rate <= 0.0f || h.mimi_frame_rate > 1000.0f)
    return refuse("mimi frame_rate");
  // the delay's frames run as silence behind every chunk: a few seconds at most
  if (!std::isfinite(h.audio_delay_seconds) || h.audio_delay_seconds < 0.0f ||
      std::floor(h.mimi_frame_rate * h.audio_delay_seconds) > kMaxDelayFrames)
    return refuse("audio_delay_seconds (at most 64 frames)");
  return true;
}

kyutai_stt_conv conv(core_tensor_lookup& look, const std::string& name, int64_t c_in, int64_t c_out, int min_kernel) {
  kyutai_stt_conv c;
  c.w = look.get(name + ".weight", core_types_float, {-1, c_in, c_out});
  if (c.w == nullptr) return c;
  // Callers pass the stride as min_kernel for downsampling layers, so that the kernel is never
  // shorter than its step and no input is skipped; other layers pass 1.
  if (c.w->ne[0] < min_kernel || c.w->ne[0] > 64) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kKyutaiTag, "tensor '%s.weight': kernel %lld outside [%d, 64]", name.c_str(),
                   static_cast<long long>(c.w->ne[0]), min_kernel);
    // The tensor was found, so the lookup itself has no failure to record; without this the caller
    // would go on and read the null w.
    look.ok = false;
    c.w = nullptr;
    return c;
  }
  // The bias is optional, with one value for each output channel.
  c.b = look.get(name + ".bias", core_types_f32, {c.w->ne[2]}, false);
  return c;
}

// A layer scale that may be absent: the layer then runs unscaled.
ggml_tensor* layer_scale(core_tensor_lookup& look, const std::string& name, int64_t d) {
  ggml_tensor* t = look.get(name, core_types_f32, {d}, false);
  // Warns about a scale that is merely absent. Once the lookup has failed the file is refused
  // anyway, and the line is left out.
  if (t == nullptr && look.ok) sonus_log_from(GGML_LOG_LEVEL_WARN, kKyutaiTag, "tensor '%s' not found", name.c_str());
  return t;
}

// Follows the encoder in the order the audio passes through it, so that each layer's input width
// is checked against the output width of the layer before. It then repacks the convolutions and
// copies the codebooks out. The weights must be loaded already, and on false the caller frees the
// whole context.
bool lookup_codec(kyutai_stt_context* c) {
  const kyutai_stt_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kKyutaiTag};
  kyutai_stt_codec& k = c->codec;
  const std::string enc = "mimi.encoder.model.";
  // One input channel, as the audio is mono; the output width is taken from the file and starts
  // the chain in ch.
  k.first = conv(look, enc + "0.conv2", 1, -1, 1);
  if (!look.ok) return false;
  int64_t ch = k.first.w->ne[2];
  // Each round covers a residual unit and the downsampling after it, at positions 1 + 3j and 3 +
  // 3j: 1 and 3 in the first round, 10 and 12 in the last.
  for (int j = 0; j < 4 && look.ok; ++j) {
    const std::string unit = enc + std::to_string(1 + 3 * j);
    k.blk1[j] = conv(look, unit + ".blk1", ch, -1, 1);
    if (!look.ok) return false;
    // The inner width between blk1 and blk3 is free, but blk3 must come back to the unit's own
    // width ch.
    k.blk3[j] = conv(look, unit + ".blk3", k.blk1[j].w->ne[2], ch, 1);
    k.down[j] = conv(look, enc + std::to_string(3 + 3 * j) + ".conv2", ch, -1, kMimiStrides[j]);
    if (!look.ok) return false;
    ch = k.down[j].w->ne[2];
  }
  const int64_t D = h.mimi_encoder_dim;
  // Here the free widths end: the last convolution must deliver the transformer's width D.
  k.last = conv(look, enc + "14.conv2", ch, D, 1);
  if (!look.ok) return false;
  k.layers.assign(h.mimi_encoder_num_layers, kyutai_stt_mimi_layer{});
  const ggml_tensor* up0 = core_gguf_try_tensor(look.tensors, "mimi.enc_tfm.layers.0.ffn_up_w");
  // The feed-forward width has no key of its own; it is read from layer 0, and all layers must
  // then agree with it. If that tensor is missing F is -1, and the required lookup of ffn_up_w in
  // the loop refuses the file.
  const int64_t F = up0 ? up0->ne[1] : -1;
  for (uint32_t i = 0; i < h.mimi_encoder_num_layers && look.ok; ++i) {
    kyutai_stt_mimi_layer& L = k.layers[i];
    const std::string p = core_gguf_format_name("mimi.enc_tfm.layers.%u.", i);
    L.norm1_w = look.get(p + "norm1.weight", core_types_f32, {D});
    L.norm1_b = look.get(p + "norm1.bias", core_types_f32, {D}, false);
    // Queries, keys and values share one matrix, hence 3 * D rows.
    L.qkv_w = look.get(p + "attn.qkv_w", core_types_matrix, {D, 3 * D});
    L.out_w = look.get(p + "attn.out_w", core_types_matrix, {D, D});
    L.ls1 = layer_scale(look, p + "ls1", D);
    L.norm2_w = look.get(p + "norm2.weight", core_types_f32, {D});
    L.norm2_b = look.get(p + "norm2.bias", core_types_f32, {D}, false);
    L.up_w = look.get(p + "ffn_up_w", core_types_matrix, {D, F});
    L.down_w = look.get(p + "ffn_down_w", core_types_matrix, {F, D});
    L.ls2 = layer_scale(look, p + "ls2", D);
  }
  if (!look.ok) return false;
  k.downsample = conv(look, "mimi.downsample.conv3", D, D, kMimiFinalStride);
  const int64_t cd = h.mimi_codebook_dim;
  // Semantic and acoustic stages each have their own projection down to the codebook width; both
  // are looked up even when there are no acoustic stages.
  k.proj_first = conv(look, "mimi.quantizer.rvq_first.input_proj", D, cd, 1);
  k.proj_rest = conv(look, "mimi.quantizer.rvq_rest.input_proj", D, cd, 1);
  if (!look.ok) return false;
  // The list holds the addresses of the pointers, not the pointers, so that the packing can
  // redirect the codec to its own tensors. Each of them is known to be set, as look.ok was tested
  // just before.
  std::vector<ggml_tensor**> weights = {&k.first.w, &k.last.w, &k.downsample.w, &k.proj_first.w, &k.proj_rest.w};
  for (int j = 0; j < 4; ++j) weights.insert(weights.end(), {&k.blk1[j].w, &k.blk3[j].w, &k.down[j].w});
  if (!core_conv_pack_weights(k.pack, ggml_backend_get_default_buffer_type(c->rt.main), weights)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kKyutaiTag, "failed to repack the codec's convolutions");
    return false;
  }
  // the codebooks as floats for the search on the CPU; f16 ones converted
  const uint32_t stages = h.mimi_n_q_semantic + h.mimi_n_q_acoustic;
  k.books.assign(stages, kyutai_stt_codebook{});
  for (uint32_t s = 0; s < stages; ++s) {
    // The stages are numbered through, the file's layers are not: with one semantic stage, s = 0
    // is layer 0 of rvq_first and s = 5 is layer 4 of rvq_rest.
    const bool first = s < h.mimi_n_q_semantic;
    const std::string name = core_gguf_format_name(first ? "mimi.quantizer.rvq_first.vq.layers.%u._codebook.embedding"
                                                         : "mimi.quantizer.rvq_rest.vq.layers.%u._codebook.embedding",
                                                   first ? s : s - h.mimi_n_q_semantic);
    const ggml_tensor* t = look.get(name, core_types_float, {cd, h.card});
    if (t == nullptr) return false;
    kyutai_stt_codebook& b = k.books[s];
    // Widened before multiplying, since the limits in usable() allow 2^16 times 2^20 values, which
    // overflows 32 bits.
    const size_t n = static_cast<size_t>(cd) * h.card;
    b.codes.resize(n);
    if (t->type == GGML_TYPE_F32) {
      ggml_backend_tensor_get(t, b.codes.data(), 0, n * sizeof(float));
    } else {
      std::vector<ggml_fp16_t> half(n);
      ggml_backend_tensor_get(t, half.data(), 0, n * sizeof(ggml_fp16_t));
      ggml_fp16_to_fp32_row(half.data(), b.codes.data(), static_cast<int64_t>(n));
    }
    // The squared length of each code, without a root: (3, 4) gives 25. With it a nearest-code
    // search can rank codes by this value minus twice the dot product, and need not subtract
    // vectors. The sum runs in double to lose less to rounding.
    b.norms.assign(h.card, 0.0f);
    for (uint32_t code = 0; code < h.card; ++code) {
      const float* v = b.codes.data() + static_cast<size_t>(code) * cd;
      double sum = 0.0;
      for (int64_t i = 0; i < cd; ++i) sum += static_cast<double>(v[i]) * v[i];
      b.norms[code] = static_cast<float>(sum);
    }
  }
  return true;
}

// Binds the language model's tensors with their shapes checked, then fills in the attention
// settings. Like lookup_codec it needs loaded weights, and on false it may leave the model half
// filled for the caller to free.
bool lookup_language_model(kyutai_stt_context* c) {
  const kyutai_stt_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kKyutaiTag};
  const int64_t D = h.dim;
  core_decoder_model& m = c->lm;
  // The input table has one row more than the output has classes: with text_card 8000 the ids 0 to
  // 8000 can be fed in, but only 0 to 7999 can be predicted.
  m.token_embd = look.get("lm.text_emb.weight", core_types_matrix, {D, int64_t{h.text_card} + 1});
  m.output_norm = look.get("lm.out_norm.alpha", core_types_f32, {D});
  m.output = look.get("lm.text_linear.weight", core_types_matrix, {D, h.text_card});
  // One table for each audio stream, again with one row beyond the card codes.
  c->audio_embeddings.assign(h.n_q, nullptr);
  for (uint32_t d = 0; d < h.n_q && look.ok; ++d)
    c->audio_embeddings[d] =
        look.get(core_gguf_format_name("lm.emb.%u.weight", d), core_types_matrix, {D, int64_t{h.card} + 1});
  if (!look.ok) return false;
  const ggml_tensor* in0 = core_gguf_try_tensor(look.tensors, "lm.transformer.layers.0.gating_in_w");
  // The gated feed-forward keeps its two halves in one matrix, so the hidden width is half the
  // rows: 11264 rows give 5632. As in the codec, layer 0 sets the width that the other layers must
  // match.
  const int64_t H = in0 && in0->ne[1] % 2 == 0 ? in0->ne[1] / 2 : -1;
  // Only an odd row count is reported here; a missing tensor is left to the required lookup in the
  // loop, which names it.
  if (in0 && H < 0) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kKyutaiTag, "gating_in_w must have an even number of rows");
    return false;
  }
  m.layers.assign(h.num_layers, core_decoder_layer{});
  for (uint32_t i = 0; i < h.num_layers && look.ok; ++i) {
    core_decoder_layer& L = m.layers[i];
    const std::string p = core_gguf_format_name("lm.transformer.layers.%u.", i);
    L.attn_norm = look.get(p + "norm1.alpha", core_types_f32, {D});
    L.attn.wqkv = look.get(p + "attn.qkv_w", core_types_matrix, {D, 3 * D});
    L.attn.wo = look.get(p + "attn.out_w", core_types_matrix, {D, D});
    L.ffn_norm = look.get(p + "norm2.alpha", core_types_f32, {D});
    L.gate_up = look.get(p + "gating_in_w", core_types_matrix, {D, 2 * H});
    L.down = look.get(p + "gating_out_w", core_types_matrix, {H, D});
  }
  if (!look.ok) return false;
  m.d_model = static_cast<int>(D);
  m.n_vocab_out = static_cast<int>(h.text_card);
  m.rms_eps = 1e-5f;
  const auto hd = static_cast<int32_t>(h.head_dim);
  core_attn_params& p = m.attn;
  // As many key and value heads as query heads, so nothing is shared and n_rep is 1.
  p.n_head = p.n_head_kv = static_cast<int32_t>(h.num_heads);
  p.head_dim = hd;
  p.n_rep = 1;
  p.rope_n_ctx_orig = 0;
  p.rope_freq_base = h.max_period;
  p.rope_beta_fast = 0.0f;
  p.rope_beta_slow = 0.0f;
  // The usual scaling by the root of the head size: 64 gives 0.125. heads_fit has made sure that
  // the head size is at least 2, so this cannot divide by zero.
  p.attn_scale = 1.0f / std::sqrt(static_cast<float>(hd));
  p.rope_mode = 0;  // adjacent pairs
  // Positions rotate the whole head, not a part of it.
  p.n_rot = hd;
  p.flash_attn = 1;
  return true;
}

}  // namespace

kyutai_stt_context_params kyutai_stt_context_default_params() { return kyutai_stt_context_params{}; }

// Also the way out for an open that failed at any step, so it must cope with members that were
// never set up. The cache and the packed weights go before the runtime, because they were
// allocated with its backends.
void kyutai_stt_free(kyutai_stt_context* c) {
  if (c == nullptr) return;
  core_kv_cache_free(c->kv);
  core_conv_pack_free(c->codec.pack);
  core_runtime_free(c->rt);
  delete c;
}

// Runs from cheap to costly: the keys are read and checked before a backend is started or weights
// are loaded, so a file with unusable settings is refused early. Null params mean the defaults;
// the struct is copied, so the caller need not keep it. The returned context is released with
// kyutai_stt_free.
kyutai_stt_context* kyutai_stt_init_from_file(const char* path, const kyutai_stt_context_params* params) {
  auto* c = new kyutai_stt_context;
  if (params) c->params = *params;
  if (c->params.n_threads < 1) c->params.n_threads = 4;
  // Every failure after the allocation must leave through here, or the context and what it already
  // holds would leak.
  auto fail = [&]() -> kyutai_stt_context* {
    kyutai_stt_free(c);
    return nullptr;
  };
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  if (meta == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kKyutaiTag, "failed to open '%s'", path ? path : "(null)");
    return fail();
  }
  read_keys(c->hp, meta);
  std::vector<std::string> tokens = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  // The settings and texts have been copied out by now, so the metadata can go before any of the
  // returns below.
  core_gguf_free(meta);
  const kyutai_stt_hparams& h = c->hp;
  if (!usable(h)) return fail();
  // Must follow usable(), which limits text_card to 2^20; before it a damaged key could ask for a
  // huge table. The extra entry matches the additional row of the text embedding.
  tokens.resize(static_cast<size_t>(h.text_card) + 1);  // missing texts stay empty, extra ones go
  c->tokens = std::move(tokens);
  if (!core_runtime_start(c->rt, kKyutaiTag, c->params.use_gpu, c->params.n_threads)) return fail();
  if (!core_runtime_load(c->rt, path, 0)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kKyutaiTag, "failed to load weights from '%s'", path);
    return fail();
  }
  // Has to come before the lookups, which size their layer lists by these two counts from the
  // file; usable() sets no limit on them.
  if (!core_runtime_layers_fit(c->rt, h.mimi_encoder_num_layers, h.num_layers)) return fail();
  // every weight a graph reads must be there: a missing one refuses the file here
  if (!lookup_codec(c) || !lookup_language_model(c)) return fail();
  // One budget serves both layer stacks, so the deeper one counts. Each audio stream adds 4: with
  // n_q 32 that is 128, and 384 with the fixed 256. The cap below keeps the scheduler's size
  // bounded.
  const int budget =
      core_graph_budget(std::max(h.mimi_encoder_num_layers, h.num_layers)) + 4 * static_cast<int>(h.n_q) + 256;
  if (!core_runtime_make_sched(c->rt, std::min(budget, 16384))) return fail();
  if (c->params.verbosity >= 1) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kKyutaiTag, "loaded %u mimi layers + %u LM layers, vocab %u, n_q=%u",
                   h.mimi_encoder_num_layers, h.num_layers, h.text_card, h.n_q);
    sonus_log_from(GGML_LOG_LEVEL_INFO, kKyutaiTag, "dim=%u, heads=%u, head_dim=%u, ffn_hidden=%u", h.dim, h.num_heads,
                   h.head_dim, h.ffn_hidden);
  }
  return c;
}

// Zero and negative widths become 1, so the stored width is at least one beam.
void kyutai_stt_set_beam_size(kyutai_stt_context* c, int32_t width) {
  if (c) c->params.beam_size = width <= 0 ? 1 : width;
}

// The text belongs to the context and must not be used after kyutai_stt_free. The id equal to
// text_card is valid too; an id whose text the file lacked gives an empty string, and only an id
// out of range gives null.
const char* kyutai_stt_token_text(const kyutai_stt_context* c, int32_t id) {
  if (c == nullptr || id < 0 || static_cast<size_t>(id) >= c->tokens.size()) return nullptr;
  return c->tokens[static_cast<size_t>(id)].c_str();
}

// Can be called again for another length: the old cache is freed first, so its contents are lost
// even when the new one cannot be made. Bad arguments return before that and leave the old cache
// alone.
bool kyutai_stt_kv_init(kyutai_stt_context* c, int32_t max_ctx) {
  if (c == nullptr || max_ctx < 1) return false;
  core_kv_cache_free(c->kv);
  const kyutai_stt_hparams& h = c->hp;
  return core_kv_cache_init(c->kv, c->rt, static_cast<int>(h.head_dim), max_ctx, static_cast<int>(h.num_heads),
                            static_cast<int>(h.num_layers), c->params.verbosity >= 2 ? 1 : 0);
}

namespace {

// Valid only for a pointer that open() returned, as the void pointer carries no type to check.
kyutai_stt_context* as(void* ctx) { return static_cast<kyutai_stt_context*>(ctx); }

// Starts from the defaults so that whatever the request does not set keeps a defined value. A
// failed load comes back as null.
void* open(const sonus_open_request& request) {
  kyutai_stt_context_params p = kyutai_stt_context_default_params();
  sonus_apply_open_request(request, p);
  return kyutai_stt_init_from_file(request.model_path, &p);
}

void close(void* ctx) { kyutai_stt_free(as(ctx)); }

// The session sets this family's own beam width on its own context.
const sonus::token_recipe kRecipe{
    [](void* c, int n) { kyutai_stt_set_beam_size(as(c), n); },
    [](void* c, const float* s, int n) { return kyutai_stt_transcribe(as(c), s, n); },
    [](void* c, int id) { return kyutai_stt_token_text(as(c), id); },
    sonus::TokenCleanup::kSentencePiece,
};

// The per-call options are not read here; the beam width reaches the context through the recipe's
// first callback.
sonus_result* transcribe(sonus_session& session, void* ctx, const float* samples, int n, const sonus_call&) {
  return sonus::run_token_recipe(session, ctx, samples, n, n, kRecipe);
}

// Builds the JSON by hand. The keys are literals and the values here are numbers, so no text from
// the model file needs escaping.
char* describe(void* ctx) {
  const kyutai_stt_context* c = as(ctx);
  const kyutai_stt_hparams& h = c->hp;
  std::string o = "{\"family\":\"kyutai_stt\",\"hparams\":{";
  const std::pair<const char*, uint32_t> ints[] = {
      {"dim", h.dim},
      {"num_heads", h.num_heads},
      {"num_layers", h.num_layers},
      {"text_card", h.text_card},
      {"card", h.card},
      {"n_q", h.n_q},
      {"existing_text_padding_id", h.existing_text_padding_id},
      {"mimi_encoder_dim", h.mimi_encoder_dim},
      {"mimi_encoder_num_heads", h.mimi_encoder_num_heads},
      {"mimi_encoder_num_layers", h.mimi_encoder_num_layers},
      {"mimi_codebook_dim", h.mimi_codebook_dim},
      {"mimi_n_q_semantic", h.mimi_n_q_semantic},
      {"mimi_n_q_acoustic", h.mimi_n_q_acoustic},
      {"ffn_hidden", h.ffn_hidden},
  };
  // Every entry ends in a comma, which is right only because the two floats always follow and
  // close the object.
  for (const auto& [k, v] : ints) o += sonus_format_string("\"%s\":%u,", k, v);
  // %g would print nan or inf, which JSON does not allow; usable() has already refused files where
  // either value is not finite.
  o += sonus_format_string("\"mimi_frame_rate\":%g,\"audio_delay_seconds\":%g},",
                           static_cast<double>(h.mimi_frame_rate), static_cast<double>(h.audio_delay_seconds));
  o += sonus_format_string("\"vocabulary\":%zu,\"tensors\":%zu,\"beam_size\":%d,", c->tokens.size(),
                           c->rt.weights.tensors.size(), c->params.beam_size);
  core_describe_backends(o, c->rt);
  o += "}";
  return core_describe_copy(o);
}

}  // namespace

// A const object at namespace scope is private to its source file by default; this declaration
// before the definition gives it external linkage, so that the engine's table can refer to it.
extern const sonus_family_ops kyutai_stt_family_ops;
const sonus_family_ops kyutai_stt_family_ops{
    .open = open, .close = close, .transcribe = transcribe, .describe = describe};
