/*
 * Finds the hot words for a language by turning it into an ordered list of normalised keys and
 * taking the first key whose list holds a usable item. load_batch_hot_words goes on to app.json
 * when hot_words.json cannot be read or parsed or has no match, so trouble with either source ends
 * in an empty list, not in an error. Both sources build their items through items_of, which drops
 * objects with nothing in them. Separately, detect_text_language picks "zh" or "en" from the
 * characters of a text.
 */
#include "ai/hot_words_config.h"

#include <algorithm>
#include <cstdio>

#include "platform/file_io.h"
#include "platform/settings_store.h"
#include "text/utf8.h"

namespace quorle::ai {

using json::Json;

Result<std::filesystem::path> hot_words_data_dir() { return platform::resolve_app_data_dir(); }

std::string normalize_language_key(std::string_view key) {
  std::string out = text::to_lower(text::trim(key));
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Order decides which list wins, since both lookups stop at the first key with usable items:
// "en_US" with "ja" selected gives "en-us", "en", "ja", "zh".
std::vector<std::string> language_candidates(const std::string& language,
                                             const std::optional<std::string>& selected_language) {
  std::vector<std::string> out;
  auto add = [&](const std::string& k) {
    if (!k.empty() && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  };
  std::vector<std::string> raw{language};
  if (selected_language) raw.push_back(*selected_language);
  raw.push_back("zh");
  for (const std::string& r : raw) {
    std::string key = normalize_language_key(r);
    if (key.empty() || key == "auto") continue;
    add(key);
    // Without a "-", find gives npos and substr returns the whole key, which add then drops as a
    // duplicate.
    add(key.substr(0, key.find('-')));
  }
  add("zh");
  return out;
}

namespace {

std::string trimmed_string_at(const Json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

std::vector<HotWordItem> items_of(const Json& array) {
  std::vector<HotWordItem> items;
  for (const Json& v : array)
    if (auto item = hot_word_item_from_value(v)) items.push_back(std::move(*item));
  return items;
}

}  // namespace

// A field that is missing or not a string counts as blank. One filled field is enough: an object
// with only an alias is kept, with an empty word.
std::optional<HotWordItem> hot_word_item_from_value(const Json& value) {
  HotWordItem item{trimmed_string_at(value, "word"), trimmed_string_at(value, "pinyin"),
                   trimmed_string_at(value, "first_letters"), {}};
  if (value.is_object())
    if (auto it = value.find("aliases"); it != value.end() && it->is_array())
      for (const Json& a : *it)
        if (a.is_string())
          if (auto t = text::trim(a.get_ref<const std::string&>()); !t.empty()) item.aliases.emplace_back(t);
  if (item.word.empty() && item.pinyin.empty() && item.first_letters.empty() && item.aliases.empty())
    return std::nullopt;
  return item;
}

std::vector<HotWordEntry> load_hot_words_config(const Json& file, const std::string& language) {
  if (!file.is_array()) return {};
  // Keys are the outer loop, so for "zh-CN" a "zh-cn" entry beats a "zh" entry that stands earlier
  // in the file.
  for (const std::string& candidate : language_candidates(language, std::nullopt)) {
    for (const Json& entry : file) {
      std::string key;
      if (entry.is_object())
        if (auto it = entry.find("lang"); it != entry.end() && it->is_string())
          key = normalize_language_key(it->get_ref<const std::string&>());
      // Candidates are never empty, so an entry that is not an object or has no string "lang" is
      // passed over here, before entry.find is called on it.
      if (key != candidate) continue;
      auto list = entry.find("hot_words");
      if (list == entry.end()) list = entry.find("hotWords");
      if (list == entry.end() || !list->is_array()) continue;
      auto items = items_of(*list);
      // A matching entry without usable items does not end the search: later entries of the same
      // key are tried, then the broader keys.
      if (!items.empty()) return {HotWordEntry{candidate, std::move(items)}};
    }
  }
  return {};
}

std::vector<HotWordEntry> pick_language_hot_words(const Json& app_json, const std::string& language) {
  if (!app_json.is_object()) return {};
  auto hot = app_json.find("hotWords");
  if (hot == app_json.end() || !hot->is_object()) return {};
  auto map = hot->find("entriesByLanguage");
  if (map == hot->end() || !map->is_object()) return {};
  std::optional<std::string> selected;
  if (auto s = hot->find("selectedLanguage"); s != hot->end() && s->is_string()) selected = s->get<std::string>();
  for (const std::string& key : language_candidates(language, selected)) {
    // The map's keys are compared as stored, so only one already in normalised form ("zh-cn", not
    // "zh_CN") is found.
    auto list = map->find(key);
    if (list == map->end() || !list->is_array()) continue;
    auto items = items_of(*list);
    if (!items.empty()) return {HotWordEntry{key, std::move(items)}};
  }
  return {};
}

std::vector<HotWordEntry> load_batch_hot_words(const std::string& language) {
  constexpr const char* tag = "[批量转录][AI热词替换]";
  if (auto dir = hot_words_data_dir()) {
    if (auto text = platform::read_own_file(*dir / "hot_words.json")) {
      if (auto value = json::parse(*text)) {
        auto list = load_hot_words_config(*value, language);
        if (!list.empty()) {
          std::printf("%s 从 hot_words.json 找到 %zu 个热词 (语言: %s)\n", tag, list[0].hot_words.size(),
                      list[0].lang.c_str());
          return list;
        }
      }
    }
  }
  // If the read fails, app keeps its default value, and pick_language_hot_words gives an empty
  // list for whatever is not an object.
  Json app;
  if (auto r = platform::read_app_json()) {
    app = std::move(*r);
  } else {
    std::printf("%s 获取 app.json 配置失败: %s\n", tag, r.error().c_str());
  }
  auto list = pick_language_hot_words(app, language);
  if (!list.empty()) {
    std::printf("%s 从 app.json 找到 %zu 个热词 (语言: %s)\n", tag, list[0].hot_words.size(), list[0].lang.c_str());
    return list;
  }
  std::printf("%s 未找到可用热词配置 (language: %s)\n", tag, language.c_str());
  return {};
}

std::string detect_text_language(const std::vector<SubtitleSegment7>& segments) {
  std::string joined;
  for (std::size_t i = 0; i < segments.size() && i < 20; ++i) {
    if (i) joined.push_back(' ');
    joined += segments[i].text;
  }
  return detect_text_language(std::string_view(joined));
}

std::string detect_text_language(std::string_view joined) {
  bool letter = false;
  for (char32_t c : text::decode(joined)) {
    // One such character settles it, even after Latin letters: "OK，" with a full-width comma gives
    // "zh". Digits alone hold neither kind and also end as "zh".
    if ((c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
        (c >= 0xFF00 && c <= 0xFFEF))
      return "zh";
    letter = letter || text::is_ascii_letter(c);
  }
  return letter ? "en" : "zh";
}

std::string insufficient_calls_message(const std::string& step) { return "AI调用次数不足,将为你跳过" + step; }

}  // namespace quorle::ai
