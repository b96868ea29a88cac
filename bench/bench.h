#pragma once
// A tiny timing helper: the median of repeated runs, and a ratio against a
// baseline measured in the same process.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace bench {

template <class F>
double median_seconds(int runs, F&& body) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    body();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

inline void report(const char* name, double seconds, double baseline_seconds) {
  std::printf("%-40s %10.3f ms  %6.2fx baseline\n", name, seconds * 1e3, seconds / baseline_seconds);
}

}  // namespace bench
