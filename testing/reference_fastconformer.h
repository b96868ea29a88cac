#pragma once
// Double-precision forward pieces of the FastConformer encoders (standardised log-mel
// front end, the eight-fold convolution subsampling, conformer blocks with relative-position
// attention and an unfolded batch norm), for the families whose tensor names differ.

#include <map>
#include <string>
#include <vector>

#include "testing/reference_ops.h"

namespace quorle::testing::ref {

using Weights = std::map<std::string, Vec>;

// Pre-emphasis 0.97, zero-padded centred frames of n_fft with the window in the middle,
// power spectrum, mel rows (fb: n_mels rows of n_fft/2 + 1), ln(v + 2^-24), the last frame
// dropped unless asked otherwise, then each bin standardised over the frames (deviation with n − 1).
Mat fastconformer_mel(const Vec& fb, const Vec& window, const std::vector<float>& pcm, int n_mels, int n_fft, int hop,
                      bool drop_last = true);

// PREFIX + "conv.0" (full 3×3, stride 2), "conv.2" (depthwise, stride 2), "conv.3" (full 1×1),
// "conv.5" (depthwise, stride 2), "conv.6" (full 1×1), ReLU after the full ones, then the
// features of each frame channel-major and PREFIX + "out". mel: T rows of n_mels.
Mat fastconformer_subsampling(const Weights& w, const std::string& prefix, const Mat& mel, int C);

// 2T − 1 rows of d: row r for position T − 1 − r, sin/cos pairs at P · 10000^(−j/d).
Mat rel_pos_rows(int d, int T);

// Per head: softmax over keys j of ((q_i + u)·k_j + (q_i + v)·p[T − 1 − i + j]) / √head_dim.
// With f16_position the position term, scaled, is rounded to f16 first.
Mat rel_pos_attention(const Mat& q, const Mat& k, const Mat& v, const Mat& p, const Vec& u, const Vec& bv, int H,
                      bool f16_position);

// The tensor names of one conformer layer, all under the layer's prefix. Linear names
// without ".weight"/".bias" (an absent bias is skipped); the four batch-norm names whole.
struct ConformerNames {
  std::string ff1_norm, ff1_up, ff1_down, attn_norm, q, k, v, out, pos, pos_u, pos_v, conv_norm, pw1, dw, bn_w, bn_b,
      bn_mean, bn_var, pw2, ff2_norm, ff2_up, ff2_down, out_norm;
};
// One block on h (T rows of d): half feed-forward, attention, convolution module with the
// batch norm from the stored statistics, half feed-forward, final norm.
void conformer_block(Mat& h, const Weights& w, const std::string& prefix, const ConformerNames& n, const Mat& pos,
                     int H, int K, bool f16_position);

// The engine's own tensor names ("encoder.layers.N." + these).
extern const ConformerNames kFastConformerNames;

// Subsampling ("encoder.pre."), √d scaling when asked, then `layers` blocks; gives T′ rows of d.
Mat fastconformer_encoder(const Weights& w, const Mat& mel, int C, int d, int H, int K, int layers, bool xscaling);

}  // namespace quorle::testing::ref
