// m2m100 model loading: the key table (exact types), the vocabulary and the language table,
// the weights on one CPU backend, the encoder's and decoder's tensor groups, the scheduler,
// the description of a context and the family's row operations.

#include "engine/core/family_describe.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/families/m2m100/m2m100_impl.h"

namespace {

using H = m2m100_hparams;
constexpr core_key_get U = core_key_get::u32;

// The single list of settings, used twice: read_metadata fills c->hp through the member pointers,
// and m2m100_describe prints the same rows in this order. Every key must start with the seven
// characters "m2m100.", because the description cuts that many off without looking.
const core_key_row<H> kKeys[] = {
    {"m2m100.vocab_size", &H::vocab_size, 128112, U},
    {"m2m100.d_model", &H::d_model, 1024, U},
    {"m2m100.encoder.n_layers", &H::encoder_n_layers, 12, U},
    {"m2m100.encoder.n_heads", &H::encoder_n_heads, 16, U},
    {"m2m100.encoder.ffn_dim", &H::encoder_ffn_dim, 4096, U},
    {"m2m100.decoder.n_layers", &H::decoder_n_layers, 12, U},
    {"m2m100.decoder.n_heads", &H::decoder_n_heads, 16, U},
    {"m2m100.decoder.ffn_dim", &H::decoder_ffn_dim, 4096, U},
    {"m2m100.max_position_embeddings", &H::max_position_embeddings, 1024, U},
    {"m2m100.scale_embedding", &H::scale_embedding, 1, U},
    {"m2m100.bos_token_id", &H::bos_token_id, 0, U},
    {"m2m100.eos_token_id", &H::eos_token_id, 2, U},
    {"m2m100.pad_token_id", &H::pad_token_id, 1, U},
    {"m2m100.decoder_start_token_id", &H::decoder_start_token_id, 2, U},
};

constexpr int kGraphNodes = 8192;

// The weight-and-bias pairs of a layer, in the file's order.
struct group {
  // Middle part of a tensor name. In encoder layer 3, "attn_q" becomes "enc.blk.3.attn_q.weight"
  // and "enc.blk.3.attn_q.bias".
  const char* stem;
  // Only the weight's lookup depends on this; a bias is always looked up as a one-dimensional
  // float tensor.
  bool matrix;  // the weight is a matrix of products; else a norm's scale
};
// Ties each name to the layer field that receives it, so bind fills a layer with one loop. A new
// field of the layer stays unset until it has a row here.
const std::pair<group, m2m100_linear m2m100_enc_layer::*> kEncGroups[] = {
    {{"attn_q", true}, &m2m100_enc_layer::attn_q},     {{"attn_k", true}, &m2m100_enc_layer::attn_k},
    {{"attn_v", true}, &m2m100_enc_layer::attn_v},     {{"attn_o", true}, &m2m100_enc_layer::attn_o},
    {{"attn_ln", false}, &m2m100_enc_layer::attn_ln},  {{"ffn_up", true}, &m2m100_enc_layer::ffn_up},
    {{"ffn_down", true}, &m2m100_enc_layer::ffn_down}, {{"ffn_ln", false}, &m2m100_enc_layer::ffn_ln},
};
// As for the encoder, plus the four cross projections and their norm.
const std::pair<group, m2m100_linear m2m100_dec_layer::*> kDecGroups[] = {
    {{"attn_q", true}, &m2m100_dec_layer::attn_q},    {{"attn_k", true}, &m2m100_dec_layer::attn_k},
    {{"attn_v", true}, &m2m100_dec_layer::attn_v},    {{"attn_o", true}, &m2m100_dec_layer::attn_o},
    {{"attn_ln", false}, &m2m100_dec_layer::attn_ln}, {{"cross_q", true}, &m2m100_dec_layer::cross_q},
    {{"cross_k", true}, &m2m100_dec_layer::cross_k},  {{"cross_v", true}, &m2m100_dec_layer::cross_v},
    {{"cross_o", true}, &m2m100_dec_layer::cross_o},  {{"cross_ln", false}, &m2m100_dec_layer::cross_ln},
    {{"ffn_up", true}, &m2m100_dec_layer::ffn_up},    {{"ffn_down", true}, &m2m100_dec_layer::ffn_down},
    {{"ffn_ln", false}, &m2m100_dec_layer::ffn_ln},
};

// The keys and both lists as the types they claim; a file that stores them otherwise is
// malformed and refused.
bool read_metadata(m2m100_context* c, const gguf_context* meta) {
  // The keys come first because the layer check below already needs the counts in c->hp.
  if (!core_read_key_table<H>(meta, c->hp, kKeys, core_key_mode::exact_refuse, kM2m100Tag)) return false;
  // each list is checked, so the log names every one stored otherwise
  const bool tokens_typed = core_gguf_array_is(meta, "tokenizer.ggml.tokens", {GGUF_TYPE_STRING}, kM2m100Tag);
  const bool codes_typed = core_gguf_array_is(meta, "m2m100.lang_codes", {GGUF_TYPE_STRING}, kM2m100Tag);
  const bool ids_typed =
      core_gguf_array_is(meta, "m2m100.lang_token_ids", {GGUF_TYPE_INT32, GGUF_TYPE_UINT32}, kM2m100Tag);
  if (!(tokens_typed && codes_typed && ids_typed)) return false;
  // The layer counts come from the file and later size c->enc and c->dec in bind, so they are
  // checked before anything is allocated by them.
  if (!core_gguf_layers_fit(meta, kM2m100Tag,
                            {{"encoder", c->hp.encoder_n_layers}, {"decoder", c->hp.decoder_n_layers}}))
    return false;
  c->vocab = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  // If a text occurs twice, the later index wins: with "a" at 4 and 9, token_to_id gives 9, while
  // vocab keeps both entries.
  for (size_t i = 0; i < c->vocab.size(); ++i) c->token_to_id[c->vocab[i]] = static_cast<int32_t>(i);
  const int64_t ids_key = gguf_find_key(meta, "m2m100.lang_token_ids");
  std::vector<std::string> codes = core_gguf_get_str_array(meta, "m2m100.lang_codes");
  // The language table is optional. Without either of its lists the load goes on, with lang_codes
  // and lang_to_token left empty.
  if (ids_key < 0 || gguf_find_key(meta, "m2m100.lang_codes") < 0) return true;
  const size_t n_ids = gguf_get_arr_n(meta, ids_key);
  // The loop below takes one id per code, so fewer ids than codes would send it past the array's
  // end. Three codes with two ids are refused; three codes with five ids pass, and the last two
  // ids are ignored.
  if (n_ids < codes.size()) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kM2m100Tag, "'m2m100.lang_token_ids' holds %zu ids for %zu language codes",
                   n_ids, codes.size());
    return false;
  }
  // Both element types accepted above are 32 bits wide, so one pointer type serves for either.
  const auto* ids = static_cast<const int32_t*>(gguf_get_arr_data(meta, ids_key));
  for (size_t i = 0; i < codes.size(); ++i) c->lang_to_token[codes[i]] = ids[i];
  c->lang_codes = std::move(codes);
  return true;
}

