/*
 * Corrects a subtitle list in two rounds of model requests. run_two_stage_correction parses the
 * segments and settles model and language, run_detection_stage yields the flagged positions, and
 * run_correction_stage sends batches built from them and applies the replies; with nothing
 * flagged, the second round is skipped. Positions in the segment vector tie the steps together, as
 * flagged, segment_index and the corrections list all use them. Each stage sends requests in
 * groups, waits for a whole group, and only then adds up tokens and reports progress. A failed
 * stage ends the run with its error.
 */
#include "ai/two_stage_correction.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "ai/word_realign.h"
#include "llm/ai_task.h"
#include "platform/run_together.h"
#include "text/utf8.h"

namespace quorle::ai {

namespace {

constexpr std::uint32_t kMaxTokens = std::numeric_limits<std::uint32_t>::max();

// Compares against the room left, because a + b may already have wrapped: with a at 5 below the
// maximum, b = 6 gives the maximum.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) { return b > kMaxTokens - a ? kMaxTokens : a + b; }

// A bare cast would keep the low 32 bits and turn 2^32 + 1 requests into 1.
std::uint32_t clamp_u32(std::uint64_t v) { return v > kMaxTokens ? kMaxTokens : static_cast<std::uint32_t>(v); }

void progress(const StageOptions& options, std::uint64_t current, std::uint64_t total, float percentage) {
  // The callback is optional, and calling an empty std::function throws.
  if (options.on_progress) options.on_progress(current, total, percentage);
}

bool cancelled(const StageOptions& options) { return options.cancel && options.cancel->load(); }

// A text that is set but empty still wins: with text "" and word "a" the result is "".
std::string display_text(const WordLevel6& w) {
  if (w.text) return *w.text;
  if (w.word) return *w.word;
  return {};
}

}  // namespace

void add_usage(CorrectionStageStats& stats, std::uint32_t input_tokens, std::uint32_t output_tokens) {
  stats.input_tokens = saturating_add(stats.input_tokens, input_tokens);
  stats.output_tokens = saturating_add(stats.output_tokens, output_tokens);
}

Result<DetectedGroup> detect_suspicious_segments(const DetectionGroup& group, const SegmentKeyIndex& index,
                                                 std::string_view language, const TwoStageLlmSettings& settings,
                                                 const std::optional<std::string>& custom_rules,
                                                 const llm::LlmCallOptions& options) {
  std::string system;
  if (custom_rules) system = std::string(text::trim(*custom_rules));
  // One test covers missing rules and rules of blanks alone. The language matters only on this
  // path, as custom rules replace the prompt built for it.
  if (system.empty()) system = build_detection_prompt(language);
  auto reply = llm::call_llm_api(settings.endpoint, settings.api_key, settings.detection_model, system,
                                 detection_input_json(group), std::string("json"), std::nullopt, false, options);
  if (!reply) return fail(reply.error());
  auto indices = parse_suspicious_response(reply->content);
  // An unreadable reply is an error, not an empty list, so it cannot pass for a group without
  // suspects.
  if (!indices) return fail(indices.error());
  return DetectedGroup{map_detection_indices(group, *indices, index), reply->prompt_tokens, reply->completion_tokens};
}

std::vector<CorrectionSegmentItem> suspicious_segment_items(const std::vector<SubtitleSegment6>& segments,
                                                            std::vector<std::uint64_t> indices) {
  // unique drops only neighbouring repeats, so the sort must come first: 5,2,5 becomes 2,5,5 and
  // then 2,5. It also lets the loop stop at the first index past the end.
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  std::vector<CorrectionSegmentItem> out;
  for (std::uint64_t i : indices) {
    if (i >= segments.size()) break;
    const auto& s = segments[i];
    out.push_back({i, s.id, s.text, s.start, s.end});
  }
  return out;
}

Result<DetectionOutcome> run_detection_stage(const std::vector<CorrectionSegment>& segments, std::string_view language,
                                             const TwoStageLlmSettings& settings,
                                             const std::optional<std::string>& custom_rules,
                                             const StageOptions& options) {
  const SegmentKeyIndex index = index_segments_by_key(segments);
  const std::vector<DetectionGroup> groups = group_segments_for_detection(segments);
  DetectionOutcome out;
  out.groups = std::max<std::uint64_t>(groups.size(), 1);
  std::uint64_t done = 0;
  // With 23 groups the rounds cover 0-9, 10-19 and 20-22. The index and the groups are built once
  // and only read by the requests.
  for (std::size_t first = 0; first < groups.size(); first += kDetectionGroup) {
    if (cancelled(options)) return fail(std::string(kCorrectionCancelled));
    const std::size_t last = std::min(groups.size(), first + kDetectionGroup);
    // All of the group is awaited before any outcome counts, so a failure
    // leaves nothing in flight.
    auto outcomes = platform::run_together(first, last, [&](std::size_t g) {
      return detect_suspicious_segments(groups[g], index, language, settings, custom_rules, options.call_options);
    });
    for (auto& r : outcomes) {
      // Counts gathered so far are dropped with the local outcome, so a caller gets a full result
      // or an error.
      if (!r) return fail(r.error());
      ++out.stats.request_count;
      add_usage(out.stats, r->input_tokens, r->output_tokens);
      out.flagged.insert(out.flagged.end(), r->positions.begin(), r->positions.end());
      ++done;
      // Detection fills the range from 5 to 50 percent: 3 of 9 groups done gives 5 + 45/3 = 20.
      progress(options, done, out.groups,
               5.0f + static_cast<float>(done) / static_cast<float>(out.groups) * 45.0f);
    }
  }
  // Positions were appended reply by reply, so across groups they may be out of order or repeated.
  std::sort(out.flagged.begin(), out.flagged.end());
  out.flagged.erase(std::unique(out.flagged.begin(), out.flagged.end()), out.flagged.end());
  return out;
}

std::vector<CorrectionSegment> resync_segments(std::vector<CorrectionSegment> segments, bool fill_single_word) {
  for (auto& s : segments) {
    s = realign_segment_words(std::move(s));
    // Comes after the re-alignment, which can itself reduce the words to one. With several words
    // there would be no telling which part of the text belongs to which.
    if (fill_single_word && s.words.size() == 1 && display_text(s.words[0]).empty()) {
      s.words[0].text = s.text;
      s.words[0].word = s.text;
    }
  }
  return segments;
}

CorrectionOutcome apply_segment_corrections(std::vector<CorrectionSegment> segments,
                                            const std::vector<std::size_t>& flagged,
                                            std::vector<CorrectedSegmentItem> corrected) {
  // The sort must be stable: items for the same segment keep their order, and insert_or_assign
  // then leaves the last one, so "甲" followed by "乙" for segment 3 ends as "乙".
  std::stable_sort(corrected.begin(), corrected.end(),
                   [](const auto& a, const auto& b) { return a.segment_index < b.segment_index; });
  std::map<std::uint64_t, CorrectedSegmentItem> by_index;
  for (auto& c : corrected) by_index.insert_or_assign(c.segment_index, std::move(c));

  CorrectionOutcome out;
  // One list per segment, empty where nothing changed, so both vectors share their positions.
  out.corrections.resize(segments.size());
  // Walks the flagged positions, not the replies, so an item for a segment that was not flagged is
  // ignored. A position listed twice counts once, because the second time the text already
  // matches.
  for (std::size_t p : flagged) {
    auto it = by_index.find(p);
    if (it == by_index.end() || p >= segments.size()) continue;
    const std::string text(text::trim(it->second.text));
    // A reply counts only if it has text after trimming, names at least one correction and differs
    // from the current text. " 你好 " for the segment "你好" thus changes nothing.
    if (text.empty() || it->second.corrections.empty() || text == segments[p].text) continue;
    auto& list = out.corrections[p];
    list.insert(list.end(), it->second.corrections.begin(), it->second.corrections.end());
    segments[p].text = text;
    ++out.corrected_count;
  }
  out.segments = resync_segments(std::move(segments), true);
  return out;
}

Result<CorrectionOutcome> run_correction_stage(const std::vector<CorrectionSegment>& segments,
                                               const std::vector<std::size_t>& flagged,
                                               const std::vector<CorrectionBatch>& batches, std::string_view language,
                                               const TwoStageLlmSettings& settings, const StageOptions& options) {
  const std::uint64_t total = std::max<std::uint64_t>(batches.size(), 1);
  CorrectionStageStats stats;
  std::vector<CorrectedSegmentItem> collected;
  std::uint64_t done = 0;
  for (std::size_t first = 0; first < batches.size(); first += kCorrectionGroup) {
    if (cancelled(options)) return fail(std::string(kCorrectionCancelled));
    const std::size_t last = std::min(batches.size(), first + kCorrectionGroup);

    // The first failure to arrive stops the rest of the group and is the one
    // reported; the whole group is awaited before anything counts.
    std::mutex mu;
    std::optional<std::string> failure;
    std::atomic<bool> abandon{false};
    llm::LlmCallOptions call = options.call_options;
    // The flag is local to this round and outlives the calls, since run_together waits for them.
    // Replacing the pointer means that the user's own flag does not interrupt requests already
    // sent.
    call.cancel = &abandon;
    auto outcomes = platform::run_together(first, last, [&](std::size_t b) {
      auto r = correct_suspicious_batch(batches[b], settings, language, call);
      if (!r) {
        // The error is stored before the flag is raised, so a call that fails because of the flag
        // finds failure already set and cannot hide the real cause.
        std::lock_guard lock(mu);
        if (!failure) failure = r.error();
        abandon.store(true);
      }
      return r;
    });
    // No lock is needed once the calls have finished. Past this line each outcome holds a value,
    // which is why the loop below reads r without testing it.
    if (failure) return fail(*failure);
    for (auto& r : outcomes) {
      ++stats.request_count;
      add_usage(stats, r->input_tokens, r->output_tokens);
      collected.insert(collected.end(), std::make_move_iterator(r->items.begin()),
                       std::make_move_iterator(r->items.end()));
      ++done;
      // Correction fills the range from 50 to 95 percent: 2 of 8 batches gives 61.25. The last
      // step to 100 waits until the corrections are applied.
      progress(options, done, total, 50.0f + static_cast<float>(done) / static_cast<float>(total) * 45.0f);
    }
  }
  CorrectionOutcome out = apply_segment_corrections(segments, flagged, std::move(collected));
  // apply_segment_corrections knows nothing of the requests and leaves its stats at zero, so the
  // totals are put in here.
  out.stats = stats;
  progress(options, out.segments.size(), out.segments.size(), 100.0f);
  return out;
}

Result<TwoStageCorrectionResult> run_two_stage_correction(const TwoStageCorrectionInput& input,
                                                          const StageOptions& options) {
  // The steady clock keeps the elapsed time right even if the system time is changed during the
  // run.
  const auto started = std::chrono::steady_clock::now();
  auto parsed = records::from_text<std::vector<CorrectionSegment>>(input.segments_json);
  if (!parsed) return fail("Failed to parse segments: " + parsed.error());
  std::vector<CorrectionSegment> segments = std::move(*parsed);
  if (segments.empty()) return fail("Segments is empty");
  // Taken now because segments may be moved from further down, after which its size could not be
  // relied on.
  const std::uint64_t n = segments.size();

  const TwoStageLlmSettings settings = resolve_two_stage_correction_llm(
      {input.endpoint, input.api_key, input.model, input.detection_model, input.correction_model, input.api_token,
       input.use_custom_llm_endpoint});
  std::string joined;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += segments[i].text;
  }
  const std::string language = pick_correction_language(input.lang, joined);
  // The user's own endpoint is not the maker's business: no task at all.
  const bool account = !input.use_custom_llm_endpoint;

