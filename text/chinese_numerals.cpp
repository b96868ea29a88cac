/*
 * Rewrites Chinese numerals in running text as ASCII numbers. The text first goes through passes
 * that close up spaces inside a number and settle decimals around 点; the last pass then takes each
 * remaining numeral run and either keeps it as an ordinary word or converts it. Conversion copies
 * plain digit strings digit by digit and reads the others by place value, splitting at 兆, 亿 and 万
 * before the section below 万. A run that cannot be read as a numeral is not given a guessed value.
 */
#include "text/chinese_numerals.h"

#include <fmt/format.h>

#include <vector>

#include "text/regex.h"
#include "text/utf8.h"

namespace quorle::text {
namespace {

// The patterns below spell out the same characters, so a change here has to be made there too. 廿
// and 卅 are listed but have no value in digit_value or small_unit, so 廿三 cannot be read and stays
// as written.
constexpr std::u32string_view kNumerals = U"〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億";


int small_unit(char32_t c) {
  switch (c) {
    case U'十':
    case U'拾':
      return 10;
    case U'百':
    case U'佰':
      return 100;
    case U'千':
    case U'仟':
      return 1000;
    default:
      return 0;
  }
}

using Wide = __int128;
// Indexed by the level that big_unit_level returns, largest unit first. Readable numerals stay
// below 10^28, which overflows 64 bits but fits in 128; the range is checked once at the end.
constexpr Wide kBigUnits[] = {Wide(1000000000000), Wide(100000000), Wide(10000)};

int big_unit_level(char32_t c) {
  switch (c) {
    case U'兆':
      return 0;
    case U'亿':
    case U'億':
      return 1;
    case U'万':
    case U'萬':
      return 2;
    default:
      return -1;
  }
}

// A numeral below 万: digit–unit pairs with falling units, 零 marking a gap.
// A last digit right after 百 or 千 counts one place lower (一百二 = 120).
std::optional<Wide> read_section(std::u32string_view s) {
  if (s.empty()) return std::nullopt;
  Wide total = 0;
  int pending = -1;
  // 10000 stands for "no unit seen yet" and is above all the small units, so the first unit passes
  // the falling-order test.
  int last_unit = 10000;
  bool gap = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (int d = digit_value(c); d >= 0) {
      if (pending >= 0) return std::nullopt;  // two digits in a row: no numeral
      // A zero is not kept as a pending digit; it only notes the gap. In 一百零五 the gap makes the
      // final 五 count as 5, giving 105 and not 150.
      if (d == 0) {
        gap = true;
      } else {
        pending = d;
      }
    } else if (int u = small_unit(c); u > 0) {
      if (u >= last_unit) return std::nullopt;
      if (pending < 0) {
        if (i != 0) return std::nullopt;  // only a leading unit may stand alone (十二)
        pending = 1;
      }
      total += Wide(pending) * u;
      pending = -1;
      last_unit = u;
      // The gap ends at the next unit: in 一千零二十五 the last digit is placed by 十, giving 1025.
      gap = false;
    } else {
      return std::nullopt;
    }
  }
  if (pending >= 0) {
    if (gap || last_unit == 10000 || last_unit == 10) {
      total += pending;
    } else {
      total += Wide(pending) * (last_unit / 10);
    }
  }
  return total;
}

// Splits at the first unit of this level and reads both sides one level down; level 3 is the
// section below 万. 一万亿 has no 兆, so level 1 splits it at 亿, reads 一万 on the left as 10000 and
// gives 10^12.
std::optional<Wide> read_level(std::u32string_view s, int level) {
  if (level == 3) return read_section(s);
  std::size_t at = std::u32string_view::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (big_unit_level(s[i]) == level) {
      at = i;
      break;
    }
  }
  if (at == std::u32string_view::npos) return read_level(s, level + 1);
  const Wide unit = kBigUnits[level];
  const auto left = s.substr(0, at);
  auto right = s.substr(at + 1);
  // A unit with nothing before it counts as one, so 万 is 10000. A left side that reads as zero is
  // refused.
  Wide high = 1;
  if (!left.empty()) {
    auto v = read_level(left, level + 1);
    if (!v || *v == 0) return std::nullopt;
    high = *v;
  }
  Wide low = 0;
  if (right.size() == 1 && digit_value(right[0]) >= 0) {
    low = Wide(digit_value(right[0])) * (unit / 10);  // 三万五 = 35000
  } else if (!right.empty()) {
    std::size_t zeros = 0;
    while (zeros < right.size() && digit_value(right[zeros]) == 0) ++zeros;
    // Leading zeros must go before the rest is read: read_section accepts a bare unit only in
    // first place, so 一万零十 gives 10010 only once 零 is removed.
    right.remove_prefix(zeros);
    if (!right.empty()) {
      auto v = read_level(right, level + 1);
      // The right side has to stay below the unit it follows: 一兆二万亿 is refused, since 二万亿 is
      // already 2 × 10^12.
      if (!v || *v >= unit) return std::nullopt;
      low = *v;
    }
  }
  return high * unit + low;
}

