// parakeet model loading: keys with their defaults, vocabulary, backends, weights with their
// shapes checked against the keys (the host decoders read rows of those widths), the batch
// norm folded into the depthwise convolutions, the decoder choice, and the host copies of
// the decoder weights.

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_log.h"
#include "engine/families/parakeet/parakeet_impl.h"

namespace {

// Each key falls back to the value already in the struct, so the defaults live in parakeet_hparams
// and an absent key leaves its field as it was.
void read_keys(parakeet_hparams& h, const gguf_context* meta) {
  fastconformer_read_keys(meta, "parakeet.", "n_layers", h);
  auto u32 = [&](const char* key, uint32_t& v) {
    v = core_gguf_get_u32(meta, (std::string("parakeet.") + key).c_str(), v);
  };
  h.xscaling = core_gguf_get_bool(meta, "parakeet.xscaling", h.xscaling);
  u32("pred_hidden", h.pred_hidden);
  u32("pred_layers", h.pred_layers);
  u32("joint_hidden", h.joint_hidden);
  u32("vocab_size", h.vocab_size);
  u32("blank_id", h.blank_id);
  u32("n_tdt_durations", h.n_tdt_durations);
  u32("frame_dur_cs", h.frame_dur_cs);
  // Here the fallback is a literal false: a CTC head has to be announced by the file. Its
  // vocabulary size is read only in that case.
  h.has_ctc = core_gguf_get_bool(meta, "parakeet.has_ctc", false);
  if (h.has_ctc) u32("ctc_vocab_size", h.ctc_vocab_size);
}

// Runs on the keys alone, before a backend is started or a weight is loaded. The bounds keep the
// later arithmetic in range: with pred_hidden at most 65536, the 4 * H gate rows come to 262144
// and fit an int, and blank_id + 1 cannot wrap.
bool usable(const parakeet_hparams& h, size_t n_tensors) {
  if (!fastconformer_dims_usable(h, kParakeetTag, n_tensors)) return false;
  constexpr uint32_t kMost = 1u << 16;
  if (h.pred_hidden < 1 || h.pred_hidden > kMost || h.joint_hidden < 1 || h.joint_hidden > kMost ||
      h.blank_id >= (1u << 24) || h.frame_dur_cs > 100000) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kParakeetTag,
                   "decoder dimensions out of range (pred=%u joint=%u blank=%u frame_dur_cs=%u)", h.pred_hidden,
                   h.joint_hidden, h.blank_id, h.frame_dur_cs);
    return false;
  }
  // the duration table has five entries
  if (h.n_tdt_durations > kParakeetMaxDurations) {
    // The TDT decoder uses the index of the best duration logit directly as an index into that
    // table, so a larger count would read past its end. Zero is accepted and means no duration
    // logits.
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kParakeetTag, "n_tdt_durations=%u exceeds the %d known durations",
                   h.n_tdt_durations, kParakeetMaxDurations);
    return false;
  }
  // The CTC decoder passes the vocabulary size minus one to the greedy search, so a size of zero
  // would turn into -1.
  if (h.has_ctc && (h.ctc_vocab_size < 1 || h.ctc_vocab_size >= (1u << 24))) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kParakeetTag, "ctc_vocab_size=%u out of range", h.ctc_vocab_size);
    return false;
  }
  return true;
}

// Points the model at its tensors and checks their shapes against the keys. A -1 leaves a
// dimension open. Failed lookups accumulate in look.ok and are judged once near the end, so
// pointers used before that point are tested for null first.
bool bind(parakeet_context* c) {
  parakeet_model& m = c->model;
  const parakeet_hparams& h = m.hp;
  core_tensor_lookup look{c->rt.weights.tensors, kParakeetTag};
  const int64_t d = h.d_model, H = h.pred_hidden, J = h.joint_hidden;
  if (!fastconformer_bind(look, h, m.enc, fastconformer_biases::optional)) return false;

  m.embed = look.get("decoder.embed.weight", core_types_matrix, {H, -1});
  // The decoders feed the blank id to the predictor as their first token, so the table needs a row
  // for it as well: a blank_id of 1024 takes 1025 rows.
  if (m.embed && m.embed->ne[1] < int64_t{h.blank_id} + 1) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kParakeetTag, "decoder.embed.weight has %lld rows, blank_id+1=%u are read",
                   static_cast<long long>(m.embed->ne[1]), h.blank_id + 1);
    return false;
  }
  // There is room for two layers, and further ones are not bound. With pred_layers at 1 the second
  // set stays null, which the predictor cache allows for.
  const uint32_t n_lstm = std::min<uint32_t>(h.pred_layers, 2);
  for (uint32_t l = 0; l < n_lstm; ++l) {
    // The order here is a contract with parakeet_predictor_step, which picks the arrays by index:
    // weights at 0 and 1, biases at 2 and 3.
    const char* parts[4] = {"w_ih", "w_hh", "b_ih", "b_hh"};
    for (int i = 0; i < 4; ++i) {
      const std::string name = core_gguf_format_name("decoder.lstm.%u.", l) + parts[i];
      // The four gates are stacked in one matrix, hence 4 * H rows of H values: a hidden size of
      // 640 needs 2560 rows.
      m.lstm[l][i] = i < 2 ? look.get(name, core_types_matrix, {H, 4 * H}) : look.get(name, core_types_float, {4 * H});
    }
  }
  m.joint_enc_w = look.get("joint.enc.weight", core_types_matrix, {d, J});
  m.joint_enc_b = look.get("joint.enc.bias", core_types_float, {J});
  m.joint_pred_w = look.get("joint.pred.weight", core_types_matrix, {H, J});
  m.joint_pred_b = look.get("joint.pred.bias", core_types_float, {J});
  m.joint_out_b = look.get("joint.out.bias", core_types_float, {-1});
  // The joint's output width comes from the bias, and the weight must then agree with it. If the
  // bias is absent, V is -1 and the load is refused below.
  const int64_t V = m.joint_out_b ? m.joint_out_b->ne[0] : -1;
  m.joint_out_w = look.get("joint.out.weight", core_types_matrix, {J, V});
  if (!look.ok) return false;
  // The decoders read blank_id + 1 token logits followed by the duration logits: a blank of 1024
  // with five durations needs 1030 values. A wider output passes here and only draws a warning
  // when decoding.
  const int64_t need = int64_t{h.blank_id} + 1 + h.n_tdt_durations;
  if (V < need) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kParakeetTag,
                   "joint output of %lld values, blank_id+1+n_tdt_durations=%lld are read", static_cast<long long>(V),
                   static_cast<long long>(need));
    return false;
  }
  return true;
}

