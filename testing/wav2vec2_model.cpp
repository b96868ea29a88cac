/*
 * Builds CTC speech models in memory, in two ways. model=tone returns a hand-computed network that
 * tells four tones and silence apart, and ignores the other parameters. Otherwise a named shape
 * supplies sizes, single parameters override them, and the result is checked before keys, tokens
 * and tensors are added. In both, keys and tensor shapes come from the same values, so a size has
 * to be changed at its source.
 */
#include "testing/wav2vec2_model.h"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace quorle::testing {
namespace {

// The three vectors run in parallel, one entry per convolution layer.
struct Shape {
  std::vector<int64_t> conv, kernel, stride;
  int64_t hidden, heads, ffn, layers, vocab, pos_kernel, pos_groups;
};

// Any name but "default" and "large" gets the small shape, so the caller rejects unknown names
// first. The strides multiply to 5 * 2^6 = 320 samples per frame, and the seven kernels together
// span 400 samples.
Shape base_shape(const std::string& name) {
  const std::vector<int64_t> kernels = {10, 3, 3, 3, 3, 2, 2}, strides = {5, 2, 2, 2, 2, 2, 2};
  if (name == "default") return {{256, 256, 512, 512, 512, 512, 512}, kernels, strides, 384, 6, 1536, 10, 39, 128, 16};
  if (name == "large") return {std::vector<int64_t>(7, 512), kernels, strides, 1024, 16, 4096, 24, 39, 128, 16};
  return {std::vector<int64_t>(7, 32), kernels, strides, 32, 2, 64, 2, 8, 4, 2};
}

// Hand-set: the tone model of the header.
GgufModel tone_model() {
  // One layer of kernel 400 and stride 320 frames the audio just as the seven-layer stack does.
  // The 17 channels are four for each of the four tones and one constant; the 5 outputs are the
  // blank and four characters.
  constexpr int64_t K = 400, C = 17, V = 5;
  GgufModel m;
  auto u32 = [&](const std::string& key, uint32_t v) { m.keys.push_back({"wav2vec2." + key, v}); };
  m.keys.push_back({"general.architecture", std::string("wav2vec2")});
  u32("vocab_size", V);
  u32("hidden_size", C);
  // With no encoder layers the output depends only on the convolution, the norms and the head,
  // which is what makes it computable by hand.
  u32("num_hidden_layers", 0);
  u32("num_attention_heads", 1);
  u32("intermediate_size", 4 * C);
  u32("num_feat_extract_layers", 1);
  u32("num_conv_pos_embeddings", 1);
  u32("num_conv_pos_embedding_groups", 1);
  u32("pad_token_id", 0);
  u32("conv_dim_0", C);
  u32("conv_kernel_0", K);
  u32("conv_stride_0", 320);
  m.keys.push_back({"tokenizer.ggml.tokens", std::vector<std::string>{"<pad>", "甲", "乙", "丙", "丁"}});

  // Channels 4f..4f+3: +cos, -cos, +sin, -sin of tone f. GELU(x) + GELU(-x) is about |x|,
  // so the four together measure the tone's strength whatever its phase in the frame.
  std::vector<float> w(static_cast<size_t>(K * C), 0.0f), b(C, 0.0f);
  const double pi = std::acos(-1.0);
  for (int f = 0; f < 4; ++f) {
    for (int64_t k = 0; k < K; ++k) {
      // The window fades the filter to 0 at both ends, which limits the response to the other
      // tones. 440 Hz makes 11 periods in 400 samples and 660 Hz makes 16.5, far enough apart for
      // a Hann window to separate.
      const double hann = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(k) / (K - 1));
      const double phase = 2.0 * pi * kWav2vec2ToneHz[f] * static_cast<double>(k) / 16000.0;
      // The window sums to about 200, so a tone of amplitude 1 in phase with its filter gives
      // about 0.05 * 200 / 2 = 5, well above the constant channel's 1.
      const auto c = static_cast<float>(0.05 * hann * std::cos(phase)),
                 s = static_cast<float>(0.05 * hann * std::sin(phase));
      // The kernel index varies fastest, matching the shape {K, 1, C}: channel times K plus
      // sample.
      w[static_cast<size_t>((4 * f + 0) * K + k)] = c;
      w[static_cast<size_t>((4 * f + 1) * K + k)] = -c;
      w[static_cast<size_t>((4 * f + 2) * K + k)] = s;
      w[static_cast<size_t>((4 * f + 3) * K + k)] = -s;
    }
  }
  // The constant channel outweighs the rest in silence, where every filter gives 0.
  b[16] = 1.0f;
  std::vector<float> ones(C, 1.0f), zeros(C, 0.0f), identity(C * C, 0.0f), head(C * V, 0.0f);
  for (int64_t i = 0; i < C; ++i) identity[static_cast<size_t>(i * C + i)] = 1.0f;
  // In silence only channel 16 is nonzero. Layer norm over 17 channels turns it into 4 and the
  // others into -0.25, so blank scores 4 * 4 = 16 and each tone 4 * 4 * -0.25 = -4.
  head[16] = 4.0f;  // blank reads the constant channel
  // Row f + 1 sums the four channels of tone f, as row 0 is the blank. Token order therefore
  // follows the order of kWav2vec2ToneHz.
  for (int f = 0; f < 4; ++f)
    for (int j = 0; j < 4; ++j) head[static_cast<size_t>((f + 1) * C + 4 * f + j)] = 4.0f;
  auto add = [&](const std::string& name, std::vector<int64_t> shape, std::vector<float> values) {
    m.tensors.push_back({name, GGML_TYPE_F32, std::move(shape), std::move(values), 1.0f});
  };
  add("cnn.0.conv.weight", {K, 1, C}, w);
  add("cnn.0.conv.bias", {C}, b);
  add("feat_proj.ln.weight", {C}, ones);
  add("feat_proj.ln.bias", {C}, zeros);
  add("feat_proj.weight", {C, C}, identity);
  add("feat_proj.bias", {C}, zeros);
  // a zero positional convolution adds GELU(0) = 0
  add("pos_conv.weight", {1, C, C}, std::vector<float>(C * C, 0.0f));
  add("pos_conv.bias", {C}, zeros);
  add("enc.ln.weight", {C}, ones);
  add("enc.ln.bias", {C}, zeros);
  add("lm_head.weight", {C, V}, head);
  add("lm_head.bias", {V}, std::vector<float>(V, 0.0f));
  return m;
}

}  // namespace