  std::optional<std::string> discern_task;
  if (account) {
    // Started before the first model request, so a refusal ends the run before any detection is
    // done.
    auto task = llm::start_ai_task(input.api_token, "discern", settings.detection_model);
    if (!task) return fail("启动 AI 识错任务失败: " + task.error());
    discern_task = std::move(*task);
  }
  progress(options, 0, n, 5.0f);

  auto detection = run_detection_stage(segments, language, settings, input.custom_rules, options);
  if (!detection) return fail(detection.error());
  const std::vector<std::size_t>& flagged = detection->flagged;
  log_suspicious_segments(segments, flagged);

  TwoStageCorrectionResult result;
  // Copied from the segments as they came in, so the result can show the old texts beside the
  // corrected ones.
  result.suspicious_segments =
      suspicious_segment_items(segments, std::vector<std::uint64_t>(flagged.begin(), flagged.end()));
  if (discern_task) {
    std::vector<json::Json> items;
    for (const auto& item : result.suspicious_segments) items.push_back(records::to_value(item));
    // A task end that fails costs the user nothing; the run goes on.
    (void)llm::end_ai_task(input.api_token, *discern_task, "discern", items,
                           clamp_u32(detection->stats.request_count), detection->stats.input_tokens,
                           detection->stats.output_tokens, 0, settings.detection_model);
  }

