/*
 * Turns text parameters into a GGUF model in memory: keys, a token table and a list of tensors,
 * most of them without values so that the seed fills them. The parameters are checked first; then
 * keys, two encoders, two connectors and the language model are appended to one GgufModel. With
 * `reply` the decoder gets explicit values and the connectors put out zeros, so the answer does
 * not depend on the audio. Without it the shared decoder layout supplies the tensors, which are
 * then renamed and given biases.
 */
#include "testing/vibevoice_model.h"

#include <charconv>
#include <cmath>

#include "engine/core/bpe.h"
#include "testing/decoder_layout.h"

namespace quorle::testing {
namespace {

// One more than 151648, the highest special id given a text below.
constexpr int64_t kPromptVocab = 151649;

// Splits the parameter at commas: "8,16" gives {8, 16}. An empty item as in "2,,4", a space, a
// negative number or one too large for int32 fails. Empty text gives an empty list, and one
// trailing comma is accepted because the loop ends with the text.
Result<std::vector<int32_t>> int_list(const GgufParams& p, const std::string& key, const std::string& def) {
  const std::string text = param_str(p, key, def);
  std::vector<int32_t> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    int32_t v = 0;
    const auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + end, v);
    // Comparing `ptr` with the end of the item refuses trailing characters, as in "2x", where
    // from_chars alone would succeed with 2.
    if (ec != std::errc() || ptr != text.data() + end || v < 0) return fail(key + ": expected numbers like 2,4");
    out.push_back(v);
    at = end + 1;
  }
  return out;
}

// The shared decoder layout's names as vibevoice spells them.
std::string lm_name(const std::string& name) {
  if (name == "token_embd.weight") return "lm.tok_emb.weight";
  if (name == "output_norm.weight") return "lm.norm.weight";
  if (name == "output.weight") return "lm_head.weight";
  std::string out = name;
  // Layer names change in two steps: "blk.0.attn_q.weight" first becomes
  // "lm.layers.0.attn_q.weight", then "lm.layers.0.attn.q_proj.weight".
  if (out.rfind("blk.", 0) == 0) out.replace(0, 4, "lm.layers.");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"attn_norm.", "attn_ln."},
                                 {"attn_q.", "attn.q_proj."},
                                 {"attn_k.", "attn.k_proj."},
                                 {"attn_v.", "attn.v_proj."},
                                 {"attn_output.", "attn.o_proj."},
                                 {"ffn_norm.", "ffn_ln."},
                                 {"ffn_gate.", "ffn.gate."},
                                 {"ffn_up.", "ffn.up."},
                                 {"ffn_down.", "ffn.down."}}) {
    // No replacement text contains a later pattern, so the order of the pairs does not matter.
    if (const size_t at = out.find(from); at != std::string::npos) out.replace(at, from.size(), to);
  }
  return out;
}

// What add_encoder needs to know of one encoder: `out` is the channel count of the head
// convolution, `dw` and `head` are kernel widths. vibevoice_model fills it by position, so the
// field order matters.
struct EncoderShape {
  std::vector<int32_t> ratios, depths, channels;
  int64_t out = 4, dw = 7, head = 7;
  ggml_type type = GGML_TYPE_F32;
};

