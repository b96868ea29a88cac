/*
 * Finds when each character of a known text is spoken, from per-frame model scores. The scores
 * become log-probabilities, the characters become vocabulary ids, and a table of best scores is
 * filled forwards in time and walked backwards to give each token a run of frames. Those runs
 * become seconds and are laid over the full text, spaces and punctuation included, which is then
 * gathered into words. Tokens and timed characters must be chosen by the same test, since they are
 * paired by order alone.
 */
#include "alignment/ctc_align.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "text/utf8.h"

namespace quorle::alignment {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// Frame 25 therefore starts at 0.5 s.
constexpr double kFramesPerSecond = 50.0;

// The larger of two scores, a NaN operand ignored.
float max_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

// a-z are looked up as A-Z, everything else as it is.
char32_t vocab_key(char32_t c) { return c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c; }

bool starts_latin_word(std::string_view s) {
  if (s.empty()) return false;
  const char c = s[0];
  return text::is_ascii_letter(static_cast<unsigned char>(c)) || text::is_ascii_digit(static_cast<unsigned char>(c)) ||
         c == '\'' || c == '-' || c == '_';
}

struct Span {
  std::size_t start, end;  // frames, end exclusive
};

// Best log-score of having emitted the first j tokens within the first t frames,
// (T + 1) x (N + 1), row-major.
class Trellis {
 public:
  Trellis(const std::vector<std::vector<float>>& logp, const std::vector<std::uint64_t>& ids)
      : cols_(ids.size() + 1), cells_((logp.size() + 1) * cols_, kNegInf) {
    // All other cells start at minus infinity, so no token can count as emitted before the first
    // frame.
    at(0, 0) = 0.0f;
    // Column 0 means no token yet, reached only by taking the blank, index 0, in every frame.
    for (std::size_t t = 1; t <= logp.size(); ++t) at(t, 0) = at(t - 1, 0) + blank(logp[t - 1]);
    for (std::size_t t = 1; t <= logp.size(); ++t) {
      const auto& frame = logp[t - 1];
      for (std::size_t j = 1; j < cols_; ++j) {
        const std::uint64_t id = ids[j - 1];
        // An id beyond the frame's width leaves the cell unreachable. Passing this test also means
        // the frame is not empty, so frame[0] exists.
        if (id >= frame.size()) continue;
        // Either the frame is a blank and the token count stays, or it emits token j and the count
        // grows by one.
        at(t, j) = max_ignoring_nan(at(t - 1, j) + frame[0], at(t - 1, j - 1) + frame[id]);
      }
    }
  }
  float at(std::size_t t, std::size_t j) const { return cells_[t * cols_ + j]; }

 private:
  static float blank(const std::vector<float>& frame) { return frame.empty() ? kNegInf : frame[0]; }
  float& at(std::size_t t, std::size_t j) { return cells_[t * cols_ + j]; }
  // Must be declared before cells_, whose size is computed from it.
  std::size_t cols_;
  std::vector<float> cells_;
};

// The frames of each token the best path reaches, in time order.
std::vector<Span> backtrack(const Trellis& trellis, const std::vector<std::vector<float>>& logp,
                            const std::vector<std::uint64_t>& ids) {
  struct Point {
    std::size_t token, frame;
  };
  std::vector<Point> points;
  std::size_t t = logp.size();
  std::size_t j = ids.size();
  while (j >= 1) {
    const std::uint64_t id = ids[j - 1];
    bool found = false;
    while (t > 0) {
      --t;
      // Frames too narrow to score this token are stepped over and give no point.
      if (logp[t].size() > id) {
        found = true;
        break;
      }
    }
    if (!found) break;
    // The same two sums the table was built from, so comparing them tells which way the cell was
    // reached. A tie stays on the token.
    const float stay = trellis.at(t, j) + logp[t][0];
    const float change = trellis.at(t, j - 1) + logp[t][id];
    points.push_back({j - 1, t});
    if (change > stay) --j;
  }
  // Once every token is placed, the frames left at the front go to the first one, so its span
  // begins at frame 0.
  if (j == 0)
    while (t > 0) points.push_back({0, --t});

  std::vector<Span> spans;
  for (auto p = points.rbegin(); p != points.rend(); ++p) {
    // Points were gathered backwards, hence the reverse walk. Tokens 0, 0, 1 at frames 0, 1, 2
    // give spans [0, 2) and [2, 3). Comparing token positions, not ids, keeps a doubled letter as
    // two spans.
    if (p == points.rbegin() || p->token != std::prev(p)->token)
      spans.push_back({p->frame, p->frame + 1});
    else
      spans.back().end = p->frame + 1;
  }
  return spans;
}

struct Entry {
  std::string text;
  // A negative start marks an entry that has no span yet.
  double start = -1.0, end = -1.0;
};

// One entry per character that is not white space, timed by the spans handed out in
// order; the untimed ones then sit at the end of what came before.
std::vector<Entry> timed_entries(const std::u32string& chars, const std::vector<Span>& spans) {
  std::vector<Entry> entries;
  std::size_t next_span = 0;
  for (char32_t c : chars) {
    if (text::is_white_space(c)) continue;
    Entry e{text::encode(std::u32string_view(&c, 1))};
    if (is_alignable_char(c) && next_span < spans.size()) {
      e.start = static_cast<double>(spans[next_span].start) / kFramesPerSecond;
      e.end = static_cast<double>(spans[next_span].end) / kFramesPerSecond;
      ++next_span;
    }
    entries.push_back(std::move(e));
  }
  // Untimed entries get zero length: a comma after a character spanning frames 10 to 15 sits at
  // 0.3 s, and one before any timed character at 0.
  double last_end = 0.0;
  for (auto& e : entries) {
    if (e.start >= 0) {
      last_end = e.end;
      continue;
    }
    e.start = last_end;
    if (e.end < 0) e.end = last_end;
  }
  return entries;
}

// The entries must come from these same characters, because the cursor moves one entry for each
// character that is not white space.
std::vector<WordTimestamp> words_of(const std::u32string& chars, const std::vector<Entry>& entries) {
  std::vector<WordTimestamp> words;
  WordTimestamp pending;  // a Latin word being gathered, when has_pending
  bool has_pending = false;
  auto emit_pending = [&] {
    if (has_pending) words.push_back(std::move(pending));
    has_pending = false;
  };
  std::size_t cursor = 0;
  for (char32_t c : chars) {
    if (text::is_white_space(c)) {
      // The space stays on the Latin word it ends: "hello world" gives "hello " and "world". After
      // any other character it is dropped.
      if (has_pending) pending.word += ' ';
      emit_pending();
      continue;
    }
    const Entry& e = entries[cursor++];
    if (starts_latin_word(e.text)) {
      if (!has_pending) {
        pending = WordTimestamp{e.text, e.start, e.end, std::nullopt};
        has_pending = true;
      } else {
        pending.word += e.text;
        // The start stays that of the first character, so the word spans all its letters.
        pending.end = e.end;
      }
      continue;
    }
    emit_pending();
    // Anything else, such as a Chinese character or a punctuation mark, is a word of its own.
    words.push_back(WordTimestamp{e.text, e.start, e.end, std::nullopt});
  }
  emit_pending();
  return words;
}

}  // namespace

