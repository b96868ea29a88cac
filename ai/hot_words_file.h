#pragma once
// Words added to hot_words.json by quorle-cli's batch import and by the
// window: both merge into the file as it is on disk now, under its lock, so
// neither writer drops the other's words.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/hot_word.h"
#include "records/result.h"

namespace quorle::ai {

// A language code as the writers of hot_words.json store it: trimmed and
// lower-cased; "zh" when nothing is left.
std::string normalize_hot_word_language(std::string_view lang);

// `incoming` merged into `existing` by word (exact): aliases joined, blank
// readings filled; new words appended in order.
void merge_hot_word_items(std::vector<HotWordItem>& existing, const std::vector<HotWordItem>& incoming);

struct HotWordsAdded {
  std::size_t added = 0;  // words that were not there before
  std::size_t total = 0;  // words of the language afterwards
};

// The entries of `lang` (already normalised) folded into one entry, merged
// with `incoming` and placed last under the normalised code; the entries of
// other languages keep their order.
HotWordsAdded add_to_language(std::vector<HotWordEntry>& entries, const std::string& lang,
                              const std::vector<HotWordItem>& incoming);

// The window's add: reads `path` under its lock (missing or blank: no
// entries), adds `incoming` to `lang` and writes the file back whole. A file
// that cannot be read or parsed is left alone.
Result<HotWordsAdded> add_hot_words_to_file(const std::filesystem::path& path, const std::string& lang,
                                            const std::vector<HotWordItem>& incoming);

// The settings dialog's save of one language: the words it removed and the
// items it changed or added since it read the file, applied to the file as it
// is now under its lock, so words another program added meanwhile stay. An
// item replaces the one of the same word whole (the dialog may have dropped
// an alias); new words are appended. The language's words afterwards.
Result<std::size_t> edit_hot_words_in_file(const std::filesystem::path& path, const std::string& lang,
                                           const std::vector<std::string>& removed,
                                           const std::vector<HotWordItem>& items);

}  // namespace quorle::ai
