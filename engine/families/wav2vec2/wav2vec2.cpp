// wav2vec2 model loading with its checks, greedy decoding, and the family's session and
// logits operations.

#include "engine/families/wav2vec2/wav2vec2.h"

#include <ggml-cpu.h>

#include <cmath>
#include <string>

#include "engine/core/ctc.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/core/sonus_session.h"
#include "engine/families/wav2vec2/wav2vec2_impl.h"

namespace {

// Turns a GGUF file into a ready wav2vec2_context and CTC logits into text tokens, and offers both
// to the engine through two operation tables. Loading has a fixed order: read_keys fills hp,
// usable vets it, the backend starts, the weights load, bind fills the tensor pointers, and the
// scheduler comes last. Each step relies on the ones before it, and load frees a record that fails
// one of them. Transcription runs wav2vec2_forward, decodes its logits greedily, and turns frame
// numbers into seconds through the product of the convolution strides.
constexpr const char* kTag = "wav2vec2";
// Bounds on file values that set the number of graph nodes. Each taken alone stays below 16384:
// 256 layers at about 50 nodes come to 12800, 1024 groups at 8 to 8192.
constexpr uint32_t kMaxLayers = 256, kMaxPosGroups = 1024;

// Passes each field's current value along with its key, so the defaults must already be in h.
// Nothing is validated here; that is left to usable.
void read_keys(wav2vec2_hparams& h, const gguf_context* meta) {
  auto u32 = [&](const std::string& key, uint32_t& v) { v = core_gguf_get_u32(meta, ("wav2vec2." + key).c_str(), v); };
  u32("vocab_size", h.vocab_size);
  u32("hidden_size", h.hidden_size);
  u32("num_hidden_layers", h.num_hidden_layers);
  u32("num_attention_heads", h.num_attention_heads);
  u32("intermediate_size", h.intermediate_size);
  u32("num_feat_extract_layers", h.num_feat_extract_layers);
  u32("num_conv_pos_embeddings", h.num_conv_pos_embeddings);
  u32("num_conv_pos_embedding_groups", h.num_conv_pos_embedding_groups);
  h.layer_norm_eps = core_gguf_get_f32(meta, "wav2vec2.layer_norm_eps", h.layer_norm_eps);
  u32("pad_token_id", h.pad_token_id);
  u32("feat_extract_norm_type", h.feat_extract_norm_type);
  u32("do_stable_layer_norm", h.do_stable_layer_norm);
  u32("global_ln_before_encoder", h.global_ln_before_encoder);
  // The layer count comes straight from the file and has not been checked yet, so the second bound
  // keeps the writes inside the seven-entry arrays.
  for (uint32_t i = 0; i < h.num_feat_extract_layers && i < kWav2vec2MaxConv; ++i) {
    u32("conv_dim_" + std::to_string(i), h.conv_dim[i]);
    u32("conv_kernel_" + std::to_string(i), h.conv_kernel[i]);
    u32("conv_stride_" + std::to_string(i), h.conv_stride[i]);
  }
}

// Settings the graphs divide by or size with; the tensor shapes are checked against them.
bool usable(const wav2vec2_hparams& h) {
  auto refuse = [](const char* what, unsigned value) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "[wav2vec2] unusable %s: %u\n", what, value);
    return false;
  };
  // Must come before the per-layer loop below, which indexes arrays of kWav2vec2MaxConv entries by
  // this count.
  if (h.num_feat_extract_layers > kWav2vec2MaxConv)
    return refuse("num_feat_extract_layers (at most 7)", h.num_feat_extract_layers);
  if (h.vocab_size < 1) return refuse("vocab_size", h.vocab_size);
  if (h.hidden_size < 1) return refuse("hidden_size", h.hidden_size);
  // Attention splits the hidden size evenly over the heads: 384 with 6 heads gives 64 each, while
  // 5 heads would leave a remainder and are refused. Zero is tested first, as it would be the
  // divisor.
  if (h.num_attention_heads < 1 || h.hidden_size % h.num_attention_heads != 0)
    return refuse("num_attention_heads", h.num_attention_heads);
  // the graphs have room for 16384 nodes: about 50 a layer, 8 a positional group
  if (h.num_hidden_layers > kMaxLayers) return refuse("num_hidden_layers", h.num_hidden_layers);
  // Same pattern as the heads: bind divides hidden_size by the group count to get the channels per
  // group.
  if (h.num_conv_pos_embedding_groups < 1 || h.num_conv_pos_embedding_groups > kMaxPosGroups ||
      h.hidden_size % h.num_conv_pos_embedding_groups != 0)
    return refuse("num_conv_pos_embedding_groups", h.num_conv_pos_embedding_groups);
  for (uint32_t i = 0; i < h.num_feat_extract_layers; ++i)
    if (h.conv_dim[i] < 1 || h.conv_kernel[i] < 1 || h.conv_stride[i] < 1) return refuse("feature-encoder layer", i);
  // NaN compares false with everything, so the sign test alone would let it through; isfinite
  // catches it along with the infinities.
  if (!std::isfinite(h.layer_norm_eps) || h.layer_norm_eps < 0.0f) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "[wav2vec2] unusable layer_norm_eps\n");
    return false;
  }
  return true;
}

