/*
 * Runs the line split and then the hot-word replacement, converting the segments to the record
 * shape each step reads. Both steps take their input as JSON text and hand back segments, which
 * become the input of the next conversion. The replacement is skipped when no hot words are found,
 * and the split result is then the final one. A failure in either step ends the flow, and a cancel
 * flag from the caller is passed to both steps and also checked between them.
 */
#include "ai/fast_correction_local.h"

#include <charconv>
#include <chrono>
#include <cstdio>

#include "ai/ai_split.h"
#include "ai/hot_word_replace.h"
#include "ai/hot_words_config.h"
#include "ai/split_measures.h"

namespace quorle::ai {

namespace {

constexpr const char* kTag = "[FAST-CORRECTION-LOCAL] ";
// Both steps run as the command line's source, whoever called the chain.
const std::optional<std::string> kSource = "cli";

void print(const std::string& line) {
  std::fputs((kTag + line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::vector<Segment> split_input(const std::vector<SegmentInput>& in) {
  std::vector<Segment> out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    Segment s;
    // The incoming id is not used; segments are numbered by position from here on.
    s.id = i;
    s.text = in[i].text;
    s.start = in[i].start;
    s.end = in[i].end;
    // A segment without a word list is treated as one with an empty list. value_or returns a copy,
    // which the range-for keeps alive for the whole loop.
    for (const auto& w : in[i].words.value_or(std::vector<WordInput>{})) {
      Word word;
      word.text = w.text;
      word.word = w.text;
      word.start = w.start;
      word.end = w.end;
      s.words.push_back(std::move(word));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The hot-word step reads six-key words: the split's punctuation goes.
std::vector<SubtitleSegment6> without_punctuation(const std::vector<Segment>& in) {
  std::vector<SubtitleSegment6> out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Numbers the segments afresh, so ids are consecutive whatever the split returned.
    SubtitleSegment6 s{i, in[i].text, in[i].start, in[i].end, {}};
    for (const auto& w : in[i].words) s.words.push_back({w.text, w.word, w.start, w.end, w.confidence, w.probability});
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<SegmentInput> reply_segments(const std::vector<Segment>& in) {
  std::vector<SegmentInput> out;
  for (const auto& s : in) {
    SegmentInput r{std::to_string(s.id), s.start, s.end, s.text, std::nullopt};
    // A segment without words gets no word list at all rather than an empty one.
    if (!s.words.empty()) {
      r.words.emplace();
      for (const auto& w : s.words) r.words->push_back({word_text(w), w.start, w.end});
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Result<std::vector<SegmentInput>> fast_correction_local_flow(const FastCorrectionLocalArgs& args) {
  const auto started = std::chrono::steady_clock::now();
  print("Starting AI split then correction...");
  print("Input segments count: " + std::to_string(args.segments.size()));
  print("Max subtitle length: " + std::to_string(args.max_subtitle_length));
  print("From: " + args.from);
  print("Step 1: AI Split");

  AiSplitOptions split_options;
  split_options.cancel = args.cancel;
  auto split = ai_split_segments(records::to_text(split_input(args.segments)), args.api_token, args.language,
                                 args.max_subtitle_length, split_options);
  if (!split) return fail(split.error());
  // Catches a cancel that arrives once the split has finished, before hot words are loaded or the
  // second step begins.
  if (args.cancel && args.cancel->load()) {
    print("User cancelled after split");
    return fail(std::string(kCancelled));
  }
  print("Split complete: " + std::to_string(split->segments.size()) + " segments, " +
        std::to_string(split->split_count) + " splits");

  std::vector<Segment> segments = std::move(split->segments);
  // Done before the branch below, because without hot words these segments go straight to the
  // reply and never pass through without_punctuation.
  for (auto& s : segments)
    for (auto& w : s.words) w.punctuation.reset();
  // The language comes from the split text and not from args.language, and it picks which stored
  // hot words are loaded.
  const std::string lang = detect_text_language(segments);
  print("Step 2: AI Proper Noun Correction disabled temporarily (lang='" + lang + "')");

  // A given but empty list counts as none, so the stored hot words are used then too.
  const std::vector<HotWordEntry> groups =
      args.hotwords && !args.hotwords->empty() ? *args.hotwords : load_batch_hot_words(lang);
  if (groups.empty()) {
    print("No hotwords available, skipping hot words replace (lang='" + lang + "')");
  } else {
    print("Step 3: AI Hot Words Replace (" + std::to_string(groups.size()) + " groups, lang='" + lang + "')");
    HotWordReplaceOptions options;
    options.cancel = args.cancel;
    auto replaced =
        ai_hot_words_replace(records::to_text(without_punctuation(segments)), args.api_token, groups, kSource, options);
    // The finished split is given up here. Split errors are passed on as they are, while errors of
    // this step get a prefix.
    if (!replaced) return fail("AI hot words replace failed: " + replaced.error());
    print("Hot words replace complete: " + std::to_string(replaced->segments.size()) + " segments, " +
          std::to_string(replaced->corrected_count) + " corrected");
    segments = std::move(replaced->segments);
  }

  auto out = reply_segments(segments);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char took[32];
  // to_chars writes no terminating NUL, so the string is built from the range up to the returned
  // pointer. 3.14159 seconds are printed as 3.14.
  const auto end = std::to_chars(took, took + sizeof took, seconds, std::chars_format::fixed, 2).ptr;
  print("SUCCESS: Total time " + std::string(took, end) + "s, output " + std::to_string(out.size()) + " segments");
  return out;
}

}  // namespace quorle::ai
