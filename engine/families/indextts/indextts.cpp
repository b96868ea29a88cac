// indextts model loading: the key table, the tokenizer with its scores, the GPT blocks and
// heads, the scheduler, the description of a context and the family's row operations.

#include <cstdlib>
#include <cstring>

#include "engine/core/family_describe.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/families/indextts/indextts_impl.h"

namespace {

using H = indextts_hparams;
constexpr core_key_get U = core_key_get::u32;

// Each row ties a file key to a member and the default the member takes without a usable value.
// Two rules hold for a new row: the key starts with "indextts.", since the description cuts nine
// characters off it, and the member is a uint32_t, since the description takes it out with
// std::get, which throws for another type.
const core_key_row<H> kKeys[] = {
    {"indextts.n_layers", &H::n_layers, 24, U},
    {"indextts.d_model", &H::d_model, 1280, U},
    {"indextts.n_heads", &H::n_heads, 20, U},
    {"indextts.head_dim", &H::head_dim, 64, U},
    {"indextts.ff_dim", &H::ff_dim, 5120, U},
    {"indextts.text_vocab_size", &H::text_vocab_size, 12001, U},
    {"indextts.mel_vocab_size", &H::mel_vocab_size, 8194, U},
    {"indextts.text_pos_size", &H::text_pos_size, 602, U},
    {"indextts.mel_pos_size", &H::mel_pos_size, 803, U},
    {"indextts.start_mel_token", &H::start_mel_token, 8192, U},
    {"indextts.stop_mel_token", &H::stop_mel_token, 8193, U},
    {"indextts.cond_d_model", &H::cond_d_model, 512, U},
    {"indextts.cond_n_layers", &H::cond_n_layers, 6, U},
    {"indextts.cond_n_heads", &H::cond_n_heads, 8, U},
    {"indextts.perceiver_n_layers", &H::perceiver_n_layers, 2, U},
    {"indextts.perceiver_n_latents", &H::perceiver_n_latents, 32, U},
};

constexpr int kGraphNodes = 16384;

// Without tokens the context stays as it was: tokenizer_loaded remains false and the scores are
// not looked at. It must run while the metadata is still open.
void read_tokenizer(indextts_context* c, const gguf_context* meta) {
  std::vector<std::string> tokens = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  if (tokens.empty()) return;
  c->tokens = std::move(tokens);
  c->token_to_id.reserve(c->tokens.size());
  // The id is the position in the list. A repeated text overwrites its earlier entry, so "", "x",
  // "x" gives three tokens but a map of two, with "x" at 2.
  for (size_t i = 0; i < c->tokens.size(); ++i) c->token_to_id[c->tokens[i]] = static_cast<int32_t>(i);
  // scores of another element type are not scores
  const int64_t id = gguf_find_key(meta, "tokenizer.ggml.scores");
  // The order matters: both type calls need a found key, and the element type may be asked of an
  // array only, as ggml asserts on other kinds.
  if (id >= 0 && gguf_get_kv_type(meta, id) == GGUF_TYPE_ARRAY && gguf_get_arr_type(meta, id) == GGUF_TYPE_FLOAT32) {
    const auto* data = static_cast<const float*>(gguf_get_arr_data(meta, id));
    // The values are copied because the caller frees the metadata soon after.
    c->scores.assign(data, data + gguf_get_arr_n(meta, id));
  }
  c->tokenizer_loaded = true;
}

// Looks up tensors by name in the loaded weights and keeps plain pointers to them, so it can run
// only after the weights are in. False means that a tensor the model cannot do without is missing,
// or that the block count is out of range.
bool bind(indextts_context* c) {
  const auto& tensors = c->rt.weights.tensors;
  // The name is noted before the lookup, so the description can list a missing tensor too. A miss
  // logs a line and gives null, but does not fail by itself: the checks below decide which nulls
  // end the load.
  auto required = [&](const std::string& name) {
    c->lookups.push_back({name, true});
    return core_gguf_require_tensor(tensors, name.c_str(), kIndexTtsTag);
  };
  // Noted as not required; a miss gives null without a line.
  auto optional = [&](const std::string& name) {
    c->lookups.push_back({name, false});
    return core_gguf_try_tensor(tensors, name.c_str());
  };
  c->text_embedding = required("text_embedding.weight");
  c->mel_embedding = required("mel_embedding.weight");
  c->text_pos = required("text_pos.weight");
  c->mel_pos = required("mel_pos.weight");
  // Tested after all four lookups, so a file lacking several of them gets a line for each.
  if (!c->text_embedding || !c->mel_embedding || !c->text_pos || !c->mel_pos) return false;
  // the block list is sized by a key: no more blocks than the file has tensors
  if (c->hp.n_layers > tensors.size()) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kIndexTtsTag, "%u GPT blocks exceed the file's %zu tensors", c->hp.n_layers,
                   tensors.size());
    return false;
  }
  c->blocks.assign(c->hp.n_layers, indextts_block{});
  for (uint32_t d = 0; d < c->hp.n_layers; ++d) {
    indextts_block& b = c->blocks[d];
    // For d = 3 the prefix is "gpt.h.3.", and the first name looked up is "gpt.h.3.ln_1.weight".
    const std::string p = core_gguf_format_name("gpt.h.%u.", d);
    b.ln_1_w = required(p + "ln_1.weight");
    b.ln_1_b = required(p + "ln_1.bias");
    b.c_attn_w = required(p + "attn.c_attn.weight");
    b.c_attn_b = required(p + "attn.c_attn.bias");
    b.c_proj_w = required(p + "attn.c_proj.weight");
    b.c_proj_b = required(p + "attn.c_proj.bias");
    b.ln_2_w = required(p + "ln_2.weight");
    b.ln_2_b = required(p + "ln_2.bias");
    b.fc_w = required(p + "mlp.c_fc.weight");
    b.fc_b = required(p + "mlp.c_fc.bias");
    b.mlp_proj_w = required(p + "mlp.c_proj.weight");
    b.mlp_proj_b = required(p + "mlp.c_proj.bias");
    // Just the six weights decide. A missing bias has logged its line by now but the load goes on,
    // so code using a block must expect null biases. The first block lacking a weight ends the
    // loop, and later blocks are not looked up.
    if (!b.ln_1_w || !b.c_attn_w || !b.c_proj_w || !b.ln_2_w || !b.fc_w || !b.mlp_proj_w) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kIndexTtsTag, "missing tensors in GPT block %u", d);
      return false;
    }
  }
  // Both may be null after a successful load, as may mel_head_b.
  c->ln_f_w = optional("gpt.ln_f.weight");
  c->ln_f_b = optional("gpt.ln_f.bias");
  c->final_norm_w = required("final_norm.weight");
  c->final_norm_b = required("final_norm.bias");
  c->mel_head_w = required("mel_head.weight");
  c->mel_head_b = optional("mel_head.bias");
  // Unlike in the blocks, the bias of this norm is required as well.
  if (!c->final_norm_w || !c->final_norm_b || !c->mel_head_w) return false;
  // a file of no blocks has no first projection to show
  const ggml_tensor* a = c->blocks.empty() ? nullptr : c->blocks[0].c_attn_w;
  // The embedding and the head are not null here, having passed the checks above; only the block's
  // tensor needs the fallback to 0. The casts fit ggml's int64_t sizes to %lld.
  sonus_log_from(GGML_LOG_LEVEL_INFO, kIndexTtsTag,
                 "c_attn.w ne=(%lld,%lld) text_emb ne=(%lld,%lld) mel_head ne=(%lld,%lld)",
                 static_cast<long long>(a ? a->ne[0] : 0), static_cast<long long>(a ? a->ne[1] : 0),
                 static_cast<long long>(c->text_embedding->ne[0]), static_cast<long long>(c->text_embedding->ne[1]),
                 static_cast<long long>(c->mel_head_w->ne[0]), static_cast<long long>(c->mel_head_w->ne[1]));
  return true;
}

}  // namespace

