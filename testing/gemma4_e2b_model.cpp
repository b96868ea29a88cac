/*
 * Builds a synthetic audio encoder and decoder as a GgufModel, with shapes taken from the
 * parameters and either random weights or a decoder set by hand to recite a text. Small lambdas
 * append keys and tensors to the one model, and the encoder, the embeddings and the decoder layers
 * are added in turn. Most matrices are left without values and filled later by the writer, while
 * norm weights are drawn here from one shared generator, so their order matters. In the hand-set
 * case a chain of token ids links the embedding, the first feed-forward and the final norm. The
 * layout is registered by a static entry at the end.
 */
#include "testing/gemma4_e2b_model.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "engine/core/bpe.h"

namespace quorle::testing {
namespace {

// Fixed sizes that no parameter changes: the width each decoder layer has in the per-layer
// embedding, and the input bands from which the audio projection's width is worked out.
constexpr int64_t kPle = 256, kBands = 128;

// Norm weights multiply a whole channel, so values from 0.8 up to 1.2 vary them without wiping out
// or flipping one. The generator is shared by successive calls: adding or moving a norm changes
// the values of those after it.
std::vector<float> near_one(int64_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(0.8f, 1.2f);
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) x = u(rng);
  return v;
}

// Output length of a convolution with kernel 3, stride 2 and one cell of padding on both sides:
// 128 gives 127 / 2 + 1 = 64, and 64 gives 32.
int64_t halved(int64_t n) { return (n + 2 - 3) / 2 + 1; }

}  // namespace

