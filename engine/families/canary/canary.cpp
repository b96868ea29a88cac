// canary model loading (keys, vocabulary, weights with their shapes checked, batch norm
// folded), the encoder, the cross-attention cache, the decoder step and the prompt.

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>

#include "engine/core/attention.h"
#include "engine/core/conformer.h"
#include "engine/core/decoder.h"
#include "engine/core/sonus_log.h"
#include "engine/families/canary/canary_impl.h"

namespace {

constexpr const char* kTag = "canary";
constexpr float kEps = 1e-5f;
constexpr uint32_t kMaxLayers = 160;
constexpr int kDecoderNodes = 4096;

int encoder_nodes(uint32_t n_layers) { return std::max(8192, core_graph_budget(n_layers)); }

void read_keys(canary_hparams& h, const gguf_context* meta) {
  auto u32 = [&](const char* key, uint32_t& v) { v = core_gguf_get_u32(meta, (std::string("canary.") + key).c_str(), v); };
  u32("sample_rate", h.sample_rate);
  u32("n_mels", h.n_mels);
  u32("n_fft", h.n_fft);
  u32("win_length", h.win_length);
  u32("hop_length", h.hop_length);
  u32("d_model", h.d_model);
  u32("enc_n_layers", h.enc_n_layers);
  u32("dec_n_layers", h.dec_n_layers);
  u32("n_heads", h.n_heads);
  u32("head_dim", h.head_dim);
  u32("ff_dim", h.ff_dim);
  u32("subsampling_factor", h.subsampling_factor);
  u32("subsampling_channels", h.subsampling_channels);
  u32("conv_kernel", h.conv_kernel);
  u32("vocab_size", h.vocab_size);
  u32("max_dec_ctx", h.max_dec_ctx);
  u32("frame_dur_cs", h.frame_dur_cs);
}

fastconformer_block_params block_params(const canary_hparams& h) {
  return {static_cast<int32_t>(h.d_model), static_cast<int32_t>(h.n_heads), static_cast<int32_t>(h.head_dim),
          static_cast<int32_t>(h.conv_kernel), kEps};
}

// Every tensor the graphs read is required, so a damaged model is refused at load.
bool bind(canary_context* c) {
  const canary_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kTag};
  const int64_t d = h.d_model;
  c->fb = look.get("preprocessor.fb", core_types_f32, {h.n_fft / 2 + 1, h.n_mels}, false);
  c->window = look.get("preprocessor.window", core_types_f32, {h.win_length}, false);
  fastconformer_bind_pre(look, h.n_mels, h.subsampling_channels, d, c->pre);
  c->enc.assign(h.enc_n_layers, fastconformer_layer{});
  for (uint32_t l = 0; l < h.enc_n_layers && look.ok; ++l) fastconformer_bind_layer(look, l, block_params(h), c->enc[l]);
  if (!look.ok) return false;
  auto vec = [&](const std::string& name) { return canary_linear{look.get(name + ".weight", core_types_f32, {d}),
                                                                  look.get(name + ".bias", core_types_f32, {d})}; };
  auto linear = [&](const std::string& name, int64_t in, int64_t out) {
    return canary_linear{look.get(name + ".weight", core_types_matrix, {in, out}),
                         look.get(name + ".bias", core_types_f32, {out})};
  };
  c->head.b = look.get("decoder.head.bias", core_types_f32, {-1});
  const int64_t V = c->head.b ? c->head.b->ne[0] : -1;
  c->head.w = look.get("decoder.head.weight", core_types_matrix, {d, V});
  c->embed = look.get("decoder.embed.weight", core_types_matrix, {d, V});
  c->pos_enc = look.get("decoder.pos_enc", core_types_f32, {d, -1});
  c->embed_ln = vec("decoder.embed_ln");
  c->final_norm = vec("decoder.final_norm");
  const ggml_tensor* up = core_gguf_try_tensor(look.tensors, "decoder.layers.0.ff_in.weight");
  const int64_t ff = up && up->ne[1] >= 1 ? up->ne[1] : -1;
  c->dec.assign(h.dec_n_layers, canary_decoder_layer{});
  for (uint32_t l = 0; l < h.dec_n_layers && look.ok; ++l) {
    const std::string b = core_gguf_format_name("decoder.layers.%u.", l);
    canary_decoder_layer& L = c->dec[l];
    L.norm_sa = vec(b + "norm_sa");
    L.sa_q = linear(b + "sa_q", d, d);
    L.sa_k = linear(b + "sa_k", d, d);
    L.sa_v = linear(b + "sa_v", d, d);
    L.sa_out = linear(b + "sa_out", d, d);
    L.norm_ca = vec(b + "norm_ca");
    L.ca_q = linear(b + "ca_q", d, d);
    L.ca_k = linear(b + "ca_k", d, d);
    L.ca_v = linear(b + "ca_v", d, d);
    L.ca_out = linear(b + "ca_out", d, d);
    L.norm_ff = vec(b + "norm_ff");
    L.ff_in = linear(b + "ff_in", d, ff);
    L.ff_out = linear(b + "ff_out", ff, d);
  }
  if (!look.ok) return false;
  // positions past either the cache or the position table cannot be fed
  c->n_positions = static_cast<int>(std::min<int64_t>(h.max_dec_ctx, c->pos_enc->ne[1]));
  return true;
}

