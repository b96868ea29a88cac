#pragma once
// Unpadded convolutions over frames whose channels are consecutive values (ggml [C, L]).
// Output frame t reads the K input frames from stride·t on, which sit side by side in
// memory: its K·C inputs are one run of values, so the columns of the product are a view
// of the input copied as whole rows, with no im2col and no transposes between layers. The
// kernel's values must then come frame by frame, each frame's channels together: the file
// order [K, C, Cout] is rearranged once to [C·K, Cout].

#include <ggml-backend.h>
#include <ggml.h>

#include <vector>

// Kernels rearranged for core_frame_conv, owned together.
struct core_frame_kernels {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  std::vector<ggml_tensor*> tensors;  // in the order given, [C·K, Cout] each
};

// Copies each F32 or F16 kernel [K, C, Cout] (channels C = 1 allowed) into frame-major
// order on the CPU. False with nothing kept (and `out` released) on another type or a failed
// allocation.
bool core_frame_kernels_make(const std::vector<const ggml_tensor*>& kernels, core_frame_kernels& out);
void core_frame_kernels_release(core_frame_kernels& k);

// y [Cout, T] for x [C, L] and a rearranged kernel [C·K, Cout]: T = (L − K) / stride + 1
// frames, which the caller has checked is at least 1.
ggml_tensor* core_frame_conv(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int K, int stride);
