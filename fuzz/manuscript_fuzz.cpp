// The manuscript readers on any text: the draft formatter, the sentence split,
// and both local matching drivers against a transcript from the same input.
// The input is the manuscript, a NUL, then the transcript: words split by
// spaces, segments by line feeds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "alignment/matching.h"
#include "text/manuscript.h"

using namespace quorle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = std::min(in.find('\0'), in.size());
  const std::string_view manuscript = in.substr(0, cut);
  std::string_view rest = in.substr(std::min(cut + 1, in.size()));

  (void)text::forma_draft(manuscript);
  (void)alignment::split_manuscript_sentences(manuscript);

  std::vector<Segment> segments;
  double t = 0;
  while (!rest.empty()) {
    const std::size_t eol = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(std::min(eol + 1, rest.size()));
    Segment s;
    s.start = t;
    s.words.emplace();
    while (!line.empty()) {
      const std::size_t sp = std::min(line.find(' '), line.size());
      if (sp > 0) {
        s.words->push_back({std::string(line.substr(0, sp)), t, t + 0.25, 0.9f});
        s.text += line.substr(0, sp);
        t += 0.25;
      }
      line.remove_prefix(std::min(sp + 1, line.size()));
    }
    s.end = t;
    segments.push_back(std::move(s));
  }
  (void)alignment::align_manuscript_to_transcript(manuscript, segments);
  (void)alignment::correct_transcript_by_manuscript(manuscript, segments);
  return 0;
}
