#pragma once
// The double-precision moonshine decoder both moonshine families are checked against:
// token rows from "decoder.embed_tokens.weight", pre-norm layers (LayerNorm without bias) of
// causal self-attention with normal-mode rotation of the first `rot` values of each head at
// positions 0..., cross-attention over the encoder rows, and the gated feed-forward (value
// half first, SiLU of the gate half); a final norm and "decoder.output.weight" (the
// embedding when the map has none). Feed-forward biases are added where the map has them.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testing/reference_ops.h"

namespace quorle::testing::ref {

struct MoonshineDecoderShape {
  int layers = 1, heads = 1, kv_heads = 1, head_dim = 1, rot = 0, ff = 1;
  double eps = 1e-5, base = 10000.0;
};

// Logits of every position of `ids`; `enc` holds the rows the cross keys and values are
// taken from (after any positions or projection).
Mat moonshine_decoder_logits(const std::map<std::string, Vec>& w, const MoonshineDecoderShape& s, const Mat& enc,
                             const std::vector<int32_t>& ids);

// The largest difference of `got` from `want`, relative to want's largest magnitude (at
// least 1); infinite when `got` holds a value that is not finite.
double rel_diff(const float* got, const Vec& want);

// The largest difference between a cache of `heads` heads ([head_dim, rows, heads] floats,
// one head's rows consecutive) and rows of heads·head_dim values.
double cache_rows_diff(const std::vector<float>& got, const Mat& want, int heads, int head_dim);

}  // namespace quorle::testing::ref
