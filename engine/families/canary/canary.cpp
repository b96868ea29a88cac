// canary model loading (keys, vocabulary, weights with their shapes checked, batch norm
// folded), the encoder, the cross-attention cache, the decoder step and the prompt.

#include <ggml-backend.h>

#include <algorithm>

#include "engine/core/sonus_log.h"
#include "engine/families/canary/canary_impl.h"

namespace {

constexpr const char* kTag = "canary";
// Upper bound on decoder layers, tested in load_model beside the tensor count, so a header cannot
// ask for more even when the file holds many tensors.
constexpr uint32_t kMaxLayers = 160;
constexpr int kDecoderNodes = 4096;

// The first entry is the per-layer prefix, whose %u takes the layer index, so layer 3's
// self-attention norm is looked up under decoder.layers.3.norm_sa. The rest are matched by
// position, so their order must stay.
const core_cross_decoder_names kDecoderNames{"decoder.layers.%u.", "norm_sa", "sa_q",  "sa_k",    "sa_v",
                                             "sa_out",             "norm_ca", "ca_q",  "ca_k",    "ca_v",
                                             "ca_out",             "norm_ff", "ff_in", "ff_out"};

// Each field's present value is passed as the fallback, so a key the file lacks leaves the default
// from canary_hparams standing. Nothing is checked here; load_model tests the ranges afterwards.
void read_keys(canary_hparams& h, const gguf_context* meta) {
  fastconformer_read_keys(meta, "canary.", "enc_n_layers", h);
  auto u32 = [&](const char* key, uint32_t& v) { v = core_gguf_get_u32(meta, (std::string("canary.") + key).c_str(), v); };
  u32("dec_n_layers", h.dec_n_layers);
  u32("vocab_size", h.vocab_size);
  u32("max_dec_ctx", h.max_dec_ctx);
  u32("frame_dur_cs", h.frame_dur_cs);
}

// Every tensor the graphs read is required, so a damaged model is refused at load.
bool bind(canary_context* c) {
  const canary_hparams& h = c->hp;
  // The lookup remembers failures in look.ok, so the decoder tensors can be requested in a row and
  // tested once below.
  core_tensor_lookup look{c->rt.weights.tensors, kTag};
  const int64_t d = h.d_model;
  if (!fastconformer_bind(look, h, c->enc, fastconformer_biases::required)) return false;
  core_cross_decoder& m = c->dec;
  auto norm = [&](const std::string& name) {
    return core_affine{look.get(name + ".weight", core_types_f32, {d}), look.get(name + ".bias", core_types_f32, {d})};
  };
  // The bias is looked up first with an open length because that length defines the vocabulary
  // size V, which the head and the embedding must then match. With a bias of 5000 values both must
  // be d × 5000.
  m.head.b = look.get("decoder.head.bias", core_types_f32, {-1});
  const int64_t V = m.head.b ? m.head.b->ne[0] : -1;
  m.head.w = look.get("decoder.head.weight", core_types_matrix, {d, V});
  m.embed = look.get("decoder.embed.weight", core_types_matrix, {d, V});
  m.positions = look.get("decoder.pos_enc", core_types_f32, {d, -1});
  m.embed_norm = norm("decoder.embed_ln");
  m.final_norm = norm("decoder.final_norm");
  // This return has to come before the position table is read below, since a failed lookup leaves
  // m.positions unusable.
  if (!look.ok || !core_cross_decoder_bind_layers(look, kDecoderNames, h.dec_n_layers, d, m.layers)) return false;
  m.d_model = d;
  m.n_heads = h.n_heads;
  m.head_dim = h.head_dim;
  m.eps = kFastConformerEps;
  // positions past either the cache or the position table cannot be fed
  c->n_positions = static_cast<int>(std::min<int64_t>(h.max_dec_ctx, m.positions->ne[1]));
  return true;
}

// Works from cheap to costly: the metadata alone is read and range-checked before the runtime
// starts and the weights are loaded. The weights need the backend in rt.main, and bind needs the
// loaded tensors, so the last three steps cannot be swapped. On false the context may be half
// filled; the caller frees it.
bool load_model(canary_context* c, const char* path) {
  gguf_context* meta = core_gguf_open_metadata(path);
  if (meta == nullptr) return false;
  canary_hparams& h = c->hp;
  read_keys(h, meta);
  c->vocab = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  // Reverse map for canary_token_id. If a text occurs twice in the vocabulary, the higher index
  // wins.
  for (size_t i = 0; i < c->vocab.size(); ++i) c->ids[c->vocab[i]] = static_cast<int>(i);
  // Taken before the metadata is freed. It bounds the layer counts below: every layer needs
  // tensors of its own, so a count above the file's total cannot be true.
  const auto n_tensors = static_cast<size_t>(gguf_get_n_tensors(meta));
  core_gguf_free(meta);
  if (!fastconformer_dims_usable(h, kTag, n_tensors)) return false;
  if (h.dec_n_layers > n_tensors || h.dec_n_layers > kMaxLayers || h.max_dec_ctx < 2 || h.max_dec_ctx > (1u << 16) ||
      h.frame_dur_cs > 100000) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kTag, "decoder dimensions out of range (dec_layers=%u max_ctx=%u frame_dur_cs=%u)",
                   h.dec_n_layers, h.max_dec_ctx, h.frame_dur_cs);
    return false;
  }
  if (!core_runtime_start(c->rt, kTag, c->params.use_gpu != 0, c->params.n_threads)) return false;
  if (!core_gguf_load_weights(path, c->rt.main, kTag, c->rt.weights)) return false;
  if (!bind(c)) return false;
  sonus_log(GGML_LOG_LEVEL_INFO, "canary: vocab=%u  d_model=%u  enc_layers=%u  dec_layers=%u  heads=%u  ff=%u  max_ctx=%u\n",
            h.vocab_size, h.d_model, h.n_layers, h.dec_n_layers, h.n_heads, h.ff_dim, h.max_dec_ctx);
  return true;
}

}  // namespace