// An announced head whose tensors are absent is not an error: the flag is cleared and loading
// continues. Tensors that are present with the wrong shape do refuse the file.
bool bind_ctc(parakeet_context* c) {
  parakeet_model& m = c->model;
  parakeet_hparams& h = m.hp;
  if (!h.has_ctc) return true;
  const auto& tensors = c->rt.weights.tensors;
  if (!core_gguf_try_tensor(tensors, "ctc.weight") || !core_gguf_try_tensor(tensors, "ctc.bias")) {
    sonus_log(GGML_LOG_LEVEL_WARN, "parakeet: has_ctc=true but ctc tensors missing \xE2\x80\x94 falling back to TDT\n");
    // Cleared in the shared hyperparameters because parakeet_init_from_file consults the flag
    // afterwards when it chooses the decoder.
    h.has_ctc = false;
    return true;
  }
  core_tensor_lookup look{tensors, kParakeetTag};
  // read on the host at every CTC decode, so they must hold what the keys say
  m.ctc_w = look.get("ctc.weight", core_types_float, {h.d_model, h.ctc_vocab_size});
  m.ctc_b = look.get("ctc.bias", core_types_float, {h.ctc_vocab_size});
  if (!look.ok) return false;
  sonus_log(GGML_LOG_LEVEL_INFO, "parakeet: CTC head loaded (vocab=%u)\n", h.ctc_vocab_size);
  return true;
}

// On failure it simply returns false, and whatever was already started is released by the caller
// through parakeet_free.
bool load_model(parakeet_context* c, const char* path) {
  gguf_context* meta = core_gguf_open_metadata(path);
  if (meta == nullptr) return false;
  parakeet_hparams& h = c->model.hp;
  read_keys(h, meta);
  // Tokens and tensor count have to be taken before the metadata is freed. An empty list leaves
  // the vocabulary untouched.
  std::vector<std::string> tokens = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  if (!tokens.empty()) c->vocab = std::move(tokens);
  const auto n_tensors = static_cast<size_t>(gguf_get_n_tensors(meta));
  core_gguf_free(meta);
  if (!usable(h, n_tensors)) return false;
  // The weights are loaded onto rt.main, so the runtime must be running before they are read.
  if (!core_runtime_start(c->rt, kParakeetTag, c->params.use_gpu != 0, c->n_threads)) return false;
  if (!core_gguf_load_weights(path, c->rt.main, kParakeetTag, c->rt.weights)) return false;
  if (!bind(c) || !bind_ctc(c)) return false;
  sonus_log(GGML_LOG_LEVEL_INFO, "parakeet: vocab=%u  d_model=%u  n_layers=%u  n_heads=%u  ff=%u  pred=%u  joint=%u\n",
            h.vocab_size, h.d_model, h.n_layers, h.n_heads, h.ff_dim, h.pred_hidden, h.joint_hidden);
  return true;
}

}  // namespace

// Only the presence of the variable counts, so setting it to 0 also turns the output on.
bool parakeet_debug() { return std::getenv("PARAKEET_DEBUG") != nullptr; }

parakeet_context_params parakeet_context_default_params() {
  const auto hw = static_cast<unsigned>(ggml_cpu_cores_available());
  parakeet_context_params p{};
  // At most four threads: 16 cores give 4 and 2 cores give 2, while an unknown count of 0 is taken
  // as 4.
  p.n_threads = static_cast<int32_t>(std::min(hw == 0 ? 4u : hw, 4u));
  p.flag = 0;
  p.verbosity = 1;
  p.use_gpu = 1;
  return p;
}