// Looks tensors up by name for bind and notes every name asked for. The outcome gathers in
// look.ok, which bind returns at the end, so single lookups need no check of their own.
struct binder {
  m2m100_context* c;
  core_tensor_lookup look;

  ggml_tensor* get(const std::string& name, bool matrix, bool required = false) {
    // Noted before the lookup, so absent tensors are listed too; m2m100_describe passes the list
    // on. The required flag is only recorded here: look.get is always told false, and the callers
    // report what is missing.
    c->lookups.push_back({name, required});
    return matrix ? look.get(name, core_types_matrix, {-1, -1}, false) : look.get(name, core_types_float, {-1}, false);
  }
  m2m100_linear pair(const std::string& stem, bool matrix, bool required = false) {
    return {get(stem + ".weight", matrix, required), get(stem + ".bias", false, required)};
  }
  // A norm the run needs but the load can go without.
  m2m100_linear reported(const std::string& stem) {
    m2m100_linear n = pair(stem, false, true);
    // A null pointer is reported as absent only while look.ok holds; after a failed lookup the
    // null may have another cause. The message leaves look.ok alone, so a missing norm does not
    // fail the load.
    for (auto [t, suffix] : {std::pair{n.w, ".weight"}, std::pair{n.b, ".bias"}})
      if (t == nullptr && look.ok)
        sonus_log_from(GGML_LOG_LEVEL_ERROR, kM2m100Tag, "required tensor '%s%s' not found", stem.c_str(), suffix);
    return n;
  }
};

// The weights must already be loaded, since the lookups go to c->rt.weights.tensors.
bool bind(m2m100_context* c) {
  binder b{c, {c->rt.weights.tensors, kM2m100Tag}};
  bool embeddings = true;
  // The loop goes through all three tables before giving up, so one load can name several missing
  // ones.
  for (auto [member, name] :
       {std::pair{&m2m100_context::shared_embed, "shared.embed.weight"},
        std::pair{&m2m100_context::enc_pos, "enc.pos_emb"}, std::pair{&m2m100_context::dec_pos, "dec.pos_emb"}}) {
    c->*member = b.get(name, true, true);
    if (c->*member == nullptr && b.look.ok) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kM2m100Tag, "required tensor '%s' not found", name);
      embeddings = false;
    }
  }
  if (!embeddings || !b.look.ok) return false;
  c->enc.assign(c->hp.encoder_n_layers, m2m100_enc_layer{});
  // Layer tensors are asked for as not required: an absent one leaves a null pointer in its field
  // and no message from here.
  for (uint32_t i = 0; i < c->hp.encoder_n_layers; ++i)
    for (const auto& [g, member] : kEncGroups)
      c->enc[i].*member = b.pair(core_gguf_format_name("enc.blk.%u.", i) + g.stem, g.matrix);
  c->enc_out_ln = b.reported("enc.out_ln");
  c->dec.assign(c->hp.decoder_n_layers, m2m100_dec_layer{});
  for (uint32_t i = 0; i < c->hp.decoder_n_layers; ++i)
    for (const auto& [g, member] : kDecGroups)
      c->dec[i].*member = b.pair(core_gguf_format_name("dec.blk.%u.", i) + g.stem, g.matrix);
  c->dec_out_ln = b.reported("dec.out_ln");
  return b.look.ok;
}

}  // namespace

