/*
 * Builds a small voxcpm2 model in memory from count parameters: keys, an optional token table and
 * f32 tensors. Four transformer stacks share one set of sizes and one tensor pattern, and linear
 * projections join them to each other and to a latent of fixed width. Apart from the optional
 * vocabulary blob the tensors carry no values, so the seed determines them.
 */
#include "testing/voxcpm2_model.h"

namespace quorle::testing {

// Packs strings into floats, one float per byte: the low byte of the length, the rest of the
// length, then the characters. "b0" becomes 2, 0, 98, 48, and a record of 300 bytes starts with
// 44, 1. Reading the characters as unsigned keeps bytes above 127 positive.
std::vector<float> voxcpm2_blob(const std::vector<std::string>& records) {
  std::vector<float> out;
  for (const std::string& r : records) {
    out.push_back(static_cast<float>(r.size() & 0xff));
    out.push_back(static_cast<float>(r.size() >> 8));
    for (unsigned char ch : r) out.push_back(ch);
  }
  return out;
}

Result<GgufModel> voxcpm2_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"layers", 2},
                                 {"d", 32},
                                 {"heads", 2},
                                 {"kv_heads", 1},
                                 {"head_dim", 16},
                                 {"ff", 48},
                                 {"vocab", 64},
                                 {"tokens", 8},
                                 {"blob", 0},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  // These become tensor dimensions or factors of them, and the writer refuses a dimension of zero.
  // The counts left out here may be 0.
  for (const char* k : {"d", "heads", "kv_heads", "head_dim", "ff", "vocab"})
    if (v[k] < 1) return fail(std::string(k) + ": must be at least 1");
  // head_dim is a parameter of its own, so the attention width `q` may differ from `d`; the output
  // projection maps it back.
  const int64_t d = v["d"], q = v["heads"] * v["head_dim"], kv = v["kv_heads"] * v["head_dim"], ff = v["ff"];
  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto u32 = [&](const std::string& name, int64_t value) { m.keys.push_back({name, static_cast<uint32_t>(value)}); };
  m.keys.push_back({"general.architecture", std::string("voxcpm2")});
  for (const char* s : {"tslm", "ralm", "locenc", "locdit"}) {
    const std::string k = std::string("voxcpm2.") + s + ".";
    u32(k + "n_layers", v["layers"]);
    u32(k + "d_model", d);
    u32(k + "n_heads", v["heads"]);
    u32(k + "n_kv_heads", v["kv_heads"]);
    u32(k + "head_dim", v["head_dim"]);
    u32(k + "ff_dim", ff);
  }
  m.keys.push_back({"voxcpm2.tslm.rope_theta", 10000.0f});
  u32("tokenizer.n_vocab", v["vocab"]);
  u32("voxcpm2.audio_start_token", 5);
  u32("voxcpm2.audio_end_token", 6);
  u32("voxcpm2.patch_frames", 2);
  // tokens=0 leaves out both the token texts and the merges.
  if (v["tokens"] > 0) {
    std::vector<std::string> tokens(static_cast<size_t>(v["tokens"]));
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = std::string("t").append(std::to_string(i));
    m.keys.push_back({"tokenizer.ggml.tokens", tokens});
    // The two merges join "t" with a digit into the tokens "t0" and "t1".
    m.keys.push_back({"tokenizer.ggml.merges", std::vector<std::string>{"t 0", "t 1"}});
  }
  auto add = [&](const std::string& name, std::vector<int64_t> shape) {
    m.tensors.push_back({name, GGML_TYPE_F32, std::move(shape), {}, 0.5f});
  };
  // Appends the layers of the stack named `s`. Its output norm is added separately by the caller.
  auto layers = [&](const char* s) {
    for (int64_t i = 0; i < v["layers"]; ++i) {
      const std::string b = std::string(s) + ".blk." + std::to_string(i) + ".";
      add(b + "attn_norm.weight", {d});
      add(b + "attn_q.weight", {d, q});
      add(b + "attn_k.weight", {d, kv});
      add(b + "attn_v.weight", {d, kv});
      add(b + "attn_output.weight", {q, d});
      add(b + "ffn_norm.weight", {d});
      add(b + "ffn_gate.weight", {d, ff});
      add(b + "ffn_up.weight", {d, ff});
      add(b + "ffn_down.weight", {ff, d});
    }
  };
  auto linear = [&](const std::string& name, int64_t in, int64_t out) {
    add(name + ".weight", {in, out});
    add(name + ".bias", {out});
  };
  add("tslm.token_embd.weight", {d, v["vocab"]});
  add("tslm.output_norm.weight", {d});
  // One factor per rotary pair, 8 for a head width of 16. A head width of 1 would give 0, so 1 is
  // used instead.
  add("tslm.rope_short_factors", {v["head_dim"] / 2 > 0 ? v["head_dim"] / 2 : 1});
  add("tslm.rope_long_factors", {v["head_dim"] / 2 > 0 ? v["head_dim"] / 2 : 1});
  layers("tslm");
  add("ralm.output_norm.weight", {d});
  layers("ralm");
  // The latent width joins several parts: what fsq.in_proj and locdit.out_proj put out, and what
  // locenc, locdit and the first vae convolution take in. Their shapes must change together.
  constexpr int64_t latent = 8;
  linear("fsq.in_proj", d, latent);
  linear("fsq.out_proj", latent, d);
  linear("locenc.in_proj", latent, d);
  add("locenc.cls_token", {d});
  add("locenc.output_norm.weight", {d});
  layers("locenc");
  linear("locdit.in_proj", latent, d);
  linear("locdit.cond_proj", d, d);
  linear("locdit.time_mlp.0", d, d);
  linear("locdit.time_mlp.1", d, d);
  linear("locdit.dt_mlp.0", d, d);
  linear("locdit.dt_mlp.1", d, d);
  linear("locdit.out_proj", d, latent);
  add("locdit.output_norm.weight", {d});
  layers("locdit");
  linear("proj.enc_to_lm", d, d);
  linear("proj.lm_to_dit", d, d);
  linear("proj.res_to_dit", d, d);
  // The input is twice the model width, 64 for d=32.
  linear("proj.fusion", 2 * d, d);
  linear("stop.proj", d, d);
  add("stop.head.weight", {d, 2});
  // Convolution shapes are kernel, input, output: the first goes from the latent to d channels,
  // layer 9 from d to one.
  add("vae.dec.layer.0.weight_v", {7, latent, d});
  add("vae.dec.layer.0.bias", {d});
  add("vae.dec.layer.9.weight_v", {7, d, 1});
  add("vae.dec.layer.9.bias", {1});
  add("vae.dec.layer.8.alpha", {1, d});
  add("vae.dec.sr_cond.2.scale_embed", {d, 4});
  add("vae.dec.sr_cond.2.bias_embed", {d, 4});
  // blob=2 packs the records "b0" and "b1" into a tensor of 8 floats.
  if (v["blob"] > 0) {
    std::vector<std::string> records(static_cast<size_t>(v["blob"]));
    for (size_t i = 0; i < records.size(); ++i) records[i] = std::string("b").append(std::to_string(i));
    std::vector<float> values = voxcpm2_blob(records);
    // The length is taken before `values` is moved into the tensor.
    const auto n = static_cast<int64_t>(values.size());
    m.tensors.push_back({"tokenizer.vocab_tensor", GGML_TYPE_F32, {n}, std::move(values), 1.0f});
  }
  return m;
}

// The defaults in this text repeat those given to param_counts above and have to be kept equal to
// them.
static GgufLayoutEntry voxcpm2_entry(
    "voxcpm2",
    "layers=2 d=32 heads=2 kv_heads=1 head_dim=16 ff=48 vocab=64 tokens=8 blob=0 seed=1: a voxcpm2 synthesis model "
    "with its four stacks",
    voxcpm2_model);

}  // namespace quorle::testing
