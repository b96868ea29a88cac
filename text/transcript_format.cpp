/*
 * Turns recognised segments into finished text through format_transcribe_result, which reads the
 * options, picks at most one language branch and runs its passes in a fixed order. Text and word
 * list are changed side by side, so a rule added for one usually needs its counterpart for the
 * other. The Chinese branch first turns numbers, units and percentages into digits, then sets
 * spaces, removes fillers and rewrites punctuation. English and Japanese mainly clean the segment
 * edges. Gap closing and overlap repair end the run for every language.
 */
#include "text/transcript_format.h"

#include <algorithm>

#include "text/alnum_spacing.h"
#include "text/chinese_cleanup.h"
#include "text/chinese_numerals.h"
#include "text/length_splitting.h"
#include "text/number_passes.h"
#include "text/overlap_repair.h"
#include "text/recogniser_cleanup.h"
#include "text/regex.h"
#include "text/units.h"
#include "text/utf8.h"

namespace quorle::text {
namespace {

struct FormatOptions {
  bool remove_interjections = true;
  bool space_english_cjk = true;
  std::uint64_t gap_ms = 1000;
};

// Missing options, or a value that isn't an object, leave all defaults in place. Each key is
// judged by itself, so one bad value doesn't affect the others.
FormatOptions read_options(const std::optional<json::Json>& o) {
  FormatOptions f;
  if (!o || !o->is_object()) return f;
  auto flag = [&](const char* key, bool& out) {
    auto it = o->find(key);
    // Just a literal false switches a flag off; null, 0 or the string "no" leaves it on.
    if (it != o->end() && it->is_boolean() && !it->get<bool>()) out = false;
  };
  flag("removeInterjections", f.remove_interjections);
  flag("addSpaceBetweenEnglishAndCjk", f.space_english_cjk);
  auto gap = o->find("plyingupGapMs");
  // A negative number or a fraction such as 300.0 isn't stored as unsigned, so the limit stays at
  // 1000 ms.
  if (gap != o->end() && gap->is_number_unsigned()) f.gap_ms = gap->get<std::uint64_t>();
  return f;
}

bool is_japanese(const std::string& l) { return l == "ja" || l == "japanese" || l.starts_with("ja-"); }
bool is_english(const std::string& l) {
  return l == "en" || l == "english" || l == "英文" || l == "英语" || l.starts_with("en-");
}

// An empty word is not blank in this sense: only a word made of whitespace stands for a space the
// recogniser put between words.
bool is_blank_nonempty(const std::string& s) { return !s.empty() && trim(s).empty(); }

bool is_percent_number_char(char32_t c) {
  return is_ascii_digit(c) || c == U'.' || std::u32string_view(U"〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億点").find(c) != std::u32string_view::npos;
}

// Handles a phrase that the recogniser split over two words: the segment text holds it whole and
// converts it directly, but neither word would convert alone. 百分之 (0 to 1 s) and 五十 (1 to 2 s)
// become one word 50% from 0 to 2 s.
std::vector<WordTimestamp> merge_percent_words(const std::vector<WordTimestamp>& ws) {
  std::vector<WordTimestamp> out;
  for (std::size_t i = 0; i < ws.size();) {
    const auto& w = ws[i];
    std::string t = convert_percent_phrases(w.word);
    if (t != w.word) {
      out.push_back({std::move(t), w.start, w.end, w.confidence});
      ++i;
      continue;
    }
    if (w.word.find("百分之") != std::string::npos && i + 1 < ws.size()) {
      const auto& next = ws[i + 1];
      const std::u32string stripped = decode(strip_whitespace_chars(next.word));
      // The whole next word must be numeral characters. 五十的 would fail here, since merging it
      // would pull 的 into the percentage word.
      if (!stripped.empty() && std::all_of(stripped.begin(), stripped.end(), is_percent_number_char)) {
        const std::string joined = w.word + next.word;
        std::string converted = convert_percent_phrases(joined);
        if (converted != joined) {
          // The merged word takes the first word's confidence and falls back to the second's when
          // the first has none.
          out.push_back({std::move(converted), w.start, next.end, w.confidence ? w.confidence : next.confidence});
          i += 2;
          continue;
        }
      }
    }
    out.push_back(w);
    ++i;
  }
  return out;
}

bool is_english_end_punct(char32_t c) {
  return std::u32string_view(U"!,.:;?！，：；？。").find(c) != std::u32string_view::npos;
}

std::string_view strip_leading_commas(std::string_view s) {
  while (true) {
    if (s.starts_with(",")) {
      s.remove_prefix(1);
    } else if (s.starts_with("，")) {
      // The full-width comma takes several bytes in UTF-8, so its full length is removed, not one
      // byte.
      s.remove_prefix(std::string_view("，").size());
    } else {
      return s;
    }
  }
}

std::string_view strip_trailing_punct(std::string_view s) {
  while (!s.empty()) {
    // Decoding backwards from the end finds whole characters, so a full-width mark is never cut in
    // the middle.
    auto d = decode_before(s, s.size());
    if (!is_english_end_punct(d.c)) break;
    s = s.substr(0, d.start);
  }
  return s;
}

// Traced on «  , hello   world ! »: single spacing gives «, hello world !», the leading comma and
// its space go, then the ! and the space before it, leaving «hello world».
std::string english_text_edges(std::string_view text) {
  const std::string joined = single_spaced(text);
  const auto front = trim_start(strip_leading_commas(joined));
  return std::string(trim_end(strip_trailing_punct(front)));
}

// Cleans the outermost words that hold text, so that the list agrees with the cleaned segment
// text. If a word was nothing but punctuation it becomes empty and the loop moves on to its
// neighbour, stopping at the first word with text left. Emptied words stay in the list until
// drop_blank_words.
void english_word_edges(std::vector<WordTimestamp>& ws) {
  for (auto& w : ws) {
    if (trim(w.word).empty()) continue;
    w.word = std::string(trim_start(strip_leading_commas(w.word)));
    if (!trim(w.word).empty()) break;
  }
  // The index is compared before it is decremented, so the unsigned counter ends at 0 and an empty
  // list skips the loop.
  for (std::size_t k = ws.size(); k-- > 0;) {
    auto& w = ws[k];
    if (trim(w.word).empty()) continue;
    w.word = std::string(trim_end(strip_trailing_punct(w.word)));
    if (!trim(w.word).empty()) break;
  }
}

void strip_trailing_enumeration_commas(std::string& s) {
  while (s.ends_with("、")) s.resize(s.size() - std::string_view("、").size());
}

}  // namespace

std::string convert_percent_phrases(std::string_view text) {
  static const RE2& re = rx::compile(
      R"(百分之\s*([〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億点\d\.\s]+))");
  // The blanks the pattern allows inside the numeral are removed before conversion: 百分之 二十五点五
  // gives 25.5%.
  return rx::replace_all(text, re, [](const rx::Match& m) {
    return convert_chinese_numbers(strip_whitespace_chars(m.group(1))) + "%";
  });
}

std::string format_chinese_punctuation(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_at(text, i);
    if (d.c == U',' || d.c == U';' || d.c == U'、' || d.c == U'，' || d.c == U'；') {
      spaced += ' ';
    } else {
      // Copying the source bytes leaves every other character exactly as it came in.
      spaced.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  // Group 1 is put back, so a sentence mark and the blanks after it stay and just the run of
  // opening quotes goes. The start of the string counts too, which means each word is treated as a
  // start when words are passed one at a time.
  static const RE2& re = rx::compile(R"((^|[。！？!?]\s*)([“‘「『]+))");
  return rx::replace_all(spaced, re, [](const rx::Match& m) { return std::string(m.group(1)); });
}

void drop_blank_words(std::vector<WordTimestamp>& words) {
  std::erase_if(words, [](const WordTimestamp& w) { return trim(w.word).empty(); });
}

std::vector<Segment> format_transcribe_result(std::vector<Segment> segments, std::string_view language,
                                              const std::optional<json::Json>& options) {
  const FormatOptions opt = read_options(options);
  const std::string lang = to_lower(trim(language));
  const bool zh = is_chinese_language(language);
  // Chinese is tested first and each later flag excludes the earlier ones, so at most one branch
  // runs.
  const bool ja = !zh && is_japanese(lang);
  const bool en = !zh && !ja && is_english(lang);

  if (zh) {
    for (auto& s : segments) s = normalize_numbers_in_segments(std::move(s));
    segments = join_spaced_letters(std::move(segments));
    for (auto& s : segments) {
      // A blank word marks a space that was meant, so the segment text then keeps its spaces
      // between ideographs. The words that aren't blank lose their inner ones either way.
      bool gap_word = false;
      if (s.words) {
        for (auto& w : *s.words) {
          if (is_blank_nonempty(w.word)) {
            gap_word = true;
          } else {
            w.word = remove_spaces_between_cjk(w.word);
          }
        }
      }
      if (!gap_word) s.text = remove_spaces_between_cjk(s.text);
    }
    for (auto& s : segments) {
      s.text = normalize_units(s.text);
      if (s.words) {
        for (auto& w : *s.words) w.word = normalize_units(w.word);
      }
      s.text = convert_percent_phrases(s.text);
      // Units are already converted in the words here, as in the text, so both reach the percent
      // step in the same state.
      if (s.words) *s.words = merge_percent_words(*s.words);
    }
    // Spacing follows the conversions because they create the digits and symbols to be set apart:
    // 五十 needs no space before 左右, but 50% does.
    if (opt.space_english_cjk) segments = space_alnum_and_cjk_in_segments(std::move(segments));
    // Fillers go while the words still carry the recogniser's commas: a
    // text rebuilt from words whose commas are already spaces loses them
    // («代码 » trims to «代码»).
    if (opt.remove_interjections) segments = remove_filler_words(std::move(segments));
    for (auto& s : segments) {
      s.text = format_chinese_punctuation(s.text);
      if (s.words) {
        for (auto& w : *s.words) w.word = format_chinese_punctuation(w.word);
      }
    }
  }
  // Chinese has had its filler pass above. Here it runs before the edge cleaning, so punctuation
  // left at an edge by a removed filler can still be stripped.
  if (opt.remove_interjections && (ja || en)) segments = remove_filler_words(std::move(segments));
  if (en) {
    for (auto& s : segments) {
      s.text = english_text_edges(s.text);
      if (s.words) {
        english_word_edges(*s.words);
        drop_blank_words(*s.words);
      }
    }
  }
  if (ja) {
    for (auto& s : segments) {
      strip_trailing_enumeration_commas(s.text);
      // Just the last word is touched, to match the end of the text; a word of 、 alone becomes
      // empty and stays in the list.
      if (s.words && !s.words->empty()) strip_trailing_enumeration_commas(s.words->back().word);
    }
    segments = join_spaced_letters(std::move(segments));
    if (opt.space_english_cjk) segments = space_alnum_and_cjk_in_segments(std::move(segments));
  }
  // The option is in milliseconds and segment times are in seconds, so 1000 becomes 1.0. With that
  // default, a segment ending at 2.0 is stretched to a next start at 2.5.
  segments = close_segment_gaps(std::move(segments), static_cast<double>(opt.gap_ms) / 1000.0);
  return adjust_timestamp_by_vad(std::move(segments));
}

}  // namespace quorle::text
