#pragma once
// The user's hot words per language, from hot_words.json in the app data
// folder or, failing that, from the "hotWords" section of app.json.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/hot_word.h"
#include "records/json.h"
#include "records/subtitle.h"

namespace quorle::ai {

// The folder of hot_words.json: the same one the settings store uses.
Result<std::filesystem::path> hot_words_data_dir();

// Trimmed, lower-cased, "_" as "-": " zh_CN" -> "zh-cn".
std::string normalize_language_key(std::string_view key);

// The keys to try in order: each of language, selected language and "zh",
// then its part before the first "-"; blanks and "auto" skipped.
std::vector<std::string> language_candidates(const std::string& language,
                                             const std::optional<std::string>& selected_language);

// One hot-word object; nothing when every field is blank.
std::optional<HotWordItem> hot_word_item_from_value(const json::Json& value);

// At most one entry, with the matched candidate key as its lang.
std::vector<HotWordEntry> load_hot_words_config(const json::Json& file, const std::string& language);
std::vector<HotWordEntry> pick_language_hot_words(const json::Json& app_json, const std::string& language);

// hot_words.json first, then app.json; prints where the list came from.
std::vector<HotWordEntry> load_batch_hot_words(const std::string& language);

// "zh" when the first 20 texts hold CJK, "en" when they hold an ASCII letter, else "zh".
std::string detect_text_language(const std::vector<SubtitleSegment7>& segments);
// The same rule over one text.
std::string detect_text_language(std::string_view text);

std::string insufficient_calls_message(const std::string& step);

}  // namespace quorle::ai
