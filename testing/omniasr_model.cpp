/*
 * Builds a small omniasr model in memory, either a CTC recogniser or an encoder followed by a
 * language-model decoder. Both kinds share the convolutions, the projection and the encoder
 * layers; the CTC kind then adds its output layer and returns, while the LLM kind goes on to
 * decoder keys and tensors. Letters in parameters are mapped to token ids by the same numbering
 * that fills the token list. Fixed weights can replace random ones, so that the CTC output is a
 * chosen letter or the decoder walks through a chosen text.
 */
#include "testing/omniasr_model.h"

#include <cmath>
#include <string>
#include <vector>

namespace quorle::testing {
namespace {

constexpr const char* kCodes[16] = {"eng_Latn", "deu_Latn", "fra_Latn", "spa_Latn", "ita_Latn", "por_Latn",
                                    "nld_Latn", "rus_Cyrl", "zho_Hans", "jpn_Jpan", "kor_Hang", "arb_Arab",
                                    "hin_Deva", "tur_Latn", "pol_Latn", "swe_Latn"};

// Letters start at id 4 and repeat after 26, so id 30 is "a" again, this time without the word
// marker that id 4 carries. The default vocabulary of 8 ends in a, b, c, d. The resize would cut
// the special tokens for fewer than 4 entries; the builder asks for at least 5.
std::vector<std::string> tokens(int64_t vocab) {
  std::vector<std::string> t = {"<s>", "<pad>", "</s>", "<unk>"};
  for (int64_t i = 4; i < vocab; ++i) {
    const std::string letter(1, static_cast<char>('a' + (i - 4) % 26));
    t.push_back(i == 4 ? "\xE2\x96\x81" + letter : letter);
  }
  t.resize(static_cast<size_t>(vocab));
  return t;
}

// The id of a letter in the token list above.
int64_t letter_id(char ch) { return 4 + (ch - 'a'); }

}  // namespace

Result<GgufModel> omniasr_model(const GgufParams& p) {
  const std::string kind = param_str(p, "kind", "ctc");
  if (kind != "ctc" && kind != "llm") return fail("kind: ctc or llm");
  const bool llm = kind == "llm";
  auto n = param_counts(
      p, {{"d", 32},         {"heads", 2},      {"ffn", 64},          {"layers", 2},      {"vocab", 8},
          {"pos_kernel", 4}, {"pos_groups", 2}, {"post_ln", 1},       {"biases", 1},      {"seed", 1},
          {"d_dec", 32},     {"heads_dec", 2},  {"head_dim_dec", 16}, {"dec_layers", 2},  {"ffn_dec", 64},
          {"langs", 0},      {"streaming", 0},  {"special_key", 1},   {"strides_key", 1}, {"emb_rows", 0}});
  if (!n) return fail(n.error());
  auto& v = *n;
  auto conv = param_int_list(p, "conv", std::vector<int64_t>(7, 16));
  if (!conv) return fail(conv.error());
  const size_t n_conv = conv->size();
  const std::vector<int64_t> k7 = {10, 3, 3, 3, 3, 2, 2}, s7 = {5, 2, 2, 2, 2, 2, 2};
  // The defaults are cut to the number of convolutions: conv with three entries gets kernels
  // 10,3,3 and strides 5,2,2.
  auto kernel = param_int_list(p, "kernel", std::vector<int64_t>(k7.begin(), k7.begin() + std::min<size_t>(n_conv, 7)));
  auto stride = param_int_list(p, "stride", std::vector<int64_t>(s7.begin(), s7.begin() + std::min<size_t>(n_conv, 7)));
  if (!kernel) return fail(kernel.error());
  if (!stride) return fail(stride.error());
  // The default lists hold seven entries, so a model with more convolutions must be given both
  // lists in full.
  if (kernel->size() != n_conv || stride->size() != n_conv)
    return fail("conv, kernel and stride need one entry per layer");
  const int64_t D = v["d"], V = v["vocab"];
  if (D < 1 || v["heads"] < 1 || D % v["heads"] != 0 || v["ffn"] < 1 || V < 5)
    return fail("d a multiple of heads, ffn positive, vocab at least 5");
  if (v["pos_kernel"] > 0 && (v["pos_groups"] < 1 || D % v["pos_groups"] != 0)) return fail("pos_groups must divide d");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  auto pos_type = parse_ggml_type(param_str(p, "pos_type", "f32"));
  if (!pos_type) return fail(pos_type.error());
  const std::string select = param_str(p, "select", ""), chain = param_str(p, "chain", "");
  // With vocab=8 the last usable letter is d, id 7; e would be id 8, past the end of the output
  // rows.
  for (const char ch : select + chain)
    if (ch < 'a' || letter_id(ch) >= V) return fail("select and chain take letters within the vocabulary");
  if (select.size() > 1) return fail("select: one letter");
  // Presence of the key counts, not its text: an empty chain is a hand-set model that answers BOS
  // directly with EOS.
  const bool hand = p.count("chain") > 0;
  // BOS takes one dimension and each letter another, so "abc" needs d_dec of at least 4. The
  // chain's letters should be distinct, because a repeated one would own two dimensions and point
  // to two successors.
  if (hand && (!llm || static_cast<int64_t>(chain.size()) + 1 > v["d_dec"]))
    return fail("chain: an LLM model with d_dec above the chain's length");

  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto u32 = [&](const std::string& key, int64_t value) {
    m.keys.push_back({"omniasr." + key, static_cast<uint32_t>(value)});
  };
  m.keys.push_back({"general.architecture", std::string("omniasr")});
  u32("model_type", llm ? 1 : 0);
  u32("d_model", D);
  u32("d_ffn", v["ffn"]);
  u32("n_heads", v["heads"]);
  u32("n_enc_layers", v["layers"]);
  u32("n_cnn_layers", static_cast<int64_t>(n_conv));
  u32("vocab_size", V);
  u32("bos_id", 0);
  u32("pad_id", 1);
  u32("eos_id", 2);
  u32("unk_id", 3);
  // Stored as a signed 32-bit array, unlike the unsigned scalar keys. strides_key=0 leaves the key
  // out, while the convolution tensors stay the same.
  if (v["strides_key"]) m.keys.push_back({"omniasr.cnn_strides", std::vector<int32_t>(stride->begin(), stride->end())});
  m.keys.push_back({"tokenizer.ggml.tokens", tokens(V)});

  // `add` leaves the values to the random fill and lets the caller pick the type; `set` below
  // fixes the values and is tied to f32.
  auto add = [&](const std::string& name, std::vector<int64_t> shape, ggml_type t, float scale) {
    m.tensors.push_back({name, t, std::move(shape), {}, scale});
  };
  auto set = [&](const std::string& name, std::vector<int64_t> shape, std::vector<float> values) {
    m.tensors.push_back({name, GGML_TYPE_F32, std::move(shape), std::move(values), 1.0f});
  };
  // norm weights near 1 and biases near 0 keep the activations in a usual range
  auto norm = [&](const std::string& name, int64_t width, bool bias) {
    std::vector<float> w(static_cast<size_t>(width));
    // The sine keeps gains between 0.9 and 1.1, different from slot to slot but independent of the
    // seed; the first is 1 + 0.1 * sin(1), about 1.08.
    for (int64_t i = 0; i < width; ++i) w[static_cast<size_t>(i)] = 1.0f + 0.1f * std::sin(static_cast<float>(i + 1));
    set(name + ".weight", {width}, w);
    if (bias) add(name + ".bias", {width}, GGML_TYPE_F32, 0.1f);
  };
  // Used with the number of inputs per output, so that random sums keep about the size of their
  // inputs: 1/4 for 16 inputs.
  auto inv_sqrt = [](int64_t x) { return 1.0f / std::sqrt(static_cast<float>(x)); };
  const bool biases = v["biases"] != 0;
  // The first convolution takes a single channel. From then on c_in carries the previous layer's
  // output width, and after the loop it is the width that post_extract_ln and proj must accept.
  int64_t c_in = 1;
  for (size_t i = 0; i < n_conv; ++i) {
    const std::string b = "cnn." + std::to_string(i) + ".";
    const int64_t c_out = (*conv)[i], k = (*kernel)[i];
    add(b + "conv.weight", {k, c_in, c_out}, GGML_TYPE_F32, inv_sqrt(k * c_in));
    if (biases) add(b + "conv.bias", {c_out}, GGML_TYPE_F32, 0.1f);
    norm(b + "ln", c_out, biases);
    c_in = c_out;
  }
  if (v["post_ln"]) norm("post_extract_ln", c_in, biases);
  add("proj.weight", {c_in, D}, *type, inv_sqrt(c_in));
  if (biases) add("proj.bias", {D}, GGML_TYPE_F32, 0.1f);
  if (v["pos_kernel"] > 0) {
    // In a grouped convolution an output channel sees only its own group's inputs: 32 / 2 = 16 by
    // default, for a weight of {4, 16, 32}. This bias is written even with biases=0.
    const int64_t cg = D / v["pos_groups"];
    add("pos_conv.weight", {v["pos_kernel"], cg, D}, *pos_type, inv_sqrt(v["pos_kernel"] * cg));
    add("pos_conv.bias", {D}, GGML_TYPE_F32, 0.1f);
  }
  for (int64_t l = 0; l < v["layers"]; ++l) {
    const std::string b = "enc." + std::to_string(l) + ".";
    norm(b + "attn_ln", D, biases);
    for (const char* w : {"q_proj", "k_proj", "v_proj", "out"}) {
      add(b + "attn." + w + ".weight", {D, D}, *type, inv_sqrt(D));
      if (biases) add(b + "attn." + w + ".bias", {D}, GGML_TYPE_F32, 0.1f);
    }
    norm(b + "ffn_ln", D, biases);
    add(b + "ffn.up.weight", {D, v["ffn"]}, *type, inv_sqrt(D));
    if (biases) add(b + "ffn.up.bias", {v["ffn"]}, GGML_TYPE_F32, 0.1f);
    add(b + "ffn.down.weight", {v["ffn"], D}, *type, inv_sqrt(v["ffn"]));
    if (biases) add(b + "ffn.down.bias", {D}, GGML_TYPE_F32, 0.1f);
  }
  norm("enc_ln", D, biases);
  // The CTC kind ends inside this branch, so the decoder parameters are neither checked nor
  // written for it.
  if (!llm) {
    if (select.empty()) {
      add("ctc.weight", {D, V}, *type, inv_sqrt(D));
      add("ctc.bias", {V}, GGML_TYPE_F32, 0.1f);
    } else {
      std::vector<float> bias(static_cast<size_t>(V), 0.0f);
      // With zero weights the bias is the whole score, whatever the audio. For select=b the id is
      // 5, which gets 8 while the other tokens get 0, in frame after frame.
      bias[static_cast<size_t>(letter_id(select[0]))] = 8.0f;
      set("ctc.weight", {D, V}, std::vector<float>(static_cast<size_t>(D * V), 0.0f));
      set("ctc.bias", {V}, bias);
    }
    return m;
  }

  const int64_t Dd = v["d_dec"], H = v["heads_dec"], hd = v["head_dim_dec"], F = v["ffn_dec"];
  if (Dd < 1 || H < 1 || hd < 1 || F < 1 || v["dec_layers"] < 1) return fail("decoder sizes must be positive");
  const bool streaming = v["streaming"] != 0;
  // The embedding has more rows than the vocabulary: 9 for the default 8 tokens, or 11 when
  // streaming. lm_head keeps V rows, so the extra ids can be fed in but not produced. emb_rows
  // overrides the count.
  const int64_t rows = v["emb_rows"] > 0 ? v["emb_rows"] : V + (streaming ? 3 : 1);
  u32("d_dec", Dd);
  u32("d_ffn_dec", F);
  u32("n_heads_dec", H);
  u32("n_dec_layers", v["dec_layers"]);
  u32("head_dim_dec", hd);
  u32("n_langs", v["langs"]);
  // special_key=0 drops only this key; the three extra embedding rows remain.
  if (streaming && v["special_key"]) u32("n_special_tokens", 3);
  if (v["langs"] > 0) {
    std::vector<std::string> codes;
    // Past the sixteen listed codes the names are made up from the index, starting with
    // "x16_Test", so they stay distinct for any count.
    for (int64_t i = 0; i < v["langs"]; ++i) codes.push_back(i < 16 ? kCodes[i] : "x" + std::to_string(i) + "_Test");
    m.keys.push_back({"omniasr.lang_codes", codes});
    add("lang_emb.weight", {Dd, v["langs"]}, *type, 1.0f);
  }
  add("enc_proj.weight", {D, Dd}, *type, inv_sqrt(D));
  if (biases) add("enc_proj.bias", {Dd}, GGML_TYPE_F32, 0.1f);
  if (hand) {
    // the chain's tokens each own one dimension: BOS the first, letter i the (i + 1)th
    std::vector<float> emb(static_cast<size_t>(Dd * rows), 0.0f), out(static_cast<size_t>(Dd * V), 0.0f);
    // Id 0 is BOS, so position i in this list is also the dimension that the token owns.
    std::vector<int64_t> ids = {0};
    for (const char ch : chain) ids.push_back(letter_id(ch));
    for (size_t i = 0; i < ids.size(); ++i) {
      emb[static_cast<size_t>(ids[i] * Dd) + i] = 1.0f;
      // The last token is followed by id 2, EOS. For chain=ab the ids are 0, 4, 5: dimension 0
      // scores token 4, dimension 1 token 5 and dimension 2 token 2.
      const int64_t next = i + 1 < ids.size() ? ids[i + 1] : 2;
      // Row `next` reads the dimension owned by the current token, so the score is positive only
      // for the successor. Tokens outside the chain keep zero rows in both tables.
      out[static_cast<size_t>(next * Dd) + i] = 2.0f;
    }
    set("tok_emb.weight", {Dd, rows}, emb);
    set("lm_head.weight", {Dd, V}, out);
  } else {
    add("tok_emb.weight", {Dd, rows}, *type, 1.0f);
    add("lm_head.weight", {Dd, V}, *type, inv_sqrt(Dd));
  }
  std::vector<float> ones(static_cast<size_t>(Dd), 1.0f);
  for (int64_t l = 0; l < v["dec_layers"]; ++l) {
    const std::string b = "dec." + std::to_string(l) + ".";
    // The decoder's norms have no bias tensors, whatever `biases` says.
    norm(b + "attn_ln", Dd, false);
    // The attention width is heads times head_dim_dec and need not equal d_dec; the out matrix
    // brings it back. Keys and values have the full head count here.
    add(b + "attn.q_proj.weight", {Dd, H * hd}, *type, inv_sqrt(Dd));
    add(b + "attn.k_proj.weight", {Dd, H * hd}, *type, inv_sqrt(Dd));
    add(b + "attn.v_proj.weight", {Dd, H * hd}, *type, inv_sqrt(Dd));
    norm(b + "ffn_ln", Dd, false);
    // gate and up both map d_dec to F values and down takes F, so the two results have to be
    // merged into one before it.
    add(b + "ffn.gate.weight", {Dd, F}, *type, inv_sqrt(Dd));
    add(b + "ffn.up.weight", {Dd, F}, *type, inv_sqrt(Dd));
    if (hand) {
      // nothing is added to the residual stream: each position keeps its own embedding
      set(b + "attn.out.weight", {H * hd, Dd}, std::vector<float>(static_cast<size_t>(H * hd * Dd), 0.0f));
      set(b + "ffn.down.weight", {F, Dd}, std::vector<float>(static_cast<size_t>(F * Dd), 0.0f));
    } else {
      add(b + "attn.out.weight", {H * hd, Dd}, *type, inv_sqrt(H * hd));
      add(b + "ffn.down.weight", {F, Dd}, *type, inv_sqrt(F));
    }
  }
  // Ones replace the sine gains so that the chain's dimensions are weighted alike and the scores
  // depend on the hand-set tables alone.
  if (hand) {
    set("dec_ln.weight", {Dd}, ones);
  } else {
    norm("dec_ln", Dd, false);
  }
  return m;
}

// The text repeats the builder's defaults, so the two have to be changed together.
static GgufLayoutEntry omniasr_entry(
    "omniasr",
    "kind=ctc|llm conv=16,... kernel=10,3,3,3,3,2,2 stride=5,2,2,2,2,2,2 strides_key=1 d=32 heads=2 ffn=64 layers=2 "
    "vocab=8 pos_kernel=4 pos_groups=2 pos_type=f32 post_ln=1 biases=1 type=f32 seed=1; llm: d_dec=32 heads_dec=2 "
    "head_dim_dec=16 dec_layers=2 ffn_dec=64 langs=0 streaming=0 special_key=1 emb_rows=V+1|V+3; hand-set: "
    "select=LETTER (CTC: every frame that letter), chain=TEXT (LLM: BOS -> letters -> EOS)",
    omniasr_model);

}  // namespace quorle::testing
