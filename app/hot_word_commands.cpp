/*
 * Builds hot word items from typed words, and applies items to hot_words.json in the hot words
 * data folder. The first two commands only answer with the built items; the page has to send items
 * back through the merge or edit command to have them stored.
 */
#include "app/hot_word_commands.h"

#include "ai/hot_word_items.h"
#include "ai/hot_words_config.h"
#include "ai/hot_words_file.h"

namespace quorle::app {

Result<Answer> add_hot_word_command(Call& call) {
  return Answer::record(ai::build_hot_word_item(call.arg<std::string>("word"),
                                                call.arg<std::vector<std::string>>("aliases")));
}

Result<Answer> add_hot_words_batch_command(Call& call) {
  return Answer::record(ai::add_hot_words_batch(call.arg<std::vector<BatchHotWordInput>>("items")));
}

Result<Answer> merge_hot_words_command(Call& call) {
  auto dir = ai::hot_words_data_dir();
  if (!dir) return fail(dir.error());
  // Words are added to the list of the given language only. The reply carries both the number
  // added and the list's total, as the file function counted them.
  auto added = ai::add_hot_words_to_file(*dir / "hot_words.json", call.arg<std::string>("lang"),
                                         call.arg<std::vector<HotWordItem>>("items"));
  if (!added) return fail(added.error());
  return Answer::value(Json{{"added", added->added}, {"total", added->total}});
}

Result<Answer> edit_hot_words_command(Call& call) {
  auto dir = ai::hot_words_data_dir();
  if (!dir) return fail(dir.error());
  // Removals and changed items go in one call, so a single total answers for both.
  auto total = ai::edit_hot_words_in_file(*dir / "hot_words.json", call.arg<std::string>("lang"),
                                          call.arg<std::vector<std::string>>("remove"),
                                          call.arg<std::vector<HotWordItem>>("items"));
  if (!total) return fail(total.error());
  return Answer::value(Json{{"total", *total}});
}

}  // namespace quorle::app
