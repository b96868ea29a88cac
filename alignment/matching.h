#pragma once
// Local manuscript matching: the editor's script against a transcript with
// word times. Two drivers share one preparation (sentences, words, anchors,
// spans): new subtitle lines carrying the manuscript's text, or the
// transcript's own segments with their texts corrected.

#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alignment/spans.h"
#include "alignment/units.h"
#include "records/command_result.h"
#include "records/result.h"
#include "records/segment.h"

namespace quorle::alignment {

// One subtitle line per manuscript sentence that can be placed, timed by the
// transcript words it matches. The confidence is the mean similarity of all
// alignment steps.
Result<ManuscriptMatchResult> align_manuscript_to_transcript(std::string_view manuscript,
                                                             const std::vector<Segment>& segments);

// The transcript's segments, same count, order and times, whose words take the
// text of the manuscript units aligned with them. The confidence is the mean
// share of replaced words per segment.
Result<ManuscriptMatchResult> correct_transcript_by_manuscript(std::string_view manuscript,
                                                               const std::vector<Segment>& segments);

// One segment of the correction rebuilt from the manuscript texts chosen for
// its words (`replacements`, one per word: absent keeps the word, empty drops
// it), with the share of its words that took the manuscript's text.
struct RebuiltSegment {
  Segment segment;
  double score = 0;
};
RebuiltSegment rebuild_segment(const Segment& segment, std::span<const std::optional<std::string>> replacements);

// The largest n such that the last n characters of `a` are the first n of `b`.
std::size_t suffix_prefix_overlap(std::string_view a, std::string_view b);

// The working data both drivers start from.
struct MatchingRun {
  std::vector<ManuscriptSentence> sentences;
  TranscriptWords transcript;
  SpanList spans;
};
// Fails with the drivers' texts; `need_anchor` makes a transcript without any
// anchor an error instead of one run over all words.
Result<MatchingRun> prepare_matching(std::string_view manuscript, const std::vector<Segment>& segments,
                                     bool need_anchor);

// A driver's run; memory the system refuses (a manuscript or transcript of
// millions of lines) fails it with a reason instead of ending the program.
template <class Body>
Result<ManuscriptMatchResult> within_memory(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail("内存不足: 文稿或转录结果过大");
  }
}

}  // namespace quorle::alignment
