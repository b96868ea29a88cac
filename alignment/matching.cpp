/*
 * Prepares what both manuscript functions work from: sentences, numbered transcript words and a
 * word span per sentence. The order is fixed, since anchors need the sentences and word offsets,
 * spans need the anchors, and gap filling works on the finished spans.
 */
#include "alignment/matching.h"

#include "alignment/anchors.h"

namespace quorle::alignment {

Result<MatchingRun> prepare_matching(std::string_view manuscript, const std::vector<Segment>& segments,
                                     bool need_anchor) {
  MatchingRun run;
  run.sentences = split_manuscript_sentences(manuscript);
  if (run.sentences.empty()) return fail("文稿为空或无有效内容");
  run.transcript = collect_transcript_words(segments);
  const std::size_t word_count = run.transcript.words.size();
  if (word_count == 0) return fail("转录结果不包含词级时间戳");
  auto anchors = find_sentence_anchors(run.sentences, segments, run.transcript.segment_word_offsets);
  // Without need_anchor, an empty anchor list is passed on to assign_sentence_times.
  if (need_anchor && anchors.empty()) return fail("无法对齐文稿和转录结果");
  run.spans = assign_sentence_times(run.sentences.size(), anchors, word_count, run.sentences,
                                    run.transcript.word_units);
  fill_unmatched_gaps(run.sentences, run.spans, word_count);
  return run;
}

}  // namespace quorle::alignment
