/*
 * Builds a granite-nle model description from parameters: a vocabulary first, then keys, then the
 * encoder, the projector and the language model. The vocabulary comes early because its size V
 * sets the width of the encoder's BPE head and the rows of the token embedding. Without a draft
 * the weights are mostly seeded random. With one, the BPE head is fixed to predict the draft word
 * and the language model is set to pass each embedding through unchanged, so the word survives to
 * the output whatever the encoder and projector compute.
 */
#include "testing/granite_nle_model.h"

#include <cmath>
#include <map>

#include "engine/core/bpe.h"
#include "engine/core/granite_encoder.h"
#include "testing/granite_encoder_layout.h"

namespace quorle::testing {
namespace {

// The word id stays -1 when no word was asked for, so it may be used as an index only in the
// hand-set case. The end token is the last entry in the list.
struct Vocab {
  std::vector<std::string> tokens, merges;
  int32_t word = -1, eos = -1;
};

// The byte tokens, the merges that build `word` left to right (the word itself last), the
// end token.
Vocab layout_vocab(const std::string& word, int64_t size = 0) {
  Vocab v;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    v.tokens.push_back(core_bpe_byte_encode(&c, 1));
  }
  if (word.size() > 1) {
    std::string left = core_bpe_byte_encode(word.data(), 1);
    // For "cat" the merges are "c a" and "ca t", and the new tokens are "ca" with id 256 and "cat"
    // with id 257. Each merge needs the result of the one before, so their order matters.
    for (size_t i = 1; i < word.size(); ++i) {
      const std::string right = core_bpe_byte_encode(word.data() + i, 1);
      v.merges.push_back(left + " " + right);
      left += right;
      v.tokens.push_back(left);
    }
  }
  // A one-byte word needs no merge and takes its byte value as id. A longer one is the token
  // pushed last, so the id has to be taken before padding is added.
  if (!word.empty())
    v.word = word.size() == 1 ? static_cast<unsigned char>(word[0]) : static_cast<int32_t>(v.tokens.size() - 1);
  // The + 1 leaves room for the end token: with "cat" and size 300, padding fills ids 258 to 298
  // and the end token gets 299. The size is a minimum, not a limit, so 0 adds no padding.
  while (static_cast<int64_t>(v.tokens.size()) + 1 < size)
    v.tokens.push_back("[PAD" + std::to_string(v.tokens.size()) + "]");
  v.eos = static_cast<int32_t>(v.tokens.size());
  v.tokens.push_back("<|end_of_text|>");
  return v;
}

}  // namespace

