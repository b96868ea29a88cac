/*
 * Builds two related models in memory: an audio tokenizer and the language model that takes its
 * codes. Both builders read and check their parameters first, then write the keys, then append
 * tensors through two small function objects that refer to the model being built. The language
 * model's own audio tensors come first; its decoder tensors come from the shared decoder layout
 * and are renamed afterwards, and the attention biases or fused matrices are added last, under the
 * new names. Matrices take the chosen tensor type, while biases, norms and convolutions stay f32.
 */
#include "testing/mimo_asr_model.h"

#include <cmath>

#include "engine/core/bpe.h"
#include "testing/decoder_layout.h"

namespace quorle::testing {
namespace {

// The order fixes the token ids: entry k gets id 256 + k, so "<|im_end|>" is 258 and "<english>"
// 264. The chain code relies on this.
const char* const kSpecials[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|empty|>", "<|sosp|>",
                                 "<|eosp|>",      "<|eot|>",      "<|eostm|>",  "<english>", "<chinese>"};

// Integer keys as u32 or, with keys=i32, as int32.
struct KeyWriter {
  // A reference, so the writer must not outlive the model it fills.
  GgufModel& m;
  bool i32;
  void operator()(const std::string& name, int64_t v) const {
    if (i32)
      m.keys.push_back({name, static_cast<int32_t>(v)});
    else
      m.keys.push_back({name, static_cast<uint32_t>(v)});
  }
};

Result<bool> key_kind(const GgufParams& p) {
  const std::string k = param_str(p, "keys", "u32");
  if (k != "u32" && k != "i32") return fail("keys: u32 or i32");
  return k == "i32";
}

// Appends one tensor to the model. Without values the list stays empty and the scale is what
// describes the contents; the norm weights do the reverse and pass explicit ones.
struct Adder {
  GgufModel& m;
  void operator()(const std::string& name, std::vector<int64_t> shape, ggml_type t, float scale,
                  std::vector<float> values = {}) const {
    m.tensors.push_back({name, t, std::move(shape), std::move(values), scale});
  }
};

std::vector<float> filled(int64_t n, float v) { return std::vector<float>(static_cast<size_t>(n), v); }

// Entries shrink as the number of inputs grows: 16 inputs give 0.25, 64 give 0.125.
float inv_sqrt(int64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); }

// The shared decoder layout's names as mimo-asr spells them.
std::string lm_name(const std::string& name) {
  if (name == "token_embd.weight") return "llm.embed.weight";
  if (name == "output_norm.weight") return "llm.final_norm.weight";
  if (name == "output.weight") return "llm.lm_head.weight";
  std::string out = name;
  // Swaps the first four characters, "blk.", for the new prefix, so names without that prefix must
  // have been dealt with above. "blk.0.attn_output.weight" ends up as
  // "model.layers.0.attn.o.weight".
  out.replace(0, 4, "model.layers.");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{".attn_q.", ".attn.q."},
                                 {".attn_k.", ".attn.k."},
                                 {".attn_v.", ".attn.v."},
                                 {".attn_output.", ".attn.o."},
                                 {".ffn_gate.", ".ffn.gate."},
                                 {".ffn_up.", ".ffn.up."},
                                 {".ffn_down.", ".ffn.down."}}) {
    // The patterns include both dots, so names such as the layer norms match none of them and keep
    // their ending.
    if (const size_t at = out.find(from); at != std::string::npos) out.replace(at, from.size(), to);
  }
  return out;
}

}  // namespace

// One token per byte value in byte order, then the ten special ones, 266 in all. A plain byte's id
// is therefore its own value.
std::vector<std::string> mimo_asr_vocabulary() {
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    tokens.push_back(core_bpe_byte_encode(&c, 1));
  }
  for (const char* s : kSpecials) tokens.emplace_back(s);
  return tokens;
}

