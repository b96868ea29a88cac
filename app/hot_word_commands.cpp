#include "app/hot_word_commands.h"

#include "ai/hot_word_items.h"

namespace quorle::app {

Result<Answer> add_hot_word_command(Call& call) {
  return Answer::record(ai::build_hot_word_item(call.arg<std::string>("word"),
                                                call.arg<std::vector<std::string>>("aliases")));
}

Result<Answer> add_hot_words_batch_command(Call& call) {
  return Answer::record(ai::add_hot_words_batch(call.arg<std::vector<BatchHotWordInput>>("items")));
}

}  // namespace quorle::app