// Accepts null, a context whose loading stopped half way, and a state from canary_state_new. The
// caches were allocated through the runtime, so they go before it.
void canary_free(canary_context* c) {
  if (c == nullptr) return;
  core_cross_kv_free(c->cross);
  core_kv_cache_free(c->kv);
  core_runtime_free(c->rt);
  delete c;
}

canary_context* canary_init_from_file(const char* path, parakeet_context_params params) {
  if (path == nullptr) return nullptr;
  auto* c = new canary_context;
  c->params = params;
  if (c->params.n_threads < 1) c->params.n_threads = 4;
  // Every failure after the allocation leaves through here, so the partly built context is
  // released and the caller sees only null.
  auto fail = [&]() -> canary_context* {
    sonus_log(GGML_LOG_LEVEL_ERROR, "canary: failed to load '%s'\n", path);
    canary_free(c);
    return nullptr;
  };
  if (!load_model(c, path)) return fail();
  // the shared fold takes f32 and f16 depthwise weights alike
  if (!fastconformer_fold_all(c->enc.layers, c->hp.d_model, kFastConformerEps, kTag)) return fail();
  if (!core_runtime_make_sched(c->rt, fastconformer_graph_nodes(c->hp.n_layers))) return fail();
  return c;
}

const std::vector<std::string>& canary_vocab(const canary_context* c) { return c->owner ? c->owner->vocab : c->vocab; }

// A state shares the model and has its own runtime, self-attention cache and cross-attention
// cache. The copied enc and dec refer to the owner's weight tensors, and the vocabulary stays with
// the owner, so the owner must outlive its states. The beam size is not copied.
canary_context* canary_state_new(canary_context* c) {
  auto* s = new canary_context;
  s->owner = c;
  s->params = c->params;
  s->hp = c->hp;
  s->enc = c->enc;
  s->dec = c->dec;
  s->n_positions = c->n_positions;
  if (!core_runtime_fork(s->rt, c->rt)) {
    canary_free(s);
    return nullptr;
  }
  return s;
}

