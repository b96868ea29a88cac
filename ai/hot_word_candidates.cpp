/*
 * Finds the byte spans of a subtitle segment that may be a misheard hot word and lists the hot
 * words each span could stand for. The entries are first turned into PreparedHotWord records, so
 * their comparison forms are worked out once and not for each segment. Three stages then write
 * into one SpanTable per segment: ASCII word runs, literal aliases, and windows compared by
 * pinyin. Their order matters, because the first match type noted for a word on a span stays, and
 * the pinyin stage skips spans that already hold an alias option.
 */
#include "ai/hot_word_candidates.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "ai/match_text.h"
#include "ai/pinyin.h"
#include "text/utf8.h"

namespace quorle::ai {

namespace {

// One hot word with its comparison forms, built by prepare. The chinese flag chooses the stages:
// true means alias and pinyin, false means the ASCII stage alone.
struct PreparedHotWord {
  bool chinese = false;
  std::string word;
  std::string norm_word;
  std::string word_key;
  std::vector<std::string> alias_texts;
  // Not parallel to alias_texts: an alias without ASCII letters or digits has no key and adds
  // nothing here.
  std::vector<std::string> alias_keys;
  std::set<std::string> alias_norms;
  std::string pinyin_letters;
  std::string initials;
  std::size_t char_count = 0;
};

constexpr bool is_ascii_alnum(char32_t c) { return text::is_ascii_letter(c) || text::is_ascii_digit(c); }
constexpr char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool is_han(char32_t c) { return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF); }

// A window holding one of these is not one spoken term.
constexpr bool breaks_window(char32_t c) {
  if (text::is_white_space(c)) return true;
  // The four ranges are ASCII punctuation; the gaps between them are the digits and letters, which
  // may stand inside a term.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  switch (c) {
    case U'！': case U'（': case U'）': case U'，': case U'：': case U'；': case U'？':
    case U'、': case U'。': case U'《': case U'》': case U'【': case U'】':
    case U'‘': case U'’': case U'“': case U'”':
      return true;
    default:
      return false;
  }
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

std::vector<PreparedHotWord> prepare(const std::vector<HotWordEntry>& entries) {
  std::vector<PreparedHotWord> out;
  for (const auto& entry : entries) {
    const bool chinese = text::to_lower(text::trim(entry.lang)).starts_with("zh");
    for (const auto& item : entry.hot_words) {
      PreparedHotWord p;
      p.word = trimmed(item.word);
      if (p.word.empty()) continue;
      p.chinese = chinese;
      p.norm_word = hot_word_match_key(p.word);
      p.word_key = ascii_word_key(p.word);
      for (const auto& alias : item.aliases) {
        std::string a = trimmed(alias);
        if (a.empty() || a == p.word) continue;
        std::string n = hot_word_match_key(a);
        // An alias with an empty key could match on nothing, and one whose key equals the word's
        // or an earlier alias's brings no new form. For the word "ChatGPT" the alias "CHATGPT" is
        // dropped, since both have the key "chatgpt".
        if (n.empty() || n == p.norm_word || p.alias_norms.count(n)) continue;
        p.alias_norms.insert(std::move(n));
        if (auto key = ascii_word_key(a); !key.empty()) p.alias_keys.push_back(std::move(key));
        p.alias_texts.push_back(std::move(a));
      }
      std::string pinyin = trimmed(item.pinyin);
      // A pinyin given with the word wins; the reading worked out from its characters is the
      // fallback. The next step drops the tones of either.
      if (pinyin.empty()) pinyin = toned_pinyin_text(p.word);
      p.pinyin_letters = pinyin_letters(pinyin);
      p.initials = text::to_lower(text::trim(item.first_letters));
      if (p.initials.empty()) p.initials = pinyin_first_letters(p.word);
      p.char_count = text::count_code_points(p.word);
      out.push_back(std::move(p));
    }
  }
  return out;
}

struct Token {
  std::string text;  // lower-cased
  std::size_t start, end;
};

std::vector<Token> ascii_tokens(std::string_view s) {
  std::vector<Token> out;
  // Other characters are stepped over whole by their decoded length. Inside a run single bytes
  // will do, since no byte of a multi-byte UTF-8 character is in the ASCII range.
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_at(s, i);
    if (!is_ascii_alnum(d.c)) {
      i += d.len;
      continue;
    }
    Token t{"", i, i};
    while (i < s.size() && is_ascii_alnum(static_cast<unsigned char>(s[i]))) t.text.push_back(lower_ascii(s[i++]));
    t.end = i;
    out.push_back(std::move(t));
  }
  return out;
}