Result<GgufModel> mimo_tokenizer_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"layers", 3},
                                 {"d", 16},
                                 {"heads", 2},
                                 {"ff", 32},
                                 {"quantizers", 8},
                                 {"rate", 24000},
                                 {"hop", 240},
                                 {"pooler", 2},
                                 {"down_kernel", 2},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  const int64_t d = v["d"], heads = v["heads"], ff = v["ff"], layers = v["layers"];
  // Heads split the width evenly: d=16 with heads=2 passes, d=17 does not.
  if (d < 1 || heads < 1 || d % heads != 0 || ff < 1) return fail("d must be a positive multiple of heads");
  // A list with an entry per quantiser stage; it may be shorter than the number of stages.
  auto codes = param_int_list(p, "codes", {32, 32, 16});
  if (!codes) return fail(codes.error());
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  auto cb_type = parse_ggml_type(param_str(p, "codebook_type", "f32"));
  if (!cb_type) return fail(cb_type.error());
  auto i32 = key_kind(p);
  if (!i32) return fail(i32.error());

  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  const KeyWriter key{m, *i32};
  m.keys.push_back({"general.architecture", std::string("mimo_tokenizer")});
  key("mimo_tok.d_model", d);
  key("mimo_tok.encoder_layers", layers);
  key("mimo_tok.encoder_heads", heads);
  key("mimo_tok.encoder_ffn_dim", ff);
  key("mimo_tok.num_quantizers", v["quantizers"]);
  key("mimo_tok.sampling_rate", v["rate"]);
  key("mimo_tok.hop_length", v["hop"]);
  key("mimo_tok.stride_size", 2);
  key("mimo_tok.avg_pooler", v["pooler"]);
  key("mimo_tok.kernel_size", 3);
  // Stages past the end of the list reuse its last entry: 32,32,16 with 8 quantisers gives 32, 32
  // and then 16 six times. The keys and the codebook shapes both use this, so they match.
  auto stage_codes = [&](int64_t i) { return (*codes)[std::min<size_t>(static_cast<size_t>(i), codes->size() - 1)]; };
  for (int64_t i = 0; i < v["quantizers"]; ++i) key("mimo_tok.codebook_size." + std::to_string(i), stage_codes(i));

  const Adder add{m};
  const ggml_type t = *type;
  // Shapes list the kernel width first, then input and output channels. The scale counts the
  // inputs of one output value, here 3 * 128 = 384.
  add("encoder.conv1.weight", {3, 128, d}, GGML_TYPE_F32, inv_sqrt(3 * 128));
  add("encoder.conv1.bias", {d}, GGML_TYPE_F32, 0.1f);
  add("encoder.conv2.weight", {3, d, d}, GGML_TYPE_F32, inv_sqrt(3 * d));
  add("encoder.conv2.bias", {d}, GGML_TYPE_F32, 0.1f);
  for (int64_t i = 0; i < layers; ++i) {
    const std::string b = "enc.blk." + std::to_string(i) + ".";
    // Norm weights are set to exactly 1, so the scale of 0 plays no part in them.
    add(b + "attn_norm.weight", {d}, GGML_TYPE_F32, 0.0f, filled(d, 1.0f));
    add(b + "attn_norm.bias", {d}, GGML_TYPE_F32, 0.1f);
    add(b + "attn.q.weight", {d, d}, t, inv_sqrt(d));
    add(b + "attn.q.bias", {d}, GGML_TYPE_F32, 0.1f);
    add(b + "attn.k.weight", {d, d}, t, inv_sqrt(d));
    // The key projection has no bias, unlike the query, value and output projections.
    add(b + "attn.v.weight", {d, d}, t, inv_sqrt(d));
    add(b + "attn.v.bias", {d}, GGML_TYPE_F32, 0.1f);
    add(b + "attn.o.weight", {d, d}, t, inv_sqrt(d));
    add(b + "attn.o.bias", {d}, GGML_TYPE_F32, 0.1f);
    add(b + "ffn_norm.weight", {d}, GGML_TYPE_F32, 0.0f, filled(d, 1.0f));
    add(b + "ffn_norm.bias", {d}, GGML_TYPE_F32, 0.1f);
    add(b + "fc1.weight", {d, ff}, t, inv_sqrt(d));
    add(b + "fc1.bias", {ff}, GGML_TYPE_F32, 0.1f);
    add(b + "fc2.weight", {ff, d}, t, inv_sqrt(ff));
    add(b + "fc2.bias", {d}, GGML_TYPE_F32, 0.1f);
  }
  add("enc.norm.weight", {d}, GGML_TYPE_F32, 0.0f, filled(d, 1.0f));
  add("enc.norm.bias", {d}, GGML_TYPE_F32, 0.1f);
  // The kernel width follows down_kernel, but the scale is worked out for a width of 2.
  add("encoder.down_sample_layer.0.weight", {v["down_kernel"], d, d}, GGML_TYPE_F32, inv_sqrt(2 * d));
  add("encoder.down_sample_norm.weight", {d}, GGML_TYPE_F32, 0.0f, filled(d, 1.0f));
  add("encoder.down_sample_norm.bias", {d}, GGML_TYPE_F32, 0.1f);
  // The codebooks have their own type parameter, so they can be stored differently from the
  // matrices. Each row is one code of width d.
  for (int64_t i = 0; i < v["quantizers"]; ++i)
    add("encoder.quant.vq.layers." + std::to_string(i) + "._codebook.embed", {d, stage_codes(i)}, *cb_type, 1.0f);
  return m;
}

