/*
 * Runs subtitle texts through a language model in chunks of lines and puts the answers back into
 * the segments they came from. batch_ai_correct_segments loads the settings, picks a prompt by the
 * guessed language and hands the segments as JSON to ai_correct_subtitle_lines, which flattens the
 * texts into one list of lines, corrects it group by group and cuts it up again. The cutting goes
 * by line counts alone, so a chunk must come back with as many lines as it had; one whose answer
 * breaks this keeps its original lines.
 */
#include "batch/ai_correction.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "ai/line_correction.h"
#include "ai/segment_values.h"
#include "ai/word_realign.h"
#include "batch/settings.h"
#include "llm/ai_task.h"
#include "platform/run_together.h"
#include "records/record.h"
#include "records/utf8.h"
#include "text/utf8.h"

namespace quorle::batch {

namespace {

constexpr std::size_t kLanguageSample = 20;

void print(const std::string& line) {
  std::printf("[AI校正] %s\n", line.c_str());
  std::fflush(stdout);
}

// Covers CJK punctuation, ideographs with extension A, and the full-width forms. Kana and Hangul
// lie outside, so a text of kana alone does not count, while a single "。" does.
bool is_cjk(char32_t c) {
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

bool blank(const std::string& s) { return utf8::trim(s).empty(); }

std::string join(const std::vector<std::string>& lines, std::size_t first, std::size_t last) {
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

// A segment's own lines: every line feed starts one, so an empty text is one
// empty line and a text ending in a line feed keeps its empty last line.
std::vector<std::string> own_lines(const std::string& text) {
  // The splitter yields no line for an empty text and drops the empty one after a final line feed;
  // the extra line restores it. "a\n" gives "a" and "", and joining those gives "a\n" back.
  auto lines = ai::split_text_lines(text);
  if (text.empty() || text.back() == '\n') lines.emplace_back();
  return lines;
}

// The pieces of a corrected chunk, cut at every line feed.
std::vector<std::string> cut_at_line_feeds(const std::string& text) {
  // Starting from one empty piece makes the count the number of line feeds plus one, even for an
  // empty text, so it can be compared with the number of lines sent.
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == '\n')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

struct ChunkOutcome {
  std::vector<std::string> lines;
  bool failed = false;
};

// One chunk of lines through the model. Its trailing empty lines are kept
// back: the chunk call would drop a final empty line and answer one line
// short, and an empty line has nothing to correct.
ChunkOutcome correct_chunk(const std::vector<std::string>& lines, const CorrectionConnection& c,
                           const std::optional<std::string>& prompt, std::uint64_t index) {
  // Lines "a", "", "b", "", "" give 3: empty lines in the middle are sent, as they hold their
  // neighbours' positions.
  std::size_t sent = lines.size();
  while (sent > 0 && lines[sent - 1].empty()) --sent;
  // Beginning with the originals keeps the line count right on each path: nothing to send, a wrong
  // number of pieces, and the trailing empty lines beyond `sent`.
  ChunkOutcome out{lines, false};
  if (sent == 0) return out;
  auto r = ai::correct_line_chunk(join(lines, 0, sent), c.endpoint, c.api_key, c.model, prompt, index);
  out.failed = r.error.has_value();
  auto corrected = cut_at_line_feeds(r.text);
  // An answer with a different number of pieces cannot be matched to lines and is dropped whole.
  // That alone does not set `failed`, which follows the call's error.
  if (corrected.size() == sent) std::copy(corrected.begin(), corrected.end(), out.lines.begin());
  return out;
}

std::string seconds_since(std::chrono::steady_clock::time_point t) {
  return fmt::format("{:.2f}", std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
}

std::string joined_texts(const std::vector<SubtitleSegment6>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '\n';
    out += segments[i].text;
  }
  return out;
}

}  // namespace

// The first CJK character settles it, so "OK 好" is "zh". An ASCII letter outranks the configured
// language: "Bonjour" under "fr" gives "en". The configuration decides when the sample has
// neither, as with "123" or no segments.
std::string guess_segments_language(const std::vector<Segment>& segments, const std::string& language) {
  std::string sample;
  for (std::size_t i = 0; i < segments.size() && i < kLanguageSample; ++i) {
    if (i) sample += ' ';
    sample += segments[i].text;
  }
  bool ascii_letter = false;
  for (char32_t c : text::decode(sample)) {
    if (is_cjk(c)) return "zh";
    ascii_letter = ascii_letter || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  }
  if (ascii_letter) return "en";
  if (blank(language) || language == "auto") return "zh";
  return language;
}

std::optional<std::string> pick_correction_prompt(const std::map<std::string, std::string>& prompts,
                                                  const std::string& language,
                                                  const std::optional<std::string>& selected_language) {
  std::vector<std::string> candidates;
  // Compares with the last candidate alone, so a language can appear twice: "en" without a
  // selection gives en, zh, en. The repeat merely looks up the same entry again.
  auto add = [&](const std::string& c) {
    if (candidates.empty() || candidates.back() != c) candidates.push_back(c);
  };
  add(language);
  if (language == "auto") add("zh");
  if (selected_language && !blank(*selected_language)) add(*selected_language);
  add("zh");
  add("en");
  for (const auto& c : candidates) {
    auto it = prompts.find(c);
    // A blank prompt counts as missing, and the search goes on to the next candidate.
    if (it != prompts.end() && !blank(it->second)) return std::string(utf8::trim(it->second));
  }
  return std::nullopt;
}

std::vector<SubtitleSegment6> segments_to_correction_input(const std::vector<Segment>& segments,
                                                           std::uint64_t first_id) {
  std::vector<SubtitleSegment6> out;
  out.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    SubtitleSegment6 sub{first_id + i, s.text, s.start, s.end, {}};
    if (s.words) {
      for (const auto& w : *s.words) {
        std::optional<double> score;
        if (w.confidence) score = *w.confidence;
        sub.words.push_back(WordLevel6{w.word, w.word, w.start, w.end, score, score});
      }
    }
    out.push_back(std::move(sub));
  }
  return out;
}

Result<std::vector<SubtitleSegment6>> ai_correct_subtitle_lines(const std::string& segments_json,
                                                                const CorrectionConnection& c,
                                                                const std::optional<std::string>& custom_prompt,
                                                                std::size_t chunks_at_once,
                                                                const std::atomic<bool>* cancel) {
  const auto started = std::chrono::steady_clock::now();
  auto read = records::from_text<std::vector<SubtitleSegment6>>(segments_json);
  if (!read) return fail("Failed to parse segments: " + read.error());
  std::vector<SubtitleSegment6> segments = std::move(*read);
  if (segments.empty()) return fail("Segments is empty");
  // Zero would divide by zero in the count of groups below.
  if (chunks_at_once == 0) chunks_at_once = 1;

  std::optional<std::string> task_id;
  if (!c.uses_own_endpoint) {
    auto task = llm::start_ai_task(c.service_token, "correction", c.model);
    if (!task) {
      print(" " + task.error());
      return fail(" " + task.error());
    }
    task_id = *task;
    print("任务开始成功, task_id: " + *task_id);
  }
  // Does nothing when no task was started. The result is thrown away: a task that cannot be closed
  // does not change what the run returns.
  auto end_task = [&](const std::vector<SubtitleSegment6>& reported, std::uint32_t calls) {
    if (task_id)
      (void)llm::end_ai_task(c.service_token, *task_id, "correction", ai::subtitle_segments_to_values(reported), calls,
                             0, 0, 0, "");
  };

  std::vector<std::string> lines;
  std::vector<std::size_t> lines_of;  // per segment
  for (const auto& s : segments) {
    auto own = own_lines(s.text);
    // Texts "a\nb", "" and "c" give the lines a, b, "", c and the counts 2, 1, 1, which add up to
    // lines.size().
    lines_of.push_back(own.size());
    lines.insert(lines.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  }
  // The counts in the log are those of the joined text, where an empty text
  // has no line; the work itself keeps one line per segment line.
  const std::string full_text = joined_texts(segments);
  const std::size_t lines_in = ai::split_text_lines(full_text).size();
  print(fmt::format("字幕总共 {} 行", lines_in));

  // This division and the one for groups round up: 61 lines make 3 chunks of 30, 30 and 1, and 11
  // chunks at 5 at once make 3 groups of 5, 5 and 1.
  const std::size_t chunks = (lines.size() + kCorrectionLinesPerChunk - 1) / kCorrectionLinesPerChunk;
  print(fmt::format("字幕分为 {} 段，并发限制: {}", chunks, chunks_at_once));
  const std::size_t groups = (chunks + chunks_at_once - 1) / chunks_at_once;
  std::vector<std::string> corrected;
  corrected.reserve(lines.size());
  std::size_t failed = 0;
  auto cancelled = [&] {
    if (!cancel || !cancel->load()) return false;
    print("用户取消执行");
    return true;
  };
  for (std::size_t g = 0; g < groups; ++g) {
    if (cancelled()) return fail("用户取消执行");
    const std::size_t first = g * chunks_at_once, last = std::min(chunks, first + chunks_at_once);
    print(fmt::format("处理第 {}/{} 批，包含 {} 个段落", g + 1, groups, last - first));
    // The calls of one group share `lines` for reading, and each gets a copy of its slice. The
    // outcomes must come in chunk order, since the loop below appends them one after another.
    auto outcomes = platform::run_together(first, last, [&](std::size_t k) {
      const std::size_t from = k * kCorrectionLinesPerChunk;
      const std::size_t to = std::min(lines.size(), from + kCorrectionLinesPerChunk);
      return correct_chunk(
          {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(to)}, c,
          custom_prompt, k);
    });
    for (auto& o : outcomes) {
      failed += o.failed ? 1 : 0;
      corrected.insert(corrected.end(), std::make_move_iterator(o.lines.begin()),
                       std::make_move_iterator(o.lines.end()));
    }
    // Catches a cancel raised while the last group was running, which the check at the top of the
    // loop would not see. The chunk calls are not given the flag.
    if (cancelled()) return fail("用户取消执行");
  }
  if (failed > 0) print(fmt::format("字幕优化: 共 {} 段，其中 {} 段处理失败（已返回原文）", chunks, failed));

  // The loop below reads `corrected` by the counts in lines_of, so a different size would misplace
  // texts or run past the end. The segments still hold their original texts here and are reported
  // that way.
  if (corrected.size() != lines.size()) {
    const std::size_t lines_out = ai::split_text_lines(join(corrected, 0, corrected.size())).size();
    print(fmt::format("行数不一致: 输入 {} 行，输出 {} 行，返回原始文本", lines_in, lines_out));
    end_task(segments, 0);
    return fail(fmt::format("行数不一致: 输入 {} 行，输出 {} 行", lines_in, lines_out));
  }
  // With the counts 2, 1, 1 the segments take the ranges [0, 2), [2, 3) and [3, 4).
  std::size_t at = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    segments[i].text = join(corrected, at, at + lines_of[i]);
    at += lines_of[i];
    // Works from the new text and the old words, so the text must be assigned first.
    ai::apply_word_corrections(segments[i]);
  }
  const std::string corrected_text = joined_texts(segments);
  print(fmt::format("总耗时: {}s, 原始长度: {}, 优化后长度: {}", seconds_since(started), full_text.size(),
                    corrected_text.size()));
  print(fmt::format("行数验证: 输入 {} 行，输出 {} 行 ✓", lines_in, ai::split_text_lines(corrected_text).size()));
  end_task(segments, 1);
  return segments;
}

Result<std::vector<Segment>> batch_ai_correct_segments(const std::vector<Segment>& segments,
                                                       const std::string& language, const std::atomic<bool>* cancel) {
  auto settings = load_batch_ai_settings();
  if (!settings) return fail(settings.error());
  const std::string key = guess_segments_language(segments, language);
  const auto prompt = pick_correction_prompt(settings->correction_prompts, key, settings->correction_selected_language);
  // The first four fields are all strings, so a swapped order would still compile.
  const CorrectionConnection connection{settings->endpoint, settings->api_key, settings->model, settings->service_token,
                                        settings->uses_own_endpoint};
  auto corrected = ai_correct_subtitle_lines(records::to_text(segments_to_correction_input(segments, 0)), connection,
                                             prompt, kCorrectionChunksAtOnce, cancel);
  if (!corrected) return fail(corrected.error());
  return correction_output_to_segments(*corrected);
}

}  // namespace quorle::batch
