/*
 * Takes the highest score of a frame and compares it with the last one, extending a run, starting
 * one or skipping a blank.
 */
#include "engine/core/ctc.h"

#include <cmath>

std::vector<core_ctc_run> core_ctc_greedy(const float* logits, int T, int V, int blank) {
  std::vector<core_ctc_run> runs;
  if (logits == nullptr || T < 1 || V < 1) return runs;
  runs.reserve(static_cast<size_t>(T / 2));
  int32_t prev = -1;
  for (int t = 0; t < T; ++t) {
    const float* row = logits + static_cast<size_t>(t) * static_cast<size_t>(V);
    int32_t best = 0;
    for (int j = 1; j < V; ++j)
      if (row[j] > row[best]) best = j;
    if (best == prev) {
      if (best != blank) runs.back().last = t;
      continue;
    }
    prev = best;
    if (best == blank) continue;
    float sum = 0.0f;
    // Exponents relative to the best score never exceed zero, so nothing overflows; two equal
    // scores give p 0.5.
    for (int j = 0; j < V; ++j) sum += std::exp(row[j] - row[best]);
    runs.push_back({best, t, t, 1.0f / sum});
  }
  return runs;
}