// Appends the tensors of one encoder under the prefix `e`. `ch` carries the current channel count
// from stage to stage, so each downsampling convolution takes what the stage before it put out,
// starting from one audio channel.
void add_encoder(GgufModel& m, const std::string& e, const EncoderShape& s) {
  auto add = [&](const std::string& name, std::vector<int64_t> shape, ggml_type t, float scale) {
    m.tensors.push_back({name, t, std::move(shape), {}, scale});
  };
  int64_t ch = 1;
  for (size_t i = 0; i < s.channels.size(); ++i) {
    const std::string st = std::to_string(i);
    // Ratios are read from the back: with ratios 2,4 and three stages, stage 1 has stride 4 and
    // stage 2 stride 2. The list must hold at least one entry per stage after the first, which
    // vibevoice_model checks.
    const int64_t stride = i == 0 ? 1 : s.ratios[s.ratios.size() - i];
    const int64_t k = i == 0 ? 7 : 2 * stride, out = s.channels[i];
    // Convolution shapes are kernel, input channels, output channels. The scale is one over the
    // root of the inputs per output, which keeps generated activations at a moderate size for any
    // width.
    add(e + ".ds." + st + ".0.conv.weight", {k, ch, out}, s.type, 1.0f / std::sqrt(static_cast<float>(k * ch)));
    add(e + ".ds." + st + ".0.conv.bias", {out}, GGML_TYPE_F32, 0.1f);
    ch = out;
    // A depth list shorter than the stages is allowed; the stages beyond it get 3 blocks.
    const int depth = i < s.depths.size() ? s.depths[i] : 3;
    for (int j = 0; j < depth; ++j) {
      const std::string b = e + ".s." + st + "." + std::to_string(j);
      add(b + ".norm.weight", {ch}, GGML_TYPE_F32, 1.0f);
      // The 1 makes this a depthwise convolution: an output channel sees one input channel, so the
      // scale depends on the kernel width alone.
      add(b + ".dw_conv.weight", {s.dw, 1, ch}, s.type, 1.0f / std::sqrt(static_cast<float>(s.dw)));
      add(b + ".dw_conv.bias", {ch}, GGML_TYPE_F32, 0.1f);
      add(b + ".gamma", {ch}, GGML_TYPE_F32, 0.5f);
      add(b + ".ffn_ln.weight", {ch}, GGML_TYPE_F32, 1.0f);
      add(b + ".ffn.up.weight", {ch, 4 * ch}, s.type, 1.0f / std::sqrt(static_cast<float>(ch)));
      add(b + ".ffn.up.bias", {4 * ch}, GGML_TYPE_F32, 0.1f);
      add(b + ".ffn.down.weight", {4 * ch, ch}, s.type, 1.0f / std::sqrt(static_cast<float>(4 * ch)));
      add(b + ".ffn.down.bias", {ch}, GGML_TYPE_F32, 0.1f);
      add(b + ".ffn_gamma", {ch}, GGML_TYPE_F32, 0.5f);
    }
  }
  // `ch` now holds the last stage's channels, 16 by default.
  add(e + ".norm.weight", {ch}, GGML_TYPE_F32, 1.0f);
  add(e + ".head.weight", {s.head, ch, s.out}, s.type, 1.0f / std::sqrt(static_cast<float>(s.head * ch)));
  add(e + ".head.bias", {s.out}, GGML_TYPE_F32, 0.1f);
}

// Appends one connector: fc1 from `in` to `mid`, a norm, and fc2 from `mid` to the decoder width
// `d`. With `silent` both the weight and the bias of fc2 are explicit zeros, so the output is zero
// whatever goes in; the earlier tensors can then stay seeded.
void add_connector(GgufModel& m, const std::string& k, int64_t in, int64_t mid, int64_t d, ggml_type t, bool silent) {
  auto add = [&](const std::string& name, std::vector<int64_t> shape, ggml_type type, std::vector<float> values,
                 float scale) {
    m.tensors.push_back({name, type, std::move(shape), std::move(values), scale});
  };
  add(k + ".fc1.weight", {in, mid}, t, {}, 1.0f / std::sqrt(static_cast<float>(in)));
  add(k + ".fc1.bias", {mid}, GGML_TYPE_F32, {}, 0.1f);
  add(k + ".norm.weight", {mid}, GGML_TYPE_F32, {}, 1.0f);
  add(k + ".fc2.weight", {mid, d}, silent ? GGML_TYPE_F32 : t,
      silent ? std::vector<float>(static_cast<size_t>(mid * d), 0.0f) : std::vector<float>{},
      1.0f / std::sqrt(static_cast<float>(mid)));
  add(k + ".fc2.bias", {d}, GGML_TYPE_F32,
      silent ? std::vector<float>(static_cast<size_t>(d), 0.0f) : std::vector<float>{}, 0.1f);
}

