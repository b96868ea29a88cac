#pragma once
// One proper-noun batch as one chat call: the prompt (with the user's own
// rules when they are usable), the candidates as a JSON list, the reply read
// and checked, and lines the model left without corrections run through the
// local term checks.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/english_terms.h"
#include "ai/llm_settings.h"
#include "ai/proper_noun_reply.h"
#include "ai/proper_nouns.h"
#include "llm/llm.h"

namespace quorle::ai {

inline constexpr std::string_view kProperNounModel = "deepseek-v4-flash";
inline constexpr std::string_view kProperNounTag = "[AI英文专有名词校正]";

// The default prompt, or it with the trimmed rules appended; rules that name a
// translation placeholder are dropped whole.
std::string build_proper_noun_prompt(const std::optional<std::string>& custom_rules);
// What the batch form adds to the prompt (it begins with one space).
std::string proper_noun_batch_instructions();

// One {"bottom_context","index","target_text","top_context"} object per candidate.
std::vector<json::Json> proper_noun_candidates_to_values(const std::vector<ProperNounCandidate>& candidates);
// The user message: {"items":[...]} compact.
std::string proper_noun_user_message(const std::vector<ProperNounCandidate>& candidates);

// Items read from a reply text, then the local checks on those without
// corrections. Split from the call so it can be tried on reply texts alone.
Result<std::vector<ProperNounItemResult>> finish_proper_noun_items(const std::string& reply,
                                                                   const ProperNounBatch& batch,
                                                                   const std::vector<EnglishHotWordTerm>& terms);

// The chat call for one batch; the client's, the reader's or an index error.
Result<std::vector<ProperNounItemResult>> correct_proper_noun_batch(
    const ProperNounBatch& batch, const LlmSettings& settings, const std::optional<std::string>& custom_rules,
    const std::shared_ptr<const std::vector<EnglishHotWordTerm>>& terms, const llm::LlmCallOptions& options = {});

}  // namespace quorle::ai
