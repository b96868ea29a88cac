/*
 * Builds a small transcription model in memory from text parameters: metadata keys first, then the
 * tensors of the front end, the encoder and the decoder. One vocabulary list serves both the
 * model's token key and the function that turns a chain text into ids, so the two agree. With a
 * chain, the decoder's position rows, output matrix and residual outputs are set by hand, while
 * the encoder stays random. A static entry at the end ties the builder to its layout name.
 */
#include "testing/cohere_model.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "engine/core/mel.h"

namespace quorle::testing {
namespace {

constexpr int64_t kChannels = 256;

// A text's place in this list is its token id, so inserting one moves all that follow. As it
// stands <|endoftext|> is 1, the speakers are 14 to 29, byte b is 31 + b, and the list has 291
// entries.
std::vector<std::string> vocab_texts() {
  std::vector<std::string> v = {"<unk>",         "<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>",
                                "<|emo:undefined|>", "<|en|>",    "<|de|>",             "<|pnc|>",
                                "<|nopnc|>",     "<|noitn|>",     "<|notimestamp|>",    "<|diarize|>",
                                "<|nodiarize|>", "<|spkchange|>"};
  for (int i = 0; i < 16; ++i) v.push_back("<|spk" + std::to_string(i) + "|>");
  v.push_back("<|nospeech|>");  // a special right after the speakers
  for (int b = 0; b < 256; ++b) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "<0x%02X>", b);
    v.push_back(hex);
  }
  for (const char* w : {"\xE2\x96\x81hello", "\xE2\x96\x81world", "a", "b"}) v.push_back(w);
  return v;
}

}  // namespace

std::vector<std::string> cohere_layout_vocab() { return vocab_texts(); }

// A "<|...|>" piece becomes one id only if the vocabulary has it; otherwise its "<" goes out as a
// byte and the scan moves on by one. So "<|en|>a" gives 5 and 128, while "<|xx|>" gives six byte
// tokens. Plain letters are bytes too, even where the vocabulary has them as words.
std::vector<int32_t> cohere_layout_tokens(const std::string& text) {
  const std::vector<std::string> v = vocab_texts();
  std::map<std::string, int32_t> ids;
  for (size_t i = 0; i < v.size(); ++i) ids[v[i]] = static_cast<int32_t>(i);
  std::vector<int32_t> out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "<|") == 0) {
      const size_t end = text.find("|>", i);
      if (end != std::string::npos) {
        const auto it = ids.find(text.substr(i, end + 2 - i));
        if (it != ids.end()) {
          out.push_back(it->second);
          i = end + 2;
          continue;
        }
      }
    }
    char hex[8];
    // Without the cast to unsigned char a byte above 0x7F could print as a negative number's long
    // hex form, and the lookup below would throw.
    std::snprintf(hex, sizeof hex, "<0x%02X>", static_cast<unsigned char>(text[i]));
    out.push_back(ids.at(hex));
    ++i;
  }
  return out;
}

