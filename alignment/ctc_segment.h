#pragma once
// Word times for one cut segment of a local transcription: its audio scored by the
// chosen alignment model, its recognised text aligned to the scores, the times moved
// into the whole recording.

#include <string>
#include <vector>

#include "records/result.h"
#include "records/segment.h"
#include "transcription/aligner.h"

namespace quorle::alignment {

using transcription::AlignModelKind;
using transcription::AlignmentSkipped;
using transcription::ChunkAlignment;

inline constexpr const char* kTextNotInVocab = "对齐词汇表不含该片段的任何字符";

struct CtcSegmentTask {
  std::string audio_path;  // the cut segment's WAV file
  std::string text;        // what the recogniser heard in it
  double offset = 0;       // its start in the whole recording, seconds
  AlignModelKind model_kind = AlignModelKind::Unavailable;
};

// A text without any alignable character (blank, or punctuation only) comes back
// spanning the segment's own duration without words, and runs no model. A text of
// which the vocabulary holds no character is skipped before the model runs; a
// vocabulary with an id beyond the model's width skips the whole run.
Result<ChunkAlignment> ctc_align_chunk(CtcSegmentTask task);
// The same for one segment on its own: a skip is the error "CTC 对齐失败：" and why.
Result<Segment> ctc_align_segment(CtcSegmentTask task);
// start += offset; end = max(start, end + offset).
void offset_word_times(std::vector<WordTimestamp>& words, double offset);

// find_ctc_model and ctc_align_chunk, for the transcription pipeline. The
// model found is Unavailable when its vocabulary is empty (vocab.json missing,
// broken or without a character to align; the loader has warned): the pipeline
// then skips alignment.
const transcription::Aligner& ctc_aligner();
void install_ctc_aligner();

}  // namespace quorle::alignment
