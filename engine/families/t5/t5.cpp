// t5 model loading: the key table (exact types), the vocabulary with its scores, the weights
// on one CPU backend, the encoder's and decoder's tensor groups under either of their two
// names, the scheduler, the description of a context and the family's row operations.

#include "engine/core/family_describe.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/families/t5/t5_impl.h"

namespace {

using H = t5_hparams;
// Loading reads the keys and token lists, refuses a file whose types or layer counts do not fit,
// and only then loads the weights, binds them to the layer structs and makes the scheduler. Tables
// drive the work: the key rows serve both reading and t5_describe, and the tensor rows fill each
// layer through member pointers. Every name looked up while binding is noted in the context, and
// the description is finished from those notes. The entry at the end hands the defaults, load,
// free and describe functions to the engine.
constexpr core_key_get U = core_key_get::u32;

// A row holds the key, its field, the default and the type it is read as; a string row carries its
// default last. Every key must begin with "t5.", because t5_describe cuts off three characters.
const core_key_row<H> kKeys[] = {
    {"t5.vocab_size", &H::vocab_size, 256000, U},
    {"t5.d_model", &H::d_model, 1024, U},
    {"t5.d_kv", &H::d_kv, 128, U},
    {"t5.d_ff", &H::d_ff, 8192, U},
    {"t5.n_heads", &H::n_heads, 16, U},
    {"t5.encoder.n_layers", &H::encoder_n_layers, 32, U},
    {"t5.decoder.n_layers", &H::decoder_n_layers, 32, U},
    {"t5.relative_attention_num_buckets", &H::relative_attention_num_buckets, 32, U},
    {"t5.relative_attention_max_distance", &H::relative_attention_max_distance, 128, U},
    {"t5.layer_norm_epsilon", &H::layer_norm_epsilon, 1e-6, core_key_get::f32},
    {"t5.tie_word_embeddings", &H::tie_word_embeddings, 0, U},
    {"t5.feed_forward_proj", &H::feed_forward_proj, 0, core_key_get::str, "gated-gelu"},
    {"t5.eos_token_id", &H::eos_token_id, 2, U},
    {"t5.pad_token_id", &H::pad_token_id, 1, U},
    {"t5.decoder_start_token_id", &H::decoder_start_token_id, 0, U},
};

// Handed to the scheduler at load, the same for any layer count.
constexpr int kGraphNodes = 16384;

// A layer tensor: its first and second suffix (null: none) and whether it is a matrix of
// products (else a norm's scale).
template <class L>
struct layer_tensor {
  const char* first;
  const char* second;
  bool matrix;
  // A member pointer lets one loop in binder::layers fill encoder and decoder layers alike.
  ggml_tensor* L::*member;
};

// Suffixes follow a layer prefix: the first norm is sought as "enc.blk.0.attn_rms.weight", then as
// "enc.blk.0.attn_norm.weight". In the encoder only the norms have a second name.
const layer_tensor<t5_enc_layer> kEncTensors[] = {
    {"attn_q.weight", nullptr, true, &t5_enc_layer::attn_q},
    {"attn_k.weight", nullptr, true, &t5_enc_layer::attn_k},
    {"attn_v.weight", nullptr, true, &t5_enc_layer::attn_v},
    {"attn_o.weight", nullptr, true, &t5_enc_layer::attn_o},
    {"attn_rms.weight", "attn_norm.weight", false, &t5_enc_layer::attn_norm},
    {"ffn_gate.weight", nullptr, true, &t5_enc_layer::ffn_gate},
    {"ffn_up.weight", nullptr, true, &t5_enc_layer::ffn_up},
    {"ffn_down.weight", nullptr, true, &t5_enc_layer::ffn_down},
    {"ffn_rms.weight", "ffn_norm.weight", false, &t5_enc_layer::ffn_norm},
};
// Here the cross-attention matrices have second names as well.
const layer_tensor<t5_dec_layer> kDecTensors[] = {
    {"attn_q.weight", nullptr, true, &t5_dec_layer::attn_q},
    {"attn_k.weight", nullptr, true, &t5_dec_layer::attn_k},
    {"attn_v.weight", nullptr, true, &t5_dec_layer::attn_v},
    {"attn_o.weight", nullptr, true, &t5_dec_layer::attn_o},
    {"attn_rms.weight", "attn_norm.weight", false, &t5_dec_layer::attn_norm},
    {"cross_q.weight", "cross_attn_q.weight", true, &t5_dec_layer::cross_q},
    {"cross_k.weight", "cross_attn_k.weight", true, &t5_dec_layer::cross_k},
    {"cross_v.weight", "cross_attn_v.weight", true, &t5_dec_layer::cross_v},
    {"cross_o.weight", "cross_attn_o.weight", true, &t5_dec_layer::cross_o},
    {"cross_rms.weight", "cross_attn_norm.weight", false, &t5_dec_layer::cross_norm},
    {"ffn_gate.weight", nullptr, true, &t5_dec_layer::ffn_gate},
    {"ffn_up.weight", nullptr, true, &t5_dec_layer::ffn_up},
    {"ffn_down.weight", nullptr, true, &t5_dec_layer::ffn_down},
    {"ffn_rms.weight", "ffn_norm.weight", false, &t5_dec_layer::ffn_norm},
};

// The keys and both lists as the types they claim; a file that stores them otherwise is
// malformed and refused.
bool read_metadata(t5_context* c, const gguf_context* meta) {
  if (!core_read_key_table<H>(meta, c->hp, kKeys, core_key_mode::exact_refuse, kT5Tag)) return false;
  // both lists are checked, so the log names each one stored otherwise
  const bool tokens_typed = core_gguf_array_is(meta, "tokenizer.ggml.tokens", {GGUF_TYPE_STRING}, kT5Tag);
  const bool scores_typed = core_gguf_array_is(meta, "tokenizer.ggml.scores", {GGUF_TYPE_FLOAT32}, kT5Tag);
  if (!(tokens_typed && scores_typed)) return false;
  // Has to come before binding, where binder::layers sizes its vectors by these two counts.
  if (!core_gguf_layers_fit(meta, kT5Tag, {{"encoder", c->hp.encoder_n_layers}, {"decoder", c->hp.decoder_n_layers}}))
    return false;
  c->vocab = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  // When a piece occurs twice the later index wins, so the map can be smaller than the vocabulary;
  // t5_describe reports both sizes.
  for (size_t i = 0; i < c->vocab.size(); ++i) c->token_to_id[c->vocab[i]] = static_cast<int32_t>(i);
  // Without the key the scores stay empty. The cast to float rests on the type check above, and
  // the values are copied because the metadata is freed after this function.
  if (const int64_t id = gguf_find_key(meta, "tokenizer.ggml.scores"); id >= 0) {
    const auto* data = static_cast<const float*>(gguf_get_arr_data(meta, id));
    c->scores.assign(data, data + gguf_get_arr_n(meta, id));
  }
  c->eos_id = static_cast<int32_t>(c->hp.eos_token_id);
  const auto unk = c->token_to_id.find("<unk>");
  // The index of "<unk>" wherever it stands in the list, or 2 when there is none.
  c->unk_id = unk == c->token_to_id.end() ? 2 : unk->second;
  return true;
}

// Carries one lookup through the whole of bind, so a tensor of the wrong form found anywhere
// leaves look.ok false to the end.
struct binder {
  t5_context* c;
  core_tensor_lookup look;

