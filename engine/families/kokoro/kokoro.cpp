// kokoro model loading: the architecture check, the key table and the generator's lists,
// the vocabulary, the weights with their fixed check, the two schedulers, the description
// of a context and the family's row operations.

#include <cfenv>
#include <cstdlib>
#include <cstring>

#include "engine/core/family_describe.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/families/kokoro/kokoro_impl.h"

namespace {

using H = kokoro_hparams;
constexpr core_key_get U = core_key_get::u32;

// The description shows each key without its first seven characters, "kokoro.", so
// "kokoro.istft.n_fft" becomes "istft.n_fft". A new key needs that prefix, and its member must be
// a uint32_t, or std::get throws there.
const core_key_row<H> kKeys[] = {
    {"kokoro.hidden_dim", &H::hidden_dim, 512, U},
    {"kokoro.style_dim", &H::style_dim, 128, U},
    {"kokoro.max_dur", &H::max_dur, 50, U},
    {"kokoro.n_token", &H::n_token, 178, U},
    {"kokoro.n_mels", &H::n_mels, 80, U},
    {"kokoro.n_layer", &H::n_layer, 3, U},
    {"kokoro.text_encoder_kernel_size", &H::text_encoder_kernel_size, 5, U},
    {"kokoro.sample_rate", &H::sample_rate, 24000, U},
    {"kokoro.vocab_size", &H::vocab_size, 178, U},
    {"kokoro.plbert.embedding_size", &H::plbert_embedding_size, 128, U},
    {"kokoro.plbert.hidden_size", &H::plbert_hidden_size, 768, U},
    {"kokoro.plbert.num_hidden_layers", &H::plbert_num_hidden_layers, 12, U},
    {"kokoro.plbert.num_attention_heads", &H::plbert_num_attention_heads, 12, U},
    {"kokoro.plbert.intermediate_size", &H::plbert_intermediate_size, 2048, U},
    {"kokoro.plbert.max_position_embeddings", &H::plbert_max_position_embeddings, 512, U},
    {"kokoro.plbert.vocab_size", &H::plbert_vocab_size, 178, U},
    {"kokoro.istft.init_channel", &H::istft_init_channel, 512, U},
    {"kokoro.istft.n_fft", &H::istft_n_fft, 20, U},
    {"kokoro.istft.hop_size", &H::istft_hop_size, 5, U},
    {"kokoro.istft.resblock_n_dilations", &H::istft_resblock_n_dilations, 3, U},
};

// Ties a list key to the context's vector and to the values used when the file's list is absent or
// empty.
struct list_key {
  const char* key;
  std::vector<int32_t> kokoro_context::*member;
  std::vector<int32_t> def;
};

// The dilations are one flat list: the nine defaults are three groups of 1, 3, 5, matching three
// default kernel sizes and the default of 3 for resblock_n_dilations.
const list_key kLists[] = {
    {"kokoro.istft.upsample_rates", &kokoro_context::upsample_rates, {10, 6}},
    {"kokoro.istft.upsample_kernel_sizes", &kokoro_context::upsample_kernel_sizes, {20, 12}},
    {"kokoro.istft.resblock_kernel_sizes", &kokoro_context::resblock_kernel_sizes, {3, 7, 11}},
    {"kokoro.istft.resblock_dilation_sizes", &kokoro_context::resblock_dilation_sizes, {1, 3, 5, 1, 3, 5, 1, 3, 5}},
};

// The weights every kokoro file has, checked after loading.
const char* const kChecked[] = {
    "bert.embd.tok.weight",       "bert.embd_proj.weight",
    "bert.attn_q.weight",         "bert.attn_q.bias",
    "bert.ffn_up.weight",         "bert.pooler.weight",
    "bert_proj.weight",           "bert_proj.bias",
    "text_enc.embd.weight",       "text_enc.cnn.0.conv.weight",
    "text_enc.lstm.weight_ih_l0", "text_enc.lstm.weight_ih_l0_reverse",
    "pred.F0_proj.weight",        "pred.N_proj.weight",
    "dec.gen.conv_post.weight",
};

constexpr int kGraphNodes = 262144;
// The limit handed to the reader for each of the lists above.
constexpr size_t kMaxListEntries = 256;

// The backend is compared first, because on a machine where main is the CPU a request for the GPU
// still ends there. The variables are read at the time of the call, so the text names what is set
// now. The last text covers a caller that set gen_on_gpu itself.
const char* gen_placement(const kokoro_context* c) {
  if (c->gen_backend == c->rt.cpu) return "CPU (Metal-hang workaround)";
  if (kokoro_env_truthy("KOKORO_GEN_GPU")) return "GPU (KOKORO_GEN_GPU)";
  if (kokoro_env_truthy("KOKORO_GEN_FORCE_METAL")) return "GPU (KOKORO_GEN_FORCE_METAL)";
  return "GPU (KOKORO_GEN_FORCE_METAL or KOKORO_GEN_GPU)";
}

}  // namespace

