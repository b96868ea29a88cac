/*
 * Builds a small piper voice in memory as a GgufModel. Parameters are read and checked first, then
 * the metadata keys are pushed, then the tensors in the order text encoder, duration predictor,
 * flow, decoder. No weight values are computed here: a tensor gets a name, type, shape, empty
 * value list and scale. Keys and shapes draw on the same parsed numbers, so a size changed in one
 * half must be changed in the other. The static entry at the end ties the builder to its layout
 * name.
 */
#include "testing/piper_model.h"

namespace quorle::testing {

// The header's extern declaration gives this const pointer external linkage; without it a
// namespace-scope const would be private to this source. Each symbol maps to a list, so one symbol
// can yield several ids.
const char* const kPiperPhonemeMap = "{\"^\": [1], \"$\": [2], \"a\": [14], \"ɑ\": [15, 16]}";

Result<GgufModel> piper_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"hidden", 8},
                                 {"filter", 16},
                                 {"heads", 2},
                                 {"enc_layers", 2},
                                 {"flow_blocks", 2},
                                 {"wn_layers", 2},
                                 {"stages", 2},
                                 {"sdp_flows", 2},
                                 {"dds_layers", 1},
                                 {"main_dds_layers", 1},
                                 {"symbols", 12},
                                 {"speakers", 1},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  // heads is a divisor below and the others size tensors, so zero is refused; a zero layer or
  // stage count passes this check and leaves its loop empty.
  for (const char* k : {"hidden", "filter", "heads", "symbols"})
    if (v[k] < 1) return fail(std::string(k) + ": must be at least 1");
  if (v["sdp_flows"] > 5 || v["flow_blocks"] > 6) return fail("at most 5 sdp_flows and 6 flow_blocks");
  auto kernels = param_int_list(p, "kernels", {3, 7});
  if (!kernels) return fail(kernels.error());
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  // Integer division can reach 0, so the head width is held at 1 or more: hidden=8 heads=2 gives
  // 4, hidden=2 heads=4 gives 1.
  const int64_t h = v["hidden"], f = v["filter"], hd = h / v["heads"] > 0 ? h / v["heads"] : 1;
  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto u32 = [&](const std::string& name, int64_t value) { m.keys.push_back({name, static_cast<uint32_t>(value)}); };
  u32("piper.hidden_channels", h);
  u32("piper.inter_channels", h);
  u32("piper.filter_channels", f);
  u32("piper.n_heads", v["heads"]);
  u32("piper.head_dim", hd);
  u32("piper.n_layers_enc", v["enc_layers"]);
  u32("piper.n_flow_blocks", v["flow_blocks"]);
  u32("piper.n_wn_layers", v["wn_layers"]);
  u32("piper.n_upsample_stages", v["stages"]);
  u32("piper.upsample_initial_channel", 16);
  u32("piper.num_symbols", v["symbols"]);
  u32("piper.num_speakers", v["speakers"]);
  u32("piper.sample_rate", 16000);
  u32("piper.n_sdp_flows", v["sdp_flows"]);
  u32("piper.n_sdp_dds_layers", v["dds_layers"]);
  u32("piper.n_sdp_main_dds_layers", v["main_dds_layers"]);
  m.keys.push_back({"piper.noise_scale", 0.5f});
  m.keys.push_back({"piper.espeak_voice", std::string("de")});
  m.keys.push_back({"piper.phoneme_id_map", std::string(kPiperPhonemeMap)});
  // The constant kernel 8 must equal the first dimension of the "dec.ups" weights below.
  for (int64_t s = 0; s < v["stages"]; ++s) {
    u32("piper.upsample_rate." + std::to_string(s), 4);
    u32("piper.upsample_kernel." + std::to_string(s), 8);
  }
  for (size_t j = 0; j < kernels->size(); ++j) u32("piper.resblock_kernel." + std::to_string(j), (*kernels)[j]);

  // Only tensors passed with matrix=true follow the `type` parameter; biases, norms and the
  // relative-position tables stay f32.
  auto add = [&](const std::string& name, std::vector<int64_t> shape, bool matrix = false) {
    m.tensors.push_back({name, matrix ? *type : GGML_TYPE_F32, std::move(shape), {}, 0.5f});
  };
  auto conv = [&](const std::string& name, int64_t k, int64_t in, int64_t out) {
    add(name + ".weight", {k, in, out}, true);
    add(name + ".bias", {out});
  };
  auto norm = [&](const std::string& name, int64_t n) {
    add(name + ".gamma", {n});
    add(name + ".beta", {n});
  };
  // Each layer pairs a depthwise convolution (one input channel per kernel) with a width-1
  // convolution that mixes the channels.
  auto dds = [&](const std::string& prefix, int64_t layers) {
    for (int64_t l = 0; l < layers; ++l) {
      const std::string n = std::to_string(l);
      conv(prefix + ".convs_sep." + n, 3, 1, h);
      conv(prefix + ".convs_1x1." + n, 1, h, h);
      norm(prefix + ".norms_1." + n, h);
      norm(prefix + ".norms_2." + n, h);
    }
  };
  add("enc_p.emb.weight", {h, v["symbols"]}, true);
  // Two outputs per inter channel: hidden=8 gives 16.
  conv("enc_p.proj", 1, h, 2 * h);
  for (int64_t l = 0; l < v["enc_layers"]; ++l) {
    const std::string n = std::to_string(l);
    const std::string a = "enc_p.encoder.attn_layers." + n;
    for (const char* part : {".conv_q", ".conv_k", ".conv_v", ".conv_o"}) conv(a + part, 1, h, h);
    add(a + ".emb_rel_k", {hd, 9, 1});
    add(a + ".emb_rel_v", {hd, 9, 1});
    norm("enc_p.encoder.norm_layers_1." + n, h);
    conv("enc_p.encoder.ffn_layers." + n + ".conv_1", 3, h, f);
    conv("enc_p.encoder.ffn_layers." + n + ".conv_2", 3, f, h);
    norm("enc_p.encoder.norm_layers_2." + n, h);
  }
  conv("dp.pre", 1, h, h);
  conv("dp.proj", 1, h, h);
  add("dp.flows.0.m", {2, 1});
  add("dp.flows.0.logs", {2, 1});
  dds("dp.convs", v["main_dds_layers"]);
  for (int64_t i = 0; i < v["sdp_flows"]; ++i) {
    // Numbering starts at 3 and steps by two, so sdp_flows=2 gives flows 3 and 5.
    const std::string b = "dp.flows." + std::to_string(3 + 2 * i);
    conv(b + ".pre", 1, 1, h);
    conv(b + ".proj", 1, h, 29);
    dds(b + ".convs", v["dds_layers"]);
  }
  for (int64_t i = 0; i < v["flow_blocks"]; ++i) {
    // Only even indices carry tensors: flow_blocks=2 gives 0 and 2.
    const std::string b = "flow.flows." + std::to_string(2 * i);
    // A block reads and writes half the channels, at least one: hidden=8 gives 4 in `pre` and 4
    // out of `post`.
    conv(b + ".pre", 1, h / 2 > 0 ? h / 2 : 1, h);
    conv(b + ".post", 1, h, h / 2 > 0 ? h / 2 : 1);
    for (int64_t l = 0; l < v["wn_layers"]; ++l) {
      conv(b + ".enc.in_layers." + std::to_string(l), 5, h, 2 * h);
      conv(b + ".enc.res_skip_layers." + std::to_string(l), 1, h, 2 * h);
    }
  }
  conv("dec.conv_pre", 7, h, 16);
  add("dec.conv_post.weight", {7, 4, 1});
  // The width halves per stage and never drops below 1: two stages go 16, 8, 4.
  int64_t ch = 16;
  for (int64_t s = 0; s < v["stages"]; ++s) {
    conv("dec.ups." + std::to_string(s), 8, ch / 2 > 0 ? ch / 2 : 1, ch);
    ch = ch / 2 > 0 ? ch / 2 : 1;
  }
  // Blocks are numbered in one run across the stages: two stages with kernels=3,7 give 0 to 3.
  const int64_t resblocks = v["stages"] * static_cast<int64_t>(kernels->size());
  for (int64_t r = 0; r < resblocks; ++r) {
    const std::string b = "dec.resblocks." + std::to_string(r) + ".convs.";
    conv(b + "0", 3, 4, 4);
    conv(b + "1", 3, 4, 4);
  }
  return m;
}

// The help text repeats the defaults given to param_counts and param_int_list, so they must be
// changed together.
static GgufLayoutEntry piper_entry("piper",
                                   "hidden=8 filter=16 heads=2 enc_layers=2 flow_blocks=2 wn_layers=2 stages=2 "
                                   "sdp_flows=2 dds_layers=1 main_dds_layers=1 kernels=3,7 symbols=12 speakers=1 "
                                   "type=f32 seed=1: a piper VITS model",
                                   piper_model);

}  // namespace quorle::testing
