#pragma once
// Bodies of the commands that turn typed hot words into items, and of the one
// that adds items to hot_words.json.

#include "app/commands.h"

namespace quorle::app {

Result<Answer> add_hot_word_command(Call& call);
Result<Answer> add_hot_words_batch_command(Call& call);
// Merges the items into their language's list in hot_words.json as it is on
// disk, under the file's lock (quorle-cli adds words too); replies
// {added, total}.
Result<Answer> merge_hot_words_command(Call& call);
// The settings dialog's save of one language: its removed words and changed
// items applied to hot_words.json as it is on disk, under the same lock;
// replies {total}.
Result<Answer> edit_hot_words_command(Call& call);

}  // namespace quorle::app
