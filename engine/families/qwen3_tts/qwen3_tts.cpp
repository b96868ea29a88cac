// qwen3-tts model loading: the key table, the vocabulary with its fixed specials, the
// talker, code-predictor and speaker-encoder tensors, the load sequence and the release,
// the description of a context and the family's row operations.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/family_describe.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/families/qwen3_tts/qwen3_tts_impl.h"

namespace {

using H = qwen3_tts_hparams;

// Seconds since `start`, and `start` moved to now.
double lap(std::chrono::steady_clock::time_point& start) {
  // Because the start point moves, consecutive calls split the time without gaps or overlap. A
  // call whose result is ignored drops the time so far, which keeps an unmeasured step out of the
  // next figure.
  const auto now = std::chrono::steady_clock::now();
  const double s = std::chrono::duration<double>(now - start).count();
  start = now;
  return s;
}
constexpr core_key_get U = core_key_get::u32;
constexpr core_key_get F = core_key_get::f32;

// Each row ties a file key to a member, with the default and the type it must be stored as. A key
// that is absent or has another type leaves the default in place, so a file without these keys is
// read as a 28-layer talker of width 1024. The array size has to be changed together with the
// rows.
const std::array<core_key_row<H>, 36> kKeys = {{
    {"qwen3tts.talker.n_layers", &H::n_layers, 28, U},
    {"qwen3tts.talker.d_model", &H::d_model, 1024, U},
    {"qwen3tts.talker.n_heads", &H::n_heads, 16, U},
    {"qwen3tts.talker.n_kv_heads", &H::n_kv_heads, 8, U},
    {"qwen3tts.talker.head_dim", &H::head_dim, 128, U},
    {"qwen3tts.talker.ff_dim", &H::ff_dim, 3072, U},
    {"qwen3tts.talker.vocab_size", &H::vocab_size, 3072, U},
    {"qwen3tts.talker.text_vocab_size", &H::text_vocab_size, 151936, U},
    {"qwen3tts.talker.text_hidden_size", &H::text_hidden_size, 2048, U},
    {"qwen3tts.talker.n_code_groups", &H::n_code_groups, 16, U},
    {"qwen3tts.talker.max_pos", &H::max_pos, 32768, U},
    {"qwen3tts.talker.rope_theta", &H::rope_theta, 1000000.0, F},
    {"qwen3tts.talker.rms_norm_eps", &H::rms_norm_eps, 1e-6, F},
    {"qwen3tts.talker.rope_interleaved", &H::rope_interleaved, 1, core_key_get::boolean},
    {"qwen3tts.code_pred.n_layers", &H::cp_n_layers, 5, U},
    {"qwen3tts.code_pred.d_model", &H::cp_d_model, 1024, U},
    {"qwen3tts.code_pred.n_heads", &H::cp_n_heads, 16, U},
    {"qwen3tts.code_pred.n_kv_heads", &H::cp_n_kv_heads, 8, U},
    {"qwen3tts.code_pred.n_code_groups", &H::cp_n_code_groups, 16, U},
    {"qwen3tts.code_pred.vocab_size", &H::cp_vocab_size, 2048, U},
    {"qwen3tts.code_pred.max_length", &H::cp_max_length, 20, U},
    {"qwen3tts.speaker.enc_dim", &H::spk_enc_dim, 1024, U},
    {"qwen3tts.speaker.sample_rate", &H::spk_sample_rate, 24000, U},
    {"qwen3tts.tts_bos_token_id", &H::tts_bos_token_id, 151672, U},
    {"qwen3tts.tts_eos_token_id", &H::tts_eos_token_id, 151673, U},
    {"qwen3tts.tts_pad_token_id", &H::tts_pad_token_id, 151671, U},
    {"qwen3tts.im_start_token_id", &H::im_start_token_id, 151644, U},
    {"qwen3tts.im_end_token_id", &H::im_end_token_id, 151645, U},
    {"qwen3tts.assistant_token_id", &H::assistant_token_id, 77091, U},
    {"qwen3tts.talker.codec_bos_id", &H::codec_bos_id, 2149, U},
    {"qwen3tts.talker.codec_eos_token_id", &H::codec_eos_token_id, 2150, U},
    {"qwen3tts.talker.codec_pad_id", &H::codec_pad_id, 2148, U},
    {"qwen3tts.talker.codec_think_id", &H::codec_think_id, 2154, U},
    {"qwen3tts.talker.codec_nothink_id", &H::codec_nothink_id, 2155, U},
    {"qwen3tts.talker.codec_think_bos_id", &H::codec_think_bos_id, 2156, U},
    {"qwen3tts.talker.codec_think_eos_id", &H::codec_think_eos_id, 2157, U},
}};

// For a string row the default is the last field and the number before it plays no part. A file
// without the key counts as "base", for which bind_speaker looks for the speaker encoder.
const std::array<core_key_row<H>, 1> kTypeKey = {{
    {"qwen3tts.tts_model_type", &H::tts_model_type, 0, core_key_get::str, "base"},
}};

// Written over the file's tokens at their fixed ids, in this order.
const std::array<std::pair<int32_t, const char*>, 20> kSpecials = {{
    {151643, "<|endoftext|>"},        {151644, "<|im_start|>"},       {151645, "<|im_end|>"},
    {151646, "<|object_ref_start|>"}, {151647, "<|object_ref_end|>"}, {151648, "<|box_start|>"},
    {151649, "<|box_end|>"},          {151650, "<|quad_start|>"},     {151651, "<|quad_end|>"},
    {151652, "<|vision_start|>"},     {151653, "<|vision_end|>"},     {151654, "<|vision_pad|>"},
    {151655, "<|image_pad|>"},        {151656, "<|video_pad|>"},      {151669, "<|audio_start|>"},
    {151670, "<|audio_end|>"},        {151671, "<|tts_pad|>"},        {151672, "<|tts_bos|>"},
    {151673, "<|tts_eos|>"},          {151676, "<|audio_pad|>"},
}};

// The order has to match qwen3_tts_layer_slots entry by entry, because binder::layer pairs the two
// by index: entry 1, attn_q.weight, goes to the second slot, attn_q. A swapped pair would still
// bind without any message, but to the wrong members.
constexpr const char* kLayerSuffixes[11] = {"attn_norm.weight",   "attn_q.weight",      "attn_k.weight",
                                            "attn_v.weight",      "attn_output.weight", "attn_q_norm.weight",
                                            "attn_k_norm.weight", "ffn_norm.weight",    "ffn_gate.weight",
                                            "ffn_up.weight",      "ffn_down.weight"};

// Entries of a list key a file may hold before it is read as absent.
constexpr size_t kMaxListEntries = 1 << 16;

// Fills the vocabulary and its reverse map from the file, then writes the fixed specials over
// both, then reads the merges. The specials have to come after the file's tokens or they would be
// overwritten. A file without a token list still gets the specials.
void read_tokenizer(qwen3_tts_context* c, const gguf_context* meta) {
  std::vector<std::string> tokens = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  if (!tokens.empty()) {
    c->vocab = std::move(tokens);
    c->token_to_id.reserve(c->vocab.size());
    // When a text occurs more than once, the later id replaces the earlier one in the reverse map,
    // while both vocabulary slots keep the text.
    for (size_t i = 0; i < c->vocab.size(); ++i) c->token_to_id[c->vocab[i]] = static_cast<int32_t>(i);
  }
  // The last special must have the highest id, as the size is taken from it: 151676 + 1 = 151677
  // slots. A shorter vocabulary grows to that size and a longer one is left alone, so every
  // special's slot exists before the loop indexes it.
  const size_t needed = static_cast<size_t>(kSpecials.back().first) + 1;
  if (c->vocab.size() < needed) c->vocab.resize(needed);
  for (const auto& [id, text] : kSpecials) {
    std::string& slot = c->vocab[static_cast<size_t>(id)];
    // The text being replaced loses its reverse entry only if that entry points at this id. If the
    // file has "x" at 151644 alone, "x" must stop mapping to an id that now reads <|im_start|>; if
    // a later "x" owns the entry, it stays.
    auto it = c->token_to_id.find(slot);
    if (it != c->token_to_id.end() && it->second == id) c->token_to_id.erase(it);
    slot = text;
    // A special that the file lists under another id is redirected here, so looking up its text
    // gives the fixed id.
    c->token_to_id[slot] = id;
  }
  const std::vector<std::string> merges = core_gguf_get_str_array(meta, "tokenizer.ggml.merges");
  c->merge_rank.reserve(merges.size());
  // A merge's rank is its position in the list, with lower numbers earlier. A repeated line ends
  // with the rank of its last occurrence.
  for (size_t i = 0; i < merges.size(); ++i) c->merge_rank[merges[i]] = static_cast<int32_t>(i);
}

// Finds tensors by name among the loaded weights and records every name asked for, with a flag
// telling whether its absence is reported. The record is the context's own list, which
// qwen3_tts_describe prints later. The tensors remain the property of the weights.
struct binder {
  qwen3_tts_context* c;
  std::vector<std::pair<std::string, bool>>& names;

