/*
 * Reads SRT text in two ways that share the split into blocks at blank lines. parse_srt checks the
 * cue times, strips each cue's final punctuation and puts back a comma or full stop chosen from
 * that punctuation or from the pause before the next cue. parse_srt_blocks copies index and time
 * lines unread and deals the text lines out to two SRT texts. Both skip blocks that lack the lines
 * they need.
 */
#include "text/srt.h"

#include <charconv>
#include <vector>

#include "text/regex.h"
#include "text/text_split.h"
#include "text/utf8.h"

namespace quorle::text {
namespace {

// from must not be empty: an empty match would leave pos where it was and the loop would never
// end.
std::string replace_all_of(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at; (at = s.find(from, pos)) != std::string::npos; pos = at + from.size()) {
    out.append(s, pos, at - pos);
    out += to;
  }
  out.append(s, pos);
  return out;
}

std::string collapse_spaces(std::string_view s) {
  static const RE2& re = rx::compile(R"(\s+)");
  return rx::replace_all(s, re, [](const rx::Match&) { return std::string(" "); });
}

// Matches whole names after trimming and lowering the case, so a region tag outside the list, such
// as 'zh-sg', is not CJK here.
bool is_cjk_language(const std::optional<std::string>& language) {
  if (!language) return true;
  const std::string l = to_lower(trim(*language));
  for (std::string_view c : {"zh", "cn", "ja", "jp", "ko", "kr", "zh-cn", "zh-tw", "ja-jp", "ko-kr", "zh-hans",
                             "zh-hant", "chinese", "japanese", "korean", "中文", "汉语", "日语", "韩语", "日本語",
                             "한국어"}) {
    if (l == c) return true;
  }
  return false;
}

bool one_of(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

}  // namespace

std::optional<double> srt_time_to_seconds(std::string_view time) {
  const std::string t = replace_all_of(std::string(trim(time)), ",", ".");
  const auto parts = split_on(t, ":");
  if (parts.size() != 3) return std::nullopt;
  double v[3];
  for (int i = 0; i < 3; ++i) {
    const auto p = parts[static_cast<std::size_t>(i)];
    if (p.empty()) return std::nullopt;
    // The number must use up the whole part, so '1x' is refused, and the fixed format keeps out
    // exponents. Minutes and seconds have no upper limit: '0:90:00' gives 5400.
    auto r = std::from_chars(p.data(), p.data() + p.size(), v[i], std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != p.data() + p.size()) return std::nullopt;
  }
  return v[0] * 3600 + v[1] * 60 + v[2];
}

std::string append_closing_mark(std::string text, std::string_view mark) {
  if (text.empty()) return text;
  const char32_t last = decode_before(text, text.size()).c;
  // A colon, semicolon or ellipsis is not in this set, so '好…' still gets the mark.
  if (!one_of(last, U"!,.?！，？。")) text += mark;
  return text;
}

Result<std::string> parse_srt(std::string_view srt, const std::optional<std::string>& language) {
  const std::string text = unix_line_ends(srt);
  std::vector<SrtCue> cues;
  for (auto block : split_on(text, "\n\n")) {
    std::vector<std::string_view> lines;
    for (auto line : split_on(block, "\n")) {
      const auto t = trim(line);
      // Dropping blank lines lets a block begin with the stray newline left by three line ends in
      // a row.
      if (!t.empty()) lines.push_back(t);
    }
    if (lines.size() < 2) continue;
    const bool first_is_time = lines[0].find(" --> ") != std::string_view::npos;
    const std::size_t time_at = first_is_time ? 0 : 1;
    if (time_at + 1 >= lines.size()) continue;
    const auto times = split_on(lines[time_at], " --> ");
    if (times.size() != 2) continue;
    const auto start = srt_time_to_seconds(times[0]);
    // An unreadable time fails the whole parse, while a block without an arrow or text is merely
    // skipped.
    if (!start) return fail("无法解析 SRT 开始时间: " + std::string(times[0]));
    const auto end = srt_time_to_seconds(times[1]);
    if (!end) return fail("无法解析 SRT 结束时间: " + std::string(times[1]));
    std::string joined;
    for (std::size_t k = time_at + 1; k < lines.size(); ++k) {
      if (k > time_at + 1) joined += ' ';
      joined += lines[k];
    }
    std::string cue = collapse_spaces(trim(joined));
    if (!cue.empty()) cues.push_back({std::move(cue), *start, *end});
  }
  if (cues.empty()) return fail("SRT 内容为空或格式错误");

  const bool cjk = is_cjk_language(language);
  const std::string_view comma = cjk ? "，" : ",", stop = cjk ? "。" : ".";
  const double pause_limit = cjk ? 1.45 : 1.1;
  static const RE2& trailing = rx::compile(R"([，。！？；：、,.!?;:…]+$)");

  std::string m;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const auto& cue = cues[i];
    std::string cleaned(trim_end(collapse_spaces(trim(cue.text))));
    cleaned = rx::replace_all(cleaned, trailing, [](const rx::Match&) { return std::string(); });
    // A cue of nothing but punctuation is passed over, so a text made only of such cues gives an
    // empty string, not an error.
    if (cleaned.empty()) continue;
    if (!cjk && !m.empty() && m.back() != ' ') m += ' ';
    m += cleaned;
    const auto t = trim(cue.text);
    const char32_t last = decode_before(t, t.size()).c;
    // The mark is chosen from the cue before its punctuation was stripped and is written in the
    // language's form: ';' becomes a comma, '?' a full stop.
    if (one_of(last, U",:;，：；、")) {
      m += comma;
    } else if (one_of(last, U"!.?！？。…")) {
      m += stop;
    } else if (i + 1 < cues.size()) {
      // Overlapping cues count as no pause. In English, a cue ending at 1.0 gets a comma if the
      // next starts at 1.5, and a full stop if it starts at 2.5, as 1.5 seconds reach the limit of
      // 1.1.
      const double pause = std::max(cues[i + 1].start - cue.end, 0.0);
      m += pause >= pause_limit ? stop : comma;
    } else {
      m = append_closing_mark(std::move(m), stop);
    }
  }
  m = append_closing_mark(std::move(m), stop);
  return std::string(trim(m));
}

std::optional<std::pair<std::string, std::string>> parse_srt_blocks(std::string_view srt) {
  const std::string text = unix_line_ends(srt);
  std::vector<std::string> upper, lower;
  for (auto block : split_on(text, "\n\n")) {
    const auto lines = split_on(block, "\n");
    if (lines.size() < 3) continue;
    std::vector<std::string_view> texts;
    for (std::size_t k = 2; k < lines.size(); ++k) {
      const auto t = trim(lines[k]);
      if (!t.empty()) texts.push_back(t);
    }
    if (texts.empty()) continue;
    const std::string head = std::string(trim(lines[0])) + "\n" + std::string(trim(lines[1])) + "\n";
    upper.push_back(head + std::string(texts[0]));
    // A cue with one text line goes to both sides, so the two SRT texts keep the same number of
    // cues; text lines after the second are dropped.
    lower.push_back(head + std::string(texts.size() > 1 ? texts[1] : texts[0]));
  }
  if (upper.empty()) return std::nullopt;
  auto join = [](const std::vector<std::string>& cues) {
    std::string out;
    for (std::size_t i = 0; i < cues.size(); ++i) {
      if (i > 0) out += "\n\n";
      out += cues[i];
    }
    return out;
  };
  return std::pair{join(upper), join(lower)};
}

}  // namespace quorle::text
