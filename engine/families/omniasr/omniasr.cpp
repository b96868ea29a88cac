// omniasr model loading with its checks, the small accessors, the key/value cache, and the
// family's session operations.

#include "engine/families/omniasr/omniasr.h"

#include <ggml-cpu.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/gguf_keys.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/core/sonus_session.h"
#include "engine/families/omniasr/omniasr_impl.h"

namespace {

// Ceilings on counts that come from the model file. usable() applies the two layer limits before
// bind() sizes its vectors by those counts, the stride array is read with the convolution limit,
// and graph_budget() applies the node limit.
constexpr uint32_t kMaxCnnLayers = 16, kMaxLayers = 512, kMaxGraphNodes = 65536;

// Each field's current value is passed as the fallback for its own key, so the defaults in
// omniasr_hparams are the ones a file without the key gets. Nothing is checked here; usable()
// judges the result.
void read_keys(omniasr_hparams& h, const gguf_context* meta) {
  auto u32 = [&](const char* key, uint32_t& v) {
    v = core_gguf_get_u32(meta, (std::string("omniasr.") + key).c_str(), v);
  };
  u32("d_model", h.d_model);
  u32("d_ffn", h.d_ffn);
  u32("n_heads", h.n_heads);
  u32("n_enc_layers", h.n_enc_layers);
  u32("n_cnn_layers", h.n_cnn_layers);
  u32("vocab_size", h.vocab_size);
  u32("bos_id", h.bos_id);
  u32("eos_id", h.eos_id);
  u32("pad_id", h.pad_id);
  u32("unk_id", h.unk_id);
  // Derived after d_model and n_heads are read and before the head_dim key, which may override it:
  // d_model 1024 with 16 heads gives 64. Zero heads gives 0 instead of a division by zero, and
  // usable() then refuses the model.
  h.head_dim = h.n_heads > 0 ? h.d_model / h.n_heads : 0;
  u32("head_dim", h.head_dim);
  u32("model_type", h.model_type);
  u32("d_dec", h.d_dec);
  u32("d_ffn_dec", h.d_ffn_dec);
  u32("n_heads_dec", h.n_heads_dec);
  u32("n_dec_layers", h.n_dec_layers);
  u32("head_dim_dec", h.head_dim_dec);
  u32("n_langs", h.n_langs);
  u32("n_special_tokens", h.n_special_tokens);
}

// Logs the offending setting and returns false, so that a check can end with "return refuse(...)".
bool refuse(const char* what, long long value) {
  sonus_log_from(GGML_LOG_LEVEL_ERROR, kOmniTag, "unusable %s: %lld", what, value);
  return false;
}

// Settings the graphs divide by, reshape with or size themselves by.
bool usable(const omniasr_context* c) {
  // Runs on metadata alone, before the runtime starts or weights are loaded, so a bad header costs
  // little. Later code relies on these ranges without testing them again.
  const omniasr_hparams& h = c->hp;
  if (h.n_cnn_layers < 1 || h.n_cnn_layers > kMaxCnnLayers) return refuse("n_cnn_layers", h.n_cnn_layers);
  // All strides in the array are checked, including those past n_cnn_layers. They are signed
  // values, so zero and negatives are caught here too.
  for (int32_t s : c->strides)
    if (s < 1 || s > 4096) return refuse("cnn stride", s);
  // at least 10 ms a frame: a finer frame would make the encoder's attention and the LLM's
  // prompt as long as the audio's samples
  if (c->frame_samples() < 160 || c->frame_samples() > 1 << 20)
    return refuse("frame size (samples)", c->frame_samples());
  // The product is taken in 64 bits because it could wrap in 32: 65536 × 65537 would come out as
  // 65536 and match a d_model of 65536. The test also catches a derived head_dim that was rounded
  // down: 1000 / 3 = 333, and 333 × 3 = 999.
  if (h.d_model < 1 || h.n_heads < 1 || h.head_dim < 1 || int64_t{h.head_dim} * h.n_heads != h.d_model)
    return refuse("encoder heads (head_dim × n_heads must be d_model)", h.n_heads);
  if (h.n_enc_layers > kMaxLayers) return refuse("n_enc_layers", h.n_enc_layers);
  // The 2^24 ceiling also keeps the later casts of vocab_size to int, and the vocab_size + 3 sums,
  // far from overflow.
  if (h.vocab_size < 1 || h.vocab_size > (1u << 24)) return refuse("vocab_size", h.vocab_size);
  // Decoder settings are judged for LLM models only; a CTC model has no decoder, and whatever
  // these fields hold is ignored.
  if (c->is_llm()) {
    if (h.d_dec < 1) return refuse("d_dec", h.d_dec);
    if (h.n_heads_dec < 1 || h.head_dim_dec < 1) return refuse("decoder heads", h.n_heads_dec);
    if (h.n_dec_layers < 1 || h.n_dec_layers > kMaxLayers) return refuse("n_dec_layers", h.n_dec_layers);
  }
  return true;
}

// Every tensor a graph reads, with its shape checked; a missing one refuses the model here
// instead of failing inside a graph.
bool bind(omniasr_context* c) {
  // look.ok records failed lookups, so several can run in a row before one test. A final argument
  // of false marks a tensor as optional, and -1 in a shape accepts any size there. Wherever a
  // tensor's own dimensions are read next, its pointer is tested first. The pointers stored in the
  // context refer to tensors of c->rt and must not be used after the runtime is freed.
  const omniasr_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kOmniTag};
  auto name = [](const char* pattern, uint32_t i) { return core_gguf_format_name(pattern, i); };
  const int64_t D = h.d_model;
  // Channels are chained through the convolutions: the first takes the single audio channel, and
  // each layer's output count becomes the input count the next must have. After the loop c_in is
  // the width that post_extract_ln and proj must accept.
  int64_t c_in = 1;
  c->cnn.assign(h.n_cnn_layers, omniasr_cnn_layer{});
  for (uint32_t i = 0; i < h.n_cnn_layers && look.ok; ++i) {
    omniasr_cnn_layer& L = c->cnn[i];
    // A layer past the end of the stride array gets 2, the same fallback as in frame_samples().
    // The two must agree, or the frame count would not match what the convolutions produce.
    L.stride = i < c->strides.size() ? c->strides[i] : 2;
    L.conv_w = look.get(name("cnn.%u.conv.weight", i), core_types_float, {-1, c_in, -1});
    if (L.conv_w == nullptr) return false;
    const int64_t c_out = L.conv_w->ne[2];
    L.conv_b = look.get(name("cnn.%u.conv.bias", i), core_types_f32, {c_out}, false);
    L.ln_w = look.get(name("cnn.%u.ln.weight", i), core_types_f32, {c_out});
    L.ln_b = look.get(name("cnn.%u.ln.bias", i), core_types_f32, {c_out}, false);
    c_in = c_out;
  }
  // The norm is optional and may be stored under either name. The bias is looked up only under the
  // prefix that gave the weight, so the two cannot come from different names.
  for (const char* prefix : {"", "encoder_frontend."}) {
    const std::string p = prefix;
    c->post_ln_w = look.get(p + "post_extract_ln.weight", core_types_f32, {c_in}, false);
    if (c->post_ln_w) {
      c->post_ln_b = look.get(p + "post_extract_ln.bias", core_types_f32, {c_in}, false);
      break;
    }
  }
  c->proj_w = look.get("proj.weight", core_types_matrix, {c_in, D});
  c->proj_b = look.get("proj.bias", core_types_f32, {D}, false);
  ggml_tensor* pos_w = look.get("pos_conv.weight", core_types_float, {-1, -1, -1}, false);
  ggml_tensor* pos_b = look.get("pos_conv.bias", core_types_f32, {D}, false);
  // The positional convolution is used only when both tensors are present; with one of them
  // missing it is left out and the model still loads.
  if (pos_w && pos_b) {
    const int64_t cg = pos_w->ne[1];
    if (pos_w->ne[2] != D) return refuse("pos_conv.weight output channels (must be d_model)", pos_w->ne[2]);
    // ne[1] is the number of channels in a group, so D / cg is the number of groups: 1024 / 64 =
    // 16. A width of 60 gives 17 groups covering 1020 channels and is refused. The limit of 1024
    // groups matters because the node budgets grow with the group count.
    if (cg < 1 || D / cg < 1 || (D / cg) * cg != D || D / cg > 1024)
      return refuse("pos_conv.weight group width (must divide d_model)", cg);
    c->pos_w = pos_w;
    c->pos_b = pos_b;
  }
  // The feed-forward width is taken from layer 0's tensor, not from the d_ffn key, and every
  // encoder layer must then match it. If the tensor is absent F is -1, and the required lookup of
  // the same name in the loop below refuses the model.
  const ggml_tensor* up0 = core_gguf_try_tensor(look.tensors, "enc.0.ffn.up.weight");
  const int64_t F = up0 ? up0->ne[1] : -1;
  c->enc.assign(h.n_enc_layers, core_wav_layer{});
  for (uint32_t i = 0; i < h.n_enc_layers && look.ok; ++i) {
    core_wav_layer& L = c->enc[i];
    auto vec = [&](const char* part, int64_t n, bool required) {
      return look.get(name(part, i), core_types_f32, {n}, required);
    };
    // Matrices are required, while vec() takes a flag because the biases may be absent.
    auto mat = [&](const char* part, int64_t n_in, int64_t n_out) {
      return look.get(name(part, i), core_types_matrix, {n_in, n_out});
    };
    L.ln1_w = vec("enc.%u.attn_ln.weight", D, true);
    L.ln1_b = vec("enc.%u.attn_ln.bias", D, false);
    L.q_w = mat("enc.%u.attn.q_proj.weight", D, D);
    L.q_b = vec("enc.%u.attn.q_proj.bias", D, false);
    L.k_w = mat("enc.%u.attn.k_proj.weight", D, D);
    L.k_b = vec("enc.%u.attn.k_proj.bias", D, false);
    L.v_w = mat("enc.%u.attn.v_proj.weight", D, D);
    L.v_b = vec("enc.%u.attn.v_proj.bias", D, false);
    L.out_w = mat("enc.%u.attn.out.weight", D, D);
    L.out_b = vec("enc.%u.attn.out.bias", D, false);
    L.ln2_w = vec("enc.%u.ffn_ln.weight", D, true);
    L.ln2_b = vec("enc.%u.ffn_ln.bias", D, false);
    L.fc1_w = mat("enc.%u.ffn.up.weight", D, F);
    L.fc1_b = vec("enc.%u.ffn.up.bias", F, false);
    L.fc2_w = mat("enc.%u.ffn.down.weight", F, D);
    L.fc2_b = vec("enc.%u.ffn.down.bias", D, false);
  }
  c->enc_ln_w = look.get("enc_ln.weight", core_types_f32, {D});
  c->enc_ln_b = look.get("enc_ln.bias", core_types_f32, {D}, false);
  if (!look.ok) return false;
  // A CTC model ends here. Its class count is the number of rows in ctc.weight, which need not
  // equal vocab_size.
  if (!c->is_llm()) {
    c->ctc_w = look.get("ctc.weight", core_types_matrix, {D, -1});
    if (c->ctc_w == nullptr) return false;
    c->n_classes = static_cast<int>(c->ctc_w->ne[1]);
    c->ctc_b = look.get("ctc.bias", core_types_f32, {c->n_classes}, false);
    return look.ok;
  }
  const int64_t Dd = h.d_dec;
  // Maps encoder frames of width D to the decoder's width Dd, so that they can stand beside token
  // embeddings in the prompt.
  c->enc_proj_w = look.get("enc_proj.weight", core_types_matrix, {D, Dd});
  c->enc_proj_b = look.get("enc_proj.bias", core_types_f32, {Dd}, false);
  c->lang_emb = look.get("lang_emb.weight", core_types_matrix, {Dd, -1}, false);
  // Tells the shared decoder lookup what this family calls its tensors; the layer prefix is put
  // before the per-layer names, as in dec.0.attn_ln.weight.
  core_decoder_names names;
  names.token_embd = "tok_emb.weight";
  names.output_norm = "dec_ln.weight";
  names.output = "lm_head.weight";
  names.layer = "dec.%u.";
  names.attn_norm = "attn_ln.weight";
  names.attn_q = "attn.q_proj.weight";
  names.attn_k = "attn.k_proj.weight";
  names.attn_v = "attn.v_proj.weight";
  names.attn_output = "attn.out.weight";
  names.ffn_norm = "ffn_ln.weight";
  names.ffn_gate = "ffn.gate.weight";
  names.ffn_up = "ffn.up.weight";
  names.ffn_down = "ffn.down.weight";
  const int64_t nh = h.n_heads_dec, hd = h.head_dim_dec;
  // The head count is passed for both queries and keys/values: no heads are shared between
  // queries, which is also why n_rep below is 1.
  if (!look.ok || !core_decoder_lookup(look, c->dec, h.n_dec_layers, Dd, nh, nh, hd, false, -1, names)) return false;
  core_attn_params& p = c->dec.attn;
  p.n_head = static_cast<int32_t>(nh);
  p.n_head_kv = static_cast<int32_t>(nh);
  p.head_dim = static_cast<int32_t>(hd);
  p.n_rep = 1;
  p.rope_n_ctx_orig = 0;
  p.rope_freq_base = 10000.0f;
  p.rope_beta_fast = 0.0f;
  p.rope_beta_slow = 0.0f;
  // The usual dot-product attention scale: a head_dim of 64 gives 1 / 8 = 0.125. usable() has made
  // sure that head_dim_dec is at least 1.
  p.attn_scale = 1.0f / std::sqrt(static_cast<float>(hd));
  p.norm_eps = 0.0f;
  p.gqa_mode = 2;
  p.rope_mode = 0;  // adjacent pairs
  p.n_rot = 0;
  p.flash_attn = 1;
  c->dec.rms_eps = 1e-5f;
  return true;
}

