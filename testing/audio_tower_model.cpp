/*
 * Turns name=value parameters into a GgufModel in memory: first the metadata keys, then tensor
 * records whose shapes come from the same numbers, so that keys and shapes agree. Weights and
 * biases get a shape and a scale but no data; the mel filters and the window are computed here in
 * full. A bad parameter ends the build with a failed Result before the model is begun. The static
 * entry at the end offers the builder under its layout name.
 */
#include "testing/audio_tower_model.h"

#include <cmath>

#include "engine/core/mel.h"

namespace quorle::testing {

Result<GgufModel> audio_tower_model(const GgufParams& p) {
  struct Int {
    const char* key;
    int64_t def;
    int64_t value = 0;
  };
  // The order of this table is fixed by the code below, which reads the values by position
  // (ints[9] is output, ints[15] is seed). Add new entries at the end, or renumber every use.
  Int ints[] = {{"mels", 16},
                {"n_fft", 64},
                {"hop", 16},
                {"layers", 2},
                {"d_model", 16},
                {"heads", 2},
                {"head_dim", 8},
                {"ff", 32},
                {"conv", 4},
                {"output", 8},
                {"max_pos", 64},
                {"n_window", 50},
                {"n_window_infer", 800},
                {"window_mode", 0},
                {"mel", 1},
                {"seed", 1}};
  for (auto& i : ints) {
    auto v = param_int(p, i.key, i.def);
    if (!v) return fail(v.error());
    // Zero gets past this check and is refused below just for the sizes that need at least 1. So
    // layers=0 is allowed and gives a tower without blocks.
    if (*v < 0) return fail(std::string(i.key) + ": must not be negative");
    i.value = *v;
  }
  const int64_t mels = ints[0].value, n_fft = ints[1].value, hop = ints[2].value, layers = ints[3].value,
                d = ints[4].value, heads = ints[5].value, hd = ints[6].value, ff = ints[7].value, ch = ints[8].value,
                out = ints[9].value;
  if (mels < 1 || n_fft < 2 || d < 1 || heads < 1 || hd < 1 || ff < 1 || ch < 1 || out < 1)
    return fail("mels, n_fft, d_model, heads, head_dim, ff, conv and output must be positive");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());

  const std::string keys = param_str(p, "keys", "audio_tower.");
  // "qwen3asr" is a special word that splits the keys over two prefixes, one for the tower and one
  // for the audio features. Any other text is itself the prefix of both, so it must bring its own
  // final dot.
  const std::string tower = keys == "qwen3asr" ? "qwen3asr.audio." : keys;
  const std::string feature = keys == "qwen3asr" ? "qwen3asr." : keys;
  const std::string T = param_str(p, "tensors", "audio.");

  GgufModel m;
  m.seed = static_cast<uint64_t>(ints[15].value);
  auto key = [&](const std::string& prefix, const char* name, int64_t v) {
    m.keys.push_back({prefix + name, static_cast<uint32_t>(v)});
  };
  m.keys.push_back({"general.architecture", std::string("audio_tower")});
  key(feature, "sample_rate", 16000);
  key(feature, "n_mels", mels);
  key(feature, "n_fft", n_fft);
  // The window is as long as the transform, which is why mel_window below holds n_fft values.
  key(feature, "win_length", n_fft);
  key(feature, "hop_length", hop);
  key(feature, "n_window", ints[11].value);
  key(feature, "n_window_infer", ints[12].value);
  key(tower, "attn_window_mode", ints[13].value);
  key(tower, "n_layers", layers);
  key(tower, "d_model", d);
  key(tower, "n_heads", heads);
  key(tower, "head_dim", hd);
  key(tower, "ff_dim", ff);
  key(tower, "conv_channels", ch);
  key(tower, "max_source_pos", ints[10].value);
  key(tower, "output_dim", out);

