/*
 * Turns the hot-word part of the parsed app.json into item lists, and plain JSON arrays into
 * trimmed strings. The settings lookup walks down to the per-language map, then hands one
 * language's array at a time to the item reader until a list yields items. Missing or wrongly
 * typed parts give an empty result, not an error.
 */
#include "online/hot_word_settings.h"

#include "ai/hot_words_config.h"
#include "online/progress_ticker.h"
#include "platform/log_lines.h"
#include "text/utf8.h"

namespace quorle::online {

using json::Json;

std::vector<std::string> json_array_to_trimmed_strings(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const Json& e : array) {
    if (!e.is_string()) continue;
    auto t = text::trim(e.get_ref<const std::string&>());
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<HotWordItem> hot_word_items_from_config(const Json& entries) {
  std::vector<HotWordItem> out;
  if (!entries.is_array()) return out;
  // One entry is read the same way as the hot-word file's entries.
  for (const Json& e : entries)
    if (auto item = ai::hot_word_item_from_value(e)) out.push_back(std::move(*item));
  return out;
}

std::vector<HotWordEntry> hot_word_entries_from_settings(const Result<Json>& app_json, const std::string& language) {
  constexpr const char* tag = "[AI热词替换] ";
  if (!app_json) {
    platform::print_line(tag + std::string("获取配置失败: ") + app_json.error());
    return {};
  }
  const Json& app = *app_json;
  auto hot = app.is_object() ? app.find("hotWords") : app.end();
  // The type is tested again before the iterator, so a value that is no object is reported like a
  // missing field.
  if (!app.is_object() || hot == app.end()) {
    platform::print_line(tag + std::string("配置中没有 hotWords 字段"));
    return {};
  }
  auto map = hot->is_object() ? hot->find("entriesByLanguage") : hot->end();
  if (!hot->is_object() || map == hot->end()) {
    platform::print_line(tag + std::string("配置中没有 entriesByLanguage 字段"));
    return {};
  }
  std::string selected = "zh";
  // A missing or non-string selection leaves "zh" in place.
  if (auto s = hot->find("selectedLanguage"); s != hot->end() && s->is_string()) selected = s->get<std::string>();
  // With `language` "en" and "ja" selected, the order is en, ja, zh. A repeated code is merely
  // looked up again.
  for (const std::string& code : {language, selected, std::string("zh")}) {
    if (!map->is_object()) break;
    auto list = map->find(code);
    if (list == map->end() || !list->is_array()) continue;
    auto items = hot_word_items_from_config(*list);
    // A list without a usable item counts as absent, so the next language gets its turn.
    if (items.empty()) continue;
    platform::print_line(tag + std::string("找到 ") + std::to_string(items.size()) + " 个热词 (语言: " + code + ")");
    // Carries the code whose list was found, which may differ from the language asked for.
    return {HotWordEntry{code, std::move(items)}};
  }
  platform::print_line(tag + std::string("未找到热词配置"));
  return {};
}

}  // namespace quorle::online