  // The tensor under its first name, else its second; checked as a matrix or a vector.
  ggml_tensor* get(const std::string& first, const std::string& second, bool matrix, bool required = false) {
    // Sizes are left open and absence is not an error here; callers decide what a null means.
    auto find = [&](const std::string& name) {
      return matrix ? look.get(name, core_types_matrix, {-1, -1}, false)
                    : look.get(name, core_types_float, {-1}, false);
    };
    // Presence is tested apart from the form, so a tensor under the first name with the wrong form
    // is reported and not passed over in favour of the second name.
    const bool has_first = core_gguf_try_tensor(look.tensors, first.c_str()) != nullptr;
    const std::string& name = has_first || second.empty() ? first : second;
    ggml_tensor* t = find(name);
    // Notes the name that was found, or the first name when neither gave a tensor.
    c->lookups.push_back({t ? name : first, required});
    return t;
  }
  template <class L, size_t N>
  void layers(std::vector<L>& out, uint32_t n, const char* pattern, const layer_tensor<L> (&table)[N],
              ggml_tensor*& rel_bias) {
    // Starts from fresh layers with value-initialised members.
    out.assign(n, L{});
    for (uint32_t i = 0; i < n; ++i) {
      // The pattern ends in a dot, so layer 3 gives "enc.blk.3." and a suffix can follow directly.
      const std::string p = core_gguf_format_name(pattern, i);
      for (const layer_tensor<L>& t : table)
        out[i].*t.member = get(p + t.first, t.second ? p + t.second : std::string(), t.matrix);
      // the bias table may live in the first layer
      if (i == 0 && rel_bias == nullptr) rel_bias = get(p + "attn_rel_b.weight", {}, true);
    }
  }
};

bool bind(t5_context* c) {
  binder b{c, {c->rt.weights.tensors, kT5Tag}};
  c->embed = b.get("shared.embed.weight", "token_embd.weight", true, true);
  if (c->embed == nullptr) {
    // A null with look.ok still true means the tensor is absent; one of the wrong form has cleared
    // it, and this line would then mislead.
    if (b.look.ok)
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kT5Tag,
                     "required tensor 'shared.embed.weight' / 'token_embd.weight' not found");
    return false;
  }
  // With tied embeddings head stays null, which t5_describe reports as "tied_head".
  if (!c->hp.tie_word_embeddings) {
    c->head = b.get("lm_head.weight", "output.weight", true, true);
    if (c->head == nullptr) {
      if (b.look.ok)
        sonus_log_from(GGML_LOG_LEVEL_ERROR, kT5Tag, "required tensor 'lm_head.weight' / 'output.weight' not found");
      return false;
    }
  }
  c->enc_final_norm = b.get("enc.final_rms.weight", "enc.output_norm.weight", false, true);
  c->dec_final_norm = b.get("dec.final_rms.weight", "dec.output_norm.weight", false);
  // Both bias tables are sought before the layers, since binder::layers turns to layer 0 only when
  // the pointer is still null.
  c->enc_rel_bias = b.get("enc.rel_bias.weight", {}, true);
  c->dec_rel_bias = b.get("dec.rel_bias.weight", {}, true);
  b.layers(c->enc, c->hp.encoder_n_layers, "enc.blk.%u.", kEncTensors, c->enc_rel_bias);
  // A norm of the wrong form is null too, but has cleared look.ok, so the last return refuses the
  // file.
  if (c->enc_final_norm == nullptr && b.look.ok) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kT5Tag, "enc.final_rms / enc.output_norm not found");
    return false;
  }
  b.layers(c->dec, c->hp.decoder_n_layers, "dec.blk.%u.", kDecTensors, c->dec_rel_bias);
  return b.look.ok;
}

}  // namespace

