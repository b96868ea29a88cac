#include "testing/parakeet_model.h"

#include <cmath>

#include "engine/core/mel.h"

namespace quorle::testing {

std::vector<std::string> parakeet_layout_vocab() {
  return {"<unk>",        "\xE2\x96\x81hello", "\xE2\x96\x81world", ".",           "\xE3\x81\x93", "\xE3\x82\x93",
          "\xE3\x81\xAB", "\xE3\x81\xA1",      "\xE3\x81\xAF",      "\xE3\x80\x82"};
}

FastConformerWriter::FastConformerWriter(GgufModel& m, bool hand) : m_(m), hand_(hand) {}

void FastConformerWriter::add(const std::string& name, std::vector<int64_t> shape, ggml_type t, float scale,
                              std::vector<float> values) {
  int64_t n = 1;
  for (int64_t s : shape) n *= s;
  // hand-set models are zero wherever a value is not given
  if (values.empty() && hand_) values.assign(static_cast<size_t>(n), 0.0f);
  m_.tensors.push_back({name, t, std::move(shape), std::move(values), scale});
}

void FastConformerWriter::linear(const std::string& name, int64_t in, int64_t out, ggml_type t) {
  add(name + ".weight", {in, out}, t, 1.0f / std::sqrt(static_cast<float>(in)));
  add(name + ".bias", {out}, GGML_TYPE_F32, 0.1f);
}

void FastConformerWriter::norm(const std::string& name, int64_t n) {
  add(name + ".weight", {n}, GGML_TYPE_F32, 1.0f);
  add(name + ".bias", {n}, GGML_TYPE_F32, 0.1f);
}

void FastConformerWriter::keys(GgufModel& m, const std::string& prefix, const FastConformerSizes& z, int64_t hop,
                               const char* layers_key) {
  auto u32 = [&](const char* key, int64_t value) { m.keys.push_back({prefix + key, static_cast<uint32_t>(value)}); };
  u32("n_mels", z.n_mels);
  u32("n_fft", z.n_fft);
  u32("win_length", z.win);
  u32("hop_length", hop);
  u32("d_model", z.d);
  u32(layers_key, z.layers);
  u32("n_heads", z.heads);
  u32("head_dim", z.d / z.heads);
  u32("ff_dim", z.ff);
  u32("subsampling_channels", z.channels);
  u32("conv_kernel", z.kernel);
}

void FastConformerWriter::encoder(const FastConformerSizes& z, ggml_type type, ggml_type dw_type, int64_t no_var) {
  auto inv_sqrt = [](int64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); };
  const int64_t d = z.d, heads = z.heads, K = z.kernel, C = z.channels, n_mels = z.n_mels, n_fft = z.n_fft, win = z.win;
  m_.tensors.push_back(
      {"preprocessor.fb",
       GGML_TYPE_F32,
       {n_fft / 2 + 1, n_mels},
       core_mel_filterbank(16000, static_cast<int>(n_fft), static_cast<int>(n_mels), 0.0f, 8000.0f, false),
       1.0f});
  std::vector<float> window(static_cast<size_t>(win));
  for (int64_t i = 0; i < win; ++i)
    window[static_cast<size_t>(i)] =
        0.5f - 0.5f * std::cos(2.0f * 3.14159265f * static_cast<float>(i) / static_cast<float>(win));
  m_.tensors.push_back({"preprocessor.window", GGML_TYPE_F32, {win}, window, 1.0f});

  // subsampling: 3×3 stride-2 convolutions with 1×1 ones between them
  const char* pre[5] = {"encoder.pre.conv.0", "encoder.pre.conv.2", "encoder.pre.conv.3", "encoder.pre.conv.5",
                        "encoder.pre.conv.6"};
  for (int i = 0; i < 5; ++i) {
    const bool pointwise = i == 2 || i == 4;
    add(std::string(pre[i]) + ".weight",
        pointwise ? std::vector<int64_t>{1, 1, C, C} : std::vector<int64_t>{3, 3, 1, C}, GGML_TYPE_F32,
        pointwise ? inv_sqrt(C) : 1.0f / 3);
    add(std::string(pre[i]) + ".bias", {C}, GGML_TYPE_F32, 0.1f);
  }
  int64_t F = n_mels;
  for (int i = 0; i < 3; ++i) F = (F - 1) / 2 + 1;
  linear("encoder.pre.out", F * C, d, type);

