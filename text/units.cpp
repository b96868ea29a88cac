#include "text/units.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "text/chinese_numerals.h"
#include "text/regex.h"
#include "text/utf8.h"

namespace quorle::text {
namespace {

// Unit words in the order they are tried at a position: a longer word comes
// before any word it begins with (瓦特 before 瓦, 平方米 before 平方).
constexpr std::array kUnitWords = {
    "瓦特",     "瓦",       "W",      "毫米", "厘米",     "米",       "千米",     "公里",     "毫秒",     "秒",
    "分钟",     "小时",     "公斤",   "千克", "克",       "毫克",     "升",       "毫升",     "平方毫米", "平方厘米",
    "平方千米", "平方公里", "平方米", "平方", "立方毫米", "立方厘米", "立方千米", "立方公里", "立方米",   "立方",
    "px",       "像素",     "帧",     "fps",  "度",       "摄氏度",   "华氏度",   "安培",     "伏特",     "欧姆",
    "赫兹",     "兆赫",     "千赫",   "英寸", "寸",       "斤"};

constexpr std::pair<std::string_view, std::string_view> kSymbols[] = {
    {"瓦", "W"},      {"瓦特", "W"},       {"毫米", "mm"},      {"厘米", "cm"},      {"米", "m"},
    {"千米", "km"},   {"公里", "km"},      {"公斤", "kg"},      {"千克", "kg"},      {"克", "g"},
    {"毫克", "mg"},   {"升", "L"},         {"毫升", "mL"},      {"度", "°"},         {"摄氏度", "°C"},
    {"华氏度", "°F"}, {"安培", "A"},       {"伏特", "V"},       {"欧姆", "Ω"},       {"赫兹", "Hz"},
    {"兆赫", "MHz"},  {"千赫", "kHz"},     {"英寸", "inch"},    {"寸", "cun"},       {"平方", "²"},
    {"立方", "³"},    {"px", "px"},        {"像素", "px"},      {"帧", "frame"},     {"fps", "fps"},
    {"斤", "500g"},   {"平方毫米", "mm²"}, {"平方厘米", "cm²"}, {"平方千米", "km²"}, {"平方公里", "km²"},
    {"平方米", "m²"}, {"立方毫米", "mm³"}, {"立方厘米", "cm³"}, {"立方千米", "km³"}, {"立方公里", "km³"},
    {"立方米", "m³"},
};

std::string unit_alternation() {
  std::string u;
  for (const char* w : kUnitWords) {
    if (!u.empty()) u += '|';
    u += w;
  }
  return u;
}

const RE2& chinese_number_unit_pattern() {
  static const RE2& re = rx::compile(fmt::format("([一二三四五六七八九十百千万]+)(?:({}))", unit_alternation()));
  return re;
}
const RE2& arabic_number_unit_pattern() {
  static const RE2& re = rx::compile(fmt::format(R"((\d+(?:\.\d+)?)(\s*)({}))", unit_alternation()));
  return re;
}

// Units whose symbol would misstate the quantity after the number: a catty is
// 500 g per unit, and a bare 平方/立方 is a colloquial area or volume, not a power.
bool written_as_spoken(std::string_view unit) { return unit == "斤" || unit == "平方" || unit == "立方"; }

// The value of a run of 一…九 十 百 千 万: digit by digit when it holds no
// multiplier, otherwise the ordinary reading (三万五 = 35000).
std::optional<std::int64_t> run_value(std::string_view run) {
  const std::u32string cs = decode(run);
  bool multiplier = false;
  for (char32_t c : cs) multiplier = multiplier || c == U'十' || c == U'百' || c == U'千' || c == U'万';
  if (cs.size() == 1 || !multiplier) {
    if (cs.size() == 1 && multiplier) return read_chinese_numeral(run);
    std::int64_t v = 0;
    for (char32_t c : cs) v = v * 10 + static_cast<std::int64_t>(cn_digits_to_ascii(c) - U'0');
    return v;
  }
  return read_chinese_numeral(run);
}

// Whether a Chinese numeral run continues a number written before it (5千米,
// 一百零五米, 三点五米): read alone it would misstate that number.
bool continues_number(std::string_view text, std::size_t pos) {
  const auto prev = non_space_before(text, pos);
  return prev && (is_decimal_digit(*prev) || *prev == U'.' || is_numeral_char(*prev));
}

}  // namespace

std::string unit_table(std::string_view word) {
  for (const auto& [w, symbol] : kSymbols) {
    if (w == word) return std::string(symbol);
  }
  return std::string(word);
}

std::string normalize_units(std::string_view text) {
  const std::string t = rx::replace_all(text, chinese_number_unit_pattern(), [](const rx::Match& m) {
    const auto unit = m.group(2);
    if (written_as_spoken(unit) || continues_number(m.text, m.begin)) return std::string(m.group(0));
    const auto v = run_value(m.group(1));
    if (!v) return std::string(m.group(0));
    return fmt::format("{}{}", *v, unit_table(unit));
  });
  return rx::replace_all(t, arabic_number_unit_pattern(), [](const rx::Match& m) {
    const auto unit = m.group(3);
    if (written_as_spoken(unit)) return std::string(m.group(0));
    return std::string(m.group(1)) + (m.group(2).empty() ? "" : " ") + unit_table(unit);
  });
}

}  // namespace quorle::text