// Lookups with the family's messages; a missing required tensor or a wrong shape clears ok.
struct binder {
  const std::map<std::string, ggml_tensor*>& tensors;
  // Only ever goes from true to false, so a run of lookups can be made first and tested once at
  // the end.
  bool ok = true;

  // Returns null both for a missing tensor and for one that does not fit. With counts false, a
  // missing required tensor is still logged but does not fail the load.
  ggml_tensor* get(const std::string& name, uint64_t types, std::initializer_list<int64_t> shape, bool required = true,
                   bool counts = true) {
    ggml_tensor* t = core_gguf_try_tensor(tensors, name.c_str());
    if (t == nullptr) {
      if (required) sonus_log(GGML_LOG_LEVEL_ERROR, "[wav2vec2] required tensor '%s' not found\n", name.c_str());
      ok = ok && !(required && counts);
      return nullptr;
    }
    // Reached for optional tensors too: one that is present with the wrong type or shape fails the
    // load instead of being treated as absent.
    if (!core_tensor_fits(t, kTag, types, shape)) {
      ok = false;
      return nullptr;
    }
    return t;
  }
};

// Points the context's tensor fields at the loaded weights, with expected shapes derived from hp.
// The pointers refer to tensors held by c->rt, so they are of no use once the runtime is freed.
bool bind(wav2vec2_context* c) {
  const wav2vec2_hparams& h = c->hp;
  binder b{c->rt.weights.tensors};
  auto name = [](const char* pattern, unsigned i) { return core_gguf_format_name(pattern, i); };
  // The raw waveform has one channel; after that each layer's output channels are the next layer's
  // input, and the last value sizes the feature projection.
  int64_t c_in = 1;
  for (uint32_t i = 0; i < h.num_feat_extract_layers; ++i) {
    wav2vec2_conv_layer& L = c->conv[i];
    const int64_t c_out = h.conv_dim[i];
    L.conv_w = b.get(name("cnn.%u.conv.weight", i), core_types_matrix, {h.conv_kernel[i], c_in, c_out});
    L.conv_b = b.get(name("cnn.%u.conv.bias", i), core_types_f32, {c_out}, false);
    L.norm_w = b.get(name("cnn.%u.norm.weight", i), core_types_f32, {c_out}, false);
    // A layer may come without a norm, but a norm weight without its bias fails the load.
    if (L.norm_w) {
      L.has_norm = true;
      L.norm_b = b.get(name("cnn.%u.norm.bias", i), core_types_f32, {c_out});
    }
    c_in = c_out;
  }
  // Hg is the channels per positional group: 384 hidden with 16 groups gives 24.
  const int64_t H = h.hidden_size, F = h.intermediate_size, V = h.vocab_size, Hg = H / h.num_conv_pos_embedding_groups;
  c->fp_ln_w = b.get("feat_proj.ln.weight", core_types_f32, {c_in});
  c->fp_ln_b = b.get("feat_proj.ln.bias", core_types_f32, {c_in});
  c->fp_w = b.get("feat_proj.weight", core_types_matrix, {c_in, H});
  c->fp_b = b.get("feat_proj.bias", core_types_f32, {H});
  // a stack of convolutions stands in for the single one
  const bool stack = core_gguf_try_tensor(c->rt.weights.tensors, "pos_conv.0.weight") != nullptr;
  // The first dimension is left open as -1 because the kernel width is taken from the weight
  // itself. When a stack exists, the single convolution may be missing.
  c->pos_w = b.get("pos_conv.weight", core_types_f32, {-1, Hg, H}, true, !stack);
  c->pos_b = b.get("pos_conv.bias", core_types_f32, {H}, true, !stack);
  c->n_pos_conv_parts = 1;
  for (int d = 0; d < kWav2vec2MaxPosParts; ++d) {
    c->pos_part_w[d] = b.get(name("pos_conv.%u.weight", static_cast<unsigned>(d)), core_types_f32, {-1, Hg, H}, false);
    c->pos_part_b[d] = b.get(name("pos_conv.%u.bias", static_cast<unsigned>(d)), core_types_f32, {H}, false);
    // Ends as the highest index present plus one: parts 0 to 4 give 5. Without a stack it stays 1.
    if (c->pos_part_w[d]) c->n_pos_conv_parts = d + 1;
  }
  c->enc_ln_w = b.get("enc.ln.weight", core_types_f32, {H});
  c->enc_ln_b = b.get("enc.ln.bias", core_types_f32, {H});
  // Stops after the first layer with a bad tensor, once that layer's sixteen lookups have logged
  // their own messages.
  for (uint32_t j = 0; j < h.num_hidden_layers && b.ok; ++j) {
    wav2vec2_layer& L = c->layers[j];
    auto vec = [&](const char* part, int64_t n) { return b.get(name(part, j), core_types_f32, {n}); };
    auto mat = [&](const char* part, int64_t n_in, int64_t n_out) {
      return b.get(name(part, j), core_types_matrix, {n_in, n_out});
    };
    L.ln1_w = vec("enc.%u.ln1.weight", H);
    L.ln1_b = vec("enc.%u.ln1.bias", H);
    L.q_w = mat("enc.%u.attn.q.weight", H, H);
    L.q_b = vec("enc.%u.attn.q.bias", H);
    L.k_w = mat("enc.%u.attn.k.weight", H, H);
    L.k_b = vec("enc.%u.attn.k.bias", H);
    L.v_w = mat("enc.%u.attn.v.weight", H, H);
    L.v_b = vec("enc.%u.attn.v.bias", H);
    L.out_w = mat("enc.%u.attn.out.weight", H, H);
    L.out_b = vec("enc.%u.attn.out.bias", H);
    L.ln2_w = vec("enc.%u.ln2.weight", H);
    L.ln2_b = vec("enc.%u.ln2.bias", H);
    L.fc1_w = mat("enc.%u.ffn.fc1.weight", H, F);
    L.fc1_b = vec("enc.%u.ffn.fc1.bias", F);
    L.fc2_w = mat("enc.%u.ffn.fc2.weight", F, H);
    L.fc2_b = vec("enc.%u.ffn.fc2.bias", H);
  }
  c->lm_w = b.get("lm_head.weight", core_types_matrix, {H, V});
  c->lm_b = b.get("lm_head.bias", core_types_f32, {V}, false);
  if (!stack && !c->pos_w) b.ok = false;
  return b.ok;
}

}  // namespace

