/*
 * Passes the page's manuscript calls to the alignment code. The two local commands differ only in
 * the driver they hand to run_local, while the remote one reads its segments under another key and
 * as another type.
 */
#include "app/manuscript_commands.h"

#include "alignment/ctc_model.h"
#include "alignment/matching.h"
#include "alignment/remote_matching.h"
#include "app/command_args.h"

namespace quorle::app {

namespace {

using Driver = Result<ManuscriptMatchResult> (*)(std::string_view, const std::vector<Segment>&);

Result<Answer> run_local(Call& call, Driver driver) {
  // The driver sees the manuscript and segments through a view and a reference to temporaries that
  // die after this statement, so its result must not point into them.
  auto r = driver(call.arg<std::string>("manuscript"), call.arg<std::vector<Segment>>("transcriptionSegments"));
  if (!r) return fail(r.error());
  return Answer::record(*r);
}

}  // namespace

Result<Answer> match_manuscript_with_transcription(Call& call) {
  return run_local(call, alignment::align_manuscript_to_transcript);
}

Result<Answer> correct_transcription_with_manuscript(Call& call) {
  return run_local(call, alignment::correct_transcript_by_manuscript);
}

Result<Answer> manuscript_matching_result_api(Call& call) {
  auto r = alignment::match_manuscript_remote(call.arg<std::vector<SegmentInput>>("segments"),
                                              call.arg<std::string>("apiToken"), call.arg<std::string>("manuscript"));
  if (!r) return fail(r.error());
  return Answer::record(*r);
}

Result<Answer> check_wav2vec2_model(Call&) { return Answer::value(alignment::find_wav2vec2_model()); }

}  // namespace quorle::app
