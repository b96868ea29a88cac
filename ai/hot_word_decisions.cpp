/*
 * Turns the model's reply into decisions and checks each one against what its candidate offered.
 * Once the whole reply or its first balanced object parses as JSON, it is held to the strict check
 * and a failure there is final; the item-by-item salvage is for text where neither parses. Scanner
 * serves both the object search and the salvage by finding brackets outside strings. Resolving
 * comes last and starts from "leave the text alone", which changes only if exactly one hot word
 * fits.
 */
#include "ai/hot_word_decisions.h"

#include <algorithm>
#include <set>

#include "text/utf8.h"

namespace quorle::ai {

using json::Json;

namespace {

std::string string_member(const Json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Walks JSON text keeping track of strings, so braces and brackets inside
// them are not counted.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  // The next structural character at or after `pos` outside strings, or npos.
  std::size_t next(std::size_t pos) {
    for (; pos < s_.size(); ++pos) {
      const char c = s_[pos];
      if (in_string_) {
        // The character after a backslash is skipped, so an escaped quote does not end the string.
        if (c == '\\')
          ++pos;
        else if (c == '"')
          in_string_ = false;
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '}' || c == '[' || c == ']') {
        return pos;
      }
    }
    return std::string_view::npos;
  }

 private:
  std::string_view s_;
  // Carried from call to call, so callers must go on right behind the last hit, at p + 1. In
  // {"a":"}"} the calls return 0 and then 8, as the brace at 6 is inside a string.
  bool in_string_ = false;
};

std::optional<std::string_view> first_balanced_object(std::string_view s) {
  Scanner scan(s);
  int depth = 0;
  std::size_t open = 0;
  for (std::size_t p = scan.next(0); p != std::string_view::npos; p = scan.next(p + 1)) {
    if (s[p] == '{') {
      if (depth++ == 0) open = p;
    } else if (s[p] == '}' && depth > 0) {
      // Nested objects raise the depth, so the cut comes at the brace that closes the outermost
      // one. An object that is cut off never gets there and gives nothing.
      if (--depth == 0) return s.substr(open, p - open + 1);
    }
  }
  return std::nullopt;
}

Result<std::vector<HotWordDecision>> salvage(std::string_view s, std::size_t expected) {
  const std::size_t key = s.find("\"items\"");
  if (key == std::string_view::npos) return fail("AI 返回内容中未找到 items 字段");
  // 7 is the length of "items" with its quotes, so the search starts right behind the key.
  const std::size_t bracket = s.find('[', key + 7);
  if (bracket == std::string_view::npos) return fail("AI 返回内容中的 items 不是数组");

  std::vector<HotWordDecision> kept;
  std::set<std::uint64_t> seen;
  Scanner scan(s);
  int brackets = 0, braces = 0;
  std::size_t open = 0;
  for (std::size_t p = scan.next(bracket); p != std::string_view::npos; p = scan.next(p + 1)) {
    switch (s[p]) {
      case '[': ++brackets; break;
      case ']': --brackets; break;
      case '{':
        // An item starts only at an object lying directly in the items array; braces nested inside
        // it just raise the count.
        if (brackets == 1 && braces == 0) open = p;
        ++braces;
        break;
      case '}':
        if (braces > 0 && --braces == 0 && brackets == 1) {
          auto value = json::parse(s.substr(open, p - open + 1));
          // An item that does not parse is passed over and the scan goes on with the next; this
          // break leaves the switch, not the loop.
          if (!value) break;
          auto item = read_hot_word_decision_item(*value);
          // The first item with an index wins here, where the strict check would refuse the whole
          // reply.
          if (item && seen.insert(item->index).second) kept.push_back(std::move(*item));
        }
        break;
    }
    if (brackets == 0) break;
  }
  if (kept.empty()) return fail("AI 返回的 JSON 无法解析，且未能抢救出任何 item");
  // Say 3 items are expected and the reply breaks off inside the second: index 0 is kept, and 1
  // and 2 are added with replace false.
  for (std::uint64_t i = 0; i < expected; ++i)
    if (!seen.count(i)) kept.push_back({"", std::string(kIncompleteReplyReason), i, false});
  std::stable_sort(kept.begin(), kept.end(),
                   [](const HotWordDecision& a, const HotWordDecision& b) { return a.index < b.index; });
  return kept;
}

// The first `n` characters (not bytes).
std::string_view first_chars(std::string_view s, std::size_t n) {
  // Steps by whole characters so that the excerpt in the error message does not end inside a UTF-8
  // sequence.
  std::size_t at = 0;
  for (std::size_t i = 0; i < n && at < s.size(); ++i) at += text::decode_at(s, at).len;
  return s.substr(0, at);
}

}  // namespace

std::optional<HotWordDecision> read_hot_word_decision_item(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto index = value.find("index");
  auto replace = value.find("replace");
  if (index == value.end() || replace == value.end() || !replace->is_boolean()) return std::nullopt;
  // Takes signed and unsigned whole numbers, but refuses -1, 1.5 and the string "1".
  if (!index->is_number_unsigned() && !(index->is_number_integer() && index->get<std::int64_t>() >= 0))
    return std::nullopt;
  HotWordDecision d;
  d.index = index->is_number_unsigned() ? index->get<std::uint64_t>() : static_cast<std::uint64_t>(index->get<std::int64_t>());
  d.replace = replace->get<bool>();
  d.target = string_member(value, "target");
  d.reason = string_member(value, "reason");
  return d;
}

Result<std::vector<HotWordDecision>> validate_hot_word_decisions(const Json& value, std::size_t expected) {
  const Json* items = &value;
  if (!value.is_array()) {
    auto it = value.is_object() ? value.find("items") : value.end();
    if (!value.is_object() || it == value.end()) return fail("AI 返回 JSON 缺少 items 字段");
    if (!it->is_array()) return fail("AI 返回的 items 不是数组");
    items = &*it;
  }
  std::vector<HotWordDecision> out;
  std::set<std::uint64_t> seen;
  for (const auto& element : *items) {
    auto item = read_hot_word_decision_item(element);
    if (!item) return fail("AI 返回的 item 结构无效: " + json::dump(element));
    if (!seen.insert(item->index).second) return fail("AI 返回了重复 index=" + std::to_string(item->index));
    out.push_back(std::move(*item));
  }
  // Distinct indices and the right count do not prove that the indices run from 0: 0 and 5 pass
  // for 2 items. The lookup in decide_hot_word_replacements catches that.
  if (out.size() != expected)
    return fail("AI 返回条目数不一致: 输入 " + std::to_string(expected) + " 条，输出 " + std::to_string(out.size()) +
                " 条");
  return out;
}

Result<std::vector<HotWordDecision>> parse_hot_word_decisions(std::string_view reply, std::size_t expected) {
  const std::string_view s = text::trim(reply);
  if (auto whole = json::parse(s)) return validate_hot_word_decisions(*whole, expected);
  if (auto object = first_balanced_object(s))
    if (auto value = json::parse(*object)) return validate_hot_word_decisions(*value, expected);
  auto salvaged = salvage(s, expected);
  if (!salvaged)
    return fail("Failed to parse AI decision batch: " + salvaged.error() + ". 内容片段: " +
                std::string(first_chars(s, 400)));
  return salvaged;
}

HotWordReplacement resolve_hot_word_target(const HotWordCandidate& candidate, const HotWordDecision& decision) {
  HotWordReplacement r{candidate.source, "", decision.reason, candidate.segment_index, candidate.start, candidate.end,
                       false};
  const std::string target(text::trim(decision.target));
  if (!decision.replace || target.empty()) return r;

  const std::string target_key = hot_word_match_key(target);
  const std::string source_key = hot_word_match_key(candidate.source);
  auto same = [&](const std::string& text, const std::string& key) {
    return text == target || hot_word_match_key(text) == key;
  };
  // Points into candidate.options. The same word offered twice is no conflict; a second, different
  // word that fits ends the search with the text kept.
  const std::string* chosen = nullptr;
  for (const auto& option : candidate.options) {
    bool match = same(option.word, target_key);
    for (const auto& alias : option.aliases) match = match || same(alias, target_key);
    if (!match && !source_key.empty() && target_key == source_key)
      for (const auto& alias : option.aliases)
        match = match || alias == candidate.source || hot_word_match_key(alias) == source_key;
    if (!match) continue;
    if (!chosen)
      chosen = &option.word;
    else if (*chosen != option.word)
      return r;  // two hot words fit: leave the text alone
  }
  if (chosen) {
    // The option's own spelling goes in, not the model's: a target of "chatgpt" for the word
    // "ChatGPT" puts in "ChatGPT".
    r.target = *chosen;
    r.apply = true;
  }
  return r;
}

}  // namespace quorle::ai