void canary_set_beam_size(canary_context* c, int n) {
  if (c) c->beam_size = n >= 1 ? n : 1;
}

// Matches the whole text exactly and returns -1 for null or unknown text. A state has an empty ids
// map, so the question is passed to its owner.
int canary_token_id(const canary_context* c, const char* text) {
  if (c == nullptr || text == nullptr) return -1;
  if (c->owner) return canary_token_id(c->owner, text);
  const auto it = c->ids.find(text);
  return it == c->ids.end() ? -1 : it->second;
}

std::vector<float> canary_compute_mel(canary_context* c, const float* samples, int n, int* n_frames) {
  *n_frames = 0;
  if (c->enc.fb == nullptr || c->enc.window == nullptr) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "canary: missing preprocessor.fb / window\n");
    return {};
  }
  const canary_hparams& h = c->hp;
  const core_mel_params p =
      fastconformer_mel_params(static_cast<int>(h.n_fft), static_cast<int>(h.hop_length),
                               static_cast<int>(h.win_length), static_cast<int>(h.n_mels), c->params.n_threads);
  return fastconformer_features(c->enc.fb, c->enc.window, samples, n, p, n_frames);
}

std::vector<float> canary_run_encoder(canary_context* c, const float* features, int width, int T, int* T_enc) {
  return fastconformer_run_encoder(c->rt, fastconformer_settings(c->enc, c->hp, false), features, width, T, T_enc);
}

// Projects the encoder output into each decoder layer's cross-attention keys and values, once per
// utterance and before canary_decoder_step, which refuses to run unless the cache has one entry
// per layer. After false the cache may be partly written and must not be decoded from.
bool canary_cross_kv_compute(canary_context* c, const float* enc, int T_enc) {
  const canary_hparams& h = c->hp;
  const std::vector<core_cross_decoder_layer>& layers = c->dec.layers;
  if (!core_cross_kv_alloc(c->cross, c->rt.main, layers.size(), h.head_dim, T_enc, h.n_heads)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "canary: cross-kv alloc failed\n");
    return false;
  }
  // a layer left unwritten would be read as keys and values: any failure ends the call
  for (size_t l = 0; l < layers.size(); ++l) {
    // One small graph per layer, so the working memory covers a single layer's projections however
    // deep the decoder is.
    core_graph g(c->rt, 64);
    ggml_tensor* x = core_graph_in(g.ctx, GGML_TYPE_F32, "enc_in", h.d_model, T_enc);
    auto heads = [&](const core_affine& w) {
      // With 8 heads of 128 and 50 frames, the 1024 × 50 projection becomes 128 × 8 × 50 and is
      // then permuted to 128 × 50 × 8, each head's frames together.
      ggml_tensor* y = ggml_reshape_3d(g.ctx, core_linear(g.ctx, x, w), h.head_dim, h.n_heads, T_enc);
      return ggml_cont(g.ctx, ggml_permute(g.ctx, y, 0, 2, 1, 3));  // [head_dim, T′, heads]
    };
    core_graph_out(g.gf, heads(layers[l].ca_k), "CK");
    core_graph_out(g.gf, heads(layers[l].ca_v), "CV");
    // fail_cross_layer makes the layer with that index fail without computing; a negative value
    // matches none.
    const bool forced = static_cast<int>(l) == c->fail_cross_layer;
    if (forced || !core_runtime_compute(c->rt, g.gf, {{"enc_in", enc, static_cast<size_t>(T_enc) * h.d_model * sizeof(float)}},
                                        "cross-kv")) {
      if (forced) sonus_log(GGML_LOG_LEVEL_ERROR, "canary: cross-kv graph compute failed\n");
      return false;
    }
    // Must happen inside the loop, while this layer's graph still holds its results.
    core_cross_kv_store(c->cross, l, ggml_graph_get_tensor(g.gf, "CK"), ggml_graph_get_tensor(g.gf, "CV"));
  }
  return true;
}

