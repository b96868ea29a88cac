#include "ai/correction_batch.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "records/json.h"
#include "text/han_convert.h"
#include "text/utf8.h"

namespace quorle::ai {

namespace {

constexpr std::string_view english_template = R"(You are fixing suspicious ASR subtitle sentences in one batch.

Rules:
1. The input contains up to 100 consecutive subtitle segments as context.
2. Only correct the suspicious segments listed in suspect_indices.
3. Strict mode: every index in suspect_indices has already been identified as wrong, so every suspect index must appear exactly once in the output.
4. For every suspect index, find the concrete wrong word or term and provide a corrected sentence. Do not omit it. Do not return an empty t. Do not return an empty c.
5. Use the full batch context to choose among homophones, near-sound terms, proper nouns, brand names, product names, and domain terms.
6. Prefer same-sound or near-sound ASR corrections. If pronunciation evidence is weak but the segment is clearly wrong in context, still return the minimal necessary word-level fix.
7. Do not add unrelated content, expand the sentence, or rewrite style. Make the smallest correction that fixes the ASR error.
8. Do not change normal segments. Do not explain.
9. Output JSON only in this exact structure: {"segments":[{"i":2,"t":"corrected sentence","c":[{"wrong":"wrong term","correct":"correct term"}]}]}.
10. i must be the original local index from this batch.
11. The field c must contain at least one word-level or term-level correction for every returned segment. Do not put a full sentence or long clause into c.
12. If multiple wrong terms exist in one segment, list multiple objects in c.

Input:
)";

constexpr std::string_view japanese_template = R"(你要纠正一批“疑似有误”的日语 ASR 字幕句子。

要求：
1. 输入里是一段连续字幕，最多 100 句，整批内容都可以作为上下文。
2. 只纠正 `suspect_indices` 里标出的句子，其他正常句子不要改。
3. 严格模式：`suspect_indices` 里的每个索引已经被判定为有错误，输出中必须逐个返回，不能遗漏。
4. 对每个可疑索引，必须找出具体错误词或错误术语，并返回修正后的句子；禁止返回空 `t`，禁止返回空 `c`。
5. 整批上下文用于判断同音词、近音词、专业名词、品牌名、产品名、领域术语。
6. 优先做同音或近音 ASR 纠错；如果发音证据不强，但结合上下文明显错误，也必须返回最小必要词级修正。
7. 禁止增补无关内容、扩写内容或润色表达，只做修复 ASR 错误所需的最小修改。
8. 日语里出现的汉字必须统一使用简体字，不要输出繁体字。
9. 不要解释原因。
10. 只输出 JSON，格式必须严格为：{"segments":[{"i":2,"t":"修正后的句子","c":[{"wrong":"错误的词","correct":"正确的词"}]}]}。
11. `i` 必须是这批输入里的原始局部索引。
12. 每个返回段落的 `c` 至少包含一个词级或术语级纠错，不能放整句或长分句。
13. 如果一个句子有多个错误词，可以在 `c` 里返回多个对象。

输入：
)";

constexpr std::string_view chinese_template = R"(你要纠正一批“疑似有误”的 ASR 字幕句子。

要求：
1. 输入里是一段连续字幕，最多 100 句，整批内容都可以作为上下文。
2. 只纠正 `suspect_indices` 里标出的句子，其他正常句子不要改。
3. 严格模式：`suspect_indices` 里的每个索引已经被判定为有错误，输出中必须逐个返回，不能遗漏。
4. 对每个可疑索引，必须找出具体错误词或错误术语，并返回修正后的句子；禁止返回空 `t`，禁止返回空 `c`。
5. 整批上下文用于判断同音词、近音词、专业名词、品牌名、产品名、领域术语。
6. 优先做同音或近音 ASR 纠错；如果发音证据不强，但结合上下文明显错误，也必须返回最小必要词级修正。
7. 禁止增补无关内容、扩写内容或润色表达，只做修复 ASR 错误所需的最小修改。
8. 不要解释原因。
9. 只输出 JSON，格式必须严格为：{"segments":[{"i":2,"t":"修正后的句子","c":[{"wrong":"错误的词","correct":"正确的词"}]}]}。
10. `i` 必须是这批输入里的原始局部索引。
11. 每个返回段落的 `c` 至少包含一个词级或术语级纠错，不能放整句或长分句。
12. 如果一个句子有多个错误词，可以在 `c` 里返回多个对象。

输入：
)";

// The first of `keys` the map holds, trimmed; none when none is there.
std::optional<std::string> first_present(const std::map<std::string, std::string>& map,
                                         std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (auto it = map.find(std::string(k)); it != map.end()) return std::string(text::trim(it->second));
  return std::nullopt;
}

std::vector<WordCorrection> read_corrections(const std::vector<std::map<std::string, std::string>>& maps,
                                             std::string_view source) {
  std::vector<WordCorrection> out;
  for (const auto& map : maps) {
    const auto wrong = first_present(map, {"wrong", "错误的词", "wrong_term", "source"});
    std::optional<std::string> correct;
    if (wrong && !wrong->empty()) correct = first_present(map, {"correct", "正确的词", "correct_term", "target"});
    if (correct && !correct->empty()) {
      if (auto c = locate_correction(source, *wrong, *correct)) out.push_back(std::move(*c));
      continue;
    }
    // No usable named pair: each entry reads as wrong -> correct.
    for (const auto& [k, v] : map)
      if (auto c = locate_correction(source, k, v)) out.push_back(std::move(*c));
  }
  return out;
}

