/*
 * Turns the arguments of two text commands into request structs, makes one blocking call into the
 * ai code for each, and answers with the returned records or the error text. Neither command keeps
 * state or reports progress.
 */
#include "app/fast_correction_commands.h"

#include "ai/fast_correction_remote.h"
#include "ai/not_cn_hot_words.h"
#include "app/command_args.h"

namespace quorle::app {

Result<Answer> add_not_cn_hot_words_command(Call& call) {
  ai::NotCnHotWordsRequest r;
  r.lang = call.arg<std::string>("lang");
  r.words = call.arg<std::vector<std::string>>("words");
  auto aliases = call.arg<AliasesInput>("aliases");
  // With per_word set, the alias groups are used as they came; otherwise the shared aliases are
  // wrapped as a single group, so shared aliases a and b become {{a, b}}.
  r.aliases = aliases.per_word ? std::move(aliases.each) : ai::AliasGroups{std::move(aliases.shared)};
  r.endpoint = call.arg<std::string>("endpoint");
  r.api_key = call.arg<std::string>("apiKey");
  r.model = call.arg<std::string>("model");
  // Without the switch nothing leaves the machine.
  r.need_llm = call.opt_arg<bool>("needLlm").value_or(false);
  auto items = ai::add_not_cn_hot_words(r);
  if (!items) return fail(items.error());
  return Answer::record(*items);
}

Result<Answer> fast_correction(Call& call) {
  // The values are matched to the struct by position, so this order has to follow its field order.
  ai::FastCorrectionCall c{call.arg<std::vector<SegmentInput>>("segments"), call.arg<std::uint32_t>("maxSubtitleLength"),
                           call.arg<std::string>("apiToken"), call.arg<std::string>("from")};
  auto segments = ai::fast_correction_remote(c);
  if (!segments) return fail(segments.error());
  return Answer::record(*segments);
}

}  // namespace quorle::app