// Feeds n tokens at positions n_past to n_past + n - 1 and returns the logits of the last one, or
// an empty vector on failure. The caller passes n_past itself, so it can step back and overwrite
// later rows.
std::vector<float> canary_decoder_step(canary_context* c, const int32_t* ids, int n, int n_past) {
  const canary_hparams& h = c->hp;
  // a cache that cannot be allocated fails the call (core_kv_cache_init has said why); the
  // steps read only the rows they wrote, so the rows never reached take no memory
  if (!core_kv_cache_init(c->kv, c->rt, static_cast<int>(h.head_dim), static_cast<int>(h.max_dec_ctx),
                          static_cast<int>(h.n_heads), static_cast<int>(h.dec_n_layers), c->params.verbosity, false))
    return {};
  // With 1024 positions and n_past 1020, four tokens still fit and five are refused.
  if (n < 1 || n_past < 0 || n_past + n > c->n_positions || c->cross.k.size() != c->dec.layers.size()) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "canary: decoder positions %d..%d outside the model's %d\n", n_past, n_past + n - 1,
              c->n_positions);
    return {};
  }
  // The size comes from the bound tensor, not the vocab_size key, because it is the real extent of
  // the embedding rows and of the logits.
  const int64_t V = c->dec.head.b->ne[0];
  for (int i = 0; i < n; ++i)
    if (ids[i] < 0 || ids[i] >= V) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "canary: token id %d outside the vocabulary\n", ids[i]);
      return {};
    }
  core_graph g(c->rt, kDecoderNodes);
  core_cross_decoder_graph(g.ctx, g.gf, c->dec, c->kv, c->cross, n, n_past, c->capture);
  const core_cross_decoder_inputs inputs(ids, n, n_past);
  switch (core_runtime_run(c->rt, g.gf, inputs.list, "decoder")) {
    case core_compute_status::alloc_failed:
      sonus_log(GGML_LOG_LEVEL_ERROR, "canary: decoder alloc failed\n");
      return {};
    case core_compute_status::compute_failed:
      sonus_log(GGML_LOG_LEVEL_ERROR, "canary: decoder compute failed\n");
      return {};
    case core_compute_status::ok: break;
  }
  c->kv.n_past = n_past + n;  // what a branch snapshot holds
  // Only single-token steps are captured; a prompt fed in one call leaves captured as it was.
  if (c->capture && n == 1) core_cross_decoder_take_capture(g.gf, c->capture_T, c->capture_heads, c->captured);
  std::vector<float> logits(static_cast<size_t>(V));
  ggml_tensor* out = ggml_graph_get_tensor(g.gf, "logits");
  // The graph yields a row of V logits per token, and only the last is copied. For n = 3 and V =
  // 5000 the read starts 10000 floats in.
  ggml_backend_tensor_get(out, logits.data(), static_cast<size_t>(n - 1) * V * sizeof(float), V * sizeof(float));
  return logits;
}

// Builds the eight control tokens that precede the transcript. Languages are given bare, so "en"
// becomes <|en|>. One unknown token empties the whole result, so a shortened prompt is never
// returned.
std::vector<int32_t> canary_build_prompt(const canary_context* c, const std::string& source, const std::string& target,
                                         bool punctuation) {
  const std::string src = "<|" + source + "|>", tgt = "<|" + target + "|>";
  // The order is part of the prompt: source language before target, then the punctuation choice.
  const std::string texts[8] = {"<|startofcontext|>", "<|startoftranscript|>",  "<|emo:undefined|>", src, tgt,
                                punctuation ? "<|pnc|>" : "<|nopnc|>", "<|notimestamp|>", "<|nodiarize|>"};
  std::vector<int32_t> ids;
  for (const std::string& t : texts) {
    const int id = canary_token_id(c, t.c_str());
    if (id < 0) {
      sonus_log(GGML_LOG_LEVEL_ERROR,
                "canary: prompt contains an unknown token: '%s' (vocab_size=%d, src='%s', tgt='%s', punc=%d)\n",
                t.c_str(), static_cast<int>(canary_vocab(c).size()), src.c_str(), tgt.c_str(), punctuation ? 1 : 0);
      return {};
    }
    ids.push_back(id);
  }
  return ids;
}
