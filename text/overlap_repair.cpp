#include "text/overlap_repair.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include <charconv>

namespace quorle::text {
namespace {

// The shortest text that reads back as the same number: 2 for 2.0.
std::string num(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

std::vector<FrontendSegment> fix_abnormal_overlap(std::vector<FrontendSegment> segments) {
  if (segments.empty()) return segments;
  std::stable_sort(segments.begin(), segments.end(),
                   [](const FrontendSegment& a, const FrontendSegment& b) { return a.start < b.start; });
  std::size_t overlaps = 0, reversals = 0;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    auto& a = segments[i];
    const double next = segments[i + 1].start;
    if (a.end > next) {
      std::printf("[FixOverlap] 修复重叠: 片段 %zu (end=%s) > 片段 %zu (start=%s)\n", i, num(a.end).c_str(), i + 1,
                  num(next).c_str());
      a.end = next;
      if (!a.words.empty()) a.words.back().end = next;
      ++overlaps;
    }
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto& s = segments[i];
    if (s.start > s.end) {
      std::printf("[FixOverlap] 修复时间倒流: 片段 %zu (start=%s, end=%s)\n", i, num(s.start).c_str(),
                  num(s.end).c_str());
      s.end = s.start;
      for (auto& w : s.words) {
        if (w.start > w.end) w.end = w.start;
      }
      if (i > 0) {
        auto& prev = segments[i - 1];
        prev.end = s.start;
        if (!prev.words.empty()) prev.words.back().end = s.start;
      }
      ++reversals;
    }
  }
  if (overlaps > 0) std::printf("[FixOverlap] 共修复 %zu 处重叠\n", overlaps);
  if (reversals > 0) std::printf("[FixOverlap] 共修复 %zu 处时间倒流\n", reversals);
  if (overlaps == 0 && reversals == 0) std::printf("[FixOverlap] 未发现异常\n");
  std::fflush(stdout);
  return segments;
}

std::vector<Segment> adjust_timestamp_by_vad(std::vector<Segment> segments) {
  std::fprintf(stderr, "====== 开始修复 segment 时间重叠 ======\n");
  if (segments.size() < 2) {
    std::fprintf(stderr, "====== segment 数量不足，无需修复时间重叠: %zu ======\n", segments.size());
    return segments;
  }
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment& a, const Segment& b) { return a.start < b.start; });
  for (int pass = 0; pass < 10; ++pass) {
    bool changed = false;
    for (std::size_t i = 1; i < segments.size(); ++i) {
      auto& prev = segments[i - 1];
      const double next = segments[i].start;
      if (prev.end > next) {
        const double end = std::max(prev.start, next);
        prev.end = end;
        if (prev.words) {
          for (auto& w : *prev.words) {
            if (w.start > end) w.start = end;
            if (w.end > end) w.end = end;
          }
        }
        changed = true;
      } else if (next - prev.end > 0 && next - prev.end < 0.15) {
        prev.end = next;
        if (prev.words && !prev.words->empty()) prev.words->back().end = next;
        changed = true;
      }
    }
    if (!changed) break;
  }
  std::fprintf(stderr, "====== segment 时间重叠修复完成 ======\n");
  return segments;
}

}  // namespace quorle::text