// 35000 passes the exactness test, with whole 3 and tenth 5, and becomes 3.5万; 120000000 becomes
// 1.2亿.
std::string format_value(std::int64_t v) {
  if (v < 10000) return fmt::format("{}", v);
  const std::int64_t unit = v < 100000000 ? 10000 : 100000000;
  const char* name = v < 100000000 ? "万" : "亿";
  // The 万/亿 form carries one decimal; a value it cannot hold exactly is
  // written in full rather than rounded (一万零五 stays 10005).
  if (v % (unit / 10) != 0) return fmt::format("{}", v);
  const std::int64_t whole = v / unit;
  const std::int64_t tenth = (v / (unit / 10)) % 10;
  return tenth ? fmt::format("{}.{}{}", whole, tenth, name) : fmt::format("{}{}", whole, name);
}

bool all_ascii_digits_or_dot(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  return true;
}

bool has_ascii_digit(std::string_view s) {
  for (char c : s) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

bool is_cjk_ideograph(char32_t c) { return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF); }

// At least one Chinese numeral is required in the run, so a plain 2024 never matches. ASCII digits
// may stand on both sides of it, which lets 3万 match as one run.
const RE2& numeral_run_pattern() {
  static const RE2& re = rx::compile(
      R"((?:[〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d])*[〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億](?:[〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d])*)");
  return re;
}
const RE2& spaced_point_pattern() {
  static const RE2& re = rx::compile(
      R"(([〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d]+)\s*点\s*([〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d]+))");
  return re;
}
const RE2& point_pattern() {
  static const RE2& re = rx::compile(
      R"(([〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d]+)?点([〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d]+))");
  return re;
}
// A multiplier spoken after a number written in digits, with white space
// between («5 千», «2 万»): the space is dropped so that it reads like «5千»,
// rather than as a second number of its own («5 1000»).
const RE2& number_space_multiplier_pattern() {
  static const RE2& re = rx::compile(R"((\d)\s+([十百千万亿兆拾佰仟萬億]))");
  return re;
}
const RE2& numeral_space_number_pattern() {
  static const RE2& re = rx::compile(
      R"(([〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億点]+)\s+(\d+(?:\.\d+)?(?:[A-Za-z%％]+)?))");
  return re;
}

}  // namespace

// 两 gives -1 here. Callers that want it as 2 have to map it themselves, as read_chinese_numeral
// does.
int digit_value(char32_t c) {
  switch (c) {
    case U'〇':
    case U'零':
      return 0;
    case U'一':
    case U'壹':
      return 1;
    case U'二':
    case U'貳':
      return 2;
    case U'三':
    case U'參':
      return 3;
    case U'四':
    case U'肆':
      return 4;
    case U'五':
    case U'伍':
      return 5;
    case U'六':
    case U'陸':
      return 6;
    case U'七':
    case U'柒':
      return 7;
    case U'八':
    case U'捌':
      return 8;
    case U'九':
    case U'玖':
      return 9;
    default:
      return -1;
  }
}

bool is_numeral_char(char32_t c, bool with_point) {
  return kNumerals.find(c) != std::u32string_view::npos || (with_point && c == U'点');
}

bool is_digit_char(char32_t c) { return is_ascii_digit(c) || digit_value(c) >= 0; }

char32_t cn_digits_to_ascii(char32_t c) {
  int d = digit_value(c);
  return d >= 0 ? static_cast<char32_t>(U'0' + d) : c;
}

// Works on bytes: in UTF-8 the bytes of a multi-byte character are all above the ASCII range, so
// none can be mistaken for a digit. Each digit grows to three bytes, hence the reserve.
std::string ascii_digits_to_chinese(std::string_view s) {
  static constexpr std::u32string_view kChinese = U"零一二三四五六七八九";
  std::string out;
  out.reserve(s.size() * 3);
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      append_utf8(out, kChinese[static_cast<std::size_t>(c - '0')]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Decimals have no place value, so they are copied one by one and zeros survive: 零五 gives 05.
std::string fraction_digits_to_ascii(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    if (!is_white_space(d.c)) append_utf8(out, cn_digits_to_ascii(d.c));
    i += d.len;
  }
  return out;
}

bool contains_numeral_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    if (is_numeral_char(d.c)) return true;
    i += d.len;
  }
  return false;
}

