#pragma once
// Hot words: terms that speech recognition tends to get wrong, kept per
// language in hot_words.json and passed to the replacement commands.

#include <string>
#include <vector>

#include "records/record.h"

namespace quorle {

struct HotWordItem {
  std::string word;
  std::string pinyin;         // syllables separated by single spaces
  std::string first_letters;  // one lower-case letter per character of `word`
  std::vector<std::string> aliases;
  bool operator==(const HotWordItem&) const = default;
};

struct HotWordEntry {
  std::string lang;
  std::vector<HotWordItem> hot_words;
  bool operator==(const HotWordEntry&) const = default;
};

struct BatchHotWordInput {
  std::string word;
  std::vector<std::string> aliases;
  bool operator==(const BatchHotWordInput&) const = default;
};

// One item of the language model's reply for words that are not Chinese.
struct NotCnHotWordLlmItem {
  std::string word;
  std::string pinyin;
  std::vector<std::string> aliases;
  bool operator==(const NotCnHotWordLlmItem&) const = default;
};

// hot_words.json as written back whole: the indented form ("[]" when empty).
std::string hot_words_file_text(const std::vector<HotWordEntry>& entries);
Result<std::vector<HotWordEntry>> read_hot_words_file(std::string_view text);

}  // namespace quorle

namespace quorle::records {

template <>
struct Record<HotWordItem> {
  static constexpr std::string_view name = "HotWordItem";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("word", &HotWordItem::word),
      field("pinyin", &HotWordItem::pinyin).defaulted(),
      field("first_letters", &HotWordItem::first_letters).defaulted(),
      field("aliases", &HotWordItem::aliases).defaulted(),
  };
};

template <>
struct Record<HotWordEntry> {
  static constexpr std::string_view name = "HotWordEntry";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("lang", &HotWordEntry::lang),
      field("hot_words", &HotWordEntry::hot_words).alias("hotWords").defaulted(),
  };
};

template <>
struct Record<BatchHotWordInput> {
  static constexpr std::string_view name = "BatchHotWordInput";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("word", &BatchHotWordInput::word),
      field("aliases", &BatchHotWordInput::aliases).defaulted(),
  };
};

template <>
struct Record<NotCnHotWordLlmItem> {
  static constexpr std::string_view name = "NotCnHotWordLlmItem";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("word", &NotCnHotWordLlmItem::word),
      field("pinyin", &NotCnHotWordLlmItem::pinyin).defaulted(),
      field("aliases", &NotCnHotWordLlmItem::aliases).defaulted(),
  };
};

}  // namespace quorle::records
