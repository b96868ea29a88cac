/*
 * Describes a small kokoro model as metadata keys, token texts and F32 tensors in one GgufModel.
 * Nearly all shapes derive from hidden, while style appears only as a key. The tensors are a
 * selection by name and shape, not a complete network: the bert part, for instance, has an
 * attention query but no key or value. Their value lists are empty, so the stored seed decides the
 * content.
 */
#include "testing/kokoro_model.h"

namespace quorle::testing {

Result<GgufModel> kokoro_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"hidden", 16}, {"style", 8}, {"tokens", 8}, {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  const int64_t h = v["hidden"], s = v["style"];
  if (h < 1 || s < 1) return fail("hidden and style must be at least 1");
  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto u32 = [&](const char* name, int64_t value) { m.keys.push_back({name, static_cast<uint32_t>(value)}); };
  m.keys.push_back({"general.architecture", std::string("kokoro")});
  u32("kokoro.hidden_dim", h);
  u32("kokoro.style_dim", s);
  u32("kokoro.n_token", v["tokens"]);
  u32("kokoro.vocab_size", v["tokens"]);
  u32("kokoro.plbert.hidden_size", h);
  u32("kokoro.plbert.num_hidden_layers", 1);
  // The same 2 * h is the output width of bert.ffn_up.weight.
  u32("kokoro.plbert.intermediate_size", 2 * h);
  m.keys.push_back({"kokoro.istft.upsample_rates", std::vector<int32_t>{4, 2}});
  // Each kernel is twice its upsample rate, and the first, 8, is also the kernel size of
  // dec.gen.ups.0.weight.
  m.keys.push_back({"kokoro.istft.upsample_kernel_sizes", std::vector<int32_t>{8, 4}});
  m.keys.push_back({"kokoro.istft.resblock_kernel_sizes", std::vector<int32_t>{3, 5}});
  m.keys.push_back({"kokoro.istft.resblock_dilation_sizes", std::vector<int32_t>{1, 3, 1, 3}});
  std::vector<std::string> tokens(static_cast<size_t>(v["tokens"]));
  // Entry 0 is empty and the others are single letters from b on, so 8 tokens end at h. Index 26
  // wraps to a, and from 27 on the letters repeat.
  for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = i == 0 ? "" : std::string(1, static_cast<char>('a' + i % 26));
  m.keys.push_back({"tokenizer.ggml.tokens", tokens});
  auto add = [&](const char* name, std::vector<int64_t> shape) {
    m.tensors.push_back({name, GGML_TYPE_F32, std::move(shape), {}, 0.5f});
  };
  // One row more than the token count, 9 for 8 tokens, as in text_enc.embd.weight.
  add("bert.embd.tok.weight", {h, v["tokens"] + 1});
  add("bert.embd_proj.weight", {h, h});
  add("bert.attn_q.weight", {h, h});
  add("bert.attn_q.bias", {h});
  add("bert.ffn_up.weight", {h, 2 * h});
  add("bert.pooler.weight", {h, h});
  add("bert_proj.weight", {h, h});
  add("bert_proj.bias", {h});
  add("text_enc.embd.weight", {h, v["tokens"] + 1});
  add("text_enc.cnn.0.conv.weight", {5, h, h});
  // An LSTM stacks the weights of its four gates in one matrix, hence 4 * h.
  add("text_enc.lstm.weight_ih_l0", {h, 4 * h});
  add("text_enc.lstm.weight_ih_l0_reverse", {h, 4 * h});
  add("pred.F0_proj.weight", {1, h, 1});
  add("pred.N_proj.weight", {1, h, 1});
  add("pred.text_enc.lstm.weight_hh_l0", {h, 4 * h});
  add("dec.gen.conv_post.weight", {7, h, 22});
  add("dec.gen.ups.0.weight", {8, h, h});
  return m;
}

static GgufLayoutEntry kokoro_entry("kokoro", "hidden=16 style=8 tokens=8 seed=1: a small kokoro synthesis model",
                                    kokoro_model);

}  // namespace quorle::testing
