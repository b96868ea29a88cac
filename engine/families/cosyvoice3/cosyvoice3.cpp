// cosyvoice3 language-model loading: the exact-typed key table, the tokenizer tables with
// their fixed special tokens, the weights on the CPU, the bound tensors, the scheduler; the
// steps every companion attach shares, the release in its order, the description of a
// context and the family's row operations (the open attaches the companions).

#include <cstdio>
#include <cstring>

#include "engine/core/family_describe.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_session.h"
#include "engine/families/cosyvoice3/cosyvoice3_impl.h"

namespace {

using H = cosyvoice3_llm_hparams;
constexpr core_key_get U = core_key_get::u32, F = core_key_get::f32;

// Init fills the hparams from this table and describe walks it again, so a row added here shows up
// in both. A row holds the file's key, the field it fills, a preset number and the type the key
// must have. The presets depend on each other: 14 heads of 64 give the model width 896, and the
// speech vocabulary of 6761 is 200 entries wider than the codebook of 6561.
const core_key_row<H> kKeys[] = {
    {"cosyvoice3.llm.n_layers", &H::n_layers, 24, U},
    {"cosyvoice3.llm.d_model", &H::d_model, 896, U},
    {"cosyvoice3.llm.n_heads", &H::n_heads, 14, U},
    {"cosyvoice3.llm.n_kv_heads", &H::n_kv_heads, 2, U},
    {"cosyvoice3.llm.head_dim", &H::head_dim, 64, U},
    {"cosyvoice3.llm.ff_dim", &H::ff_dim, 4864, U},
    {"cosyvoice3.llm.rope_theta", &H::rope_theta, 1000000.0, F},
    {"cosyvoice3.llm.rms_norm_eps", &H::rms_norm_eps, 1e-6, F},
    {"cosyvoice3.llm.vocab_size", &H::vocab_size, 151936, U},
    {"cosyvoice3.llm.max_pos", &H::max_pos, 32768, U},
    {"cosyvoice3.llm.speech_vocab_size", &H::speech_vocab_size, 6761, U},
    {"cosyvoice3.llm.speech_token_codebook", &H::speech_token_codebook, 6561, U},
};

// One past the last fixed special: 151643 + 4 = 151647. Growing the vocabulary to this size keeps
// the special-token writes in read_tokenizer in range, so another special needs a higher floor and
// a longer loop there.
constexpr size_t kVocabFloor = 151647;
constexpr int32_t kFirstSpecial = 151643;
// The position gives the id: position 0 is 151643 and position 3 is 151646, so reordering the list
// renumbers the tokens.
const char* const kSpecials[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|endofprompt|>"};
constexpr int kGraphNodes = 16384;

// Pairs a tensor name suffix with the layer field it lands in, so that binding and counting can
// loop over one table instead of naming twelve fields twice.
struct layer_slot {
  const char* suffix;
  ggml_tensor* cosyvoice3_llm_layer::*member;
};
// Every row is mandatory: bind gives up on a layer that lacks one of them. The number of rows is
// also the divisor in the layer cap, so the cap follows when a row is added.
const layer_slot kLayer[] = {
    {".attn_norm.weight", &cosyvoice3_llm_layer::attn_norm},
    {".attn_q.weight", &cosyvoice3_llm_layer::attn_q},
    {".attn_q.bias", &cosyvoice3_llm_layer::attn_q_bias},
    {".attn_k.weight", &cosyvoice3_llm_layer::attn_k},
    {".attn_k.bias", &cosyvoice3_llm_layer::attn_k_bias},
    {".attn_v.weight", &cosyvoice3_llm_layer::attn_v},
    {".attn_v.bias", &cosyvoice3_llm_layer::attn_v_bias},
    {".attn_output.weight", &cosyvoice3_llm_layer::attn_output},
    {".ffn_norm.weight", &cosyvoice3_llm_layer::ffn_norm},
    {".ffn_gate.weight", &cosyvoice3_llm_layer::ffn_gate},
    {".ffn_up.weight", &cosyvoice3_llm_layer::ffn_up},
    {".ffn_down.weight", &cosyvoice3_llm_layer::ffn_down},
};

// Must run while the GGUF metadata is still open. A file without a token list still ends up with a
// vocabulary of 151647 entries, empty except for the four specials.
void read_tokenizer(cosyvoice3_context* c, const gguf_context* meta) {
  std::vector<std::string> tokens = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  if (!tokens.empty()) {
    c->vocab = std::move(tokens);
    c->token_to_id.reserve(c->vocab.size() + 8);
    // When a string occurs twice, the later index wins in token_to_id, while vocab keeps both
    // entries.
    for (size_t i = 0; i < c->vocab.size(); ++i) c->token_to_id[c->vocab[i]] = static_cast<int32_t>(i);
  }
  // Only ever grows the list; a longer vocabulary from the file keeps its tail.
  if (c->vocab.size() < kVocabFloor) c->vocab.resize(kVocabFloor);
  // Runs after the file's tokens are in, so the fixed strings and ids override whatever the file
  // had at 151643 to 151646.
  for (int32_t i = 0; i < 4; ++i) {
    c->vocab[static_cast<size_t>(kFirstSpecial + i)] = kSpecials[i];
    c->token_to_id[kSpecials[i]] = kFirstSpecial + i;
  }
  const std::vector<std::string> merges = core_gguf_get_str_array(meta, "tokenizer.ggml.merges");
  c->merge_rank.reserve(merges.size());
  // The rank is the position in the file's list, so the order of the merges carries meaning and
  // must not be changed on the way in.
  for (size_t i = 0; i < merges.size(); ++i) c->merge_rank[merges[i]] = static_cast<int32_t>(i);
}

bool bind(cosyvoice3_context* c) {
  const auto& tensors = c->rt.weights.tensors;
  auto required = [&](const std::string& name) {
    return core_gguf_require_tensor(tensors, name.c_str(), kCosyVoice3Tag);
  };
  c->token_embd = required("token_embd.weight");
  c->output_norm = required("output_norm.weight");
  c->speech_embd = required("cosyvoice3.speech_embd.weight");
  c->speech_lm_head = required("cosyvoice3.speech_lm_head.weight");
  // May be absent: a null here is left out of the check below, and describe reports it as
  // "output":false.
  c->output = core_gguf_try_tensor(tensors, "output.weight");
  if (!c->token_embd || !c->output_norm || !c->speech_embd || !c->speech_lm_head) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kCosyVoice3Tag, "missing core LLM tensors");
    return false;
  }
  // The layer count comes from the file, so it is capped by the number of tensors present before
  // it sizes anything. With 293 tensors and 12 per layer the cap is 293 / 12 + 1 = 25: a count of
  // 24 passes unchanged, while a count of a million becomes 25 and fails in the loop at the first
  // incomplete layer.
  c->layers.resize(cosyvoice3_layer_cap(c->hp.n_layers, tensors.size(), std::size(kLayer)));
  for (uint32_t i = 0; i < c->layers.size(); ++i) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "blk.%u", i);
    bool complete = true;
    // Goes on after a missing tensor, so one failed load looks up every name of the layer before
    // giving up.
    for (const layer_slot& s : kLayer) {
      ggml_tensor* t = required(std::string(prefix) + s.suffix);
      c->layers[i].*s.member = t;
      complete = complete && t != nullptr;
    }
    if (!complete) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kCosyVoice3Tag, "missing tensors in %s.*", prefix);
      return false;
    }
  }
  return true;
}