// Node budgets of the graphs the layer counts give: the encoder (convolutions, positional
// groups, layers) and the decoder; 0 when they exceed what a graph may hold.
int graph_budget(const omniasr_context* c) {
  // The group count comes from the shape of pos_w, so this must run after bind(). A model without
  // the positional convolution has no groups.
  const int64_t groups = c->pos_w ? c->hp.d_model / c->pos_w->ne[1] : 0;
  const int64_t enc = 256 + 32 * int64_t{c->hp.n_cnn_layers} + 16 * groups + 96 * int64_t{c->hp.n_enc_layers};
  const int64_t dec = c->is_llm() ? 256 + 96 * int64_t{c->hp.n_dec_layers} : 0;
  // The larger of the two budgets is enough, since encoder and decoder are separate graphs. With 7
  // convolutions, 16 groups and 24 encoder layers the encoder needs 256 + 224 + 256 + 2304 = 3040;
  // a 12-layer decoder needs 256 + 1152 = 1408, so the result is 3040. A real budget is at least
  // 256, which leaves 0 free to mean refusal.
  const int64_t most = std::max(enc, dec);
  return most > kMaxGraphNodes ? 0 : static_cast<int>(most);
}

}  // namespace

// Adds the cost that grows with the input to the fixed cost from graph_budget(), which cannot be 0
// here because loading refuses such a model. Long inputs stop adding nodes once they exceed two
// encoder blocks.
int64_t omniasr_encoder_nodes(const omniasr_context* c, int n_samples) {
  // a chunk of the feature encoder takes about sixteen nodes a layer, a block of queries
  // about eight; a graph takes one block of frames (the last up to twice as many)
  const int64_t frames = std::min<int64_t>(omniasr_frames(c, n_samples), 2 * omniasr_block_frames(c));
  // The counts are rounded up, so a partly filled chunk still pays for its nodes: 10 frames in
  // chunks of 4 would count as 3.
  const int64_t chunks = (frames + kOmniChunkFrames - 1) / kOmniChunkFrames;
  const int64_t blocks = (frames + kOmniScoreRows - 1) / kOmniScoreRows;
  const int64_t groups = c->pos_w ? c->hp.d_model / c->pos_w->ne[1] : 0;
  // One column more than the frame count is covered, and each group pays three nodes for each
  // piece.
  const int64_t pieces = (frames + 1 + kOmniPositionalColumns - 1) / kOmniPositionalColumns;
  return graph_budget(c) + chunks * (2 + 16 * int64_t{c->hp.n_cnn_layers}) + blocks * 8 + groups * pieces * 3;
}

