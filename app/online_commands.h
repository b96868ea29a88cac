#pragma once
// Body of the online transcription command.

#include "app/commands.h"

namespace quorle::app {

Result<Answer> transcribe_audio_online(Call& call);

}  // namespace quorle::app