Result<GgufModel> granite_nle_model(const GgufParams& p) {
  auto counts = param_counts(
      p, {{"enc_layers", 2},  {"enc_d", 16},  {"enc_heads", 2},  {"enc_ff", 32},  {"kernel", 5},    {"context", 4},
          {"max_pos", 8},     {"rel", 1},     {"ctc", 6},        {"pool", 4},     {"self_cond", 1}, {"K", 0},
          {"proj_layers", 1}, {"hidden", 16}, {"proj_heads", 2}, {"proj_ff", 32}, {"block", 15},    {"downsample", 5},
          {"queries", 0},     {"layers", 2},  {"d", 16},         {"heads", 2},    {"kv_heads", 1},  {"head_dim", 8},
          {"ff", 32},         {"llm_dim", 0}, {"filters", 257},  {"vocab", 0},    {"seed", 1}});
  if (!counts) return fail(counts.error());
  std::map<std::string, int64_t>& v = *counts;
  const int64_t ed = v["enc_d"], eh = v["enc_heads"], hid = v["hidden"], d = v["d"], heads = v["heads"],
                kv_heads = v["kv_heads"], hd = v["head_dim"], ff = v["ff"];
  if (ed < 1 || eh < 1 || ed % eh != 0 || hid < 1 || v["proj_heads"] < 1 || hid % v["proj_heads"] != 0 || d < 1 ||
      heads < 1 || kv_heads < 1 || heads % kv_heads != 0 || hd < 1 || ff < 1 || v["kernel"] < 1 || v["block"] < 1 ||
      v["downsample"] < 1 || v["ctc"] < 1)
    return fail("widths, heads, kernel, block, downsample and CTC classes must be positive, widths multiples of heads");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  auto enc_type = parse_ggml_type(param_str(p, "enc_type", "f32"));
  if (!enc_type) return fail(enc_type.error());
  const std::string indices = param_str(p, "indices", "1,-1");
  const std::string draft = param_str(p, "draft", "");
  const bool hand_set = !draft.empty();
  const Vocab vocab = layout_vocab(draft, v["vocab"]);
  const auto V = static_cast<int64_t>(vocab.tokens.size());
  // Counts the listed encoder layers so that K can follow the list when it is not given. The lower
  // bound of 1 in the next statement keeps the projector's input from being zero wide.
  const int64_t entries =
      static_cast<int64_t>(core_granite_layer_list(indices, "granite_nle_layout", "indices").size());
  const int64_t K = v["K"] ? v["K"] : std::max<int64_t>(1, entries);
  // Zero means derive it: a block of 15 with downsample 5 gives 3 queries. The earlier check that
  // downsample is positive protects this division.
  const int64_t Q = v["queries"] ? v["queries"] : v["block"] / v["downsample"];
  // By default the projector's output width follows the decoder's embedding width.
  const int64_t llm_dim = v["llm_dim"] ? v["llm_dim"] : d;

  // Designated initializers must keep the order in which the struct declares its fields.
  const GraniteEncoderLayout enc{.layers = v["enc_layers"],
                                 .d = ed,
                                 .heads = eh,
                                 .ff = v["enc_ff"],
                                 .kernel = v["kernel"],
                                 .context = v["context"],
                                 .max_pos = v["max_pos"],
                                 .ctc = v["ctc"],
                                 .filters = v["filters"],
                                 .rel = v["rel"] != 0,
                                 .type = *enc_type};
  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto u32 = [&](const char* key, int64_t value) {
    m.keys.push_back({std::string("granite_nle.") + key, static_cast<uint32_t>(value)});
  };
  add_granite_encoder_keys(m, "granite_nle.", enc);
  u32("enc.ctc_vocab", v["ctc"]);
  // There is one class more than there are tokens, because class 0 stands for no token and token t
  // is class t + 1.
  u32("enc.bpe_vocab", V + 1);
  u32("enc.bpe_pooling_window", v["pool"]);
  u32("enc.self_conditioning_layer", v["self_cond"]);
  u32("proj.num_encoder_layers", K);
  u32("proj.encoder_dim", ed);
  u32("proj.hidden_size", hid);
  u32("proj.llm_dim", llm_dim);
  u32("proj.n_layers", v["proj_layers"]);
  u32("proj.n_heads", v["proj_heads"]);
  u32("proj.block_size", v["block"]);
  u32("proj.downsample_rate", v["downsample"]);
  m.keys.push_back({"granite_nle.proj.layernorm_eps", 1e-6f});
  m.keys.push_back({"granite_nle.proj.encoder_layer_indices", indices});
  u32("llm.n_layers", v["layers"]);
  u32("llm.d_model", d);
  u32("llm.n_heads", heads);
  u32("llm.n_kv_heads", kv_heads);
  u32("llm.head_dim", hd);
  u32("llm.ff_dim", ff);
  u32("llm.vocab_size", V);
  u32("llm.eos_token_id", vocab.eos);
  std::string classes = "<blank>";
  // The names are joined by newlines with class i at position i, so ctc=6 gives <blank> and then a
  // to e. Letters repeat after 26, class 27 being a again.
  for (int64_t i = 1; i < v["ctc"]; ++i) {
    classes.push_back('\n');
    classes.push_back(static_cast<char>('a' + (i - 1) % 26));
  }
  m.keys.push_back({"granite_nle.ctc.vocab", classes});
  m.keys.push_back({"tokenizer.ggml.model", std::string("gpt2")});
  m.keys.push_back({"tokenizer.ggml.tokens", vocab.tokens});
  m.keys.push_back({"tokenizer.ggml.merges", vocab.merges});

  auto add = [&](const std::string& name, std::vector<int64_t> shape, ggml_type t, std::vector<float> values,
                 float scale) {
    m.tensors.push_back({name, t, std::move(shape), std::move(values), scale});
  };
  auto inv_sqrt = [](int64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); };
  // An explicit vector of zeros is not the same as an empty one, which would make the writer fill
  // in random values.
  auto zeros = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); };
  auto ones = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 1.0f); };
  auto linear = [&](const std::string& name, int64_t in, int64_t out, ggml_type t) {
    add_seeded_linear(m, name, in, out, t);
  };
  auto norm = [&](const std::string& name, int64_t n) { add_seeded_norm(m, name, n); };

  add_granite_encoder_tensors(m, enc);
  if (hand_set) {
    // every window's best class is the word's token (class = token + 1)
    add("enc.bpe_out.weight", {ed, V + 1}, GGML_TYPE_F32, zeros(ed * (V + 1)), 1.0f);
    // With zero weights the encoder's output cancels out and the logits equal this bias. For
    // "cat", token 257, entry 258 is 10 and the others are 0, so the same class wins in every
    // window.
    std::vector<float> bias = zeros(V + 1);
    bias[static_cast<size_t>(vocab.word + 1)] = 10.0f;
    add("enc.bpe_out.bias", {V + 1}, GGML_TYPE_F32, bias, 1.0f);
  } else {
    linear("enc.bpe_out", ed, V + 1, GGML_TYPE_F32);
  }

  for (int64_t k = 0; k < K; ++k) norm("proj.layer_norm." + std::to_string(k), ed);
  // The input is K encoder outputs side by side, 2 * 16 = 32 wide by default, so K has to agree
  // with the number of norms added above.
  linear("proj.layer_proj", K * ed, hid, *enc_type);
  add("proj.query", {hid, Q}, GGML_TYPE_F32, {}, 1.0f);
  add("proj.window_positions", {hid, v["block"]}, GGML_TYPE_F32, {}, 0.5f);
  for (int64_t l = 0; l < v["proj_layers"]; ++l) {
    const std::string b = "proj.blk." + std::to_string(l) + ".";
    norm(b + "attn_norm", hid);
    for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_o"}) linear(b + n, hid, hid, *enc_type);
    norm(b + "mlp_norm", hid);
    linear(b + "mlp_fc1", hid, v["proj_ff"], *enc_type);
    linear(b + "mlp_fc2", v["proj_ff"], hid, *enc_type);
  }
  norm("proj.out_norm", hid);
  linear("proj.out_linear", hid, llm_dim, *enc_type);

  std::vector<float> embd;
  if (hand_set) {
    // one dimension each, so a slot's own row is its best logit
    embd = zeros(d * V);
    // Rows are d values long. With d=16 and "cat", the end token's 1 is at 258 * 16 = 4128 and the
    // word's at 257 * 16 + 1 = 4113; the remaining rows are zero and cannot outscore either.
    embd[static_cast<size_t>(vocab.eos * d)] = 1.0f;
    embd[static_cast<size_t>(vocab.word * d + 1)] = 1.0f;
  }
  // No separate output matrix is added, so these rows serve for scoring as well as embedding. The
  // hand-set table is forced to F32 to hold its zeros and ones exactly, whatever type was
  // requested.
  add("llm.token_embd.weight", {d, V}, hand_set ? GGML_TYPE_F32 : *type, embd, 1.0f);
  for (int64_t i = 0; i < v["layers"]; ++i) {
    const std::string b = "llm.blk." + std::to_string(i) + ".";
    add(b + "attn_norm.weight", {d}, GGML_TYPE_F32, ones(d), 1.0f);
    // The width comes from heads * head_dim and not from d, so d need not be a multiple of heads.
    // Keys and values use kv_heads, which makes them 8 wide against 16 for the queries by default.
    add(b + "attn_q.weight", {d, heads * hd}, *type, {}, inv_sqrt(d));
    add(b + "attn_k.weight", {d, kv_heads * hd}, *type, {}, inv_sqrt(d));
    add(b + "attn_v.weight", {d, kv_heads * hd}, *type, {}, inv_sqrt(d));
    // Zeroing this and ffn_down makes both residual branches add nothing, so the embedding reaches
    // the final norm unchanged. The other projections can stay random because their results are
    // multiplied by zero.
    add(b + "attn_o.weight", {heads * hd, d}, *type, hand_set ? zeros(heads * hd * d) : std::vector<float>{},
        inv_sqrt(heads * hd));
    add(b + "ffn_norm.weight", {d}, GGML_TYPE_F32, ones(d), 1.0f);
    add(b + "ffn_gate.weight", {d, ff}, *type, {}, inv_sqrt(d));
    add(b + "ffn_up.weight", {d, ff}, *type, {}, inv_sqrt(d));
    add(b + "ffn_down.weight", {ff, d}, *type, hand_set ? zeros(ff * d) : std::vector<float>{}, inv_sqrt(ff));
  }
  add("llm.norm.weight", {d}, GGML_TYPE_F32, ones(d), 1.0f);
  return m;
}

// The defaults are repeated here as plain text for the reader, so they have to be kept in step
// with those in granite_nle_model.
static GgufLayoutEntry granite_nle_entry(
    "granite_nle",
    "enc_layers=2 enc_d=16 enc_heads=2 enc_ff=32 kernel=5 context=4 max_pos=8 rel=1 ctc=6 pool=4 self_cond=1 "
    "indices=1,-1 K=0 proj_layers=1 hidden=16 proj_heads=2 proj_ff=32 block=15 downsample=5 queries=0 layers=2 d=16 "
    "heads=2 kv_heads=1 head_dim=8 ff=32 llm_dim=0 type=f32 enc_type=f32 filters=257 vocab=0 draft=WORD seed=1: a "
    "granite-nle "
    "model; with draft=WORD its text is WORD",
    granite_nle_model);

}  // namespace quorle::testing
