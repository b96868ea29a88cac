#pragma once
// Bodies of the local transcription commands.

#include "app/commands.h"

namespace quorle::app {

Result<Answer> transcribe_audio_sidecar(Call& call);
Result<Answer> transcript_by_transcribe_rs(Call& call);
Result<Answer> get_transcription_concurrency_info(Call& call);

}  // namespace quorle::app
