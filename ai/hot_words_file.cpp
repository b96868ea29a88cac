/*
 * Changes the word list of one language in hot_words.json as a read, edit and replace of the whole
 * file under one lock. Both public writers hand their edit to change_hot_words_file as a callback,
 * which runs only after the current content has been read and parsed. Both edits go through
 * add_to_language, which leaves a single entry for the language at the end of the list;
 * edit_hot_words_in_file depends on that position.
 */
#include "ai/hot_words_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <system_error>

#include "ai/hot_word_items.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/os_error.h"
#include "text/utf8.h"

namespace quorle::ai {

namespace fs = std::filesystem;

// Keeps "_" as it is, so "zh_CN" is stored as "zh_cn"; load_hot_words_config turns it into "zh-cn"
// when it looks for a match.
std::string normalize_hot_word_language(std::string_view lang) {
  std::string lower = text::to_lower(text::trim(lang));
  return lower.empty() ? "zh" : lower;
}

// The search covers words appended by this same call, so a word repeated in `incoming` is merged
// into its first copy. `incoming` must not be the same vector as `existing`, because push_back can
// move the elements being iterated.
void merge_hot_word_items(std::vector<HotWordItem>& existing, const std::vector<HotWordItem>& incoming) {
  for (const auto& item : incoming) {
    auto same =
        std::find_if(existing.begin(), existing.end(), [&](const HotWordItem& e) { return e.word == item.word; });
    if (same == existing.end()) {
      existing.push_back(item);
      continue;
    }
    std::vector<std::string> aliases = same->aliases;
    aliases.insert(aliases.end(), item.aliases.begin(), item.aliases.end());
    same->aliases = unique_trimmed_strings(aliases);
    // A reading already present wins; the incoming one only fills a blank.
    if (text::trim(same->pinyin).empty() && !text::trim(item.pinyin).empty()) same->pinyin = item.pinyin;
    if (text::trim(same->first_letters).empty() && !text::trim(item.first_letters).empty())
      same->first_letters = item.first_letters;
  }
}

HotWordsAdded add_to_language(std::vector<HotWordEntry>& entries, const std::string& lang,
                              const std::vector<HotWordItem>& incoming) {
  // The language's entries folded into one, so a file holding several keeps every word.
  std::vector<HotWordItem> merged;
  std::vector<HotWordEntry> others;
  bool first = true;
  for (auto& entry : entries) {
    if (normalize_hot_word_language(entry.lang) != lang) {
      others.push_back(std::move(entry));
    } else if (first) {
      merged = std::move(entry.hot_words);
      first = false;
    } else {
      merge_hot_word_items(merged, entry.hot_words);
    }
  }
  // Counted after the folding, so words from the file's own duplicate entries are not reported as
  // added. If two entries fold into 4 words and `incoming` brings one known and one new word, the
  // result is added 1, total 5.
  const std::size_t before = merged.size();
  merge_hot_word_items(merged, incoming);
  HotWordsAdded out{merged.size() > before ? merged.size() - before : 0, merged.size()};
  // Pushed even when the list is empty, so entries.back() is the language's entry after every
  // call. The counts above must be taken before this move empties `merged`.
  others.push_back(HotWordEntry{lang, std::move(merged)});
  entries = std::move(others);
  return out;
}

namespace {

// Reads `path` under its lock (missing or blank: no entries), lets `change`
// edit the entries and writes the file back whole. A file that cannot be read
// or parsed is left alone.
Result<void> change_hot_words_file(const fs::path& path, const std::function<void(std::vector<HotWordEntry>&)>& change) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("创建热词目录失败: " + platform::os_error_text(ec.value()));
  platform::FileLock lock(path);  // from the read to the rename
  if (!lock.held()) return fail("写入 hot_words.json 失败: " + lock.reason());
  std::vector<HotWordEntry> entries;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    auto text = platform::read_own_file(path);
    if (!text) return fail("读取 hot_words.json 失败: " + text.error());
    if (!text::trim(*text).empty()) {
      auto read = read_hot_words_file(*text);
      if (!read) return fail("解析 hot_words.json 失败: " + read.error());
      entries = std::move(*read);
    }
  }
  // Reached only with a complete list: a read or parse error has returned by now, so a partial
  // list cannot overwrite the file.
  change(entries);
  if (auto w = platform::replace_file(path, hot_words_file_text(entries), platform::FileMode::Keep); !w)
    return fail("写入 hot_words.json 失败: " + w.error());
  return {};
}

}  // namespace

Result<HotWordsAdded> add_hot_words_to_file(const fs::path& path, const std::string& lang,
                                            const std::vector<HotWordItem>& incoming) {
  HotWordsAdded added;
  auto r = change_hot_words_file(path, [&](std::vector<HotWordEntry>& entries) {
    added = add_to_language(entries, normalize_hot_word_language(lang), incoming);
  });
  // If the write fails, `added` has already been filled in, but the caller gets the error and not
  // the counts.
  if (!r) return fail(r.error());
  return added;
}

Result<std::size_t> edit_hot_words_in_file(const fs::path& path, const std::string& lang,
                                           const std::vector<std::string>& removed,
                                           const std::vector<HotWordItem>& items) {
  std::size_t total = 0;
  auto r = change_hot_words_file(path, [&](std::vector<HotWordEntry>& entries) {
    // Adds nothing; called to fold the language's entries into one, or to create an empty one if
    // there is none.
    add_to_language(entries, normalize_hot_word_language(lang), {});
    std::vector<HotWordItem>& list = entries.back().hot_words;  // the language's one entry, placed last
    // Removal runs before the items are applied, so a word in both lists ends up present, appended
    // anew. With A and C stored, removing A and passing B leaves C, B and a total of 2.
    std::erase_if(list, [&](const HotWordItem& i) { return std::find(removed.begin(), removed.end(), i.word) != removed.end(); });
    for (const HotWordItem& item : items) {
      auto same = std::find_if(list.begin(), list.end(), [&](const HotWordItem& i) { return i.word == item.word; });
      if (same != list.end()) *same = item;
      else list.push_back(item);
    }
    total = list.size();
  });
  if (!r) return fail(r.error());
  return total;
}

}  // namespace quorle::ai
