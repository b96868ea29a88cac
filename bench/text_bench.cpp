// Normalises 20,000 words of Chinese transcript text (numbers, dates, units,
// spacing) and prints words per second, next to a plain copy of the same
// segments as the baseline. The passes' patterns are compiled once, on first
// use, before timing starts.

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "records/segment.h"
#include "text/number_passes.h"
#include "text/spacing.h"
#include "text/units.h"

namespace {

using quorle::Segment;

// Words as a recogniser gives them: plain words, numerals, dates and units.
const char* const kWords[] = {"我们", "今天",     "讨论",     "一下",   "这个", "问题", "二零二四年", "三月",
                              "五日", "有",       "三万五千", "人",     "参加", "了",   "十二",       "点五",
                              "公里", "的",       "比赛",     "百分之", "五十", "用",   "Excel",      "做",
                              "表格", "两个",     "小时",     "温度",   "三十", "度",   "零下",       "五",
                              "大概", "一百零五", "米",       "十分",   "好",   "第一", "次",         "来"};

std::vector<Segment> make_segments(std::size_t total_words) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  return bench::timed_segments(total_words, 12, [&] { return std::string(kWords[pick(rng)]); });
}

std::vector<Segment> chinese_passes(std::vector<Segment> segments) {
  for (auto& s : segments) {
    s = quorle::text::normalize_numbers_in_segments(std::move(s));
    s.text = quorle::text::normalize_units(s.text);
    for (auto& w : *s.words) w.word = quorle::text::normalize_units(w.word);
  }
  return quorle::text::format_segments_spacing(std::move(segments));
}

}  // namespace

int main() {
  constexpr std::size_t kTotalWords = 20000;
  const auto segments = make_segments(kTotalWords);
  std::printf("input: %zu segments, %zu words\n", segments.size(), kTotalWords);
  chinese_passes(make_segments(100));  // first use builds the shared patterns

  std::size_t sink = 0;
  const double copy = bench::median_seconds(7, [&] {
    auto c = segments;
    sink += c.size();
  });
  const double numbers = bench::median_seconds(7, [&] {
    for (const auto& s : segments) sink += quorle::text::normalize_numbers_in_segments(s).text.size();
  });
  const double units = bench::median_seconds(7, [&] {
    for (const auto& s : segments) sink += quorle::text::normalize_units(s.text).size();
  });
  const double all = bench::median_seconds(7, [&] { sink += chinese_passes(segments).size(); });

  bench::report("copy of the segments (baseline)", copy, copy);
  bench::report("number normalisation (text + words)", numbers, copy);
  bench::report("units (segment texts)", units, copy);
  bench::report("numbers + units + spacing", all, copy);
  std::printf("numbers + units + spacing: %.0f words/s\n", kTotalWords / all);
  return sink == 0;
}
