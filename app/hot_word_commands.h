#pragma once
// Bodies of the commands that turn typed hot words into items; the page keeps them.

#include "app/commands.h"

namespace quorle::app {

Result<Answer> add_hot_word_command(Call& call);
Result<Answer> add_hot_words_batch_command(Call& call);

}  // namespace quorle::app
