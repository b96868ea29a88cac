// Manuscript matching on long transcripts. The correction with an unrelated
// manuscript of 150 sentences finds no anchor, so the whole manuscript is one
// run searched over every word: it is timed on 1,200 and on 12,000 words, and
// the larger case must stay within 15 times the smaller one (the search grows
// with the words, not with words times candidate spans). A matching one-hour
// case (12,000 words, 1,500 sentences) is timed for both drivers.
//
// Then a table of film-sized corrections, each in a child process of its own
// so that its peak memory is its own: transcripts of 312 to 5,000 segments
// against manuscripts of as many characters as the transcript (6.25k to
// 200k), and a film's script, 10,000 segments against 400k characters; once
// unrelated, twice unrelated but in the transcript's own characters (clauses
// of ten and of forty), and once related. The 5,000 x 200k unrelated rows must finish under 30 s and stay
// under 500 MB, the 10,000 x 400k ones under 10 s and 400 MB (one core).
// `manuscript_bench SECONDS` stops a row after that long (default 600);
// `manuscript_bench SECONDS SEGMENTS` runs only the table rows of that size.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "alignment/matching.h"
#include "bench/bench.h"
#include "text/utf8.h"

namespace {

using quorle::Segment;

std::string ideograph(char32_t c) {
  std::string s;
  quorle::text::append_utf8(s, c);
  return s;
}

// Words of one or two ideographs from [U+4E00, U+4E00 + 500), 12 to a segment.
std::vector<Segment> transcript(std::size_t words, std::mt19937& rng) {
  std::uniform_int_distribution<int> ch(0, 499), len(1, 2);
  return bench::timed_segments(words, 12, [&] {
    std::string w;
    for (int i = len(rng); i > 0; --i) w += ideograph(0x4E00 + ch(rng));
    return w;
  });
}

// 150 sentences of ten ideographs that never occur in the transcript.
std::string unrelated_manuscript(std::mt19937& rng) {
  std::uniform_int_distribution<int> ch(0, 499);
  std::string m;
  for (int s = 0; s < 150; ++s) {
    for (int i = 0; i < 10; ++i) m += ideograph(0x7000 + ch(rng));
    m += "。";
  }
  return m;
}

// The transcript's own words cut into `sentences` sentences, one character in
// twenty changed, as an editor's script differs from what was said.
std::string matching_manuscript(const std::vector<Segment>& segments, std::size_t sentences, std::mt19937& rng) {
  std::vector<std::string> words;
  for (const auto& s : segments)
    for (const auto& w : *s.words) words.push_back(w.word);
  std::uniform_int_distribution<int> change(0, 19), ch(0, 499);
  const std::size_t per = words.size() / sentences;
  std::string m;
  for (std::size_t i = 0; i < words.size(); ++i) {
    m += change(rng) == 0 ? ideograph(0x7000 + ch(rng)) : words[i];
    if ((i + 1) % per == 0) m += "，";
  }
  return m;
}

// A transcript of `segments` segments holding about `chars` ideographs in all.
std::vector<Segment> sized_transcript(std::size_t segments, std::size_t chars, std::mt19937& rng) {
  const std::size_t words = chars * 2 / 3;  // words of 1.5 ideographs on average
  std::uniform_int_distribution<int> ch(0, 499), len(1, 2);
  return bench::timed_segments(words, (words + segments - 1) / segments, [&] {
    std::string w;
    for (int i = len(rng); i > 0; --i) w += ideograph(0x4E00 + ch(rng));
    return w;
  });
}

// `chars` ideographs in sentences of `clause`, from `first` on: 0x7000 never
// occurs in the transcript, 0x4E00 is the transcript's own alphabet (a script
// that shares its characters, not its sentences).
std::string unrelated_text(std::size_t chars, char32_t first, std::size_t clause, std::mt19937& rng) {
  std::uniform_int_distribution<int> ch(0, 499);
  std::string m;
  for (std::size_t i = 1; i <= chars; ++i) {
    m += ideograph(first + static_cast<char32_t>(ch(rng)));
    if (i % clause == 0) m += "。";
  }
  return m;
}

struct Row {
  std::size_t segments, chars;
};
constexpr Row kRows[] = {{312, 6'250}, {1'250, 25'000}, {2'500, 50'000}, {5'000, 200'000}, {10'000, 400'000}};

// LongClauses: the same characters in clauses of 40, each scored over spans of
// up to 86 words, where the search over unanchored runs costs the most.
enum class Kind { Unrelated, SameAlphabet, LongClauses, Related };
constexpr Kind kKinds[] = {Kind::Unrelated, Kind::SameAlphabet, Kind::LongClauses, Kind::Related};
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Unrelated: return "unrelated";
    case Kind::SameAlphabet: return "unrelated, same characters";
    case Kind::LongClauses: return "unrelated, same characters, clauses of 40";
    case Kind::Related: return "related";
  }
  return "";
}

// Times one correction in a child process; prints the table row.
bool table_row(const Row& row, Kind kind, unsigned limit) {
  const bool related = kind == Kind::Related;
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    alarm(limit);
    std::mt19937 rng(7);
    const auto segments = sized_transcript(row.segments, row.chars, rng);
    const std::string m = related ? matching_manuscript(segments, row.chars / 12, rng)
                                  : unrelated_text(row.chars, kind == Kind::Unrelated ? 0x7000 : 0x4E00,
                                                   kind == Kind::LongClauses ? 40 : 10, rng);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = quorle::alignment::correct_transcript_by_manuscript(m, segments);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) std::printf("correction failed: %s\n", r.error().c_str());
    // The time of the correction alone; the memory is read by the parent.
    std::printf("| %s | %zu | %.2fk | %.2f s |", kind_name(kind), row.segments, static_cast<double>(row.chars) / 1000.0,
                seconds);
    std::fflush(stdout);
    std::_Exit(r ? 0 : 1);
  }
  int status = 0;
  rusage use{};
  wait4(child, &status, 0, &use);
  const double mb = static_cast<double>(use.ru_maxrss) / 1024.0;
  if (WIFSIGNALED(status)) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("| %s | %zu | %.2fk | killed after %.0f s | | %.0f MB |\n", kind_name(kind), row.segments,
                static_cast<double>(row.chars) / 1000.0, seconds, mb);
    return false;
  }
  // The bound of a film's script: whole child, data building included, in
  // processor time (one thread), which a busy machine stretches less than the clock.
  const double cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                     static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  const bool film = row.segments >= 10'000;
  const double max_s = film ? 10 : 30, max_mb = film ? 400 : 500;
  const bool bounded = kind == Kind::Related || row.segments < 5'000 || (cpu < max_s && mb < max_mb);
  std::printf(" %.2f s | %.0f MB |", cpu, mb);
  if (!bounded) std::printf(" OVER %.0f s / %.0f MB", max_s, max_mb);
  std::printf("\n");
  return bounded && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void print_table_header() {
  std::printf("| manuscript | segments | characters | correction | whole child, CPU | peak memory |\n"
              "|---|---|---|---|---|---|\n");
}

