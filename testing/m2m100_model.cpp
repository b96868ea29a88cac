/*
 * Builds an m2m100 model in memory, as a list of keys and a list of tensors, from counts given as
 * text parameters. The counts are read with their defaults and checked first, and a bad one
 * returns an error before anything is built. The sizes written as keys also shape the tensors, so
 * the two agree. Small local helpers append to the one model that is returned, and a static entry
 * at the end ties the builder to its layout name.
 */
#include "testing/m2m100_model.h"

namespace quorle::testing {

Result<GgufModel> m2m100_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"enc_layers", 2},
                                 {"dec_layers", 2},
                                 {"d", 16},
                                 {"ffn", 32},
                                 {"vocab", 32},
                                 {"positions", 12},
                                 {"tokens", 8},
                                 {"langs", 2},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  for (const char* k : {"d", "ffn", "vocab", "positions"})
    if (v[k] < 1) return fail(std::string(k) + ": must be at least 1");
  const char* const codes[] = {"en", "de", "fr", "zh", "ja", "es", "it", "ru"};
  // The codes come from the fixed table above, so a larger count would read past its end.
  if (v["langs"] > static_cast<int64_t>(std::size(codes))) return fail("langs: at most 8");
  const int64_t d = v["d"], ffn = v["ffn"];
  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto u32 = [&](const char* name, int64_t value) { m.keys.push_back({name, static_cast<uint32_t>(value)}); };
  m.keys.push_back({"general.architecture", std::string("m2m100")});
  u32("m2m100.vocab_size", v["vocab"]);
  u32("m2m100.d_model", d);
  u32("m2m100.encoder.n_layers", v["enc_layers"]);
  u32("m2m100.encoder.n_heads", 2);
  u32("m2m100.encoder.ffn_dim", ffn);
  u32("m2m100.decoder.n_layers", v["dec_layers"]);
  u32("m2m100.decoder.n_heads", 2);
  u32("m2m100.decoder.ffn_dim", ffn);
  u32("m2m100.max_position_embeddings", v["positions"]);
  // With tokens=0 the key is left out altogether, not written as an empty list.
  if (v["tokens"] > 0) {
    std::vector<std::string> tokens(static_cast<size_t>(v["tokens"]));
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = "▁" + std::to_string(i);
    m.keys.push_back({"tokenizer.ggml.tokens", tokens});
  }
  if (v["langs"] > 0) {
    std::vector<std::string> langs;
    std::vector<int32_t> ids;
    for (int64_t i = 0; i < v["langs"]; ++i) {
      langs.push_back(codes[i]);
      // The language ids fill the end of the vocabulary: vocab=32 and langs=2 give en 30 and de
      // 31.
      ids.push_back(static_cast<int32_t>(v["vocab"] - v["langs"] + i));
    }
    m.keys.push_back({"m2m100.lang_codes", langs});
    m.keys.push_back({"m2m100.lang_token_ids", ids});
  }
  auto add = [&](const std::string& name, std::vector<int64_t> shape) {
    m.tensors.push_back({name, GGML_TYPE_F32, std::move(shape), {}, 0.5f});
  };
  auto linear = [&](const std::string& name, int64_t in, int64_t out) {
    add(name + ".weight", {in, out});
    add(name + ".bias", {out});
  };
  auto norm = [&](const std::string& name) {
    add(name + ".weight", {d});
    add(name + ".bias", {d});
  };
  add("shared.embed.weight", {d, v["vocab"]});
  // The position tables have two rows more than the max_position_embeddings key says: positions=12
  // makes 14 rows.
  add("enc.pos_emb", {d, v["positions"] + 2});
  add("dec.pos_emb", {d, v["positions"] + 2});
  for (const char* stack : {"enc", "dec"}) {
    // The first letter tells the stacks apart; the decoder's layers also get the four
    // cross-attention projections and their norm.
    const bool dec = stack[0] == 'd';
    for (int64_t i = 0; i < v[dec ? "dec_layers" : "enc_layers"]; ++i) {
      const std::string b = std::string(stack) + ".blk." + std::to_string(i) + ".";
      for (const char* s : {"attn_q", "attn_k", "attn_v", "attn_o"}) linear(b + s, d, d);
      norm(b + "attn_ln");
      if (dec) {
        for (const char* s : {"cross_q", "cross_k", "cross_v", "cross_o"}) linear(b + s, d, d);
        norm(b + "cross_ln");
      }
      linear(b + "ffn_up", d, ffn);
      linear(b + "ffn_down", ffn, d);
      norm(b + "ffn_ln");
    }
    norm(std::string(stack) + ".out_ln");
  }
  return m;
}

static GgufLayoutEntry m2m100_entry(
    "m2m100",
    "enc_layers=2 dec_layers=2 d=16 ffn=32 vocab=32 positions=12 tokens=8 langs=2 seed=1: an m2m100 translation model",
    m2m100_model);

}  // namespace quorle::testing
