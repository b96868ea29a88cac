// firered-asr model loading: keys, tensors with their shapes checked (a file the graphs
// could not run is refused here), the vocabulary, the normalisation statistics, and the
// session's row operations.

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/families/firered_asr/firered_asr_impl.h"

namespace {

// Loads an encoder-decoder speech model from a GGUF file into a context and offers it to the
// engine as a table of session operations. Loading runs in a fixed order: start the runtime, read
// the keys, check their ranges, load the weights, bind tensors to their roles, size the
// vocabulary, make the scheduler. A step that fails releases the context and gives null. The bound
// tensors belong to the runtime's weights and last as long as it does. The table here gives the
// shared decoder this file's tensor names, with the layer number in place of %u.
const core_cross_decoder_names kDecoderNames{"dec.%u.",  "sattn_norm", "sattn.w_qs", "sattn.w_ks", "sattn.w_vs",
                                             "sattn.fc", "xattn_norm", "xattn.w_qs", "xattn.w_ks", "xattn.w_vs",
                                             "xattn.fc", "mlp_norm",   "mlp.w_1",    "mlp.w_2"};

// The two arrays are parallel: a new key needs its field at the same place in the other one. The
// value already in h is the fallback for a missing key, and the trip through uint32_t keeps a
// negative fallback, as -1 becomes 4294967295 and then -1 again.
void read_keys(firered_hparams& h, const gguf_context* meta) {
  int32_t* fields[] = {&h.d_model, &h.n_head, &h.d_inner,   &h.n_layers_enc, &h.n_layers_dec,
                       &h.idim,    &h.odim,   &h.subsample, &h.kernel_size,  &h.pe_maxlen,
                       &h.sos_id,  &h.eos_id, &h.blank_id,  &h.pad_id,       &h.n_head_dec};
  const char* keys[] = {"d_model", "n_head", "d_inner",   "n_layers_enc", "n_layers_dec",
                        "idim",    "odim",   "subsample", "kernel_size",  "pe_maxlen",
                        "sos_id",  "eos_id", "blank_id",  "pad_id",       "n_head_dec"};
  for (size_t i = 0; i < std::size(keys); ++i) {
    const std::string key = std::string("firered.") + keys[i];
    *fields[i] = static_cast<int32_t>(core_gguf_get_u32(meta, key.c_str(), static_cast<uint32_t>(*fields[i])));
  }
  // A file without a decoder head count shares the encoder's. This has to follow the loop, when
  // both values are known.
  if (h.n_head_dec == 0) h.n_head_dec = h.n_head;
  // The range check has not run yet, so a head count of 0 can reach this line and must not be
  // divided by.
  h.head_dim = h.n_head > 0 ? h.d_model / h.n_head : 0;
}

// Widths the graphs divide by or reshape with, and counts that size allocations, must be
// real before any weight is read.
bool usable(const firered_hparams& h, size_t n_tensors) {
  // Both ends are included.
  auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
  if (h.idim != kFireredMels) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kFireredTag, "idim=%d, but the front end gives %d features", h.idim,
                   kFireredMels);
    return false;
  }
  // The order of the tests matters: each head count is known to be at least 1 before it is used as
  // a divisor. With d_model=512, 8 heads pass with 64 values each, and 7 heads fail because 1 is
  // left over. An odd kernel has a centre frame, so it can be padded equally on both sides.
  if (!in(h.d_model, 1, 1 << 16) || !in(h.n_head, 1, h.d_model) || h.d_model % h.n_head != 0 ||
      !in(h.n_head_dec, 1, h.d_model) || h.d_model % h.n_head_dec != 0 || !in(h.kernel_size, 1, 4095) ||
      h.kernel_size % 2 == 0 || !in(h.odim, 1, 1 << 24) || !in(h.pe_maxlen, 1, 1 << 24) ||
      !in(h.n_layers_enc, 0, 1 << 16) || !in(h.n_layers_dec, 0, 1 << 16)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kFireredTag,
                   "model dimensions out of range (d_model=%d n_head=%d n_head_dec=%d kernel_size=%d odim=%d "
                   "pe_maxlen=%d layers=%d+%d)",
                   h.d_model, h.n_head, h.n_head_dec, h.kernel_size, h.odim, h.pe_maxlen, h.n_layers_enc,
                   h.n_layers_dec);
    return false;
  }
  // A layer needs tensors of its own, so a count above the file's total cannot be real. Refusing
  // it here keeps bind_encoder from allocating a layer array for it. Negative counts were refused
  // above, so the casts keep their values.
  if (static_cast<size_t>(h.n_layers_enc) > n_tensors || static_cast<size_t>(h.n_layers_dec) > n_tensors) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kFireredTag, "layer counts (enc %d, dec %d) exceed the file's %zu tensors",
                   h.n_layers_enc, h.n_layers_dec, n_tensors);
    return false;
  }
  return true;
}

