/*
 * Describes a small text-to-speech token model in one of two forms, chosen by the form parameter.
 * The metadata keys are written alike for both, apart from the architecture name; the tensors then
 * differ in position tables, conditioning, biases and how attention is stored. Optional groups for
 * the tokenizer, the built-in voice conditions and the voice encoder can be switched off one by
 * one. All tensors pass through one helper that gives a shape and a scale but no data.
 */
#include "testing/chatterbox_model.h"

namespace quorle::testing {

Result<GgufModel> chatterbox_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"layers", 2},
                                 {"d", 16},
                                 {"heads", 2},
                                 {"kv_heads", 1},
                                 {"head_dim", 8},
                                 {"ff", 32},
                                 {"text_vocab", 12},
                                 {"speech_vocab", 20},
                                 {"tokens", 8},
                                 {"merges", 2},
                                 {"hf", 0},
                                 {"conds", 1},
                                 {"ve", 1},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  // Layers and the switches are absent from this list because zero is meaningful for them:
  // layers=0 writes no blocks, and tokens=0 leaves out the tokenizer.
  for (const char* k : {"d", "heads", "kv_heads", "head_dim", "ff", "text_vocab", "speech_vocab"})
    if (v[k] < 1) return fail(std::string(k) + ": must be at least 1");
  const std::string form = param_str(p, "form", "llama");
  if (form != "llama" && form != "gpt2") return fail("form: llama or gpt2");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  const bool gpt2 = form == "gpt2";
  // Queries have `heads` heads, but keys and values have kv_heads, shared between them: by default
  // q is 2 * 8 = 16 and kv is 1 * 8 = 8. The gpt2 form sizes its attention from d alone, so there
  // d should equal heads * head_dim for the keys to fit the tensors.
  const int64_t d = v["d"], ff = v["ff"], hd = v["head_dim"], q = v["heads"] * hd, kv = v["kv_heads"] * hd;
  // These sizes are not parameters. They are kept small and mostly different from one another, so
  // a mixed-up dimension shows in the shapes.
  const int64_t tv = v["text_vocab"], sv = v["speech_vocab"], spk = 8, tpos = 10, spos = 12, wpe = 24;
  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto u32 = [&](const char* name, int64_t value) { m.keys.push_back({name, static_cast<uint32_t>(value)}); };
  m.keys.push_back({"chatterbox.t3.arch", std::string(gpt2 ? "chatterbox_turbo" : "chatterbox")});
  u32("chatterbox.t3.n_layers", v["layers"]);
  u32("chatterbox.t3.hidden_size", d);
  u32("chatterbox.t3.n_heads", v["heads"]);
  u32("chatterbox.t3.n_kv_heads", v["kv_heads"]);
  u32("chatterbox.t3.head_dim", hd);
  u32("chatterbox.t3.intermediate_size", ff);
  u32("chatterbox.t3.text_vocab_size", tv);
  u32("chatterbox.t3.speech_vocab_size", sv);
  u32("chatterbox.t3.text_pos_emb_size", tpos);
  u32("chatterbox.t3.speech_pos_emb_size", spos);
  u32("chatterbox.t3.speaker_embed_size", spk);
  u32("chatterbox.t3.wpe_max_positions", wpe);
  // Written even with conds=0, which drops the condition tensors but not this key.
  m.keys.push_back({"chatterbox.conds.emotion_adv", 0.25f});
  // The number of tokens is independent of text_vocab: by default 8 names are listed while the
  // embedding has 12 rows.
  if (v["tokens"] > 0) {
    std::vector<std::string> tokens;
    for (int64_t i = 0; i < v["tokens"]; ++i) tokens.push_back(std::string("t").append(std::to_string(i)));
    // Replaces the last name and keeps the count, so of t0 to t7 it is t7 that goes.
    if (v["hf"] != 0) tokens.back() = "[SPACE]";
    m.keys.push_back({"tokenizer.ggml.tokens", tokens});
    std::vector<std::string> merges;
    // Merge i joins "t" and the number i into "ti", which is in the list as long as i is below the
    // token count and hf has not replaced that name.
    for (int64_t i = 0; i < v["merges"]; ++i) merges.push_back(std::string("t ").append(std::to_string(i)));
    if (!merges.empty()) m.keys.push_back({"tokenizer.ggml.merges", merges});
  }
  // Just the tensors flagged as matrices take the requested type. The speaker projection and the
  // perceiver query are two-dimensional but unflagged, so they stay F32.
  auto add = [&](const std::string& name, std::vector<int64_t> shape, bool matrix = false) {
    m.tensors.push_back({name, matrix ? *type : GGML_TYPE_F32, std::move(shape), {}, 0.5f});
  };
  add("t3.text_emb.weight", {d, tv}, true);
  add("t3.speech_emb.weight", {d, sv}, true);
  // This form has a single position table and a head bias, and no text head or conditioning
  // layers. The other form has separate position tables for text and speech.
  if (gpt2) {
    add("t3.wpe.weight", {d, wpe}, true);
    add("t3.output_norm.weight", {d});
    add("t3.output_norm.bias", {d});
    add("t3.speech_head.weight", {d, sv}, true);
    add("t3.speech_head.bias", {sv});
  } else {
    add("t3.text_pos_emb.weight", {d, tpos}, true);
    add("t3.speech_pos_emb.weight", {d, spos}, true);
    add("t3.output_norm.weight", {d});
    add("t3.speech_head.weight", {d, sv}, true);
    add("t3.text_head.weight", {d, tv}, true);
    add("t3.cond.spkr_enc.weight", {spk, d});
    add("t3.cond.spkr_enc.bias", {d});
    // One input to d outputs: the emotion strength is a single number widened to a model vector.
    add("t3.cond.emotion_adv.weight", {1, d});
    add("t3.cond.perceiver.pre_attention_query", {d, 4});
    add("t3.cond.perceiver.attn.norm.weight", {d});
    add("t3.cond.perceiver.attn.norm.bias", {d});
    for (const char* part : {"to_q", "to_k", "to_v", "proj_out"}) {
      add(std::string("t3.cond.perceiver.attn.") + part + ".weight", {d, d}, true);
      add(std::string("t3.cond.perceiver.attn.") + part + ".bias", {d});
    }
  }
  for (int64_t l = 0; l < v["layers"]; ++l) {
    const std::string b = "t3.blk." + std::to_string(l) + ".";
    if (gpt2) {
      add(b + "attn_norm.weight", {d});
      add(b + "attn_norm.bias", {d});
      // Query, key and value lie in one matrix, so its output is 3 * d, 48 by default, and
      // kv_heads has no effect on it.
      add(b + "attn_qkv.weight", {d, 3 * d}, true);
      add(b + "attn_qkv.bias", {3 * d});
      add(b + "attn_output.weight", {d, d}, true);
      add(b + "attn_output.bias", {d});
      add(b + "ffn_norm.weight", {d});
      add(b + "ffn_norm.bias", {d});
      add(b + "ffn_fc.weight", {d, ff}, true);
      add(b + "ffn_fc.bias", {ff});
      add(b + "ffn_proj.weight", {ff, d}, true);
      add(b + "ffn_proj.bias", {d});
    } else {
      add(b + "attn_norm.weight", {d});
      add(b + "attn_q.weight", {d, q}, true);
      add(b + "attn_k.weight", {d, kv}, true);
      add(b + "attn_v.weight", {d, kv}, true);
      // Takes the joined heads back from q to d, so head_dim can change here without d. This
      // form's blocks have no biases.
      add(b + "attn_output.weight", {q, d}, true);
      add(b + "ffn_norm.weight", {d});
      add(b + "ffn_gate.weight", {d, ff}, true);
      add(b + "ffn_up.weight", {d, ff}, true);
      add(b + "ffn_down.weight", {ff, d}, true);
    }
  }
  if (v["conds"] != 0) {
    add("conds.t3.speaker_emb", {spk});
    add("conds.t3.speech_prompt_tokens", {6});
    add("conds.gen.prompt_token", {6});
    // Six frames of 8 features, matching the six entries of prompt_token.
    add("conds.gen.prompt_feat", {8, 6});
    add("conds.gen.embedding", {spk});
  }
  if (v["ve"] != 0) {
    for (int l = 0; l < 3; ++l) {
      const std::string n = std::to_string(l);
      // An LSTM keeps the weights of its four gates in one matrix, hence 4 * spk = 32 outputs. The
      // first layer reads 8 input features and later ones the previous layer's spk values; the two
      // are equal now but mean different things, so changing spk leaves the first at 8.
      add("ve.lstm.weight_ih_l" + n, {l == 0 ? 8 : spk, 4 * spk});
      add("ve.lstm.weight_hh_l" + n, {spk, 4 * spk});
      add("ve.lstm.bias_ih_l" + n, {4 * spk});
      add("ve.lstm.bias_hh_l" + n, {4 * spk});
    }
    add("ve.proj.weight", {spk, spk});
    add("ve.proj.bias", {spk});
  }
  return m;
}

// The text repeats the defaults of the table and of param_str above, so both need the same edit.
static GgufLayoutEntry chatterbox_entry(
    "chatterbox",
    "form=llama layers=2 d=16 heads=2 kv_heads=1 head_dim=8 ff=32 text_vocab=12 speech_vocab=20 tokens=8 merges=2 hf=0 "
    "conds=1 ve=1 type=f32 seed=1: a chatterbox T3 model (form=gpt2: the GPT-2 form)",
    chatterbox_model);

}  // namespace quorle::testing
