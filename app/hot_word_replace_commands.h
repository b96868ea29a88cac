#pragma once
// Bodies of the hot-word replacement command and of the local fast correction
// (line split, then hot words).

#include "app/commands.h"

namespace quorle::app {

Result<Answer> ai_hot_words_replace_subtitle_2(Call& call);
Result<Answer> fast_correction_local(Call& call);

}  // namespace quorle::app
