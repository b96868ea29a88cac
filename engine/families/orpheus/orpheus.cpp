// orpheus model loading: the key table, the tokenizer tables, the talker's weights (split by
// layer when a GPU takes only some of them), the scheduler, the thread setter, the
// description of a context and the family's row operations.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/core/family_describe.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/families/orpheus/orpheus_impl.h"

namespace {

using H = orpheus_hparams;
constexpr core_key_get U = core_key_get::u32;

// One table serves both loading and orpheus_describe, so row order is also the order of the JSON
// fields. A row marked U must point at a uint32_t member, because orpheus_describe fetches it with
// std::get<uint32_t H::*>, which throws on any other alternative.
const core_key_row<H> kKeys[] = {
    {"orpheus.talker.n_layers", &H::n_layers, 28, U},
    {"orpheus.talker.d_model", &H::d_model, 3072, U},
    {"orpheus.talker.n_heads", &H::n_heads, 24, U},
    {"orpheus.talker.n_kv_heads", &H::n_kv_heads, 8, U},
    {"orpheus.talker.head_dim", &H::head_dim, 128, U},
    {"orpheus.talker.ff_dim", &H::ff_dim, 8192, U},
    {"orpheus.talker.vocab_size", &H::vocab_size, 156938, U},
    {"orpheus.talker.max_pos", &H::max_pos, 131072, U},
    {"orpheus.talker.rope_theta", &H::rope_theta, 500000.0, core_key_get::f32},
    {"orpheus.talker.rms_norm_eps", &H::rms_norm_eps, 1e-5, core_key_get::f32},
    {"orpheus.audio_start_token", &H::audio_start_token, 128259, U},
    {"orpheus.audio_pre_end_token", &H::audio_pre_end_token, 128009, U},
    {"orpheus.audio_end_a_token", &H::audio_end_a_token, 128260, U},
    {"orpheus.audio_end_b_token", &H::audio_end_b_token, 128261, U},
    {"orpheus.audio_end_token", &H::audio_end_token, 128257, U},
    {"orpheus.custom_token_offset", &H::custom_token_offset, 128266, U},
    {"orpheus.custom_token_count", &H::custom_token_count, 28672, U},
    {"orpheus.snac.super_frame_slots", &H::super_frame_slots, 7, U},
    {"orpheus.snac.codebook_count", &H::codebook_count, 3, U},
    {"orpheus.snac.codebook_size", &H::codebook_size, 4096, U},
    {"orpheus.tts_model_type", &H::tts_model_type, 0, core_key_get::str, "fixed_speaker"},
};

constexpr int kGraphNodes = 16384;
// Must stay in step with the names that bind formats for each layer, since the loader is given
// this prefix along with the layer count.
constexpr const char* kLayerPrefix = "talker.blk.";

// Turns the file's two string arrays into lookup maps whose values are array positions. With no
// token array, vocab and token_to_id stay as they were.
void read_tokenizer(orpheus_context* c, const gguf_context* meta) {
  std::vector<std::string> tokens = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  if (!tokens.empty()) {
    c->vocab = std::move(tokens);
    c->token_to_id.reserve(c->vocab.size());
    // If a token text occurs twice, the later id wins, so token_to_id can end up smaller than
    // vocab; orpheus_describe prints both sizes.
    for (size_t i = 0; i < c->vocab.size(); ++i) c->token_to_id[c->vocab[i]] = static_cast<int32_t>(i);
  }
  const std::vector<std::string> merges = core_gguf_get_str_array(meta, "tokenizer.ggml.merges");
  c->merge_rank.reserve(merges.size());
  // The rank is the position in the file: the first merge gets 0, the next 1.
  for (size_t i = 0; i < merges.size(); ++i) c->merge_rank[merges[i]] = static_cast<int32_t>(i);
}

// Points the context at tensors held in rt.weights, so it has to run after core_runtime_load.
// Returns false as soon as the embedding, the output norm or one layer is incomplete, and the
// caller then frees the whole context.
bool bind(orpheus_context* c) {
  const auto& tensors = c->rt.weights.tensors;
  auto required = [&](const std::string& name) {
    // Recorded before the search, so a name that is not found still reaches orpheus_describe
    // through lookups.
    c->lookups.push_back({name, true});
    return core_gguf_require_tensor(tensors, name.c_str(), kOrpheusTag);
  };
  c->token_embd = required("talker.token_embd.weight");
  c->output_norm = required("talker.output_norm.weight");
  c->lookups.push_back({"talker.output.weight", false});
  c->output = core_gguf_try_tensor(tensors, "talker.output.weight");
  // Sharing the pointer is also how orpheus_describe recognises a tied head.
  if (c->output == nullptr) c->output = c->token_embd;  // tied head
  if (!c->token_embd || !c->output_norm) return false;
  // The layer count comes from the file and sizes the allocation below. Each layer needs nine
  // tensors of its own, so a count above the number of tensors can't be met and is refused before
  // memory is taken for it.
  if (c->hp.n_layers > tensors.size()) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kOrpheusTag, "%u layers exceed the file's %zu tensors", c->hp.n_layers,
                   tensors.size());
    return false;
  }
  c->layers.assign(c->hp.n_layers, orpheus_layer{});
  for (uint32_t i = 0; i < c->hp.n_layers; ++i) {
    orpheus_layer& l = c->layers[i];
    auto name = [&](const char* part) {
      // The longest name, "talker.blk.4294967295.attn_output.weight", has 40 characters, so 64
      // bytes hold it with its terminator. A longer part name has to keep within that.
      char buf[64];
      std::snprintf(buf, sizeof buf, "talker.blk.%u.%s", i, part);
      return std::string(buf);
    };
    l.attn_norm = required(name("attn_norm.weight"));
    l.attn_q = required(name("attn_q.weight"));
    l.attn_k = required(name("attn_k.weight"));
    l.attn_v = required(name("attn_v.weight"));
    l.attn_output = required(name("attn_output.weight"));
    l.ffn_norm = required(name("ffn_norm.weight"));
    l.ffn_gate = required(name("ffn_gate.weight"));
    l.ffn_up = required(name("ffn_up.weight"));
    l.ffn_down = required(name("ffn_down.weight"));
    // Checked only after all nine lookups, so each missing tensor of this layer has been looked up
    // and recorded before the return; later layers are not tried.
    for (const ggml_tensor* t :
         {l.attn_norm, l.attn_q, l.attn_k, l.attn_v, l.attn_output, l.ffn_norm, l.ffn_gate, l.ffn_up, l.ffn_down}) {
      if (t == nullptr) {
        sonus_log_from(GGML_LOG_LEVEL_ERROR, kOrpheusTag, "missing tensor in layer %u", i);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

orpheus_context_params orpheus_context_default_params() { return orpheus_context_params{}; }

void orpheus_set_n_threads(orpheus_context* c, int n) {
  if (c == nullptr) return;
  // The floor here is 1, whereas orpheus_init_from_file replaces a count below 1 with 4.
  c->n_threads = n < 1 ? 1 : n;
  core_runtime_set_threads(c->rt, c->n_threads);
}

// Also the exit for every failed load, so it may get a context whose runtime was never started.
// The runtime is a member of the context and must be released before the delete.
void orpheus_free(orpheus_context* c) {
  if (c == nullptr) return;
  core_runtime_free(c->rt);
  delete c;
}

// The order matters: the metadata supplies n_layers for the weight load, the backends must be up
// before weights are loaded, and bind needs the loaded tensors. Each failure goes through fail,
// which frees the partly built context and returns null.
orpheus_context* orpheus_init_from_file(const char* path, orpheus_context_params params) {
  auto* c = new orpheus_context;
  c->params = params;
  c->n_threads = params.n_threads < 1 ? 4 : params.n_threads;
  c->seed = params.seed != 0 ? params.seed : 0xdeadbeefcafebabeull;
  auto fail = [&]() -> orpheus_context* {
    orpheus_free(c);
    return nullptr;
  };
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  if (meta == nullptr) return fail();
  core_read_key_table<H>(meta, c->hp, kKeys, core_key_mode::loose, kOrpheusTag);
  c->spk_names = core_gguf_get_str_array(meta, "orpheus.spk_names");
  read_tokenizer(c, meta);
  core_gguf_free(meta);
  const H& h = c->hp;
  if (params.verbosity > 0) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kOrpheusTag, "variant=%s  talker=%uL d=%u h=%u/%u hd=%u ff=%u vocab=%u",
                   h.tts_model_type.c_str(), h.n_layers, h.d_model, h.n_heads, h.n_kv_heads, h.head_dim, h.ff_dim,
                   h.vocab_size);
    sonus_log_from(GGML_LOG_LEVEL_INFO, kOrpheusTag, "rope_theta=%.0f  custom_token_offset=%u count=%u  speakers=%zu",
                   static_cast<double>(h.rope_theta), h.custom_token_offset, h.custom_token_count, c->spk_names.size());
  }
  if (!core_runtime_start(c->rt, kOrpheusTag, params.use_gpu, c->n_threads, true)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kOrpheusTag, "failed to init CPU backend");
    return fail();
  }
  const char* env = std::getenv("SONUS_N_GPU_LAYERS");
  const int64_t n_gpu = env ? std::atoi(env) : -1;
  // Records whether only some layers go to the GPU; in this function it just selects the error
  // text. With 28 layers and a GPU as main backend, 0 to 27 count as split, while 28 or more, a
  // negative value or an unset variable do not. Text that is not a number parses as 0.
  c->split = c->rt.main != c->rt.cpu && n_gpu >= 0 && n_gpu < int64_t{h.n_layers};
  // The count is capped before the cast so that a huge value from the file can't turn negative as
  // an int; bind later tests the uncapped count.
  if (!core_runtime_load(c->rt, path, static_cast<int>(std::min<uint32_t>(h.n_layers, INT32_MAX)), kLayerPrefix)) {
    if (c->split) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kOrpheusTag, "split load failed from '%s'", path);
    } else {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kOrpheusTag, "failed to load weights from '%s'", path);
    }
    return fail();
  }
  if (!bind(c)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kOrpheusTag, "tensor binding failed");
    return fail();
  }
  if (!core_runtime_make_sched(c->rt, kGraphNodes)) return fail();
  // In other cases speaker_index keeps its initial value.
  if (h.tts_model_type == "fixed_speaker" && !c->spk_names.empty()) c->speaker_index = 0;
  return c;
}