// Takes partly loaded contexts as well, which is how a failing t5_init_from_file cleans up.
void t5_free(t5_context* c) {
  if (c == nullptr) return;
  core_runtime_free(c->rt);
  delete c;
}

t5_context* t5_init_from_file(const char* path, m2m100_context_params params) {
  auto* c = new t5_context;
  c->params = params;
  // Every failure leaves through here, so the context and whatever its runtime already holds are
  // released.
  auto fail = [&]() -> t5_context* {
    t5_free(c);
    return nullptr;
  };
  // A null path takes the same way out as a file that cannot be opened.
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  if (meta == nullptr) return fail();
  // The result is kept so that the metadata is freed whether or not reading succeeded.
  const bool read = read_metadata(c, meta);
  core_gguf_free(meta);
  if (!read) return fail();
  const H& h = c->hp;
  if (params.verbosity > 0) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kT5Tag, "d=%d d_kv=%d enc=%dL dec=%dL heads=%d ff=%d vocab=%d ff_proj=%s",
                   static_cast<int>(h.d_model), static_cast<int>(h.d_kv), static_cast<int>(h.encoder_n_layers),
                   static_cast<int>(h.decoder_n_layers), static_cast<int>(h.n_heads), static_cast<int>(h.d_ff),
                   static_cast<int>(h.vocab_size), h.feed_forward_proj.c_str());
  }
  // These steps build on each other: the weights need the started backend, and bind needs the
  // loaded tensors.
  if (!core_runtime_start_cpu(c->rt, kT5Tag, params.n_threads)) return fail();
  if (!core_gguf_load_weights(path, c->rt.cpu, kT5Tag, c->rt.weights)) return fail();
  if (!bind(c)) return fail();
  if (!core_runtime_make_sched(c->rt, kGraphNodes)) return fail();
  return c;
}

// Builds the JSON piece by piece and leaves the outer object open for core_describe_finish. A null
// context gives null.
char* t5_describe(t5_context* c) {
  if (c == nullptr) return nullptr;
  const H& h = c->hp;
  std::string o = "{\"family\":\"t5\",\"hparams\":{";
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    const auto& r = kKeys[i];
    // The comma goes before each row but the first; "t5.encoder.n_layers" appears as
    // "encoder.n_layers".
    o += sonus_format_string("%s\"%s\":", i ? "," : "", r.key + 3);  // after "t5."
    // The rows point to fields of several types; the visitor is compiled once for each, and if
    // constexpr picks the way to write it.
    std::visit(
        [&](auto member) {
          const auto& v = h.*member;
          using T = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            // Strings go through the JSON writer for their quotes and escapes.
            core_json_string(o, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            o += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, float>) {
            // Nine significant digits are enough to read the same float back.
            o += sonus_format_string("%.9g", static_cast<double>(v));
          } else {
            o += std::to_string(v);
          }
        },
        r.member);
  }
  // Begins by closing "hparams" and ends with a comma, so whatever finishes the object must add at
  // least one more member.
  o += sonus_format_string(
      "},\"vocabulary\":%zu,\"token_to_id\":%zu,\"scores\":%zu,\"eos_id\":%d,\"unk_id\":%d,\"tied_head\":%s,"
      "\"encoder_layers\":%zu,\"decoder_layers\":%zu,\"tensors\":%zu,",
      c->vocab.size(), c->token_to_id.size(), c->scores.size(), c->eos_id, c->unk_id, c->head ? "false" : "true",
      c->enc.size(), c->dec.size(), c->rt.weights.tensors.size());
  return core_describe_finish(o, c->rt, c->lookups);
}

// Gives the constant external linkage, which a const at namespace scope lacks by default.
extern const sonus_family_ops t5_family_ops;
// constinit makes the build fail unless the table is a compile-time constant, so it is ready
// before any dynamic initialiser runs.
constinit const sonus_family_ops t5_family_ops =
    sonus_load_only_ops<m2m100_context_default_params, t5_init_from_file, t5_free, t5_describe>();
