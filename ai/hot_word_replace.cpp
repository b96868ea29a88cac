/*
 * Runs the whole correction: reads the segments, finds candidates, asks the model in batches which
 * to replace, and writes the accepted words into the texts. Batches run in groups, each batch
 * under its own time limit, and one that fails or times out falls back to keeping the text without
 * stopping the others. No text changes until the last group is done, because the candidates'
 * offsets refer to the texts as they were read. The remote task is opened only when there are
 * candidates, and a completed run closes it with the summed calls and tokens.
 */
#include "ai/hot_word_replace.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <future>
#include <map>
#include <memory>

#include "ai/ai_split.h"
#include "ai/llm_settings.h"
#include "llm/ai_task.h"
#include "llm/llm.h"
#include "platform/run_together.h"
#include "text/utf8.h"

namespace quorle::ai {

using json::Json;

namespace {

void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The fixed part of the system prompt. Its last line is a heading that hot_word_system_prompt
// continues, so it must stay last, and the keys in the output format are those
// read_hot_word_decision_item looks for.
constexpr const char* kPromptHead[] = {
    "你是一个“字幕纠错助手”，只负责判断是否进行热词替换。",
    "",
    "【任务】",
    "根据上下文，从候选热词中选择是否替换原词，并保持原句语义不变。",
    "",
    "【规则】",
    "1. 只允许在候选热词中选择，不允许生成新词",
    "2. 如果不确定，不要替换",
    "3. 不允许改变句子结构",
    "4. 不允许润色或改写",
    "5. 只做“替换 or 不替换”的决策",
    "6. `target` 必须填写候选项里的 `word` 标准词，不能填写 alias",
    "7. 如果“待判断片段”刚好等于某个 alias，这只说明它“可能”是热词别名，仍然必须结合上下文判断语义是否真的是该品牌/产品/专有名词",
    "8. 如果上下文明显在讨论产品、软件、品牌、功能、文档、模型、服务、对比测评等专有语境，应优先统一为标准词",
    "9. 如果只是普通单词、口语、拼写错误、无明确品牌语义，即使它和 alias 一样，也不要替换",
    "10. 如果输入里已经明确说明 `matchType=alias`，并且 `matchedAlias` 与待判断片段一致，这表示本地规则已经确认它命中了该热词的别名；此时你主要只需要判断上下文语义是否成立",
    "11. 当一句话里同时出现“开发的/发布的/软件/产品/文档/识别准确率/转录”等描述，并且候选词是人名、产品名、品牌名时，优先把命中的 alias 统一为标准词",
    "",
    "【判断示例】",
    "- 当前句是“下面演示 quorle 远程转录”，候选热词是 `quorle`，alias 包含 `quorle`，这是产品语境，应替换为 `quorle`",
    "- 当前句是“这个 cloude 配置文件有点乱”，即使 alias 里有 `cloude`，如果上下文并没有明确指向 Anthropic Claude 模型或品牌，就不要替换",
    "- 当前句是“那么一定要试一下成川开发的这款字幕软件 quorle”，候选热词里 `matchedAlias=成川`、`word=澄川`，这是人名 + 产品介绍语境，应替换为 `澄川`",
    "",
    "【输出格式（严格）】",
    "返回 JSON：",
    "{",
    "  \"items\": [",
    "    {",
    "      \"index\": 0,",
    "      \"replace\": true,",
    "      \"target\": \"标准词或空字符串\",",
    "      \"reason\": \"简短说明\"",
    "    }",
    "  ]",
    "}",
    "",
    "额外要求：",
};

HotWordReplacement keep_text(const HotWordCandidate& c, const std::string& reason) {
  return {c.source, "", reason, c.segment_index, c.start, c.end, false};
}

// Stands in for a batch without usable decisions: one replacement per candidate, none applied. The
// error it sets is how the caller tells a failed batch; call and token counts are not filled in.
HotWordBatchResult fallback(const std::vector<HotWordCandidate>& candidates, const HotWordCallSettings& settings,
                            std::uint64_t batch_index, const std::string& reason, std::string error) {
  HotWordBatchResult r;
  r.batch_index = batch_index;
  for (const auto& c : candidates) r.replacements.push_back(keep_text(c, reason));
  r.error = std::move(error);
  r.model = hot_word_model_for_source(settings.source);
  return r;
}

}  // namespace

std::string hot_word_system_prompt(std::size_t n) {
  std::string out;
  for (const char* line : kPromptHead) {
    out += line;
    out += '\n';
  }
  // This must be the size of the batch, since the strict check refuses a reply with any other
  // number of items.
  const std::string count = std::to_string(n);
  out += "- 输入一共有 " + count + " 条 items，输出也必须有 " + count + " 条，且 index 必须一一对应\n";
  out += "- 每条 item 的 `target` 都必须填写候选项中的标准词 `word`，不要填写 alias";
  return out;
}

std::string hot_word_retry_prompt(std::size_t n) {
  return hot_word_system_prompt(n) +
         "\n\n\n补充要求：\n- 严格输出合法 JSON\n- 每个 item 只能出现一次 `index` 字段\n- 不要输出重复字段\n- 不要输出 markdown 代码块";
}

Json hot_word_option_json(const HotWordOption& option, const HotWordCandidate& candidate) {
  const std::string source = hot_word_match_key(candidate.source);
  std::string matched;
  for (const auto& a : option.aliases)
    if (hot_word_match_key(a) == source) {
      matched = a;
      break;
    }
  return Json{{"word", option.word}, {"aliases", option.aliases}, {"matchType", option.match_type},
              {"matchedAlias", matched}};
}

Json hot_word_candidate_json(std::size_t index, const HotWordCandidate& candidate) {
  // Collects the words whose aliases already cover the source, joined as "A, B"; the model gets
  // "无" when there are none.
  std::string exact;
  Json options = Json::array();
  for (const auto& o : candidate.options) {
    if (source_is_alias_of(candidate, o)) exact += (exact.empty() ? "" : ", ") + o.word;
    options.push_back(hot_word_option_json(o, candidate));
  }
  return Json{{"index", index},
              {"currentText", candidate.current_text},
              {"nextText", candidate.next_text},
              {"source", candidate.source},
              {"exactAliasTargets", exact.empty() ? std::string("无") : exact},
              {"candidates", std::move(options)}};
}

std::string hot_word_user_message(const std::vector<HotWordCandidate>& candidates) {
  Json items = Json::array();
  // The index is the position in this batch and starts at 0 for each one; decisions are matched
  // back to candidates by it.
  for (std::size_t i = 0; i < candidates.size(); ++i) items.push_back(hot_word_candidate_json(i, candidates[i]));
  return json::dump(Json{{"items", std::move(items)}}, json::Style::Indented);
}

// Asks at most twice with the same user message. A reply that cannot be read or fails the strict
// check leads to the second try, which has the stricter prompt; a failed call is returned at once.
Result<HotWordDecisionOutcome> decide_hot_word_replacements(const std::vector<HotWordCandidate>& candidates,
                                                            const HotWordCallSettings& settings,
                                                            const std::atomic<bool>* stop) {
  HotWordDecisionOutcome out;
  out.model = hot_word_model_for_source(settings.source);
  const LlmSettings llm_settings = proxy_llm_settings(settings.api_token, out.model, kHotWordBatchesAtOnce);
  const std::string user = hot_word_user_message(candidates);
  llm::LlmCallOptions call_options;
  call_options.cancel = stop;
  call_options.check_json_content = false;  // wrapped and cut replies are read below

  Result<std::vector<HotWordDecision>> decisions = fail("");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const std::string system =
        attempt == 1 ? hot_word_system_prompt(candidates.size()) : hot_word_retry_prompt(candidates.size());
    auto reply = llm::call_llm_api(llm_settings.endpoint, llm_settings.api_key, out.model, system, user,
                                   std::string("json"), std::nullopt, std::nullopt, call_options);
    if (!reply) return fail(reply.error());
    // Counted before parsing, so a reply that turns out unreadable still adds its tokens to the
    // sum.
    ++out.calls;
    out.prompt_tokens += reply->prompt_tokens;
    out.completion_tokens += reply->completion_tokens;
    decisions = parse_hot_word_decisions(reply->content, candidates.size());
    if (decisions) break;
  }
  if (!decisions) return fail(decisions.error());