// The hand-set language model. Residual dimensions: 0, 1 and 2 hold the current token
// (198, 77091, the reply token), 3 and 4 the previous one (198, 77091). Head 0 of layer 0
// has a constant query and, for those two tokens only, a key rotated one position ahead, so
// it attends to the position right before its own; every later sub-layer adds nothing.
void add_reply_decoder(GgufModel& m, const DecoderLayout& l, int32_t reply, bool first_end) {
  const int64_t d = l.d, V = l.vocab, hd = l.head_dim, Q = l.heads * hd, KV = l.kv_heads * hd;
  auto zeros = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); };
  auto ones = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 1.0f); };
  auto add = [&](const std::string& name, std::vector<int64_t> shape, std::vector<float> values,
                 ggml_type type = GGML_TYPE_F32) {
    m.tensors.push_back({name, type, std::move(shape), std::move(values), 1.0f});
  };
  std::vector<float> embd = zeros(d * V);
  // Tables are laid out by row, so row * d + dim is the entry of token `row` in residual dimension
  // `dim`. The three tokens must differ, or one row would hold two ones.
  embd[static_cast<size_t>(198 * d + 0)] = 1.0f;
  embd[static_cast<size_t>(77091 * d + 1)] = 1.0f;
  embd[static_cast<size_t>(reply * d + 2)] = 1.0f;
  // the two vocabulary-sized tables may be f16: their few values are exact there
  const ggml_type table = l.type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  add("lm.tok_emb.weight", {d, V}, embd, table);
  // a one-hot row comes out of the RMS norm as sqrt(d) in its dimension
  const float unit = 1.0f / std::sqrt(static_cast<float>(d)), a = 9.0f, base = 2.0f;
  for (int64_t i = 0; i < l.layers; ++i) {
    const std::string b = "lm.layers." + std::to_string(i) + ".";
    std::vector<float> qb = zeros(Q), k = zeros(d * KV), v = zeros(d * KV), o = zeros(Q * d);
    if (i == 0) {
      for (int64_t j = 0; j < hd / 2; ++j) {
        // The query weight is zero, so this bias is the whole query: angle 0 in each rotary pair
        // (j, j + hd/2).
        qb[static_cast<size_t>(j)] = a;
        // The pair's rotation for one position. The rotary embedding turns a key at position s to
        // (s + 1) * theta and the query at p to p * theta, so they line up at s = p - 1. With a
        // head width of 16 the angles run from 1 down to about 0.55, large enough to tell
        // neighbours apart in every pair.
        const double theta =
            std::pow(static_cast<double>(base), -2.0 * static_cast<double>(j) / static_cast<double>(hd));
        for (int64_t src : {0, 1}) {
          k[static_cast<size_t>(j * d + src)] = static_cast<float>(a * std::cos(theta)) * unit;
          k[static_cast<size_t>((j + hd / 2) * d + src)] = static_cast<float>(a * std::sin(theta)) * unit;
        }
      }
      v[static_cast<size_t>(0 * d + 0)] = unit;  // value 0: the previous token was 198
      v[static_cast<size_t>(1 * d + 1)] = unit;  // value 1: it was 77091
      // The output projection copies values 0 and 1 into residual dimensions 3 and 4, which no
      // embedding row uses.
      o[static_cast<size_t>(3 * Q + 0)] = 1.0f;
      o[static_cast<size_t>(4 * Q + 1)] = 1.0f;
    }
    add(b + "attn_ln.weight", {d}, ones(d));
    add(b + "attn.q_proj.weight", {d, Q}, zeros(d * Q));
    add(b + "attn.q_proj.bias", {Q}, qb);
    add(b + "attn.k_proj.weight", {d, KV}, k);
    add(b + "attn.v_proj.weight", {d, KV}, v);
    add(b + "attn.o_proj.weight", {Q, d}, o);
    add(b + "ffn_ln.weight", {d}, ones(d));
    add(b + "ffn.gate.weight", {d, l.ff}, zeros(d * l.ff));
    add(b + "ffn.up.weight", {d, l.ff}, zeros(d * l.ff));
    // A zero down projection makes the feed-forward part add nothing to the residual.
    add(b + "ffn.down.weight", {l.ff, d}, zeros(l.ff * d));
  }
  add("lm.norm.weight", {d}, ones(d));
  std::vector<float> head = zeros(d * V);
  const float s = 4.0f;
  // `row` is the token to be answered and `dim` the residual dimension that votes for it.
  auto set = [&](int64_t row, int64_t dim, float w) { head[static_cast<size_t>(row * d + dim)] = w * s; };
  // Dimension 0 marks a current line feed, so the one that closes the prompt already yields
  // 151645. In the other branch, "assistant\n" sets dimensions 0 and 4: 198 gets two votes and the
  // reply one. Two line feeds set 0 and 3, which turns this round. After the reply, 151645 gets
  // three votes against one for the reply from dimension 3.
  if (first_end) {
    set(151645, 0, 3.0f);
  } else {
    set(198, 0, 1.0f);
    set(198, 4, 1.0f);
    set(reply, 0, 1.0f);
    set(reply, 3, 1.0f);
    set(151645, 2, 3.0f);
  }
  add("lm_head.weight", {d, V}, head, table);
}

}  // namespace

