/*
 * Turns the text of a model reply into items tied to the lines that were sent. The JSON is located
 * first, then its items are listed, and each item gets an index, a text and corrections. The
 * readers descend through nested values, so an extra wrapper object around the expected keys does
 * no harm. Corrections listed by the model are tried first; only when none of them survives the
 * check are changes derived by comparing the two lines. Unreadable JSON or an index outside the
 * batch fails everything, while an item without text just counts as unchanged.
 */
#include "ai/proper_noun_reply.h"

#include <algorithm>
#include <map>

#include "ai/proper_nouns.h"
#include "text/utf8.h"

namespace quorle::ai {

using json::Json;

namespace {

constexpr std::size_t kSnippetChars = 400;

// Steps by whole decoded characters, so the cut never falls inside a UTF-8 sequence. A shorter
// string comes back entire.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < s.size(); ++k) pos += text::decode_at(s, pos).len;
  return std::string(s.substr(0, pos));
}

bool has_ascii_letter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// The first balanced {...} outside strings: its text, or none.
std::optional<std::string_view> first_balanced_object(std::string_view s) {
  // Braces inside strings are not counted, so {"text":"a } b"} is taken whole. In {"a":{"b":1}}
  // the depth runs 1, 2, 1, 0 and the object ends at the last brace.
  int depth = 0;
  bool in_string = false, escaped = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      // The character after a backslash is skipped unseen, so an escaped quote does not end the
      // string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == '}' && depth > 0) {
      if (--depth == 0) return s.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

Result<Json> reply_value(std::string_view reply) {
  const std::string_view trimmed = text::trim(reply);
  // The whole text has to be tried first for the sake of a bare array: the object scan would pull
  // out just its first element.
  if (auto whole = json::parse(trimmed)) return std::move(*whole);
  auto object = first_balanced_object(trimmed);
  if (!object)
    return fail("Failed to parse AI batch response: 未找到合法 JSON。内容片段: " + first_chars(trimmed, kSnippetChars));
  auto parsed = json::parse(*object);
  if (!parsed) return fail("Failed to parse AI batch response JSON object: " + parsed.error());
  return std::move(*parsed);
}

std::optional<std::uint64_t> item_index(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find("index");
  if (it == item.end()) return std::nullopt;
  // A negative, fractional or quoted index counts as missing, and the caller then goes by the
  // item's position.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The listed corrections that describe the line as sent: kept where their
// offsets hold, moved to the first occurrence of their wrong text otherwise.
std::vector<WordCorrection> checked_corrections(const std::vector<WordCorrection>& listed, std::string_view target) {
  std::vector<WordCorrection> out;
  for (const auto& c : listed) {
    // An empty wrong text would be found at offset 0 of any line, and an identical pair changes
    // nothing.
    if (c.wrong.empty() || c.correct.empty() || c.wrong == c.correct) continue;
    // The order matters: the bounds are tested before the subtraction and substr, which would
    // otherwise wrap around or throw.
    const bool fits = c.start <= c.end && c.end <= target.size() && utf8::is_boundary(target, c.start) &&
                      utf8::is_boundary(target, c.end) && c.end - c.start == c.wrong.size() &&
                      target.substr(c.start, c.end - c.start) == c.wrong;
    if (fits) {
      out.push_back(c);
      continue;
    }
    // Covers offsets counted in characters. In "学Pyton" a model may say 1 to 6, but 学 takes three
    // bytes; byte 1 is no boundary, and the search gives 3 to 8. A wrong text that is not in the
    // line is dropped.
    const auto q = target.find(c.wrong);
    if (q == std::string_view::npos) continue;
    out.push_back({c.correct, c.wrong, q, q + c.wrong.size()});
  }
  return out;
}

}  // namespace

std::vector<Json> read_proper_noun_items(const Json& v) {
  if (v.is_array()) return std::vector<Json>(v.begin(), v.end());
  if (!v.is_object()) return {};
  // Key order decides when several are present, and an array found here ends the search even if it
  // is empty.
  for (const char* key : {"items", "results", "segments", "data", "output"}) {
    auto it = v.find(key);
    if (it != v.end() && it->is_array()) return std::vector<Json>(it->begin(), it->end());
  }
  for (const char* key : {"text", "target_text", "corrected_text", "result", "content"})
    if (v.contains(key)) return {v};
  // Reached when no known key helped: {"reply":{"items":[...]}} is solved by descending into
  // "reply".
  for (const auto& [key, member] : v.items()) {
    auto found = read_proper_noun_items(member);
    if (!found.empty()) return found;
  }
  return {};
}

std::optional<std::string> read_item_text(const Json& v) {
  // Of an array only the first element is read.
  if (v.is_array()) return v.empty() ? std::nullopt : read_item_text(v.front());
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_object()) return std::nullopt;
  for (const char* key : {"text", "target_text", "corrected_text", "result", "output", "content"}) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    // A key whose value yields no string does not end the search: {"text":null,"result":"x"} gives
    // "x".
    if (auto t = read_item_text(*it)) return t;
  }
  return std::nullopt;
}

