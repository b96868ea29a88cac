/*
 * Builds a small speech model in memory from text parameters: first it checks the parameters, then
 * it fills the metadata keys, and then it adds the tensors of the encoder, the decoder and the CTC
 * head in turn. A tensor given no values is left to the seeded random weights at its scale; one
 * given values has them set by hand. The chain and ctc parameters use the second way to make the
 * answer known beforehand. The entry at the end ties the builder to its layout name.
 */
#include "testing/firered_asr_model.h"

#include <charconv>
#include <cmath>
#include <set>

namespace quorle::testing {

std::vector<std::string> firered_asr_layout_vocab(int odim) {
  // The three bytes E2 96 81 are the UTF-8 form of the mark that starts a word. The order matters,
  // as the index is the token id: the special ids written to the keys and the chain's rows rely on
  // it.
  std::vector<std::string> v = {
      "<blank>",           "<unk>",           "<pad>", "<sos>",       "<eos>", "\xE2\x96\x81hello",
      "\xE2\x96\x81world", "\xE2\x96\x81the", "s",     "\xE2\x96\x81"};
  // Ten entries are fixed, so the first one made here is number 10. The resize below cuts the
  // fixed ones when odim is under 10.
  for (int i = static_cast<int>(v.size()); i < odim; ++i) v.push_back("\xE2\x96\x81w" + std::to_string(i));
  v.resize(static_cast<size_t>(std::max(odim, 0)));
  return v;
}

namespace {

// Reads "5.7.0" as 5, 7, 0; empty text gives an empty list, which is a valid chain.
Result<std::vector<int64_t>> chain_ids(const std::string& text, int64_t odim) {
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  for (size_t i = 0; i < text.size();) {
    const size_t end = std::min(text.find('.', i), text.size());
    int64_t id = -1;
    const auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + end, id);
    // Ids 1 to 4 are refused because the start and end tokens have rows of their own in the chain.
    // A repeated id is refused because a token has one embedding row and so can have only one
    // successor.
    if (ec != std::errc() || ptr != text.data() + end || (id > 0 && id < 5) || id < 0 || id >= odim ||
        !seen.insert(id).second)
      return fail("chain: ids 0 or from 5 to odim - 1, each once, separated by dots");
    ids.push_back(id);
    i = end + 1;
  }
  return ids;
}

}  // namespace