void release_group(sonus_tensor_map& m) { core_gguf_release_buffers(m); }

}  // namespace

// The + 1 matters: a file can hold at most tensors / per_layer complete layers, so one slot beyond
// that makes an overstated count fail in the caller's lookup instead of being quietly trimmed to
// fit. per_layer must not be zero.
size_t cosyvoice3_layer_cap(uint32_t n, size_t tensors, size_t per_layer) {
  const size_t most = tensors / per_layer + 1;
  return n < most ? n : most;
}

// Null slots are allowed and count as zero, so optional tensors can be passed as they are.
size_t cosyvoice3_count_bound(std::initializer_list<const ggml_tensor*> slots) {
  size_t n = 0;
  for (const ggml_tensor* t : slots) n += t != nullptr;
  return n;
}

// Three-way result: 1 means go on, 0 means already loaded and -1 means bad arguments. Callers
// return anything below 1 as their own result. A null loaded test skips the second check, which
// lets an attach run again on a filled group.
int cosyvoice3_attach_check(const cosyvoice3_context* c, const char* path, const char* what,
                            bool (*loaded)(const cosyvoice3_context*)) {
  if (c == nullptr || path == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kCosyVoice3Tag, "init_%s: bad args", what);
    return -1;
  }
  if (loaded && loaded(c)) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kCosyVoice3Tag, "%s already loaded", what);
    return 0;
  }
  return 1;
}

// Reads the file in two passes, so wrong keys are refused before any weights are loaded. read_keys
// must copy what it needs, because the metadata is freed before the second pass. The weights go
// onto the context's main backend, so the language model's init has to come first. The result
// lands in out, which the callers here keep local until the whole attach has succeeded.
bool cosyvoice3_open_weights(cosyvoice3_context* c, const char* what, const char* path,
                             const std::function<bool(const gguf_context*)>& read_keys, cosyvoice3_weights& out) {
  // no_alloc is true and no tensor context is asked for, so this pass reads the metadata without
  // the tensor data.
  gguf_init_params ip{true, nullptr};
  gguf_context* meta = gguf_init_from_file(path, ip);
  const bool keys_ok = meta != nullptr && read_keys(meta);
  if (meta) gguf_free(meta);
  if (!keys_ok) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kCosyVoice3Tag, "init_%s: failed to read GGUF '%s'", what, path);
    return false;
  }
  const std::string tag = std::string(kCosyVoice3Tag) + ":" + what;
  if (!core_gguf_load_weights(path, c->rt.main, tag.c_str(), out.map)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kCosyVoice3Tag, "init_%s: load_weights failed for '%s'", what, path);
    return false;
  }
  return true;
}