namespace {

// Also used by omniasr_init_from_file for half-built contexts, even before the runtime has
// started. The cache was made through the runtime, so it is freed first, and the context that
// holds both goes last.
void destroy(omniasr_context* c) {
  core_kv_cache_free(c->kv);
  core_runtime_free(c->rt);
  delete c;
}

}  // namespace

// Audio samples per encoder frame, as the product of the strides: 5 × 2 × 2 × 2 × 2 × 2 × 2 = 320.
// It reads only hp and strides, so it works before any tensor is bound. Strides below 1 count as
// 1.
int omniasr_context::frame_samples() const {
  int64_t f = 1;
  for (uint32_t i = 0; i < hp.n_cnn_layers; ++i) {
    f *= i < strides.size() ? std::max(strides[i], 1) : 2;
    // Stopping at 2^30 keeps the product within 64 bits and the result within int. usable()
    // refuses anything above 2^20, so a model that loaded never shows the capped value.
    if (f > (1 << 30)) return 1 << 30;
  }
  return static_cast<int>(f);
}

omniasr_context_params omniasr_context_default_params() { return omniasr_context_params{}; }

// Runs from cheap to expensive: metadata, usable(), runtime, weights, bind(), scheduler, then the
// checks that need the embedding table's size. Each failure releases what exists so far and
// returns null. On success the caller owns the context and gives it back through omniasr_free. A
// null params means defaults; a null path fails.
omniasr_context* omniasr_init_from_file(const char* path, const omniasr_context_params* params) {
  auto* c = new omniasr_context;
  if (params) c->params = *params;
  if (c->params.language) c->language = c->params.language;
  // From here on c->language is the one place to read the language from.
  c->params.language = nullptr;
  if (c->params.n_threads < 1) c->params.n_threads = 4;
  // OMNIASR_ENCODER_BLOCK: frames of an encoder block, for a developer who sets blocks
  // against one run over the whole input (a value past the input)
  if (const char* block = std::getenv("OMNIASR_ENCODER_BLOCK"); block != nullptr) {
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(block, block + std::strlen(block), v);
    // The whole string must be a positive number: "300" is taken, while "300x", "0", "-5", an
    // empty string and a value too large for 64 bits are silently ignored and the block size stays
    // as it was.
    if (ec == std::errc() && *end == '\0' && v > 0) c->encoder_block = v;
  }
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  // Nothing but the context itself exists yet, so a plain delete is enough.
  if (meta == nullptr) {
    delete c;
    return nullptr;
  }
  read_keys(c->hp, meta);
  c->strides = core_gguf_get_i32_array(meta, "omniasr.cnn_strides", kMaxCnnLayers, kOmniTag);
  // A file without strides gets a product of 320 samples a frame, which is 20 ms at 16 kHz.
  if (c->strides.empty()) c->strides = {5, 2, 2, 2, 2, 2, 2};
  c->vocab = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  c->lang_codes = core_gguf_get_str_array(meta, "omniasr.lang_codes");
  core_gguf_free(meta);
  const omniasr_hparams& h = c->hp;
  const int verbosity = c->params.verbosity;
  // Logged before the checks, so a refused model still shows the numbers it was refused for.
  if (verbosity >= 1) {
    std::string line =
        sonus_format_string("%s: enc=%uL d=%u, ", c->is_llm() ? "LLM" : "CTC", h.n_enc_layers, h.d_model);
    if (c->is_llm())
      line +=
          sonus_format_string("dec=%uL d=%u ffn=%u heads=%u, ", h.n_dec_layers, h.d_dec, h.d_ffn_dec, h.n_heads_dec);
    line +=
        sonus_format_string("cnn=%u, vocab=%u%s", h.n_cnn_layers, h.vocab_size, c->streaming() ? " [streaming]" : "");
    sonus_log(GGML_LOG_LEVEL_INFO, "omniasr-%s\n", line.c_str());
  }
  if (!usable(c)) {
    destroy(c);
    return nullptr;
  }
  if (!core_runtime_start(c->rt, kOmniTag, c->params.use_gpu, c->params.n_threads)) {
    destroy(c);
    return nullptr;
  }
  // the loader's messages name the model's kind; the split moves the upper decoder layers
  c->rt.tag = c->is_llm() ? kOmniLlmTag : "omniasr-ctc";
  const bool loaded = core_runtime_load(c->rt, path, c->is_llm() ? static_cast<int>(h.n_dec_layers) : 0, "dec.");
  // Put back before the result is tested, so the success and failure paths both go on with the
  // family's tag.
  c->rt.tag = kOmniTag;
  if (!loaded) {
    destroy(c);
    return nullptr;
  }
  // a layer has at least eight tensors: a count the file cannot hold is refused before any lookup
  const size_t n_tensors = c->rt.weights.tensors.size();
  // Eight and nine are the required tensors of an encoder and a decoder layer: 24 encoder layers
  // need at least 192 tensors in the file.
  if (h.n_enc_layers > n_tensors / 8 || (c->is_llm() && h.n_dec_layers > n_tensors / 9)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kOmniTag, "layer counts (enc=%u, dec=%u) exceed the file's %zu tensors",
                   h.n_enc_layers, c->is_llm() ? h.n_dec_layers : 0, n_tensors);
    destroy(c);
    return nullptr;
  }
  if (!bind(c)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kOmniTag, "incomplete or misshapen model refused");
    destroy(c);
    return nullptr;
  }
  const int budget = graph_budget(c);
  if (budget == 0) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kOmniTag, "the layer counts give graphs beyond %u nodes", kMaxGraphNodes);
    destroy(c);
    return nullptr;
  }
  if (!core_runtime_make_sched(c->rt, budget)) {
    destroy(c);
    return nullptr;
  }
  if (c->is_llm()) {
    // The row count comes from the bound embedding tensor, so this part has to follow bind().
    const int rows = c->embed_rows();
    // A file that does not state its special tokens is recognised by its table: a vocab_size of
    // 9812 with 9815 rows gives 3. The write goes through c->hp, is visible through h, and comes
    // before the streaming() tests below.
    if (c->hp.n_special_tokens == 0 && rows == static_cast<int>(h.vocab_size) + 3) {
      c->hp.n_special_tokens = 3;
      if (verbosity >= 1)
        sonus_log_from(GGML_LOG_LEVEL_INFO, kOmniTag, "auto-detected streaming variant (tok_emb=%d = vocab+3)", rows);
    }
    // Valid rows run from 0 to rows - 1. The comparison is made in 64 bits because an id such as
    // 4294967295 would turn into -1 as an int and pass.
    if (static_cast<int64_t>(h.bos_id) >= rows) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kOmniTag, "bos_id %u is outside tok_emb's %d rows", h.bos_id, rows);
      destroy(c);
      return nullptr;
    }
    // the segment markers are rows V + 1 and V + 2 of the embedding table
    if (c->streaming() && rows < static_cast<int>(h.vocab_size) + 3) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kOmniTag,
                     "streaming model's tok_emb has %d rows, its segment markers need %u", rows, h.vocab_size + 3);
      destroy(c);
      return nullptr;
    }
  }
  if (verbosity >= 1) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kOmniTag, "loaded %zu tensors, %zu vocab", n_tensors, c->vocab.size());
    if (c->streaming())
      sonus_log_from(GGML_LOG_LEVEL_INFO, kOmniTag, "streaming mode (segment_secs=%.1f)",
                     static_cast<double>(kOmniSegmentSecs));
  }
  return c;
}

