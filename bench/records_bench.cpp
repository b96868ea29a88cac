// Reads and writes 5,000 segments with 50,000 words through the record layer,
// next to a plain nlohmann parse + dump of the same text.

#include <cstdio>
#include <random>
#include <string>

#include "bench/bench.h"
#include "records/segment.h"

int main() {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> dur(0.05, 0.6);
  std::vector<quorle::Segment> segments(5000);
  double t = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto& s = segments[i];
    s.start = t;
    s.text = "segment " + std::to_string(i) + " 这是一段字幕";
    s.words.emplace();
    for (int w = 0; w < 10; ++w) {
      double d = dur(rng);
      s.words->push_back({"word" + std::to_string(w), t, t + d, static_cast<float>(d)});
      t += d;
    }
    s.end = t;
  }
  const std::string text = quorle::records::to_text(segments);
  std::printf("input: %zu segments, %zu bytes\n", segments.size(), text.size());

  using List = std::vector<quorle::Segment>;
  std::size_t sink = 0;
  double base = bench::median_seconds(7, [&] {
    auto v = nlohmann::json::parse(text);
    sink += v.dump().size();
  });
  double from_text = bench::median_seconds(7, [&] {
    auto r = quorle::records::from_text<List>(text);
    sink += quorle::records::to_text(*r).size();
  });
  double from_value = bench::median_seconds(7, [&] {
    auto v = quorle::json::parse(text);
    auto r = quorle::records::from_value<List>(*v);
    sink += quorle::records::to_text(*r).size();
  });
  bench::report("nlohmann parse + dump (baseline)", base, base);
  bench::report("records: read from text + write", from_text, base);
  bench::report("records: parse, read from value + write", from_value, base);
  return sink == 0;
}