bool load_model(canary_context* c, const char* path) {
  gguf_context* meta = core_gguf_open_metadata(path);
  if (meta == nullptr) return false;
  canary_hparams& h = c->hp;
  read_keys(h, meta);
  c->vocab = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  for (size_t i = 0; i < c->vocab.size(); ++i) c->ids[c->vocab[i]] = static_cast<int>(i);
  const auto n_tensors = static_cast<size_t>(gguf_get_n_tensors(meta));
  core_gguf_free(meta);
  if (!fastconformer_dims_usable({h.n_mels, h.n_fft, h.win_length, h.hop_length, h.d_model, h.enc_n_layers, h.n_heads,
                                  h.head_dim, h.subsampling_channels, h.conv_kernel},
                                 kTag, n_tensors, kMaxLayers))
    return false;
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
            h.vocab_size, h.d_model, h.enc_n_layers, h.dec_n_layers, h.n_heads, h.ff_dim, h.max_dec_ctx);
  return true;
}

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, const canary_linear& n) {
  return core_layer_norm(ctx, x, n.w, n.b, kEps);
}
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, const canary_linear& l) { return core_linear(ctx, x, l.w, l.b); }
// [d, n] → [head_dim, n, heads]
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, int64_t hd, int64_t H) {
  return ggml_permute(ctx, ggml_reshape_3d(ctx, x, hd, H, x->ne[1]), 0, 2, 1, 3);
}

}  // namespace

void canary_free(canary_context* c) {
  if (c == nullptr) return;
  if (c->cross.buffer) ggml_backend_buffer_free(c->cross.buffer);
  if (c->cross.ctx) ggml_free(c->cross.ctx);
  core_kv_cache_free(c->kv);
  core_runtime_free(c->rt);
  delete c;
}

canary_context* canary_init_from_file(const char* path, parakeet_context_params params) {
  if (path == nullptr) return nullptr;
  auto* c = new canary_context;
  c->params = params;
  if (c->params.n_threads < 1) c->params.n_threads = 4;
  auto fail = [&]() -> canary_context* {
    sonus_log(GGML_LOG_LEVEL_ERROR, "canary: failed to load '%s'\n", path);
    canary_free(c);
    return nullptr;
  };
  if (!load_model(c, path)) return fail();
  // the shared fold takes f32 and f16 depthwise weights alike
  if (!fastconformer_fold_all(c->enc, c->hp.d_model, kEps, kTag)) return fail();
  if (!core_runtime_make_sched(c->rt, encoder_nodes(c->hp.enc_n_layers))) return fail();
  return c;
}

void canary_set_beam_size(canary_context* c, int n) {
  if (c) c->beam_size = n >= 1 ? n : 1;
}

int canary_token_id(const canary_context* c, const char* text) {
  if (c == nullptr || text == nullptr) return -1;
  const auto it = c->ids.find(text);
  return it == c->ids.end() ? -1 : it->second;
}

std::vector<float> canary_compute_mel(canary_context* c, const float* samples, int n, int* n_frames) {
  *n_frames = 0;
  if (c->fb == nullptr || c->window == nullptr) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "canary: missing preprocessor.fb / window\n");
    return {};
  }
  const canary_hparams& h = c->hp;
  const core_mel_params p =
      fastconformer_mel_params(static_cast<int>(h.n_fft), static_cast<int>(h.hop_length),
                               static_cast<int>(h.win_length), static_cast<int>(h.n_mels), c->params.n_threads);
  return fastconformer_features(c->fb, c->window, samples, n, p, n_frames);
}

std::vector<float> canary_run_encoder(canary_context* c, const float* features, int width, int T, int* T_enc) {
  const canary_hparams& h = c->hp;
  const fastconformer_encoder_spec e{&c->pre,  &c->enc,  block_params(h),
                                     h.subsampling_channels, h.n_mels, false, encoder_nodes(h.enc_n_layers)};
  return fastconformer_run_encoder(c->rt, e, features, width, T, T_enc);
}

