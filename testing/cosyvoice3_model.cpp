/*
 * Builds small GGUF models for the parts of a cosyvoice3 speech system: language model, flow,
 * vocoder, speaker encoder, speech tokenizer and voices. Each function reads its parameters with
 * defaults, sets the seed, and collects keys and tensors in a local builder whose model it
 * returns. Where they exist, keys=0 leaves out the metadata and full=0 keeps just a core set of
 * tensors, which gives partial models. The language model's shapes follow its parameters; in the
 * flow, vocoder, encoder and tokenizer models the names matter and the shapes are nominal. Static
 * entries at the end tie each function to a layout name.
 */
#include "testing/cosyvoice3_model.h"

#include <fmt/format.h>

namespace quorle::testing {
namespace {

// Collects one model in the order of the calls. Tensors added through it carry no values, just a
// scale of 0.5, so their content comes from the seed in `m`, which each function sets first.
struct Builder {
  GgufModel m;
  void u32(const std::string& name, int64_t value) { m.keys.push_back({name, static_cast<uint32_t>(value)}); }
  void f32(const std::string& name, float value) { m.keys.push_back({name, value}); }
  void tensor(const std::string& name, std::vector<int64_t> shape, ggml_type type = GGML_TYPE_F32) {
    m.tensors.push_back({name, type, std::move(shape), {}, 0.5f});
  }
};

}  // namespace

Result<GgufModel> cosyvoice3_model(const GgufParams& p) {
  auto c = param_counts(p, {{"layers", 2},
                            {"d", 16},
                            {"heads", 2},
                            {"kv_heads", 1},
                            {"head_dim", 8},
                            {"ff", 32},
                            {"vocab", 32},
                            {"speech_vocab", 16},
                            {"tokens", 8},
                            {"merges", 2},
                            {"keys", 1},
                            {"tied", 0},
                            {"seed", 1}});
  if (!c) return fail(c.error());
  auto& v = *c;
  // These sizes become tensor dimensions, so zero is refused. The rest may be 0: layers=0 gives no
  // blocks, and tokens=0 or merges=0 leaves that key out.
  for (const char* k : {"d", "heads", "kv_heads", "head_dim", "ff", "vocab", "speech_vocab"})
    if (v[k] < 1) return fail(std::string(k) + ": must be at least 1");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  Builder b;
  b.m.seed = static_cast<uint64_t>(v["seed"]);
  // The attention widths come from heads times head_dim and need not equal d; the defaults give q
  // = 16 and kv = 8. attn_output leads from q back to d.
  const int64_t d = v["d"], q = v["heads"] * v["head_dim"], kv = v["kv_heads"] * v["head_dim"], ff = v["ff"];
  // Without the keys the model still has its token lists and all its tensors.
  if (v["keys"] != 0) {
    b.u32("cosyvoice3.llm.n_layers", v["layers"]);
    b.u32("cosyvoice3.llm.d_model", d);
    b.u32("cosyvoice3.llm.n_heads", v["heads"]);
    b.u32("cosyvoice3.llm.n_kv_heads", v["kv_heads"]);
    b.u32("cosyvoice3.llm.head_dim", v["head_dim"]);
    b.u32("cosyvoice3.llm.ff_dim", ff);
    b.f32("cosyvoice3.llm.rope_theta", 10000.0f);
    b.f32("cosyvoice3.llm.rms_norm_eps", 1e-5f);
    b.u32("cosyvoice3.llm.vocab_size", v["vocab"]);
    b.u32("cosyvoice3.llm.max_pos", 512);
    b.u32("cosyvoice3.llm.speech_vocab_size", v["speech_vocab"]);
    // The codebook is three smaller than the speech vocabulary but at least 1: 16 gives 13, and 3
    // gives 1. The subtraction is signed, so a tiny vocabulary cannot wrap around.
    b.u32("cosyvoice3.llm.speech_token_codebook", v["speech_vocab"] - 3 > 0 ? v["speech_vocab"] - 3 : 1);
  }
  // The number of token texts is independent of `vocab`, which sizes the embedding: by default 8
  // texts, t0 to t7, stand beside 32 rows.
  if (v["tokens"] > 0) {
    std::vector<std::string> tokens(static_cast<size_t>(v["tokens"]));
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = std::string("t").append(std::to_string(i));
    b.m.keys.push_back({"tokenizer.ggml.tokens", tokens});
  }
  if (v["merges"] > 0) {
    std::vector<std::string> merges(static_cast<size_t>(v["merges"]));
    // A merge is two parts with a space between them; "t 0" joins to "t0", the first token text.
    for (size_t i = 0; i < merges.size(); ++i) merges[i] = std::string("t ").append(std::to_string(i));
    b.m.keys.push_back({"tokenizer.ggml.merges", merges});
  }
  // `type` reaches the weight matrices; norms and biases keep the builder's f32 default.
  b.tensor("token_embd.weight", {d, v["vocab"]}, *type);
  for (int64_t l = 0; l < v["layers"]; ++l) {
    const std::string s = "blk." + std::to_string(l);
    b.tensor(s + ".attn_norm.weight", {d});
    b.tensor(s + ".attn_q.weight", {d, q}, *type);
    b.tensor(s + ".attn_q.bias", {q});
    // Keys and values use the narrower kv width, since several query heads can share one key and
    // value head.
    b.tensor(s + ".attn_k.weight", {d, kv}, *type);
    b.tensor(s + ".attn_k.bias", {kv});
    b.tensor(s + ".attn_v.weight", {d, kv}, *type);
    b.tensor(s + ".attn_v.bias", {kv});
    b.tensor(s + ".attn_output.weight", {q, d}, *type);
    b.tensor(s + ".ffn_norm.weight", {d});
    b.tensor(s + ".ffn_gate.weight", {d, ff}, *type);
    b.tensor(s + ".ffn_up.weight", {d, ff}, *type);
    b.tensor(s + ".ffn_down.weight", {ff, d}, *type);
  }
  b.tensor("output_norm.weight", {d});
  // A tied model has no output matrix of its own for text and reuses the token embedding; the
  // speech head below is there either way.
  if (v["tied"] == 0) b.tensor("output.weight", {d, v["vocab"]}, *type);
  b.tensor("cosyvoice3.speech_embd.weight", {d, v["speech_vocab"]}, *type);
  b.tensor("cosyvoice3.speech_lm_head.weight", {d, v["speech_vocab"]}, *type);
  return b.m;
}

Result<GgufModel> cosyvoice3_flow_model(const GgufParams& p) {
  auto c = param_counts(p, {{"blocks", 2}, {"d", 8}, {"keys", 1}, {"full", 1}, {"seed", 1}});
  if (!c) return fail(c.error());
  auto& v = *c;
  if (v["d"] < 1) return fail("d: must be at least 1");
  Builder b;
  b.m.seed = static_cast<uint64_t>(v["seed"]);
  const int64_t d = v["d"];
  const bool full = v["full"] != 0;
  if (v["keys"] != 0) {
    b.u32("cosyvoice3.flow.n_dit_layers", v["blocks"]);
    b.u32("cosyvoice3.flow.dit_dim", d);
    b.u32("cosyvoice3.flow.dit_heads", 2);
    // Two heads share the width, so d=8 gives 4; d=1 would give 0 and is raised to 1.
    b.u32("cosyvoice3.flow.dit_head_dim", d / 2 > 0 ? d / 2 : 1);
    b.u32("cosyvoice3.flow.dit_ff_dim", 2 * d);
    b.u32("cosyvoice3.flow.dit_input_dim", 4 * d);
    b.u32("cosyvoice3.flow.mel_dim", 8);
    b.u32("cosyvoice3.flow.spk_dim_in", 12);
    b.u32("cosyvoice3.flow.spk_dim_out", 8);
    b.u32("cosyvoice3.flow.speech_codebook", 13);
    b.u32("cosyvoice3.flow.cfm_n_steps", 4);
    b.f32("cosyvoice3.flow.cfm_inference_cfg_rate", 0.5f);
  }
  const char* const top[] = {"input_embd.w",      "pre_la.conv1.w",    "pre_la.conv1.b",    "pre_la.conv2.w",
                             "pre_la.conv2.b",    "spk_affine.w",      "spk_affine.b",      "dit.in_proj.w",
                             "dit.in_proj.b",     "dit.conv_pos.c1.w", "dit.conv_pos.c1.b", "dit.conv_pos.c2.w",
                             "dit.conv_pos.c2.b", "dit.time_mlp.0.w",  "dit.time_mlp.0.b",  "dit.time_mlp.2.w",
                             "dit.time_mlp.2.b",  "dit.rope_inv_freq", "dit.norm_out.w",    "dit.norm_out.b",
                             "dit.proj_out.w",    "dit.proj_out.b"};
  for (const char* t : top) {
    const std::string name = t;
    // These three names are matched by text against the list above, so a renamed entry must be
    // changed in both places or it drops out of full=0 models.
    const bool required = name == "input_embd.w" || name == "dit.in_proj.w" || name == "dit.proj_out.w";
    // The last letter picks the shape: names ending in "w" get d by d, all others d by 1, which
    // includes rope_inv_freq.
    if (full || required) b.tensor("cosyvoice3.flow." + name, {d, name.back() == 'w' ? d : 1});
  }
  const char* const block[] = {".adaln.w",  ".adaln.b",  ".attn.q.w", ".attn.q.b", ".attn.k.w",
                               ".attn.k.b", ".attn.v.w", ".attn.v.b", ".attn.o.w", ".attn.o.b",
                               ".ffn.l1.w", ".ffn.l1.b", ".ffn.l2.w", ".ffn.l2.b"};
  for (int64_t k = 0; k < v["blocks"]; ++k) {
    for (const char* s : block) {
      const std::string suffix = s;
      // With full=0 a block keeps these three tensors out of 14, so two blocks give 6 instead of
      // 28.
      const bool required = suffix == ".adaln.w" || suffix == ".attn.q.w" || suffix == ".ffn.l1.w";
      if (full || required) b.tensor(fmt::format("cosyvoice3.flow.dit.blk.{}{}", k, suffix), {d});
    }
  }
  return b.m;
}

Result<GgufModel> cosyvoice3_hift_model(const GgufParams& p) {
  auto c = param_counts(p, {{"stages", 3}, {"keys", 1}, {"full", 1}, {"seed", 1}});
  if (!c) return fail(c.error());
  auto& v = *c;
  Builder b;
  b.m.seed = static_cast<uint64_t>(v["seed"]);
  if (v["keys"] != 0) {
    b.u32("cosyvoice3.hift.sample_rate", 16000);
    b.u32("cosyvoice3.hift.mel_dim", 8);
    b.u32("cosyvoice3.hift.base_channels", 16);
    b.u32("cosyvoice3.hift.nb_harmonics", 2);
    b.u32("cosyvoice3.hift.istft_n_fft", 8);
    b.u32("cosyvoice3.hift.istft_hop", 2);
    // `stages` changes this key alone. The rates, kernels and tensors below are written for three
    // stages whatever it says, so another value gives a model whose key and tensors differ.
    b.u32("cosyvoice3.hift.n_upsample_stages", v["stages"]);
    // The rates are 2, 3 and 4 and the kernels 4, 6 and 8, each kernel twice its rate.
    for (int i = 0; i < 3; ++i) {
      b.u32(fmt::format("cosyvoice3.hift.upsample_rate.{}", i), 2 + i);
      b.u32(fmt::format("cosyvoice3.hift.upsample_kernel.{}", i), 4 + 2 * i);
    }
  }
  auto pair = [&](const std::string& stem) {
    b.tensor(stem + ".w", {4, 2});
    b.tensor(stem + ".b", {2});
  };
  // Three rounds of two weight and bias pairs and two alphas make 18 tensors for one prefix; the
  // main blocks and the source blocks share this shape.
  auto resblock = [&](const std::string& prefix) {
    for (int j = 0; j < 3; ++j) {
      pair(fmt::format("{}.c1.{}", prefix, j));
      pair(fmt::format("{}.c2.{}", prefix, j));
      b.tensor(fmt::format("{}.a1.{}.alpha", prefix, j), {2});
      b.tensor(fmt::format("{}.a2.{}.alpha", prefix, j), {2});
    }
  };
  pair("cosyvoice3.hift.conv_pre");
  pair("cosyvoice3.hift.conv_post");
  // A partial vocoder ends here with the four tensors of conv_pre and conv_post; a full one has
  // 246.
  if (v["full"] == 0) return b.m;
  for (int i = 0; i < 3; ++i) pair(fmt::format("cosyvoice3.hift.ups.{}", i));
  for (int r = 0; r < 9; ++r) resblock(fmt::format("cosyvoice3.hift.resblocks.{}", r));
  for (int k = 0; k < 3; ++k) {
    pair(fmt::format("cosyvoice3.hift.source_downs.{}", k));
    resblock(fmt::format("cosyvoice3.hift.src_resblk.{}", k));
  }
  pair("cosyvoice3.hift.m_source.l_linear");
  for (int k = 0; k < 5; ++k) pair(fmt::format("cosyvoice3.hift.f0.condnet.{}", k));
  pair("cosyvoice3.hift.f0.classifier");
  return b.m;
}

// This model has no metadata keys and no `keys` parameter, so the tensor names alone describe it.
Result<GgufModel> cosyvoice3_campplus_model(const GgufParams& p) {
  auto c = param_counts(p, {{"full", 1}, {"seed", 1}});
  if (!c) return fail(c.error());
  auto& v = *c;
  Builder b;
  b.m.seed = static_cast<uint64_t>(v["seed"]);
  auto t = [&](const std::string& name) { b.tensor(name, {4}); };
  // Batch norm needs its stored statistics besides weight and bias, so one prefix stands for four
  // tensors.
  auto bn = [&](const std::string& prefix) {
    for (const char* e : {".weight", ".bias", ".running_mean", ".running_var"}) t(prefix + e);
  };
  auto unit = [&](const std::string& prefix, bool linear) {
    if (linear) {
      t(prefix + ".linear.weight");
      t(prefix + ".linear.bias");
    }
    bn(prefix + ".nl.bn");
  };
  if (v["full"] == 0) {
    t("s3.se.head.conv1.weight");
    t("s3.se.xv.tdnn.linear.weight");
    t("s3.se.xv.dense.linear.weight");
    return b.m;
  }
  t("s3.se.head.conv1.weight");
  t("s3.se.head.conv1.bias");
  bn("s3.se.head.bn1");
  t("s3.se.head.conv2.weight");
  t("s3.se.head.conv2.bias");
  bn("s3.se.head.bn2");
  // Layers count from 1 but the blocks inside them from 0, so the names run from layer1.0 to
  // layer2.1.
  for (int layer = 1; layer <= 2; ++layer) {
    for (int i = 0; i < 2; ++i) {
      const std::string s = fmt::format("s3.se.head.layer{}.{}", layer, i);
      t(s + ".conv1.weight");
      t(s + ".conv1.bias");
      bn(s + ".bn1");
      t(s + ".conv2.weight");
      t(s + ".conv2.bias");
      bn(s + ".bn2");
      t(s + ".shortcut.0.weight");
      t(s + ".shortcut.0.bias");
      bn(s + ".shortcut.1");
    }
  }
  unit("s3.se.xv.tdnn", true);
  for (int k = 1; k <= 3; ++k) unit(fmt::format("s3.se.xv.transit{}", k), true);
  bn("s3.se.xv.out_nl.bn");
  unit("s3.se.xv.dense", true);
  // The numbers of layers in the three dense blocks, 52 together. Blocks and layers both count
  // from 1 in the names, from block1.tdnnd1 to block3.tdnnd16.
  const int layers[3] = {12, 24, 16};
  for (int k = 0; k < 3; ++k) {
    for (int i = 1; i <= layers[k]; ++i) {
      const std::string s = fmt::format("s3.se.xv.block{}.tdnnd{}", k + 1, i);
      bn(s + ".nonl1.bn");
      t(s + ".l1.weight");
      t(s + ".l1.bias");
      bn(s + ".nonl2.bn");
      // Mind the names: `cam.ll` ends in two letters l and has no bias, while `cam.l1` ends in the
      // digit one and has both weight and bias.
      t(s + ".cam.ll.weight");
      t(s + ".cam.l1.weight");
      t(s + ".cam.l1.bias");
      t(s + ".cam.l2.weight");
      t(s + ".cam.l2.bias");
    }
  }
  return b.m;
}

Result<GgufModel> cosyvoice3_s3tok_model(const GgufParams& p) {
  auto c = param_counts(p, {{"blocks", 2}, {"keys", 1}, {"full", 1}, {"seed", 1}});
  if (!c) return fail(c.error());
  auto& v = *c;
  Builder b;
  b.m.seed = static_cast<uint64_t>(v["seed"]);
  const bool full = v["full"] != 0;
  if (v["keys"] != 0) {
    b.u32("cosyvoice3.s3tok.n_blocks", v["blocks"]);
    b.u32("cosyvoice3.s3tok.d_model", 8);
    b.u32("cosyvoice3.s3tok.n_heads", 2);
    b.u32("cosyvoice3.s3tok.fsmn_kernel", 5);
    b.u32("cosyvoice3.s3tok.codebook_size", 27);
  }
  for (const char* conv : {"conv0", "conv1"}) {
    b.tensor(fmt::format("cosyvoice3.s3tok.subsample.{}.w", conv), {3, 4});
    if (full) b.tensor(fmt::format("cosyvoice3.s3tok.subsample.{}.b", conv), {4});
  }
  // The split is not weights against biases: .attn_v.w, .attn_o.w, .mlp_ln.w and .mlp_dn.w are
  // optional too. A block has 5 tensors with full=0 and 16 with full=1.
  const char* const required[] = {".attn_ln.w", ".attn_q.w", ".attn_k.w", ".mlp_up.w", ".attn.fsmn_block.w"};
  const char* const optional[] = {".attn_ln.b", ".attn_q.b", ".attn_v.b", ".attn_v.w", ".attn_o.b", ".attn_o.w",
                                  ".mlp_ln.w",  ".mlp_ln.b", ".mlp_up.b", ".mlp_dn.b", ".mlp_dn.w"};
  for (int64_t k = 0; k < v["blocks"]; ++k) {
    for (const char* s : required) b.tensor(fmt::format("cosyvoice3.s3tok.blk.{}{}", k, s), {4});
    if (full)
      for (const char* s : optional) b.tensor(fmt::format("cosyvoice3.s3tok.blk.{}{}", k, s), {4});
  }
  b.tensor("cosyvoice3.s3tok.fsq.proj.w", {4, 2});
  if (full) b.tensor("cosyvoice3.s3tok.fsq.proj.b", {2});
  return b.m;
}

Result<GgufModel> cosyvoice3_voices_model(const GgufParams& p) {
  auto c = param_counts(p, {{"tokens", 3}, {"emb", 192}, {"texts", 0}, {"seed", 1}});
  if (!c) return fail(c.error());
  auto& v = *c;
  std::vector<std::string> names;
  const std::string list = param_str(p, "names", "alice,bob");
  // Splits at commas and skips empty pieces, so "a,,b" gives two names. In "alice,bob" the second
  // search finds no comma and takes the length 9 as the end; `at` then becomes 10 and the loop
  // stops.
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at) names.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  auto frames = param_int_list(p, "frames", {5, 8});
  if (!frames) return fail(frames.error());
  // Entries are matched by place in the list, repeated names included: a,a,b needs one entry or
  // three. The default 5,8 fits two voices only, so any other number of names needs its own
  // `frames`.
  if (frames->size() != 1 && frames->size() != names.size()) return fail("frames: one entry, or one per voice");
  Builder b;
  b.m.seed = static_cast<uint64_t>(v["seed"]);
  b.m.keys.push_back({"voice.names", names});
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string stem = "voice." + names[i];
    if (v["texts"] != 0) b.m.keys.push_back({stem + ".prompt_text", "the prompt of " + names[i]});
    // a voice listed twice has its tensors once
    bool seen = false;
    // The first mention of a name supplies the tensors: names=a,a with frames=5,8 gives one
    // ref_mel of 5 frames, and the 8 goes unused.
    for (size_t j = 0; j < i; ++j) seen = seen || names[j] == names[i];
    if (seen) continue;
    if (v["tokens"] > 0) {
      // Unlike the other tensors here, this one has explicit values, 100, 101, 102 and so on. They
      // pass through float, which holds integers of this size exactly.
      GgufTensor tokens{stem + ".prompt_speech_tokens", GGML_TYPE_I32, {v["tokens"]}, {}, 1.0f};
      for (int64_t k = 0; k < v["tokens"]; ++k) tokens.values.push_back(static_cast<float>(100 + k));
      b.m.tensors.push_back(std::move(tokens));
    }
    // tokens=0 or emb=0 leaves that tensor out altogether, while ref_mel below is written for each
    // distinct voice.
    if (v["emb"] > 0) b.tensor(stem + ".spk_emb", {v["emb"]});
    const int64_t n_frames = (*frames)[frames->size() == 1 ? 0 : i];
    b.tensor(stem + ".ref_mel", {80, n_frames});
  }
  return b.m;
}