  const int64_t hd = d / heads, ff = z.ff;
  for (int64_t l = 0; l < z.layers; ++l) {
    const std::string b = "encoder.layers." + std::to_string(l) + ".";
    norm(b + "norm_ff1", d);
    linear(b + "ff1.linear1", d, ff, type);
    linear(b + "ff1.linear2", ff, d, type);
    norm(b + "norm_attn", d);
    for (const char* n : {"attn.q", "attn.k", "attn.v", "attn.out"}) linear(b + n, d, d, type);
    add(b + "attn.pos.weight", {d, d}, type, inv_sqrt(d));
    add(b + "attn.pos_bias_u", {hd, heads}, GGML_TYPE_F32, 0.2f);
    add(b + "attn.pos_bias_v", {hd, heads}, GGML_TYPE_F32, 0.2f);
    norm(b + "norm_conv", d);
    linear(b + "conv.pw1", d, 2 * d, type);
    add(b + "conv.dw.weight", {K, 1, d}, dw_type, inv_sqrt(K));
    add(b + "conv.dw.bias", {d}, GGML_TYPE_F32, 0.1f);
    linear(b + "conv.pw2", d, d, type);
    add(b + "conv.bn.weight", {d}, GGML_TYPE_F32, 1.0f);
    add(b + "conv.bn.bias", {d}, GGML_TYPE_F32, 0.1f);
    add(b + "conv.bn.running_mean", {d}, GGML_TYPE_F32, 0.2f);
    if (l != no_var) {
      std::vector<float> var(static_cast<size_t>(d));
      for (size_t i = 0; i < var.size(); ++i) var[i] = 0.5f + 0.1f * static_cast<float>(i % 7);
      add(b + "conv.bn.running_var", {d}, GGML_TYPE_F32, 1.0f, var);
    }
    norm(b + "norm_ff2", d);
    linear(b + "ff2.linear1", d, ff, type);
    linear(b + "ff2.linear2", ff, d, type);
    norm(b + "norm_out", d);
  }
}