// A pointwise convolution stored as a matrix or with a kernel dimension of 1.
ggml_tensor* pointwise(core_tensor_lookup& look, const std::string& name, int64_t in, int64_t out) {
  // This first look only chooses which shape to ask for. ggml_n_dims drops trailing dimensions of
  // 1 but not leading ones, so a kernel of [1, 512, 1024] counts as 3 and a matrix of [512, 1024]
  // as 2. A missing tensor falls through to the second request, which deals with its absence.
  const ggml_tensor* t = core_gguf_try_tensor(look.tensors, name.c_str());
  if (t && ggml_n_dims(t) == 3) return look.get(name, core_types_matrix, {1, in, out});
  return look.get(name, core_types_matrix, {in, out});
}

// d values, stored flat or as one row per head.
ggml_tensor* channel_vector(core_tensor_lookup& look, const std::string& name, int64_t d) {
  // The shape is left open and the total is checked instead: for d=512 and 8 heads, both 512
  // values and 64 x 8 are accepted.
  ggml_tensor* t = look.get(name, core_types_f32, {-1, -1});
  if (t && ggml_nelements(t) != d) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kFireredTag, "tensor '%s' has %lld values, expected %lld", name.c_str(),
                   static_cast<long long>(ggml_nelements(t)), static_cast<long long>(d));
    // Callers store the returned pointer without testing it, so clearing the flag is what makes
    // the load fail.
    look.ok = false;
    return nullptr;
  }
  return t;
}