  std::map<std::uint64_t, HotWordDecision> by_index;
  for (auto& d : *decisions) by_index[d.index] = std::move(d);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto it = by_index.find(i);
    // Reached when the number of items was right but an index was not, such as 0 and 5 for two
    // candidates.
    if (it == by_index.end()) return fail("AI 返回缺少 index=" + std::to_string(i) + " 的决策结果");
    out.replacements.push_back(resolve_hot_word_target(candidates[i], it->second));
  }
  return out;
}

HotWordBatchResult run_hot_word_batch(const std::vector<HotWordCandidate>& candidates,
                                      const HotWordCallSettings& settings, std::uint64_t batch_index) {
  // The limit covers both tries; at the limit the call in flight is stopped.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The thread works on its own copies of candidates and settings and shares only the flag, which
  // the pointer keeps alive for both sides.
  auto decided = std::async(std::launch::async, [candidates, settings, stop] {
    return decide_hot_word_replacements(candidates, settings, stop.get());
  });
  if (decided.wait_for(settings.time_limit) == std::future_status::timeout) {
    stop->store(true);
    // The flag is only a request, so the thread is waited for, and the batch can outlast its limit
    // by the time the call needs to stop. A result that arrives during this wait is dropped.
    decided.wait();
    const std::string seconds = std::to_string(settings.time_limit.count());
    return fallback(candidates, settings, batch_index, "AI 热词纠错超时，已跳过: " + seconds + " 秒",
                    "AI 热词纠错超时，超过 " + seconds + " 秒");
  }
  auto outcome = decided.get();
  if (!outcome)
    return fallback(candidates, settings, batch_index, "AI 热词纠错失败，已跳过: " + outcome.error(), outcome.error());
  HotWordBatchResult r;
  r.batch_index = batch_index;
  r.replacements = std::move(outcome->replacements);
  r.model = std::move(outcome->model);
  r.calls = outcome->calls;
  r.prompt_tokens = outcome->prompt_tokens;
  r.completion_tokens = outcome->completion_tokens;
  return r;
}

