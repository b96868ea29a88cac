/*
 * Translates subtitles into one language in two passes. The first sends chunks group by group and
 * collects the parsed replies; the second resends, in a single request, the blocks that still look
 * untranslated. Renumbering the source and the collected blocks gives both passes a common index,
 * on which the repair step depends. A failed call in the first pass ends the run, while a failed
 * second pass only leaves the first result in place.
 */
#include "translation/ai_translation.h"

#include <chrono>
#include <map>

#include "llm/ai_task.h"
#include "llm/llm.h"
#include "records/progress_event.h"
#include "translation/language_checks.h"
#include "translation/prompts.h"

namespace quorle::translation {

namespace {

constexpr const char* kTag = "[AI翻译] ";

// Token sums over both passes. Only successful replies are added, since a failed call returns no
// counts.
struct Usage {
  std::uint32_t tokens = 0, input = 0, output = 0;
  void add(const LlmReply& r) {
    tokens += r.tokens;
    input += r.prompt_tokens;
    output += r.completion_tokens;
  }
};

}  // namespace

Result<SingleTranslationResult> translate_srt(TranslateSrtInput in) {
  // A cancel asked for before this run began is not meant for it.
  if (in.cancel_flag) in.cancel_flag->exchange(false);
  // Reads the flag afresh on each call; without a flag the run cannot be cancelled.
  auto cancelled = [&] { return in.cancel_flag && in.cancel_flag->load(); };
  const std::size_t concurrency = group_size(in.concurrency_limit);
  const auto started = std::chrono::steady_clock::now();
  auto log = [&](const std::string& l) { log_line(in.log, l); };

  std::optional<std::string> task_id;
  if (!in.use_custom_llm_endpoint) {
    auto id = llm::start_ai_task(in.api_token, in.task_type, in.model);
    if (!id) {
      log(" " + id.error());
      return fail(" " + id.error());
    }
    log("任务开始成功, task_id: " + *id);
    task_id = *id;
  }
  // Every error exit after the task has started must use this, or the service task would stay
  // open. An error from closing it is dropped in favour of the original one.
  auto failed = [&](const std::string& error) -> Result<SingleTranslationResult> {
    if (task_id) (void)llm::end_ai_task_failed(in.api_token, *task_id, error);
    return fail(error);
  };

  Blocks source = parse_translation_blocks(in.srt_content);
  if (source.empty()) return failed(std::string(kEmptySrtError));
  // Replies are numbered 1..n, so the source must be too, or every later
  // pairing by index lands on the wrong block.
  renumber_blocks(source);

  const Chunks chunks = group_blocks_into_chunks(source, 600);
  const std::size_t total = chunks.size();
  log("将字幕分成 " + std::to_string(total) + " 段进行处理");
  auto progress = [&](std::size_t current, float percentage) {
    if (!in.emit) return;
    in.emit("translate_progress", progress_event(current, total, percentage));
  };
  progress(0, 0.0f);

  Blocks translated;
  Usage usage;
  log(std::string(kTag) + "目标语言: " + in.target_language +
      ", prompt: " + build_translation_prompt(in.target_language, in.srt_content, in.custom_prompt));

  const RunSettings settings{in.endpoint, in.api_key, in.model,
                             service_token_for(in.endpoint, in.use_custom_llm_endpoint, in.api_token)};
  auto groups = index_groups(total, concurrency);
  progress(0, 5.0f);

  std::size_t done = 0;
  // Cancelling takes the failure path, so the service task is closed with the cancel message as
  // its error.
  auto cancel = [&]() -> Result<SingleTranslationResult> {
    log(std::string(kTag) + "用户取消执行");
    return failed(std::string(kCancelledError));
  };
  for (const auto& group : groups) {
    if (cancelled()) return cancel();
    auto requests = build_chunk_requests(group, chunks, in.target_language, in.custom_prompt, settings);
    auto results = call_together(requests);
    // A cancel may arrive while the calls are out. Checking again here discards their replies
    // before they are parsed or counted.
    if (cancelled()) return cancel();
    // The rest of the group is still read, so each failure is logged with its chunk number. The
    // run then stops with the last error.
    std::optional<std::string> group_error;
    for (std::size_t k = 0; k < group.size(); ++k) {
      const std::size_t i = group[k];
      auto& r = results[k];
      if (!r) {
        log("第 " + std::to_string(i + 1) + " 段翻译失败: " + r.error());
        group_error = r.error();
      } else {
        usage.add(*r);
        log(std::string(kTag) + "LLM 返回结果 (前200字符): " + first_chars(r->content, 200));
        Blocks parsed = parse_translation_blocks(r->content);
        // A reply without a readable block does not fail the run: the chunk's source blocks stand
        // in, and the second pass can pick them up as untranslated.
        if (!parsed.empty()) {
          clean_translated_blocks(parsed);
          log(std::string(kTag) + "解析到 " + std::to_string(parsed.size()) + " 个字幕块");
          translated.insert(translated.end(), parsed.begin(), parsed.end());
        } else {
          log(std::string(kTag) + "解析翻译结果为空，使用原始块");
          translated.insert(translated.end(), chunks[i].begin(), chunks[i].end());
        }
      }
      // Failed chunks count as done too, so progress moves on by one for each result: 3 of 4 gives
      // 75 percent.
      ++done;
      progress(done, static_cast<float>(done) / static_cast<float>(total) * 100.0f);
    }
    if (group_error) return failed(*group_error);
  }

  // Replies were appended in chunk order with whatever numbers the model gave them. From here on
  // the index is the position plus one, as in the source.
  renumber_blocks(translated);
  Blocks suspects = find_untranslated_blocks(source, translated, in.target_language);
  if (!suspects.empty()) {
    log(std::string(kTag) + "检测到 " + std::to_string(suspects.size()) + " 个疑似漏翻字幕块，开始补翻");
    std::string text = blocks_to_srt_text(suspects);
    ChunkRequest req{settings.endpoint, settings.api_key, settings.model, settings.service_token,
                     build_translation_prompt(in.target_language, text, in.custom_prompt),
                     build_translation_user_message(text, in.custom_prompt)};
    // All suspects go out as one request, whatever their number, and are tried just once.
    auto r = std::move(call_together({req})[0]);
    if (!r) {
      log(std::string(kTag) + "漏翻补翻失败，保留首次翻译结果: " + r.error());
    } else {
      Blocks parsed = parse_translation_blocks(r->content);
      Blocks retranslated;
      if (!parsed.empty()) {
        clean_translated_blocks(parsed);
        // With equal counts the reply is taken as it stands, with its own indices; otherwise its
        // blocks are merged into the suspects by index.
        retranslated = parsed.size() == suspects.size() ? parsed : merge_translations_by_index(suspects, parsed);
      } else {
        retranslated = suspects;
      }
      usage.add(*r);
      std::map<std::uint64_t, std::string> by_index;
      for (const auto& b : retranslated) by_index[b.index] = b.text;
      for (std::size_t p = 0; p < translated.size(); ++p) {
        auto it = by_index.find(translated[p].index);
        // The same position p is read from source, so translated blocks beyond its end are left
        // alone.
        if (it == by_index.end() || p >= source.size()) continue;
        // The second attempt replaces a text only if it no longer looks untranslated, so a useless
        // retry cannot overwrite the first result.
        if (!looks_untranslated(source[p].text, it->second, in.target_language)) translated[p].text = it->second;
      }
    }
  }

  // Source blocks used in place of an unreadable reply have not been cleaned yet. This has to come
  // before the count and the output, so that both see the final text.
  clean_translated_blocks(translated);
  SingleTranslationResult result;
  result.fallback_count = find_untranslated_blocks(source, translated, in.target_language).size();
  if (result.fallback_count > 0)
    log(std::string(kTag) + std::to_string(result.fallback_count) + " 个字幕块未能翻译，保留原文");
  result.srt = blocks_to_srt_text(translated);
  result.duration = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  result.segments = translated_segments_json(translated, in.source_segments);
  result.tokens = usage.tokens;
  result.input_tokens = usage.input;
  result.output_tokens = usage.output;

  if (task_id) {
    // The result is already complete, so a failure to close the task is only logged.
    auto ended = llm::end_ai_task(in.api_token, *task_id, in.task_type, result.segments, 1, usage.input, usage.output,
                                  0, in.model);
    if (ended) log(std::string("任务结束成功: ") + (*ended ? "true" : "false"));
    else log("任务结束失败: " + ended.error());
  }
  progress(total, 100.0f);
  return result;
}

}  // namespace quorle::translation