indextts_context_params indextts_context_default_params() { return indextts_context_params{}; }

// Also serves a context whose load stopped halfway, so it has to cope with a runtime that was
// never started. The runtime lives inside the context and goes first.
void indextts_free(indextts_context* c) {
  if (c == nullptr) return;
  core_runtime_free(c->rt);
  delete c;
}

// Goes from metadata to settings and tokenizer, then backends, weights, tensor pointers and
// scheduler, each step using what the earlier ones left in the context. The caller gets either a
// complete context or null.
indextts_context* indextts_init_from_file(const char* path, indextts_context_params params) {
  auto* c = new indextts_context;
  c->params = params;
  // The corrected count is kept beside params, which still holds the number as it was given.
  c->n_threads = params.n_threads < 1 ? 4 : params.n_threads;
  // 0 stands for "not set" and leaves the context's own seed in place.
  if (params.seed != 0) c->seed = params.seed;
  // Every failure after the allocation leaves through here, so a half-built context is released at
  // whatever step the load stopped.
  auto fail = [&]() -> indextts_context* {
    indextts_free(c);
    return nullptr;
  };
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  if (meta == nullptr) return fail();
  // Loose mode takes an integer of another width, such as 32 stored as i64, while a float like 5.0
  // is passed over and the default stays.
  core_read_key_table<H>(meta, c->hp, kKeys, core_key_mode::loose, kIndexTtsTag);
  read_tokenizer(c, meta);
  // Settings, tokens and scores are in the context by now, so no later failure has metadata to
  // release.
  core_gguf_free(meta);
  const H& h = c->hp;
  if (params.verbosity > 0) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kIndexTtsTag, "GPT-2 %uL d=%u h=%u hd=%u ff=%u text_vocab=%u mel_vocab=%u",
                   h.n_layers, h.d_model, h.n_heads, h.head_dim, h.ff_dim, h.text_vocab_size, h.mel_vocab_size);
    sonus_log_from(GGML_LOG_LEVEL_INFO, kIndexTtsTag, "tokenizer %s (%zu tokens)",
                   c->tokenizer_loaded ? "loaded from GGUF" : "fallback (byte-level)", c->tokens.size());
  }
  // Has to come before the weights, which are loaded onto rt.main.
  if (!core_runtime_start(c->rt, kIndexTtsTag, params.use_gpu, c->n_threads, true)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kIndexTtsTag, "failed to init CPU backend");
    return fail();
  }
  if (!core_gguf_load_weights(path, c->rt.main, kIndexTtsTag, c->rt.weights)) return fail();
  if (!bind(c)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kIndexTtsTag, "failed to bind model tensors");
    return fail();
  }
  if (!core_runtime_make_sched(c->rt, kGraphNodes)) return fail();
  return c;
}