// Unset, empty, "0" and "false" count as off and any other text as on. The comparison is exact, so
// "FALSE" is on.
bool kokoro_env_truthy(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0 && std::strcmp(v, "false") != 0;
}

// Either variable is enough. The environment acts through this default only, so a caller can still
// change gen_on_gpu before loading.
kokoro_context_params kokoro_context_default_params() {
  kokoro_context_params p;
  p.gen_on_gpu = kokoro_env_truthy("KOKORO_GEN_FORCE_METAL") || kokoro_env_truthy("KOKORO_GEN_GPU");
  return p;
}

// A count below 1 leaves the present one as it is.
void kokoro_set_n_threads(kokoro_context* c, int n) {
  if (c == nullptr || n < 1) return;
  core_runtime_set_threads(c->rt, n);
}

// The generator's scheduler was built on the runtime's backends, so it goes before them. It is
// null when a load failed before creating it.
void kokoro_free(kokoro_context* c) {
  if (c == nullptr) return;
  if (c->gen_sched) ggml_backend_sched_free(c->gen_sched);
  core_runtime_free(c->rt);
  delete c;
}

// Reads everything it needs from the metadata, then starts the backends, loads and checks the
// weights and builds the two schedulers. Failures after the allocation go through fail, which
// releases whatever exists by then.
kokoro_context* kokoro_init_from_file(const char* path, kokoro_context_params params) {
  if (path == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kKokoroTag, "null model path");
    return nullptr;
  }
  // Sets the rounding mode of the calling thread, and it stays set after the return.
  std::fesetround(FE_TONEAREST);
  auto* c = new kokoro_context;
  c->params = params;
  // The array may arrive without a terminator. Ending it here keeps the string assignment below
  // from running past it.
  c->params.language[sizeof c->params.language - 1] = '\0';
  const int threads = params.n_threads < 1 ? 4 : params.n_threads;
  // An empty language leaves the context's own default.
  if (c->params.language[0] != '\0') c->language = c->params.language;
  auto fail = [&]() -> kokoro_context* {
    kokoro_free(c);
    return nullptr;
  };
  gguf_context* meta = core_gguf_open_metadata(path);
  if (meta == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kKokoroTag, "failed to read GGUF '%s'", path);
    return fail();
  }
  // A file without the key yields an empty text and is refused like one of another architecture.
  const std::string arch = core_gguf_get_str(meta, "general.architecture", "");
  if (arch != "kokoro") {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kKokoroTag, "unexpected general.architecture='%s' (want 'kokoro')",
                   arch.c_str());
    // fail releases the context only, so the metadata has to be freed here.
    core_gguf_free(meta);
    return fail();
  }
  core_read_key_table<H>(meta, c->hp, kKeys, core_key_mode::loose, kKokoroTag);
  for (const list_key& l : kLists) {
    // An empty result, whether the key is missing or the list has no entries, takes the row's
    // default.
    std::vector<int32_t> v = core_gguf_get_i32_array(meta, l.key, kMaxListEntries, kKokoroTag, true);
    c->*l.member = v.empty() ? l.def : std::move(v);
  }
  c->vocab = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  c->token_to_id.reserve(c->vocab.size());
  // Empty texts get no entry but still use up an id: "", "a" maps "a" to 1. A repeated text keeps
  // its last id.
  for (size_t i = 0; i < c->vocab.size(); ++i)
    if (!c->vocab[i].empty()) c->token_to_id[c->vocab[i]] = static_cast<int32_t>(i);
  // This is the last use of the metadata; the vocabulary and lists are the context's own by now.
  core_gguf_free(meta);

  const H& h = c->hp;
  if (params.verbosity >= 1) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kKokoroTag,
                   "arch=kokoro  hidden=%u style=%u max_dur=%u n_token=%u vocab=%zu plbert=%uL/%uH/ff=%u  iSTFT "
                   "n_fft=%u hop=%u sr=%u",
                   h.hidden_dim, h.style_dim, h.max_dur, h.n_token, c->vocab.size(), h.plbert_num_hidden_layers,
                   h.plbert_hidden_size, h.plbert_intermediate_size, h.istft_n_fft, h.istft_hop_size, h.sample_rate);
  }
  if (!core_runtime_start(c->rt, kKokoroTag, params.use_gpu, threads, true)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kKokoroTag, "failed to init CPU backend");
    return fail();
  }
  // Can be chosen only once the runtime has started, as that sets both backends. Without a GPU the
  // two are the same and the choice makes no difference.
  c->gen_backend = params.gen_on_gpu ? c->rt.main : c->rt.cpu;
  if (!core_gguf_load_weights(path, c->rt.main, kKokoroTag, c->rt.weights)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kKokoroTag, "failed to load weights from '%s'", path);
    return fail();
  }
  // Goes through the whole list before failing, so one run names every missing tensor.
  bool complete = true;
  for (const char* name : kChecked) {
    if (core_gguf_try_tensor(c->rt.weights.tensors, name) == nullptr) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kKokoroTag, "required tensor missing: %s", name);
      complete = false;
    }
  }
  if (!complete) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kKokoroTag, "weight sanity check failed for '%s'", path);
    return fail();
  }
  if (!core_runtime_make_sched(c->rt, kGraphNodes)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kKokoroTag, "failed to allocate main scheduler");
    return fail();
  }
  // ggml prefers backends in the order given and requires the CPU to be the last. When main is the
  // CPU, a count of 1 keeps it from being listed twice.
  ggml_backend_t backends[2] = {c->rt.main, c->rt.cpu};
  c->gen_sched = ggml_backend_sched_new(backends, nullptr, c->rt.cpu != c->rt.main ? 2 : 1, kGraphNodes, false, false);
  if (c->gen_sched == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kKokoroTag, "failed to allocate generator scheduler");
    return fail();
  }
  if (params.verbosity >= 1) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kKokoroTag, "loaded %zu tensors from '%s'  gen=%s",
                   c->rt.weights.tensors.size(), path, gen_placement(c));
  }
  return c;
}

