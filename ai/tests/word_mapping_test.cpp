/*
 * Checks how split_words_by_ai_lines groups a timed word list along the lines a model returned.
 * The helper words() builds the input from a "|" listing, and shape() turns the groups back into
 * the same notation, so a table row can state input and expectation alike. The second test
 * compares whole Word values, since shape() looks at display texts alone.
 */
#include "ai/word_mapping.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quorle::ai {
namespace {

// Words from a text split at "|", one second each.
std::vector<Word> words(const std::string& listing) {
  std::vector<Word> out;
  std::size_t from = 0;
  double at = 0;
  while (true) {
    auto bar = listing.find('|', from);
    Word w;
    w.text = listing.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
    w.start = at;
    w.end = at + 1;
    at += 1;
    // The word is stored before the end test, so an empty listing gives one empty word and
    // "你好||我们" gives three, the middle one empty and lasting from second 1 to 2.
    out.push_back(w);
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  return out;
}

// The groups as the display texts of their words, joined by "|".
std::vector<std::string> shape(const std::vector<std::vector<Word>>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) {
    std::string s;
    for (const auto& w : g) {
      // The bar depends on text already gathered: an empty word after "你好" shows as "你好|", but an
      // empty word at the start of a group leaves no trace.
      if (!s.empty()) s += '|';
      s += word_text(w);
    }
    out.push_back(s);
  }
  return out;
}

TEST(WordMapping, Groups) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string words;
    V lines;
    std::uint32_t max;
    std::string language;
    V want;
  };
  // One wanted group often means that the lines were not followed: "hone" for "home" keeps all
  // five words together, while an added comma does not matter. The zh, en and ja rows fix how
  // short groups merge: 2,2,2,2 characters become 4,4 in zh, and a last ja line of 3 joins its
  // neighbour where one of 5 stays.
  const Case cases[] = {
      {"plain", "I|went|home|and|then|we|ate", {"I went home", "and then we ate"}, 5, "en", {"I|went|home", "and|then|we|ate"}},
      {"added comma maps", "I|went|home|and|then", {"I went home,", "and then."}, 5, "en", {"I|went|home", "and|then"}},
      {"changed letter", "I|went|home|and|then", {"I went hone", "and then"}, 5, "en", {"I|went|home|and|then"}},
      {"one line", "I|went|home", {" I went home "}, 5, "en", {"I|went|home"}},
      {"punctuation-only line", "a|b|c", {"a b", "!", "c"}, 5, "en", {"a|b|c"}},
      {"zh 4,3,1 keeps the first alone", "一二三四|五六七|八", {"一二三四", "五六七", "八"}, 9, "zh", {"一二三四", "五六七|八"}},
      {"zh 2,2,2,2 cuts in the middle", "一二|三四|五六|七八", {"一二", "三四", "五六", "七八"}, 9, "zh",
       {"一二|三四", "五六|七八"}},
      {"en four lines: first pair wins", "a|b|c|d|e|f|g|h", {"a b", "c d", "e f", "g h"}, 9, "en",
       {"a|b", "c|d", "e|f|g|h"}},
      {"ja short last line joins", "あいうえおか|きくけこさし|すせそ", {"あいうえおか", "きくけこさし", "すせそ"}, 9, "ja",
       {"あいうえおか", "きくけこさし|すせそ"}},
      {"ja last line of 5 stays", "あいうえおか|きくけこさし|すせそたち", {"あいうえおか", "きくけこさし", "すせそたち"}, 9,
       "ja", {"あいうえおか", "きくけこさし", "すせそたち"}},
      {"ko over max", "a|b|c|d", {"a b c", "d"}, 2, "ko", {"a|b|c|d"}},
      {"ko within max, no re-cut", "a|b|c|d", {"a", "b", "c", "d"}, 2, "ko", {"a", "b", "c", "d"}},
      {"zh-cn is not Chinese", "一二|三四|五六", {"一二", "三四", "五六"}, 1, "zh-cn", {"一二|三四|五六"}},
      {"punctuation word follows its line", "你好|。|我们|走", {"你好", "我们走"}, 9, "zh", {"你好|。", "我们|走"}},
      {"line ending inside a word takes the word", "你好世|界大家", {"你好", "世界大家"}, 9, "zh", {"你好世", "界大家"}},
      {"empty word is one unit", "你好||我们", {"你好", "我们"}, 9, "zh", {"你好|", "我们"}},
      {"first line ends in the last word", "你好|世界", {"你好世", "界"}, 9, "zh", {"你好|世界"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shape(split_words_by_ai_lines(words(c.words), c.lines, c.max, c.language)), c.want) << c.name;
}

TEST(WordMapping, GroupsAreTheInputWordsUntouched) {
  auto in = words("它们|由于|在|物理|层面|就|内置|了");
  // Each word gets its own probability, 0.50 up to 0.57, a value that the display text would not
  // reveal.
  for (std::size_t i = 0; i < in.size(); ++i) in[i].probability = 0.5 + 0.01 * static_cast<double>(i);
  auto groups = split_words_by_ai_lines(in, {"它们由于在物理层面", "就内置了"}, 9, "zh");
  ASSERT_EQ(groups.size(), 2u);
  std::vector<Word> joined;
  // Joining the groups in order must give the input again, so a dropped, repeated or moved word
  // fails the comparison.
  for (const auto& g : groups) joined.insert(joined.end(), g.begin(), g.end());
  EXPECT_EQ(joined, in);
}

}  // namespace
}  // namespace quorle::ai