// Also the cleanup for a context that failed halfway through loading. The runtime has to go first,
// since it is a member of the object being deleted.
void parakeet_free(parakeet_context* c) {
  if (c == nullptr) return;
  core_runtime_free(c->rt);
  delete c;
}

parakeet_context* parakeet_init_from_file(const char* path, parakeet_context_params params) {
  if (path == nullptr) return nullptr;
  auto* c = new parakeet_context;
  c->params = params;
  c->n_threads = params.n_threads < 1 ? 4 : params.n_threads;
  auto fail = [&]() -> parakeet_context* {
    sonus_log(GGML_LOG_LEVEL_ERROR, "parakeet: failed to load '%s'\n", path);
    parakeet_free(c);
    return nullptr;
  };
  if (!load_model(c, path)) return fail();
  parakeet_model& m = c->model;
  // Folding works on the bound layer tensors, so it can only follow a successful load_model, and
  // it comes before the scheduler is made.
  if (!fastconformer_fold_all(m.enc.layers, m.hp.d_model, kFastConformerEps, kParakeetTag)) return fail();
  // has_ctc may have been cleared while binding. A one-layer model whose CTC tensors are absent
  // therefore skips this branch and is refused by the next check.
  if (m.hp.pred_layers < 2 && m.hp.has_ctc) {
    c->use_ctc = true;
    sonus_log(GGML_LOG_LEVEL_INFO,
              "parakeet: single-LSTM predictor + CTC head detected \xE2\x86\x92 defaulting to CTC decode\n");
  }
  // the transducer runs two LSTM layers; without the second there is nothing to decode with
  if (m.hp.pred_layers < 2 && !c->use_ctc) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "parakeet: pred_layers=%u without a CTC head cannot be decoded\n",
              m.hp.pred_layers);
    return fail();
  }
  if (!core_runtime_make_sched(c->rt, fastconformer_graph_nodes(m.hp.n_layers))) return fail();
  return c;
}

// Copies a tensor from whichever backend holds it into host floats. F32 is read straight into the
// result, while other types go through a raw byte buffer and are then converted. The tensor must
// not be null.
std::vector<float> parakeet_tensor_to_floats(const ggml_tensor* t) {
  const auto n = static_cast<size_t>(t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3]);
  std::vector<float> out(n);
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
    return out;
  }
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  if (t->type == GGML_TYPE_F16) {
    ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(raw.data()), out.data(), static_cast<int64_t>(n));
  } else {
    ggml_get_type_traits(t->type)->to_float(raw.data(), out.data(), static_cast<int64_t>(n));
  }
  return out;
}

void parakeet_cache_predictor(parakeet_context* c) {
  parakeet_pred_cache& p = c->pred;
  // The copy is made once per context, on the first transducer decode. The flag is set only after
  // the arrays are complete.
  if (p.filled) return;
  const parakeet_model& m = c->model;
  p.embed = parakeet_tensor_to_floats(m.embed);
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < 4; ++i)
      if (m.lstm[l][i]) p.lstm[l][i] = parakeet_tensor_to_floats(m.lstm[l][i]);
  p.H = static_cast<int>(m.hp.pred_hidden);
  p.filled = true;
  if (parakeet_debug()) {
    const size_t H = static_cast<size_t>(p.H), row = m.hp.blank_id;
    double l2 = 0, top = 0;
    for (size_t i = 0; i < H; ++i) {
      const double v = p.embed[row * H + i];
      l2 += v * v;
      top = std::max(top, std::abs(v));
    }
    sonus_log(GGML_LOG_LEVEL_INFO,
              "parakeet: embed[blank=%d]  L2=%.4f  max|.|=%.4f  (NeMo padding_idx \xE2\x86\x92 expect ~0)\n",
              static_cast<int>(row), std::sqrt(l2), top);
  }
}

// Filled once, like the predictor cache, so that a joint step touches host memory only.
void parakeet_cache_joint(parakeet_context* c) {
  parakeet_joint_cache& j = c->joint;
  if (j.filled) return;
  const parakeet_model& m = c->model;
  j.enc_w = parakeet_tensor_to_floats(m.joint_enc_w);
  j.enc_b = parakeet_tensor_to_floats(m.joint_enc_b);
  j.pred_w = parakeet_tensor_to_floats(m.joint_pred_w);
  j.pred_b = parakeet_tensor_to_floats(m.joint_pred_b);
  j.out_w = parakeet_tensor_to_floats(m.joint_out_w);
  j.out_b = parakeet_tensor_to_floats(m.joint_out_b);
  j.J = static_cast<int>(m.hp.joint_hidden);
  j.d_model = static_cast<int>(m.hp.d_model);
  j.H = static_cast<int>(m.hp.pred_hidden);
  // Taken from the bias itself and not from the keys, which is what lets the decoders compare the
  // real width with the expected one.
  j.V = static_cast<int>(j.out_b.size());
  j.filled = true;
}