// Counts on the single spaces ascii_word_key puts in: "chatgpt 4o" gives 2. An empty key would
// give 1, so callers must leave it out.
std::size_t word_count(std::string_view key) { return static_cast<std::size_t>(std::count(key.begin(), key.end(), ' ')) + 1; }

// The spans of one segment: (start, end) -> source and its options. The
// source is the text between the offsets, so the offsets alone key a span.
class SpanTable {
 public:
  void add(const std::string& source, std::size_t start, std::size_t end, const PreparedHotWord& hw,
           const char* match_type) {
    auto& span = spans_[{start, end}];
    span.first = source;
    for (const auto& o : span.second)
      if (o.word == hw.word) return;  // the first evidence wins
    span.second.push_back({hw.word, match_type, hw.alias_texts});
  }
  bool has_alias(std::size_t start, std::size_t end) const {
    auto it = spans_.find({start, end});
    if (it == spans_.end()) return false;
    return std::any_of(it->second.second.begin(), it->second.second.end(),
                       [](const HotWordOption& o) { return o.match_type == "alias"; });
  }
  void emit(std::vector<HotWordCandidate>& out, std::size_t index, const std::vector<SubtitleSegment7>& segments) {
    // The map order gives candidates by start, then end. Source and options are moved out, so a
    // table can be emitted just once.
    for (auto& [range, span] : spans_) {
      HotWordCandidate c;
      c.current_text = segments[index].text;
      c.next_text = index + 1 < segments.size() ? segments[index + 1].text : std::string();
      c.source = std::move(span.first);
      c.options = std::move(span.second);
      std::stable_sort(c.options.begin(), c.options.end(),
                       [](const HotWordOption& a, const HotWordOption& b) { return a.word < b.word; });
      c.segment_index = index;
      c.start = range.first;
      c.end = range.second;
      out.push_back(std::move(c));
    }
  }

 private:
  std::map<std::pair<std::size_t, std::size_t>, std::pair<std::string, std::vector<HotWordOption>>> spans_;
};

void ascii_stage(const std::string& text, const std::vector<PreparedHotWord>& words, SpanTable& table) {
  const auto tokens = ascii_tokens(text);
  if (tokens.empty()) return;
  for (const auto& hw : words) {
    if (hw.chinese) continue;
    std::vector<std::pair<const std::string*, const char*>> keys;
    // The word's own key is tried before the alias keys, so a span that fits both is marked
    // "word".
    if (!hw.word_key.empty()) keys.emplace_back(&hw.word_key, "word");
    for (const auto& k : hw.alias_keys) keys.emplace_back(&k, "alias");
    for (const auto& [key, type] : keys) {
      const std::size_t n = word_count(*key);
      if (n > tokens.size()) continue;
      for (std::size_t i = 0; i + n <= tokens.size(); ++i) {
        std::string joined = tokens[i].text;
        // Whole tokens are joined and compared, so the word "cat" is not found in "concat", while
        // "GPT-4o" and "gpt 4o" both give the key "gpt 4o".
        for (std::size_t j = i + 1; j < i + n; ++j) joined += ' ' + tokens[j].text;
        if (joined != *key) continue;
        const std::size_t start = tokens[i].start, end = tokens[i + n - 1].end;
        std::string source = trimmed(std::string_view(text).substr(start, end - start));
        // Text that already has the hot word's exact spelling needs no decision. For the word
        // "ChatGPT", "use chatgpt" yields the span 4 to 11, but "use ChatGPT" yields none.
        if (source != hw.word) table.add(source, start, end, hw, type);
      }
    }
  }
}

