#pragma once
// Hot words in a language other than Chinese: recognition writes them the
// way a Chinese ear hears them, so the model is asked for a pinyin-like
// reading and likely aliases of each. The items are returned, not stored;
// the page keeps them in its hot-word list.

#include <string>
#include <vector>

#include "llm/llm.h"
#include "records/hot_word.h"
#include "records/json.h"
#include "records/result.h"

namespace quorle::ai {

using AliasGroups = std::vector<std::vector<std::string>>;

// The `aliases` argument: a flat list is one group shared by every word, a
// list of lists is one group per word position.
Result<AliasGroups> parse_not_cn_aliases(const json::Json& value);

// The group of the word at `position`: its own group, else the only group,
// else none.
std::vector<std::string> alias_group_for(const AliasGroups& groups, std::size_t position);

std::string not_cn_hot_words_prompt(const std::string& lang);

struct NotCnHotWordsRequest {
  std::string lang;  // only shown to the model
  std::vector<std::string> words;
  AliasGroups aliases;
  // The user's own chat settings, handed to the client as they are.
  std::string endpoint;
  std::string api_key;
  std::string model;
  bool need_llm = false;
};

// Without the model: one item per word as given, with the word's aliases.
// With it: one item per word of the model's reply that was asked for (first
// mention only), model aliases before the user's.
Result<std::vector<HotWordItem>> add_not_cn_hot_words(const NotCnHotWordsRequest& request,
                                                      const llm::LlmCallOptions& options = {});

}  // namespace quorle::ai
