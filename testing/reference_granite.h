#pragma once
// The granite conformer encoder in plain double precision, as granite-speech and
// granite-nle run it: input projection, layers of half feed-forward, block-local attention
// (with the relative-position table when asked), convolution module with the batch norm from
// its stored statistics, half feed-forward and post norm, and the self-conditioning CTC step
// after one layer. Tensor names as the files hold them ("enc.input.weight", "enc.blk.N.").

#include <map>
#include <string>
#include <vector>

#include "testing/reference_ops.h"

namespace quorle::testing::ref {

struct GraniteEncoderShape {
  int layers = 2, d = 16, heads = 2, C = 4, max_pos = 8, kernel = 5;
  bool rel = true;
  std::vector<int> taken;             // entries: 0 the input projection, L layer L's output
  int self_cond_layer = 0;            // 1-based; 0 none
  bool take_after_self_cond = false;  // an entry naming that layer takes x after the step
  bool append_final = true;
};

struct GraniteEncoderOut {
  Mat output;        // the entries' rows side by side (and the final one when appended)
  Mat final_hidden;  // x after the last layer
  Mat mid_probs;     // the self-conditioning step's softmax (empty without it)
};

GraniteEncoderOut granite_encoder(const std::map<std::string, Vec>& w, const Mat& features,
                                  const GraniteEncoderShape& s);

}  // namespace quorle::testing::ref