void omniasr_free(omniasr_context* c) {
  if (c) destroy(c);
}

// Zero and negative sizes become 1; a null context is ignored.
void omniasr_set_beam_size(omniasr_context* c, int n) {
  if (c) c->params.beam_size = n <= 0 ? 1 : n;
}

// The bound is the token list's own length, which can differ from vocab_size. The result is never
// null, and it points into the context, so it must not be used after omniasr_free.
const char* omniasr_token_text(const omniasr_context* c, int id) {
  if (c == nullptr || id < 0 || static_cast<size_t>(id) >= c->vocab.size()) return "";
  return c->vocab[static_cast<size_t>(id)].c_str();
}

// The cache only grows: after a call for 1024 positions, one for 512 returns at once and keeps the
// 1024. Reuse does not clear the old contents. If making a larger cache fails, the previous one is
// already gone. The context must not be null.
bool omniasr_kv_init(omniasr_context* c, int n_ctx) {
  if (c->kv.buffer && c->kv.max_ctx >= n_ctx) return true;
  core_kv_cache_free(c->kv);  // the old one goes before the larger one is made
  const omniasr_hparams& h = c->hp;
  c->rt.tag = kOmniLlmTag;
  const bool ok = core_kv_cache_init(c->kv, c->rt, static_cast<int>(h.head_dim_dec), n_ctx,
                                     static_cast<int>(h.n_heads_dec), static_cast<int>(h.n_dec_layers), 0);
  c->rt.tag = kOmniTag;
  if (!ok) return false;
  if (c->params.verbosity >= 1)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kOmniLlmTag, "KV cache: %d ctx, %zu MB", n_ctx,
                   (ggml_nbytes(c->kv.k) + ggml_nbytes(c->kv.v)) >> 20);
  return true;
}