// Failures gather in look.ok instead of ending the function at once, and the flag is tested after
// the front part, before each layer and at the end. The pointers stored up to then may be null, so
// the context must not be used after a false return.
bool bind_encoder(firered_asr_context* c, core_tensor_lookup& look) {
  const firered_hparams& h = c->hp;
  const int64_t d = h.d_model, C = kFireredChannels;
  c->conv0_w = look.get("enc.preproc.conv.0.weight", core_types_float, {3, 3, 1, C});
  // The final false marks a tensor as optional: its absence leaves a null pointer and the load
  // goes on. Biases of the convolutions, projections and norms are treated this way.
  c->conv0_b = look.get("enc.preproc.conv.0.bias", core_types_f32, {C}, false);
  c->conv2_w = look.get("enc.preproc.conv.2.weight", core_types_float, {3, 3, C, C});
  c->conv2_b = look.get("enc.preproc.conv.2.bias", core_types_f32, {C}, false);
  c->proj = {look.get("enc.preproc.out.weight", core_types_matrix, {kFireredSubWidth, d}),
             look.get("enc.preproc.out.bias", core_types_f32, {d}, false)};
  // The row count is open because a longer table is accepted. The check below asks for one row per
  // relative offset: pe_maxlen=5000 covers offsets -4999 to 4999, which is 9999 rows.
  c->enc_pe = look.get("enc.pe.pe", core_types_float, {d, -1});
  // the positional window of pe_maxlen frames must lie inside the table
  if (c->enc_pe && c->enc_pe->ne[1] < 2 * int64_t{h.pe_maxlen} - 1) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kFireredTag, "enc.pe.pe has %lld rows, pe_maxlen=%d needs %lld",
                   static_cast<long long>(c->enc_pe->ne[1]), h.pe_maxlen, 2 * static_cast<long long>(h.pe_maxlen) - 1);
    look.ok = false;
  }
  if (!look.ok) return false;
  auto norm = [&](const std::string& name) {
    return core_affine{look.get(name + ".weight", core_types_f32, {d}),
                       look.get(name + ".bias", core_types_f32, {d}, false)};
  };
  // The array gets its final size before the loop, so the reference L taken inside it is not moved
  // by growth.
  c->enc.assign(static_cast<size_t>(h.n_layers_enc), firered_enc_layer{});
  // Testing look.ok here ends the loop after the first faulty layer, so one systematic mismatch is
  // not repeated for the rest.
  for (int32_t i = 0; i < h.n_layers_enc && look.ok; ++i) {
    firered_enc_layer& L = c->enc[static_cast<size_t>(i)];
    const std::string b = "enc." + std::to_string(i) + ".";
    auto ffn = [&](core_conformer_ffn& f, const std::string& g) {
      // The inner width comes from the first matrix itself and not from the d_inner key, and the
      // other tensors must agree with it. With d=512 and a first matrix of [512, 2048], its bias
      // needs 2048 values and the second matrix must be [2048, 512]. If the first matrix is
      // missing the width stays open at -1, and the required lookup below fails the load.
      const ggml_tensor* up = core_gguf_try_tensor(look.tensors, (g + ".net.1.weight").c_str());
      const int64_t ff = up && up->ne[1] > 0 ? up->ne[1] : -1;
      const core_affine n = norm(g + ".net.0");
      f = {n.w,
           n.b,
           look.get(g + ".net.1.weight", core_types_matrix, {d, ff}),
           look.get(g + ".net.1.bias", core_types_f32, {ff}, false),
           look.get(g + ".net.4.weight", core_types_matrix, {ff, d}),
           look.get(g + ".net.4.bias", core_types_f32, {d}, false)};
    };
    ffn(L.ffn1, b + "ffn1");
    const std::string a = b + "mhsa";
    L.ln_q = norm(a + ".ln_q");
    L.ln_k = norm(a + ".ln_k");
    L.ln_v = norm(a + ".ln_v");
    L.w_qs = look.get(a + ".w_qs.weight", core_types_matrix, {d, d});
    L.w_ks = look.get(a + ".w_ks.weight", core_types_matrix, {d, d});
    L.w_vs = look.get(a + ".w_vs.weight", core_types_matrix, {d, d});
    L.fc = look.get(a + ".fc.weight", core_types_matrix, {d, d});
    L.lin_pos = look.get(a + ".lin_pos.weight", core_types_matrix, {d, d});
    // The two position biases may be stored flat or per head, so they are checked by their number
    // of values.
    L.pos_bias_u = channel_vector(look, a + ".pos_bias_u", d);
    L.pos_bias_v = channel_vector(look, a + ".pos_bias_v", d);
    core_conformer_conv& cv = L.conv;
    const core_affine pre = norm(b + "conv.pre_ln");
    cv.norm_w = pre.w;
    cv.norm_b = pre.b;
    // The first pointwise step doubles the channels to 2d, and the depthwise step takes d: the
    // gate between them halves the width again. The second pointwise step therefore maps d to d.
    cv.up_w = pointwise(look, b + "conv.pw1.weight", d, 2 * d);
    // Depthwise: one filter of kernel_size values for each of the d channels, hence the 1 in the
    // middle.
    cv.dw_w = look.get(b + "conv.dw.weight", core_types_float, {h.kernel_size, 1, d});
    // the running statistics are not used: the module normalises each frame
    const core_affine bn = norm(b + "conv.bn");
    cv.dw_norm_w = bn.w;
    cv.dw_norm_b = bn.b;
    cv.down_w = pointwise(look, b + "conv.pw2.weight", d, d);
    ffn(L.ffn2, b + "ffn2");
    L.ln = norm(b + "ln");
  }
  return look.ok;
}

