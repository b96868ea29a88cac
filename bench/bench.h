#pragma once
// A tiny timing helper: the median of repeated runs, and a ratio against a
// baseline measured in the same process.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "records/segment.h"

namespace bench {

// A transcript of `total_words` words of 0.3 s each from `next_word()`, cut
// into segments of `per_segment` words whose text is their words run together.
template <class NextWord>
std::vector<quorle::Segment> timed_segments(std::size_t total_words, std::size_t per_segment, NextWord next_word) {
  std::vector<quorle::Segment> out;
  double t = 0;
  for (std::size_t n = 0; n < total_words;) {
    quorle::Segment s;
    s.start = t;
    s.words.emplace();
    for (std::size_t k = 0; k < per_segment && n < total_words; ++k, ++n) {
      std::string w = next_word();
      s.text += w;
      s.words->push_back(quorle::WordTimestamp{std::move(w), t, t + 0.3, 0.9f});
      t += 0.3;
    }
    s.end = t;
    out.push_back(std::move(s));
  }
  return out;
}

// The middle value (the upper of the two middle ones; 0 for none).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double median_seconds(int runs, F&& body) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    body();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return median(std::move(t));
}

// The medians over `reps` rounds of two timings taken in turn (each body returns its
// seconds), so both sides of a ratio see the same load on a shared machine.
template <class A, class B>
std::pair<double, double> interleaved_medians(int reps, A&& a, B&& b) {
  std::vector<double> ta, tb;
  for (int i = 0; i < reps; ++i) {
    ta.push_back(a());
    tb.push_back(b());
  }
  std::sort(ta.begin(), ta.end());
  std::sort(tb.begin(), tb.end());
  return {ta[ta.size() / 2], tb[tb.size() / 2]};
}

// Seconds that body() takes, once.
template <class F>
double seconds(F&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Starts a new peak-memory measurement from the current resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A size from /proc/self/status in MB ("VmHWM:" the peak since reset_peak, "VmRSS:" now).
inline double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  return 0;
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

inline void report(const char* name, double seconds, double baseline_seconds) {
  std::printf("%-40s %10.3f ms  %6.2fx baseline\n", name, seconds * 1e3, seconds / baseline_seconds);
}

}  // namespace bench