  // A missing tensor is logged and returned as null, but nothing is stopped here; the caller
  // decides whether the load can go on.
  ggml_tensor* reported(const std::string& name) {
    names.push_back({name, true});
    ggml_tensor* t = core_gguf_try_tensor(c->rt.weights.tensors, name.c_str());
    if (t == nullptr) sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3TtsTag, "required tensor missing: %s", name.c_str());
    return t;
  }
  // For tensors a file may leave out: the name is recorded, but a missing one gives null without a
  // message.
  ggml_tensor* silent(const std::string& name) {
    names.push_back({name, false});
    return core_gguf_try_tensor(c->rt.weights.tensors, name.c_str());
  }
  template <class Find>
  void layer(qwen3_tts_layer& l, const char* prefix, uint32_t i, Find find) {
    const std::vector<ggml_tensor**> slots = qwen3_tts_layer_slots(l);
    // For prefix "talker", layer 0 and s = 1 the name is "talker.blk.0.attn_q.weight". `find` is
    // one of the two lookup methods, so the same loop serves layers that must exist and layers
    // that may be missing.
    for (size_t s = 0; s < slots.size(); ++s) {
      char name[128];
      std::snprintf(name, sizeof name, "%s.blk.%u.%s", prefix, i, kLayerSuffixes[s]);
      *slots[s] = (this->*find)(name);
    }
  }
};