namespace {

omniasr_context* as(void* ctx) { return static_cast<omniasr_context*>(ctx); }

// Only the thread count is carried over from the request; the other settings keep their defaults.
// A count below 1 becomes 4 in omniasr_init_from_file, and a failed load returns null.
void* open(const sonus_open_request& request) {
  omniasr_context_params p = omniasr_context_default_params();
  if (request.has_threads) p.n_threads = request.n_threads;
  return omniasr_init_from_file(request.model_path, &p);
}

void close(void* ctx) { omniasr_free(as(ctx)); }

// Adapts the family's functions to the shared token recipe, which knows the context only as void*.
// transcribe() below hands this table over.
const sonus::token_recipe kRecipe{
    [](void* c, int n) { omniasr_set_beam_size(as(c), n); },
    [](void* c, const float* s, int n) { return omniasr_transcribe_tokens(as(c), s, n); },
    [](void* c, int id) { return omniasr_token_text(as(c), id); },
    sonus::TokenCleanup::kSentencePiece,
};

// LLM models give tokens with probabilities; CTC models (and an LLM run with no text) the
// plain transcript over the whole input.
sonus_result* transcribe(sonus_session& session, void* ctx, const float* samples, int n, const sonus_call&) {
  // A null result means that the recipe gave nothing, and the input then goes through the plain
  // text path.
  if (sonus_result* r = sonus::run_token_recipe(session, ctx, samples, n, n, kRecipe)) return r;
  return sonus::text_only_result(n, omniasr_transcribe(as(ctx), samples, n));
}

void json_string(std::string& o, const std::string& s) {
  o += '"';
  for (const char ch : s) {
    if (ch == '"' || ch == '\\') {
      o += '\\';
      o += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      o += sonus_format_string("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(ch)));
    } else {
      o += ch;
    }
  }
  o += '"';
}

// Builds the JSON by hand, piece by piece, so the commas and brackets at the ends of the format
// strings must fit what follows. The context must be a loaded one.
char* describe(void* ctx) {
  const omniasr_context* c = as(ctx);
  const omniasr_hparams& h = c->hp;
  std::string o = "{\"family\":\"omniasr\",\"hparams\":{";
  const std::pair<const char*, uint32_t> ints[] = {
      {"d_model", h.d_model},
      {"n_heads", h.n_heads},
      {"head_dim", h.head_dim},
      {"n_enc_layers", h.n_enc_layers},
      {"n_cnn_layers", h.n_cnn_layers},
      {"vocab_size", h.vocab_size},
      {"bos_id", h.bos_id},
      {"eos_id", h.eos_id},
      {"pad_id", h.pad_id},
      {"unk_id", h.unk_id},
      {"model_type", h.model_type},
      {"d_dec", h.d_dec},
      {"n_heads_dec", h.n_heads_dec},
      {"n_dec_layers", h.n_dec_layers},
      {"head_dim_dec", h.head_dim_dec},
      {"n_langs", h.n_langs},
      {"n_special_tokens", h.n_special_tokens},
  };
  // Each entry ends in a comma, which is valid only because cnn_strides always follows.
  for (const auto& [k, v] : ints) o += sonus_format_string("\"%s\":%u,", k, v);
  o += "\"cnn_strides\":[";
  // Taken from the bound layers, not from the stride array, so there is one entry per convolution,
  // with the fallback of 2 included.
  for (size_t i = 0; i < c->cnn.size(); ++i) o += sonus_format_string("%s%d", i ? "," : "", c->cnn[i].stride);
  o += sonus_format_string("]},\"kind\":\"%s\",\"streaming\":%s,\"frame_samples\":%d,", c->is_llm() ? "llm" : "ctc",
                           c->streaming() ? "true" : "false", c->frame_samples());
  o += sonus_format_string("\"vocabulary\":%zu,\"lang_codes\":%zu,\"tensors\":%zu,", c->vocab.size(),
                           c->lang_codes.size(), c->rt.weights.tensors.size());
  o += sonus_format_string("\"positional_convolution\":%s,\"post_extract_norm\":%s,", c->pos_w ? "true" : "false",
                           c->post_ln_w ? "true" : "false");
  if (c->is_llm()) {
    o += sonus_format_string("\"tok_emb_rows\":%d,\"lm_head_rows\":%d,\"lang_emb\":%s,", c->embed_rows(),
                             c->dec.n_vocab_out, c->lang_emb ? "true" : "false");
  } else {
    o += sonus_format_string("\"ctc_classes\":%d,\"ctc_bias\":%s,", c->n_classes, c->ctc_b ? "true" : "false");
  }
  o += "\"backends\":{\"main\":";
  json_string(o, c->rt.main ? ggml_backend_name(c->rt.main) : "");
  o += sonus_format_string(",\"threads\":%d,\"graph_nodes\":%d},", c->rt.n_threads, c->rt.graph_nodes);
  // The cache tensors are read only when a buffer exists; before the first omniasr_kv_init the
  // size is reported as 0.
  const size_t kv_bytes = c->kv.buffer ? ggml_nbytes(c->kv.k) + ggml_nbytes(c->kv.v) : 0;
  o += sonus_format_string("\"caches\":{\"kv_positions\":%d,\"kv_bytes\":%zu},\"language\":", c->kv.max_ctx, kv_bytes);
  json_string(o, c->language);
  o += "}";
  // The text is returned in malloc memory with its terminating zero, so it must be released with
  // free. A failed allocation returns null.
  char* out = static_cast<char*>(std::malloc(o.size() + 1));
  if (out) std::memcpy(out, o.c_str(), o.size() + 1);
  return out;
}

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration makes the
// table below visible to other source files.
extern const sonus_family_ops omniasr_family_ops;
const sonus_family_ops omniasr_family_ops{.open = open, .close = close, .transcribe = transcribe, .describe = describe};