char* indextts_describe(indextts_context* c) {
  if (c == nullptr) return nullptr;
  const H& h = c->hp;
  std::string o = "{\"family\":\"indextts\",\"hparams\":{";
  // Adding 9 skips "indextts.", so "indextts.d_model" is shown as "d_model". The first entry gets
  // no comma before it.
  for (size_t i = 0; i < std::size(kKeys); ++i)
    o +=
        sonus_format_string("%s\"%s\":%u", i ? "," : "", kKeys[i].key + 9, h.*std::get<uint32_t H::*>(kKeys[i].member));
  // The brace at the start closes the settings. Tokens and map differ when the list repeats a
  // text.
  o += sonus_format_string("},\"seed\":%llu,\"tokenizer\":{\"loaded\":%s,\"tokens\":%zu,\"map\":%zu,\"scores\":%zu},",
                           static_cast<unsigned long long>(c->seed), c->tokenizer_loaded ? "true" : "false",
                           c->tokens.size(), c->token_to_id.size(), c->scores.size());
  o += sonus_format_string("\"blocks\":%zu,\"tensors\":%zu,", c->blocks.size(), c->rt.weights.tensors.size());
  return core_describe_finish(o, c->rt, c->lookups);
}

// A const object at namespace scope is local to its file by default; this declaration gives it
// external linkage, so other files can refer to it.
extern const sonus_family_ops indextts_family_ops;
// With constinit the table is filled before any dynamic initialization, so code running at startup
// can read it in any order.
constinit const sonus_family_ops indextts_family_ops =
    sonus_load_only_ops<indextts_context_default_params, indextts_init_from_file, indextts_free, indextts_describe>();
