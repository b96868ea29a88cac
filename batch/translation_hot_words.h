#pragma once
// The hot-word replacement of translated segments. The translation keeps its
// segments as JSON values with keys of their own (index, words, ...); the
// replacement sees them as subtitle segments, and its lines are put back onto
// the values so that every other key survives.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "records/json.h"
#include "records/result.h"
#include "records/subtitle.h"

namespace quorle::batch {

// The replacement over `segments` in `language`, through the maker's service
// with `service_token`. Without hot words for the language (or without
// segments) the list comes back as it is and no model is asked.
Result<std::vector<json::Json>> batch_translation_hot_words(const std::vector<json::Json>& segments,
                                                            const std::string& language,
                                                            const std::string& service_token,
                                                            const std::shared_ptr<std::atomic<bool>>& cancel);

// One record per value: the id from `id`, else `index` (non-negative
// integers), else the position; texts and times that are missing or of
// another kind become "" and 0.
std::vector<SubtitleSegment6> subtitle_segments_from_json(const std::vector<json::Json>& segments);

// The k-th returned segment written onto a copy of the k-th value (an empty
// object when there is none, or it is not an object): id and index, times,
// text, and the words when it has any.
std::vector<json::Json> merge_hot_word_output(const std::vector<SubtitleSegment7>& returned,
                                              const std::vector<json::Json>& given);

}  // namespace quorle::batch
