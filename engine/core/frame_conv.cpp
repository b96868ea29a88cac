/*
 * Rearranges convolution kernels once into the order in which the input frames lie in memory, then
 * expresses each convolution as a single matrix product over overlapping runs of frames. The
 * record owns both the context and the buffer of the rearranged tensors, so it must outlive every
 * graph that uses them.
 */
#include "engine/core/frame_conv.h"

#include <ggml-cpu.h>

#include <cstring>

bool core_frame_kernels_make(const std::vector<const ggml_tensor*>& kernels, core_frame_kernels& out) {
  core_frame_kernels_release(out);
  // no_alloc is set: the context holds tensor headers alone, and their data comes from the CPU
  // buffer allocated below.
  ggml_init_params p{(kernels.size() + 1) * ggml_tensor_overhead(), nullptr, true};
  out.ctx = ggml_init(p);
  if (out.ctx == nullptr) return false;
  for (const ggml_tensor* k : kernels) {
    if (k->type != GGML_TYPE_F32 && k->type != GGML_TYPE_F16) {
      core_frame_kernels_release(out);
      return false;
    }
    out.tensors.push_back(ggml_new_tensor_2d(out.ctx, k->type, k->ne[0] * k->ne[1], k->ne[2]));
  }
  out.buffer = ggml_backend_alloc_ctx_tensors_from_buft(out.ctx, ggml_backend_cpu_buffer_type());
  if (out.buffer == nullptr) {
    core_frame_kernels_release(out);
    return false;
  }
  for (size_t i = 0; i < kernels.size(); ++i) {
    const ggml_tensor* k = kernels[i];
    const int64_t K = k->ne[0], C = k->ne[1], O = k->ne[2];
    const size_t e = ggml_type_size(k->type);
    std::vector<char> from(ggml_nbytes(k)), to(from.size());
    ggml_backend_tensor_get(k, from.data(), 0, from.size());
    // With K = 3 and C = 2, the value at o = 0, c = 1, j = 1 moves from index (0·2 + 1)·3 + 1 = 4
    // to (0·3 + 1)·2 + 1 = 3.
    for (int64_t o = 0; o < O; ++o)
      for (int64_t c = 0; c < C; ++c)
        for (int64_t j = 0; j < K; ++j)
          std::memcpy(to.data() + ((o * K + j) * C + c) * e, from.data() + ((o * C + c) * K + j) * e, e);
    ggml_backend_tensor_set(out.tensors[i], to.data(), 0, to.size());
  }
  return true;
}

void core_frame_kernels_release(core_frame_kernels& k) {
  if (k.buffer) ggml_backend_buffer_free(k.buffer);
  if (k.ctx) ggml_free(k.ctx);
  k = core_frame_kernels{};
}

ggml_tensor* core_frame_conv(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int K, int stride) {
  const int64_t C = x->ne[0], T = (x->ne[1] - K) / stride + 1;
  // Columns start stride frames apart but span K, so with K = 3 and stride = 1 neighbouring
  // columns share two frames.
  ggml_tensor* cols = ggml_view_2d(ctx, x, C * K, T, static_cast<size_t>(stride) * x->nb[1], 0);
  return ggml_mul_mat(ctx, kernel, ggml_cont(ctx, cols));
}
