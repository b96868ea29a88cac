/*
 * Gives source segments a two-line text taken from two translated lists, matched by an identity
 * key and not by position. Both lists are first indexed by key; each source segment then looks up
 * its own key in the two tables, falls back to its own lines where nothing usable is found, and
 * has the two results joined. The tables hold pointers into the caller's lists, so those lists
 * must stay alive and unchanged during the merge.
 */
#include "text/bilingual_merge.h"

#include <fmt/format.h>

#include <cstdint>
#include <unordered_map>

#include "text/text_split.h"
#include "text/utf8.h"

namespace quorle::text {

namespace {

std::optional<int64_t> signed_integer(const Json& segment, const char* key) {
  auto it = segment.find(key);
  if (it == segment.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    // A value above the signed range would wrap in the conversion, so it counts as absent and the
    // next kind of key is tried.
    if (u > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

std::string text_of(const Json& segment) {
  if (!segment.is_object()) return {};
  auto it = segment.find("text");
  return it != segment.end() && it->is_string() ? it->get<std::string>() : std::string();
}

using Table = std::unordered_map<std::string, const Json*>;

Table by_identity(const std::vector<Json>& segments) {
  Table t;
  for (const Json& s : segments)
    if (auto key = segment_identity_key(s)) t[*key] = &s;  // a later duplicate wins
  return t;
}

// The translation's text when it has one that is not blank, else the fallback.
std::string pick(const Table& table, const std::optional<std::string>& key, std::string fallback) {
  // The fallback also serves a segment without a key and a translation whose text is missing, not
  // a string or blank.
  if (!key) return fallback;
  auto it = table.find(*key);
  if (it == table.end()) return fallback;
  auto t = it->second->is_object() ? it->second->find("text") : it->second->end();
  if (it->second->is_object() && t != it->second->end() && t->is_string() &&
      !trim(t->get_ref<const std::string&>()).empty())
    return t->get<std::string>();
  return fallback;
}

}  // namespace

// The prefix keeps the kinds apart, so index 3 never matches id 3. Three decimals hide small
// differences in times: a start of 1.5 and one of 1.50004 both read 1.500.
std::optional<std::string> segment_identity_key(const Json& segment) {
  if (!segment.is_object()) return std::nullopt;
  if (auto i = signed_integer(segment, "index")) return "index:" + std::to_string(*i);
  if (auto i = signed_integer(segment, "id")) return "id:" + std::to_string(*i);
  auto s = segment.find("start"), e = segment.find("end");
  if (s != segment.end() && e != segment.end() && s->is_number() && e->is_number())
    return fmt::format("time:{:.3f}:{:.3f}", s->get<double>(), e->get<double>());
  return std::nullopt;
}

std::pair<std::string, std::string> split_text_tokens(std::string_view raw) {
  const std::string unix_text = unix_line_ends(raw);
  const std::string_view text = unix_text;
  auto first = text.find('\n');
  if (first == std::string_view::npos) return {std::string(trim(text)), {}};
  std::string_view rest = text.substr(first + 1);
  auto second = rest.find('\n');
  // Without a second line end, `second` is npos and substr takes the whole rest.
  return {std::string(trim(text.substr(0, first))), std::string(trim(rest.substr(0, second)))};
}

std::string join_bilingual_text(std::string_view top, std::string_view bottom) {
  std::string_view t = trim(top), b = trim(bottom);
  if (!t.empty() && !b.empty() && t != b) return std::string(t) + "\n" + std::string(b);
  // Equal texts are written once; this also covers two blank ones, which give an empty string.
  if (t == b || !t.empty()) return std::string(t);
  return std::string(b);
}

std::vector<Json> merge_bilingual_segment_texts(const std::vector<Json>& source, const std::vector<Json>& top,
                                                const std::vector<Json>& bottom) {
  Table tops = by_identity(top), bottoms = by_identity(bottom);
  std::vector<Json> out;
  out.reserve(source.size());
  for (const Json& s : source) {
    Json copy = s;
    auto key = segment_identity_key(s);
    auto [own_top, own_bottom] = split_text_tokens(text_of(s));
    std::string joined =
        join_bilingual_text(pick(tops, key, std::move(own_top)), pick(bottoms, key, std::move(own_bottom)));
    if (copy.is_object()) copy["text"] = std::move(joined);
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace quorle::text
