/*
 * Appends the tensors of a small decoder to a model, in one of two modes picked by whether the
 * chain is empty. Each tensor goes through one local helper, where an empty value list leaves the
 * contents to the seeded random fill at the given scale. The chain checks run before the first
 * append, so a failure leaves the model as it was.
 */
#include "testing/decoder_layout.h"

#include <cmath>
#include <string>

namespace quorle::testing {

Result<void> add_decoder_tensors(GgufModel& m, const DecoderLayout& l, const std::vector<int32_t>& chain, float s) {
  const int64_t d = l.d, V = l.vocab, hd = l.head_dim, ff = l.ff;
  const bool hand_set = !chain.empty();
  if (hand_set) {
    if (static_cast<int64_t>(chain.size()) - 1 > d) return fail("chain: more tokens than d dimensions");
    // The last id is left out of the comparison because it gets no embedding row here, so it may
    // repeat an earlier one: 5, 9, 5 is accepted and makes a loop.
    for (size_t i = 0; i + 1 < chain.size(); ++i)
      for (size_t j = i + 1; j + 1 < chain.size(); ++j)
        if (chain[i] == chain[j]) return fail("chain: a token may appear only once (after the prompt's last token)");
  }
  auto add = [&](const std::string& name, std::vector<int64_t> shape, ggml_type t, std::vector<float> values,
                 float scale) { m.tensors.push_back({name, t, std::move(shape), std::move(values), scale}); };
  auto ones = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 1.0f); };
  auto zeros = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); };
  auto inv_sqrt = [](int64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); };

  std::vector<float> embd, out;
  if (hand_set) {
    embd = zeros(d * V);
    out = zeros(d * V);
    // Step i owns dimension i. For chain 5, 9 with d=16, embd[80] and out[144] are set: token 5
    // lights dimension 0, and output row 9 answers to it with s.
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
      embd[static_cast<size_t>(chain[i] * d) + i] = 1.0f;
      out[static_cast<size_t>(chain[i + 1] * d) + i] = s;
    }
  }
  // Hand-set values stay F32 whatever type was asked for, so the ones and zeros are stored
  // exactly.
  add("token_embd.weight", {d, V}, hand_set ? GGML_TYPE_F32 : l.type, embd, 1.0f);
  for (int64_t i = 0; i < l.layers; ++i) {
    const std::string b = "blk." + std::to_string(i) + ".";
    add(b + "attn_norm.weight", {d}, GGML_TYPE_F32, ones(d), 1.0f);
    add(b + "attn_q.weight", {d, l.heads * hd}, l.type, {}, inv_sqrt(d));
    add(b + "attn_k.weight", {d, l.kv_heads * hd}, l.type, {}, inv_sqrt(d));
    add(b + "attn_v.weight", {d, l.kv_heads * hd}, l.type, {}, inv_sqrt(d));
    add(b + "attn_output.weight", {l.heads * hd, d}, l.type, hand_set ? zeros(l.heads * hd * d) : std::vector<float>{},
        inv_sqrt(l.heads * hd));
    if (l.qk_norms) {
      add(b + "attn_q_norm.weight", {hd}, GGML_TYPE_F32, ones(hd), 1.0f);
      add(b + "attn_k_norm.weight", {hd}, GGML_TYPE_F32, ones(hd), 1.0f);
    }
    add(b + "ffn_norm.weight", {d}, GGML_TYPE_F32, ones(d), 1.0f);
    add(b + "ffn_gate.weight", {d, ff}, l.type, {}, inv_sqrt(d));
    add(b + "ffn_up.weight", {d, ff}, l.type, {}, inv_sqrt(d));
    add(b + "ffn_down.weight", {ff, d}, l.type, hand_set ? zeros(ff * d) : std::vector<float>{}, inv_sqrt(ff));
  }
  add("output_norm.weight", {d}, GGML_TYPE_F32, ones(d), 1.0f);
  add("output.weight", {d, V}, hand_set ? GGML_TYPE_F32 : l.type, out, inv_sqrt(d));
  return {};
}

}  // namespace quorle::testing
