/*
 * Describes a small indextts GPT as metadata keys and F32 tensors in one GgufModel. Sizes are read
 * and checked first, then keys, token texts and tensors are appended from the same values, which
 * keeps keys and shapes in agreement. Each tensor has an empty value list and a scale of 0.5, so
 * its content depends on the seed stored in the model. A static entry ties the builder to its
 * layout name.
 */
#include "testing/indextts_model.h"

namespace quorle::testing {

Result<GgufModel> indextts_model(const GgufParams& p) {
  auto counts = param_counts(
      p, {{"layers", 4}, {"d", 16}, {"ff", 32}, {"text_vocab", 32}, {"mel_vocab", 24}, {"tokens", 8}, {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  const int64_t d = v["d"], ff = v["ff"];
  if (d < 1 || ff < 1 || v["text_vocab"] < 1 || v["mel_vocab"] < 1) return fail("widths must be at least 1");
  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto u32 = [&](const char* name, int64_t value) { m.keys.push_back({name, static_cast<uint32_t>(value)}); };
  m.keys.push_back({"general.architecture", std::string("indextts")});
  u32("indextts.n_layers", v["layers"]);
  u32("indextts.d_model", d);
  u32("indextts.n_heads", 2);
  // The head count is fixed at 2, so d=16 gives heads of width 8; d has to be even for the heads
  // to fill it.
  u32("indextts.head_dim", d / 2);
  u32("indextts.ff_dim", ff);
  u32("indextts.text_vocab_size", v["text_vocab"]);
  u32("indextts.mel_vocab_size", v["mel_vocab"]);
  // 12 and 10 are also the row counts of text_pos.weight and mel_pos.weight below, and must change
  // together with them.
  u32("indextts.text_pos_size", 12);
  u32("indextts.mel_pos_size", 10);
  // The list's length is separate from text_vocab: 8 texts against 32 embedding rows by default.
  // tokens=0 leaves out both tokenizer keys.
  if (v["tokens"] > 0) {
    std::vector<std::string> tokens(static_cast<size_t>(v["tokens"]));
    std::vector<float> scores(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
      tokens[i] = "▁" + std::to_string(i);
      // Scores fall with the index (0, -1, -2), one for each token.
      scores[i] = -static_cast<float>(i);
    }
    m.keys.push_back({"tokenizer.ggml.tokens", tokens});
    m.keys.push_back({"tokenizer.ggml.scores", scores});
  }
  auto add = [&](const std::string& name, std::vector<int64_t> shape) {
    m.tensors.push_back({name, GGML_TYPE_F32, std::move(shape), {}, 0.5f});
  };
  add("text_embedding.weight", {d, v["text_vocab"]});
  add("mel_embedding.weight", {d, v["mel_vocab"]});
  add("text_pos.weight", {d, 12});
  add("mel_pos.weight", {d, 10});
  for (int64_t i = 0; i < v["layers"]; ++i) {
    const std::string b = "gpt.h." + std::to_string(i) + ".";
    add(b + "ln_1.weight", {d});
    add(b + "ln_1.bias", {d});
    // Query, key and value share one matrix, hence 3 * d outputs: 48 for d=16.
    add(b + "attn.c_attn.weight", {d, 3 * d});
    add(b + "attn.c_attn.bias", {3 * d});
    add(b + "attn.c_proj.weight", {d, d});
    add(b + "attn.c_proj.bias", {d});
    add(b + "ln_2.weight", {d});
    add(b + "ln_2.bias", {d});
    add(b + "mlp.c_fc.weight", {d, ff});
    add(b + "mlp.c_fc.bias", {ff});
    add(b + "mlp.c_proj.weight", {ff, d});
    add(b + "mlp.c_proj.bias", {d});
  }
  add("gpt.ln_f.weight", {d});
  add("gpt.ln_f.bias", {d});
  add("final_norm.weight", {d});
  add("final_norm.bias", {d});
  add("mel_head.weight", {d, v["mel_vocab"]});
  add("mel_head.bias", {v["mel_vocab"]});
  return m;
}

static GgufLayoutEntry indextts_entry(
    "indextts", "layers=4 d=16 ff=32 text_vocab=32 mel_vocab=24 tokens=8 seed=1: an indextts GPT with its heads",
    indextts_model);

}  // namespace quorle::testing