// Settles which ways of decoding the model has. The embedding and output projection are optional,
// and the CTC matrix becomes required exactly when they or the decoder layers are absent, so a
// model with neither way is refused.
bool bind_decoder(firered_asr_context* c, core_tensor_lookup& look) {
  const firered_hparams& h = c->hp;
  const int64_t d = h.d_model, V = h.odim;
  ggml_tensor* emb = look.get("dec.emb.weight", core_types_matrix, {d, V}, false);
  ggml_tensor* prj = look.get("dec.prj.weight", core_types_matrix, {d, V}, false);
  // look.ok is part of the test so that a lookup that failed does not count as a usable decoder.
  c->has_decoder = look.ok && emb && prj && h.n_layers_dec >= 1;
  c->ctc = {look.get("ctc.weight", core_types_matrix, {d, V}, !c->has_decoder),
            look.get("ctc.bias", core_types_f32, {V}, false)};
  // A CTC-only model ends here with true. Its start token is not checked, because nothing is fed
  // to a decoder.
  if (!look.ok || !c->has_decoder) return look.ok;
  // The start token is the first row read from the embedding, so its id must lie inside the table.
  if (h.sos_id < 0 || h.sos_id >= h.odim) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kFireredTag, "sos_id=%d is outside the vocabulary of %d", h.sos_id, h.odim);
    return false;
  }
  core_cross_decoder& m = c->dec;
  m.embed = emb;
  // The number of rows is left open: firered_asr_decoder_begin extends a table that is too short
  // for a search.
  m.positions = look.get("dec.pe.pe", core_types_float, {d, -1});
  m.final_norm = {look.get("dec.norm_out.weight", core_types_f32, {d}),
                  look.get("dec.norm_out.bias", core_types_f32, {d})};
  m.head = {prj, nullptr};
  m.d_model = d;
  m.n_heads = h.n_head_dec;
  // The decoder's own head count is used, not h.head_dim, which follows the encoder. With d=512, 8
  // encoder heads give 64 and 4 decoder heads give 128.
  m.head_dim = d / h.n_head_dec;
  m.eps = kFireredEps;
  // Token embeddings are multiplied by the square root of the width, about 22.6 for d=512.
  m.embed_scale = std::sqrt(static_cast<float>(d));
  m.embed_norm_on = false;
  m.ffn_gelu = true;
  return look.ok &&
         core_cross_decoder_bind_layers(look, kDecoderNames, static_cast<uint32_t>(h.n_layers_dec), d, m.layers, false);
}

// Runs after usable() has accepted the keys, since the decoder part divides by n_head_dec and the
// encoder part allocates by layer count.
bool bind(firered_asr_context* c) {
  core_tensor_lookup look{c->rt.weights.tensors, kFireredTag};
  if (!bind_encoder(c, look) || !bind_decoder(c, look)) return false;
  // both statistics or neither; read once, the front end applies them on the host
  const ggml_tensor* mean = look.get("cmvn.mean", core_types_f32, {kFireredMels}, false);
  const ggml_tensor* std = look.get("cmvn.std", core_types_f32, {kFireredMels}, false);
  if (!look.ok) return false;
  // With one of the two missing, both vectors stay empty, and describe() reports "cmvn" as false
  // from that.
  if (mean && std) {
    c->cmvn_mean.resize(kFireredMels);
    c->cmvn_std.resize(kFireredMels);
    ggml_backend_tensor_get(mean, c->cmvn_mean.data(), 0, kFireredMels * sizeof(float));
    ggml_backend_tensor_get(std, c->cmvn_std.data(), 0, kFireredMels * sizeof(float));
  }
  if (c->params.verbosity >= 2)
    for (const char* name : {"dec.emb.weight", "dec.prj.weight", "ctc.weight", "cmvn.mean", "cmvn.std"})
      if (core_gguf_try_tensor(c->rt.weights.tensors, name) == nullptr)
        sonus_log(GGML_LOG_LEVEL_INFO, "firered_asr: tensor '%s' not found\n", name);
  return true;
}

}  // namespace

firered_asr_context_params firered_asr_context_default_params() { return firered_asr_context_params{}; }

// Also serves a context that failed halfway through loading. The search state goes first because
// its buffers were allocated on the runtime's backends, which the next call releases.
void firered_asr_free(firered_asr_context* c) {
  if (c == nullptr) return;
  firered_asr_decoder_end(c);
  core_runtime_free(c->rt);
  delete c;
}