cosyvoice3_context_params cosyvoice3_context_default_params() { return cosyvoice3_context_params{}; }

// Also serves as the failure path of init and open, so it has to work on a context that was only
// partly built.
void cosyvoice3_free(cosyvoice3_context* c) {
  if (c == nullptr) return;
  // every scheduler and buffer before the backend they belong to
  if (c->rt.sched) {
    ggml_backend_sched_free(c->rt.sched);
    // The runtime is released further down from the same struct, so it must not find the freed
    // scheduler there.
    c->rt.sched = nullptr;
  }
  release_group(c->rt.weights);
  release_group(c->flow.weights.map);
  release_group(c->hift.weights.map);
  release_group(c->s3tok.weights.map);
  release_group(c->campplus.weights.map);
  core_runtime_free(c->rt);
  delete c;
}

// The order is fixed: keys and tokenizer from the metadata, then the backend, then the weights
// that live on it, then the tensor pointers into those weights, and last the scheduler. From the
// first allocation on, every failure leaves through fail, which frees whatever exists so far.
cosyvoice3_context* cosyvoice3_init_from_file(const char* path, cosyvoice3_context_params params) {
  auto* c = new cosyvoice3_context;
  c->params = params;
  c->n_threads = params.n_threads < 1 ? 4 : params.n_threads;
  c->seed = params.seed != 0 ? params.seed : 42;
  c->rng.seed(c->seed);
  auto fail = [&]() -> cosyvoice3_context* {
    cosyvoice3_free(c);
    return nullptr;
  };
  gguf_init_params ip{true, nullptr};
  // A null path takes the same route as an unreadable file; past the key check, path is known to
  // be non-null.
  gguf_context* meta = path ? gguf_init_from_file(path, ip) : nullptr;
  // a key of another type than the table's makes the file unreadable
  const bool keys_ok =
      meta != nullptr && core_read_key_table<H>(meta, c->hp, kKeys, core_key_mode::exact_refuse, kCosyVoice3Tag);
  if (!keys_ok) {
    // The metadata can be open here, when the file was readable but a key was refused.
    if (meta) gguf_free(meta);
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kCosyVoice3Tag, "failed to read GGUF '%s'", path ? path : "");
    return fail();
  }
  read_tokenizer(c, meta);
  gguf_free(meta);
  if (!core_runtime_start(c->rt, kCosyVoice3Tag, false, c->n_threads, true)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kCosyVoice3Tag, "failed to init CPU backend");
    return fail();
  }
  // use_gpu leads to this notice and nothing else; it is not passed to the runtime start above.
  if (params.use_gpu && params.verbosity > 0) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kCosyVoice3Tag,
                   "--gpu requested but pinned to CPU for Phase 2 (LLM validation)");
  }
  if (!core_gguf_load_weights(path, c->rt.main, kCosyVoice3Tag, c->rt.weights)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kCosyVoice3Tag, "failed to load weights from '%s'", path);
    return fail();
  }
  if (!bind(c)) return fail();
  if (!core_runtime_make_sched(c->rt, kGraphNodes)) return fail();
  std::memset(c->rt.meta.get(), 0, c->rt.meta_size);
  const H& h = c->hp;
  if (params.verbosity > 0) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kCosyVoice3Tag,
                   "loaded %zu tensors  llm=%uL d=%u h=%u/kv=%u hd=%u ff=%u text_vocab=%u speech_vocab=%u "
                   "(codebook=%u)",
                   c->rt.weights.tensors.size(), h.n_layers, h.d_model, h.n_heads, h.n_kv_heads, h.head_dim, h.ff_dim,
                   h.vocab_size, h.speech_vocab_size, h.speech_token_codebook);
  }
  return c;
}

