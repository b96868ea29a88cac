#pragma once
// Bodies of the batch queues' read and pause commands.

#include "app/commands.h"

namespace quorle::app {

Result<Answer> get_batch_transcription_task(Call& call);
Result<Answer> get_batch_translation_task(Call& call);
Result<Answer> get_batch_synthesis_task(Call& call);
Result<Answer> pause_batch_transcription(Call& call);
Result<Answer> pause_batch_translation(Call& call);

}  // namespace quorle::app