bool canary_cross_kv_compute(canary_context* c, const float* enc, int T_enc) {
  const canary_hparams& h = c->hp;
  canary_cross_kv& cross = c->cross;
  if (cross.buffer) ggml_backend_buffer_free(cross.buffer);
  if (cross.ctx) ggml_free(cross.ctx);
  cross = canary_cross_kv{};
  const size_t L = c->dec.size();
  ggml_init_params ip{(2 * L + 8) * ggml_tensor_overhead(), nullptr, true};
  cross.ctx = ggml_init(ip);
  if (cross.ctx == nullptr) return false;
  for (size_t l = 0; l < L; ++l) {
    cross.k.push_back(ggml_new_tensor_3d(cross.ctx, GGML_TYPE_F16, h.head_dim, T_enc, h.n_heads));
    cross.v.push_back(ggml_new_tensor_3d(cross.ctx, GGML_TYPE_F16, h.head_dim, T_enc, h.n_heads));
  }
  cross.buffer = ggml_backend_alloc_ctx_tensors(cross.ctx, c->rt.main);
  if (cross.buffer == nullptr) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "canary: cross-kv alloc failed\n");
    return false;
  }
  const size_t count = static_cast<size_t>(h.head_dim) * static_cast<size_t>(T_enc) * h.n_heads;
  std::vector<float> host(count);
  std::vector<ggml_fp16_t> half(count);
  // a layer left unwritten would be read as keys and values: any failure ends the call
  for (size_t l = 0; l < L; ++l) {
    core_graph g(c->rt, 64);
    ggml_tensor* x = core_graph_in(g.ctx, GGML_TYPE_F32, "enc_in", h.d_model, T_enc);
    core_graph_out(g.gf, ggml_cont(g.ctx, heads(g.ctx, linear(g.ctx, x, c->dec[l].ca_k), h.head_dim, h.n_heads)), "CK");
    core_graph_out(g.gf, ggml_cont(g.ctx, heads(g.ctx, linear(g.ctx, x, c->dec[l].ca_v), h.head_dim, h.n_heads)), "CV");
    const bool forced = static_cast<int>(l) == c->fail_cross_layer;
    if (forced || !core_runtime_compute(c->rt, g.gf, {{"enc_in", enc, static_cast<size_t>(T_enc) * h.d_model * sizeof(float)}},
                                        "cross-kv")) {
      if (forced) sonus_log(GGML_LOG_LEVEL_ERROR, "canary: cross-kv graph compute failed\n");
      return false;
    }
    for (auto [name, to] : {std::pair{"CK", cross.k[l]}, std::pair{"CV", cross.v[l]}}) {
      ggml_backend_tensor_get(ggml_graph_get_tensor(g.gf, name), host.data(), 0, count * sizeof(float));
      ggml_fp32_to_fp16_row(host.data(), half.data(), static_cast<int64_t>(count));
      ggml_backend_tensor_set(to, half.data(), 0, count * sizeof(ggml_fp16_t));
    }
  }
  return true;
}