double time_correction(const std::string& manuscript, const std::vector<Segment>& segments) {
  return bench::median_seconds(3, [&] {
    auto r = quorle::alignment::correct_transcript_by_manuscript(manuscript, segments);
    if (!r) std::printf("correction failed: %s\n", r.error().c_str());
  });
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned limit = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 600;
  const std::size_t only = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  if (only) {
    bool ok = true;
    print_table_header();
    for (Kind kind : kKinds)
      for (const Row& row : kRows)
        if (row.segments == only) ok = table_row(row, kind, limit) && ok;
    return ok ? 0 : 1;
  }
  std::mt19937 rng(3);
  const std::string unrelated = unrelated_manuscript(rng);
  const auto small = transcript(1'200, rng);
  const auto large = transcript(12'000, rng);
  const double t_small = time_correction(unrelated, small);
  const double t_large = time_correction(unrelated, large);
  bench::report("correction, unrelated, 1,200 words", t_small, t_small);
  bench::report("correction, unrelated, 12,000 words", t_large, t_small);
  const double ratio = t_large / t_small;
  std::printf("12,000 / 1,200 words: %.2fx (at most 15x): %s\n", ratio, ratio <= 15 ? "ok" : "TOO SLOW");

  const auto hour = transcript(12'000, rng);
  const std::string script = matching_manuscript(hour, 1'500, rng);
  const double t_lines = bench::median_seconds(3, [&] {
    auto r = quorle::alignment::align_manuscript_to_transcript(script, hour);
    if (!r) std::printf("matching failed: %s\n", r.error().c_str());
  });
  const double t_fix = time_correction(script, hour);
  bench::report("one hour, 1,500 sentences: lines", t_lines, t_small);
  bench::report("one hour, 1,500 sentences: correction", t_fix, t_small);

  std::printf("\n");
  print_table_header();
  bool ok = ratio <= 15;
  for (Kind kind : kKinds)
    for (const Row& row : kRows) ok = table_row(row, kind, limit) && ok;
  return ok ? 0 : 1;
}
