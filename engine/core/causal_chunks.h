#pragma once
// A causal convolution stack over a long input in pieces of a fixed size: the stack's
// activations at the sample rate then take what one piece needs, not what the whole input
// does. Each piece runs with the samples before it that its first frame reads, and keeps only
// the frames of its own samples.
//
// What holds: the pieces' places and sizes follow from the input's length and the chunk
// alone, never from the thread count, so the frames are the same bits on every thread
// count. In exact arithmetic they are the frames of one run over the whole input, but not in
// its bits: a piece's products have other shapes, and the CPU's kernels round a product by
// its shape (OpenBLAS's edge kernels unlike its inner ones, ggml's tiles by their columns),
// so they differ in the last bits; the families' tests hold them to one run's frames within
// a relative tolerance. A greedy decoder over such frames may then take another token where
// two are close: on random weights transcripts part from one run's after a few dozen tokens.

#include <cstdint>
#include <functional>
#include <vector>

// One convolution of the stack, in order: kernel and stride (it looks back kernel − stride
// of its input frames, the zeros a causal convolution has in front).
struct core_causal_conv {
  int64_t kernel = 1;
  int64_t stride = 1;
};

// Samples of left context a frame of the stack reads beyond its own hop (the product of the
// strides), rounded up to whole hops; `hop` receives that product. Both stop at
// core_causal_most: a stack read from a file may multiply its strides past any input.
constexpr int64_t core_causal_most = int64_t{1} << 50;
int64_t core_causal_context(const std::vector<core_causal_conv>& convs, int64_t* hop);

// The stack's output frames [dim, T] (dim fastest) for samples [begin, begin + count) run on
// their own, as if they were the whole input; false after a line.
using core_causal_piece = std::function<bool(int64_t begin, int64_t count, std::vector<float>& frames, int64_t& dim)>;

// Takes a piece's own frames ([dim, count], dim fastest) as they come, in order; false stops.
using core_causal_take = std::function<bool(const float* frames, int64_t count, int64_t dim)>;

// The frames of n samples, from pieces of `chunk` samples (rounded up to whole hops) on one
// grid from the input's start, each run with `context` samples before it. Input of one piece
// or less runs as one piece. False when a piece fails or gives fewer frames than its
// context's, or `take` refuses its frames.
bool core_causal_pieces(int64_t n, int64_t hop, int64_t context, int64_t chunk, const core_causal_piece& run,
                        const core_causal_take& take);
// The same pieces' frames in one buffer.
bool core_causal_chunks(int64_t n, int64_t hop, int64_t context, int64_t chunk, const core_causal_piece& run,
                        std::vector<float>& out, int64_t& dim);