Result<GgufModel> mimo_asr_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"layers", 1},
                                 {"d", 128},
                                 {"heads", 1},
                                 {"kv_heads", 1},
                                 {"head_dim", 128},
                                 {"ff", 64},
                                 {"channels", 8},
                                 {"group", 4},
                                 {"input_layers", 1},
                                 {"input_dim", 16},
                                 {"input_heads", 2},
                                 {"input_ff", 32},
                                 {"fused", 0},
                                 {"audio_fused", 0},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  const int64_t d = v["d"], heads = v["heads"], kv = v["kv_heads"], hd = v["head_dim"], A = v["input_dim"];
  const int64_t ah = v["input_heads"], gs = v["group"], channels = v["channels"];
  // Checked before any division: heads are shared out among kv_heads, and input_dim is later
  // divided by input_heads.
  if (d < 1 || heads < 1 || kv < 1 || heads % kv != 0 || hd < 1 || A < 1 || ah < 1 || A % ah != 0 || gs < 1)
    return fail("widths must be positive, heads a multiple of kv_heads, input_dim of input_heads");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  auto s = param_float(p, "s", 4.0f);
  if (!s) return fail(s.error());
  auto i32 = key_kind(p);
  if (!i32) return fail(i32.error());
  const std::vector<std::string> vocab = mimo_asr_vocabulary();
  // Taken from the vocabulary itself, so the size key, the token list and the decoder's token
  // table cannot drift apart.
  const auto V = static_cast<int64_t>(vocab.size());

  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  const KeyWriter key{m, *i32};
  m.keys.push_back({"general.architecture", std::string("mimo_asr")});
  key("mimo_asr.llm.hidden_size", d);
  key("mimo_asr.llm.num_layers", v["layers"]);
  key("mimo_asr.llm.num_heads", heads);
  key("mimo_asr.llm.num_kv_heads", kv);
  key("mimo_asr.llm.intermediate_size", v["ff"]);
  key("mimo_asr.llm.vocab_size", V);
  key("mimo_asr.llm.max_position_embeddings", 8192);
  m.keys.push_back({"mimo_asr.llm.rope_theta", 640000.0f});
  m.keys.push_back({"mimo_asr.llm.rms_norm_eps", 1e-6f});
  key("mimo_asr.audio.channels", channels);
  key("mimo_asr.audio.group_size", gs);
  key("mimo_asr.audio.input_layers", v["input_layers"]);
  key("mimo_asr.audio.input_dim", A);
  key("mimo_asr.audio.input_heads", ah);
  // Exact because of the check above: 16 over 2 heads is 8.
  key("mimo_asr.audio.input_head_dim", A / ah);
  key("mimo_asr.audio.input_intermediate", v["input_ff"]);
  m.keys.push_back({"tokenizer.ggml.tokens", vocab});

  const Adder add{m};
  const ggml_type t = *type;
  // the per-group transformer and the projection
  for (int64_t i = 0; i < v["input_layers"]; ++i) {
    const std::string b = "audio.blk." + std::to_string(i) + ".";
    add(b + "attn_norm.weight", {A}, GGML_TYPE_F32, 0.0f, filled(A, 1.0f));
    // The fused form packs the three projections into one matrix, so input_dim=16 gives 48 outputs
    // and a bias of 48.
    if (v["audio_fused"] != 0) {
      add(b + "attn.qkv.weight", {A, 3 * A}, t, inv_sqrt(A));
      add(b + "attn.qkv.bias", {3 * A}, GGML_TYPE_F32, 0.1f);
    } else {
      for (const char* proj : {"q", "k", "v"}) {
        add(b + "attn." + proj + ".weight", {A, A}, t, inv_sqrt(A));
        add(b + "attn." + proj + ".bias", {A}, GGML_TYPE_F32, 0.1f);
      }
    }
    add(b + "attn.o.weight", {A, A}, t, inv_sqrt(A));
    add(b + "ffn_norm.weight", {A}, GGML_TYPE_F32, 0.0f, filled(A, 1.0f));
    add(b + "ffn.gate.weight", {A, v["input_ff"]}, t, inv_sqrt(A));
    add(b + "ffn.up.weight", {A, v["input_ff"]}, t, inv_sqrt(A));
    add(b + "ffn.down.weight", {v["input_ff"], A}, t, inv_sqrt(v["input_ff"]));
  }
  add("audio.norm.weight", {A}, GGML_TYPE_F32, 0.0f, filled(A, 1.0f));
  // The vectors of one group are joined before the projection: 4 of width 16 make 64 inputs,
  // mapped to the decoder width.
  add("audio.group_proj.weight", {gs * A, d}, t, inv_sqrt(gs * A));
  // Channels 0 and 1 get tables of 1025 rows, later ones 129.
  for (int64_t c = 0; c < channels; ++c)
    add("audio.emb." + std::to_string(c) + ".weight", {A, c < 2 ? 1025 : 129}, t, 1.0f);

  // Left empty when chain is not given. An empty chain= still makes an order of two tokens, the
  // start and the end.
  std::vector<int32_t> order;
  if (p.count("chain") > 0) {
    // The chain starts from the byte token ">", id 62.
    order.push_back('>');
    const std::string text = param_str(p, "chain", "");
    for (size_t i = 0; i < text.size();) {
      size_t step = 1;
      int32_t id = static_cast<unsigned char>(text[i]);
      // A special token spelled out in the text becomes one id and is skipped whole; other bytes
      // stand for themselves. "<english>hi" gives 62, 264, 104, 105, 258, counting the start and
      // the end.
      for (size_t k = 0; k < std::size(kSpecials); ++k) {
        const std::string sp = kSpecials[k];
        if (text.compare(i, sp.size(), sp) == 0) {
          id = static_cast<int32_t>(256 + k);
          step = sp.size();
          break;
        }
      }
      order.push_back(id);
      i += step;
    }
    order.push_back(256 + 2);  // <|im_end|>
  }
  // Marks where the decoder's tensors begin. The renaming below starts here, because it replaces
  // the first four characters and would spoil the audio names.
  const size_t first_lm = m.tensors.size();
  DecoderLayout lm{v["layers"], d, heads, kv, hd, v["ff"], V, t, false};
  if (auto added = add_decoder_tensors(m, lm, order, *s); !added) return fail(added.error());
  for (size_t i = first_lm; i < m.tensors.size(); ++i) m.tensors[i].name = lm_name(m.tensors[i].name);
  // Runs after the renaming, since both the removal and the additions use the new names.
  for (int64_t i = 0; i < v["layers"]; ++i) {
    const std::string b = "model.layers." + std::to_string(i) + ".attn.";
    if (v["fused"] != 0) {
      // The separate matrices go before the fused one is added, so a layer holds one form or the
      // other.
      std::erase_if(m.tensors, [&](const GgufTensor& x) {
        return x.name == b + "q.weight" || x.name == b + "k.weight" || x.name == b + "v.weight";
      });
      // Queries take heads * head_dim outputs, keys and values kv_heads * head_dim each: with the
      // defaults (1 + 2) * 128 = 384.
      add(b + "qkv.weight", {d, (heads + 2 * kv) * hd}, t, inv_sqrt(d));
      add(b + "qkv.bias", {(heads + 2 * kv) * hd}, GGML_TYPE_F32, 0.1f);
    } else {
      add(b + "q.bias", {heads * hd}, GGML_TYPE_F32, 0.1f);
      add(b + "k.bias", {kv * hd}, GGML_TYPE_F32, 0.1f);
      add(b + "v.bias", {kv * hd}, GGML_TYPE_F32, 0.1f);
    }
  }
  return m;
}

// Static objects, so the layout's name, help line and builder are handed over during static
// initialisation.
static GgufLayoutEntry mimo_tokenizer_entry(
    "mimo_tokenizer",
    "layers=3 d=16 heads=2 ff=32 quantizers=8 codes=32,32,16 codebook_type=f32 type=f32 rate=24000 hop=240 pooler=2 "
    "down_kernel=2 keys=u32 seed=1: a mimo audio tokenizer",
    mimo_tokenizer_model);

static GgufLayoutEntry mimo_asr_entry(
    "mimo_asr",
    "layers=1 d=128 heads=1 kv_heads=1 head_dim=128 ff=64 type=f32 channels=8 group=4 input_layers=1 input_dim=16 "
    "input_heads=2 input_ff=32 fused=0 audio_fused=0 chain=TEXT s=4 keys=u32 seed=1: a mimo-asr model; with "
    "chain=TEXT it answers TEXT",
    mimo_asr_model);

}  // namespace quorle::testing
