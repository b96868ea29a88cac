#pragma once
// Bodies of the manuscript commands: local matching into new lines, local
// correction of the transcript, and matching by the maker's service; and whether an
// alignment model is installed.

#include "app/commands.h"

namespace quorle::app {

Result<Answer> match_manuscript_with_transcription(Call& call);
Result<Answer> correct_transcription_with_manuscript(Call& call);
Result<Answer> manuscript_matching_result_api(Call& call);
Result<Answer> check_wav2vec2_model(Call& call);

}  // namespace quorle::app
