/*
 * Builds a small kyutai-stt model in one GgufModel: metadata keys and a vocabulary, then the audio
 * codec's encoder and quantizers, then the language model. A Builder appends the tensors, either
 * left to seeded random filling or with explicit values. With a chain parameter the language model
 * becomes a lookup table: the embedding marks the current token in a slot of its own, the layers
 * add nothing, and the output matrix turns that slot into the next token. The codec stays random
 * in both cases.
 */
#include "testing/kyutai_stt_model.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace quorle::testing {
namespace {

// The downsampling factor of each encoder stage, 4 * 5 * 6 * 8 = 960 in total.
constexpr int kStrides[4] = {4, 5, 6, 8};

// Holds a reference, so the model must outlive it, and tensors land in the model in call order.
// rng serves gains alone; the random tensors rely on the model's seed.
struct Builder {
  GgufModel& m;
  std::mt19937 rng;

  // Seeded uniform values of variance 1 / fan_in, so activations keep their size.
  void random(const std::string& name, std::vector<int64_t> shape, int64_t fan_in, ggml_type t = GGML_TYPE_F32) {
    // A uniform range of -a to a has variance a * a / 3, so a = sqrt(3 / fan_in) gives 1 / fan_in:
    // for fan_in 16, a is about 0.433.
    m.tensors.push_back({name, t, std::move(shape), {}, std::sqrt(3.0f / static_cast<float>(fan_in))});
  }
  void values(const std::string& name, std::vector<int64_t> shape, std::vector<float> v) {
    m.tensors.push_back({name, GGML_TYPE_F32, std::move(shape), std::move(v), 1.0f});
  }
  // Gains near 1.
  void gains(const std::string& name, int64_t n) {
    // Draws advance the shared rng, so an added or moved call changes the gains of the tensors
    // after it.
    std::uniform_real_distribution<float> u(0.8f, 1.2f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = u(rng);
    values(name, {n}, std::move(v));
  }
  // One output sums k * c_in products, which is therefore the fan-in.
  void conv(const std::string& name, int64_t k, int64_t c_in, int64_t c_out) {
    random(name + ".weight", {k, c_in, c_out}, k * c_in);
    m.tensors.push_back({name + ".bias", GGML_TYPE_F32, {c_out}, {}, 0.1f});
  }
};

}  // namespace

Result<GgufModel> kyutai_stt_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"filters", 4},
                                 {"mimi_d", 16},
                                 {"mimi_heads", 2},
                                 {"mimi_layers", 1},
                                 {"mimi_ff", 32},
                                 {"cdim", 8},
                                 {"card", 16},
                                 {"semantic", 1},
                                 {"acoustic", 1},
                                 {"n_q", 2},
                                 {"d", 16},
                                 {"heads", 2},
                                 {"layers", 2},
                                 {"hidden", 32},
                                 {"text_card", 32},
                                 {"ls", 1},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  const int64_t d = v["d"], md = v["mimi_d"], text_card = v["text_card"], card = v["card"], cdim = v["cdim"];
  // Testing against twice the head count makes each head's width even: d=16 with 2 heads gives 8,
  // while d=6 would give 3 and is refused.
  if (d < 1 || v["heads"] < 1 || d % (2 * v["heads"]) != 0 || md < 1 || v["mimi_heads"] < 1 ||
      md % (2 * v["mimi_heads"]) != 0)
    return fail("d and mimi_d must be even multiples of their head counts");
  if (v["filters"] < 1 || v["mimi_ff"] < 1 || v["hidden"] < 1 || cdim < 1 || card < 1)
    return fail("sizes must be positive");
  // 31 is 4 specials, 26 letters and the token for a space; with a smaller text_card the list
  // would be longer than the count in the keys.
  if (text_card < 31) return fail("text_card: the vocabulary needs at least 31 tokens");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  auto book_type = parse_ggml_type(param_str(p, "book_type", "f32"));
  if (!book_type) return fail(book_type.error());

  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  Builder b{m, std::mt19937(static_cast<unsigned>(v["seed"]) + 7)};
  // Casts to an unsigned integer, so fractional settings such as the frame rate 12.5 are pushed
  // directly instead.
  auto key = [&](const char* name, int64_t value) { m.keys.push_back({name, static_cast<uint32_t>(value)}); };
  m.keys.push_back({"general.architecture", std::string("kyutai")});
  key("kyutai.dim", d);
  key("kyutai.num_heads", v["heads"]);
  key("kyutai.num_layers", v["layers"]);
  key("kyutai.text_card", text_card);
  key("kyutai.card", card);
  key("kyutai.n_q", v["n_q"]);
  m.keys.push_back({"kyutai.max_period", 10000.0f});
  // The index of "<pad>" in the list below, and the token a chain ends on.
  key("kyutai.existing_text_padding_id", 3);
  m.keys.push_back({"kyutai.stt.audio_delay_seconds", 0.5f});
  key("kyutai.mimi.encoder_dim", md);
  key("kyutai.mimi.encoder_num_heads", v["mimi_heads"]);
  key("kyutai.mimi.encoder_num_layers", v["mimi_layers"]);
  key("kyutai.mimi.codebook_dim", cdim);
  key("kyutai.mimi.n_q_semantic", v["semantic"]);
  key("kyutai.mimi.n_q_acoustic", v["acoustic"]);
  m.keys.push_back({"kyutai.mimi.frame_rate", 12.5f});
  // The order fixes the ids that chain relies on: specials 0 to 3, then a to z as 4 to 29.
  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>", "<pad>"};
  for (char c = 'a'; c <= 'z'; ++c) {
    const char letter[2] = {c, '\0'};
    tokens.emplace_back(letter);
  }
  // Id 30, which stands for a space in chain; filler tokens follow up to text_card.
  tokens.emplace_back("\xE2\x96\x81");
  // appended piece by piece: GCC 12 warns falsely on "t" + std::string temporaries
  while (static_cast<int64_t>(tokens.size()) < text_card) (tokens.emplace_back("t") += std::to_string(tokens.size()));
  m.keys.push_back({"tokenizer.ggml.tokens", tokens});

  // the codec
  const std::string enc = "mimi.encoder.model.";
  // The channel count doubles at each stage: 4, 8, 16, 32, 64 with the default filters.
  int64_t ch = v["filters"];
  b.conv(enc + "0.conv2", 7, 1, ch);
  for (int j = 0; j < 4; ++j) {
    // Three indices per stage: residual blocks sit at 1, 4, 7, 10 and strided convolutions at 3,
    // 6, 9, 12. Indices in between have no tensors.
    const std::string unit = enc + std::to_string(1 + 3 * j);
    // The bottleneck keeps at least one channel, since filters=1 would otherwise halve to 0.
    const int64_t half = std::max<int64_t>(1, ch / 2);
    b.conv(unit + ".blk1", 3, ch, half);
    b.conv(unit + ".blk3", 1, half, ch);
    // The kernel spans two strides, so neighbouring windows overlap by half.
    b.conv(enc + std::to_string(3 + 3 * j) + ".conv2", 2 * kStrides[j], ch, 2 * ch);
    ch *= 2;
  }
  b.conv(enc + "14.conv2", 3, ch, md);
  for (int64_t i = 0; i < v["mimi_layers"]; ++i) {
    const std::string l = "mimi.enc_tfm.layers." + std::to_string(i) + ".";
    b.gains(l + "norm1.weight", md);
    m.tensors.push_back({l + "norm1.bias", GGML_TYPE_F32, {md}, {}, 0.1f});
    b.random(l + "attn.qkv_w", {md, 3 * md}, md, *type);
    b.random(l + "attn.out_w", {md, md}, md, *type);
    b.random(l + "ffn_up_w", {md, v["mimi_ff"]}, md, *type);
    b.random(l + "ffn_down_w", {v["mimi_ff"], md}, v["mimi_ff"], *type);
    b.gains(l + "norm2.weight", md);
    m.tensors.push_back({l + "norm2.bias", GGML_TYPE_F32, {md}, {}, 0.1f});
    // ls=0 drops both scale tensors of the layer.
    if (v["ls"] != 0) {
      b.gains(l + "ls1", md);
      b.gains(l + "ls2", md);
    }
  }
  b.conv("mimi.downsample.conv3", 4, md, md);
  // Both groups get projections from md to cdim and back even when their stage count is 0; only
  // the number of codebooks differs.
  for (const char* q : {"rvq_first", "rvq_rest"}) {
    const std::string base = std::string("mimi.quantizer.") + q;
    b.conv(base + ".input_proj", 1, md, cdim);
    b.conv(base + ".output_proj", 1, cdim, md);
    const int64_t stages = std::string(q) == "rvq_first" ? v["semantic"] : v["acoustic"];
    for (int64_t s = 0; s < stages; ++s)
      m.tensors.push_back(
          {base + ".vq.layers." + std::to_string(s) + "._codebook.embedding", *book_type, {cdim, card}, {}, 1.0f});
  }

  // the language model
  const bool chain = p.count("chain") > 0;
  std::vector<int32_t> order;  // the tokens in the order the frames write them
  if (chain) {
    for (char c : param_str(p, "chain", "")) {
      if (c != ' ' && (c < 'a' || c > 'z')) return fail("chain: letters a-z and spaces only");
      // The letters follow the vocabulary order: a is 4, h is 11, i is 12.
      const int32_t id = c == ' ' ? 30 : 4 + (c - 'a');
      // The next token depends on the current one alone, so a repeated token would need two
      // successors: "aba" would ask b and then the end to follow a.
      if (std::find(order.begin(), order.end(), id) != order.end()) return fail("chain: a token repeats");
      order.push_back(id);
    }
    // The start token and the padding need a slot each besides the chain's tokens, and there are d
    // slots: d=16 leaves room for 14.
    if (static_cast<int64_t>(order.size()) + 2 > d) return fail("chain: longer than d - 2 tokens");
  }
  const int64_t H = v["hidden"], L = v["layers"];
  auto zeros = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); };
  for (int64_t q = 0; q < v["n_q"]; ++q) {
    // Zero audio embeddings in a chain keep the codec's codes from disturbing the one-hot text
    // embedding.
    const std::string name = "lm.emb." + std::to_string(q) + ".weight";
    if (chain)
      b.values(name, {d, card + 1}, zeros(d * (card + 1)));
    else
      b.random(name, {d, card + 1}, 3, *type);
  }
  if (chain) {
    // source tokens get one-hot rows: text_card, the chain's tokens, then padding
    std::vector<int32_t> sources = {static_cast<int32_t>(text_card)};
    // For chain=hi and text_card=32 the sources are 32, 11, 12, 3. They are distinct, because
    // chain ids lie between 4 and 30 and text_card is at least 31, so no row gets two slots.
    sources.insert(sources.end(), order.begin(), order.end());
    sources.push_back(3);
    std::vector<float> emb = zeros(d * (text_card + 1)), out = zeros(d * text_card);
    for (size_t slot = 0; slot < sources.size(); ++slot) {
      // Rows are d values long: the source token's embedding row marks its slot, and the
      // successor's output row reads that same slot. For "hi", slot 1 is set in row 11 and read in
      // output row 12. Padding follows itself, so it repeats from then on.
      emb[static_cast<size_t>(sources[slot]) * d + slot] = 1.0f;
      const int32_t next = slot + 1 < sources.size() ? sources[slot + 1] : 3;
      out[static_cast<size_t>(next) * d + slot] = 2.0f;
    }
    b.values("lm.text_emb.weight", {d, text_card + 1}, emb);
    b.values("lm.text_linear.weight", {d, text_card}, out);
    // Equal gains leave the slots' proportions alone, so the successor keeps the one positive
    // logit.
    b.values("lm.out_norm.alpha", {d}, std::vector<float>(static_cast<size_t>(d), 1.0f));
  } else {
    // Row text_card is extra: the start token can be fed in, but the output matrix has no row to
    // produce it.
    b.random("lm.text_emb.weight", {d, text_card + 1}, 3, *type);
    b.random("lm.text_linear.weight", {d, text_card}, d, *type);
    b.gains("lm.out_norm.alpha", d);
  }
  for (int64_t i = 0; i < L; ++i) {
    const std::string l = "lm.transformer.layers." + std::to_string(i) + ".";
    b.gains(l + "norm1.alpha", d);
    b.random(l + "attn.qkv_w", {d, 3 * d}, d, *type);
    b.gains(l + "norm2.alpha", d);
    // Yields two halves of width H, one gating the other, which is why gating_out_w takes H
    // inputs.
    b.random(l + "gating_in_w", {d, 2 * H}, d, *type);
    if (chain) {
      // Zero output matrices make both branches add nothing to the residual stream, so the
      // embedding reaches the output norm unchanged. The other layer weights can stay random, as
      // their results are multiplied by zero.
      b.values(l + "attn.out_w", {d, d}, zeros(d * d));
      b.values(l + "gating_out_w", {H, d}, zeros(H * d));
    } else {
      b.random(l + "attn.out_w", {d, d}, d, *type);
      b.random(l + "gating_out_w", {H, d}, H, *type);
    }
  }
  return m;
}

// The defaults listed here repeat those in param_counts and param_str, and have to be kept equal
// by hand.
static GgufLayoutEntry kyutai_stt_entry(
    "kyutai_stt",
    "filters=4 mimi_d=16 mimi_heads=2 mimi_layers=1 mimi_ff=32 cdim=8 card=16 semantic=1 acoustic=1 n_q=2 d=16 "
    "heads=2 layers=2 hidden=32 text_card=32 type=f32 book_type=f32 ls=1 chain=TEXT seed=1: a kyutai-stt model; with "
    "chain=TEXT each frame writes the next token of TEXT, then padding",
    kyutai_stt_model);

}  // namespace quorle::testing
