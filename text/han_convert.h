#pragma once
// Chinese text between simplified and traditional script, as free text or as
// a whole subtitle list with its words.

#include <optional>
#include <string>
#include <string_view>

#include "records/json.h"
#include "records/result.h"
#include "text/line_records.h"

namespace quorle::text {

enum class HanDirection { SimplifiedToTraditional, TraditionalToSimplified };

// s2t / simplified_to_traditional, t2s / traditional_to_simplified, any case, not trimmed.
std::optional<HanDirection> parse_han_direction(std::string_view direction);
// Each direction's converter is built on first use and then shared.
std::string convert_text_script(std::string_view text, HanDirection direction);
std::string first_present_text(const WordLevel4& word);
WordLevel4 convert_word_script(WordLevel4 word, HanDirection direction);

struct ConvertHanReply {
  std::string text;
  std::uint64_t original_len = 0;
  std::uint64_t converted_len = 0;
};
struct ConvertSubtitleReply {
  std::vector<SubtitleSegment4> segments;
  std::uint64_t original_count = 0;
  std::uint64_t converted_count = 0;
};

Result<ConvertHanReply> convert_han_text(std::string_view text, std::string_view direction);
Result<ConvertSubtitleReply> convert_subtitle_segments(std::string_view segments_json, std::string_view direction);

}  // namespace quorle::text

namespace quorle::records {

template <>
struct Record<text::ConvertHanReply> {
  static constexpr std::string_view name = "ConvertHanReply";
  static constexpr auto fields = std::tuple{
      field("text", &text::ConvertHanReply::text),
      field<Usize>("original_len", &text::ConvertHanReply::original_len),
      field<Usize>("converted_len", &text::ConvertHanReply::converted_len),
  };
};

template <>
struct Record<text::ConvertSubtitleReply> {
  static constexpr std::string_view name = "ConvertSubtitleReply";
  static constexpr auto fields = std::tuple{
      field("segments", &text::ConvertSubtitleReply::segments),
      field<Usize>("original_count", &text::ConvertSubtitleReply::original_count),
      field<Usize>("converted_count", &text::ConvertSubtitleReply::converted_count),
  };
};

}  // namespace quorle::records