Result<GgufModel> firered_asr_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"enc_layers", 1},
                                 {"dec_layers", 1},
                                 {"d", 16},
                                 {"heads", 2},
                                 {"dec_heads", 0},
                                 {"ff", 32},
                                 {"dec_ff", 32},
                                 {"kernel", 5},
                                 {"odim", 300},
                                 {"pe_maxlen", 128},
                                 {"dec_pe", 160},
                                 {"cmvn", 1},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  // Reading a name with [] that is not in the list above would insert it as 0 without an error, so
  // a new parameter needs its default there first.
  std::map<std::string, int64_t>& v = *counts;
  const int64_t d = v["d"], H = v["heads"], Hd = v["dec_heads"], K = v["kernel"], V = v["odim"], ff = v["ff"],
                dff = v["dec_ff"];
  // H is tested before d % H, so a zero never reaches the division.
  if (d < 1 || H < 1 || d % H != 0 || (Hd > 0 && d % Hd != 0) || K < 1 || V < 5 || ff < 1 || dff < 1 ||
      v["pe_maxlen"] < 1 || v["dec_pe"] < 1)
    return fail("widths, heads, kernel, odim >= 5 and tables must be positive, d a multiple of the heads");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  auto s_value = param_float(p, "s", 4.0f);
  if (!s_value) return fail(s_value.error());
  auto ctc_token = param_int(p, "ctc", -1);
  if (!ctc_token) return fail(ctc_token.error());
  if (*ctc_token >= V) return fail("ctc: an id below odim");
  // Presence counts and not the text: "chain=" is an empty chain, while no chain parameter at all
  // gives a random decoder.
  const bool chain = p.count("chain") > 0;
  std::vector<int64_t> order;
  if (chain) {
    auto ids = chain_ids(param_str(p, "chain", ""), V);
    if (!ids) return fail(ids.error());
    order = *ids;
    if (static_cast<int64_t>(order.size()) + 2 > d) return fail("chain: needs d >= its length + 2");
  }

  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto u32 = [&](const char* key, int64_t value) {
    m.keys.push_back({std::string("firered.") + key, static_cast<uint32_t>(value)});
  };
  u32("d_model", d);
  u32("n_head", H);
  u32("d_inner", dff);
  u32("n_layers_enc", v["enc_layers"]);
  u32("n_layers_dec", v["dec_layers"]);
  u32("idim", 80);
  u32("odim", V);
  u32("subsample", 4);
  u32("kernel_size", K);
  u32("pe_maxlen", v["pe_maxlen"]);
  for (const auto& [key, id] : {std::pair{"sos_id", 3}, {"eos_id", 4}, {"blank_id", 0}, {"pad_id", 2}}) u32(key, id);
  if (Hd > 0) u32("n_head_dec", Hd);
  m.keys.push_back({"tokenizer.ggml.tokens", firered_asr_layout_vocab(static_cast<int>(V))});

  auto add = [&](const std::string& name, std::vector<int64_t> shape, ggml_type t, std::vector<float> values,
                 float scale) {
    m.tensors.push_back({name, t, std::move(shape), std::move(values), scale});
  };
  // A sum of n products of about unit size grows with the root of n, so this scale keeps a layer's
  // output near its input's size: 16 inputs give 0.25.
  auto inv_sqrt = [](int64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); };
  auto filled = [](int64_t n, float x) { return std::vector<float>(static_cast<size_t>(n), x); };
  // The row length, which is the input width, comes first in ggml's order of dimensions. Only
  // weights made here or given *type by name follow the type parameter; biases and norms stay f32.
  auto matrix = [&](const std::string& name, int64_t in, int64_t out, bool zero = false) {
    add(name, {in, out}, *type, zero ? filled(in * out, 0.0f) : std::vector<float>{}, inv_sqrt(in));
  };
  auto bias = [&](const std::string& name, int64_t n, bool zero = false) {
    add(name, {n}, GGML_TYPE_F32, zero ? filled(n, 0.0f) : std::vector<float>{}, 0.1f);
  };
  // norm weights near 1, so random layers neither vanish nor blow up
  auto norm = [&](const std::string& name, int64_t n, bool plain = false) {
    std::vector<float> w(static_cast<size_t>(n));
    // Runs from 0.8 to 1.2 and starts again after nine entries.
    for (size_t i = 0; i < w.size(); ++i) w[i] = plain ? 1.0f : 0.8f + 0.05f * static_cast<float>(i % 9);
    add(name + ".weight", {n}, GGML_TYPE_F32, w, 1.0f);
    add(name + ".bias", {n}, GGML_TYPE_F32, plain ? filled(n, 0.0f) : std::vector<float>{}, 0.1f);
  };

  if (v["cmvn"] != 0) {
    std::vector<float> mean(80), sd(80);
    for (size_t i = 0; i < 80; ++i) {
      mean[i] = 10.0f + 0.05f * static_cast<float>(i);
      sd[i] = 3.0f + 0.02f * static_cast<float>(i);
    }
    add("cmvn.mean", {80}, GGML_TYPE_F32, mean, 1.0f);
    add("cmvn.std", {80}, GGML_TYPE_F32, sd, 1.0f);
  }
  add("enc.preproc.conv.0.weight", {3, 3, 1, 32}, GGML_TYPE_F32, {}, 1.0f / 3);
  bias("enc.preproc.conv.0.bias", 32);
  add("enc.preproc.conv.2.weight", {3, 3, 32, 32}, GGML_TYPE_F32, {}, inv_sqrt(288));
  bias("enc.preproc.conv.2.bias", 32);
  // 608 is 32 channels times the 19 bands left when two 3-wide convolutions of stride 2 take 80 to
  // 39 and 39 to 19.
  matrix("enc.preproc.out.weight", 608, d);
  bias("enc.preproc.out.bias", d);
  // One row for each distance between two frames, from -(pe_maxlen - 1) to pe_maxlen - 1: 255 rows
  // for 128.
  add("enc.pe.pe", {d, 2 * v["pe_maxlen"] - 1}, GGML_TYPE_F32, {}, 1.0f);
  for (int64_t l = 0; l < v["enc_layers"]; ++l) {
    const std::string b = "enc." + std::to_string(l) + ".";
    for (const char* f : {"ffn1", "ffn2"}) {
      const std::string g = b + f;
      norm(g + ".net.0", d);
      matrix(g + ".net.1.weight", d, ff);
      bias(g + ".net.1.bias", ff);
      matrix(g + ".net.4.weight", ff, d);
      bias(g + ".net.4.bias", d);
    }
    const std::string a = b + "mhsa";
    for (const char* n : {".ln_q", ".ln_k", ".ln_v"}) norm(a + n, d);
    for (const char* n : {".w_qs.weight", ".w_ks.weight", ".w_vs.weight", ".fc.weight", ".lin_pos.weight"})
      matrix(a + n, d, d);
    add(a + ".pos_bias_u", {d}, GGML_TYPE_F32, {}, 0.2f);
    add(a + ".pos_bias_v", {d}, GGML_TYPE_F32, {}, 0.2f);
    norm(b + "conv.pre_ln", d);
    // pointwise weights with their kernel axis, as exported, where the type allows a row of 1
    const bool blocks = ggml_blck_size(*type) > 1;
    add(b + "conv.pw1.weight", blocks ? std::vector<int64_t>{d, 2 * d} : std::vector<int64_t>{1, d, 2 * d}, *type, {},
        inv_sqrt(d));
    add(b + "conv.dw.weight", {K, 1, d}, GGML_TYPE_F32, {}, inv_sqrt(K));
    norm(b + "conv.bn", d);
    add(b + "conv.bn.running_mean", {d}, GGML_TYPE_F32, {}, 0.1f);
    // Set to 1 and not left to the random weights, since a variance below zero has no root.
    add(b + "conv.bn.running_var", {d}, GGML_TYPE_F32, filled(d, 1.0f), 1.0f);
    add(b + "conv.pw2.weight", blocks ? std::vector<int64_t>{d, d} : std::vector<int64_t>{1, d, d}, *type, {},
        inv_sqrt(d));
    norm(b + "ln", d);
  }

  // the decoder; a chain zeroes what would disturb the residual stream
  std::vector<float> emb, prj;
  // With chain=5.7, the start token 3 sets slot 0, token 5 slot 1 and token 7 slot 2. The output
  // matrix reads slot 0 for token 5, slot 1 for token 7 and slot 2 for the end token 4, so the
  // answers run 5, 7, end. Without a chain both lists stay empty.
  if (chain) {
    emb = filled(d * V, 0.0f);
    prj = filled(d * V, 0.0f);
    const auto at = [&](int64_t row, int64_t slot) { return static_cast<size_t>(row * d + slot); };
    emb[at(3, 0)] = 1.0f;  // the start token
    for (size_t i = 0; i < order.size(); ++i) {
      emb[at(order[i], static_cast<int64_t>(i) + 1)] = 1.0f;
      prj[at(order[i], static_cast<int64_t>(i))] = *s_value;
    }
    prj[at(4, static_cast<int64_t>(order.size()))] = *s_value;  // the end token after the last
  }
  add("dec.emb.weight", {d, V}, *type, emb, 1.0f);
  // Position values would mix into the one-hot rows, so a chain sets them to zero.
  add("dec.pe.pe", {d, v["dec_pe"]}, GGML_TYPE_F32, chain ? filled(d * v["dec_pe"], 0.0f) : std::vector<float>{}, 1.0f);
  for (int64_t l = 0; l < v["dec_layers"]; ++l) {
    const std::string b = "dec." + std::to_string(l) + ".";
    for (const char* at : {"sattn", "xattn"}) {
      const std::string a = b + at;
      norm(a + "_norm", d);
      matrix(a + ".w_qs.weight", d, d);
      bias(a + ".w_qs.bias", d);
      matrix(a + ".w_ks.weight", d, d);
      matrix(a + ".w_vs.weight", d, d);
      bias(a + ".w_vs.bias", d);
      // Zeroing the last map of a block is enough: what the random queries, keys and values give
      // is multiplied away, so neither earlier tokens nor the audio can change the chain.
      matrix(a + ".fc.weight", d, d, chain);
      bias(a + ".fc.bias", d, chain);
    }
    norm(b + "mlp_norm", d);
    matrix(b + "mlp.w_1.weight", d, dff);
    bias(b + "mlp.w_1.bias", dff);
    matrix(b + "mlp.w_2.weight", dff, d, chain);
    bias(b + "mlp.w_2.bias", d, chain);
  }
  norm("dec.norm_out", d, chain);
  add("dec.prj.weight", {d, V}, *type, prj, inv_sqrt(d));

  std::vector<float> ctc_w, ctc_b;
  // Zero weights leave the bias as the whole score: 5 for the chosen id and 0 for the others,
  // whatever the encoder gives. With 300 ids that is a probability of about 0.33, the highest but
  // far from 1.
  if (*ctc_token >= 0) {
    ctc_w = filled(d * V, 0.0f);
    ctc_b = filled(V, 0.0f);
    ctc_b[static_cast<size_t>(*ctc_token)] = 5.0f;
  }
  add("ctc.weight", {d, V}, *type, ctc_w, inv_sqrt(d));
  add("ctc.bias", {V}, GGML_TYPE_F32, ctc_b, 0.1f);
  return m;
}

static GgufLayoutEntry firered_asr_entry(
    "firered_asr",
    "enc_layers=1 dec_layers=1 d=16 heads=2 dec_heads=0 ff=32 dec_ff=32 kernel=5 odim=300 pe_maxlen=128 dec_pe=160 "
    "type=f32 cmvn=1 chain=A.B s=4 ctc=-1 seed=1: a firered-asr model; chain=IDS hand-sets a decoder that answers "
    "those ids (empty: the end token first), ctc=K a CTC head whose every frame gives K",
    firered_asr_model);

}  // namespace quorle::testing
