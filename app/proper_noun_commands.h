#pragma once
// Body of the English proper-noun correction command.

#include "app/commands.h"

namespace quorle::app {

Result<Answer> ai_proper_noun_correct_subtitle(Call& call);

}  // namespace quorle::app