bool bind_talker(qwen3_tts_context* c, binder& b) {
  c->token_embd = b.reported("talker.token_embd.weight");
  c->token_embd_text = b.reported("talker.token_embd_text.weight");
  c->text_proj_fc1_w = b.reported("talker.text_proj.fc1.weight");
  c->text_proj_fc1_b = b.reported("talker.text_proj.fc1.bias");
  c->text_proj_fc2_w = b.reported("talker.text_proj.fc2.weight");
  c->text_proj_fc2_b = b.reported("talker.text_proj.fc2.bias");
  c->output_norm = b.reported("talker.output_norm.weight");
  c->output = b.reported("talker.output.weight");
  // The check follows all the lookups, so a file that lacks several of these tensors gets an error
  // line for each and not just for the first.
  if (!c->token_embd || !c->token_embd_text || !c->text_proj_fc1_w || !c->output_norm || !c->output) return false;
  // filled layer by layer: the count comes from the file
  for (uint32_t i = 0; i < c->hp.n_layers; ++i) {
    qwen3_tts_layer l;
    b.layer(l, "talker", i, &binder::reported);
    // Stops at the first layer without these weights, so a layer count larger than the file's real
    // layers does not log errors for all the rest.
    if (!l.attn_q || !l.ffn_gate) return false;
    c->layers.push_back(l);
  }
  return true;
}

// Works with silent lookups and returns nothing, so a file without these tensors still loads and
// leaves null pointers here.
void bind_code_predictor(qwen3_tts_context* c, binder& b) {
  c->cp_output_norm = b.silent("code_pred.output_norm.weight");
  c->cp_small_to_mtp_w = b.silent("code_pred.small_to_mtp.weight");
  c->cp_small_to_mtp_b = b.silent("code_pred.small_to_mtp.bias");
  // One table and one head are bound for each group but one: 16 groups give 15 of each, numbered 0
  // to 14. The test for more than one keeps an unsigned 0 - 1 from wrapping round to 4294967295.
  const uint32_t groups = c->hp.cp_n_code_groups > 1 ? c->hp.cp_n_code_groups - 1 : 0;
  c->cp_token_embd.assign(groups, nullptr);
  c->cp_output.assign(groups, nullptr);
  for (uint32_t g = 0; g < groups; ++g) {
    char name[128];
    std::snprintf(name, sizeof name, "code_pred.token_embd.%u.weight", g);
    c->cp_token_embd[g] = b.silent(name);
    std::snprintf(name, sizeof name, "code_pred.output.%u.weight", g);
    c->cp_output[g] = b.silent(name);
  }
  c->cp_layers.assign(c->hp.cp_n_layers, qwen3_tts_layer{});
  for (uint32_t i = 0; i < c->hp.cp_n_layers; ++i) b.layer(c->cp_layers[i], "code_pred", i, &binder::silent);
}