Result<GgufModel> cohere_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"enc_layers", 2}, {"enc_d", 16}, {"enc_heads", 2}, {"enc_ff", 32}, {"kernel", 5},
                           {"layers", 2},     {"d", 16},     {"heads", 2},     {"ff", 32},     {"max_ctx", 64},
                           {"n_mels", 16},    {"n_fft", 512}, {"hop", 160},    {"win", 400},    {"vocab", 0},
                           {"prompt", 9},     {"seed", 1}});
  if (!counts) return fail(counts.error());
  std::map<std::string, int64_t>& v = *counts;
  const int64_t ed = v["enc_d"], eh = v["enc_heads"], d = v["d"], heads = v["heads"], K = v["kernel"];
  // The head counts are tested before the remainders, so a zero fails here and does not divide.
  // The head_dim keys rely on the exact division.
  if (ed < 1 || eh < 1 || ed % eh != 0 || d < 1 || heads < 1 || d % heads != 0 || K < 1 || v["n_mels"] < 1 ||
      v["n_fft"] < 2 || v["win"] < 1 || v["max_ctx"] < 1)
    return fail("widths, heads, kernel, n_fft, win and max_ctx must be positive, widths multiples of their heads");
  // `type` applies to the decoder's matrices and `enc_type` to the encoder's; norms, biases and
  // the subsampling and depthwise kernels stay f32.
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  auto enc_type = parse_ggml_type(param_str(p, "enc_type", "f32"));
  if (!enc_type) return fail(enc_type.error());
  auto s_value = param_float(p, "s", 3.0f);
  if (!s_value) return fail(s_value.error());
  const float s = *s_value;
  // Presence decides, not content: an empty chain= still gives a hand-set decoder, which answers
  // the end token at once.
  const bool chain = p.count("chain") > 0;

  // Padding only adds: vocab=300 appends "[PAD291]" to "[PAD299]", and a value of 291 or less
  // changes nothing.
  std::vector<std::string> vocab = vocab_texts();
  while (static_cast<int64_t>(vocab.size()) < v["vocab"]) vocab.push_back("[PAD" + std::to_string(vocab.size()) + "]");
  const auto V = static_cast<int64_t>(vocab.size());

  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto u32 = [&](const char* key, int64_t value) {
    m.keys.push_back({std::string("cohere_transcribe.") + key, static_cast<uint32_t>(value)});
  };
  u32("vocab_size", V);
  u32("encoder.n_layers", v["enc_layers"]);
  u32("encoder.d_model", ed);
  u32("encoder.n_heads", eh);
  u32("encoder.head_dim", ed / eh);
  u32("encoder.ffn_dim", v["enc_ff"]);
  u32("encoder.conv_kernel", K);
  u32("decoder.n_layers", v["layers"]);
  u32("decoder.d_model", d);
  u32("decoder.n_heads", heads);
  u32("decoder.head_dim", d / heads);
  u32("decoder.ffn_dim", v["ff"]);
  u32("decoder.max_ctx", v["max_ctx"]);
  u32("audio.n_mels", v["n_mels"]);
  u32("audio.n_fft", v["n_fft"]);
  u32("audio.hop_length", v["hop"]);
  u32("audio.win_length", v["win"]);
  m.keys.push_back({"tokenizer.ggml.tokens", vocab});

  auto add = [&](const std::string& name, std::vector<int64_t> shape, ggml_type t, std::vector<float> values,
                 float scale) { m.tensors.push_back({name, t, std::move(shape), std::move(values), scale}); };
  // Scaling by the root of the input count keeps a sum over n random weights at about the same
  // size for every width; 16 inputs give 0.25.
  auto inv_sqrt = [](int64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); };
  auto zeros = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); };
  auto ones = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 1.0f); };
  // chain models zero what would disturb the residual stream
  auto linear = [&](const std::string& name, int64_t in, int64_t out, ggml_type t, bool zero = false) {
    add(name + ".weight", {in, out}, t, zero ? zeros(in * out) : std::vector<float>{}, inv_sqrt(in));
    add(name + ".bias", {out}, GGML_TYPE_F32, zero ? zeros(out) : std::vector<float>{}, 0.1f);
  };
  auto norm = [&](const std::string& name, int64_t n, bool plain = false) {
    add(name + ".weight", {n}, GGML_TYPE_F32, plain ? ones(n) : std::vector<float>{}, 1.0f);
    add(name + ".bias", {n}, GGML_TYPE_F32, plain ? zeros(n) : std::vector<float>{}, 0.1f);
  };

  const int64_t n_mels = v["n_mels"], n_fft = v["n_fft"], win = v["win"];
  add("fe.mel_fb", {n_fft / 2 + 1, n_mels}, GGML_TYPE_F32,
      core_mel_filterbank(16000, static_cast<int>(n_fft), static_cast<int>(n_mels), 0.0f, 8000.0f, false), 1.0f);
  std::vector<float> window(static_cast<size_t>(win));
  // Dividing by win and not win - 1 makes this the periodic Hann window: with win=400 it is 0 at
  // i=0 and 1 at i=200, and the closing zero at 400 is not stored.
  for (int64_t i = 0; i < win; ++i)
    window[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * 3.14159265f * static_cast<float>(i) / static_cast<float>(win));
  add("fe.window", {win}, GGML_TYPE_F32, window, 1.0f);

  // subsampling: 3×3 stride-2 convolutions with 1×1 ones between them
  add("enc.pre.conv.0.weight", {3, 3, 1, kChannels}, GGML_TYPE_F32, {}, 1.0f / 3);
  add("enc.pre.conv.0.bias", {kChannels}, GGML_TYPE_F32, {}, 0.1f);
  for (const char* dw : {"enc.pre.conv.2", "enc.pre.conv.5"}) {
    add(std::string(dw) + ".weight", {3, 3, 1, kChannels}, GGML_TYPE_F32, {}, 1.0f / 3);
    add(std::string(dw) + ".bias", {kChannels}, GGML_TYPE_F32, {}, 0.1f);
  }
  for (const char* pw : {"enc.pre.conv.3", "enc.pre.conv.6"}) {
    add(std::string(pw) + ".weight", {1, 1, kChannels, kChannels}, GGML_TYPE_F32, {}, inv_sqrt(kChannels));
    add(std::string(pw) + ".bias", {kChannels}, GGML_TYPE_F32, {}, 0.1f);
  }
  int64_t F = n_mels;
  // One halving, rounded up, for each of the three stride-2 convolutions; the two must change
  // together. 16 mels go 8, 4, 2, so enc.pre.out takes 2 * 256 = 512 inputs.
  for (int i = 0; i < 3; ++i) F = (F - 1) / 2 + 1;
  linear("enc.pre.out", F * kChannels, ed, *enc_type);

  const int64_t ehd = ed / eh;
  for (int64_t l = 0; l < v["enc_layers"]; ++l) {
    const std::string b = "enc.blk." + std::to_string(l) + ".";
    for (const char* f : {"ff1", "ff2"}) {
      norm(b + f + ".norm", ed);
      linear(b + f + ".up", ed, v["enc_ff"], *enc_type);
      linear(b + f + ".down", v["enc_ff"], ed, *enc_type);
    }
    norm(b + "attn.norm", ed);
    for (const char* n : {"attn.q", "attn.k", "attn.v", "attn.out"}) linear(b + n, ed, ed, *enc_type);
    add(b + "attn.pos.weight", {ed, ed}, *enc_type, {}, inv_sqrt(ed));
    add(b + "attn.pos_bias_u", {ehd, eh}, GGML_TYPE_F32, {}, 0.2f);
    add(b + "attn.pos_bias_v", {ehd, eh}, GGML_TYPE_F32, {}, 0.2f);
    norm(b + "conv.norm", ed);
    // The output is twice the width because a conformer's gated linear unit halves it again before
    // the depthwise kernel, which has ed channels.
    linear(b + "conv.pw1", ed, 2 * ed, *enc_type);
    add(b + "conv.dw.weight", {K, 1, ed}, GGML_TYPE_F32, {}, inv_sqrt(K));
    add(b + "conv.dw.bias", {ed}, GGML_TYPE_F32, {}, 0.1f);
    add(b + "conv.bn.weight", {ed}, GGML_TYPE_F32, {}, 1.0f);
    add(b + "conv.bn.bias", {ed}, GGML_TYPE_F32, {}, 0.1f);
    add(b + "conv.bn.mean", {ed}, GGML_TYPE_F32, {}, 0.2f);
    std::vector<float> var(static_cast<size_t>(ed));
    // Variances must be positive, as batch norm divides by their root, so they are not left
    // random; they cycle from 0.5 to 1.1.
    for (size_t i = 0; i < var.size(); ++i) var[i] = 0.5f + 0.1f * static_cast<float>(i % 7);
    add(b + "conv.bn.var", {ed}, GGML_TYPE_F32, var, 1.0f);
    linear(b + "conv.pw2", ed, ed, *enc_type);
    norm(b + "out_norm", ed);
  }
  linear("enc.proj", ed, d, *enc_type);

  // the decoder
  const int64_t max_ctx = v["max_ctx"];
  std::vector<int32_t> order;
  if (chain) {
    order = cohere_layout_tokens(param_str(p, "chain", ""));
    order.push_back(1);  // "<|endoftext|>"
    // Each chain token takes a slot of its own in the decoder width, so d=16 allows 15 tokens of
    // text plus the end token.
    if (static_cast<int64_t>(order.size()) > d) return fail("chain: more tokens than the decoder width");
    if (v["prompt"] < 1 || v["prompt"] - 1 + static_cast<int64_t>(order.size()) > max_ctx)
      return fail("chain: prompt and chain do not fit max_ctx");
  }
  std::vector<float> pos, emb, head;
  if (chain) {
    pos = zeros(d * max_ctx);
    emb = zeros(d * V);
    head = zeros(d * V);
    // The token after the prompt is predicted at the prompt's last position, hence prompt - 1. For
    // chain "a" with prompt=9 and s=3, position 8 lights slot 0, which row 128 reads with weight
    // 3, and position 9 lights slot 1, which row 1, the end token, reads with 4.5.
    for (size_t i = 0; i < order.size(); ++i) {
      const auto at = static_cast<size_t>(v["prompt"] - 1) + i;
      pos[at * static_cast<size_t>(d) + i] = 1.0f;
      head[static_cast<size_t>(order[i]) * static_cast<size_t>(d) + i] = s * (1.0f + 0.5f * static_cast<float>(i));
    }
  }
  add("dec.emb.weight", {d, V}, *type, emb, 1.0f);
  add("dec.pos.weight", {d, max_ctx}, *type, pos, 1.0f);
  norm("dec.emb_ln", d, chain);
  for (int64_t l = 0; l < v["layers"]; ++l) {
    const std::string b = "dec.blk." + std::to_string(l) + ".";
    norm(b + "attn_ln", d);
    for (const char* n : {"attn_q", "attn_k", "attn_v"}) linear(b + n, d, d, *type);
    // Queries, keys and values can stay random: with attn_o, cross_o and ffn_down zero in weight
    // and bias, no sublayer adds anything to the stream, whatever the audio is.
    linear(b + "attn_o", d, d, *type, chain);
    norm(b + "cross_ln", d);
    for (const char* n : {"cross_q", "cross_k", "cross_v"}) linear(b + n, d, d, *type);
    linear(b + "cross_o", d, d, *type, chain);
    norm(b + "ffn_ln", d);
    linear(b + "ffn_up", d, v["ff"], *type);
    linear(b + "ffn_down", v["ff"], d, *type, chain);
  }
  norm("dec.out_ln", d, chain);
  add("dec.head.weight", {d, V}, *type, head, inv_sqrt(d));
  add("dec.head.bias", {V}, GGML_TYPE_F32, chain ? zeros(V) : std::vector<float>{}, 0.1f);
  return m;
}

// The help text repeats the defaults by hand, so a default changed in the builder has to be
// changed here as well.
static GgufLayoutEntry cohere_entry(
    "cohere",
    "enc_layers=2 enc_d=16 enc_heads=2 enc_ff=32 kernel=5 layers=2 d=16 heads=2 ff=32 max_ctx=64 n_mels=16 n_fft=512 "
    "hop=160 win=400 vocab=0 prompt=9 type=f32 enc_type=f32 chain=TEXT s=3 seed=1: a cohere-transcribe model; with "
    "chain=TEXT it answers TEXT (bytes as byte tokens) after a prompt of that many tokens",
    cohere_model);

}  // namespace quorle::testing