std::vector<float> canary_decoder_step(canary_context* c, const int32_t* ids, int n, int n_past) {
  const canary_hparams& h = c->hp;
  const int64_t hd = h.head_dim, H = h.n_heads, d = h.d_model;
  // a cache that cannot be allocated fails the call (core_kv_cache_init has said why)
  if (!core_kv_cache_init(c->kv, c->rt, static_cast<int>(hd), static_cast<int>(h.max_dec_ctx), static_cast<int>(H),
                          static_cast<int>(h.dec_n_layers), c->params.verbosity))
    return {};
  if (n < 1 || n_past < 0 || n_past + n > c->n_positions || c->cross.k.size() != c->dec.size()) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "canary: decoder positions %d..%d outside the model's %d\n", n_past, n_past + n - 1,
              c->n_positions);
    return {};
  }
  const int64_t V = c->head.b->ne[0];
  for (int i = 0; i < n; ++i)
    if (ids[i] < 0 || ids[i] >= V) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "canary: token id %d outside the vocabulary\n", ids[i]);
      return {};
    }
  core_graph g(c->rt, kDecoderNodes);
  ggml_context* ctx = g.ctx;
  ggml_tensor* embd = core_graph_in(ctx, GGML_TYPE_I32, "embd", n);
  ggml_tensor* position = core_graph_in(ctx, GGML_TYPE_I32, "position", n);
  ggml_tensor* mask = n >= 2 ? core_graph_in(ctx, GGML_TYPE_F16, "sa_mask", n_past + n, n) : nullptr;
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, c->embed, embd), ggml_get_rows(ctx, c->pos_enc, position));
  x = norm(ctx, x, c->embed_ln);
  const core_attn_params ap = core_mha_params(static_cast<int>(H), static_cast<int>(hd));
  core_attn_inputs in;
  in.mask = mask;
  in.k_cache = c->kv.k;
  in.v_cache = c->kv.v;
  in.n_past = n_past;
  in.n_kv = n_past + n;
  in.indices = position;
  for (size_t l = 0; l < c->dec.size(); ++l) {
    const canary_decoder_layer& L = c->dec[l];
    in.layer = static_cast<int>(l);
    core_attn_weights aw;
    aw.wq = L.sa_q.w;
    aw.bq = L.sa_q.b;
    aw.wk = L.sa_k.w;
    aw.bk = L.sa_k.b;
    aw.wv = L.sa_v.w;
    aw.bv = L.sa_v.b;
    aw.wo = L.sa_out.w;
    aw.bo = L.sa_out.b;
    x = ggml_add(ctx, x, core_attn_block(ctx, g.gf, norm(ctx, x, L.norm_sa), aw, in, ap));
    ggml_tensor* q = heads(ctx, linear(ctx, norm(ctx, x, L.norm_ca), L.ca_q), hd, H);
    ggml_tensor* o = ggml_flash_attn_ext(ctx, q, c->cross.k[l], c->cross.v[l], nullptr, ap.attn_scale, 0.0f, 0.0f);
    x = ggml_add(ctx, x, linear(ctx, ggml_reshape_2d(ctx, o, d, n), L.ca_out));
    if (c->capture && n == 1 && l + 1 == c->dec.size())
      core_graph_out(g.gf, ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, c->cross.k[l], q), nullptr, ap.attn_scale, 0.0f),
             "ca_attn_w");  // [T′, 1, heads]
    x = ggml_add(ctx, x, linear(ctx, ggml_relu(ctx, linear(ctx, norm(ctx, x, L.norm_ff), L.ff_in)), L.ff_out));
  }
  core_graph_out(g.gf, linear(ctx, norm(ctx, x, c->final_norm), c->head), "logits");

  std::vector<int32_t> positions(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = n_past + i;
  std::vector<core_graph_input> inputs = {{"embd", ids, static_cast<size_t>(n) * sizeof(int32_t)},
                                          {"position", positions.data(), positions.size() * sizeof(int32_t)}};
  const std::vector<ggml_fp16_t> causal = n >= 2 ? core_causal_mask(n_past, n) : std::vector<ggml_fp16_t>{};
  if (n >= 2) inputs.push_back({"sa_mask", causal.data(), causal.size() * sizeof(ggml_fp16_t)});
  switch (core_runtime_run(c->rt, g.gf, inputs, "decoder")) {
    case core_compute_status::alloc_failed:
      sonus_log(GGML_LOG_LEVEL_ERROR, "canary: decoder alloc failed\n");
      return {};
    case core_compute_status::compute_failed:
      sonus_log(GGML_LOG_LEVEL_ERROR, "canary: decoder compute failed\n");
      return {};
    case core_compute_status::ok: break;
  }
  c->kv.n_past = n_past + n;  // what a branch snapshot holds
  if (c->capture && n == 1) {
    if (ggml_tensor* a = ggml_graph_get_tensor(g.gf, "ca_attn_w")) {
      c->capture_T = static_cast<int>(a->ne[0]);
      c->capture_heads = static_cast<int>(a->ne[2]);
      std::vector<float> row(static_cast<size_t>(ggml_nelements(a)));
      ggml_backend_tensor_get(a, row.data(), 0, row.size() * sizeof(float));
      c->captured.push_back(std::move(row));
    }
  }
  std::vector<float> logits(static_cast<size_t>(V));
  ggml_tensor* out = ggml_graph_get_tensor(g.gf, "logits");
  ggml_backend_tensor_get(out, logits.data(), static_cast<size_t>(n - 1) * V * sizeof(float), V * sizeof(float));
  return logits;
}

std::vector<int32_t> canary_build_prompt(const canary_context* c, const std::string& source, const std::string& target,
                                         bool punctuation) {
  const std::string src = "<|" + source + "|>", tgt = "<|" + target + "|>";
  const std::string texts[8] = {"<|startofcontext|>", "<|startoftranscript|>",  "<|emo:undefined|>", src, tgt,
                                punctuation ? "<|pnc|>" : "<|nopnc|>", "<|notimestamp|>", "<|nodiarize|>"};
  std::vector<int32_t> ids;
  for (const std::string& t : texts) {
    const int id = canary_token_id(c, t.c_str());
    if (id < 0) {
      sonus_log(GGML_LOG_LEVEL_ERROR,
                "canary: prompt contains an unknown token: '%s' (vocab_size=%d, src='%s', tgt='%s', punc=%d)\n",
                t.c_str(), static_cast<int>(c->vocab.size()), src.c_str(), tgt.c_str(), punctuation ? 1 : 0);
      return {};
    }
    ids.push_back(id);
  }
  return ids;
}