std::size_t apply_hot_word_decisions(std::vector<SubtitleSegment7>& segments,
                                     const std::vector<HotWordReplacement>& replacements) {
  std::map<std::uint64_t, std::vector<const HotWordReplacement*>> groups;
  for (const auto& r : replacements)
    if (r.apply) groups[r.segment_index].push_back(&r);
  std::size_t count = 0;
  for (auto& [index, group] : groups) {
    if (index >= segments.size()) continue;
    // Works from the back of the text, since a replacement of another length shifts what follows
    // it. With spans 0 to 2 and 6 to 9, changing the later one first leaves 0 to 2 valid. At an
    // equal start the longer span goes first.
    std::stable_sort(group.begin(), group.end(), [](const HotWordReplacement* a, const HotWordReplacement* b) {
      return a->start != b->start ? a->start > b->start : a->end > b->end;
    });
    auto& segment = segments[index];
    for (const auto* r : group) {
      std::string& text = segment.text;
      // Passes over empty, reversed and out-of-range spans before the offsets are used. The length
      // is read afresh each time, as an earlier replacement may have changed it.
      if (!(r->start < r->end && r->end <= text.size())) continue;
      if (!utf8::is_boundary(text, r->start) || !utf8::is_boundary(text, r->end)) continue;
      // Where an overlapping span was replaced before, the bytes here may differ from the
      // candidate's source; the replacement no longer fits then and is skipped.
      if (text.compare(r->start, r->end - r->start, r->span_text) != 0) continue;
      print("[AI热词纠错] segment " + std::to_string(segment.id) + ": '" + r->span_text + "' -> '" + r->target +
            "' (" + r->reason + ")");
      text.replace(r->start, r->end - r->start, r->target);
      // Counts replacements, not segments, so one segment can add several.
      ++count;
    }
  }
  return count;
}

