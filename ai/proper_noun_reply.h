#pragma once
// Reading a model's answer to one proper-noun batch: lenient about where the
// JSON sits and what its keys are called, strict about indexes, and every
// correction checked against (or derived from) the line as it was sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/correction.h"
#include "records/json.h"
#include "records/result.h"

namespace quorle::ai {

struct ProperNounItemResult {
  std::string text;
  std::vector<WordCorrection> corrections;  // byte offsets into the line as sent
  std::uint64_t index = 0;
  bool operator==(const ProperNounItemResult&) const = default;
};

// (index, target_text) of each candidate of the batch, in batch order.
using ProperNounSent = std::vector<std::pair<std::uint64_t, std::string>>;

// The whole reply as JSON, else its first balanced object (a broken one is an
// error; later objects are not tried). Items without a usable index take the
// batch's indexes in order; an index outside the batch fails the batch.
Result<std::vector<ProperNounItemResult>> parse_proper_noun_batch_reply(std::string_view reply,
                                                                        const ProperNounSent& sent);

// The item values: an array, the first array under items/results/segments/
// data/output, the object itself when it looks like an item, else the first
// list found in its member values.
std::vector<json::Json> read_proper_noun_items(const json::Json& value);
std::optional<std::string> read_item_text(const json::Json& value);
std::vector<WordCorrection> read_item_corrections(const json::Json& value);

// Word-level changes between a line and the model's version of it, for
// replies that change the line without listing what they changed.
std::vector<WordCorrection> derive_word_corrections(std::string_view original, std::string_view changed);

}  // namespace quorle::ai