firered_asr_context* firered_asr_init_from_file(const char* path, firered_asr_context_params params) {
  auto* c = new firered_asr_context;
  c->params = params;
  c->beam_size = params.beam_size;
  const int threads = params.n_threads < 1 ? 4 : params.n_threads;
  const bool info = params.verbosity > 0;
  // The single way out on failure: whatever the context holds so far is released. The metadata is
  // not part of the context and has to be freed separately.
  auto fail = [&]() -> firered_asr_context* {
    firered_asr_free(c);
    return nullptr;
  };
  if (info)
    sonus_log(GGML_LOG_LEVEL_INFO, "firered_asr: init start (verbosity=%d, use_gpu=%d, threads=%d)\n", params.verbosity,
              params.use_gpu ? 1 : 0, params.n_threads);
  // The runtime comes before the file because the weights are loaded onto its CPU backend.
  if (!core_runtime_start(c->rt, kFireredTag, params.use_gpu, threads, true)) return fail();
  if (info)
    sonus_log(GGML_LOG_LEVEL_INFO, "firered_asr: backend ready (compute=%s, weights=CPU)\n",
              c->rt.main == c->rt.cpu ? "CPU" : "GPU");
  // A null path takes the same error route as a file that cannot be opened.
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  if (meta == nullptr) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "firered_asr: failed to open '%s'\n", path ? path : "");
    return fail();
  }
  read_keys(c->hp, meta);
  const auto n_tensors = static_cast<size_t>(gguf_get_n_tensors(meta));
  // The texts are copied out as strings, so the metadata can be freed on the next line, before the
  // first check that may leave the function.
  std::vector<std::string> tokens = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  core_gguf_free(meta);
  // Must come before the weights and bind(): a file with impossible dimensions is refused before
  // its tensors are read.
  if (!usable(c->hp, n_tensors)) return fail();
  if (info) sonus_log(GGML_LOG_LEVEL_INFO, "firered_asr: loading weights to CPU (Q4_K SIMD decoder)...\n");
  if (!core_gguf_load_weights(path, c->rt.cpu, kFireredTag, c->rt.weights)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "firered_asr: failed to load weights from '%s'\n", path);
    return fail();
  }
  if (!bind(c)) return fail();
  // odim is now bounded by the output tensors' shapes, so the vocabulary is too
  tokens.resize(std::min(tokens.size(), static_cast<size_t>(c->hp.odim)));
  c->vocab = std::move(tokens);
  // Together the two resizes make the vocabulary exactly odim long. With odim=10, a list of 12
  // loses its last 2 and a list of 8 gains 2 empty texts, so an id below odim has an entry.
  c->vocab.resize(static_cast<size_t>(c->hp.odim));
  // The 64-bit sum keeps the two layer counts from overflowing when added.
  if (!core_runtime_make_sched(c->rt, core_graph_budget(int64_t{c->hp.n_layers_enc} + c->hp.n_layers_dec)))
    return fail();
  if (info)
    sonus_log(GGML_LOG_LEVEL_INFO, "firered_asr: loaded %d enc + %d dec layers, vocab %d, d_model %d\n",
              c->hp.n_layers_enc, c->hp.n_layers_dec, c->hp.odim, c->hp.d_model);
  return c;
}

// Takes effect at the next search, which reads the field when it starts. The size given at load is
// stored unclamped, and firered_asr_search raises it to at least 1 itself.
void firered_asr_set_beam_size(firered_asr_context* c, int n) {
  if (c) c->beam_size = n < 1 ? 1 : n;
}

// The pointer is borrowed from the context and ends with it. An id that was padded in at load
// gives an empty string, not null.
const char* firered_asr_token_text(firered_asr_context* c, int id) {
  if (c == nullptr || id < 0 || static_cast<size_t>(id) >= c->vocab.size()) return nullptr;
  return c->vocab[static_cast<size_t>(id)].c_str();
}

// Takes over the malloc'd text from firered_asr_run and copies the ids and probabilities into C
// arrays. Text from the CTC head or a small vocabulary comes without ids, so count is then 0 and
// both arrays are null.
sonus_token_result* firered_asr_transcribe(firered_asr_context* c, const float* samples, int n) {
  std::vector<int32_t> ids;
  std::vector<float> probs;
  char* text = firered_asr_run(c, samples, n, ids, probs);
  if (text == nullptr) return nullptr;
  auto* r = static_cast<sonus_token_result*>(std::calloc(1, sizeof(sonus_token_result)));
  if (r == nullptr) {
    // The result does not exist yet, so the text has no other owner and must be freed here; from
    // the assignment below on, it belongs to the result.
    std::free(text);
    return nullptr;
  }
  r->text = text;
  r->count = static_cast<int>(ids.size());
  // malloc(0) may return null, which the test below would take for a failed allocation.
  if (r->count > 0) {
    r->ids = static_cast<int*>(std::malloc(ids.size() * sizeof(int)));
    r->probs = static_cast<float*>(std::malloc(probs.size() * sizeof(float)));
    if (r->ids == nullptr || r->probs == nullptr) {
      // calloc left the unset pointers null, so a result with one array missing can be released in
      // the usual way.
      sonus_token_result_free(r);
      return nullptr;
    }
    // firered_asr_run adds an id and a probability in pairs, so both arrays have count entries.
    std::memcpy(r->ids, ids.data(), ids.size() * sizeof(int));
    std::memcpy(r->probs, probs.data(), probs.size() * sizeof(float));
  }
  return r;
}