// The JSON is put together by hand, so the braces span several calls: the format string after the
// hparams starts by closing them and later closes "llm". The companion parts bring their own
// leading comma, so their order can change freely.
char* cosyvoice3_describe(cosyvoice3_context* c) {
  if (c == nullptr) return nullptr;
  std::string o = "{\"family\":\"cosyvoice3\",\"llm\":{\"hparams\":{";
  cosyvoice3_json_keys<H>(o, c->hp, kKeys, std::strlen("cosyvoice3.llm."));
  // With 24 full layers this comes to 5 + 24 * 12 = 293, or 292 when the output tensor is absent.
  size_t bound = cosyvoice3_count_bound({c->token_embd, c->output_norm, c->output, c->speech_embd, c->speech_lm_head});
  for (const cosyvoice3_llm_layer& l : c->layers)
    for (const layer_slot& s : kLayer) bound += l.*s.member != nullptr;
  o += sonus_format_string(
      "},\"layers\":%zu,\"tensors\":%zu,\"bound\":%zu,\"output\":%s},\"threads\":%d,\"seed\":%llu,\"vocabulary\":%zu,"
      "\"token_to_id\":%zu,\"merges\":%zu",
      c->layers.size(), c->rt.weights.tensors.size(), bound, c->output ? "true" : "false", c->n_threads,
      static_cast<unsigned long long>(c->seed), c->vocab.size(), c->token_to_id.size(), c->merge_rank.size());
  cosyvoice3_describe_flow(o, c->flow);
  cosyvoice3_describe_hift(o, c->hift);
  cosyvoice3_describe_campplus(o, c->campplus);
  cosyvoice3_describe_s3tok(o, c->s3tok);
  o += sonus_format_string(",\"voices\":{\"loaded\":%s,\"list\":[", c->voices_loaded ? "true" : "false");
  for (size_t i = 0; i < c->voices.size(); ++i) {
    const cosyvoice3_voice& v = c->voices[i];
    // The comma goes before every voice but the first, so an empty list stays valid as [].
    o += i ? ",{\"name\":" : "{\"name\":";
    core_json_string(o, v.name);
    o += sonus_format_string(",\"tokens\":%zu,\"t_mel\":%d,\"spk_emb\":%zu,\"prompt_text\":",
                             v.prompt_speech_tokens.size(), v.t_mel, v.spk_emb.size());
    core_json_string(o, v.prompt_text);
    o += "}";
  }
  o += "]},";
  core_describe_backends(o, c->rt);
  o += "}";
  return core_describe_copy(o);
}

namespace {

cosyvoice3_context* as(void* ctx) { return static_cast<cosyvoice3_context*>(ctx); }

// What the companion attach of an open reached: the session side is silent about a
// required file it cannot find, so the open names it.
struct attach_run {
  cosyvoice3_context* c;
  int reached = 0;  // required attaches called: flow, HiFT, voices
};

// Turns a typed loader into a callback taking a void pointer. Steps 1 to 3 mark the required
// files; step 0 marks an optional one and leaves reached alone, so it keeps pointing at the last
// required attach.
template <int Step, int (*Load)(cosyvoice3_context*, const char*)>
int attach(void* run, const char* path) {
  auto* r = static_cast<attach_run*>(run);
  if (Step > 0) r->reached = Step;
  return Load(r->c, path);
}

void* open(const sonus_open_request& request) {
  cosyvoice3_context_params p = cosyvoice3_context_default_params();
  sonus_apply_open_request(request, p);
  // Set after the request is applied, so this value stands whatever the request carried.
  p.spare_f32 = 0.8f;
  cosyvoice3_context* c = cosyvoice3_init_from_file(request.model_path, p);
  if (c == nullptr) return nullptr;
  const sonus::cosyvoice3_loaders loaders{attach<1, cosyvoice3_load_flow>, attach<2, cosyvoice3_load_hift>,
                                          attach<3, cosyvoice3_load_voices>, attach<0, cosyvoice3_load_campplus>,
                                          attach<0, cosyvoice3_load_s3tokenizer>};
  // Lives on the stack, so the callbacks may use it only during the call below.
  attach_run run{c};
  if (!sonus::load_cosyvoice3_companions(&run, request.model_path, loaders)) {
    // the last attach called failed with its own lines, unless it worked and the next
    // required file was not found
    const bool last_worked[] = {true, c->flow.loaded, c->hift.loaded, false};
    const char* const next[] = {"flow", "hift", "voices", ""};
    // Example: the flow attached but no HiFT file was found. reached is 1 and flow.loaded is true,
    // so the line names "hift". Had the flow attach itself failed, flow.loaded would be false and
    // its own lines would be enough. With reached 0 nothing was tried, so "flow" is named.
    if (last_worked[run.reached]) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kCosyVoice3Tag, "no %s file found next to '%s'", next[run.reached],
                     request.model_path);
    }
    cosyvoice3_free(c);
    return nullptr;
  }
  return c;
}

}  // namespace

// A const at namespace scope has internal linkage in C++; this declaration first makes the table
// visible to other translation units.
extern const sonus_family_ops cosyvoice3_family_ops;
const sonus_family_ops cosyvoice3_family_ops{.open = open,
                                             .close = [](void* ctx) { cosyvoice3_free(as(ctx)); },
                                             .describe = [](void* ctx) { return cosyvoice3_describe(as(ctx)); }};