// Every return before the end leaves speaker_loaded false, and the load goes on without a speaker
// encoder. The two types named first skip the lookups altogether, so they log no missing tensors.
void bind_speaker(qwen3_tts_context* c, binder& b) {
  const std::string& type = c->hp.tts_model_type;
  if (type == "custom_voice" || type == "voice_design") return;
  c->spk_stem_w = b.reported("speaker.blocks.0.conv.weight");
  c->spk_stem_b = b.reported("speaker.blocks.0.conv.bias");
  // Without the stem weight the other names are not tried, which spares the log a long list when
  // the file has no speaker encoder.
  if (!c->spk_stem_w) return;
  // Block 0 in the file is the stem bound above, so names count from 1 to 3 while the array is
  // indexed from 0 to 2.
  for (int blk = 1; blk <= 3; ++blk) {
    qwen3_tts_speaker_block& s = c->spk_blocks[blk - 1];
    auto name = [&](const char* part) {
      char buf[256];
      std::snprintf(buf, sizeof buf, "speaker.blocks.%d.%s", blk, part);
      return std::string(buf);
    };
    s.tdnn1_w = b.reported(name("tdnn1.conv.weight"));
    s.tdnn1_b = b.reported(name("tdnn1.conv.bias"));
    s.tdnn2_w = b.reported(name("tdnn2.conv.weight"));
    s.tdnn2_b = b.reported(name("tdnn2.conv.bias"));
    for (int r = 0; r < 7; ++r) {
      char buf[256];
      std::snprintf(buf, sizeof buf, "speaker.blocks.%d.res2net_block.blocks.%d.conv.weight", blk, r);
      s.res2net[r][0] = b.reported(buf);
      std::snprintf(buf, sizeof buf, "speaker.blocks.%d.res2net_block.blocks.%d.conv.bias", blk, r);
      s.res2net[r][1] = b.reported(buf);
      // The first missing convolution weight ends the binding, and the later blocks and the output
      // layers stay unbound.
      if (!s.res2net[r][0]) return;
    }
    s.se1_w = b.reported(name("se_block.conv1.weight"));
    s.se1_b = b.reported(name("se_block.conv1.bias"));
    s.se2_w = b.reported(name("se_block.conv2.weight"));
    s.se2_b = b.reported(name("se_block.conv2.bias"));
  }
  c->spk_mfa_w = b.reported("speaker.mfa.conv.weight");
  c->spk_mfa_b = b.reported("speaker.mfa.conv.bias");
  c->spk_asp_tdnn_w = b.reported("speaker.asp.tdnn.conv.weight");
  c->spk_asp_tdnn_b = b.reported("speaker.asp.tdnn.conv.bias");
  c->spk_asp_conv_w = b.reported("speaker.asp.conv.weight");
  c->spk_asp_conv_b = b.reported("speaker.asp.conv.bias");
  c->spk_fc_w = b.reported("speaker.fc.weight");
  c->spk_fc_b = b.reported("speaker.fc.bias");
  // This point is reached only with the stem weight and all 21 inner convolution weights present,
  // so only the later layers remain to be tested.
  if (c->spk_mfa_w && c->spk_asp_tdnn_w && c->spk_fc_w) {
    constexpr size_t kNodes = 4096;
    // Room for the descriptors of 4096 tensors and one graph of that size. It holds no tensor
    // data.
    c->speaker_compute_meta.assign(ggml_tensor_overhead() * kNodes + ggml_graph_overhead_custom(kNodes, false), 0);
    c->speaker_loaded = true;
    if (c->params.verbosity > 0)
      sonus_log_from(GGML_LOG_LEVEL_INFO, kQwen3TtsTag, "speaker encoder loaded (ECAPA-TDNN 128→%u)",
                     c->hp.spk_enc_dim);
  }
}

