/*
 * Builds a small moonshine model in memory and writes the token file that goes beside it. The
 * builder turns text parameters into counts, checks them before they serve as divisors or sizes,
 * then appends metadata keys and tensors to one GgufModel: front-end convolutions, encoder layers,
 * decoder. A tensor added without values carries just a scale for the seeded random fill. In the
 * hand-set modes the table helper supplies the embedding and output rows, and the decoder blocks
 * get zero outputs so that those rows alone decide the answer.
 */
#include "testing/moonshine_model.h"

#include <cmath>
#include <cstdio>
#include <memory>

namespace quorle::testing {

std::vector<std::string> moonshine_layout_vocab(size_t vocab) {
  // The entry for "a" is split into two literals because a is a hex digit: joined, it would be
  // read as part of the \x81 escape. Sixteen tokens stand here, so a smaller `vocab`, 0 included,
  // still gives 16, and the first padding token ends in w16.
  std::vector<std::string> v = {"<unk>",
                                "<s>",
                                "</s>",
                                "<0x0A>",
                                "\xE2\x96\x81Hello",
                                "\xE2\x96\x81world",
                                ".",
                                "\xE2\x96\x81"
                                "a",
                                "b",
                                "c",
                                "d",
                                "e",
                                "f",
                                "g",
                                "h",
                                "i"};
  while (v.size() < vocab) v.push_back("\xE2\x96\x81w" + std::to_string(v.size()));
  return v;
}

// Entries are written back to back in id order, a length prefix and then the raw bytes, with no
// header or count, so a token's id is its position. After a false return the path may hold a
// partly written file.
bool write_moonshine_tokenizer(const std::string& path, const std::vector<std::string>& tokens) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) return false;
  for (const std::string& t : tokens) {
    // This is the reach of the two-byte prefix: 32767 / 128 is 255, the largest second byte, while
    // 32768 would need 256.
    if (t.size() > 32767) return false;
    std::string entry;
    if (t.size() < 128) {
      entry.push_back(static_cast<char>(t.size()));
    } else {
      // The first byte holds the length modulo 128 with the top bit set to announce a second byte,
      // which counts the 128s. A 300-byte token gives 128 + 44 = 172 and then 2, and (172 - 128) +
      // 2 * 128 is 300 again.
      entry.push_back(static_cast<char>(128 + t.size() % 128));
      entry.push_back(static_cast<char>(t.size() / 128));
    }
    entry += t;
    if (std::fwrite(entry.data(), 1, entry.size(), f.get()) != entry.size()) return false;
  }
  // Buffered bytes may fail only when they are really written, and the deleter drops the result of
  // fclose, so this flush is what reports such a failure.
  return std::fflush(f.get()) == 0;
}

void moonshine_hand_tables(const std::string& hand, int64_t V, int64_t d, float s, std::vector<float>& emb,
                           std::vector<float>& head) {
  constexpr int64_t kBos = 1, kEos = 2;
  emb.assign(static_cast<size_t>(d * V), 0.0f);
  head.assign(static_cast<size_t>(d * V), 0.0f);
  // Needs V <= d: row t has its 1 in slot t, and a t of d or more would land in a later row.
  for (int64_t t = 0; t < V; ++t) emb[static_cast<size_t>(t * d + t)] = 1.0f;
  // A token arrives as a 1 in slot `from`, so s in that column of row `to` raises the score of
  // `to`. With d = 16, answering 1 with 3 sets element 3 * 16 + 1 = 49.
  auto answer = [&](int64_t from, int64_t to) { head[static_cast<size_t>(to * d + from)] = s; };
  if (hand == "end") {
    answer(kBos, kEos);
  } else {
    answer(kBos, 3);
    // With V = 16 this links 3 to 4 and so on up to 15, which goes back to 3. Row kEos stays zero,
    // so no token's slot adds to the end token's score.
    for (int64_t t = 3; t < V; ++t) answer(t, t + 1 < V ? t + 1 : 3);
  }
}

