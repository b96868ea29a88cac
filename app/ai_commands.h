#pragma once
// Bodies of the line-splitting commands: by rules alone, and with a language model.

#include "app/commands.h"

namespace quorle::app {

Result<Answer> split_subtitle(Call& call);
Result<Answer> ai_split_subtitle(Call& call);

}  // namespace quorle::app