Result<GgufModel> parakeet_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"layers", 2},   {"d", 16},          {"heads", 2},    {"ff", 32},   {"kernel", 5},
                                 {"channels", 4}, {"n_mels", 16},     {"n_fft", 512},  {"hop", 160}, {"win", 400},
                                 {"pred", 8},     {"pred_layers", 2}, {"joint", 8},    {"vocab", 0}, {"durations", 5},
                                 {"ctc", 0},      {"xscaling", 1},    {"frame_cs", 8}, {"dur", 4},   {"seed", 1}});
  if (!counts) return fail(counts.error());
  std::map<std::string, int64_t>& v = *counts;
  auto favour = param_int(p, "favour", -1);
  auto pick = param_int(p, "pick", -1);
  auto no_var = param_int(p, "no_var", -1);
  if (!favour || !pick || !no_var) return fail("favour, pick and no_var must be integers");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  auto dw_type = parse_ggml_type(param_str(p, "dw_type", "f32"));
  if (!dw_type) return fail(dw_type.error());
  const int64_t d = v["d"], heads = v["heads"], K = v["kernel"], C = v["channels"], H = v["pred"], J = v["joint"];
  if (d < 1 || heads < 1 || d % heads != 0 || K < 1 || C < 1 || H < 1 || J < 1 || v["n_mels"] < 1 || v["win"] < 1)
    return fail("widths, heads, kernel and channels must be positive, d a multiple of heads");

  std::vector<std::string> vocab = parakeet_layout_vocab();
  while (static_cast<int64_t>(vocab.size()) < v["vocab"]) vocab.push_back("[PAD" + std::to_string(vocab.size()) + "]");
  const auto pieces = static_cast<int64_t>(vocab.size());
  const int64_t blank = pieces, n_dur = v["durations"], V = blank + 1 + n_dur, Vc = pieces + 1;
  const bool hand = *favour >= 0 || *pick >= 0;
  if (*favour >= pieces || *pick >= pieces || (n_dur > 0 && v["dur"] >= n_dur))
    return fail("favour and pick must name a piece, dur a duration index");

  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto u32 = [&](const char* key, int64_t value) {
    m.keys.push_back({std::string("parakeet.") + key, static_cast<uint32_t>(value)});
  };
  const FastConformerSizes sizes{v["layers"], d, heads, v["ff"], K, C, v["n_mels"], v["n_fft"], v["win"]};
  FastConformerWriter::keys(m, "parakeet.", sizes, v["hop"]);
  m.keys.push_back({"parakeet.xscaling", v["xscaling"] != 0});
  u32("pred_hidden", H);
  u32("pred_layers", v["pred_layers"]);
  u32("joint_hidden", J);
  u32("vocab_size", pieces);
  u32("blank_id", blank);
  u32("n_tdt_durations", n_dur);
  u32("frame_dur_cs", v["frame_cs"]);
  if (v["ctc"]) {
    m.keys.push_back({"parakeet.has_ctc", true});
    u32("ctc_vocab_size", Vc);
  }
  m.keys.push_back({"tokenizer.ggml.tokens", vocab});

  auto zeros = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); };
  FastConformerWriter w(m, hand);
  auto add = [&](const std::string& name, std::vector<int64_t> shape, ggml_type t, float scale,
                 std::vector<float> values = {}) { w.add(name, std::move(shape), t, scale, std::move(values)); };
  auto inv_sqrt = [](int64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); };
  auto linear = [&](const std::string& name, int64_t in, int64_t out, ggml_type t) { w.linear(name, in, out, t); };
  w.encoder(sizes, *type, *dw_type, *no_var);

  add("decoder.embed.weight", {H, blank + 1}, *type, 1.0f);
  for (int64_t l = 0; l < std::min<int64_t>(v["pred_layers"], 2); ++l) {
    const std::string b = "decoder.lstm." + std::to_string(l) + ".";
    add(b + "w_ih", {H, 4 * H}, *type, inv_sqrt(H));
    add(b + "w_hh", {H, 4 * H}, *type, inv_sqrt(H));
    add(b + "b_ih", {4 * H}, GGML_TYPE_F32, 0.1f);
    add(b + "b_hh", {4 * H}, GGML_TYPE_F32, 0.1f);
  }
  linear("joint.enc", d, J, *type);
  linear("joint.pred", H, J, *type);
  add("joint.out.weight", {J, V}, *type, inv_sqrt(J));
  std::vector<float> out_bias;
  if (*favour >= 0) {
    out_bias = zeros(V);
    out_bias[static_cast<size_t>(*favour)] = 5.0f;
    if (n_dur > 0) out_bias[static_cast<size_t>(blank + 1 + v["dur"])] = 5.0f;
  }
  add("joint.out.bias", {V}, GGML_TYPE_F32, 0.1f, out_bias);
  if (v["ctc"]) {
    add("ctc.weight", {d, Vc}, GGML_TYPE_F32, inv_sqrt(d));
    std::vector<float> ctc_bias;
    if (*pick >= 0) {
      ctc_bias = zeros(Vc);
      ctc_bias[static_cast<size_t>(*pick)] = 5.0f;
    }
    add("ctc.bias", {Vc}, GGML_TYPE_F32, 0.1f, ctc_bias);
  }
  return m;
}

static GgufLayoutEntry parakeet_entry(
    "parakeet",
    "layers=2 d=16 heads=2 ff=32 kernel=5 channels=4 n_mels=16 n_fft=512 hop=160 win=400 pred=8 pred_layers=2 joint=8 "
    "vocab=0 durations=5 ctc=0 xscaling=1 frame_cs=8 type=f32 dw_type=f32 favour=-1 dur=4 pick=-1 no_var=-1 seed=1: a "
    "parakeet model; favour=ID makes it hand-set (zero weights, the joint favouring piece ID and duration index dur; "
    "durations=0 for RNNT), ctc=1 pick=ID adds a CTC head that picks ID",
    parakeet_model);

}  // namespace quorle::testing
