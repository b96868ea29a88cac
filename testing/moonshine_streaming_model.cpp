/*
 * Builds a small streaming moonshine model in memory, with separate widths for encoder (g) and
 * decoder (d). Parameters are parsed and checked first, the attention windows by a parser of their
 * own; keys and tensors are then appended to one GgufModel. The encoder's result can enter the
 * decoder only at the decoder's width, which is why a projection or equal widths are required. The
 * vocabulary and the hand-set tables come from the plain moonshine writer, so token ids agree
 * between the two layouts.
 */
#include "testing/moonshine_streaming_model.h"

#include <charconv>
#include <cmath>

#include "testing/moonshine_model.h"

namespace quorle::testing {

namespace {

// "16/4,8/2": one left/right pair per layer, the last repeating.
Result<std::vector<std::pair<uint32_t, uint32_t>>> parse_windows(const std::string& text) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  size_t at = 0;
  while (at < text.size()) {
    // Without a further comma find returns npos and min turns it into the text's length. `at` then
    // becomes one past the end, which stops the loop.
    const size_t end = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, end - at);
    const size_t slash = item.find('/');
    uint32_t left = 0, right = 0;
    const char* b = item.data();
    // from_chars stops at the first character it can't use, so comparing the stop position with
    // the expected end refuses leftovers such as "16x/4" and signs such as "-1/4". The missing
    // slash is tested first because the pointers are built from its position.
    if (slash == std::string::npos || std::from_chars(b, b + slash, left).ptr != b + slash ||
        std::from_chars(b + slash + 1, b + item.size(), right).ptr != b + item.size())
      return fail("windows: LEFT/RIGHT pairs separated by commas");
    out.emplace_back(left, right);
    at = end + 1;
  }
  // An empty text never enters the loop and ends here; leaving the windows out is asked for with
  // "-", which the caller handles before parsing.
  if (out.empty()) return fail("windows: at least one LEFT/RIGHT pair");
  return out;
}

}  // namespace

