// Runs the full transcript formatting (Chinese path: numbers, dates, units,
// percentages, spacing, punctuation, fillers, gap closing and overlap repair)
// over a 20,000-word transcript in segments of twelve words, and over one
// 5,000-word segment, next to a plain copy of the same segments as the
// baseline. Patterns and converters are built before timing starts.

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "records/segment.h"
#include "text/segment_text.h"
#include "text/transcript_format.h"

namespace {

using quorle::Segment;
using quorle::WordTimestamp;

const char* const kWords[] = {"嗯",   "我们", "今天",   "讨论",   "一下",  "这个", "问题",   "二零二四年", "三月",
                              "五日", "有",   "三万五千", "人",   "参加",  "了",   "十二",   "点五",       "公里",
                              "的",   "比赛", "百分之", "五十",   "用",    "iPhone", "做",   "表格，",     "两个",
                              "小时", "A",    "I",      "模型",   "啊",    "“好”", "三十",   "度",         "。"};

std::vector<Segment> make_segments(std::size_t total_words, std::size_t per_segment) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::vector<Segment> out;
  double t = 0;
  for (std::size_t n = 0; n < total_words;) {
    Segment s;
    s.start = t;
    s.words.emplace();
    for (std::size_t k = 0; k < per_segment && n < total_words; ++k, ++n) {
      s.words->push_back(WordTimestamp{kWords[pick(rng)], t, t + 0.3, 0.9f});
      t += 0.3;
    }
    s.end = t;
    s.text = quorle::text::segments_text(*s.words);
    out.push_back(std::move(s));
    t += 0.5;
  }
  return out;
}

// Keeps the results alive so the work is not optimised away.
volatile std::size_t sink = 0;

void run(const char* name, const std::vector<Segment>& segments) {
  const auto options = std::optional<quorle::json::Json>(quorle::json::Json::object());
  const double copy = bench::median_seconds(5, [&] {
    auto c = segments;
    sink = sink + c.size();
  });
  const double formatted = bench::median_seconds(5, [&] {
    auto out = quorle::text::format_transcribe_result(segments, "zh", options);
    sink = sink + out.size();
  });
  bench::report(name, formatted, copy);
}

}  // namespace

int main() {
  // Builds the patterns once, outside the timing.
  (void)quorle::text::format_transcribe_result(make_segments(100, 12), "zh", quorle::json::Json::object());
  run("format 20,000 words in 12-word segments", make_segments(20000, 12));
  run("format one 5,000-word segment", make_segments(5000, 5000));
  return 0;
}
