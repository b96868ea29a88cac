/*
 * Builds a complete small model in memory from name=value parameters and registers the builder
 * under a layout name. The parameters are read and checked first, then the metadata keys are
 * written, then the tensors. Keys and shapes come from the same local sizes, so a size changed in
 * one place has to stay in step with the other. Tensors carry no values, only a shape, a type and
 * a scale, and the model's seed makes their contents repeatable.
 */
#include "testing/f5_tts_model.h"

namespace quorle::testing {

Result<GgufModel> f5_tts_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"dim", 16},
                                 {"depth", 2},
                                 {"heads", 2},
                                 {"dim_head", 8},
                                 {"text_dim", 8},
                                 {"conv_layers", 2},
                                 {"mel", 8},
                                 {"voc_dim", 8},
                                 {"voc_inter", 16},
                                 {"voc_layers", 2},
                                 {"tokens", 6},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  // These sizes become tensor dimensions, so zero is refused. The block counts and tokens are not
  // in the list: at 0 their loops simply add nothing.
  for (const char* k : {"dim", "heads", "dim_head", "text_dim", "mel", "voc_dim", "voc_inter"})
    if (v[k] < 1) return fail(std::string(k) + ": must be at least 1");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  const int64_t d = v["dim"], td = v["text_dim"], mel = v["mel"], inner = v["heads"] * v["dim_head"];
  const int64_t vd = v["voc_dim"], vi = v["voc_inter"], ff = 2 * d, embeds = 10, n_fft = 16;
  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto i32 = [&](const char* name, int64_t value) { m.keys.push_back({name, static_cast<int32_t>(value)}); };
  i32("f5.dim", d);
  i32("f5.depth", v["depth"]);
  i32("f5.heads", v["heads"]);
  i32("f5.dim_head", v["dim_head"]);
  // Written as a literal, so it must agree with ff = 2 * d above, which sizes the feed-forward
  // tensors.
  i32("f5.ff_mult", 2);
  i32("f5.text_dim", td);
  i32("f5.text_num_embeds", embeds);
  i32("f5.conv_layers", v["conv_layers"]);
  i32("f5.mel_dim", mel);
  i32("f5.n_fft", n_fft);
  i32("f5.ode_steps", 16);
  m.keys.push_back({"f5.cfg_strength", 2.5f});
  m.keys.push_back({"f5.sway_sampling_coef", -0.5f});
  i32("f5.voc_dim", vd);
  i32("f5.voc_intermediate_dim", vi);
  i32("f5.voc_num_layers", v["voc_layers"]);
  i32("f5.voc_n_fft", n_fft);
  // With tokens=0 the key is left out altogether instead of being written as an empty list.
  if (v["tokens"] > 0) {
    std::vector<std::string> vocab;
    // Single letters that wrap after z: entry 26 is "a" again, so more than 26 tokens gives
    // duplicate texts.
    for (int64_t i = 0; i < v["tokens"]; ++i) vocab.push_back(std::string(1, static_cast<char>('a' + i % 26)));
    m.keys.push_back({"f5.vocab", vocab});
  }
  auto add = [&](const std::string& name, std::vector<int64_t> shape, bool matrix = false) {
    // Only tensors marked as matrices take the requested type; biases, norms and convolution
    // kernels stay F32 even when a quantized type is asked for.
    m.tensors.push_back({name, matrix ? *type : GGML_TYPE_F32, std::move(shape), {}, 0.5f});
  };
  // a depthwise convolution, its norm and the two pointwise products of a ConvNeXt-style block
  auto convnext = [&](const std::string& b, int64_t w, int64_t hidden) {
    add(b + "dw.weight", {7, 1, w});
    add(b + "dw.bias", {w});
    add(b + "norm.weight", {w});
    add(b + "norm.bias", {w});
    add(b + "pw_up.weight", {w, hidden}, true);
    add(b + "pw_up.bias", {hidden});
    add(b + "pw_down.weight", {hidden, w}, true);
    add(b + "pw_down.bias", {w});
  };
  // One row more than f5.text_num_embeds states: 11 rows for the 10 in the key.
  add("f5.text_emb.weight", {td, embeds + 1}, true);
  for (int64_t i = 0; i < v["conv_layers"]; ++i) {
    const std::string b = "f5.text_blk." + std::to_string(i) + ".";
    convnext(b, td, 2 * td);
    // Sized to the block's hidden width, the 2 * td passed to convnext, and not to its outer width
    // td.
    add(b + "grn_gamma", {2 * td});
    add(b + "grn_beta", {2 * td});
  }
  add("f5.time_mlp_0.weight", {16, d}, true);
  add("f5.time_mlp_0.bias", {d});
  add("f5.time_mlp_1.weight", {d, d}, true);
  add("f5.time_mlp_1.bias", {d});
  // The input is two mel-sized parts and one text-sized part side by side: 2 * 8 + 8 = 24 with the
  // defaults.
  add("f5.input_proj.weight", {2 * mel + td, d}, true);
  add("f5.input_proj.bias", {d});
  add("f5.conv_pos_0.weight", {31, 1, d});
  add("f5.conv_pos_0.bias", {d});
  add("f5.conv_pos_1.weight", {31, 1, d});
  add("f5.conv_pos_1.bias", {d});
  for (int64_t i = 0; i < v["depth"]; ++i) {
    const std::string b = "f5.blk." + std::to_string(i) + ".";
    add(b + "adaln.weight", {d, 6 * d}, true);
    add(b + "adaln.bias", {6 * d});
    for (const char* part : {"attn_q", "attn_k", "attn_v"}) {
      // The attention width is heads * dim_head, which need not equal d; attn_o maps it back to d.
      add(b + part + ".weight", {d, inner}, true);
      add(b + part + ".bias", {inner});
    }
    add(b + "attn_o.weight", {inner, d}, true);
    add(b + "attn_o.bias", {d});
    add(b + "ffn_up.weight", {d, ff}, true);
    add(b + "ffn_up.bias", {ff});
    add(b + "ffn_down.weight", {ff, d}, true);
    add(b + "ffn_down.bias", {d});
  }
  add("f5.final_adaln.weight", {d, 2 * d}, true);
  add("f5.final_adaln.bias", {2 * d});
  add("f5.final_proj.weight", {d, mel}, true);
  add("f5.final_proj.bias", {mel});
  // Half of dim_head, 4 for the default 8. With dim_head=1 the halving gives 0, so the length is
  // held at 1 to avoid an empty tensor.
  add("f5.rotary_inv_freq", {v["dim_head"] / 2 > 0 ? v["dim_head"] / 2 : 1});
  add("voc.embed.weight", {7, mel, vd});
  add("voc.embed.bias", {vd});
  add("voc.norm.weight", {vd});
  add("voc.norm.bias", {vd});
  for (int64_t i = 0; i < v["voc_layers"]; ++i) {
    const std::string b = "voc.blk." + std::to_string(i) + ".";
    convnext(b, vd, vi);
    add(b + "layer_scale", {vd});
  }
  add("voc.final_norm.weight", {vd});
  add("voc.final_norm.bias", {vd});
  // Two values for each of the n_fft / 2 + 1 frequency bins: 9 bins and 18 outputs for n_fft = 16.
  add("voc.head.weight", {vd, n_fft + 2}, true);
  add("voc.head.bias", {n_fft + 2});
  return m;
}

// A static object, so its constructor runs during static initialization without a call from
// elsewhere. The defaults in the text are typed by hand and must follow the table in f5_tts_model.
static GgufLayoutEntry f5_tts_entry("f5_tts",
                                    "dim=16 depth=2 heads=2 dim_head=8 text_dim=8 conv_layers=2 mel=8 voc_dim=8 "
                                    "voc_inter=16 voc_layers=2 tokens=6 type=f32 seed=1: an f5-tts model",
                                    f5_tts_model);

}  // namespace quorle::testing
