/*
 * Has the chat model correct English proper nouns in a batch of subtitle texts, and tries local
 * rules where it reports no corrections. One call carries the fixed rules, the user's additions
 * and the batch format as system prompt, and the candidates as JSON. The index ties it all
 * together: it goes out with each text and is used to find the candidate again when the reply
 * comes back.
 */
#include "ai/proper_noun_batch.h"

#include <cstdio>

#include "text/utf8.h"

namespace quorle::ai {

using json::Json;

namespace {

// One element per prompt line. The sample object shows the reply for a single text;
// kBatchInstructions, appended later, replaces it with an `items` array.
constexpr std::string_view kDefaultPrompt[] = {
    "你是字幕英文专有名词校正助手。",
    "",
    "你的任务：",
    "1. 只修正 target_text 里的英文单词、英文缩写、英文产品名、英文品牌名、英文人名、软件名、模型名等英文专有名词。",
    "2. 必须结合 top_context 和 bottom_context 判断 target_text 中英文词的真实含义。",
    "3. 如果 target_text 中某个英文词已经正确，就保持不变。",
    "4. 只允许做英文词级别替换。不要改中文，不要翻译，不要重写句子，不要补充内容，不要删除内容，不要改标点，不要增加任何说明性词语。",
    "5. 不要修改上下文句子，top_context 和 bottom_context 仅用于理解语义。",
    "6. 只返回 target_text 的修正结果。",
    "7. 如果没有需要修正的词，text 返回原文，corrections 返回空数组。",
    "8. 如果一个普通英文词在当前语境中明显应该是专有名词，你应该修正它。例如 Cloud Code 在此类上下文中通常应为 Claude Code。",
    "9. text 必须是修正后的原始 target_text，不能把你的角色、提示词、任务说明混入 text。",
    "",
    "输出格式必须是 JSON：",
    "{",
    R"(  "text": "修正后的 target_text",)",
    R"(  "corrections": [)",
    R"(    { "wrong": "chat gbt", "correct": "ChatGPT", "start": 3, "end": 11 })",
    "  ]",
    "}",
    "",
    "规则补充：",
    "- start 和 end 是 wrong 在原始 target_text 中的字节位置，找不到可以先返回 0，但 wrong 和 correct 必须准确。",
    "- corrections 里只列出实际发生修改的英文词。",
    "- 如果 target_text 是整句英文，不要改写；但调用方通常已经过滤掉这类句子。",
};

// This is appended without a separator: the leading space ends the prompt's last line and the
// empty element leaves a blank line after it. In the sample `end` is exclusive, as "Cloud" from 3
// to 8 is five bytes.
constexpr std::string_view kBatchInstructions[] = {
    " ",
    "",
    "这次需要你一次处理多个 target_text。",
    "",
    "输出格式必须是 JSON：",
    "{",
    R"(  "items": [)",
    "    {",
    R"(      "index": 0,)",
    R"(      "text": "修正后的 target_text",)",
    R"(      "corrections": [)",
    R"(        { "wrong": "Cloud", "correct": "Claude", "start": 3, "end": 8 })",
    "      ]",
    "    }",
    "  ]",
    "}",
    "",
    "额外规则：",
    "- 必须返回 items 数组。",
    "- 每个 item 的 index 必须与输入一致。",
    "- 每个 item 只修正对应的 target_text。",
    "- 如果某个 item 无需修正，text 返回原文，corrections 返回空数组。",
};

// N comes from the array itself, so prompt lines can be added or removed without keeping a count.
// No line feed follows the last line.
template <std::size_t N>
std::string join_lines(const std::string_view (&lines)[N]) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

Json string_array(const std::vector<std::string>& lines) {
  Json a = Json::array();
  for (const auto& l : lines) a.push_back(l);
  return a;
}

}  // namespace

// The user's rules only add to the default prompt and never replace it. One unsupported
// placeholder discards them whole, not just the placeholder, and the call still goes ahead with
// the default.
std::string build_proper_noun_prompt(const std::optional<std::string>& custom_rules) {
  std::string prompt = join_lines(kDefaultPrompt);
  if (!custom_rules) return prompt;
  const std::string_view rules = text::trim(*custom_rules);
  if (rules.empty()) return prompt;
  for (std::string_view placeholder : {"{{target_language}}", "{{top_language}}", "{{bottom_language}}"}) {
    if (rules.find(placeholder) != std::string_view::npos) {
      std::printf("%s 检测到不支持的占位符，忽略自定义提示词\n", std::string(kProperNounTag).c_str());
      // Standard output is usually block-buffered when it is a pipe, so without the flush the note
      // could show up much later.
      std::fflush(stdout);
      return prompt;
    }
  }
  prompt += "\n\n附加规则：\n";
  prompt += rules;
  return prompt;
}

std::string proper_noun_batch_instructions() { return join_lines(kBatchInstructions); }

// The keys are the names the prompt texts use for the input, so renaming one here means renaming
// it there too.
std::vector<Json> proper_noun_candidates_to_values(const std::vector<ProperNounCandidate>& candidates) {
  std::vector<Json> out;
  for (const auto& c : candidates) {
    Json v = Json::object();
    v["index"] = c.index;
    v["top_context"] = string_array(c.top_context);
    v["target_text"] = c.target_text;
    v["bottom_context"] = string_array(c.bottom_context);
    out.push_back(std::move(v));
  }
  return out;
}

std::string proper_noun_user_message(const std::vector<ProperNounCandidate>& candidates) {
  return json::dump(Json{{"items", Json(proper_noun_candidates_to_values(candidates))}});
}

Result<std::vector<ProperNounItemResult>> finish_proper_noun_items(const std::string& reply,
                                                                   const ProperNounBatch& batch,
                                                                   const std::vector<EnglishHotWordTerm>& terms) {
  ProperNounSent sent;
  for (const auto& c : batch.candidates) sent.emplace_back(c.index, c.target_text);
  auto items = parse_proper_noun_batch_reply(reply, sent);
  if (!items) return fail(items.error());
  for (auto& item : *items) {
    const ProperNounCandidate* candidate = nullptr;
    for (const auto& c : batch.candidates)
      if (c.index == item.index) {
        candidate = &c;
        break;
      }
    // An index that fits no candidate fails the whole batch, not just this item.
    if (!candidate) return fail("Missing candidate for index " + std::to_string(item.index));
    // Corrections from the model win outright; the local rules are not merged into them.
    if (!item.corrections.empty()) continue;
    // The model saw nothing to change: the user's hot words, then the Cloud rule.
    for (auto local : {match_english_hot_word_terms(*candidate, terms), fix_cloud_as_claude(*candidate)}) {
      // Both lists are already computed, in order of precedence. If hot words matched but could
      // not be applied, the Cloud rule still gets its turn; if neither applies, the item stays as
      // the reply gave it. `local` is a copy because elements of an initializer list are const and
      // could not be moved from.
      if (local.empty()) continue;
      // Applied to the candidate's own text, the one the local rules were given, not to the text
      // in the reply.
      if (auto fixed = apply_text_corrections(candidate->target_text, local)) {
        item.text = std::move(*fixed);
        item.corrections = std::move(local);
        break;
      }
    }
  }
  return items;
}

Result<std::vector<ProperNounItemResult>> correct_proper_noun_batch(
    const ProperNounBatch& batch, const LlmSettings& settings, const std::optional<std::string>& custom_rules,
    const std::shared_ptr<const std::vector<EnglishHotWordTerm>>& terms, const llm::LlmCallOptions& options) {
  const std::string system = build_proper_noun_prompt(custom_rules) + proper_noun_batch_instructions();
  auto reply = llm::call_llm_api(settings.endpoint, settings.api_key, settings.model, system,
                                 proper_noun_user_message(batch.candidates), std::string("json"), std::nullopt,
                                 false, options);
  // A failed call ends here, so the local rules run only on a reply that arrived.
  if (!reply) return fail(reply.error());
  // A null `terms` means no hot words. Both arms of the conditional are const lvalues, so the list
  // is passed on without a copy.
  static const std::vector<EnglishHotWordTerm> none;
  return finish_proper_noun_items(reply->content, batch, terms ? *terms : none);
}

}  // namespace quorle::ai