std::string index_list(const std::vector<std::uint64_t>& indices) {
  std::string out = "[";
  for (std::size_t k = 0; k < indices.size(); ++k) {
    if (k > 0) out += ", ";
    out += std::to_string(indices[k]);
  }
  return out + "]";
}

}  // namespace

std::optional<WordCorrection> locate_correction(std::string_view text, std::string_view wrong,
                                                std::string_view correct) {
  wrong = text::trim(wrong);
  correct = text::trim(correct);
  if (wrong.empty() || correct.empty() || wrong == correct) return std::nullopt;
  const std::size_t at = text.find(wrong);
  const std::uint64_t start = at == std::string_view::npos ? 0 : text::count_code_points(text.substr(0, at));
  return WordCorrection{std::string(correct), std::string(wrong), start, start + text::count_code_points(wrong)};
}

std::vector<CorrectionBatch> build_correction_batches(const std::vector<CorrectionSegment>& segments,
                                                      const std::vector<std::size_t>& flagged) {
  std::vector<CorrectionBatch> batches;
  const std::set<std::size_t> set(flagged.begin(), flagged.end());
  for (std::size_t start = 0; start < segments.size() && !set.empty(); start += kCorrectionWindow) {
    const std::size_t end = std::min(start + kCorrectionWindow, segments.size());
    CorrectionBatch batch;
    for (auto it = set.lower_bound(start); it != set.end() && *it < end; ++it) batch.suspect_indices.push_back(*it - start);
    if (batch.suspect_indices.empty()) continue;
    batch.batch_start_index = start;
    for (std::size_t p = start; p < end; ++p) {
      const auto& s = segments[p];
      const std::uint64_t i = p - start;
      const bool target = std::binary_search(batch.suspect_indices.begin(), batch.suspect_indices.end(), i);
      batch.segments.push_back({i, three_decimals(s.start), three_decimals(s.end), s.text, target});
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

std::string build_correction_prompt(const CorrectionBatch& batch, std::string_view language) {
  json::Json items = json::Json::array();
  for (const auto& s : batch.segments)
    items.push_back({{"end", s.end}, {"i", s.i}, {"is_target", s.is_target}, {"start", s.start}, {"text", s.text}});
  // A generic value: members come out in ascending order at every level.
  const json::Json body{{"segments", std::move(items)}, {"suspect_indices", batch.suspect_indices}};
  const std::string_view instructions = language == "en"   ? english_template
                                        : language == "ja" ? japanese_template
                                                           : chinese_template;
  return std::string(instructions) + json::dump(body, json::Style::Indented);
}

Result<std::vector<CorrectedSegmentItem>> parse_correction_batch(std::string_view reply, const CorrectionBatch& batch) {
  auto items = read_correction_reply(strip_code_fence(reply));
  if (!items) return fail("解析批量纠错 JSON 失败");
  const std::set<std::uint64_t> suspects(batch.suspect_indices.begin(), batch.suspect_indices.end());
  std::vector<CorrectedSegmentItem> out;
  for (const auto& item : *items) {
    // The model's index picks a segment only when it is one we marked.
    if (!item.i || !suspects.count(*item.i) || *item.i >= batch.segments.size()) continue;
    const auto& source = batch.segments[*item.i];
    CorrectedSegmentItem c;
    c.segment_index = batch.batch_start_index + *item.i;
    c.start = source.start;
    c.end = source.end;
    c.text = item.t ? std::string(text::trim(*item.t)) : std::string();
    c.corrections = read_corrections(item.c, source.text);
    out.push_back(std::move(c));
  }
  return out;
}

std::string to_simplified_for_japanese(std::string_view text, std::string_view language) {
  if (normalize_correction_language(std::string(language)) != "ja") return std::string(text);
  return text::convert_text_script(text, text::HanDirection::TraditionalToSimplified);
}

std::string corrected_batch_log_line(const CorrectionBatch& batch, const std::vector<CorrectedSegmentItem>& items) {
  return "[AI校正V2] LLM纠错后数据: batch_start_index=" + std::to_string(batch.batch_start_index) +
         ", suspect_indices=" + index_list(batch.suspect_indices) + ", returned_count=" + std::to_string(items.size()) +
         ", data=" + records::to_text(items, json::Style::Indented) + "\n";
}

Result<CorrectedBatch> correct_suspicious_batch(const CorrectionBatch& batch, const TwoStageLlmSettings& settings,
                                                std::string_view language, const llm::LlmCallOptions& options) {
  auto reply = llm::call_llm_api(settings.endpoint, settings.api_key, settings.correction_model, "",
                                 build_correction_prompt(batch, language), std::string("json"), std::nullopt, false,
                                 options);
  if (!reply) return fail("调用批量纠错 LLM 失败: " + reply.error());
  auto items = parse_correction_batch(reply->content, batch);
  if (!items) return fail(items.error());
  for (auto& item : *items) {
    item.text = to_simplified_for_japanese(item.text, language);
    for (auto& c : item.corrections) {
      c.wrong = to_simplified_for_japanese(c.wrong, language);
      c.correct = to_simplified_for_japanese(c.correct, language);
    }
  }
  const std::string line = corrected_batch_log_line(batch, *items);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return CorrectedBatch{std::move(*items), reply->prompt_tokens, reply->completion_tokens};
}

}  // namespace quorle::ai
