/*
 * Builds two-language subtitles by running one translation pass per side and merging the results
 * by block index. translate_bilingual_srt decides which sides need the model, and run_side wraps
 * translate_srt_to_language with the cancel check, progress and token sums. The source and both
 * sides are numbered 1..n before they meet, because checks and merging pair blocks by that number.
 * Once a service task has been started, every error exit goes through failed so that the task is
 * closed.
 */
#include "translation/ai_bilingual.h"

#include <chrono>
#include <map>
#include <set>

#include "llm/ai_task.h"
#include "records/progress_event.h"
#include "translation/ai_translation.h"
#include "translation/bilingual_text.h"
#include "translation/language_checks.h"
#include "translation/prompts.h"

namespace quorle::translation {

namespace {

constexpr std::string_view kEvent = "bilingual_translate_progress";

void emit_progress(const EmitFn& emit, std::size_t current, std::size_t total, float percentage,
                   const std::string& stage) {
  if (!emit) return;
  emit(std::string(kEvent), progress_event(current, total, percentage, stage));
}

// A chunk reply fitted onto the chunk: one block per chunk block, in order.
Blocks read_chunk_reply(const std::string& content, const Blocks& chunk) {
  // Three ways to fit a reply, from most to least structured: equal counts pair by position, no
  // parseable blocks means the plain lines are dealt out in order, and a differing count is
  // matched by index.
  Blocks reply = parse_translation_blocks(content);
  if (reply.size() == chunk.size()) return pair_translated_blocks(reply, chunk);
  if (reply.empty()) return apply_reply_lines_to_blocks(content, chunk);
  // With chunk blocks 1, 2, 3 and a reply holding 1 and 3, block 2 keeps its source text. If the
  // reply repeats an index, the later block wins. The map points into reply, which must stay
  // unchanged while it is used.
  std::map<std::uint64_t, const SrtBlock*> by_index;
  for (const auto& b : reply) by_index[b.index] = &b;
  Blocks out;
  for (const auto& b : chunk) {
    SrtBlock m = b;
    if (auto it = by_index.find(b.index); it != by_index.end()) m.text = clean_translated_text(it->second->text, b.text);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

Blocks pair_translated_blocks(const Blocks& reply, const Blocks& chunk) {
  Blocks out;
  // Stops at the shorter list, so surplus blocks on either side are left out. The index comes from
  // the chunk because the model may have renumbered its reply.
  for (std::size_t i = 0; i < std::min(reply.size(), chunk.size()); ++i)
    out.push_back(SrtBlock{chunk[i].index, reply[i].start, reply[i].end, clean_translated_text(reply[i].text, chunk[i].text)});
  return out;
}

// Groups run one after another, and the chunks of a group are sent together through call_together.
// Empty input gives an empty result without a model call.
Result<SideResult> translate_srt_to_language(const SideRequest& side, const Blocks& blocks, const EmitFn& emit) {
  SideResult result;
  if (blocks.empty()) return result;
  const Chunks chunks = group_blocks_into_chunks(blocks, 600);
  const std::string name = language_display_name(side.target_language);
  auto groups = index_groups(chunks.size(), group_size(side.concurrency_limit));
  std::size_t groups_done = 0;
  for (const auto& group : groups) {
    std::vector<ChunkRequest> requests;
    for (std::size_t i : group) {
      std::string text = blocks_to_srt_text(chunks[i]);
      requests.push_back(ChunkRequest{side.settings.endpoint, side.settings.api_key, side.settings.model,
                                      side.settings.service_token,
                                      build_bilingual_translation_prompt(name, text, side.custom_prompt),
                                      build_translation_user_message(text, side.custom_prompt)});
    }
    auto results = call_together(requests);
    // One failed chunk fails the whole side, but only after its group has been read and its
    // progress event sent. With several failures the last error is returned, and later groups are
    // not requested.
    std::optional<std::string> error;
    for (std::size_t k = 0; k < group.size(); ++k) {
      auto& r = results[k];
      if (!r) {
        error = r.error();
        continue;
      }
      result.tokens += r->tokens;
      result.input_tokens += r->prompt_tokens;
      result.output_tokens += r->completion_tokens;
      // The fitted list has as many blocks as the chunk, so appending in chunk order keeps the
      // side aligned with the source.
      Blocks fitted = read_chunk_reply(r->content, chunks[group[k]]);
      result.blocks.insert(result.blocks.end(), fitted.begin(), fitted.end());
    }
    ++groups_done;
    emit_progress(emit, side.progress_offset + groups_done, 2 * side.progress_chunks,
                  static_cast<float>(groups_done) / static_cast<float>(groups.size()) * 100.0f, "翻译为" + name + "...");
    if (error) return fail(*error);
  }
  renumber_blocks(result.blocks);
  return result;
}

Result<TranslationResult> translate_bilingual_srt(TranslateBilingualInput in) {
  // Clears a cancel left over from before this call, which would otherwise stop the first side at
  // once.
  if (in.cancel_flag) in.cancel_flag->exchange(false);
  const auto started = std::chrono::steady_clock::now();
  auto log = [&](const std::string& l) { log_line(in.log, l); };

  // Stays empty with a custom endpoint. The later calls that close the task depend on it, so none
  // is made for a task that was never started.
  std::optional<std::string> task_id;
  if (!in.use_custom_llm_endpoint) {
    auto id = llm::start_ai_task(in.api_token, in.task_type, in.model);
    if (!id) {
      log("双语翻译 " + id.error());
      return fail(id.error());
    }
    log("双语翻译任务开始成功, task_id: " + *id);
    task_id = *id;
  }
  // The outcome of closing the task is ignored on purpose: the caller should see the error that
  // stopped the run, not a second one.
  auto failed = [&](const std::string& error) -> Result<TranslationResult> {
    if (task_id) (void)llm::end_ai_task_failed(in.api_token, *task_id, error);
    return fail(error);
  };

  Blocks source = parse_translation_blocks(in.srt_content);
  if (source.empty()) return failed(std::string(kEmptySrtError));
  // The sides come back numbered 1..n and are merged by index: the source
  // must be numbered the same way or lines pair with the wrong translation.
  renumber_blocks(source);

  // C is the progress unit for one side; the number of sides to translate is not known yet, so the
  // first event assumes two.
  const std::size_t C = group_blocks_into_chunks(source, 500).size();
  emit_progress(in.emit, 0, 2 * C, 0.0f, "准备中");

  auto detected = detect_source_language(source);
  // Detection counts only when the language was left to auto and something was detected; otherwise
  // the given value stands, even if the text looks different.
  std::string effective = is_auto_language(in.source_language) && detected ? *detected : in.source_language;
  log("[双语翻译] source_language=" + in.source_language + ", detected_source_language=" +
      detected.value_or("unknown") + ", effective_source_language=" + effective + ", top_language=" +
      in.top_language + ", bottom_language=" + in.bottom_language);
  // A side is translated only if it differs from the source, and the bottom also only if it
  // differs from the top. An English source with Chinese on both sides therefore needs one pass,
  // not two.
  const bool translate_top = !same_language(effective, in.top_language);
  const bool translate_bottom =
      !same_language(effective, in.bottom_language) && !same_language(in.top_language, in.bottom_language);
  // With C = 4, two translated sides give 8 and one gives 4. It is 0 when both sides are already
  // in the source language.
  const std::size_t T = (static_cast<std::size_t>(translate_top) + static_cast<std::size_t>(translate_bottom)) * C;
  emit_progress(in.emit, 0, T, 0.0f, "准备中");

  std::uint32_t tokens = 0, input_tokens = 0, output_tokens = 0;
  const RunSettings settings{in.endpoint, in.api_key, in.model,
                             service_token_for(in.endpoint, in.use_custom_llm_endpoint, in.api_token)};
  // Blocks without text come back unchanged by nature, so the check for an identical reply is
  // meaningful only when there is text.
  const bool source_has_text = blocks_have_text(source);

  // One side: its checks and events around translate_srt_to_language.
  auto run_side = [&](const std::string& language, const std::optional<std::string>& prompt, std::size_t first_current,
                      float first_pct, float second_pct, std::size_t offset, std::size_t done_current,
                      float done_pct) -> Result<Blocks> {
    // Read once before each side, so a cancel during the top pass keeps the bottom pass from
    // starting.
    if (in.cancel_flag && in.cancel_flag->load()) return fail(std::string(kCancelledError));
    const std::string name = language_display_name(language);
    emit_progress(in.emit, first_current, T, first_pct, "翻译为" + name);
    emit_progress(in.emit, first_current, T, second_pct, "翻译为" + name);
    SideRequest side{prompt, language, settings, C, offset, in.concurrency_limit};
    auto r = translate_srt_to_language(side, source, in.emit);
    if (!r) return fail(r.error());
    // These sums live outside the lambda and add up over both sides.
    tokens += r->tokens;
    input_tokens += r->input_tokens;
    output_tokens += r->output_tokens;
    // A side runs only when its language differs from the source, so a result equal to the source
    // throughout means that the model translated nothing.
    if (source_has_text && block_texts_equal(r->blocks, source))
      return fail("翻译为" + name + "失败，返回内容与原文一致，请重试或更换模型");
    emit_progress(in.emit, done_current, T, done_pct, "翻译为" + name);
    return std::move(r->blocks);
  };

  // An untranslated top stays as the source, which is already in that language.
  Blocks top = source;
  if (translate_top) {
    auto r = run_side(in.top_language, in.top_custom_prompt, 0, 0.0f, 5.0f, 0, C, translate_bottom ? 50.0f : 100.0f);
    if (!r) return failed(r.error());
    top = std::move(*r);
  }
  Blocks bottom;
  if (translate_bottom) {
    // After a top pass the bottom covers 50 to 100 percent and starts at C; alone it covers the
    // full range from 0.
    auto r = translate_top ? run_side(in.bottom_language, in.bottom_custom_prompt, C, 50.0f, 55.0f, C, T, 100.0f)
                           : run_side(in.bottom_language, in.bottom_custom_prompt, 0, 0.0f, 5.0f, C, T, 100.0f);
    if (!r) return failed(r.error());
    bottom = std::move(*r);
  } else {
    // The bottom was skipped for one of two reasons: it matches the source, or it matches the top,
    // whose text is then reused.
    bottom = same_language(effective, in.bottom_language) ? source : top;
  }

  // A set, so a block left untranslated on both sides counts once: 4 on top with 4 and 7 below
  // gives 2.
  std::set<std::uint64_t> kept_source;
  if (translate_top)
    for (const auto& b : find_untranslated_blocks(source, top, in.top_language)) kept_source.insert(b.index);
  if (translate_bottom)
    for (const auto& b : find_untranslated_blocks(source, bottom, in.bottom_language)) kept_source.insert(b.index);
  if (!kept_source.empty()) log("[双语翻译] " + std::to_string(kept_source.size()) + " 个字幕块未能翻译，保留原文");

  // Looks blocks up by index, which works because the source and both sides carry the same 1..n
  // numbering.
  Blocks merged =
      merge_bilingual_blocks(source, top, translate_top, bottom, translate_bottom, effective, in.bottom_language);
  renumber_blocks(merged);
  TranslationResult result;
  result.srt = blocks_to_srt_text(merged);
  result.duration = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  result.top_language_segments = blocks_to_segments(top);
  result.bottom_language_segments = blocks_to_segments(bottom);
  result.segments = blocks_to_segments(merged);
  result.tokens = tokens;
  result.input_tokens = input_tokens;
  result.output_tokens = output_tokens;
  result.fallback_count = kept_source.size();

  // The translation is complete by now, so trouble in closing the task is logged and the result is
  // still returned.
  if (task_id) {
    std::vector<json::Json> segments;
    for (const auto& s : result.segments) segments.push_back(records::to_value(s));
    auto ended = llm::end_ai_task(in.api_token, *task_id, in.task_type, segments, 1, input_tokens, output_tokens, 0,
                                  in.model);
    if (ended) log(std::string("双语翻译任务结束成功: ") + (*ended ? "true" : "false"));
    else log("双语翻译任务结束失败: " + ended.error());
  }
  emit_progress(in.emit, T, T, 100.0f, "完成");
  return result;
}

}  // namespace quorle::translation
