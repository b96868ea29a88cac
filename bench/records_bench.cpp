// Reads and writes 5,000 segments with 50,000 words through the record layer,
// next to a plain nlohmann parse + dump of the same text.

#include <algorithm>
#include <chrono>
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
  // The three paths take turns, so each meets the allocator in the same state
  // (freed trees and big strings change what the next run pays in page faults).
  auto timed = [](auto&& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> base_t, text_t, value_t;
  for (int round = 0; round < 9; ++round) {
    base_t.push_back(timed([&] {
      auto v = nlohmann::json::parse(text);
      sink += v.dump().size();
    }));
    text_t.push_back(timed([&] {
      auto r = quorle::records::from_text<List>(text);
      sink += quorle::records::to_text(*r).size();
    }));
    value_t.push_back(timed([&] {
      auto v = quorle::json::parse(text);
      auto r = quorle::records::from_value<List>(*v);
      sink += quorle::records::to_text(*r).size();
    }));
  }
  auto median = [](std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  };
  const double base = median(base_t), from_text = median(text_t), from_value = median(value_t);
  bench::report("nlohmann parse + dump (baseline)", base, base);
  bench::report("records: read from text + write", from_text, base);
  bench::report("records: parse, read from value + write", from_value, base);

  // Where the parsed-value path spends its time, each step alone.
  const auto parsed = *quorle::json::parse(text);
  const auto list = *quorle::records::from_value<List>(parsed);
  std::printf("\nsteps:\n");
  bench::report("  nlohmann parse", bench::median_seconds(7, [&] { sink += nlohmann::json::parse(text).size(); }),
                base);
  bench::report("  nlohmann dump", bench::median_seconds(7, [&] { sink += parsed.dump().size(); }), base);
  // Copying the parsed tree makes and frees the same nodes with no text to scan: no
  // parse into this value type can be cheaper.
  bench::report("  copy + free of the parsed tree",
                bench::median_seconds(7,
                                      [&] {
                                        const nlohmann::json copy = parsed;
                                        sink += copy.size();
                                      }),
                base);
  bench::report("  json::parse (incl. free)",
                bench::median_seconds(7, [&] { sink += quorle::json::parse(text)->size(); }), base);
  bench::report("  read from value",
                bench::median_seconds(7, [&] { sink += quorle::records::from_value<List>(parsed)->size(); }), base);
  bench::report("  write text", bench::median_seconds(7, [&] { sink += quorle::records::to_text(list).size(); }), base);
  return sink == 0;
}