Result<HotWordReplaceOutput> ai_hot_words_replace(const std::string& segments_json, const std::string& api_token,
                                                  const std::vector<HotWordEntry>& entries,
                                                  const std::optional<std::string>& source,
                                                  const HotWordReplaceOptions& options) {
  // A cancel request from before this run must not stop it.
  if (options.cancel) options.cancel->store(false);
  const auto started = std::chrono::steady_clock::now();
  auto read = records::from_text<std::vector<SubtitleSegment7>>(segments_json);
  if (!read) return fail("Failed to parse segments: " + read.error());
  HotWordReplaceOutput out;
  out.segments = std::move(*read);
  if (out.segments.empty()) {
    print("[AI热词纠错] 输入 segments 为空，终止执行");
    return fail("Segments is empty");
  }
  print("[AI热词纠错] 解析 segments 成功: " + std::to_string(out.segments.size()) + " 条");

  const auto candidates = find_hot_word_candidates(out.segments, entries);
  // Nothing to decide counts as success: the segments go back unchanged, and neither a task nor a
  // model call is started.
  if (candidates.empty()) {
    print("[AI热词纠错] 未发现候选项，跳过大模型处理");
    return out;
  }
  print("[AI热词纠错] 开始执行");
  print("[AI热词纠错] 共 " + std::to_string(candidates.size()) + " 个候选项");

  const std::string task_model = hot_word_model_for_source(source);
  auto task = llm::start_ai_task(api_token, "hot_words_replace", task_model);
  if (!task) {
    print("[AI热词纠错]  " + task.error());
    return fail(" " + task.error());
  }
  print("[AI热词纠错] 任务开始成功, task_id: " + *task);

  std::vector<std::vector<HotWordCandidate>> batches;
  // Cuts the candidates in order, and the last batch takes what is left over. Candidates of one
  // segment can fall into two batches, so replacements have to be gathered from all batches before
  // a text is edited.
  for (std::size_t i = 0; i < candidates.size(); i += kHotWordBatchSize)
    batches.emplace_back(candidates.begin() + static_cast<std::ptrdiff_t>(i),
                         candidates.begin() + static_cast<std::ptrdiff_t>(std::min(candidates.size(), i + kHotWordBatchSize)));
  const std::uint64_t total = batches.size();
  auto progress = [&](std::uint64_t current, float pct) {
    if (options.on_progress) options.on_progress(current, total, pct);
  };
  auto cancelled = [&] { return options.cancel && options.cancel->load(); };

  const HotWordCallSettings settings{api_token, source, options.batch_time_limit};
  std::vector<HotWordBatchResult> results;
  std::uint32_t calls = 0, prompt_tokens = 0, completion_tokens = 0;
  std::string model;
  progress(0, 5.0f);
  for (std::size_t first = 0; first < batches.size(); first += kHotWordBatchesAtOnce) {
    // A cancel is looked at between groups, so batches already running finish first. Returning
    // here discards the replacements gathered so far, none of which has been applied.
    if (cancelled()) return fail(std::string(kCancelled));
    const std::size_t last = std::min(batches.size(), first + kHotWordBatchesAtOnce);
    const auto finished =
        platform::run_together(first, last, [&](std::size_t b) { return run_hot_word_batch(batches[b], settings, b); });
    for (const auto& r : finished) {
      calls += r.calls;
      prompt_tokens += r.prompt_tokens;
      completion_tokens += r.completion_tokens;
      if (model.empty() && !r.model.empty()) model = r.model;
      if (r.error)
        print("[AI热词纠错] 批次 " + std::to_string(r.batch_index) + " 处理失败，已回退为不替换: " + *r.error);
    }
    // Looked at again so that a cancel during the last group also ends the run before a text is
    // changed.
    if (cancelled()) return fail(std::string(kCancelled));
    for (auto& r : finished) results.push_back(std::move(r));
    // total is above 0 because there is at least one candidate. With 2 of 5 batches done this
    // reports 40.0.
    progress(last, static_cast<float>(last) / static_cast<float>(total) * 100.0f);
  }

  std::sort(results.begin(), results.end(),
            [](const HotWordBatchResult& a, const HotWordBatchResult& b) { return a.batch_index < b.batch_index; });
  std::vector<HotWordReplacement> replacements;
  for (auto& r : results)
    for (auto& x : r.replacements) replacements.push_back(std::move(x));
  out.corrected_count = apply_hot_word_decisions(out.segments, replacements);

  // The end call's outcome changes nothing for the user.
  (void)llm::end_ai_task(api_token, *task, "hot_words_replace", segments_to_json_values(out.segments), calls,
                         prompt_tokens, completion_tokens, 0, model);
  progress(total, 100.0f);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char took[32];
  // to_chars writes no closing zero byte, so the string is built from the start and the returned
  // end; 3.14159 comes out as 3.14.
  const auto end = std::to_chars(took, took + sizeof took, seconds, std::chars_format::fixed, 2).ptr;
  print("[AI热词纠错] 执行完成: " + std::to_string(out.segments.size()) + " segments, " +
        std::to_string(out.corrected_count) + " corrected, 耗时: " + std::string(took, end) + "s");
  return out;
}

std::string hot_words_result_json(const HotWordReplaceOutput& output) {
  // Joined by hand from two serialized parts, which fixes the key order: the segments first, then
  // the count.
  return "{\"segments\":" + records::to_text(output.segments) +
         ",\"corrected_count\":" + std::to_string(output.corrected_count) + "}";
}

}  // namespace quorle::ai