bool is_alignable_char(char32_t c) {
  if (text::is_white_space(c)) return false;
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return false;
  // General punctuation, CJK symbols and punctuation, and the halfwidth and fullwidth forms;
  // fullwidth letters and digits are thus left out too.
  if ((c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF)) return false;
  return true;
}

std::u32string alignable_chars(std::string_view text) {
  std::u32string out;
  for (char32_t c : text::decode(text))
    if (is_alignable_char(c)) out.push_back(c);
  return out;
}

std::vector<std::uint64_t> lookup_vocab_ids(std::u32string_view chars, const CtcVocab& vocab) {
  std::vector<std::uint64_t> ids;
  ids.reserve(chars.size());
  for (char32_t c : chars) {
    auto it = vocab.find(vocab_key(c));
    // An unknown character gets id 0, the blank's index, instead of being skipped, so ids and
    // characters keep the same positions.
    ids.push_back(it == vocab.end() ? 0 : it->second);
  }
  return ids;
}

bool vocab_holds_any(std::u32string_view chars, const CtcVocab& vocab) {
  return std::any_of(chars.begin(), chars.end(), [&](char32_t c) { return vocab.contains(vocab_key(c)); });
}

std::optional<std::string> vocab_beyond_model(const CtcVocab& vocab, const Wav2Vec2Logits& scores) {
  std::size_t width = 0;
  for (const auto& frame : scores.logits) width = std::max(width, frame.size());
  std::uint64_t widest = 0;
  for (const auto& [c, id] : vocab) widest = std::max(widest, id);
  // Ids count from 0, so a width of 32 admits ids up to 31. The width is that of the widest frame.
  if (vocab.empty() || widest < width) return std::nullopt;
  return fmt::format("对齐词汇表的 id {} 超出对齐模型的输出宽度 {}", widest, width);
}

std::vector<std::vector<float>> log_softmax_frames(const std::vector<std::vector<float>>& frames) {
  std::vector<std::vector<float>> out;
  out.reserve(frames.size());
  for (const auto& frame : frames) {
    float m = kNegInf;
    for (float x : frame)
      if (!std::isnan(x) && x > m) m = x;
    std::vector<float> e(frame.size());
    float s = 0.0f;
    for (std::size_t i = 0; i < frame.size(); ++i) {
      // Subtracting the maximum keeps every exponential of a finite score at 1 or below, so large
      // scores cannot overflow. Scores {2, 0} become 1 and 0.135, and after the division and log
      // about -0.13 and -2.13.
      e[i] = std::exp(frame[i] - m);
      s += e[i];
    }
    for (float& v : e) v = std::log(v / s);
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<WordTimestamp>> ctc_align(std::string_view text, const Wav2Vec2Logits& scores,
                                             const CtcVocab& vocab) {
  const std::u32string tokens = alignable_chars(text);
  if (tokens.empty()) return fail(kEmptyAlignText);
  if (vocab.empty()) return fail(kEmptyVocab);
  if (scores.logits.empty()) return fail(kBacktrackFailed);

  const auto ids = lookup_vocab_ids(tokens, vocab);
  const auto logp = log_softmax_frames(scores.logits);
  const Trellis trellis(logp, ids);
  const auto spans = backtrack(trellis, logp, ids);
  // Happens when no frame is wide enough to score the last token.
  if (spans.empty()) return fail(kBacktrackFailed);
  // Decodes the whole text again, since the tokens lack the spaces and punctuation that the words
  // must show.
  const std::u32string chars = text::decode(text);
  return words_of(chars, timed_entries(chars, spans));
}

}  // namespace quorle::alignment