m2m100_context_params m2m100_context_default_params() { return m2m100_context_params{}; }

// Also the clean-up of a load that stopped halfway, so it has to cope with a context at any stage.
// The runtime is released first because it lives inside the context.
void m2m100_free(m2m100_context* c) {
  if (c == nullptr) return;
  core_runtime_free(c->rt);
  delete c;
}

// The steps depend on each other: the weights load onto the CPU backend started just before, and
// bind searches the loaded weights. On any failure the result is null and the context is already
// freed.
m2m100_context* m2m100_init_from_file(const char* path, m2m100_context_params params) {
  auto* c = new m2m100_context;
  c->params = params;
  auto fail = [&]() -> m2m100_context* {
    m2m100_free(c);
    return nullptr;
  };
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  if (meta == nullptr) return fail();
  const bool read = read_metadata(c, meta);
  // Freed before the result is tested, so success and refusal both release it; the context holds
  // its own copies by now.
  core_gguf_free(meta);
  if (!read) return fail();
  const H& h = c->hp;
  if (params.verbosity > 0) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kM2m100Tag, "d=%d enc=%dL dec=%dL heads=%d ffn=%d vocab=%d langs=%d",
                   static_cast<int>(h.d_model), static_cast<int>(h.encoder_n_layers),
                   static_cast<int>(h.decoder_n_layers), static_cast<int>(h.encoder_n_heads),
                   static_cast<int>(h.encoder_ffn_dim), static_cast<int>(h.vocab_size),
                   static_cast<int>(c->lang_codes.size()));
  }
  if (!core_runtime_start_cpu(c->rt, kM2m100Tag, params.n_threads)) return fail();
  if (!core_gguf_load_weights(path, c->rt.cpu, kM2m100Tag, c->rt.weights)) return fail();
  if (!bind(c)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kM2m100Tag, "failed to bind tensors");
    return fail();
  }
  if (!core_runtime_make_sched(c->rt, kGraphNodes)) return fail();
  return c;
}

char* m2m100_describe(m2m100_context* c) {
  if (c == nullptr) return nullptr;
  const H& h = c->hp;
  std::string o = "{\"family\":\"m2m100\",\"hparams\":{";
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    const auto& r = kKeys[i];
    // "m2m100.d_model" becomes "d_model".
    const std::string name = r.key + 7;  // after "m2m100."
    // The type of the row's member decides the JSON form: a bool prints as true or false, any
    // other as an unsigned number.
    if (const auto* flag = std::get_if<bool H::*>(&r.member)) {
      o += sonus_format_string("%s\"%s\":%s", i ? "," : "", name.c_str(), h.**flag ? "true" : "false");
    } else {
      o += sonus_format_string("%s\"%s\":%u", i ? "," : "", name.c_str(), h.*std::get<uint32_t H::*>(r.member));
    }
  }
  // The two vocabulary counts differ when texts repeat: five tokens with one repeated give 5 and
  // 4.
  o += sonus_format_string("},\"vocabulary\":%zu,\"token_to_id\":%zu,\"lang_codes\":%zu,\"lang_to_token\":{",
                           c->vocab.size(), c->token_to_id.size(), c->lang_codes.size());
  bool first = true;
  for (const auto& [code, id] : c->lang_to_token) {
    if (!first) o += ',';
    first = false;
    // Codes are text from the model file, so they go through the JSON string writer rather than
    // straight into the format.
    core_json_string(o, code);
    o += sonus_format_string(":%d", id);
  }
  // The text stops after a comma with the outer object still open; core_describe_finish carries on
  // from there.
  o += sonus_format_string("},\"encoder_layers\":%zu,\"decoder_layers\":%zu,\"tensors\":%zu,", c->enc.size(),
                           c->dec.size(), c->rt.weights.tensors.size());
  return core_describe_finish(o, c->rt, c->lookups);
}

// A const object at namespace scope is local to its file unless declared extern first; this line
// lets other files link to the table.
extern const sonus_family_ops m2m100_family_ops;
constinit const sonus_family_ops m2m100_family_ops =
    sonus_load_only_ops<m2m100_context_default_params, m2m100_init_from_file, m2m100_free, m2m100_describe>();