Result<GgufModel> wav2vec2_model(const GgufParams& p) {
  if (param_str(p, "model", "") == "tone") return tone_model();
  // Reached for any other value, an empty one included, so a mistyped model name doesn't fall
  // through to a random model.
  if (p.count("model")) return fail("model: only 'tone' is known");
  const std::string shape_name = param_str(p, "shape", "small");
  if (shape_name != "small" && shape_name != "default" && shape_name != "large")
    return fail("shape: small, default or large");
  Shape s = base_shape(shape_name);
  struct Int {
    const char* key;
    int64_t* value;
  };
  int64_t seed = 1, stable = 1, ln_first = 0, pos_parts = 0, lm_bias = 1, keys = 1;
  // Each entry points at the variable it fills, and the value already there is the default. So
  // shape=large with layers=2 keeps the large widths and changes only the depth.
  const Int ints[] = {{"hidden", &s.hidden},
                      {"heads", &s.heads},
                      {"ffn", &s.ffn},
                      {"layers", &s.layers},
                      {"vocab", &s.vocab},
                      {"pos_kernel", &s.pos_kernel},
                      {"pos_groups", &s.pos_groups},
                      {"seed", &seed},
                      {"stable", &stable},
                      {"ln_first", &ln_first},
                      {"pos_parts", &pos_parts},
                      {"lm_bias", &lm_bias},
                      {"keys", &keys}};
  for (const Int& i : ints) {
    auto r = param_int(p, i.key, *i.value);
    if (!r) return fail(r.error());
    // Zero passes here because it is meaningful for layers and the switches; the sizes that must
    // be positive are checked further down.
    if (*r < 0) return fail(std::string(i.key) + ": must not be negative");
    *i.value = *r;
  }
  auto conv = param_int_list(p, "conv", s.conv);
  if (!conv) return fail(conv.error());
  // With conv=32,32 the defaults become kernel 10,3 and stride 5,2. Past seven layers the defaults
  // stay at seven entries, so kernel and stride have to be given as well or the count check fails.
  const size_t n_conv = conv->size();
  // a shorter channel list keeps the leading kernels and strides
  auto kernel =
      param_int_list(p, "kernel", std::vector<int64_t>(s.kernel.begin(), s.kernel.begin() + std::min<size_t>(n_conv, 7)));
  auto stride =
      param_int_list(p, "stride", std::vector<int64_t>(s.stride.begin(), s.stride.begin() + std::min<size_t>(n_conv, 7)));
  if (!kernel) return fail(kernel.error());
  if (!stride) return fail(stride.error());
  if (kernel->size() != n_conv || stride->size() != n_conv)
    return fail("conv, kernel and stride need one entry per layer");
  // pos_groups is known to be positive before it divides hidden, and the even split is needed for
  // the H / pos_groups channels of the positional convolution.
  if (s.hidden < 1 || s.heads < 1 || s.ffn < 1 || s.vocab < 1 || s.pos_kernel < 1 || s.pos_groups < 1 ||
      s.hidden % s.pos_groups != 0)
    return fail(
        "hidden, heads, ffn, vocab, pos_kernel and pos_groups must be positive, hidden a multiple of pos_groups");
  const std::string feat_norm = param_str(p, "feat_norm", "group");
  if (feat_norm != "group" && feat_norm != "layer" && feat_norm != "none")
    return fail("feat_norm: group, layer or none");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  auto conv_type = parse_ggml_type(param_str(p, "conv_type", "f32"));
  if (!type) return fail(type.error());
  if (!conv_type) return fail(conv_type.error());

  GgufModel m;
  m.seed = static_cast<uint64_t>(seed);
  m.keys.push_back({"general.architecture", std::string("wav2vec2")});
  // keys=0 leaves the architecture and token list as the only metadata. stable and ln_first then
  // have no effect, since they change keys and no tensors.
  if (keys) {
    auto u32 = [&](const std::string& key, int64_t v) {
      m.keys.push_back({"wav2vec2." + key, static_cast<uint32_t>(v)});
    };
    u32("vocab_size", s.vocab);
    u32("hidden_size", s.hidden);
    u32("num_hidden_layers", s.layers);
    u32("num_attention_heads", s.heads);
    u32("intermediate_size", s.ffn);
    u32("num_feat_extract_layers", static_cast<int64_t>(n_conv));
    u32("num_conv_pos_embeddings", s.pos_kernel);
    u32("num_conv_pos_embedding_groups", s.pos_groups);
    u32("pad_token_id", s.vocab - 1);
    // "none" is written as 0 just like "group"; the two differ only in whether the first layer has
    // norm tensors.
    u32("feat_extract_norm_type", feat_norm == "layer" ? 1 : 0);
    u32("do_stable_layer_norm", stable);
    u32("global_ln_before_encoder", ln_first);
    for (size_t i = 0; i < n_conv; ++i) {
      u32("conv_dim_" + std::to_string(i), (*conv)[i]);
      u32("conv_kernel_" + std::to_string(i), (*kernel)[i]);
      u32("conv_stride_" + std::to_string(i), (*stride)[i]);
    }
    m.keys.push_back({"wav2vec2.layer_norm_eps", 1e-5f});
  }
  // "|" (the word separator), letters, and the blank last
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  std::vector<std::string> tokens = {"|"};
  // Starts at 1, so the first letter is "b": vocab=8 gives "|", b to g, "<pad>". Past 26 the
  // letters wrap, so with vocab=39 "b" stands at both 1 and 27.
  for (int64_t i = 1; i < s.vocab - 1; ++i) tokens.push_back(letters.substr(static_cast<size_t>(i % 26), 1));
  tokens.push_back("<pad>");
  // The list above has at least two tokens, one too many for a single output.
  if (s.vocab == 1) tokens = {"<pad>"};
  m.keys.push_back({"tokenizer.ggml.tokens", tokens});

  // Norm weights near 1 and biases near 0 keep the activations in a usual range.
  auto add = [&](const std::string& name, std::vector<int64_t> shape, ggml_type t, float scale) {
    m.tensors.push_back({name, t, std::move(shape), {}, scale});
  };
  // The weights are a fixed sine pattern between 0.9 and 1.1, the same for every seed, while the
  // bias is left without values.
  auto norm = [&](const std::string& name, int64_t n) {
    std::vector<float> w(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) w[static_cast<size_t>(i)] = 1.0f + 0.1f * std::sin(static_cast<float>(i + 1));
    m.tensors.push_back({name + ".weight", GGML_TYPE_F32, {n}, w, 1.0f});
    add(name + ".bias", {n}, GGML_TYPE_F32, 0.1f);
  };
  // Called with the number of inputs summed per output, so that wide layers don't amplify: 64
  // inputs give 0.125.
  auto inv_sqrt = [](int64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); };
  // The first layer reads the raw waveform as one channel; after the loop this holds the last
  // layer's width, which the feature projection takes as input.
  int64_t c_in = 1;
  for (size_t i = 0; i < n_conv; ++i) {
    const std::string b = "cnn." + std::to_string(i) + ".";
    const int64_t c_out = (*conv)[i], k = (*kernel)[i];
    add(b + "conv.weight", {k, c_in, c_out}, *conv_type, inv_sqrt(k * c_in));
    add(b + "conv.bias", {c_out}, GGML_TYPE_F32, 0.1f);
    // "group" norms the first layer only, "layer" norms each one.
    if (feat_norm == "layer" || (feat_norm == "group" && i == 0)) norm(b + "norm", c_out);
    c_in = c_out;
  }
  const int64_t H = s.hidden;
  norm("feat_proj.ln", c_in);
  add("feat_proj.weight", {c_in, H}, *type, inv_sqrt(c_in));
  add("feat_proj.bias", {H}, GGML_TYPE_F32, 0.1f);
  // Each output sees H / pos_groups channels over pos_kernel steps: 4 * 32 / 2 = 64 inputs in the
  // small shape.
  const float pos_scale = inv_sqrt(s.pos_kernel * H / s.pos_groups);
  if (pos_parts == 0) {
    add("pos_conv.weight", {s.pos_kernel, H / s.pos_groups, H}, GGML_TYPE_F32, pos_scale);
    add("pos_conv.bias", {H}, GGML_TYPE_F32, 0.1f);
  }
  // A nonzero pos_parts replaces the single pos_conv by that many numbered ones of equal shape;
  // for 0 the loop adds nothing.
  for (int64_t d = 0; d < pos_parts; ++d) {
    add("pos_conv." + std::to_string(d) + ".weight", {s.pos_kernel, H / s.pos_groups, H}, GGML_TYPE_F32, pos_scale);
    add("pos_conv." + std::to_string(d) + ".bias", {H}, GGML_TYPE_F32, 0.1f);
  }
  norm("enc.ln", H);
  // Both norms are added whatever stable says, so the tensor set is the same for either layer
  // order.
  for (int64_t l = 0; l < s.layers; ++l) {
    const std::string b = "enc." + std::to_string(l) + ".";
    norm(b + "ln1", H);
    for (const char* w : {"q", "k", "v", "out"}) {
      add(b + "attn." + w + ".weight", {H, H}, *type, inv_sqrt(H));
      add(b + "attn." + w + ".bias", {H}, GGML_TYPE_F32, 0.1f);
    }
    norm(b + "ln2", H);
    add(b + "ffn.fc1.weight", {H, s.ffn}, *type, inv_sqrt(H));
    add(b + "ffn.fc1.bias", {s.ffn}, GGML_TYPE_F32, 0.1f);
    add(b + "ffn.fc2.weight", {s.ffn, H}, *type, inv_sqrt(s.ffn));
    add(b + "ffn.fc2.bias", {H}, GGML_TYPE_F32, 0.1f);
  }
  add("lm_head.weight", {H, s.vocab}, *type, inv_sqrt(H));
  if (lm_bias) add("lm_head.bias", {s.vocab}, GGML_TYPE_F32, 0.1f);
  return m;
}

// The values shown are those of the small shape and of the locals in wav2vec2_model; the other
// shapes bring their own.
static GgufLayoutEntry wav2vec2_entry(
    "wav2vec2",
    "shape=small|default|large conv=32,... kernel=10,3,3,3,3,2,2 stride=5,2,2,2,2,2,2 hidden=32 heads=2 ffn=64 "
    "layers=2 vocab=8 feat_norm=group|layer|none stable=1 ln_first=0 pos_parts=0 pos_kernel=4 pos_groups=2 "
    "conv_type=f32 type=f32 lm_bias=1 keys=1 seed=1: a wav2vec2 CTC model; model=tone: the hand-set tone model "
    "(440/660/880/1100 Hz -> 甲乙丙丁, blank 0)",
    wav2vec2_model);

}  // namespace quorle::testing
