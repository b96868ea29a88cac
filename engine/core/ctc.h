#pragma once
// Greedy CTC: the best id of every frame, runs of one id collapsed, blank runs dropped.
// Every CTC family decodes its logits through it and maps the ids to text itself.

#include <cstdint>
#include <vector>

struct core_ctc_run {
  int32_t id = 0;
  int32_t first = 0;  // frames, inclusive
  int32_t last = 0;
  float p = 0.0f;  // softmax probability of the id at the run's first frame
};

// logits: T rows of V scores. On a tie the lower id wins. The same id on both sides of a
// blank gives two runs.
std::vector<core_ctc_run> core_ctc_greedy(const float* logits, int T, int V, int blank);