std::vector<WordCorrection> read_item_corrections(const Json& v) {
  if (v.is_array()) {
    for (const auto& e : v)
      if (auto list = read_item_corrections(e); !list.empty()) return list;
    return {};
  }
  if (!v.is_object()) return {};
  // A list that decodes is final, even an empty one. One that does not decode is passed over and
  // the member values are searched instead.
  if (auto it = v.find("corrections"); it != v.end())
    if (auto list = records::from_value<std::vector<WordCorrection>>(*it)) return std::move(*list);
  for (const auto& [key, member] : v.items())
    if (auto list = read_item_corrections(member); !list.empty()) return list;
  return {};
}

std::vector<WordCorrection> derive_word_corrections(std::string_view original, std::string_view changed) {
  // Two ways are tried. The first walks the text between the words as fixed marks: for
  // "用Pyton写Api" and "用Python写API" the separators are "用", "写" and an empty tail, which gives
  // Pyton to Python at 3 to 8 and Api to API at 11 to 14. The second pairs words by position.
  const auto words = extract_english_words(original);
  const std::size_t n = words.size();
  if (n == 0) return {};
  // seps[0] before the first word, seps[k] after word k (1-based), seps[n] the tail.
  std::vector<std::string_view> seps;
  seps.push_back(original.substr(0, words[0].start));
  for (std::size_t k = 0; k + 1 < n; ++k) seps.push_back(original.substr(words[k].end, words[k + 1].start - words[k].end));
  seps.push_back(original.substr(words[n - 1].end));
  // Text before the first word and after the last must be unchanged, otherwise neither way is
  // tried.
  if (!changed.starts_with(seps[0]) || !changed.ends_with(seps[n])) return {};

  std::vector<WordCorrection> walked;
  bool walk_ok = true;
  std::size_t pos = seps[0].size();
  for (std::size_t k = 1; k <= n && walk_ok; ++k) {
    const std::string_view sep = seps[k];
    // Only the tail can be empty, since two extracted words have at least one character between
    // them. The last word then takes the rest of the line.
    std::size_t found = changed.size();
    if (!sep.empty()) {
      found = changed.find(sep, pos);
      if (found == std::string_view::npos) {
        walk_ok = false;
        break;
      }
    }
    const std::string_view word = changed.substr(pos, found - pos);
    // A word that vanished or became pure Chinese or digits is no term correction, so the walk
    // gives up.
    if (word.empty() || !has_ascii_letter(word)) {
      walk_ok = false;
      break;
    }
    const auto& old = words[k - 1];
    // Offsets come from the original word, never from the changed line.
    if (word != old.text) walked.push_back({std::string(word), old.text, old.start, old.end});
    pos = found + sep.size();
  }
  if (walk_ok) return walked;

  // Helps when a separator changed: "Pyton，Go" against "Python, Go" fails the walk, but both hold
  // two words, so Pyton pairs with Python. With unequal counts the pairs would be arbitrary, so
  // nothing is returned.
  const auto now = extract_english_words(changed);
  if (now.size() != n) return {};
  std::vector<WordCorrection> paired;
  for (std::size_t k = 0; k < n; ++k)
    if (now[k].text != words[k].text) paired.push_back({now[k].text, words[k].text, words[k].start, words[k].end});
  return paired;
}

Result<std::vector<ProperNounItemResult>> parse_proper_noun_batch_reply(std::string_view reply,
                                                                        const ProperNounSent& sent) {
  auto value = reply_value(reply);
  if (!value) return fail(value.error());
  // The views point into sent, which outlives the map.
  std::map<std::uint64_t, std::string_view> target_of;
  for (const auto& [index, text] : sent) target_of.emplace(index, text);

  std::vector<ProperNounItemResult> out;
  const auto items = read_proper_noun_items(*value);
  for (std::size_t p = 0; p < items.size(); ++p) {
    const Json& item = items[p];
    auto index = item_index(item);
    if (!index) {
      // Item p takes the index of the p-th line sent; an item beyond the batch has none to take.
      if (p >= sent.size()) return fail("AI batch response item missing index and cannot infer by order");
      index = sent[p].first;
    }
    auto target = target_of.find(*index);
    if (target == target_of.end()) return fail("AI batch response contains unknown index: " + std::to_string(*index));
    const std::string_view original = target->second;
    ProperNounItemResult r;
    r.index = *index;
    r.text = read_item_text(item).value_or(std::string(original));
    // Corrections are read only for a changed line, so an unchanged one ends with an empty list
    // whatever the model listed.
    if (r.text != original) {
      r.corrections = checked_corrections(read_item_corrections(item), original);
      if (r.corrections.empty()) r.corrections = derive_word_corrections(original, r.text);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quorle::ai