// Expects Chinese characters only; an ASCII digit makes the read fail, so mixed runs are rewritten
// first. Values beyond the signed 64-bit range give nothing, as with 一千万兆, which is 10^19.
std::optional<std::int64_t> read_chinese_numeral(std::string_view run) {
  std::u32string s;
  for (char32_t c : decode(run)) {
    if (is_white_space(c)) continue;
    s.push_back(c == U'两' ? U'二' : c);
  }
  auto v = read_level(s, 0);
  if (!v || *v > Wide(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

std::string chinese_numeral_value(std::string_view run) {
  if (all_ascii_digits_or_dot(run)) return std::string(run);
  // A mixed run such as 3万 is read as 三万.
  std::string w = contains_numeral_char(run) && has_ascii_digit(run) ? ascii_digits_to_chinese(run) : std::string(run);
  const std::u32string cs = decode(w);
  const auto point = cs.find(U'点');
  // Digits without a unit are a spoken string, not a sum: 二〇二四 gives 2024, while read_section
  // would refuse two digits in a row. 两 is no digit here, so 一两 misses this branch, fails to read
  // and stays.
  if (point == std::u32string::npos && cs.size() > 1) {
    bool digits = true;
    for (char32_t c : cs) digits = digits && is_digit_char(c);
    if (digits) {
      std::string out;
      for (char32_t c : cs) append_utf8(out, cn_digits_to_ascii(c));
      return out;
    }
  }
  if (point != std::u32string::npos) {
    // The integer part is written in full, without the 万 form, as decimals follow it. 点五 gives 0.5
    // and 十二点五 gives 12.5.
    const auto integer = encode(std::u32string_view(cs).substr(0, point));
    std::string out;
    if (integer.empty()) {
      out = "0";
    } else if (auto v = read_chinese_numeral(integer)) {
      out = fmt::format("{}", *v);
    } else {
      out = integer;
    }
    out += '.';
    for (char32_t c : std::u32string_view(cs).substr(point + 1)) append_utf8(out, cn_digits_to_ascii(c));
    return out;
  }
  if (auto v = read_chinese_numeral(w)) return format_value(*v);
  return w;
}

// True means the run stays as it is. Longer runs are converted, apart from 万一 ("in case"); the
// remaining tests concern single characters, where a numeral is often part of a word.
bool keep_numeral_run(std::string_view run, std::optional<char32_t> next, std::optional<char32_t> prev) {
  if (run.empty()) return false;
  if (run == "万一") return true;
  const std::u32string m = decode(run);
  if (m.size() > 1) return false;
  const char32_t c = m[0];
  // 零下 is "below zero": a 0 there would change what the sentence says.
  if (c == U'零' && next == U'下') return true;
  auto plain_ideograph = [](std::optional<char32_t> x) { return x && is_cjk_ideograph(*x) && !is_numeral_char(*x); };
  // Between two ordinary ideographs 參 is taken as part of a word, as in 他參加.
  if ((c == U'参' || c == U'參') && plain_ideograph(prev) && plain_ideograph(next)) return true;
  if (prev && is_ascii_letter(*prev)) return false;
  if (std::u32string_view(U"一二三四五六七八九两").find(c) != std::u32string_view::npos) {
    // A single digit normally stays Chinese, but a letter beside it makes it a label: 三D becomes
    // 3D, and the test above does the same for A三.
    return !(next && is_ascii_letter(*next));
  }
  if (!next) return false;
  // 百 and 十 open common words such as 百分 and 十足. Before other characters, or at the end of the
  // text, they become 100 and 10.
  if (c == U'百' && std::u32string_view(U"分岁折般").find(*next) != std::u32string_view::npos) return true;
  if (c == U'十' && std::u32string_view(U"全分足载").find(*next) != std::u32string_view::npos) return true;
  return false;
}

std::string convert_chinese_numbers(std::string_view text) {
  if (text.find("百分之") == std::string_view::npos && !contains_numeral_char(text)) return std::string(text);

  // Has to run before the last pass, which then sees 5千 as one run, reads it as 五千 and writes
  // 5000.
  std::string t = rx::replace_all(text, number_space_multiplier_pattern(),
                                  [](const rx::Match& m) { return std::string(m.group(1)) + std::string(m.group(2)); });
  // The two sides are converted separately: 十二 点 三四 gives 12, then 34, and so 12.34.
  t = rx::replace_all(t, spaced_point_pattern(), [](const rx::Match& m) {
    return chinese_numeral_value(strip_whitespace_chars(m.group(1))) + "." +
           fraction_digits_to_ascii(strip_whitespace_chars(m.group(2)));
  });
  // A numeral followed by a spaced number becomes one run: 二十 3 turns into 二十3, which the last
  // pass reads as 二十三 and writes as 23.
  t = rx::replace_all(t, numeral_space_number_pattern(),
                      [](const rx::Match& m) { return std::string(m.group(1)) + std::string(m.group(2)); });
  t = rx::replace_all(t, point_pattern(), [](const rx::Match& m) {
    // Without an integer part the 点 is passed on with its decimals, and chinese_numeral_value
    // supplies the 0.
    if (!m.took_part(1)) return chinese_numeral_value("点" + std::string(m.group(2)));
    if (contains_numeral_char(m.group(1)) || contains_numeral_char(m.group(2))) {
      return chinese_numeral_value(std::string(m.group(1)) + "点" + std::string(m.group(2)));
    }
    return std::string(m.group(0));
  });
  return rx::replace_all(t, numeral_run_pattern(), [](const rx::Match& m) {
    std::optional<char32_t> next;
    if (m.end < m.text.size()) next = decode_at(m.text, m.end).c;
    // `prev` looks past white space but `next` is the character directly after the run, so a
    // letter before a space still counts as a neighbour and one after a space does not.
    const auto prev = non_space_before(m.text, m.begin);
    const auto run = m.group(0);
    return keep_numeral_run(run, next, prev) ? std::string(run) : chinese_numeral_value(run);
  });
}

}  // namespace quorle::text