Result<GgufModel> moonshine_streaming_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"enc_layers", 1},
                                 {"layers", 1},
                                 {"g", 16},
                                 {"d", 16},
                                 {"heads", 4},
                                 {"kv_heads", 2},
                                 {"dec_heads", 4},
                                 {"dec_kv_heads", 2},
                                 {"enc_ff", 32},
                                 {"ff", 16},
                                 {"vocab", 0},
                                 {"pos", 64},
                                 {"proj", 1},
                                 {"bias", 1},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  std::map<std::string, int64_t>& v = *counts;
  const int64_t G = v["g"], D = v["d"], He = v["heads"], Hek = v["kv_heads"], Hd = v["dec_heads"],
                Hdk = v["dec_kv_heads"];
  // Positive head counts are established before they divide. With the defaults g / heads and d /
  // dec_heads are both 4, and two query heads share one key/value head on either side.
  if (G < 1 || D < 1 || He < 1 || Hek < 1 || Hd < 1 || Hdk < 1 || G % He != 0 || He % Hek != 0 || D % Hd != 0 ||
      Hd % Hdk != 0 || v["ff"] < 1 || v["enc_ff"] < 1)
    return fail("widths must be positive, g a multiple of heads, d of dec_heads, heads of their kv_heads");
  // The decoder's cross-attention keys and values take inputs of width d, so encoder output of
  // width g fits unprojected only when the two are equal.
  if (v["proj"] == 0 && G != D) return fail("proj=0 needs g = d");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  auto fe_type = parse_ggml_type(param_str(p, "fe_type", "f32"));
  if (!fe_type) return fail(fe_type.error());
  auto partial = param_float(p, "partial", 0.5f);
  if (!partial) return fail(partial.error());
  auto s_value = param_float(p, "s", 8.0f);
  if (!s_value) return fail(s_value.error());
  const std::string window_text = param_str(p, "windows", "16/4");
  std::vector<std::pair<uint32_t, uint32_t>> windows;
  // With "-" the list stays empty, and the loop over the layers below then writes no window keys.
  if (window_text != "-") {
    auto w = parse_windows(window_text);
    if (!w) return fail(w.error());
    windows = *w;
  }
  const std::string hand = param_str(p, "hand", "");
  if (!hand.empty() && hand != "successor" && hand != "end") return fail("hand: successor or end");
  // Counted from the vocabulary itself, because a `vocab` below 16 still gives 16 tokens.
  const int64_t V = static_cast<int64_t>(moonshine_layout_vocab(static_cast<size_t>(v["vocab"])).size());
  if (!hand.empty() && V > D) return fail("hand: the vocabulary must fit in d");
  // L is the input width of the embedder's linear matrix. It equals one frame under the audio keys
  // below, 16000 samples a second times 5 ms = 80, so a change to one of the three affects the
  // others.
  const int64_t Dhe = G / He, Dh = D / Hd, F = v["ff"], Fe = v["enc_ff"], L = 80;
  constexpr int64_t kBos = 1, kEos = 2;

  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto u32 = [&](const std::string& key, int64_t value) {
    m.keys.push_back({"moonshine_streaming." + key, static_cast<uint32_t>(value)});
  };
  auto f32 = [&](const std::string& key, float value) { m.keys.push_back({"moonshine_streaming." + key, value}); };
  u32("encoder.embedding_length", G);
  u32("decoder.embedding_length", D);
  u32("encoder.block_count", v["enc_layers"]);
  u32("decoder.block_count", v["layers"]);
  u32("encoder.attention.head_count", He);
  u32("decoder.attention.head_count", Hd);
  u32("encoder.attention.head_count_kv", Hek);
  u32("decoder.attention.head_count_kv", Hdk);
  u32("encoder.feed_forward_length", Fe);
  u32("decoder.feed_forward_length", F);
  u32("vocab_size", V);
  u32("bos_token_id", kBos);
  u32("eos_token_id", kEos);
  u32("max_position_embeddings", 4096);
  f32("rope.freq_base", 10000.0f);
  f32("decoder.partial_rotary_factor", *partial);
  u32("audio.sample_rate", 16000);
  f32("audio.frame_ms", 5.0f);
  for (int64_t l = 0; l < v["enc_layers"] && !windows.empty(); ++l) {
    // Layers past the end of the list reuse its last pair: "16/4,8/2" over four layers gives 16/4,
    // 8/2, 8/2, 8/2. Pairs beyond the layer count are ignored.
    const auto& w = windows[static_cast<size_t>(std::min<int64_t>(l, static_cast<int64_t>(windows.size()) - 1))];
    u32("encoder.layers." + std::to_string(l) + ".window_left", w.first);
    u32("encoder.layers." + std::to_string(l) + ".window_right", w.second);
  }

  auto add = [&](const std::string& name, std::vector<int64_t> shape, ggml_type t, std::vector<float> values,
                 float scale) {
    m.tensors.push_back({name, t, std::move(shape), std::move(values), scale});
  };
  auto inv_sqrt = [](int64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); };
  auto zeros = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); };
  auto ones = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 1.0f); };
  // Shapes list the fastest-varying dimension first, so this is `out` rows of `in` values. The
  // default scale, 1 / sqrt(in), keeps random outputs near the size of the inputs.
  auto matrix = [&](const std::string& name, int64_t in, int64_t out, bool zero = false) {
    add(name, {in, out}, *type, zero ? zeros(in * out) : std::vector<float>{}, inv_sqrt(in));
  };
  auto norm = [&](const std::string& name, int64_t n) { add(name, {n}, GGML_TYPE_F32, {}, 1.0f); };
  // bias=0 drops the tensor altogether instead of writing zeros. Only the feed-forward biases pass
  // through here; those of the embedder's convolutions are written regardless.
  auto bias = [&](const std::string& name, int64_t n, bool zero = false) {
    if (v["bias"] != 0) add(name, {n}, GGML_TYPE_F32, zero ? zeros(n) : std::vector<float>{}, 0.1f);
  };
  const bool handset = !hand.empty();

  // A given value, not a random one, so it stays the same for any seed.
  add("encoder.embedder.log_k", {1}, GGML_TYPE_F32, {0.3f}, 1.0f);
  add("encoder.embedder.linear.weight", {L, G}, *fe_type, {}, inv_sqrt(L) * 2.0f);
  // The two convolutions widen g to 2 * g and narrow it back, with kernel length 5. The scale
  // follows the inputs per output: 5 * 16 = 80 here and 5 * 32 = 160 for conv2 with the defaults.
  add("encoder.embedder.conv1.weight", {5, G, 2 * G}, *fe_type, {}, inv_sqrt(5 * G) * 2.0f);
  add("encoder.embedder.conv1.bias", {2 * G}, GGML_TYPE_F32, {}, 0.1f);
  add("encoder.embedder.conv2.weight", {5, 2 * G, G}, *fe_type, {}, inv_sqrt(10 * G) * 2.0f);
  add("encoder.embedder.conv2.bias", {G}, GGML_TYPE_F32, {}, 0.1f);
  // The encoder stays random in the hand-set modes too. Its result enters the decoder through
  // cross-attention, whose zeroed output matrix keeps it from changing the answer.
  for (int64_t l = 0; l < v["enc_layers"]; ++l) {
    const std::string b = "encoder.layers." + std::to_string(l) + ".";
    norm(b + "attn_norm.weight", G);
    matrix(b + "attn.q.weight", G, He * Dhe);
    matrix(b + "attn.k.weight", G, Hek * Dhe);
    matrix(b + "attn.v.weight", G, Hek * Dhe);
    matrix(b + "attn.o.weight", He * Dhe, G);
    norm(b + "ffn_norm.weight", G);
    matrix(b + "ffn.fc1.weight", G, Fe);
    bias(b + "ffn.fc1.bias", Fe);
    matrix(b + "ffn.fc2.weight", Fe, G);
    bias(b + "ffn.fc2.bias", G);
  }
  norm("encoder.output_norm.weight", G);

  std::vector<float> emb, head;
  if (handset) moonshine_hand_tables(hand, V, D, *s_value, emb, head);
  add("decoder.embed_tokens.weight", {D, V}, *type, emb, 1.0f);
  // The rows have the encoder's width, not the decoder's, so they fit the encoder output before
  // enc_proj turns g into d.
  if (v["pos"] > 0) add("decoder.pos_emb.weight", {G, v["pos"]}, GGML_TYPE_F32, {}, 0.5f);
  if (v["proj"] != 0) matrix("decoder.enc_proj.weight", G, D);
  for (int64_t l = 0; l < v["layers"]; ++l) {
    const std::string b = "decoder.layers." + std::to_string(l) + ".";
    norm(b + "attn_norm.weight", D);
    matrix(b + "attn.q.weight", D, Hd * Dh);
    matrix(b + "attn.k.weight", D, Hdk * Dh);
    matrix(b + "attn.v.weight", D, Hdk * Dh);
    // A zero output matrix makes the block add nothing, so the token's one-hot embedding passes on
    // unchanged whatever the random q, k and v give.
    matrix(b + "attn.o.weight", Hd * Dh, D, handset);
    norm(b + "cross_attn_norm.weight", D);
    matrix(b + "cross_attn.q.weight", D, Hd * Dh);
    matrix(b + "cross_attn.k.weight", D, Hdk * Dh);
    matrix(b + "cross_attn.v.weight", D, Hdk * Dh);
    matrix(b + "cross_attn.o.weight", Hd * Dh, D, handset);
    norm(b + "ffn_norm.weight", D);
    // The output is twice what fc2 takes, 32 against 16 by default, so the two halves have to be
    // combined between the matrices.
    matrix(b + "ffn.fc1.weight", D, 2 * F);
    bias(b + "ffn.fc1.bias", 2 * F);
    matrix(b + "ffn.fc2.weight", F, D, handset);
    // Zeroed together with fc2's weight, since a random bias alone would still move the residual
    // stream. With bias=0 there is no tensor to zero.
    bias(b + "ffn.fc2.bias", D, handset);
  }
  // Equal gains keep the one-hot slot dominant on its way to the output matrix.
  add("decoder.output_norm.weight", {D}, GGML_TYPE_F32, handset ? ones(D) : std::vector<float>{}, 1.0f);
  // Written whatever the parameters say, so hand-set answers are present in the model whenever
  // `hand` is given.
  add("decoder.output.weight", {D, V}, *type, head, inv_sqrt(D));
  return m;
}

// The defaults in this text are copies of those in the builder and must be kept in step with them.
static GgufLayoutEntry moonshine_streaming_entry(
    "moonshine_streaming",
    "enc_layers=1 layers=1 g=16 d=16 heads=4 kv_heads=2 dec_heads=4 dec_kv_heads=2 enc_ff=32 ff=16 vocab=0 "
    "partial=0.5 type=f32 fe_type=f32 pos=64 proj=1 windows=16/4[,L/R...]|- bias=1 hand=successor|end s=8 seed=1: a "
    "moonshine-streaming model (write tokenizer.bin beside it with `qdev moonshine vocab`); hand=successor answers "
    "3, 4, ... and never ends, hand=end ends at once",
    moonshine_streaming_model);

}  // namespace quorle::testing