// Replaces the whole record, not just hp: tensor pointers become null and the layers, vocabulary
// and host copies empty. It belongs before loading; a null pointer is handed back unchanged.
wav2vec2_context* wav2vec2_default_hparams(wav2vec2_context* ctx) {
  if (ctx) *ctx = wav2vec2_context{};
  return ctx;
}

// Expects a record that already holds the defaults. On failure it returns at once and leaves
// whatever was acquired in the record, so the caller has to release it in that case too.
bool wav2vec2_init_from_file(const char* path, wav2vec2_context* c) {
  if (c == nullptr) return false;
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  if (meta == nullptr) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "[wav2vec2] cannot open: %s\n", path ? path : "(null)");
    return false;
  }
  read_keys(c->hp, meta);
  // The vocabulary goes into strings the context owns, so the metadata can be freed right after.
  // Its length is not compared with vocab_size here; decoding copes with a shorter list.
  c->vocab = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  core_gguf_free(meta);
  if (!usable(c->hp)) return false;
  // Has to precede the weights, which are loaded onto the backend in rt.main.
  if (!core_runtime_start(c->rt, kTag, true, 4)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "[wav2vec2] failed to init any backend\n");
    return false;
  }
  if (!core_gguf_load_weights(path, c->rt.main, kTag, c->rt.weights)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "[wav2vec2] failed to load weights from: %s\n", path);
    return false;
  }
  // sixteen tensors a layer: a count the file cannot hold is refused before any allocation
  if (c->hp.num_hidden_layers > c->rt.weights.tensors.size() / 16) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "[wav2vec2] %u layers exceed the file's %zu tensors\n", c->hp.num_hidden_layers,
              c->rt.weights.tensors.size());
    return false;
  }
  // Sizes the vector before bind, which writes to layers by index.
  c->layers.assign(c->hp.num_hidden_layers, wav2vec2_layer{});
  if (!bind(c)) return false;
  // wav2vec2_forward returns no logits while rt.sched is null, so this step is what makes the
  // record usable.
  if (!core_runtime_make_sched(c->rt, kWav2vec2GraphNodes)) return false;
  const wav2vec2_hparams& h = c->hp;
  sonus_log(GGML_LOG_LEVEL_INFO, "[wav2vec2] vocab=%u  hidden=%u  layers=%u  heads=%u  ffn=%u\n", h.vocab_size,
            h.hidden_size, h.num_hidden_layers, h.num_attention_heads, h.intermediate_size);
  return true;
}