void alias_stage(const std::string& text, const std::vector<PreparedHotWord>& words, SpanTable& table) {
  for (const auto& hw : words) {
    if (!hw.chinese) continue;
    for (const auto& alias : hw.alias_texts) {
      // A byte-exact search that goes on behind each hit, so hits of one alias do not overlap:
      // "aa" in "aaaa" is found at 0 and 2. It relies on prepare dropping empty aliases, as an
      // empty one would be found at the same place forever.
      for (std::size_t at = text.find(alias); at != std::string::npos; at = text.find(alias, at + alias.size()))
        table.add(alias, at, at + alias.size(), hw, "alias");
    }
  }
}

void pinyin_stage(const std::string& text, const std::vector<PreparedHotWord>& words, SpanTable& table) {
  // Character starts, with the text's end as a last entry.
  std::vector<std::size_t> at;
  std::vector<char32_t> chars;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = text::decode_at(text, i);
    at.push_back(i);
    chars.push_back(d.c);
    i += d.len;
  }
  // The extra entry gives the last window its end: with 5 characters and a width of 2, the window
  // at k = 3 reads at[5].
  at.push_back(text.size());
  for (const auto& hw : words) {
    if (!hw.chinese || hw.pinyin_letters.empty()) continue;
    const std::size_t len = hw.char_count;
    if (chars.size() < len) continue;
    for (std::size_t k = 0; k + len <= chars.size(); ++k) {
      const auto first = chars.begin() + static_cast<std::ptrdiff_t>(k);
      const auto last = first + static_cast<std::ptrdiff_t>(len);
      // A window needs at least one Han character but may mix in ASCII, so a term such as "中国AI"
      // can be compared while plain ASCII text is left alone.
      if (std::any_of(first, last, breaks_window) || std::none_of(first, last, is_han)) continue;
      const std::size_t start = at[k], end = at[k + len];
      const std::string window = text.substr(start, end - start);
      const std::string n = hot_word_match_key(window);
      if (n.empty() || n == hw.norm_word || hw.alias_norms.count(n)) continue;
      // An alias hit of any hot word on exactly this span outranks sound. Spans that merely
      // overlap it are still looked at.
      if (table.has_alias(start, end)) continue;
      // Tones are ignored, so "guo2" and "guo3" sound the same. Equal initials are the looser test
      // and are enough alone: a window with the initials "zg" is offered for a word with "zg" even
      // if the syllables differ.
      const bool same_sound = pinyin_letters(toned_pinyin_text(window)) == hw.pinyin_letters;
      const bool same_initials = !hw.initials.empty() && pinyin_first_letters(window) == hw.initials;
      if (same_sound || same_initials) table.add(window, start, end, hw, "pinyin");
    }
  }
}

}  // namespace

std::string hot_word_match_key(std::string_view s) { return text::to_lower(normalize_for_match(s)); }

bool source_is_alias_of(const HotWordCandidate& candidate, const HotWordOption& option) {
  const std::string source = hot_word_match_key(candidate.source);
  return std::any_of(option.aliases.begin(), option.aliases.end(),
                     [&](const std::string& a) { return hot_word_match_key(a) == source; });
}

std::string ascii_word_key(std::string_view s) {
  std::string out;
  for (const auto& t : ascii_tokens(s)) {
    if (!out.empty()) out += ' ';
    out += t.text;
  }
  return out;
}

std::string pinyin_letters(std::string_view s) {
  std::string out;
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out.push_back(lower_ascii(c));
  return out;
}

std::string toned_pinyin_text(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_at(s, i);
    // A character without a reading is copied as it is, which keeps the letters of mixed words in
    // the sound comparison.
    if (auto r = first_pinyin(d.c))
      out += *r;
    else
      out.append(s.substr(i, d.len));
    i += d.len;
  }
  return out;
}

std::vector<HotWordCandidate> find_hot_word_candidates(const std::vector<SubtitleSegment7>& segments,
                                                       const std::vector<HotWordEntry>& entries) {
  std::vector<HotWordCandidate> out;
  const auto words = prepare(entries);
  if (words.empty()) return out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& text = segments[i].text;
    // Spans are keyed by offsets alone, so a table shared by two segments would merge spans that
    // happen to have equal offsets.
    SpanTable table;
    ascii_stage(text, words, table);
    alias_stage(text, words, table);
    pinyin_stage(text, words, table);
    table.emit(out, i, segments);
  }
  return out;
}

}  // namespace quorle::ai