  // Shapes are in ggml order, the innermost dimension first, so a matrix from d inputs to ff
  // outputs is {d, ff}. Tensors added without a type stay F32, whatever the type parameter says:
  // convolutions, norms and biases.
  auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale, ggml_type t = GGML_TYPE_F32) {
    m.tensors.push_back({T + name, t, std::move(shape), {}, scale});
  };
  int64_t f = mels;
  // Each stride-2 step halves the rows, rounding up: 16 mels become 8, 4, then 2. With conv=4 the
  // flattened input of conv_out is 2 * 4 = 8 wide.
  for (int i = 0; i < 3; ++i) f = (f - 1) / 2 + 1;  // frequency rows after the three convolutions
  add("conv.1.weight", {3, 3, 1, ch}, 0.5f);
  add("conv.1.bias", {ch}, 0.1f);
  add("conv.2.weight", {3, 3, ch, ch}, 0.3f);
  add("conv.2.bias", {ch}, 0.1f);
  add("conv.3.weight", {3, 3, ch, ch}, 0.3f);
  add("conv.3.bias", {ch}, 0.1f);
  add("conv_out.weight", {f * ch, d}, 0.3f, *type);
  add("conv_out.bias", {d}, 0.1f);
  // The attention width is independent of d_model; attn_out brings it back to d, so heads *
  // head_dim may differ from d.
  const int64_t qkv = heads * hd;
  for (int64_t l = 0; l < layers; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    add(b + "attn_norm.weight", {d}, 1.0f);
    add(b + "attn_norm.bias", {d}, 0.1f);
    add(b + "attn_q.weight", {d, qkv}, 0.3f, *type);
    add(b + "attn_q.bias", {qkv}, 0.1f);
    add(b + "attn_k.weight", {d, qkv}, 0.3f, *type);
    add(b + "attn_k.bias", {qkv}, 0.1f);
    add(b + "attn_v.weight", {d, qkv}, 0.3f, *type);
    add(b + "attn_v.bias", {qkv}, 0.1f);
    add(b + "attn_out.weight", {qkv, d}, 0.3f, *type);
    add(b + "attn_out.bias", {d}, 0.1f);
    add(b + "ffn_norm.weight", {d}, 1.0f);
    add(b + "ffn_norm.bias", {d}, 0.1f);
    add(b + "ffn_up.weight", {d, ff}, 0.3f, *type);
    add(b + "ffn_up.bias", {ff}, 0.1f);
    add(b + "ffn_down.weight", {ff, d}, 0.2f, *type);
    add(b + "ffn_down.bias", {d}, 0.1f);
  }
  add("ln_post.weight", {d}, 1.0f);
  add("ln_post.bias", {d}, 0.1f);
  add("proj1.weight", {d, d}, 0.3f, *type);
  add("proj1.bias", {d}, 0.1f);
  add("proj2.weight", {d, out}, 0.3f, *type);
  add("proj2.bias", {out}, 0.1f);
  if (ints[14].value != 0) {
    // frequency-bin rows of mel weights, and a periodic Hann window
    const int64_t bins = n_fft / 2 + 1;
    m.tensors.push_back(
        {T + "mel_filters",
         GGML_TYPE_F32,
         {mels, bins},
         core_mel_filterbank(16000, static_cast<int>(n_fft), static_cast<int>(mels), 0.0f, 8000.0f, true),
         1.0f});
    std::vector<float> window(static_cast<size_t>(n_fft));
    // Dividing by n_fft and not n_fft - 1 makes the window periodic: with 64 points it is 0 at i=0
    // and 1 at i=32, and the zero that would close it falls on the absent i=64.
    for (int64_t i = 0; i < n_fft; ++i)
      window[i] =
          static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n_fft)));
    m.tensors.push_back({T + "mel_window", GGML_TYPE_F32, {n_fft}, std::move(window), 1.0f});
  }
  return m;
}

static GgufLayoutEntry audio_tower_entry(
    "audio_tower",
    "mels=16 n_fft=64 hop=16 layers=2 d_model=16 heads=2 head_dim=8 ff=32 conv=4 output=8 max_pos=64 n_window=50 "
    "n_window_infer=800 window_mode=0 keys=audio_tower.|qwen3asr tensors=audio. mel=1 type=f32 seed=1: a small audio "
    "encoder tower",
    audio_tower_model);

}  // namespace quorle::testing