// Leaves the record itself in place, for contexts not made with new; the tensor pointers in it
// must not be used afterwards.
void wav2vec2_context_destroy(wav2vec2_context* c) {
  if (c == nullptr) return;
  core_runtime_free(c->rt);
  c->host_copies.clear();
  c->layers.clear();
  c->vocab.clear();
}

// Only for records made with new. Null is fine: the destroy call returns early and delete ignores
// it.
void wav2vec2_free(wav2vec2_context* c) {
  wav2vec2_context_destroy(c);
  delete c;
}

// Each stride multiplies the samples between frames: the defaults 5·2·2·2·2·2·2 give 320, which at
// 16000 Hz is 0.02 s. The context must not be null.
float wav2vec2_seconds_per_frame(const wav2vec2_context* c, int sample_rate) {
  float hop = 1.0f;
  for (uint32_t i = 0; i < c->hp.num_feat_extract_layers && i < kWav2vec2MaxConv; ++i)
    hop *= static_cast<float>(c->hp.conv_stride[i]);
  return hop / static_cast<float>(sample_rate);
}

// Expects T rows of vocab_size floats. Collapses them into runs with pad_token_id as the blank,
// then maps each run's id to its text.
std::vector<wav2vec2_token> wav2vec2_greedy_decode(const wav2vec2_context* c, const float* logits, int T) {
  std::vector<wav2vec2_token> tokens;
  const int V = static_cast<int>(c->hp.vocab_size);
  for (const core_ctc_run& r : core_ctc_greedy(logits, T, V, static_cast<int>(c->hp.pad_token_id))) {
    // The cast turns a negative id into a huge one, so this single test drops ids on both sides of
    // the vocabulary.
    if (static_cast<size_t>(r.id) >= c->vocab.size()) continue;
    const std::string& s = c->vocab[static_cast<size_t>(r.id)];
    if (s == "<unk>" || s == "<s>" || s == "</s>") continue;
    tokens.push_back({s == "|" ? " " : s, r.id, r.p, r.first, r.last});
  }
  return tokens;
}

namespace {

// Gives back either a fully loaded heap context or null; a half-loaded one is released here.
wav2vec2_context* load(const char* path) {
  auto* c = wav2vec2_default_hparams(new wav2vec2_context);
  if (wav2vec2_init_from_file(path, c)) return c;
  wav2vec2_free(c);
  return nullptr;
}

void* open(const sonus_open_request& request) { return load(request.model_path); }
void close(void* ctx) { wav2vec2_free(static_cast<wav2vec2_context*>(ctx)); }

// Returns null when the forward pass yields nothing. The pass replaces a session thread count
// below 1 with 4.
sonus_result* transcribe(sonus_session& session, void* ctx, const float* samples, int n, const sonus_call&) {
  auto* c = static_cast<wav2vec2_context*>(ctx);
  const std::vector<float> logits = wav2vec2_forward(c, samples, n, session.n_threads);
  if (logits.empty()) return nullptr;
  // Divides evenly, since the pass returns vocab_size floats a frame: 3900 floats with 39 entries
  // are 100 frames. usable has ruled out a zero divisor.
  const int T = static_cast<int>(logits.size() / c->hp.vocab_size);
  std::vector<sonus::ctc_token> tokens;
  for (const wav2vec2_token& t : wav2vec2_greedy_decode(c, logits.data(), T))
    tokens.push_back({t.text, t.p, t.first, t.last});
  // Frame times assume samples at 16 kHz; a different input rate would shift every time in the
  // result.
  return sonus::ctc_tokens_result(n, tokens, wav2vec2_seconds_per_frame(c, 16000));
}

// Lets other code use the model for logits alone, without decoding. The entries are matched by
// position, so their order must follow the struct's fields.
const sonus_ctc_model_ops kCtcOps{
    [](const char* path) -> void* { return load(path); },
    [](void* ctx, const float* samples, int n, int n_threads, std::vector<float>& logits) {
      logits = wav2vec2_forward(static_cast<wav2vec2_context*>(ctx), samples, n, n_threads);
      return !logits.empty();
    },
    [](void* ctx) { return static_cast<int>(static_cast<wav2vec2_context*>(ctx)->hp.vocab_size); },
    [](void* ctx) { return static_cast<int>(static_cast<wav2vec2_context*>(ctx)->hp.pad_token_id); },
    [](void* ctx, int rate) { return wav2vec2_seconds_per_frame(static_cast<wav2vec2_context*>(ctx), rate); },
    close,
};

}  // namespace

// A const at namespace scope is private to its source file by default; this declaration gives the
// table external linkage so that others can refer to it.
extern const sonus_family_ops wav2vec2_family_ops;
const sonus_family_ops wav2vec2_family_ops{open, close, transcribe, nullptr, nullptr, nullptr, &kCtcOps};
