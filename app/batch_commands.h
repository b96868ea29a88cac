/*
 * Declares the command bodies that look up, start, pause and resume batch tasks, sharing the one
 * signature that lets the command table keep them in its rows as plain functions.
 */
#pragma once
// Bodies of the batch queues' commands.

#include "app/commands.h"

namespace quorle::app {

Result<Answer> get_batch_transcription_task(Call& call);
Result<Answer> get_batch_translation_task(Call& call);
Result<Answer> get_batch_synthesis_task(Call& call);
Result<Answer> pause_batch_transcription(Call& call);
Result<Answer> start_batch_transcription(Call& call);
Result<Answer> resume_batch_transcription(Call& call);
Result<Answer> pause_batch_translation(Call& call);
Result<Answer> start_batch_translation(Call& call);
Result<Answer> start_batch_synthesis(Call& call);

}  // namespace quorle::app
