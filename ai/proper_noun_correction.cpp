/*
 * One run of the correction, from segments JSON to corrected segments. The parsed list stays
 * constant and a copy in the result takes the changes, so a candidate's index names the same
 * position in both. Batches go out in parallel groups, and once a group is back its results are
 * applied one after another on the calling thread, so the result needs no lock. A failed batch is
 * printed and counted while the run goes on with the next.
 */
#include "ai/proper_noun_correction.h"

#include <charconv>
#include <chrono>
#include <cstdio>

#include "ai/english_terms.h"
#include "ai/hot_words_config.h"
#include "ai/llm_settings.h"
#include "ai/proper_noun_batch.h"
#include "ai/proper_nouns.h"
#include "ai/segment_values.h"
#include "llm/ai_task.h"
#include "platform/run_together.h"

namespace quorle::ai {

namespace {

constexpr std::string_view kTaskType = "ai_proper_noun_correction";
constexpr std::string_view kCancelledText = "用户取消执行";

// Flushed line by line, so a reader on a pipe sees the progress at once and not when the buffer
// fills.
void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// std::to_chars ignores the locale, so the decimal mark is a point everywhere: 3.14159 gives
// "3.14".
std::string two_decimals(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

// A present text wins even when it is empty; word is only the fallback, and with neither the
// result is empty.
std::string display_text(const WordLevel6& w) { return w.text ? *w.text : w.word.value_or(""); }

// Every occurrence of `from`, left to right, not overlapping.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // An empty pattern matches at every position, so the loop below would never end.
  if (from.empty()) return s;
  // The search resumes behind the inserted text. Replacing "js" by "Node.js" would otherwise find
  // its own output again and never stop.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

}  // namespace

bool apply_proper_noun_item(std::vector<SubtitleSegment6>& segments,
                            std::vector<std::vector<WordCorrection>>& corrections, const ProperNounItemResult& item) {
  auto& s = segments.at(item.index);
  const auto& c = item.corrections;
  // An unchanged line is accepted without looking at its corrections. A changed one has to be
  // reproduced exactly by applying them to the current text; a changed line with an empty list is
  // refused.
  bool accepted = item.text == s.text;
  if (!accepted && !c.empty()) {
    auto applied = apply_text_corrections(s.text, c);
    accepted = applied && *applied == item.text;
  }
  if (accepted && item.text != s.text) s.text = item.text;
  if (!c.empty()) {
    // Corrections run in list order, each on what the earlier ones left, and match inside the word
    // by text; their byte offsets refer to the line and are of no use here.
    for (auto& w : s.words) {
      const std::string before = display_text(w);
      std::string x = before;
      for (const auto& fix : c)
        if (x.find(fix.wrong) != std::string::npos) x = replace_all(std::move(x), fix.wrong, fix.correct);
      // Only a word that really changed is written, and then both fields get the same string.
      // Other words keep an absent text absent.
      if (x != before) {
        w.text = x;
        w.word = x;
      }
    }
  }
  // Recorded even when the new line text was refused above, replacing whatever list the segment
  // had.
  corrections.at(item.index) = c;
  return !c.empty();
}

Result<ProperNounCorrectionResult> run_proper_noun_correction(const std::string& segments_json,
                                                              const std::string& /*api_key*/,
                                                              const std::string& api_token,
                                                              const std::optional<std::string>& custom_rules,
                                                              const ProperNounRunOptions& options) {
  const auto cancel = options.cancel;
  if (cancel) cancel->store(false);
  const auto began = std::chrono::steady_clock::now();
  auto progress = [&](std::uint64_t current, std::uint64_t total, float pct) {
    if (options.on_progress) options.on_progress(current, total, pct);
  };

  auto parsed = records::from_text<std::vector<SubtitleSegment6>>(segments_json);
  if (!parsed) return fail("Failed to parse segments: " + parsed.error());
  const std::vector<SubtitleSegment6> segments = std::move(*parsed);
  if (segments.empty()) return fail("Segments is empty");

  // Opened after the input checks, so unreadable or empty input returns before a task exists.
  auto task = llm::start_ai_task(api_token, std::string(kTaskType), std::nullopt);
  if (!task) return fail(" " + task.error());

  const auto candidates = collect_proper_noun_candidates(segments);
  const auto batches = batch_proper_noun_candidates(candidates);
  // Loaded once per run and shared as const, so parallel calls read one list without copying it.
  const auto terms =
      std::make_shared<const std::vector<EnglishHotWordTerm>>(collect_english_terms(load_batch_hot_words("en")));
  const std::string tag(kProperNounTag);
  print(tag + " 原始 segments: " + std::to_string(segments.size()) + ", 候选 segments: " +
        std::to_string(candidates.size()) + ", 批次数: " + std::to_string(batches.size()) +
        ", 单批英文词上限: " + std::to_string(kProperNounBatchWords) +
        ", 并发限制: " + std::to_string(kProperNounGroupSize));

  ProperNounCorrectionResult out;
  out.segments = segments;
  // One empty list per segment keeps this vector parallel to the segments, which the indexed
  // access in apply_proper_noun_item relies on.
  out.corrections.assign(segments.size(), {});

  // Leaving here also keeps total above zero for the percentage division further down.
  if (candidates.empty()) {
    progress(0, 0, 100.0f);
    // This ending reports its task as a plain correction, with one call.
    (void)llm::end_ai_task(api_token, *task, "correction", subtitle_segments_to_values(out.segments), 1, 0, 0, 0,
                           "");
    return out;
  }

  const std::uint64_t total = candidates.size();
  const LlmSettings settings = proxy_llm_settings(api_token, kProperNounModel, kProperNounGroupSize);
  progress(0, total, 0.0f);
  // Both count candidates. The two are compared at the end through failed and total: the task is
  // closed with 0 only when the failures add up to every candidate, otherwise with 1.
  std::uint64_t processed = 0, failed = 0;
  for (std::size_t first = 0; first < batches.size(); first += kProperNounGroupSize) {
    // Calls already made are not interrupted: the flag is read between groups.
    if (cancel && cancel->load()) return fail(std::string(kCancelledText));
    // The last group may be short: 23 batches run as 0 to 9, 10 to 19 and 20 to 22.
    const std::size_t last = std::min(batches.size(), first + kProperNounGroupSize);
    auto results = platform::run_together(first, last, [&](std::size_t b) {
      return correct_proper_noun_batch(batches[b], settings, custom_rules, terms, options.call_options);
    });
    // Result k belongs to batch first + k, which is how a failed one finds its candidates.
    for (std::size_t k = 0; k < results.size(); ++k) {
      auto& r = results[k];
      if (!r) {
        // A failed batch gives no items, so all its candidates are counted as processed, which
        // keeps the progress moving.
        const std::uint64_t n = batches[first + k].candidates.size();
        processed += n;
        failed += n;
        print(tag + " 处理失败: " + r.error());
      } else {
        processed += r->size();
        for (const auto& item : *r)
          if (apply_proper_noun_item(out.segments, out.corrections, item)) ++out.corrected_count;
      }
      progress(processed, total, static_cast<float>(processed) / static_cast<float>(total) * 100.0f);
    }
  }

  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  print(tag + " 完成，候选: " + std::to_string(total) + ", 修正: " + std::to_string(out.corrected_count) +
        ", 失败: " + std::to_string(failed) + ", 耗时: " + two_decimals(elapsed) + "s");
  (void)llm::end_ai_task(api_token, *task, std::string(kTaskType), subtitle_segments_to_values(out.segments),
                         failed == total ? 0 : 1, 0, 0, 0, "");
  return out;
}

}  // namespace quorle::ai