Result<GgufModel> gemma4_e2b_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"audio_layers", 1},
                                 {"audio_d", 16},
                                 {"audio_heads", 2},
                                 {"audio_ff", 32},
                                 {"chunk", 4},
                                 {"context", 5},
                                 {"channels", 4},
                                 {"layers", 3},
                                 {"d", 16},
                                 {"heads", 2},
                                 {"kv_heads", 1},
                                 {"head_dim", 8},
                                 {"global_head_dim", 16},
                                 {"ff", 32},
                                 {"shared", 1},
                                 {"full_every", 2},
                                 {"vocab", 300},
                                 {"ple", 1},
                                 {"mask", 1},
                                 {"clip", 1},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  const int64_t W = v["audio_d"], ah = v["audio_heads"], aff = v["audio_ff"], ch = v["channels"];
  const int64_t D = v["d"], H = v["heads"], KV = v["kv_heads"], hd = v["head_dim"], ghd = v["global_head_dim"];
  const int64_t NL = v["layers"], ff = v["ff"], V = v["vocab"], shared = v["shared"];
  // Checked before the divisions and shapes below: the audio width is split evenly over its heads,
  // and the query heads evenly over the key and value heads.
  if (W < 2 || ah < 1 || W % ah != 0 || D < 1 || H < 1 || KV < 1 || H % KV != 0 || hd < 2 || ghd < 2 || ch < 1 ||
      aff < 1 || ff < 1 || v["chunk"] < 1 || v["context"] < 1)
    return fail("widths must be positive multiples of their head counts");
  // 11 named tokens, 256 byte tokens and 3 merged ones make 270; a smaller vocab would give
  // embedding rows for fewer tokens than the list holds.
  if (V < 270) return fail("vocab: the fixed tokens need at least 270 ids");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  auto audio_type = parse_ggml_type(param_str(p, "audio_type", "f32"));
  if (!audio_type) return fail(audio_type.error());
  auto softcap = param_float(p, "softcap", 30.0f);
  if (!softcap) return fail(softcap.error());
  auto cap = param_float(p, "cap", 50.0f);
  if (!cap) return fail(cap.error());
  const std::string chain_text = param_str(p, "chain", "");
  // An empty text counts as no chain and leaves the decoder random.
  const bool hand_set = !chain_text.empty();

  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  std::mt19937 rng(static_cast<unsigned>(v["seed"]) + 17u);
  auto key = [&](const char* name, int64_t value) { m.keys.push_back({name, static_cast<uint32_t>(value)}); };
  auto fkey = [&](const char* name, float value) { m.keys.push_back({name, value}); };
  m.keys.push_back({"general.architecture", std::string("gemma4e2b")});
  key("gemma4e2b.audio.hidden_size", W);
  key("gemma4e2b.audio.num_layers", v["audio_layers"]);
  key("gemma4e2b.audio.num_heads", ah);
  key("gemma4e2b.audio.chunk_size", v["chunk"]);
  key("gemma4e2b.audio.context_left", v["context"]);
  fkey("gemma4e2b.audio.residual_weight", 0.5f);
  fkey("gemma4e2b.audio.attention_logit_cap", *cap);
  key("gemma4e2b.llm.hidden_size", D);
  key("gemma4e2b.llm.num_layers", NL);
  key("gemma4e2b.llm.num_heads", H);
  key("gemma4e2b.llm.num_kv_heads", KV);
  key("gemma4e2b.llm.head_dim", hd);
  if (v["mask"] != 0) key("gemma4e2b.llm.global_head_dim", ghd);
  key("gemma4e2b.llm.vocab_size", V);
  key("gemma4e2b.llm.max_position_embeddings", 131072);
  key("gemma4e2b.llm.num_kv_shared_layers", shared);
  fkey("gemma4e2b.llm.rope_theta", 10000.0f);
  fkey("gemma4e2b.llm.rope_theta_full", 1000000.0f);
  fkey("gemma4e2b.llm.partial_rotary_factor", 0.25f);
  fkey("gemma4e2b.llm.final_logit_softcapping", *softcap);
  fkey("gemma4e2b.llm.rms_norm_eps", 1e-6f);
  // Raises full_every=0 to 1, which avoids a remainder by zero and makes every layer full.
  const int64_t every = std::max<int64_t>(v["full_every"], 1);
  std::vector<int32_t> full(static_cast<size_t>(NL));
  // The last layer of each group is the full one: with 3 layers and full_every=2 the mask is 0, 1,
  // 0.
  for (int64_t i = 0; i < NL; ++i) full[static_cast<size_t>(i)] = i % every == every - 1 ? 1 : 0;
  // Leaving the key out does not change the model: the same mask still picks the head widths of
  // the tensors below.
  if (v["mask"] != 0) m.keys.push_back({"gemma4e2b.llm.layer_full_mask", full});

  // Position is id here. The newline must stay at 10 and the turn end at 4, as the chain uses
  // those numbers, and the list must hold exactly kGemmaFirstByte entries so that byte b lands on
  // id 11 + b; "h" (104) is 115.
  std::vector<std::string> tokens = {"<pad>",    "<eos>",    "<bos>", "<|turn>", "<turn|>", "<|audio|>",
                                     "<|audio>", "<audio|>", "user",  "model",   "\n"};
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    tokens.push_back(core_bpe_byte_encode(&c, 1));
  }
  for (const char* t : {"Ġt", "he", "Ġthe"}) tokens.push_back(t);
  while (static_cast<int64_t>(tokens.size()) < V) tokens.push_back("<unused" + std::to_string(tokens.size()) + ">");
  m.keys.push_back({"tokenizer.ggml.tokens", tokens});
  // Order is rank, and the third merge joins the results of the first two. The joined texts must
  // be in the token list above.
  m.keys.push_back({"tokenizer.ggml.merges", std::vector<std::string>{"Ġ t", "h e", "Ġt he"}});

  // Empty values tell the writer to draw random numbers within plus or minus scale; when values
  // are given, scale has no effect.
  auto add = [&](const std::string& name, std::vector<int64_t> shape, ggml_type t, std::vector<float> values,
                 float scale) {
    m.tensors.push_back({name, t, std::move(shape), std::move(values), scale});
  };
  auto norm = [&](const std::string& name, int64_t n) { add(name, {n}, GGML_TYPE_F32, near_one(n, rng), 1.0f); };
  // The input width comes first because the first dimension is the row length. Dividing by its
  // square root keeps the size of a product roughly the same for narrow and wide models.
  auto mat = [&](const std::string& name, int64_t in, int64_t out, ggml_type t) {
    add(name, {in, out}, t, {}, 1.0f / std::sqrt(static_cast<float>(in)));
  };
  auto scalar = [&](const std::string& name, float value) { add(name, {1}, GGML_TYPE_F32, {value}, 1.0f); };
  // Adds the four limits of one product's input and output ranges, or nothing with clip=0.
  auto clip = [&](const std::string& base) {
    if (v["clip"] == 0) return;
    scalar(base + ".input_min", -1.0f);
    scalar(base + ".input_max", 1.0f);
    scalar(base + ".output_min", -0.8f);
    scalar(base + ".output_max", 0.8f);
  };

  const ggml_type at = *audio_type;
  add("audio.subsample.conv0.weight", {3, 3, 1, ch}, GGML_TYPE_F32, {}, 0.5f);
  norm("audio.subsample.norm0.weight", ch);
  add("audio.subsample.conv1.weight", {3, 3, ch, ch}, GGML_TYPE_F32, {}, 0.5f / std::sqrt(static_cast<float>(ch)));
  norm("audio.subsample.norm1.weight", ch);
  // Two halvings leave 32 of the 128 bands, and the channels are laid side by side: 4 channels
  // give an input width of 128.
  mat("audio.subsample.input_proj.weight", ch * halved(halved(kBands)), W, at);
  for (int64_t i = 0; i < v["audio_layers"]; ++i) {
    const std::string b = "audio.layers." + std::to_string(i) + ".";
    for (const char* f : {"ffn1", "ffn2"}) {
      norm(b + f + ".pre_ln.weight", W);
      mat(b + f + ".up.weight", W, aff, at);
      mat(b + f + ".down.weight", aff, W, at);
      norm(b + f + ".post_ln.weight", W);
    }
    clip(b + "ffn1.up");
    norm(b + "attn_pre_ln.weight", W);
    for (const char* x : {"q", "k", "v", "o"}) mat(b + "attn." + x + ".weight", W, W, at);
    clip(b + "attn.q");
    clip(b + "attn.o");
    // One value for each dimension inside a head, so 16 / 2 = 8 with the defaults.
    add(b + "attn.per_dim_scale", {W / ah}, GGML_TYPE_F32, {}, 1.0f);
    mat(b + "attn.rel_k.weight", W, W, at);
    norm(b + "attn_post_ln.weight", W);
    norm(b + "conv.pre_ln.weight", W);
    mat(b + "conv.gate_proj.weight", W, 2 * W, at);
    clip(b + "conv.gate_proj");
    // A kernel of five steps for each of the W channels; the middle dimension of 1 means channels
    // are not mixed.
    add(b + "conv.dw_conv.weight", {5, 1, W}, GGML_TYPE_F32, {}, 0.5f);
    norm(b + "conv.conv_ln.weight", W);
    mat(b + "conv.out_proj.weight", W, W, at);
    norm(b + "out_ln.weight", W);
  }
  mat("audio.output_proj.weight", W, W, at);
  add("audio.output_proj.bias", {W}, GGML_TYPE_F32, {}, 0.1f);
  mat("audio.embed_proj.weight", W, D, at);

  // the hand-set chain: "\n" (the prompt's last token), the bytes of the text, "<turn|>"
  std::vector<int32_t> chain;
  if (hand_set) {
    chain.push_back(10);
    // The loop variable is unsigned so that bytes from 128 up, as in UTF-8 text, do not become
    // negative offsets. The text is chained byte by byte and the merges are not applied.
    for (unsigned char c : chain_text) chain.push_back(kGemmaFirstByte + c);
    chain.push_back(4);
    // A place in the chain takes its own embedding dimension, and a step takes its own
    // feed-forward unit. With d=16 the text can have 14 bytes, as the newline and the turn end
    // take two places.
    if (static_cast<int64_t>(chain.size()) > std::min(D, ff)) return fail("chain: more tokens than d or ff");
  }
  // A hand-set decoder ignores the type parameter and stays f32, so its ones and zeros are stored
  // exactly.
  const ggml_type lt = hand_set ? GGML_TYPE_F32 : *type;
  std::vector<float> embed;
  if (hand_set) {
    embed.assign(static_cast<size_t>(D * V), 0.0f);
    // Puts a one at the token's row and the column of its place in the chain: "h" as the first
    // byte of the text has id 115 and place 1, so with d=16 the index is 115 * 16 + 1 = 1841.
    for (size_t i = 0; i < chain.size(); ++i) embed[static_cast<size_t>(chain[i] * D) + i] = 1.0f;
  }
  add("llm.embed_tokens.weight", {D, V}, lt, embed, 1.0f);
  if (v["ple"] != 0) {
    add("llm.embed_tokens_per_layer.weight", {kPle * NL, V}, lt, {}, 0.5f);
    mat("llm.per_layer_model_projection.weight", D, kPle * NL, lt);
    norm("llm.per_layer_projection_norm.weight", kPle);
  }
  norm("llm.norm.weight", D);
  // Replaces the values of the norm just added, so no tensor may be added between the two lines. A
  // weight of 8 widens the gap between the wanted token's score and the rest.
  if (hand_set) m.tensors.back().values.assign(static_cast<size_t>(D), 8.0f);
  auto zeros = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); };
  for (int64_t i = 0; i < NL; ++i) {
    const std::string b = "llm.layers." + std::to_string(i) + ".";
    const int64_t h = full[static_cast<size_t>(i)] ? ghd : hd;
    // a trailing shared layer reads the cache of the last earlier layer of its kind, when there is one
    bool own = i < NL - shared || shared >= NL;
    // With 3 layers, one shared and the mask 0, 1, 0, layer 2 finds layer 0 of its own kind and
    // goes without key and value weights. If no earlier unshared layer has the same kind, it keeps
    // its own.
    if (!own) {
      own = true;
      for (int64_t j = 0; j < NL - shared; ++j)
        if (full[static_cast<size_t>(j)] == full[static_cast<size_t>(i)]) own = false;
    }
    norm(b + "attn_norm.weight", D);
    mat(b + "attn.q.weight", D, H * h, lt);
    if (own) {
      mat(b + "attn.k.weight", D, KV * h, lt);
      mat(b + "attn.v.weight", D, KV * h, lt);
    }
    // Zero output weights make attention add nothing, so the hand-set answer depends on the
    // current token and not on the audio or the earlier text.
    add(b + "attn.o_proj.weight", {H * h, D}, lt, hand_set ? zeros(H * h * D) : std::vector<float>{},
        1.0f / std::sqrt(static_cast<float>(H * h)));
    norm(b + "attn.q_norm.weight", h);
    norm(b + "attn.k_norm.weight", h);
    norm(b + "post_attn_norm.weight", D);
    norm(b + "pre_ffn_norm.weight", D);
    std::vector<float> gate, up, down;
    if (hand_set) {
      gate = zeros(D * ff);
      up = zeros(D * ff);
      down = zeros(ff * D);
      // One layer takes the step. If later layers had the same weights, they would move the state
      // on again and skip tokens.
      if (i == 0) {
        for (size_t k = 0; k + 1 < chain.size(); ++k) {
          // Unit k reads dimension k through both gate and up, and its output goes to dimension k
          // + 1. The down matrix has rows of length ff, hence the other stride. For k = 1 the
          // first byte of the text leads to place 2. The last token has no successor, so the loop
          // stops before it.
          gate[k * static_cast<size_t>(D) + k] = 1.0f;
          up[k * static_cast<size_t>(D) + k] = 1.0f;
          down[(k + 1) * static_cast<size_t>(ff) + k] = 1.0f;
        }
      }
    }
    add(b + "ffn.gate.weight", {D, ff}, lt, gate, 1.0f / std::sqrt(static_cast<float>(D)));
    add(b + "ffn.up.weight", {D, ff}, lt, up, 1.0f / std::sqrt(static_cast<float>(D)));
    add(b + "ffn.down.weight", {ff, D}, lt, down, 1.0f / std::sqrt(static_cast<float>(ff)));
    norm(b + "post_ffn_norm.weight", D);
    // A weight of 4 lifts the next token's dimension above the current token's own embedding,
    // which the residual path still carries. In later layers the feed-forward output is zero, so
    // the weight has no effect there.
    if (hand_set) m.tensors.back().values.assign(static_cast<size_t>(D), 4.0f);
    if (v["ple"] != 0) {
      mat(b + "ple_gate.weight", D, kPle, lt);
      // Zero here cancels the per-layer embeddings, whose table stays random even in a hand-set
      // model.
      add(b + "ple_proj.weight", {kPle, D}, lt, hand_set ? zeros(kPle * D) : std::vector<float>{},
          1.0f / std::sqrt(static_cast<float>(kPle)));
      norm(b + "post_ple_norm.weight", D);
    }
    // 1 leaves the hand-set state unscaled; 0.9 gives random models a factor whose omission would
    // show in the results.
    scalar(b + "layer_scalar", hand_set ? 1.0f : 0.9f);
  }
  return m;
}

// Registers the builder at static initialization. The defaults in the text are a copy and must
// follow those in the function.
static GgufLayoutEntry gemma4_e2b_entry(
    "gemma4_e2b",
    "audio_layers=1 audio_d=16 audio_heads=2 audio_ff=32 chunk=4 context=5 channels=4 layers=3 d=16 heads=2 "
    "kv_heads=1 head_dim=8 global_head_dim=16 ff=32 shared=1 full_every=2 vocab=300 ple=1 mask=1 clip=1 softcap=30 "
    "cap=50 "
    "type=f32 audio_type=f32 chain=TEXT seed=1: a gemma4-e2b model; with chain=TEXT it answers TEXT",
    gemma4_e2b_model);

}  // namespace quorle::testing
