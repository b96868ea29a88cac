#pragma once
// Body of the two-stage AI correction command.

#include "app/commands.h"

namespace quorle::app {

Result<Answer> ai_correct_subtitle_v2(Call& call);

}  // namespace quorle::app