// Puts the JSON together by hand, so each piece has to supply the commas and braces that the next
// one relies on.
char* kokoro_describe(kokoro_context* c) {
  if (c == nullptr) return nullptr;
  const H& h = c->hp;
  std::string o = "{\"family\":\"kokoro\",\"hparams\":{";
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    // the key's name after "kokoro."
    o +=
        sonus_format_string("%s\"%s\":%u", i ? "," : "", kKeys[i].key + 7, h.*std::get<uint32_t H::*>(kKeys[i].member));
  }
  // The lists belong to the settings as well, so they come before the brace that closes them.
  for (const list_key& l : kLists) core_json_int_list(o, l.key + 7, c->*l.member);
  o += "},\"language\":";
  core_json_string(o, c->language);
  o += sonus_format_string(",\"vocabulary\":%zu,\"token_to_id\":%zu,\"tensors\":%zu,", c->vocab.size(),
                           c->token_to_id.size(), c->rt.weights.tensors.size());
  // The loader fails unless all of these are present, hence each is marked as required.
  std::vector<std::pair<std::string, bool>> names;
  for (const char* n : kChecked) names.push_back({n, true});
  core_describe_tensors(o, c->rt.weights.tensors, names);
  // A scheduler counts as 1 if it exists, so a fully loaded context reports 2.
  o += sonus_format_string(",\"generator\":\"%s\",\"schedulers\":%d,", gen_placement(c),
                           (c->rt.sched ? 1 : 0) + (c->gen_sched ? 1 : 0));
  core_describe_backends(o, c->rt);
  o += "}";
  // The text is local to this function, so the caller is given a copy.
  return core_describe_copy(o);
}

namespace {

// Valid only for pointers that came from open below.
kokoro_context* as(void* ctx) { return static_cast<kokoro_context*>(ctx); }

// Starts from the defaults, so the environment's choice of generator backend is in place before
// the request is applied. A failed load comes back as null.
void* open(const sonus_open_request& request) {
  kokoro_context_params p = kokoro_context_default_params();
  sonus_apply_open_request(request, p);
  kokoro_context* c = kokoro_init_from_file(request.model_path, p);
  // Takes effect after the load and replaces the thread count used there, unless the session asks
  // for less than 1.
  if (c) kokoro_set_n_threads(c, request.session_threads);
  return c;
}

}  // namespace

// Gives the const table external linkage, which it would not have by default.
extern const sonus_family_ops kokoro_family_ops;
const sonus_family_ops kokoro_family_ops{.open = open,
                                         .close = [](void* ctx) { kokoro_free(as(ctx)); },
                                         .describe = [](void* ctx) { return kokoro_describe(as(ctx)); }};