Result<GgufModel> vibevoice_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"d", 32},
                                 {"layers", 2},
                                 {"heads", 2},
                                 {"kv_heads", 1},
                                 {"ff", 48},
                                 {"vocab", kPromptVocab},
                                 {"texts", kPromptVocab},
                                 {"stages", 2},
                                 {"vae_a", 4},
                                 {"vae_s", 6},
                                 {"conn", 16},
                                 {"dw", 7},
                                 {"head", 7},
                                 {"tied", 0},
                                 {"first_end", 0},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  const int64_t d = v["d"], heads = v["heads"], kv_heads = v["kv_heads"], stages = v["stages"];
  // The head width must be even because the rotary embedding works on pairs.
  if (d < 1 || heads < 1 || kv_heads < 1 || heads % kv_heads != 0 || d % heads != 0 || (d / heads) % 2 != 0 ||
      v["ff"] < 1 || v["conn"] < 1 || v["vae_a"] < 1 || v["vae_s"] < 1 || v["dw"] < 1 || v["head"] < 1 || stages < 1)
    return fail("widths must be positive, d a multiple of heads with an even head width, heads of kv_heads");
  if (v["vocab"] < kPromptVocab) return fail("vocab: the prompt ids need at least 151649 tokens");
  auto ratios = int_list(p, "ratios", "2");
  auto depths = int_list(p, "depths", "1,1");
  auto channels = int_list(p, "channels", "8,16");
  if (!ratios || !depths || !channels) return fail("ratios, depths and channels are lists of numbers");
  if (static_cast<int64_t>(channels->size()) != stages || static_cast<int64_t>(ratios->size()) < stages - 1)
    return fail("channels needs one entry per stage and ratios one per stage after the first");
  // A ratio of 0 would give a convolution kernel of width 0.
  for (int32_t r : *ratios)
    if (r < 1) return fail("ratios must be at least 1");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  const bool hand_set = p.count("reply") > 0;
  int32_t reply = 0;
  if (hand_set) {
    auto r = param_int(p, "reply", 0);
    // 198 and 77091 already own embedding dimensions 0 and 1 of the hand-set decoder.
    if (!r || *r < 0 || *r >= v["vocab"] || *r == 198 || *r == 77091)
      return fail("reply: a token id other than 198 and 77091");
    reply = static_cast<int32_t>(*r);
    // The hand-set decoder uses residual dimensions 0 to 4.
    if (d < 5) return fail("reply: the hand-set model needs d >= 5");
  }

  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto key = [&](const char* name, int64_t value) { m.keys.push_back({name, static_cast<uint32_t>(value)}); };
  m.keys.push_back({"general.architecture", std::string("vibevoice")});
  key("vibevoice.d_lm", d);
  key("vibevoice.n_lm_layers", v["layers"]);
  key("vibevoice.n_heads", heads);
  key("vibevoice.n_kv_heads", kv_heads);
  key("vibevoice.d_ffn", v["ff"]);
  key("vibevoice.vocab_size", v["vocab"]);
  key("vibevoice.head_dim", d / heads);
  m.keys.push_back({"vibevoice.rope_theta", hand_set ? 2.0f : 10000.0f});
  key("vibevoice.vae_dim_acoustic", v["vae_a"]);
  key("vibevoice.vae_dim_semantic", v["vae_s"]);
  key("vibevoice.n_encoder_stages", stages);
  int64_t down = 1;
  // Multiplies the strides add_encoder uses, again from the back: ratios 2,4 with three stages
  // give 8.
  for (int64_t i = 1; i < stages; ++i) down *= (*ratios)[ratios->size() - static_cast<size_t>(i)];
  key("vibevoice.total_downsample", down);
  m.keys.push_back({"vibevoice.encoder_ratios", *ratios});
  m.keys.push_back({"vibevoice.encoder_depths", *depths});
  // `texts` can make the table shorter than the vocabulary. Ids that get no text below keep an
  // empty string.
  std::vector<std::string> tokens(static_cast<size_t>(std::min(v["texts"], v["vocab"])));
  for (size_t b = 0; b < tokens.size() && b < 256; ++b) {
    const char c = static_cast<char>(b);
    tokens[b] = core_bpe_byte_encode(&c, 1);
  }
  // Has to follow the byte loop, which gave id 198 the text of byte 198. The line feed then has
  // two ids, 10 and 198.
  if (tokens.size() > 198) tokens[198] = core_bpe_byte_encode("\n", 1);
  if (tokens.size() > 9707) tokens[9707] = "Hello";
  const char* specials[] = {"<|endoftext|>",        "<|im_start|>",       "<|im_end|>",
                            "<|object_ref_start|>", "<|object_ref_end|>", "<|box_start|>"};
  // Checked one by one, so a shortened table takes the specials that fit: texts=151645 keeps the
  // first two.
  for (size_t i = 0; i < 6; ++i)
    if (tokens.size() > 151643 + i) tokens[151643 + i] = specials[i];
  m.keys.push_back({"tokenizer.ggml.tokens", tokens});

  EncoderShape enc{*ratios, *depths, *channels, v["vae_a"], v["dw"], v["head"], *type};
  add_encoder(m, "at_enc", enc);
  enc.out = v["vae_s"];
  add_encoder(m, "st_enc", enc);
  add_connector(m, "at_conn", v["vae_a"], v["conn"], d, *type, hand_set);
  add_connector(m, "se_conn", v["vae_s"], v["conn"], d, *type, hand_set);

  DecoderLayout lm{v["layers"], d, heads, kv_heads, d / heads, v["ff"], v["vocab"], *type, false};
  if (hand_set) {
    add_reply_decoder(m, lm, reply, v["first_end"] != 0);
    return m;
  }
  // Marks where the decoder tensors begin, so that the renaming leaves the encoders and connectors
  // alone.
  const size_t first_lm = m.tensors.size();
  if (auto added = add_decoder_tensors(m, lm, {}, 1.0f); !added) return fail(added.error());
  for (size_t i = first_lm; i < m.tensors.size(); ++i) m.tensors[i].name = lm_name(m.tensors[i].name);
  // Looks for the new name, so it must come after the renaming.
  if (v["tied"] != 0) std::erase_if(m.tensors, [](const GgufTensor& t) { return t.name == "lm_head.weight"; });
  for (int64_t i = 0; i < v["layers"]; ++i) {
    const std::string b = "lm.layers." + std::to_string(i) + ".attn.";
    // The query bias has d entries because heads times head width is d; key and value biases are
    // narrower when kv_heads is below heads.
    m.tensors.push_back({b + "q_proj.bias", GGML_TYPE_F32, {d}, {}, 0.2f});
    m.tensors.push_back({b + "k_proj.bias", GGML_TYPE_F32, {kv_heads * (d / heads)}, {}, 0.2f});
    m.tensors.push_back({b + "v_proj.bias", GGML_TYPE_F32, {kv_heads * (d / heads)}, {}, 0.2f});
  }
  return m;
}

// The constructor runs during static initialisation and receives the layout's name, its help text
// and its builder. The text repeats the defaults set in vibevoice_model, so both have to change
// together.
static GgufLayoutEntry vibevoice_entry(
    "vibevoice",
    "d=32 layers=2 heads=2 kv_heads=1 ff=48 vocab=151649 texts=151649 type=f32 stages=2 ratios=2 depths=1,1 "
    "channels=8,16 vae_a=4 vae_s=6 conn=16 dw=7 head=7 tied=0 reply=A first_end=0 seed=1: a vibevoice recogniser; with "
    "reply=A it answers 198, A, <|im_end|>",
    vibevoice_model);

}  // namespace quorle::testing