char* orpheus_describe(orpheus_context* c) {
  if (c == nullptr) return nullptr;
  const H& h = c->hp;
  std::string o = "{\"family\":\"orpheus\",\"hparams\":{";
  bool first = true;
  for (const core_key_row<H>& r : kKeys) {
    // Float and string rows are skipped here and written by hand below, so a new row of either
    // kind needs its own output there.
    if (r.get != U) continue;
    // Adding 8 skips "orpheus.", so "orpheus.talker.n_layers" with 28 prints as
    // "talker.n_layers":28. Every U key therefore has to start with that prefix.
    o += sonus_format_string("%s\"%s\":%u", first ? "" : ",", r.key + 8, h.*std::get<uint32_t H::*>(r.member));
    first = false;
  }
  // Nine significant digits are enough to recover a 32-bit float exactly.
  o += sonus_format_string(",\"rope_theta\":%.9g,\"rms_norm_eps\":%.9g,\"tts_model_type\":",
                           static_cast<double>(h.rope_theta), static_cast<double>(h.rms_norm_eps));
  core_json_string(o, h.tts_model_type);
  // Closes the hparams object but leaves the outer one open after a trailing comma, for
  // core_describe_finish to continue.
  o += sonus_format_string(
      ",\"spk_names\":%zu},\"speaker_index\":%d,\"seed\":%llu,\"vocabulary\":%zu,\"token_to_id\":%zu,\"merges\":%zu,"
      "\"tensors\":%zu,\"tied_output\":%s,\"split\":%s,",
      c->spk_names.size(), c->speaker_index, static_cast<unsigned long long>(c->seed), c->vocab.size(),
      c->token_to_id.size(), c->merge_rank.size(), c->rt.weights.tensors.size(),
      c->output && c->output == c->token_embd ? "true" : "false", c->split ? "true" : "false");
  return core_describe_finish(o, c->rt, c->lookups);
}

namespace {

orpheus_context* as(void* ctx) { return static_cast<orpheus_context*>(ctx); }

// The result is null when loading fails. On success the session's thread count replaces the one
// used during loading.
void* open(const sonus_open_request& request) {
  orpheus_context_params p = orpheus_context_default_params();
  sonus_apply_open_request(request, p);
  orpheus_context* c = orpheus_init_from_file(request.model_path, p);
  if (c) orpheus_set_n_threads(c, request.session_threads);
  return c;
}

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration ahead of the
// definition makes the table visible to other translation units.
extern const sonus_family_ops orpheus_family_ops;
const sonus_family_ops orpheus_family_ops{.open = open,
                                          .close = [](void* ctx) { orpheus_free(as(ctx)); },
                                          .describe = [](void* ctx) { return orpheus_describe(as(ctx)); }};
