/*
 * Describes a small T5 model as GGUF keys and tensor shapes, sized by text parameters. t5_model()
 * merges the parameters with defaults, checks them, then adds the keys, an optional tokenizer and
 * the tensors of both stacks under one of two naming schemes. The static t5_entry hands the
 * function over under the name "t5" when the program's static objects are made.
 */
#include "testing/t5_model.h"

namespace quorle::testing {

Result<GgufModel> t5_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"enc_layers", 2},
                                 {"dec_layers", 2},
                                 {"d", 16},
                                 {"d_kv", 8},
                                 {"heads", 2},
                                 {"ff", 32},
                                 {"vocab", 32},
                                 {"tokens", 8},
                                 {"unk", 2},
                                 {"tied", 0},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  // These become tensor dimensions, so they can't be 0. Layer and token counts can, which leaves
  // out the blocks or the tokenizer.
  for (const char* k : {"d", "d_kv", "heads", "ff", "vocab"})
    if (v[k] < 1) return fail(std::string(k) + ": must be at least 1");
  const std::string names = param_str(p, "names", "first");
  if (names != "first" && names != "second") return fail("names: first or second");
  const bool second = names == "second";
  // `inner` is the width of all heads together and need not equal `d`: the defaults give 2 * 8 =
  // 16 for both, but heads=4 gives 32 beside a `d` of 16.
  const int64_t d = v["d"], inner = v["heads"] * v["d_kv"], ff = v["ff"];
  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto u32 = [&](const char* name, int64_t value) { m.keys.push_back({name, static_cast<uint32_t>(value)}); };
  m.keys.push_back({"general.architecture", std::string("t5")});
  u32("t5.vocab_size", v["vocab"]);
  u32("t5.d_model", d);
  u32("t5.d_kv", v["d_kv"]);
  u32("t5.d_ff", ff);
  u32("t5.n_heads", v["heads"]);
  u32("t5.encoder.n_layers", v["enc_layers"]);
  u32("t5.decoder.n_layers", v["dec_layers"]);
  // Must equal the second dimension of the relative bias tensors below, which is written there as
  // a plain 8.
  u32("t5.relative_attention_num_buckets", 8);
  u32("t5.relative_attention_max_distance", 16);
  m.keys.push_back({"t5.layer_norm_epsilon", 1e-6f});
  // Any value but 0 counts as tied, the same test that leaves out the output tensor below, so the
  // key and the tensors agree.
  u32("t5.tie_word_embeddings", v["tied"] != 0 ? 1 : 0);
  m.keys.push_back({"t5.feed_forward_proj", std::string("gated-gelu")});
  u32("t5.eos_token_id", 1);
  u32("t5.pad_token_id", 0);
  if (v["tokens"] > 0) {
    std::vector<std::string> tokens(static_cast<size_t>(v["tokens"]));
    std::vector<float> scores(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
      // The defaults give ▁0, ▁1, <unk>, ▁3 and so on up to ▁7. With `unk` outside the list there
      // is no <unk> piece.
      tokens[i] = static_cast<int64_t>(i) == v["unk"] ? "<unk>" : "▁" + std::to_string(i);
      scores[i] = -static_cast<float>(i);
    }
    m.keys.push_back({"tokenizer.ggml.tokens", tokens});
    m.keys.push_back({"tokenizer.ggml.scores", scores});
  }
  auto add = [&](const std::string& name, std::vector<int64_t> shape) {
    m.tensors.push_back({name, GGML_TYPE_F32, std::move(shape), {}, 0.5f});
  };
  // ggml puts the innermost dimension first, so this is one row of `d` values for each vocabulary
  // entry.
  add(second ? "token_embd.weight" : "shared.embed.weight", {d, v["vocab"]});
  if (v["tied"] == 0) add(second ? "output.weight" : "lm_head.weight", {d, v["vocab"]});
  for (const char* stack : {"enc", "dec"}) {
    const bool dec = stack[0] == 'd';
    const std::string s = stack;
    add(s + (second ? ".output_norm.weight" : ".final_rms.weight"), {d});
    // The first scheme keeps one bias tensor beside each stack's blocks; the second puts it inside
    // block 0, so there a stack without layers has none.
    if (!second) add(s + ".rel_bias.weight", {v["heads"], 8});
    for (int64_t i = 0; i < v[dec ? "dec_layers" : "enc_layers"]; ++i) {
      const std::string b = s + ".blk." + std::to_string(i) + ".";
      if (second && i == 0) add(b + "attn_rel_b.weight", {v["heads"], 8});
      // Query, key and value go from `d` to `inner`, and the output projection goes back, hence
      // its swapped shape.
      add(b + "attn_q.weight", {d, inner});
      add(b + "attn_k.weight", {d, inner});
      add(b + "attn_v.weight", {d, inner});
      add(b + "attn_o.weight", {inner, d});
      add(b + (second ? "attn_norm.weight" : "attn_rms.weight"), {d});
      // Only decoder blocks attend to the encoder's output, so only they get this second set.
      if (dec) {
        const std::string c = second ? "cross_attn_" : "cross_";
        add(b + c + "q.weight", {d, inner});
        add(b + c + "k.weight", {d, inner});
        add(b + c + "v.weight", {d, inner});
        add(b + c + "o.weight", {inner, d});
        add(b + (second ? "cross_attn_norm.weight" : "cross_rms.weight"), {d});
      }
      // A gated feed-forward multiplies the gate and up projections element by element, so the two
      // need the same shape.
      add(b + "ffn_gate.weight", {d, ff});
      add(b + "ffn_up.weight", {d, ff});
      add(b + "ffn_down.weight", {ff, d});
      add(b + (second ? "ffn_norm.weight" : "ffn_rms.weight"), {d});
    }
  }
  return m;
}

// The text repeats the defaults of t5_model() by hand, so a change to one needs the same change in
// the other.
static GgufLayoutEntry t5_entry("t5",
                                "enc_layers=2 dec_layers=2 d=16 d_kv=8 heads=2 ff=32 vocab=32 tokens=8 unk=2 "
                                "names=first tied=0 seed=1: a t5 (MADLAD) translation model",
                                t5_model);

}  // namespace quorle::testing
