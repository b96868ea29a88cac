#pragma once
// Seeded values for the kernel tests that compare against double-precision loops.

#include <cstddef>
#include <random>
#include <vector>

inline std::vector<float> uniform(size_t n, unsigned seed, float lo, float hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}
