/*
 * Turns foreign hot words and their aliases into hot-word items, either directly or through one
 * chat call that suggests readings and more aliases. Alias groups belong to words by position in
 * the request, so that position has to be found again when the model answers in another order. A
 * failed call or an unreadable reply fails the whole request, with no partial list.
 */
#include "ai/not_cn_hot_words.h"

#include <algorithm>
#include <set>

#include "ai/hot_word_items.h"
#include "records/record.h"
#include "text/utf8.h"

namespace quorle::ai {

Result<AliasGroups> parse_not_cn_aliases(const json::Json& value) {
  if (!value.is_array()) return fail("aliases must be an array for add_not_cn_hot_words_command");
  // An empty array counts as the flat form: one empty group.
  if (std::all_of(value.begin(), value.end(), [](const json::Json& e) { return e.is_string(); })) {
    std::vector<std::string> group;
    for (const auto& e : value) group.push_back(e.get<std::string>());
    return AliasGroups{std::move(group)};
  }
  // A list that mixes strings and arrays passes neither test and ends in the error below.
  if (std::all_of(value.begin(), value.end(), [](const json::Json& e) { return e.is_array(); })) {
    AliasGroups groups;
    for (const auto& e : value) {
      // The test above looked only at the outer level. What each group holds is checked by this
      // conversion, and the first failure ends the reading.
      auto group = records::from_value<std::vector<std::string>>(e);
      if (!group) return fail(group.error());
      groups.push_back(std::move(*group));
    }
    return groups;
  }
  return fail("aliases must be string[] or string[][] for add_not_cn_hot_words_command");
}

std::vector<std::string> alias_group_for(const AliasGroups& groups, std::size_t position) {
  if (position < groups.size()) return groups[position];
  // With the single group {x}, positions 0, 1 and 2 all get {x}; with {x} and {y}, position 2 gets
  // nothing.
  if (groups.size() == 1) return groups[0];
  return {};
}

// The words themselves go in the user message. The reply is read back as a list of items with a
// word, a pinyin and aliases, so the sample must keep that shape.
std::string not_cn_hot_words_prompt(const std::string& lang) {
  return "任务：\n"
         "对输入的" +
         lang +
         "热词，生成适合中文 ASR 热词纠错的发音表示与可能出现的别名。\n"
         "\n"
         "要求：\n"
         "1. 输出适合中文听感的近似发音，不要求标准 IPA\n"
         "2. 发音表示使用小写英文，音节之间用空格分隔\n"
         "3. 给出 1~3 个最可能的发音变体\n"
         "4. 不要解释，只输出 JSON\n"
         "\n"
         "输出格式：\n"
         "[\n"
         "  {\n"
         "    \"word\": \"quorle\",\n"
         "    \"pinyin\": \"kuo le\",\n"
         "    \"aliases\": [\"Quorle\", \"kuo le\", \"kuol\"]\n"
         "  }\n"
         "]";
}

namespace {

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

Result<std::vector<HotWordItem>> add_not_cn_hot_words(const NotCnHotWordsRequest& r,
                                                      const llm::LlmCallOptions& options) {
  // Also true when there are no groups at all, since all_of holds for an empty range.
  const bool no_aliases =
      std::all_of(r.aliases.begin(), r.aliases.end(), [](const auto& g) { return g.empty(); });
  if (r.words.empty() && no_aliases) return std::vector<HotWordItem>{};

  std::vector<HotWordItem> items;
  if (!r.need_llm) {
    // Words go through as typed: the page decides what to keep.
    for (std::size_t k = 0; k < r.words.size(); ++k)
      items.push_back(HotWordItem{r.words[k], "", "", unique_trimmed_strings(alias_group_for(r.aliases, k))});
    return items;
  }

  const std::string user = json::dump(records::to_value(r.words), json::Style::Indented);
  auto reply = llm::call_llm_api(r.endpoint, r.api_key, r.model, not_cn_hot_words_prompt(r.lang), user,
                                 std::string("json"), std::nullopt, std::nullopt, options);
  if (!reply) return fail(reply.error());
  auto parsed = records::from_text<std::vector<NotCnHotWordLlmItem>>(reply->content);
  if (!parsed) return fail("Failed to parse not-cn hot words response: " + parsed.error());

  const std::set<std::string> requested(r.words.begin(), r.words.end());
  std::set<std::string> seen;
  for (const auto& e : *parsed) {
    std::string w(text::trim(e.word));
    // The match is exact, case included. The insert stands last so that only words which passed
    // the other two tests are marked as seen.
    if (w.empty() || !requested.contains(w) || !seen.insert(w).second) continue;
    // The position in the request, not in the reply, selects the alias group: for words A, B and a
    // reply that starts with B, k is 1. The test above guarantees a hit, and a word requested
    // twice uses its first position.
    const auto k = static_cast<std::size_t>(std::find(r.words.begin(), r.words.end(), w) - r.words.begin());
    items.push_back(HotWordItem{w, std::string(text::trim(e.pinyin)), "",
                                unique_trimmed_strings(concat(e.aliases, alias_group_for(r.aliases, k)))});
  }
  return items;
}

}  // namespace quorle::ai
