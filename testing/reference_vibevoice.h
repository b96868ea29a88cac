#pragma once
// Double-precision vibevoice pieces: the causal convolutions and ConvNeXt-style blocks of
// the speech encoders, the connectors, and the language model's weights under the names
// the shared decoder reference reads. Where ggml rounds to half precision (the inputs and
// kernels of its convolutions, the GELU table) the reference rounds the same values, so a
// comparison checks the graph and not the rounding.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testing/reference_ops.h"

namespace quorle::testing::ref {

// Channels × frames of an encoder ("at_enc", "st_enc") over the samples.
Mat vibevoice_encoder(const std::map<std::string, Vec>& w, const std::string& prefix, const std::vector<float>& samples,
                      int stages, const std::vector<int32_t>& ratios, const std::vector<int32_t>& depths);
// Frames × d of a connector over channels × frames.
Mat vibevoice_connector(const std::map<std::string, Vec>& w, const std::string& prefix, const Mat& channels);
// The "lm." tensors renamed for decoder_layers / decoder_logits ("blk.N.attn_q.weight" ...).
std::map<std::string, Vec> vibevoice_decoder_weights(const std::map<std::string, Vec>& w);

}  // namespace quorle::testing::ref