// Layer and group counts come from keys and size lists: none may exceed what the file holds.
bool counts_fit(const qwen3_tts_context* c) {
  // Every layer needs at least one tensor, so a count above the number of tensors cannot be right.
  // With 400 tensors, up to 400 layers pass in each stack, and up to 401 code groups, because one
  // group has no table of its own. Run before the binding, this keeps a huge count from a damaged
  // file from driving the allocations and loops there.
  const size_t n = c->rt.weights.tensors.size();
  const H& h = c->hp;
  if (h.n_layers <= n && h.cp_n_layers <= n && h.cp_n_code_groups <= n + 1) return true;
  sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3TtsTag,
                 "layer counts (talker %u, code_pred %u, code groups %u) exceed the file's %zu tensors", h.n_layers,
                 h.cp_n_layers, h.cp_n_code_groups, n);
  return false;
}

}  // namespace

// The pointers lead into the layer passed in, so they hold only while that object stays where it
// is; growing a vector that contains it would leave them dangling.
std::vector<ggml_tensor**> qwen3_tts_layer_slots(qwen3_tts_layer& l) {
  return {&l.attn_norm,   &l.attn_q,   &l.attn_k,   &l.attn_v, &l.attn_output, &l.attn_q_norm,
          &l.attn_k_norm, &l.ffn_norm, &l.ffn_gate, &l.ffn_up, &l.ffn_down};
}

// A variable counts as on when it is set, not empty and not exactly "0". So "1" turns a switch on,
// but so do "false" and "00".
bool qwen3_tts_switch_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

qwen3_tts_context_params qwen3_tts_context_default_params() { return qwen3_tts_context_params{}; }

// Also releases contexts whose load stopped halfway, which is why null is accepted and most
// members are tested first. The schedulers and buffers go before core_runtime_free, because they
// refer to the runtime's backends.
void qwen3_tts_free(qwen3_tts_context* c) {
  if (c == nullptr) return;
  if (c->cp_sched) ggml_backend_sched_free(c->cp_sched);
  if (c->rt.sched) ggml_backend_sched_free(c->rt.sched);
  // Cleared so that core_runtime_free further down does not meet a scheduler that is already
  // freed.
  c->rt.sched = nullptr;
  core_kv_cache_free(c->kv);
  if (c->cp_head_buffer) ggml_backend_buffer_free(c->cp_head_buffer);
  if (c->cp_head_ctx) ggml_free(c->cp_head_ctx);
  core_fused_qkv_free(c->fused);
  core_kv_cache_free(c->cp_kv);
  if (c->cp_pin_buffer) ggml_backend_buffer_free(c->cp_pin_buffer);
  if (c->cp_pin_ctx) ggml_free(c->cp_pin_ctx);
  core_runtime_free(c->rt);
  delete c;
}