namespace {

firered_asr_context* as(void* c) { return static_cast<firered_asr_context*>(c); }

// Options the request does not mark as given keep the family's defaults. The beam size is not
// taken from the request: it starts at its default and is changed through the recipe's first
// callback.
void* open(const sonus_open_request& request) {
  firered_asr_context_params p = firered_asr_context_default_params();
  if (request.has_threads) p.n_threads = request.n_threads;
  if (request.has_verbosity) p.verbosity = request.verbosity;
  if (request.has_use_gpu) p.use_gpu = request.use_gpu;
  return firered_asr_init_from_file(request.model_path, p);
}

void close(void* ctx) { firered_asr_free(as(ctx)); }

// The entries are matched by position, so their order must follow the recipe's declaration.
const sonus::token_recipe kRecipe{
    [](void* c, int n) { firered_asr_set_beam_size(as(c), n); },
    [](void* c, const float* s, int n) { return firered_asr_transcribe(as(c), s, n); },
    [](void* c, int id) { return firered_asr_token_text(as(c), id); },
    sonus::TokenCleanup::kSentencePiece,
};

sonus_result* transcribe(sonus_session& session, void* ctx, const float* samples, int n, const sonus_call&) {
  return sonus::run_token_recipe(session, ctx, samples, n, n, kRecipe);
}

// Builds the JSON text by hand and returns a malloc'd copy that the caller frees, or null for a
// null context or a failed allocation. The beam size shown is the current one, not the one given
// at load.
char* describe(void* ctx) {
  const firered_asr_context* c = as(ctx);
  if (c == nullptr) return nullptr;
  const firered_hparams& h = c->hp;
  std::string o = "{\"family\":\"firered_asr\",\"hparams\":{";
  const std::pair<const char*, int32_t> ints[] = {{"d_model", h.d_model},
                                                  {"n_head", h.n_head},
                                                  {"n_head_dec", h.n_head_dec},
                                                  {"d_inner", h.d_inner},
                                                  {"n_layers_enc", h.n_layers_enc},
                                                  {"n_layers_dec", h.n_layers_dec},
                                                  {"idim", h.idim},
                                                  {"odim", h.odim},
                                                  {"subsample", h.subsample},
                                                  {"kernel_size", h.kernel_size},
                                                  {"pe_maxlen", h.pe_maxlen},
                                                  {"sos_id", h.sos_id},
                                                  {"eos_id", h.eos_id},
                                                  {"blank_id", h.blank_id},
                                                  {"pad_id", h.pad_id}};
  for (size_t i = 0; i < std::size(ints); ++i)
    o += sonus_format_string("%s\"%s\":%d", i ? "," : "", ints[i].first, ints[i].second);
  o += sonus_format_string("},\"vocabulary\":%zu,\"tensors\":%zu,\"beam_size\":%d,\"decoder\":%s,\"ctc\":%s,",
                           c->vocab.size(), c->rt.weights.tensors.size(), c->beam_size,
                           c->has_decoder ? "true" : "false", c->ctc.w ? "true" : "false");
  o += sonus_format_string("\"cmvn\":%s,\"absent\":[", c->cmvn_mean.empty() ? "false" : "true");
  bool first = true;
  // These are the tensors a model may lack, so their absence is information for the reader and not
  // an error.
  for (const char* name : {"dec.emb.weight", "dec.prj.weight", "ctc.weight", "ctc.bias", "cmvn.mean", "cmvn.std"})
    if (core_gguf_try_tensor(c->rt.weights.tensors, name) == nullptr) {
      o += sonus_format_string("%s\"%s\"", first ? "" : ",", name);  // plain names: nothing to escape
      first = false;
    }
  o += sonus_format_string("],\"backends\":{\"main\":\"%s\",\"weights\":\"%s\",\"threads\":%d}}",
                           ggml_backend_name(c->rt.main), ggml_backend_name(c->rt.cpu), c->rt.n_threads);
  // One more byte holds the terminating zero, which the copy below takes from c_str().
  char* out = static_cast<char*>(std::malloc(o.size() + 1));
  if (out) std::memcpy(out, o.c_str(), o.size() + 1);
  return out;
}

}  // namespace

// A const object at namespace scope is local to its source file in C++. This declaration gives the
// table external linkage so that other files can refer to it.
extern const sonus_family_ops firered_asr_family_ops;
const sonus_family_ops firered_asr_family_ops{
    .open = open, .close = close, .transcribe = transcribe, .describe = describe};
