#pragma once
// The user's hot words as the online transcription finds them in app.json
// ("hotWords" → "entriesByLanguage" → one array of entries per language).

#include <string>
#include <vector>

#include "records/hot_word.h"
#include "records/json.h"
#include "records/result.h"

namespace quorle::online {

// String elements trimmed, blanks and non-strings left out.
std::vector<std::string> json_array_to_trimmed_strings(const json::Json& array);

// One item per entry that has any word, pinyin, initials or alias.
std::vector<HotWordItem> hot_word_items_from_config(const json::Json& entries);

// The entries for `language` from the parsed app.json (or its read error):
// the language itself, then the selected language (else "zh"), then "zh";
// the first with items wins as one entry. Prints what it found or why not.
std::vector<HotWordEntry> hot_word_entries_from_settings(const Result<json::Json>& app_json,
                                                         const std::string& language);

}  // namespace quorle::online