// Reads keys and tokenizer, loads and binds the weights, then builds schedulers and caches. Any
// failure goes through `fail`, which frees what exists so far and returns null, so a caller never
// gets a partly loaded context. A context that is returned belongs to the caller, who releases it
// with qwen3_tts_free.
qwen3_tts_context* qwen3_tts_init_from_file(const char* path, qwen3_tts_context_params params) {
  auto* c = new qwen3_tts_context;
  c->params = params;
  // A thread count of zero or less means 4.
  const int threads = params.n_threads < 1 ? 4 : params.n_threads;
  auto fail = [&]() -> qwen3_tts_context* {
    qwen3_tts_free(c);
    return nullptr;
  };
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  if (meta == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3TtsTag, "failed to read GGUF '%s'", path ? path : "");
    return fail();
  }
  // exact types: a key stored as another type keeps its default
  core_read_key_table<H>(meta, c->hp, kKeys, core_key_mode::exact_keep_default, kQwen3TtsTag);
  core_read_key_table<H>(meta, c->hp, kTypeKey, core_key_mode::exact_keep_default, kQwen3TtsTag);
  c->mrope_section = core_gguf_get_i32_array(meta, "qwen3tts.talker.mrope_section", kMaxListEntries, kQwen3TtsTag);
  c->spk_names = core_gguf_get_str_array(meta, "qwen3tts.spk_names");
  c->spk_token_ids = core_gguf_get_i32_array(meta, "qwen3tts.spk_token_ids", kMaxListEntries, kQwen3TtsTag);
  c->spk_dialect_token_ids =
      core_gguf_get_i32_array(meta, "qwen3tts.spk_dialect_token_ids", kMaxListEntries, kQwen3TtsTag);
  read_tokenizer(c, meta);
  // Everything needed from the metadata has been copied into the context by now, so the later
  // failure paths need not release it. New keys have to be read above this line.
  core_gguf_free(meta);

  if (!core_runtime_start(c->rt, kQwen3TtsTag, params.use_gpu, threads, true)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3TtsTag, "failed to init CPU backend");
    return fail();
  }
  // The clock starts after the backends are up, so their start is not counted as weight loading.
  auto clock = std::chrono::steady_clock::now();
  if (!core_gguf_load_weights(path, c->rt.main, kQwen3TtsTag, c->rt.weights)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3TtsTag, "failed to load weights from '%s'", path);
    return fail();
  }
  c->times.weights = lap(clock);
  // Needs the loaded tensors for its comparison and has to come before the binding, which trusts
  // the counts.
  if (!counts_fit(c)) return fail();
  binder b{c, c->lookups};
  if (!bind_talker(c, b)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3TtsTag, "talker weights incomplete");
    return fail();
  }
  bind_code_predictor(c, b);
  bind_speaker(c, b);
  // Drops the time spent on binding, so the next figure covers the host copies alone.
  lap(clock);
  qwen3_tts_host_copies(c);
  c->times.host_copies = lap(clock);
  // Fusing is off unless the variable switches it on. The lap below is taken either way, so the
  // figure is close to zero without it.
  if (qwen3_tts_switch_on("QWEN3_TTS_FUSED_QKV")) qwen3_tts_fuse_qkv(c);
  c->times.fusion = lap(clock);

  if (!core_runtime_make_sched(c->rt, 16384)) return fail();
  // A second scheduler that knows only the CPU is made when the main backend is another device;
  // otherwise cp_sched stays null. ggml copies the backend list, so the address of a local
  // variable is enough.
  if (c->rt.cpu != c->rt.main) {
    ggml_backend_t cpu = c->rt.cpu;
    c->cp_sched = ggml_backend_sched_new(&cpu, nullptr, 1, 4096, false, false);
  }
  qwen3_tts_place_code_predictor(c);
  // Drops the time of the scheduler setup and the placement from the cache figure that follows.
  lap(clock);
  if (!qwen3_tts_cp_cache(c)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3TtsTag, "cp_kv pre-alloc failed");
    return fail();
  }
  c->times.caches = lap(clock);
  if (!qwen3_tts_reserve(c)) return fail();
  c->times.reservation = lap(clock);
  if (!qwen3_tts_talker_cache(c, 4096)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3TtsTag, "kv allocation failed");
    return fail();
  }
  // Added to the figure and not assigned, because it already holds the time of the code
  // predictor's cache. The reservation between the two is measured separately.
  c->times.caches += lap(clock);
  if (params.verbosity > 0) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kQwen3TtsTag, "loaded %s  (talker %uL/%u  code_pred %uL  vocab %u)", path,
                   c->hp.n_layers, c->hp.d_model, c->hp.cp_n_layers, c->hp.vocab_size);
  }
  return c;
}

