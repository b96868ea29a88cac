#pragma once
// Convolutions over time on frames kept as columns ([C, T], channels fastest). A kernel's
// window over such frames is one run of K·C values, and the windows of stride s start every
// s·C values: an overlapping view the f32 product reads through its column stride, so a
// convolution is one product with no im2col copy. The passes between the products (bias,
// residual sum, ELU and the zero frames a padded convolution needs) are one fused pass.
// Graph building only, apart from the load-time repacking of the weights.

#include <ggml-backend.h>
#include <ggml.h>

#include <vector>

// Convolution weights repacked once for that product: [K, C_in, C_out] (f32 or f16, kernel
// fastest, as files keep them) to [C_in, K, C_out] f32. Owns the repacked tensors.
struct core_conv_pack {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};

// Replaces every *w (a 3-d f32 or f16 tensor) by its repacked copy. False, with nothing
// replaced, when a tensor is of another type or the buffer cannot be had.
bool core_conv_pack_weights(core_conv_pack& pack, ggml_backend_buffer_type_t buft,
                            const std::vector<ggml_tensor**>& weights);
void core_conv_pack_free(core_conv_pack& pack);

// x [C_in, T] (contiguous) with repacked w [C_in, K, C_out]: [C_out, (T − K)/stride + 1],
// the outputs whose windows start at frames 0, stride, 2·stride …; padding is the caller's
// (T ≥ K).
ggml_tensor* core_conv1d_cols(ggml_context* c, ggml_tensor* w, ggml_tensor* x, int stride);

// One pass over [C, T] frames: f((a + a_bias) + (r + r_bias)), f ELU or the identity, with
// `front` zero frames before and `back` after: [C, front + T + back]. The biases are [C]
// (the same for every frame), r is [C, T]; a_bias, r and r_bias may be null. CPU only.
ggml_tensor* core_frames_sum_elu_pad(ggml_context* c, ggml_tensor* a, ggml_tensor* a_bias, ggml_tensor* r,
                                     ggml_tensor* r_bias, bool elu, int front, int back);
