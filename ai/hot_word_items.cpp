/*
 * Builds hot-word items from user input, trimming the texts, dropping blanks and repeats, and
 * adding pinyin only where the word has a Chinese character.
 */
#include "ai/hot_word_items.h"

#include <set>

#include "ai/pinyin.h"
#include "text/utf8.h"

namespace quorle::ai {

std::vector<std::string> unique_trimmed_strings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  // Views into the caller's strings, which stay put while out grows and moves its own.
  std::set<std::string_view> seen;
  for (const std::string& s : list) {
    std::string_view t = text::trim(s);
    if (t.empty() || !seen.insert(t).second) continue;
    out.emplace_back(t);
  }
  return out;
}

HotWordItem build_hot_word_item(const std::string& word, const std::vector<std::string>& aliases) {
  HotWordItem item;
  item.word = std::string(text::trim(word));
  item.aliases = unique_trimmed_strings(aliases);
  // A word without Chinese characters leaves pinyin and first_letters as they are in a new item.
  if (!contains_chinese_char(item.word)) return item;
  for (const std::string& s : pinyin_syllables(item.word)) {
    if (!item.pinyin.empty()) item.pinyin.push_back(' ');
    item.pinyin += s;
  }
  item.first_letters = pinyin_first_letters(item.word);
  return item;
}

std::vector<HotWordItem> add_hot_words_batch(const std::vector<BatchHotWordInput>& inputs) {
  std::vector<HotWordItem> out;
  std::set<std::string> seen;
  for (const BatchHotWordInput& in : inputs) {
    std::string word(text::trim(in.word));
    // Aliases of a repeated word are dropped with it, not merged into the first item.
    if (word.empty() || !seen.insert(word).second) continue;
    out.push_back(build_hot_word_item(word, in.aliases));
  }
  return out;
}

}  // namespace quorle::ai
