#include "text/recogniser_cleanup.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "text/regex.h"
#include "text/segment_text.h"
#include "text/utf8.h"

namespace quorle::text {
namespace {

bool is_break_mark(char32_t c) {
  switch (c) {
    case U'!': case U',': case U':': case U';': case U'?':
    case U'！': case U'，': case U'：': case U'；': case U'？': case U'。':
      return true;
    default:
      return false;
  }
}

bool is_edge_mark(char32_t c) { return c == U'.' || is_break_mark(c); }

bool is_punctuation_only_char(char32_t c) {
  switch (c) {
    case U'"': case U'!': case U')': case U',': case U'.': case U':': case U';': case U'?':
    case U'！': case U'）': case U'，': case U'：': case U'；': case U'？': case U'、': case U'。':
      return true;
    default:
      return is_white_space(c);
  }
}

bool is_single_ascii_alnum(std::string_view t) {
  return t.size() == 1 && (is_ascii_digit(static_cast<unsigned char>(t[0])) || is_ascii_letter(static_cast<unsigned char>(t[0])));
}

constexpr std::array<std::string_view, 86> kFillers = {
    "啊", "呀", "哇", "呢", "吧", "吗", "哦", "嗯", "噢", "呐", "嗨", "哎呀", "哎", "嘿", "呃", "嗯哼", "嗯嗯", "哈哈",
    "嘿嘿", "呵呵", "嘿嘿嘿", "哈哈哈", "呵呵呵", "咦", "哦哦", "啊哈", "嗯哪", "哎呀呀", "哎哎", "哦豁", "嗯嗯嗯", "啊啊啊",
    "嗯呢", "昂", "噢噢", "啊啊", "呀呀", "额",
    "ah", "aha", "aw", "eh", "er", "erm", "hah", "haha", "hehe", "hey", "hmm", "huh", "mm", "mmm", "mm-hmm", "mhm",
    "oh", "oops", "uh", "uh-huh", "uhm", "um", "umm", "wow", "whoa", "woo", "yeah", "yep",
    "え", "えー", "ええ", "ええと", "えっと", "あ", "ああ", "あっ", "あの", "あのう", "うーん", "うーんと", "うん", "お",
    "おお", "おっと", "おや", "へえ", "ほう", "まあ"};

bool is_entry(std::string_view s) { return std::find(kFillers.begin(), kFillers.end(), s) != kFillers.end(); }

// An entry alone, or with edge marks on one side only.
bool filler_form(std::string_view s) {
  if (is_entry(s)) return true;
  std::size_t b = 0;
  while (b < s.size()) {
    auto d = decode_at(s, b);
    if (!is_edge_mark(d.c)) break;
    b += d.len;
  }
  std::size_t e = s.size();
  while (e > b) {
    auto d = decode_before(s, e);
    if (!is_edge_mark(d.c)) break;
    e = d.start;
  }
  const bool lead = b > 0, trail = e < s.size();
  if (lead == trail) return false;
  return is_entry(s.substr(b, e - b));
}

}  // namespace

bool is_han_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) ||
         (c >= 0x2B820 && c <= 0x2CEAF) || (c >= 0x2CEB0 && c <= 0x2EBEF) || (c >= 0x30000 && c <= 0x3134F);
}

void sanitize_transcript_segments(std::vector<Segment>& segments) {
  for (auto& s : segments) {
    s.text = single_spaced(s.text);
    if (s.words) {
      for (auto& w : *s.words) {
        if (!w.word.empty() && trim(w.word).empty()) w.word.assign(1, ' ');
      }
    }
  }
}

std::string remove_spaces_between_cjk(std::string_view text) {
  const auto cs = decode(text);
  std::u32string out;
  out.reserve(cs.size());
  for (std::size_t i = 0; i < cs.size(); ++i) {
    if (is_white_space(cs[i]) && i > 0 && i + 1 < cs.size() && is_han_ideograph(cs[i - 1]) &&
        is_han_ideograph(cs[i + 1]))
      continue;
    out.push_back(cs[i]);
  }
  return std::string(trim(encode(out)));
}

bool is_punctuation_only(std::string_view text) {
  const auto t = trim(text);
  for (std::size_t i = 0; i < t.size();) {
    auto d = decode_at(t, i);
    if (!is_punctuation_only_char(d.c)) return false;
    i += d.len;
  }
  return true;
}