  CorrectionStageStats correction_stats;
  if (flagged.empty()) {
    // No batch is built and no second task started. A lone word without text is not filled here,
    // unlike after a correction, and the corrections still get n empty lists so that they match
    // the segments.
    result.segments = resync_segments(std::move(segments), false);
    result.corrections.resize(n);
    progress(options, n, n, 100.0f);
  } else {
    const auto batches = build_correction_batches(segments, flagged);
    progress(options, detection->groups, detection->groups, 50.0f);
    std::optional<std::string> correction_task;
    if (account) {
      auto task = llm::start_ai_task(input.api_token, "correction", settings.correction_model);
      if (!task) return fail("启动 AI 纠错任务失败: " + task.error());
      correction_task = std::move(*task);
    }
    auto corrected = run_correction_stage(segments, flagged, batches, language, settings, options);
    if (!corrected) return fail(corrected.error());
    // Must come before the moves below, since the report is built from the corrected segments.
    if (correction_task)
      (void)llm::end_ai_task(input.api_token, *correction_task, "correction",
                             subtitle_segments_to_values(corrected->segments),
                             clamp_u32(corrected->stats.request_count), corrected->stats.input_tokens,
                             corrected->stats.output_tokens, 0, settings.correction_model);
    result.segments = std::move(corrected->segments);
    result.corrections = std::move(corrected->corrections);
    result.corrected_count = corrected->corrected_count;
    correction_stats = corrected->stats;
  }

  // Counts what detection flagged. corrected_count can be lower, as replies that change nothing
  // are left out of it.
  result.stats.suspect_count = flagged.size();
  result.stats.detection = detection->stats;
  result.stats.correction = correction_stats;
  result.stats.elapsed_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return result;
}

// The members come from the Record specialisation in the header, so a new field of the struct has
// to be listed there to appear in the text.
std::string serialize_two_stage_result(const TwoStageCorrectionResult& result) { return records::to_text(result); }

}  // namespace quorle::ai
