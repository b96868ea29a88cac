/*
 * Carries translated segments through the hot-word replacer and back. The JSON values become typed
 * records, the records become the text the replacer takes, and the segments it returns are laid
 * over the original values. Values and returned segments are paired by their place in the list,
 * not by id. An error from the replacer is passed on in place of a list.
 */
#include "batch/translation_hot_words.h"

#include "ai/hot_word_replace.h"
#include "ai/hot_words_config.h"
#include "ai/split_measures.h"
#include "records/record.h"

namespace quorle::batch {

namespace {

using json::Json;

using json::member;

// The unsigned test comes first because a number beyond the int64 range is held as unsigned, and
// reading it as signed would wrap. A negative integer gives none, and so does a float such as 3.0.
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

double number_or_zero(const Json& v) { return v.is_number() ? v.get<double>() : 0.0; }

std::optional<std::string> string_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::optional<double> number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// An unset number becomes null, so the key is still written.
Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

}  // namespace

std::vector<SubtitleSegment6> subtitle_segments_from_json(const std::vector<Json>& segments) {
  std::vector<SubtitleSegment6> out;
  out.reserve(segments.size());
  for (std::size_t p = 0; p < segments.size(); ++p) {
    const Json& v = segments[p];
    SubtitleSegment6 s;
    // For example, id -1 with index 7 gives 7; with neither usable, the third value gets 2.
    s.id = non_negative_integer(member(v, "id")).value_or(non_negative_integer(member(v, "index")).value_or(p));
    s.text = string_of(member(v, "text")).value_or("");
    s.start = number_or_zero(member(v, "start"));
    s.end = number_or_zero(member(v, "end"));
    if (const Json& words = member(v, "words"); words.is_array()) {
      for (const Json& w : words) {
        WordLevel6 word;
        const auto text = string_of(member(w, "text"));
        const auto spoken = string_of(member(w, "word"));
        // Each of the two keys stands in for the other, so a word that came with only one leaves
        // with both set.
        word.text = text ? text : spoken;
        word.word = spoken ? spoken : text;
        word.start = number_or_zero(member(w, "start"));
        word.end = number_or_zero(member(w, "end"));
        word.confidence = number_of(member(w, "confidence"));
        word.probability = number_of(member(w, "probability"));
        s.words.push_back(std::move(word));
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The result is as long as `returned`: given values past its end are dropped.
std::vector<Json> merge_hot_word_output(const std::vector<SubtitleSegment7>& returned, const std::vector<Json>& given) {
  std::vector<Json> out;
  out.reserve(returned.size());
  for (std::size_t k = 0; k < returned.size(); ++k) {
    const SubtitleSegment7& s = returned[k];
    Json v = k < given.size() && given[k].is_object() ? given[k] : Json::object();
    // Both keys take the one id, so a value whose `index` differed from its `id` loses the old
    // index.
    v["id"] = s.id;
    v["index"] = s.id;
    v["start"] = s.start;
    v["end"] = s.end;
    v["text"] = s.text;
    // Without returned words, the copied value keeps the `words` it came with.
    if (!s.words.empty()) {
      Json words = Json::array();
      for (const auto& w : s.words) {
        const std::string shown = ai::word_text(w);
        words.push_back(Json{{"text", w.text.value_or(shown)},
                             {"word", w.word.value_or(shown)},
                             {"start", w.start},
                             {"end", w.end},
                             {"confidence", optional_number(w.confidence)},
                             {"probability", optional_number(w.probability)}});
      }
      v["words"] = std::move(words);
    }
    out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<Json>> batch_translation_hot_words(const std::vector<Json>& segments, const std::string& language,
                                                      const std::string& service_token,
                                                      const std::shared_ptr<std::atomic<bool>>& cancel) {
  if (segments.empty()) return segments;
  const auto entries = ai::load_batch_hot_words(language);
  if (entries.empty()) return segments;
  const std::string input = records::to_text(subtitle_segments_from_json(segments));
  ai::HotWordReplaceOptions options;
  // The options hold a bare pointer, so the flag has to stay owned by the caller until the
  // replacement returns.
  options.cancel = cancel.get();
  auto out = ai::ai_hot_words_replace(input, service_token, entries, std::nullopt, options);
  if (!out) return fail(out.error());
  return merge_hot_word_output(out->segments, segments);
}

}  // namespace quorle::batch