// The help texts here and below repeat the defaults of the param_counts calls by hand, so the two
// must be changed together.
static GgufLayoutEntry llm_entry("cosyvoice3",
                                 "layers=2 d=16 heads=2 kv_heads=1 head_dim=8 ff=32 vocab=32 speech_vocab=16 tokens=8 "
                                 "merges=2 keys=1 tied=0 type=f32 seed=1: the cosyvoice3 speech language model",
                                 cosyvoice3_model);
static GgufLayoutEntry flow_entry("cosyvoice3_flow", "blocks=2 d=8 keys=1 full=1 seed=1: the cosyvoice3 flow model",
                                  cosyvoice3_flow_model);
static GgufLayoutEntry hift_entry("cosyvoice3_hift", "stages=3 keys=1 full=1 seed=1: the cosyvoice3 HiFT vocoder",
                                  cosyvoice3_hift_model);
static GgufLayoutEntry campplus_entry("cosyvoice3_campplus", "full=1 seed=1: the cosyvoice3 CAM++ speaker encoder",
                                      cosyvoice3_campplus_model);
static GgufLayoutEntry s3tok_entry("cosyvoice3_s3tok",
                                   "blocks=2 keys=1 full=1 seed=1: the cosyvoice3 S3 speech tokenizer",
                                   cosyvoice3_s3tok_model);
static GgufLayoutEntry voices_entry("cosyvoice3_voices",
                                    "names=alice,bob tokens=3 emb=192 frames=5,8 texts=0 seed=1: cosyvoice3 voices",
                                    cosyvoice3_voices_model);

}  // namespace quorle::testing