std::vector<Segment> join_spaced_letters(std::vector<Segment> segments) {
  static const RE2& re = rx::compile(R"((^|[^A-Za-z0-9])([A-Za-z0-9](?:\s+[A-Za-z0-9])+)([^A-Za-z0-9]|$))");
  for (auto& s : segments) {
    s.text = rx::replace_all(s.text, re, [](const rx::Match& m) {
      return std::string(m.group(1)) + strip_whitespace_chars(m.group(2)) + std::string(m.group(3));
    });
    if (!s.words) continue;
    std::vector<WordTimestamp> out;
    auto& ws = *s.words;
    for (std::size_t i = 0; i < ws.size();) {
      const auto t = trim(ws[i].word);
      if (is_single_ascii_alnum(t)) {
        WordTimestamp run{std::string(t), ws[i].start, ws[i].end, std::nullopt};
        std::size_t j = i + 1;
        for (; j < ws.size(); ++j) {
          const auto u = trim(ws[j].word);
          if (!is_single_ascii_alnum(u)) break;
          run.word += u;
          run.end = ws[j].end;
        }
        out.push_back(std::move(run));
        i = j;
      } else {
        out.push_back({std::string(t), ws[i].start, ws[i].end, ws[i].confidence});
        ++i;
      }
    }
    ws = std::move(out);
  }
  return segments;
}

bool is_filler_word(std::string_view word) {
  const auto t = trim(word);
  if (filler_form(t)) return true;
  std::string lower(t);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower != t && filler_form(lower);
}

std::vector<Segment> remove_filler_words(std::vector<Segment> segments) {
  std::vector<Segment> out;
  // Folds a segment into the last kept one: its time, and its words when both have them.
  auto fold = [&out](const Segment& s) {
    if (out.empty()) return;
    auto& last = out.back();
    last.end = s.end;
    if (last.words && s.words) last.words->insert(last.words->end(), s.words->begin(), s.words->end());
  };
  for (auto& s : segments) {
    if (s.words && !s.words->empty()) {
      auto& ws = *s.words;
      if (std::all_of(ws.begin(), ws.end(), [](const WordTimestamp& w) { return is_filler_word(w.word); })) {
        fold(s);
        continue;
      }
      std::vector<WordTimestamp> kept;
      bool removed = false;
      for (auto& w : ws) {
        if (is_filler_word(w.word)) {
          removed = true;
          if (!kept.empty()) kept.back().end = w.end;
        } else {
          kept.push_back(std::move(w));
        }
      }
      ws = std::move(kept);
      if (removed) s.text = segments_text(ws);
    }
    if (!trim(s.text).empty()) {
      out.push_back(std::move(s));
    } else {
      fold(s);
    }
  }
  return out;
}

std::vector<Segment> trim_sentence_end_punctuation(std::vector<Segment> segments) {
  for (auto& s : segments) {
    for (std::string_view mark : {"。", "！", "？"}) {
      if (!s.text.ends_with(mark)) continue;
      while (s.text.ends_with(mark)) s.text.resize(s.text.size() - mark.size());
      break;
    }
    if (!s.words || s.words->empty()) continue;
    auto& ws = *s.words;
    const auto t = trim(ws.back().word);
    if (t != "。" && t != "！" && t != "？") continue;
    if (ws.size() == 1) continue;
    const double end = ws.back().end;
    ws.pop_back();
    ws.back().end = end;
    s.end = end;
  }
  return segments;
}

std::vector<WordTimestamp> split_word_at_punctuation(const WordTimestamp& word) {
  const auto t = trim(word.word);
  if (t.empty() || is_punctuation_only(t)) return {word};
  std::vector<std::string_view> pieces;
  std::size_t run = 0;
  bool any_mark = false;
  for (std::size_t i = 0; i < t.size();) {
    auto d = decode_at(t, i);
    if (is_break_mark(d.c)) {
      any_mark = true;
      if (run < i) pieces.push_back(t.substr(run, i - run));
      pieces.push_back(t.substr(i, d.len));
      run = i + d.len;
    }
    i += d.len;
  }
  if (!any_mark) return {word};
  if (run < t.size()) pieces.push_back(t.substr(run));
  if (pieces.size() == 1) return {word};

  std::size_t total = 0;
  std::vector<std::size_t> counts;
  for (auto p : pieces) {
    counts.push_back(std::max<std::size_t>(count_code_points(p), 1));
    total += counts.back();
  }
  const double S = word.start, E = word.end, D = std::max(E - S, 0.0);
  double s = S;
  std::size_t remaining = total;
  std::vector<WordTimestamp> out;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const std::size_t c = counts[k];
    const double proposed = s + D * static_cast<double>(c) / static_cast<double>(total);
    double end = (c >= remaining || k + 1 == pieces.size() || std::isnan(proposed) || proposed > E) ? E : proposed;
    if (end < s) end = s;
    out.push_back({std::string(pieces[k]), s, end, word.confidence});
    s = end;
    remaining = remaining > c ? remaining - c : 0;
  }
  out.back().end = std::max(out.back().start, E);
  return out;
}

}  // namespace quorle::text
