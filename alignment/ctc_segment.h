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

struct CtcSegmentTask {
  std::string audio_path;  // the cut segment's WAV file
  std::string text;        // what the recogniser heard in it
  double offset = 0;       // its start in the whole recording, seconds
  AlignModelKind model_kind = AlignModelKind::Unavailable;
};

// A text without any alignable character (blank, or punctuation only) comes back
// spanning the segment's own duration without words, and runs no model.
Result<Segment> ctc_align_segment(CtcSegmentTask task);
// start += offset; end = max(start, end + offset).
void offset_word_times(std::vector<WordTimestamp>& words, double offset);

// find_ctc_model and ctc_align_segment, for the transcription pipeline. The
// model found is Unavailable when its vocabulary is empty (vocab.json missing or
// broken; the loader has warned): the pipeline then skips alignment.
const transcription::Aligner& ctc_aligner();
void install_ctc_aligner();

}  // namespace quorle::alignment