// Builds the JSON by appending text, with the commas written into the pieces: each integer below
// ends with one, and the int lists are appended with none before them. Moving or adding a piece
// means checking the commas on both sides. A null context gives null.
char* qwen3_tts_describe(qwen3_tts_context* c) {
  if (c == nullptr) return nullptr;
  const H& h = c->hp;
  std::string o = "{\"family\":\"qwen3_tts\",\"hparams\":{";
  const std::pair<const char*, uint32_t> ints[] = {
      {"n_layers", h.n_layers},
      {"d_model", h.d_model},
      {"n_heads", h.n_heads},
      {"n_kv_heads", h.n_kv_heads},
      {"head_dim", h.head_dim},
      {"ff_dim", h.ff_dim},
      {"vocab_size", h.vocab_size},
      {"text_vocab_size", h.text_vocab_size},
      {"text_hidden_size", h.text_hidden_size},
      {"n_code_groups", h.n_code_groups},
      {"max_pos", h.max_pos},
      {"cp_n_layers", h.cp_n_layers},
      {"cp_d_model", h.cp_d_model},
      {"cp_n_heads", h.cp_n_heads},
      {"cp_n_kv_heads", h.cp_n_kv_heads},
      {"cp_n_code_groups", h.cp_n_code_groups},
      {"cp_vocab_size", h.cp_vocab_size},
      {"cp_max_length", h.cp_max_length},
      {"spk_enc_dim", h.spk_enc_dim},
      {"spk_sample_rate", h.spk_sample_rate},
      {"tts_bos_token_id", h.tts_bos_token_id},
      {"tts_eos_token_id", h.tts_eos_token_id},
      {"tts_pad_token_id", h.tts_pad_token_id},
      {"im_start_token_id", h.im_start_token_id},
      {"im_end_token_id", h.im_end_token_id},
      {"assistant_token_id", h.assistant_token_id},
      {"codec_bos_id", h.codec_bos_id},
      {"codec_eos_token_id", h.codec_eos_token_id},
      {"codec_pad_id", h.codec_pad_id},
      {"codec_think_id", h.codec_think_id},
      {"codec_nothink_id", h.codec_nothink_id},
      {"codec_think_bos_id", h.codec_think_bos_id},
      {"codec_think_eos_id", h.codec_think_eos_id},
  };
  for (const auto& [k, v] : ints) o += sonus_format_string("\"%s\":%u,", k, v);
  // Nine significant digits are enough to restore a 32-bit float exactly. The price is that a
  // stored 1e-6 prints as 9.99999997e-07.
  o += sonus_format_string("\"rope_theta\":%.9g,\"rms_norm_eps\":%.9g,\"rope_interleaved\":%s,\"tts_model_type\":",
                           static_cast<double>(h.rope_theta), static_cast<double>(h.rms_norm_eps),
                           h.rope_interleaved ? "true" : "false");
  core_json_string(o, h.tts_model_type);
  core_json_int_list(o, "mrope_section", c->mrope_section);
  core_json_int_list(o, "spk_token_ids", c->spk_token_ids);
  core_json_int_list(o, "spk_dialect_token_ids", c->spk_dialect_token_ids);
  // Gives the number of speaker names, not the names, and closes the hparams object.
  o += sonus_format_string(",\"spk_names\":%zu},", c->spk_names.size());
  o += sonus_format_string("\"vocabulary\":%zu,\"token_to_id\":%zu,\"merges\":%zu,\"tensors\":%zu,", c->vocab.size(),
                           c->token_to_id.size(), c->merge_rank.size(), c->rt.weights.tensors.size());
  core_describe_tensors(o, c->rt.weights.tensors, c->lookups);
  // Layer 0 stands for the whole talker here. With no layers, or without fusion, the pointer is
  // null and "fused_qkv" reads false.
  const ggml_tensor* qkv0 = c->layers.empty() ? nullptr : c->layers[0].attn_qkv;
  o += sonus_format_string(",\"fused_qkv\":%s,\"fused_tensor\":", qkv0 ? "true" : "false");
  core_json_tensor(o, qkv0);
  o += sonus_format_string(",\"host_copies\":{\"talker_rows\":%d,\"talker_bytes\":%zu,\"code_pred\":%zu},",
                           c->talker_embd_host.rows, c->talker_embd_host.data.size(), c->cp_embd_host.size());
  // Opens the code_pred object, which stays open across the cache and staging head entries until
  // the brace written before "speaker_loaded".
  o += sonus_format_string(
      "\"code_pred\":{\"pinned\":%s,\"reserved\":%s,\"cpu_sched\":%s,\"cache_positions\":%d,\"cache\":",
      c->cp_pinned ? "true" : "false", c->cp_reserved ? "true" : "false", c->cp_sched ? "true" : "false",
      c->cp_kv.max_ctx);
  core_json_tensor(o, c->cp_kv.k);
  o += ",\"staging_head\":";
  core_json_tensor(o, c->cp_head);
  o += sonus_format_string("},\"speaker_loaded\":%s,", c->speaker_loaded ? "true" : "false");
  o += sonus_format_string("\"caches\":{\"kv_positions\":%d,\"kv_k\":", c->kv.max_ctx);
  core_json_tensor(o, c->kv.k);
  o += ",\"kv_v\":";
  core_json_tensor(o, c->kv.v);
  o += "},";
  core_describe_backends(o, c->rt);
  o += "}";
  return core_describe_copy(o);
}

// A const object at namespace scope is private to its source file by default. This earlier extern
// declaration gives the table external linkage, so other files can refer to it.
extern const sonus_family_ops qwen3_tts_family_ops;
// constinit makes the compiler reject the table unless it can be initialised at compile time, so
// it is ready before any start-up code in other files runs. The four functions are template
// arguments and must keep this order: defaults, load, release, description.
constinit const sonus_family_ops qwen3_tts_family_ops =
    sonus_load_only_ops<qwen3_tts_context_default_params, qwen3_tts_init_from_file, qwen3_tts_free,
                        qwen3_tts_describe>();
