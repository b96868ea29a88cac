/*
 * Judges subtitle text by the Unicode ranges of its characters and tidies the lines a model
 * returns. A language name is reduced to a group through normalize_language_code, and the group
 * decides which tallies of count_scripts count as a match. looks_untranslated puts that test after
 * a comparison of normalized texts, and find_untranslated_blocks applies it pair by pair. The
 * cleaning functions build on one another, from join_words through the comma pass to whole blocks.
 * No state is kept between calls; only clean_translated_blocks changes its argument.
 */
#include "translation/language_checks.h"

#include <unicode/uchar.h>

#include "text/utf8.h"
#include "translation/prompts.h"

namespace quorle::translation {

namespace {

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

bool is_han(char32_t c) { return in(c, 0x3400, 0x4DBF) || in(c, 0x4E00, 0x9FFF); }

// Wider than letters and decimal digits: letter numbers and other numbers count too, so "½" is
// kept as content.
bool is_unicode_alnum(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Zero for text made only of Han, kana, Hangul, digits or marks; looks_untranslated uses that to
// tell such text from text written in letters.
std::uint64_t alphabetic_script(const ScriptCensus& c) { return c.latin + c.cyrillic + c.arabic + c.thai + c.devanagari; }

enum class Group { Zh, Ja, Ko, Latin, Ru, Ar, Th, Hi, Other };

// Regional forms work because the code is normalized first: "zh-TW" becomes "zh" and gives Zh. A
// code not listed here, such as "id", falls to Other, for which any counted script is accepted.
Group group_of(std::string_view language) {
  std::string code = normalize_language_code(language);
  if (code == "zh") return Group::Zh;
  if (code == "ja") return Group::Ja;
  if (code == "ko") return Group::Ko;
  if (code == "en" || code == "fr" || code == "de" || code == "es" || code == "pt" || code == "it" || code == "vi")
    return Group::Latin;
  if (code == "ru") return Group::Ru;
  if (code == "ar") return Group::Ar;
  if (code == "th") return Group::Th;
  if (code == "hi") return Group::Hi;
  return Group::Other;
}

// A space is written only when a further word follows, so none can lead or trail: " a  b " gives
// "a b", and white space alone gives an empty string. The loop advances by d.len and so relies on
// it never being 0.
std::string join_words(std::string_view s) {
  std::string out;
  std::string word;
  for (std::size_t pos = 0; pos < s.size();) {
    auto d = text::decode_at(s, pos);
    if (text::is_white_space(d.c)) {
      if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
      }
    } else {
      word.append(s.substr(pos, d.len));
    }
    pos += d.len;
  }
  if (!word.empty()) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

// Only the last character of a line is tested against this list, so a closing quote shields the
// mark before it: Hi." keeps its full stop.
bool is_sentence_punctuation(char32_t c) {
  switch (c) {
    case U'!': case U',': case U'.': case U':': case U';': case U'?':
    case 0xFF01: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F: case 0x3001: case 0x3002:
      return true;
    default:
      return false;
  }
}

// Each character lands in at most one tally; digits, spaces and punctuation outside the ranges
// land in none. "Hi 你好 5" gives latin 2 and han 2. The range from 0x1E00 covers precomposed
// Vietnamese letters such as "ế".
ScriptCensus count_scripts(std::string_view s) {
  ScriptCensus c;
  for (std::size_t pos = 0; pos < s.size();) {
    auto d = text::decode_at(s, pos);
    pos += d.len;
    char32_t ch = d.c;
    if (is_han(ch)) ++c.han;
    else if (in(ch, 0x3040, 0x309F)) ++c.hiragana;
    else if (in(ch, 0x30A0, 0x30FF)) ++c.katakana;
    else if (in(ch, 0xAC00, 0xD7AF)) ++c.hangul;
    else if (text::is_ascii_letter(ch) || in(ch, 0xC0, 0x24F) || in(ch, 0x1E00, 0x1EFF)) ++c.latin;
    else if (in(ch, 0x400, 0x4FF)) ++c.cyrillic;
    else if (in(ch, 0x600, 0x6FF)) ++c.arabic;
    else if (in(ch, 0xE00, 0xE7F)) ++c.thai;
    else if (in(ch, 0x900, 0x97F)) ++c.devanagari;
  }
  return c;
}

// One matching character is enough, so a mixed line passes for several languages. Japanese accepts
// Han alone, since a line such as "東京" has no kana.
bool text_is_in_language(std::string_view s, std::string_view language) {
  auto c = count_scripts(s);
  switch (group_of(language)) {
    case Group::Zh: return c.han > 0;
    case Group::Ja: return c.han + c.hiragana + c.katakana > 0;
    case Group::Ko: return c.hangul > 0;
    case Group::Latin: return c.latin > 0;
    case Group::Ru: return c.cyrillic > 0;
    case Group::Ar: return c.arabic > 0;
    case Group::Th: return c.thai > 0;
    case Group::Hi: return c.devanagari > 0;
    case Group::Other:
      return c.han + c.hiragana + c.katakana + c.hangul + c.latin + c.cyrillic + c.arabic + c.thai + c.devanagari > 0;
  }
  return false;
}

std::string normalize_for_compare(std::string_view s) {
  std::string kept;
  for (std::size_t pos = 0; pos < s.size();) {
    auto d = text::decode_at(s, pos);
    char32_t ch = d.c;
    // The script ranges are not redundant with the alphabetic test: they keep signs that are not
    // alphabetic, such as Thai tone marks and the Devanagari virama, whose loss could make
    // different words compare equal.
    bool keep = is_unicode_alnum(ch) || is_han(ch) || in(ch, 0x3040, 0x30FF) || in(ch, 0xAC00, 0xD7AF) ||
                in(ch, 0x400, 0x4FF) || in(ch, 0x600, 0x6FF) || in(ch, 0x900, 0x97F) || in(ch, 0xE00, 0xE7F);
    if (keep) kept.append(s.substr(pos, d.len));
    pos += d.len;
  }
  return text::to_lower(kept);
}

// The order of the tests matters. A reply with no content, or one equal to the source after
// normalizing ("Hello" and "hello!"), is reported before scripts are looked at; after that, a
// single character of the target script clears it.
bool looks_untranslated(std::string_view source_text, std::string_view translated_text,
                        std::string_view target_language) {
  std::string src = normalize_for_compare(source_text);
  std::string tr = normalize_for_compare(translated_text);
  if (tr.empty()) return true;
  if (src == tr) return true;
  if (text_is_in_language(tr, target_language)) return false;
  switch (group_of(target_language)) {
    case Group::Zh: case Group::Ja: case Group::Ko:
      // For these targets, leftover letters are the sign of a missed translation: "Bonjour" for a
      // Chinese target is reported, while a reply of digits alone, differing from the source, is
      // not.
      if (alphabetic_script(count_scripts(translated_text)) > 0)
        return !text_is_in_language(translated_text, target_language);
      return false;
    case Group::Latin: case Group::Ru: case Group::Ar: case Group::Th: case Group::Hi:
      // Here the source decides. "你好" answered with "123" for an English target is reported, but
      // "Hello" answered with "Hi" for a Russian target is not, because the source already has
      // letters.
      return alphabetic_script(count_scripts(source_text)) == 0;
    case Group::Other:
      return false;
  }
  return false;
}

// Blocks are paired by position, not by index, so both lists must be in the same order; blocks
// beyond the shorter list are not checked. The source block is returned, ready to be sent again.
Blocks find_untranslated_blocks(const Blocks& source, const Blocks& translated, std::string_view target_language) {
  Blocks out;
  std::size_t n = std::min(source.size(), translated.size());
  for (std::size_t k = 0; k < n; ++k)
    if (looks_untranslated(source[k].text, translated[k].text, target_language)) out.push_back(source[k]);
  return out;
}

std::string commas_to_spaces_collapsed(std::string_view line) {
  std::string spaced;
  for (std::size_t pos = 0; pos < line.size();) {
    auto d = text::decode_at(line, pos);
    if (d.c == U',' || d.c == 0x3001 || d.c == 0xFF0C) spaced += ' ';
    else spaced.append(line.substr(pos, d.len));
    pos += d.len;
  }
  return join_words(spaced);
}

std::optional<std::string> clean_translated_line(std::string_view line) {
  std::string s = commas_to_spaces_collapsed(line);
  // Each pass drops trailing white space and then at most one mark, until a pass changes nothing.
  // "Hi, there ?!" enters as "Hi there ?!", then becomes "Hi there ?", "Hi there " and "Hi there".
  // A line of marks alone ends up empty and yields no value.
  while (true) {
    std::string_view t = text::trim_end(s);
    if (!t.empty()) {
      auto last = text::decode_before(t, t.size());
      if (is_sentence_punctuation(last.c)) t = t.substr(0, last.start);
    }
    if (t.size() == s.size()) break;
    // t is a view into s, so the new string is built in full before it replaces s.
    s = std::string(t);
  }
  if (s.empty()) return std::nullopt;
  return s;
}

// Lines that clean to nothing are left out together with their line break. The block itself stays
// even if its text becomes empty, so the count and order of blocks do not change.
void clean_translated_blocks(Blocks& blocks) {
  for (auto& b : blocks) {
    std::string out;
    std::string_view t = b.text;
    std::size_t pos = 0;
    while (pos < t.size()) {
      std::size_t lf = t.find('\n', pos);
      std::string_view line = t.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
      if (!line.empty() && line.back() == '\r' && lf != std::string_view::npos) line.remove_suffix(1);
      if (auto c = clean_translated_line(line)) {
        if (!out.empty()) out += '\n';
        out += *c;
      }
      if (lf == std::string_view::npos) break;
      pos = lf + 1;
    }
    b.text = std::move(out);
  }
}

std::optional<std::string> detect_source_language(const Blocks& blocks) {
  bool ascii = false, han = false, kana = false, hangul = false;
  for (const auto& b : blocks)
    for (std::size_t pos = 0; pos < b.text.size();) {
      auto d = text::decode_at(b.text, pos);
      pos += d.len;
      if (text::is_ascii_letter(d.c)) ascii = true;
      else if (is_han(d.c)) han = true;
      else if (in(d.c, 0x3040, 0x30FF)) kana = true;
      else if (in(d.c, 0xAC00, 0xD7AF)) hangul = true;
    }
  // The order settles mixed text: Japanese normally combines kana with Han, so "東京へ" must give
  // "ja" before Han is considered. A single kana anywhere in the blocks decides, and Latin letters
  // count only when none of the other scripts occur.
  if (kana) return "ja";
  if (hangul) return "ko";
  if (han) return "zh";
  if (ascii) return "en";
  return std::nullopt;
}

bool is_auto_language(std::string_view language) {
  std::string l = text::to_lower(text::trim(language));
  return l.empty() || l == "und" || l == "auto" || l == "unknown";
}

bool blocks_have_text(const Blocks& blocks) {
  for (const auto& b : blocks)
    for (std::size_t pos = 0; pos < b.text.size();) {
      auto d = text::decode_at(b.text, pos);
      pos += d.len;
      if (is_unicode_alnum(d.c) || is_han(d.c) || in(d.c, 0x3040, 0x30FF) || in(d.c, 0xAC00, 0xD7AF)) return true;
    }
  return false;
}

std::string collapse_whitespace(std::string_view s) { return join_words(s); }

// Compares texts only: differing indices, times or line breaks do not matter, as a break counts as
// white space.
bool block_texts_equal(const Blocks& a, const Blocks& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (collapse_whitespace(a[i].text) != collapse_whitespace(b[i].text)) return false;
  return true;
}

}  // namespace quorle::translation
