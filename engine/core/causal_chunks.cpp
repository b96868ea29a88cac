/*
 * Works out how far back a causal convolution stack reads, then runs it over a long input piece by
 * piece. The hop and context from core_causal_context are what core_causal_pieces expects, and
 * core_causal_chunks collects that function's frames in one buffer.
 */
#include "engine/core/causal_chunks.h"

#include <algorithm>

int64_t core_causal_context(const std::vector<core_causal_conv>& convs, int64_t* hop) {
  int64_t spacing = 1, context = 0;  // samples between the input frames of the next convolution
  // a × b + c, at most core_causal_most
  auto bounded = [](int64_t a, int64_t b, int64_t c) {
    int64_t v = 0;
    if (__builtin_mul_overflow(a, b, &v) || __builtin_add_overflow(v, c, &v)) return core_causal_most;
    return std::min(v, core_causal_most);
  };
  for (const core_causal_conv& c : convs) {
    const int64_t s = std::clamp<int64_t>(c.stride, 1, core_causal_most);
    // Two convolutions of kernel 4, stride 2 give context 2, then 2 · 2 + 2 = 6, with a hop of 4;
    // the return rounds 6 up to 8.
    context = bounded(std::clamp<int64_t>(c.kernel - s, 0, core_causal_most), spacing, context);
    spacing = bounded(spacing, s, 0);
  }
  if (hop) *hop = spacing;
  return std::min((context + spacing - 1) / spacing * spacing, core_causal_most);
}

bool core_causal_pieces(int64_t n, int64_t hop, int64_t context, int64_t chunk, const core_causal_piece& run,
                        const core_causal_take& take) {
  hop = std::max<int64_t>(hop, 1);
  chunk = std::max<int64_t>((chunk + hop - 1) / hop, 1) * hop;
  std::vector<float> piece;
  int64_t dim = 0;
  // An empty input still runs one piece of 0 samples.
  for (int64_t a = 0; a == 0 || a < n; a += chunk) {
    const int64_t begin = std::max<int64_t>(0, a - context), end = std::min(n, a + chunk);
    int64_t d = 0;
    if (!run(begin, end - begin, piece, d) || d < 1) return false;
    // the frames of the context are the previous piece's (here they read zeros in front)
    const auto skip = static_cast<size_t>((a - begin) / hop * d);
    // Checked before the subtraction below, which is unsigned and would wrap. `context` must be a
    // multiple of the hop, or `skip` would not match the context's frames.
    if (piece.size() < skip || (a > 0 && d != dim)) return false;
    dim = d;
    const auto own = static_cast<int64_t>((piece.size() - skip) / static_cast<size_t>(d));
    if (!take(piece.data() + skip, own, d)) return false;
  }
  return true;
}

bool core_causal_chunks(int64_t n, int64_t hop, int64_t context, int64_t chunk, const core_causal_piece& run,
                        std::vector<float>& out, int64_t& dim) {
  // After a failure, `out` keeps the frames of the pieces already taken.
  out.clear();
  return core_causal_pieces(n, hop, context, chunk, run, [&](const float* frames, int64_t count, int64_t d) {
    dim = d;
    out.insert(out.end(), frames, frames + count * d);
    return true;
  });
}
