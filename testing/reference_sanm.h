#pragma once
// Double-precision forms of the SANM pieces for engine tests: the block, the two stacks,
// paraformer's decoder and the CIF firing weights, over weights read by ref::read_weights.
// Rows are frames; tensor names as the families' files hold them.

#include <string>

#include "testing/reference_ops.h"

namespace quorle::testing::ref {

using Weights = std::map<std::string, Vec>;

// One SANM block named PREFIX + suffix ("sensevoice.enc.blk.0."), eps 1e-5.
Mat sanm_block(const Weights& w, const std::string& prefix, const Mat& x, int heads, int kernel, bool residual);
// x0 × sqrt(d_model) + pe, the blocks of `prefix` + "blk.N.", the after-norm after block
// n_base − 1 and the tp-norm at the end.
Mat sanm_scaled_stack(const Weights& w, const std::string& prefix, const Mat& x0, const Mat& pe, int d_model, int heads,
                      int kernel, int n_base, int n_tp);
// Paraformer's encoder: stage 0 without residuals, stage 1 with them, the after-norm.
Mat paraformer_encoder(const Weights& w, const Mat& x, int n0, int n1, int heads, int kernel);
// Paraformer's decoder over the token embeddings and encoder frames: the logits rows.
Mat paraformer_decoder(const Weights& w, const Mat& embeds, const Mat& enc, int n_dec, int heads);
// The sinusoid position rows 1..rows of `width` columns (sin in the first half, cos in
// the second, inverse frequencies 10000^(-i / (half - 1))).
Mat sanm_positions(int width, int rows);
// funasr's audio adaptor over the encoder rows: two linears around a ReLU, then
// "funasr.adaptor.blk.N." blocks (LayerNorm 1e-12, 8-head full attention, ReLU
// feed-forward, both residual). Biases absent from the map are skipped.
Mat funasr_adaptor(const Weights& w, const Mat& enc, int n_layers);
// The CIF firing weight of every encoder frame.
Vec cif_alphas(const Weights& w, const Mat& enc);

}  // namespace quorle::testing::ref