Result<GgufModel> moonshine_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"enc_layers", 1},
                                 {"layers", 1},
                                 {"d", 16},
                                 {"heads", 4},
                                 {"kv_heads", 2},
                                 {"enc_ff", 32},
                                 {"ff", 16},
                                 {"c2", 32},
                                 {"k1", 127},
                                 {"s1", 64},
                                 {"k2", 7},
                                 {"s2", 3},
                                 {"k3", 3},
                                 {"s3", 2},
                                 {"vocab", 0},
                                 {"output", 1},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  std::map<std::string, int64_t>& v = *counts;
  const int64_t d = v["d"], H = v["heads"], Hkv = v["kv_heads"];
  // heads and kv_heads are tested for being positive before the remainders use them as divisors.
  if (d < 1 || H < 1 || Hkv < 1 || d % H != 0 || H % Hkv != 0 || v["ff"] < 1 || v["c2"] < 1 || v["k1"] < 1 ||
      v["k2"] < 1 || v["k3"] < 1 || v["s1"] < 1 || v["s2"] < 1 || v["s3"] < 1)
    return fail("widths, kernels and strides must be positive, d a multiple of heads, heads of kv_heads");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  auto partial = param_float(p, "partial", 0.5f);
  if (!partial) return fail(partial.error());
  auto s_value = param_float(p, "s", 8.0f);
  if (!s_value) return fail(s_value.error());
  const std::string hand = param_str(p, "hand", "");
  if (!hand.empty() && hand != "successor" && hand != "end") return fail("hand: successor or end");
  // The count is taken from the vocabulary itself, not from the parameter: vocab=0 and vocab=5
  // both give 16.
  const int64_t V = static_cast<int64_t>(moonshine_layout_vocab(static_cast<size_t>(v["vocab"])).size());
  // The hand tables need one slot per token. The defaults, 16 and 16, just fit; vocab=17 needs a
  // wider d.
  if (!hand.empty() && V > d) return fail("hand: the vocabulary must fit in d");
  const int64_t Dh = d / H, F = v["ff"], Fe = v["enc_ff"], C2 = v["c2"];
  constexpr int64_t kBos = 1, kEos = 2;

  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto u32 = [&](const char* key, int64_t value) {
    m.keys.push_back({std::string("moonshine.") + key, static_cast<uint32_t>(value)});
  };
  auto f32 = [&](const char* key, float value) { m.keys.push_back({std::string("moonshine.") + key, value}); };
  u32("encoder.embedding_length", d);
  u32("encoder.block_count", v["enc_layers"]);
  u32("encoder.attention.head_count", H);
  u32("encoder.attention.head_count_kv", Hkv);
  u32("encoder.feed_forward_length", Fe);
  u32("decoder.block_count", v["layers"]);
  u32("decoder.feed_forward_length", F);
  u32("vocab_size", V);
  u32("bos_token_id", kBos);
  u32("eos_token_id", kEos);
  f32("attention.layer_norm_epsilon", 1e-5f);
  f32("rope.freq_base", 10000.0f);
  f32("encoder.partial_rotary_factor", *partial);
  static const char* const conv[3][4] = {{"encoder.conv1.kernel_size", "k1", "encoder.conv1.stride", "s1"},
                                         {"encoder.conv2.kernel_size", "k2", "encoder.conv2.stride", "s2"},
                                         {"encoder.conv3.kernel_size", "k3", "encoder.conv3.stride", "s3"}};
  for (const auto& c : conv) {
    u32(c[0], v[c[1]]);
    u32(c[2], v[c[3]]);
  }

  auto add = [&](const std::string& name, std::vector<int64_t> shape, ggml_type t, std::vector<float> values,
                 float scale) {
    m.tensors.push_back({name, t, std::move(shape), std::move(values), scale});
  };
  // A sum of n random terms grows with sqrt(n), so this scale keeps outputs near the size of the
  // inputs: 0.25 for 16 inputs.
  auto inv_sqrt = [](int64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); };
  auto zeros = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); };
  auto ones = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 1.0f); };
  // ggml lists the fastest-varying dimension first, so {in, out} means `out` rows of `in` values,
  // the order in which the hand tables are indexed.
  auto matrix = [&](const std::string& name, int64_t in, int64_t out, bool zero = false) {
    add(name, {in, out}, *type, zero ? zeros(in * out) : std::vector<float>{}, inv_sqrt(in));
  };
  auto norm = [&](const std::string& name) { add(name, {d}, GGML_TYPE_F32, {}, 1.0f); };
  const bool handset = !hand.empty();
  // q, k, v and o; a zero o keeps the block out of the residual stream
  auto attention = [&](const std::string& prefix, bool zero_out) {
    // Queries span the full head count, keys and values just kv_heads: 16 against 8 outputs with
    // the defaults, so two query heads share one key/value head.
    matrix(prefix + "q.weight", d, H * Dh);
    matrix(prefix + "k.weight", d, Hkv * Dh);
    matrix(prefix + "v.weight", d, Hkv * Dh);
    matrix(prefix + "o.weight", H * Dh, d, zero_out);
  };

  add("encoder.conv1.weight", {v["k1"], 1, d}, GGML_TYPE_F32, {}, inv_sqrt(v["k1"]) * 4.0f);
  norm("encoder.groupnorm.weight");
  add("encoder.groupnorm.bias", {d}, GGML_TYPE_F32, {}, 0.1f);
  add("encoder.conv2.weight", {v["k2"], d, C2}, GGML_TYPE_F32, {}, inv_sqrt(v["k2"] * d));
  add("encoder.conv2.bias", {C2}, GGML_TYPE_F32, {}, 0.1f);
  add("encoder.conv3.weight", {v["k3"], C2, d}, GGML_TYPE_F32, {}, inv_sqrt(v["k3"] * C2));
  add("encoder.conv3.bias", {d}, GGML_TYPE_F32, {}, 0.1f);
  for (int64_t l = 0; l < v["enc_layers"]; ++l) {
    const std::string b = "encoder.layers." + std::to_string(l) + ".";
    norm(b + "attn_norm.weight");
    attention(b + "attn.", false);
    norm(b + "ffn_norm.weight");
    matrix(b + "ffn.fc1.weight", d, Fe);
    add(b + "ffn.fc1.bias", {Fe}, GGML_TYPE_F32, {}, 0.1f);
    matrix(b + "ffn.fc2.weight", Fe, d);
    add(b + "ffn.fc2.bias", {d}, GGML_TYPE_F32, {}, 0.1f);
  }
  norm("encoder.output_norm.weight");

  std::vector<float> emb, head;
  // Outside the hand-set modes both vectors stay empty, which leaves the two tensors to the random
  // fill.
  if (handset) moonshine_hand_tables(hand, V, d, *s_value, emb, head);
  add("decoder.embed_tokens.weight", {d, V}, *type, emb, 1.0f);
  for (int64_t l = 0; l < v["layers"]; ++l) {
    const std::string b = "decoder.layers." + std::to_string(l) + ".";
    norm(b + "attn_norm.weight");
    attention(b + "attn.", handset);
    norm(b + "cross_attn_norm.weight");
    attention(b + "cross_attn.", handset);
    norm(b + "ffn_norm.weight");
    // fc1 yields 2 * ff values but fc2 takes ff, so the halves have to be combined in between; the
    // encoder's pair has no such doubling.
    matrix(b + "ffn.fc1.weight", d, 2 * F);
    add(b + "ffn.fc1.bias", {2 * F}, GGML_TYPE_F32, {}, 0.1f);
    matrix(b + "ffn.fc2.weight", F, d, handset);
    // The bias must be zero along with the weight, or it would still shift the residual stream.
    add(b + "ffn.fc2.bias", {d}, GGML_TYPE_F32, handset ? zeros(d) : std::vector<float>{}, 0.1f);
  }
  // Gains of one treat the slots alike, so the token's own slot still stands out when it reaches
  // the output matrix.
  add("decoder.output_norm.weight", {d}, GGML_TYPE_F32, handset ? ones(d) : std::vector<float>{}, 1.0f);
  // The hand-set answers live in this matrix alone, so hand relies on output being nonzero.
  if (v["output"] != 0) add("decoder.output.weight", {d, V}, *type, head, inv_sqrt(d));
  return m;
}

// The help text repeats the builder's defaults by hand, so a changed default has to be changed
// here as well.
static GgufLayoutEntry moonshine_entry(
    "moonshine",
    "enc_layers=1 layers=1 d=16 heads=4 kv_heads=2 enc_ff=32 ff=16 c2=32 k1=127 s1=64 k2=7 s2=3 k3=3 s3=2 vocab=0 "
    "partial=0.5 type=f32 output=1 hand=successor|end s=8 seed=1: a moonshine model (write tokenizer.bin beside it "
    "with `qdev moonshine vocab`); hand=successor answers 3, 4, ... and never ends, hand=end ends at once",
    moonshine_model);

}  // namespace quorle::testing
